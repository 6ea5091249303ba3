/*
 * Checks which upstream each policy picks, which cookies it sets and which configurations it
 * refuses. Most tests load a policy from JSON through a Context, put a TestPool into a known
 * state, and compare the position of the selected upstream, with -1 for none; RegisterForTests has
 * to run before a policy is looked up by name. Random choices run on a seeded source and are
 * judged by counts within a tolerance. Hash policies are compared with hostByHashing on the key
 * they should have built. Syntax cases take a separate path, from snippet to module and back to
 * JSON, without loading it.
 */
#include "modules/orvakhttp/reverseproxy/selectionpolicies.h"

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/reverseproxy/proxy_test_util.h"
#include "modules/orvakhttp/vars.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp::reverseproxy {
namespace {

using orvakhttp::testing::FakeWriter;
using orvakhttp::testing::NewRequest;
using testing::RegisterForTests;
using testing::TestPool;

// A seeded random source for the policies while the test runs.
class SeededPolicies {
 public:
  // The policies are given a pointer to the member, so this object has to outlive the selections
  // made with it.
  explicit SeededPolicies(uint64_t seed) : r_(seed) { setSelectionRandom(&r_); }
  // Runs before r_ is destroyed, so no policy is left with a pointer to a dead source.
  ~SeededPolicies() { setSelectionRandom(nullptr); }

 private:
  async::SeededRandom r_;
};

// Uses EXPECT because ASSERT needs a function returning void. A failure therefore comes back as
// null, which callers must check before they use the module where the load is in doubt.
std::shared_ptr<Module> Load(Context& ctx, std::string_view name, std::string_view json = "{}") {
  auto mod = ctx.LoadModuleByID("http.reverse_proxy.selection_policies." + std::string(name), json);
  EXPECT_TRUE(mod) << name << ": " << (mod ? "" : fmt::format("{}", mod.error()));
  return mod ? *mod : nullptr;
}

// Module and Selector are separate bases of a policy, so getting from one to the other takes a
// dynamic_cast. m must hold a module that is a Selector.
Selector& AsSelector(const std::shared_ptr<Module>& m) { return *dynamic_cast<Selector*>(m.get()); }

// For "none" and 3 this gives none-0:80, none-1:80 and none-2:80. The texts must differ within a
// pool because the hash policies tell upstreams apart by them.
std::vector<std::string> Dials(std::string_view prefix, int n) {
  std::vector<std::string> out;
  for (int i = 0; i < n; ++i) out.push_back(fmt::format("{}-{}:80", prefix, i));
  return out;
}

// How often each position was chosen over `n` selections (-1: none).
std::map<int, int> Tally(Selector& s, const TestPool& p, int n, const http::Request& r) {
  // Positions that were not chosen have no entry. Reading one with [] yields 0 but also inserts
  // it, so a check with count() has to come first.
  std::map<int, int> out;
  FakeWriter w;
  for (int i = 0; i < n; ++i) out[p.IndexOf(s.Select(p.pool, r, w))]++;
  return out;
}

TEST(SelectionPoliciesTest, NoneFromAnEmptyPoolOrNoAvailableUpstream) {
  RegisterForTests();
  Context ctx;
  struct Case {
    std::string name, json;
    // Covers the weighted policy with fewer than two weights, which does not look at availability.
    bool first_when_none_available;
  };
  const std::vector<Case> cases = {
      {"random", "{}", false},
      {"random_choose", "{}", false},
      {"least_conn", "{}", false},
      {"round_robin", "{}", false},
      {"weighted_round_robin", R"({"weights":[1,1,1]})", false},
      // Fewer than two weights: the first upstream, whatever its state.
      {"weighted_round_robin", R"({"weights":[1]})", true},
      {"weighted_round_robin", "{}", true},
      {"first", "{}", false},
      {"ip_hash", "{}", false},
      {"client_ip_hash", "{}", false},
      {"uri_hash", "{}", false},
      {"query", R"({"key":"u"})", false},
      {"header", R"({"field":"X-U"})", false},
      {"cookie", "{}", false},
  };
  TestPool p(Dials("none", 3));
  p.SetDown(0, true);
  p.SetDown(1, true);
  // Unavailable in a different way from the other two: it is up, but its single permitted request
  // is already in flight. A policy that looked only at the down state would pick it.
  p.pool[2]->MaxRequests = 1;
  p.SetRequests(2, 1);  // full
  // Carries a value for each of the hash keys, so those policies get as far as hashing instead of
  // passing to their fallback. The cookie value matches no upstream.
  http::Request r = NewRequest("/x?u=1");
  r.remote_addr = "10.0.0.1:5000";
  r.header.Set("X-U", "1");
  r.header.Set("Cookie", "lb=abc");
  for (const Case& c : cases) {
    auto m = Load(ctx, c.name, c.json);
    ASSERT_TRUE(m);
    FakeWriter w;
    // An empty pool gives null even for the cases that otherwise return the first upstream without
    // looking at its state.
    EXPECT_EQ(AsSelector(m).Select({}, r, w), nullptr) << c.name << c.json;
    auto got = AsSelector(m).Select(p.pool, r, w);
    EXPECT_EQ(got, c.first_when_none_available ? p.pool[0] : nullptr) << c.name << c.json;
    // Without a chosen upstream there is nothing to pin, so the cookie policy must leave the
    // response alone.
    EXPECT_FALSE(w.header.Has("Set-Cookie")) << c.name;
  }
}

TEST(SelectionPoliciesTest, RoundRobinSequences) {
  RegisterForTests();
  Context ctx;
  struct Case {
    std::string name, json;
    int n;
    std::vector<int> down;
    // Expected position for each successive call; its length also sets how many calls are made.
    std::vector<int> want;
  };
  // The counter is stepped before use. For weights 2, 0, 1 the steps modulo 3 are 1, 2, 0: values
  // 0 and 1 belong to position 0, value 2 to position 2, and position 1 has no share, hence 0, 2,
  // 0.
  const std::vector<Case> cases = {
      {"round_robin", "{}", 3, {}, {1, 2, 0, 1, 2, 0}},
      // Each skip takes a step of the counter.
      {"round_robin", "{}", 3, {2}, {1, 0, 1, 0}},
      {"weighted_round_robin", R"({"weights":[3,1]})", 2, {}, {0, 0, 1, 0, 0, 0, 1, 0}},
      {"weighted_round_robin", R"({"weights":[0,1]})", 2, {}, {1, 1, 1}},
      {"weighted_round_robin", R"({"weights":[0,1]})", 2, {1}, {-1, -1}},
      {"weighted_round_robin", R"({"weights":[2,0,1]})", 3, {}, {0, 2, 0, 0, 2, 0}},
      {"weighted_round_robin", R"({"weights":[0,0]})", 2, {}, {-1, -1}},
      // The share of one that is down goes to the others by their weights.
      {"weighted_round_robin", R"({"weights":[3,1,1]})", 3, {0}, {2, 1, 2, 1}},
      // Past the end of the weights: never chosen.
      {"weighted_round_robin", R"({"weights":[1,1]})", 3, {}, {1, 0, 1, 0}},
  };
  for (const Case& c : cases) {
    TestPool p(Dials("rr", c.n));
    for (int d : c.down) p.SetDown(d, true);
    // A new module for each case, so that the counter starts at 0 and the sequences can be
    // compared exactly.
    auto m = Load(ctx, c.name, c.json);
    ASSERT_TRUE(m);
    http::Request r = NewRequest("/");
    FakeWriter w;
    std::vector<int> got;
    for (size_t i = 0; i < c.want.size(); ++i) got.push_back(p.IndexOf(AsSelector(m).Select(p.pool, r, w)));
    EXPECT_EQ(got, c.want) << c.name << " " << c.json;
  }
}

TEST(SelectionPoliciesTest, ConfigurationErrors) {
  RegisterForTests();
  Context ctx;
  struct Case {
    std::string name, json, error;
  };
  const std::vector<Case> cases = {
      {"random_choose", R"({"choose":1})", "choose must be at least 2"},
      {"random_choose", R"({"choose":-3})", "choose must be at least 2"},
      {"weighted_round_robin", R"({"weights":[2,-1]})", "invalid weight value '-1': weight should be non-negative"},
      {"query", "{}", "query key is required"},
      {"header", "{}", "header field is required"},
      {"cookie", R"({"fallback":{"policy":"nope"}})", "loading fallback selection policy: "},
      {"query", R"({"key":"k","fallback":{"policy":"random_choose","choose":1}})",
       "loading fallback selection policy: "},
  };
  for (const Case& c : cases) {
    // Calls the context directly, since Load would report the expected failure as a test failure.
    auto mod = ctx.LoadModuleByID("http.reverse_proxy.selection_policies." + c.name, c.json);
    ASSERT_FALSE(mod) << c.name << c.json;
    // Looks for the text anywhere in the message, because loading may wrap the policy's own error
    // in further context.
    EXPECT_NE(fmt::format("{}", mod.error()).find(c.error), std::string::npos) << mod.error();
  }
  // Omitting the setting is not an error, unlike an explicit 1: provisioning fills in 2 before the
  // value is validated.
  auto two = Load(ctx, "random_choose");
  EXPECT_EQ(dynamic_cast<RandomChoiceSelection*>(two.get())->Choose, 2);
}

TEST(SelectionPoliciesTest, RandomDistributions) {
  RegisterForTests();
  // A fixed seed makes the counts below the same on each run, so a tolerance failure can be
  // reproduced.
  SeededPolicies seeded(42);
  Context ctx;
  http::Request r = NewRequest("/");
  constexpr int kN = 3000;
  // The tolerance is 6% of all draws, 180 of 3000. A share of one third accepts counts between 820
  // and 1180, a share of one half between 1320 and 1680, both ends excluded.
  auto near = [](int got, double share) { return std::abs(got - share * kN) < 0.06 * kN; };

  TestPool p(Dials("dist", 4));
  p.SetDown(3, true);
  auto random = Load(ctx, "random");
  auto t = Tally(AsSelector(random), p, kN, r);
  // Uses count() so that position 3 is shown to have no entry at all, before any [] could create
  // one.
  EXPECT_EQ(t.count(3), 0u);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(t[i], 1.0 / 3)) << "random " << i << ": " << t[i];

  // least_conn: the fewest in flight, ties shared evenly.
  p.SetDown(3, false);
  // With the next line the in-flight counts are 2, 0, 0, 1, which leaves positions 1 and 2 tied at
  // the minimum.
  p.SetRequests(0, 2);
  p.SetRequests(3, 1);
  auto least = Load(ctx, "least_conn");
  t = Tally(AsSelector(least), p, kN, r);
  EXPECT_EQ(t[0] + t[3], 0);
  EXPECT_TRUE(near(t[1], 0.5) && near(t[2], 0.5)) << t[1] << " " << t[2];

  // random_choose 2 over two: both are always candidates, so the one with
  // fewer in flight wins every time.
  TestPool two(Dials("choose", 2));
  two.SetRequests(0, 1);
  two.SetRequests(1, 2);
  auto choose = Load(ctx, "random_choose", R"({"choose":2})");
  t = Tally(AsSelector(choose), two, 500, r);
  // Exact and not approximate: drawing both upstreams leaves no chance in the result, whichever
  // order they are drawn in.
  EXPECT_EQ(t[0], 500);
  // Equal counts: either, evenly.
  two.SetRequests(1, 1);
  t = Tally(AsSelector(choose), two, kN, r);
  EXPECT_TRUE(near(t[0], 0.5) && near(t[1], 0.5)) << t[0] << " " << t[1];
  // Two drawn of three idle ones: none is favoured for its place in the
  // pool or among the candidates.
  TestPool idle(Dials("idle", 3));
  // Each pair of three is equally likely and its tie is split evenly, so a position wins with
  // chance 2/3 times 1/2, which is 1/3. A bias in either step would shift the counts.
  t = Tally(AsSelector(choose), idle, kN, r);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(near(t[i], 1.0 / 3)) << "random_choose " << i << ": " << t[i];
}

// Calls leastRequests directly, because empty slots and the order of the counts cannot be set
// through a policy.
TEST(SelectionPoliciesTest, LeastRequestsOverSlots) {
  SeededPolicies seeded(7);
  TestPool p(Dials("slots", 3));
  struct Case {
    std::vector<int64_t> counts;  // per position; -1: an empty slot
    // Set of positions that must turn up over repeated calls: one missing from it or one too many
    // both fail. -1 stands for a null result.
    std::set<int> want;
  };
  const std::vector<Case> cases = {
      {{5, 3}, {1}},  // the larger count seen first is no candidate
      {{3, 5}, {0}},
      {{4, 0, 0}, {1, 2}},  // idle ones share the turns
      {{-1, 2, -1}, {1}},
      {{-1, -1}, {-1}},
      {{2, 2, 7}, {0, 1}},
  };
  for (const Case& c : cases) {
    std::vector<std::shared_ptr<Upstream>> slots;
    for (size_t i = 0; i < c.counts.size(); ++i) {
      if (c.counts[i] < 0) {
        // Keeps slot and pool positions aligned and shows that a null entry is skipped rather than
        // dereferenced.
        slots.push_back(nullptr);
        continue;
      }
      p.SetRequests(i, c.counts[i]);
      slots.push_back(p.pool[i]);
    }
    std::set<int> got;
    // With two tied upstreams the chance of missing one in 200 even draws is 2 to the power -199,
    // so a missing position means the tie is not shared.
    for (int i = 0; i < 200; ++i) got.insert(p.IndexOf(leastRequests(slots)));
    EXPECT_EQ(got, c.want) << ::testing::PrintToString(c.counts);
  }
}

TEST(SelectionPoliciesTest, FirstAvailable) {
  RegisterForTests();
  Context ctx;
  TestPool p(Dials("first", 3));
  auto m = Load(ctx, "first");
  http::Request r = NewRequest("/");
  FakeWriter w;
  EXPECT_EQ(AsSelector(m).Select(p.pool, r, w), p.pool[0]);
  // Taking down the preferred upstream must move the choice to the next in order, not to just any
  // available one.
  p.SetDown(0, true);
  EXPECT_EQ(AsSelector(m).Select(p.pool, r, w), p.pool[1]);
}

// Records where 200 addresses go, takes one upstream down, and requires that only its addresses
// move. Hashing modulo the pool size would fail here, since it reassigns most keys when the count
// changes.
TEST(HashingTest, RendezvousKeepsKeysWhenAnotherUpstreamGoes) {
  RegisterForTests();
  Context ctx;
  TestPool p(Dials("hash", 4));
  auto m = Load(ctx, "ip_hash");
  FakeWriter w;
  auto pick = [&](const std::string& remote) {
    http::Request r = NewRequest("/");
    r.remote_addr = remote;
    return p.IndexOf(AsSelector(m).Select(p.pool, r, w));
  };
  std::map<std::string, int> before;
  std::set<int> used;
  for (int i = 0; i < 200; ++i) {
    const std::string addr = fmt::format("10.1.{}.{}:{}", i / 250, i % 250, 1000 + i);
    before[addr] = pick(addr);
    used.insert(before[addr]);
    // The port is not part of the key.
    EXPECT_EQ(pick(fmt::format("10.1.{}.{}:9", i / 250, i % 250)), before[addr]);
  }
  // All four must have received keys; otherwise taking position 2 down might move nothing and
  // prove nothing.
  EXPECT_EQ(used.size(), 4u);
  p.SetDown(2, true);
  int moved = 0;
  for (const auto& [addr, was] : before) {
    const int now = pick(addr);
    if (was == 2) {
      EXPECT_NE(now, 2);
      ++moved;
    } else {
      EXPECT_EQ(now, was) << addr;
    }
  }
  // Guards against a loop that passes without having seen any key of the lost upstream.
  EXPECT_GT(moved, 0);
  p.SetDown(2, false);
  // No assignment is remembered: with the same set available the hashes give the same winners as
  // before.
  for (const auto& [addr, was] : before) EXPECT_EQ(pick(addr), was) << addr;

  // No port: the whole address is the key; IPv6 brackets are not.
  EXPECT_EQ(pick("10.9.9.9"), p.IndexOf(hostByHashing(p.pool, "10.9.9.9")));
  EXPECT_EQ(pick("[::1]:80"), p.IndexOf(hostByHashing(p.pool, "::1")));
}

TEST(HashingTest, OneAvailableUpstreamAlwaysWins) {
  TestPool p(Dials("tie", 1));
  // Whatever its hash (even 0), the one available upstream is chosen.
  for (const char* key : {"", "a", "b"}) EXPECT_EQ(hostByHashing(p.pool, key), p.pool[0]) << key;
  // Fixes the algorithm and its seed. A different hash would send existing keys to other
  // upstreams.
  EXPECT_EQ(hash(""), 0xef46db3751d8e999ull);
}

// Checks the key each policy builds without reading it: the selected upstream must be the one
// hostByHashing gives for the expected key.
TEST(HashingTest, KeysOfThePolicies) {
  RegisterForTests();
  Context ctx;
  TestPool p(Dials("keys", 5));
  struct Case {
    std::string name, json;
    // Runs after the default path and peer address are set, so a case states only what differs.
    std::function<void(http::Request&)> setup;
    std::string key;  // "" when the fallback decides
  };
  // In the first two cases a port is cut from the IPv4 address, while the bare IPv6 address keeps
  // its colons. The query cases show that values are decoded ("%41" is "A") and that an empty
  // value counts as none.
  const std::vector<Case> cases = {
      {"client_ip_hash", "{}", [](http::Request& r) { SetVar(r.ctx, "client_ip", std::string("192.0.2.4:77")); },
       "192.0.2.4"},
      {"client_ip_hash", "{}", [](http::Request& r) { SetVar(r.ctx, "client_ip", std::string("2001:db8::1")); },
       "2001:db8::1"},
      {"client_ip_hash", "{}", [](http::Request&) {}, "10.0.0.1"},  // no variable: the peer
      {"uri_hash", "{}", [](http::Request& r) { r.url.raw_query = "a=%20b"; }, "/p%20q?a=%20b"},
      {"query", R"({"key":"user"})", [](http::Request& r) { r.url.raw_query = "user=a&x=1&user=b"; }, "a,b"},
      {"query", R"({"key":"user"})", [](http::Request& r) { r.url.raw_query = "user=%41"; }, "A"},
      {"query", R"({"key":"user"})", [](http::Request& r) { r.url.raw_query = "user="; }, ""},
      {"query", R"({"key":"user"})", [](http::Request& r) { r.url.raw_query = "User=a"; }, ""},
      {"query", R"({"key":"user"})", [](http::Request&) {}, ""},
      {"header", R"({"field":"Host"})", [](http::Request& r) { r.host = "site.example"; }, "site.example"},
      {"header", R"({"field":"host"})", [](http::Request& r) { r.host = "site.example"; }, ""},
      {"header", R"({"field":"x-user"})",
       [](http::Request& r) {
         r.header.Add("X-User", "first");
         r.header.Add("X-User", "second");
       },
       "first"},
      {"header", R"({"field":"X-User"})", [](http::Request&) {}, ""},
  };
  for (const Case& c : cases) {
    // A round-robin fallback never repeats itself over a pool of five.
    std::string json = c.json;
    // Inserts before the closing brace, turning {"key":"user"} into
    // {"key":"user","fallback":{"policy":"round_robin"}}.
    json.insert(json.size() - 1, R"(,"fallback":{"policy":"round_robin"})");
    // After an empty object the insertion would leave a leading comma, which is not valid JSON.
    // These cases have a key to hash, so they need no fallback.
    if (c.json == "{}") json = "{}";
    auto m = Load(ctx, c.name, json);
    ASSERT_TRUE(m);
    http::Request r = NewRequest("/p q");
    r.url.path = "/p q";
    r.remote_addr = "10.0.0.1:5000";
    c.setup(r);
    FakeWriter w;
    auto a = AsSelector(m).Select(p.pool, r, w);
    // The second call tells who decided: a hash repeats its answer, while round robin over five
    // available upstreams moves on to another.
    auto b = AsSelector(m).Select(p.pool, r, w);
    if (c.key.empty()) {
      EXPECT_NE(a, b) << c.name << " " << c.json << ": the fallback decides";
    } else {
      EXPECT_EQ(a, hostByHashing(p.pool, c.key)) << c.name << " " << c.json << " " << c.key;
      EXPECT_EQ(a, b);
    }
  }
}

// Compares with fixed values because clients keep these cookies: if the output changed, cookies
// already handed out would stop matching. The second case differs only in its secret, and an empty
// secret is accepted too.
TEST(CookieTest, HashIsKeyedHexOfTheDialAddress) {
  struct Case {
    std::string secret, dial, want;
  };
  const std::vector<Case> cases = {
      {"", "a:1", "9720804d2201a4008a740b8d2b628e7e477df5021ad5df75a6d94b71c937eb22"},
      {"s3cret", "a:1", "3ffe962443403820c0e161dd18875ed2bb5780673a2bfda5c6ee3806dbff1d9f"},
  };
  for (const Case& c : cases) {
    auto h = hashCookie(c.secret, c.dial);
    ASSERT_TRUE(h);
    EXPECT_EQ(*h, c.want) << c.secret;
  }
}

TEST(CookieTest, StickyCookieSetOnlyWhenChosenAfresh) {
  RegisterForTests();
  Context ctx;
  TestPool p(Dials("sticky", 3));
  // Round robin changes its answer from call to call, so repeated picks of one upstream can only
  // come from the cookie.
  auto m = Load(ctx, "cookie", R"({"secret":"k","fallback":{"policy":"round_robin"}})");
  ASSERT_TRUE(m);
  Selector& s = AsSelector(m);

  http::Request r = NewRequest("/");
  FakeWriter w;
  auto first = s.Select(p.pool, r, w);
  ASSERT_TRUE(first);
  auto cookies = w.header.Values("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string value = *hashCookie("k", first->Dial);
  // A plain HTTP request without a maximum age gets neither Max-Age nor Secure and SameSite.
  EXPECT_EQ(cookies[0], "lb=" + value + "; Path=/");

  // Pinned: the same upstream each time, and no cookie again.
  for (int i = 0; i < 3; ++i) {
    http::Request again = NewRequest("/");
    // The pin is placed after another cookie, so it has to be found by name and not by its place
    // in the header.
    again.header.Set("Cookie", "other=1; lb=" + value);
    FakeWriter w2;
    EXPECT_EQ(s.Select(p.pool, again, w2), first);
    EXPECT_FALSE(w2.header.Has("Set-Cookie"));
  }

  // Its upstream gone: another one, and its cookie.
  first->unhealthy.store(1);
  http::Request moved = NewRequest("/");
  moved.header.Set("Cookie", "lb=" + value);
  FakeWriter w3;
  auto next = s.Select(p.pool, moved, w3);
  ASSERT_TRUE(next);
  // The cookie is still well formed, but its upstream is unavailable, so the policy must choose
  // again instead of returning null or the old one.
  EXPECT_NE(next, first);
  EXPECT_EQ(w3.header.Get("Set-Cookie"), "lb=" + *hashCookie("k", next->Dial) + "; Path=/");

  // An unknown value is no pin; every fallback choice adds its own field.
  http::Request stale = NewRequest("/");
  stale.header.Set("Cookie", "lb=ffff");
  FakeWriter w4;
  (void)s.Select(p.pool, stale, w4);
  (void)s.Select(p.pool, stale, w4);
  // Both calls share one writer; the second field is added next to the first, not in its place.
  EXPECT_EQ(w4.header.Values("Set-Cookie").size(), 2u);
}

// Secure and SameSite=None appear together, for a TLS connection or when a trusted proxy reports
// https. Of several X-Forwarded-Proto values the last decides, and it must be lower-case "https";
// from an untrusted peer the header has no effect.
TEST(CookieTest, Attributes) {
  RegisterForTests();
  Context ctx;
  // A single upstream fixes the choice whatever the fallback does, so the cookie value is known in
  // advance.
  TestPool p(Dials("attrs", 1));
  struct Case {
    std::string name;
    std::string json;
    bool tls;
    bool trusted;
    std::vector<std::string> xfp;
    std::string want_suffix;
  };
  // A bare number for max_age is in nanoseconds: 500000000 is half a second, which rounds down to
  // zero and drops the attribute.
  const std::vector<Case> cases = {
      {"plain", "{}", false, false, {}, "; Path=/"},
      {"tls", "{}", true, false, {}, "; Path=/; Secure; SameSite=None"},
      {"trusted https", "{}", false, true, {"http", "https"}, "; Path=/; Secure; SameSite=None"},
      {"trusted, last not https", "{}", false, true, {"https", "http"}, "; Path=/"},
      {"trusted, upper case", "{}", false, true, {"HTTPS"}, "; Path=/"},
      {"untrusted https", "{}", false, false, {"https"}, "; Path=/"},
      {"90 minutes", R"({"max_age":"90m"})", false, false, {}, "; Path=/; Max-Age=5400"},
      {"fraction dropped", R"({"max_age":"1500ms"})", false, false, {}, "; Path=/; Max-Age=1"},
      {"below a second", R"({"max_age":500000000})", false, false, {}, "; Path=/"},
      {"all of them", R"({"name":"pin","max_age":"2s"})", true, false, {}, "; Path=/; Max-Age=2; Secure; SameSite=None"},
  };
  for (const Case& c : cases) {
    auto m = Load(ctx, "cookie", c.json);
    ASSERT_TRUE(m);
    http::Request r = NewRequest("/");
    // An empty state is enough, as the presence of one marks the request as TLS.
    if (c.tls) r.tls = std::make_shared<const tls::ConnectionState>();
    SetVar(r.ctx, "trusted_proxy", c.trusted);
    for (const auto& v : c.xfp) r.header.Add("X-Forwarded-Proto", v);
    FakeWriter w;
    ASSERT_EQ(AsSelector(m).Select(p.pool, r, w), p.pool[0]);
    // Derives the cookie name from the case's JSON: "pin" where that is configured, else the
    // default.
    const std::string name = c.json.find("pin") != std::string::npos ? "pin" : "lb";
    EXPECT_EQ(w.header.Get("Set-Cookie"), name + "=" + *hashCookie("", p.pool[0]->Dial) + c.want_suffix) << c.name;
  }
}

// The policy the snippet's first word names, parsed from the snippet: its
// JSON, or its error.
std::string ParsePolicy(const std::string& snippet) {
  namespace of = orvakconfig::orvakfile;
  // A tokenizer failure gets its own prefix, so it cannot pass for one of the expected "error: "
  // results.
  auto tokens = of::Tokenize(snippet, "Testfile");
  if (!tokens) return fmt::format("tokens: {}", tokens.error());
  of::Dispenser d(std::move(*tokens));
  // Moves onto the first token, which names the policy; d.Val() is read from there to build the
  // module ID.
  d.Next();
  auto mod = of::UnmarshalModule(d, "http.reverse_proxy.selection_policies." + d.Val());
  if (!mod) return fmt::format("error: {}", mod.error());
  // Encodes the parsed settings without provisioning them. Defaults are therefore absent from the
  // output, and "cookie" alone gives {} and not a name of "lb".
  auto js = dynamic_cast<ModuleJSON*>(mod->get())->EncodeModuleJSON();
  return js ? *js : fmt::format("encoding: {}", js.error());
}

TEST(SelectionPoliciesTest, OrvakfileSyntax) {
  RegisterForTests();
  struct Case {
    std::string snippet, want;  // JSON, or the start of the error
  };
  // The outer object lists fields in a fixed order, such as name, secret, max_age, fallback, while
  // nested fallback objects come out with their keys in alphabetical order. Durations are written
  // in nanoseconds: 90m is 5400 seconds, so 5400000000000.
  const std::vector<Case> cases = {
      {"random", "{}"},
      {"round_robin", "{}"},
      {"round_robin 1", "error: wrong argument count or unexpected line ending after '1', at Testfile:1"},
      {"least_conn x", "error: wrong argument count"},
      {"first a b", "error: wrong argument count"},
      {"ip_hash x", "error: wrong argument count"},
      {"client_ip_hash", "{}"},
      {"uri_hash", "{}"},
      {"random_choose 3 ignored", R"({"choose":3})"},
      // Parsed; refused only when the configuration is loaded.
      {"random_choose 1", R"({"choose":1})"},
      {"random_choose", "error: wrong argument count"},
      {"random_choose x", R"(error: invalid choice value 'x': parsing "x": invalid syntax, at Testfile:1)"},
      {"weighted_round_robin 3 1", R"({"weights":[3,1]})"},
      {"weighted_round_robin", "error: wrong argument count"},
      {"weighted_round_robin 2 -1", "error: invalid weight value '-1': weight should be non-negative, at Testfile:1"},
      {"weighted_round_robin 2 x", R"(error: invalid weight value 'x': parsing "x": invalid syntax)"},
      {"query user other", R"({"key":"user"})"},
      {"query", "error: wrong argument count"},
      {"query user {\n fallback round_robin\n}", R"({"key":"user","fallback":{"policy":"round_robin"}})"},
      {"header X-Id {\n fallback weighted_round_robin 1 2\n}",
       R"({"field":"X-Id","fallback":{"policy":"weighted_round_robin","weights":[1,2]}})"},
      {"header X-Id {\n fallback query k {\n fallback first\n }\n}",
       R"({"field":"X-Id","fallback":{"fallback":{"policy":"first"},"key":"k","policy":"query"}})"},
      {"query k {\n fallback\n}", "error: wrong argument count"},
      {"query k {\n fallback first\n fallback first\n}",
       "error: fallback selection policy already specified, at Testfile:3"},
      {"query k {\n fallback nope\n}", "error: getting module named 'http.reverse_proxy.selection_policies.nope'"},
      {"query k {\n other 1\n}", "error: unrecognized option 'other', at Testfile:2"},
      {"query k {\n max_age 1h\n}", "error: unrecognized option 'max_age'"},
      {"cookie", "{}"},
      {"cookie pin", R"({"name":"pin"})"},
      {"cookie pin s3 {\n max_age 90m\n fallback first\n}",
       R"({"name":"pin","secret":"s3","max_age":5400000000000,"fallback":{"policy":"first"}})"},
      {"cookie a b c", "error: wrong argument count"},
      {"cookie {\n max_age\n}", "error: wrong argument count"},
      {"cookie {\n max_age 1h\n max_age 2h\n}", "error: cookie max_age already specified, at Testfile:3"},
      {"cookie {\n max_age soon\n}", "error: invalid duration: soon, at Testfile:2"},
      {"cookie {\n max_age 0s\n}", "error: invalid duration: 0s, max_age should be non-zero and positive"},
      {"cookie {\n max_age -1m\n}", "error: invalid duration: -1m, max_age should be non-zero and positive"},
      {"cookie {\n max_age 1m 2m\n}", "error: wrong argument count"},
  };
  for (const Case& c : cases) {
    const std::string got = ParsePolicy(c.snippet);
    if (c.want.starts_with("error: ")) {
      // Errors are compared by their start, so a case may leave out the file position or the
      // detail that follows; successful output must match in full.
      EXPECT_TRUE(got.starts_with(c.want)) << c.snippet << "\n got: " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.snippet;
    }
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy
