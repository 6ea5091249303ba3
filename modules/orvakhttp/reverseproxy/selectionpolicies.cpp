/*
 * Picks the upstream that gets a proxied request, under several interchangeable policies, and
 * reads those policies from config text or JSON. A policy is parsed or decoded, then provisioned,
 * which fills defaults and loads a fallback where it has one, and after that Select runs per
 * request. Select passes over unavailable upstreams nearly throughout and returns null when it
 * finds none to use. Random and least-loaded choices draw from one replaceable random source,
 * while hashing policies share hostByHashing and turn to their fallback when the request carries
 * no key. The rotating policies keep an atomic counter across requests.
 */
#include "modules/orvakhttp/reverseproxy/selectionpolicies.h"

#include <openssl/evp.h>
#include <xxhash.h>

#include <random>

#include "modules/orvakhttp/vars.h"
#include "orvakconfig/configadapters.h"
#include "orvakconfig/httporvakfile/optionparse.h"
#include "platform/base/strings.h"
#include "platform/net/addr.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

class threadRandom final : public async::Random {
 public:
  void Fill(std::span<std::byte> out) override {
    // One generator per thread, seeded on that thread's first call, so concurrent requests draw
    // numbers without a lock and without sharing state.
    thread_local std::mt19937_64 gen{std::random_device{}()};
    // Each 64-bit draw supplies up to eight bytes, lowest byte first. For a 10-byte span the first
    // draw fills bytes 0 to 7 and the second fills 8 and 9, its other six bytes being dropped by
    // the bound on i + j.
    for (size_t i = 0; i < out.size(); i += 8) {
      const uint64_t v = gen();
      for (size_t j = 0; j < 8 && i + j < out.size(); ++j) out[i + j] = static_cast<std::byte>(v >> (8 * j));
    }
  }
};

// Holds the replacement random source, or null while the built-in one is in use. The static sits
// inside a function so that it is initialized on first use, whatever the order of static
// initialization elsewhere.
std::atomic<async::Random*>& randomOverride() {
  static std::atomic<async::Random*> r{nullptr};
  return r;
}

// The host of a host:port, or the whole text when it has no port.
std::string hostOf(std::string_view addr) {
  if (auto h = net::SplitHostView(addr)) return std::string(*h);
  return std::string(addr);
}

// The value of the first cookie named exactly `name` in the Cookie fields.
std::optional<std::string> requestCookie(const http::Header& h, std::string_view name) {
  for (std::string_view line : h.Values("Cookie")) {
    while (!line.empty()) {
      const size_t semi = line.find(';');
      std::string_view part = TrimBlanks(line.substr(0, semi));
      // The rest of the line is taken before the name is tested, so the continue below still makes
      // progress and the loop ends when no semicolon is left.
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimBlanks(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimBlanks(part.substr(eq + 1));
      // One surrounding pair of quotes is removed, so "abc" in quotes compares equal to a bare
      // abc. The size check keeps a lone quote character from being treated as both ends of a
      // pair.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Loads the policy's fallback from its JSON, random when there is none.
template <class R>
orvak::Error loadFallback(Context& ctx, R& self, std::shared_ptr<Module>& module, Selector*& fallback) {
  // The default is written into the config field itself, because LoadModule is given that member
  // and reads the policy from there.
  if (self.FallbackRaw.empty()) self.FallbackRaw.bytes = R"({"policy":"random"})";
  auto mod = ctx.LoadModule(self, &R::FallbackRaw);
  if (!mod) return Wrapf(mod.error(), "loading fallback selection policy: {}", mod.error());
  // The raw pointer spares a cast per request but owns nothing. It stays valid only as long as the
  // shared pointer stored in `module` below, so the two must be set and dropped together.
  fallback = dynamic_cast<Selector*>(mod->get());
  if (!fallback) return Errorf("loading fallback selection policy: module is not a selection policy");
  module = std::move(*mod);
  return {};
}

constexpr std::string_view kNamespace = "http.reverse_proxy.selection_policies.";

template <class T>
ModuleInfo info(std::string_view name) {
  // Builds the module's full ID from the common prefix and the short name, with a factory for
  // fresh instances. The prefix must agree with the namespace given in the JSON field tags and
  // with the ID built in loadFallbackPolicy.
  return {std::string(kNamespace) + std::string(name), [] { return std::make_unique<T>(); }};
}

using orvakconfig::orvakfile::Dispenser;

// The policies that take neither arguments nor a block.
orvak::Error noArguments(Dispenser& d) {
  // Steps onto the policy's own name, so that a following NextArg finds a real argument and not
  // the name.
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  return {};
}

// The fallback line: the policy named next, parsed from its own segment,
// as its JSON with the inline key.
Result<json::RawMessage> loadFallbackPolicy(Dispenser& d) {
  // Expects the cursor to be on the policy name already; parseHashingBlock gets it there with
  // NextArg.
  const std::string name = d.Val();
  const std::string id = std::string(kNamespace) + name;
  auto mod = orvakconfig::httporvakfile::UnmarshalModuleValue(d, id);
  if (!mod) return Fail(mod.error());
  if (!dynamic_cast<Selector*>(mod->get())) {
    return Fail(d.Errf("module {} ({}) is not a reverseproxy.Selector", id,
                       orvakconfig::httporvakfile::ModuleTypeName(**mod)));
  }
  // A module with no JSON encoding of its own is written as an empty object, which leaves just the
  // policy name added at the end.
  std::string encoded = "{}";
  if (const auto* mj = dynamic_cast<const ModuleJSON*>(mod->get())) {
    auto enc = mj->EncodeModuleJSON();
    if (!enc) return Fail(d.WrapErr(enc.error()));
    encoded = std::move(*enc);
  }
  // The name goes under "policy", the same inline key the fallback fields declare in JsonFields,
  // so the result loads just as a hand-written JSON fallback does.
  return orvakconfig::detail::ModuleObjectFromEncoding(encoded, "policy", name, nullptr);
}

// The block of a hashing policy: fallback lines, and the lines `other`
// knows (it returns false for a line it does not).
orvak::Error parseHashingBlock(Dispenser& d, json::RawMessage& fallback,
                               const std::function<std::optional<orvak::Error>()>& other = nullptr) {
  // The nesting level is read once, before the block is entered, and NextBlock uses it to tell
  // where this block ends even if a fallback opens a block of its own.
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() == "fallback") {
      if (!d.NextArg()) return d.ArgErr();
      // A fallback value already present counts as a second fallback line and is refused, so one
      // line cannot silently replace another.
      if (!fallback.empty()) return d.Err("fallback selection policy already specified");
      auto js = loadFallbackPolicy(d);
      if (!js) return js.error();
      fallback = std::move(*js);
      continue;
    }
    if (other) {
      // Three outcomes are told apart: no value means the line is unknown and falls through to the
      // error below, a value holding an error stops parsing, and a value holding no error means
      // the line was consumed.
      if (std::optional<orvak::Error> err = other()) {
        if (*err) return *err;
        continue;
      }
    }
    return d.Errf("unrecognized option '{}'", d.Val());
  }
  return {};
}

}  // namespace

orvak::Error RandomSelection::UnmarshalOrvakfile(Dispenser& d) { return noArguments(d); }
orvak::Error LeastConnSelection::UnmarshalOrvakfile(Dispenser& d) { return noArguments(d); }
orvak::Error RoundRobinSelection::UnmarshalOrvakfile(Dispenser& d) { return noArguments(d); }
orvak::Error FirstSelection::UnmarshalOrvakfile(Dispenser& d) { return noArguments(d); }
orvak::Error IPHashSelection::UnmarshalOrvakfile(Dispenser& d) { return noArguments(d); }
orvak::Error ClientIPHashSelection::UnmarshalOrvakfile(Dispenser& d) { return noArguments(d); }
orvak::Error URIHashSelection::UnmarshalOrvakfile(Dispenser& d) { return noArguments(d); }

orvak::Error RandomChoiceSelection::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  // The range is checked when the configuration is loaded.
  auto n = orvakconfig::httporvakfile::ParseDecimalInt(d.Val(), 64);
  if (!n) return d.Errf("invalid choice value '{}': {}", d.Val(), n.error());
  // A 0 written here becomes 2 in Provision, while 1 and negative numbers get this far and are
  // refused by Validate.
  Choose = *n;
  return {};
}

orvak::Error WeightedRoundRobinSelection::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.ArgErr();
  for (const std::string& a : args) {
    auto n = orvakconfig::httporvakfile::ParseDecimalInt(a, 64);
    if (!n) return d.Errf("invalid weight value '{}': {}", a, n.error());
    // Zero is allowed and takes an upstream out of the rotation while keeping its position, since
    // weights match upstreams by index.
    if (*n < 0) return d.Errf("invalid weight value '{}': weight should be non-negative", a);
    Weights.push_back(*n);
  }
  return {};
}

orvak::Error QueryHashSelection::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  Key = d.Val();
  d.RemainingArgs();  // only the first is read
  return parseHashingBlock(d, FallbackRaw);
}

orvak::Error HeaderHashSelection::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  if (!d.NextArg()) return d.ArgErr();
  Field = d.Val();
  // Reading the remaining arguments moves the cursor past them, so that block parsing starts from
  // the end of the line. Their values are dropped.
  d.RemainingArgs();
  return parseHashingBlock(d, FallbackRaw);
}

orvak::Error CookieHashSelection::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  // The arguments are optional and positional: the cookie name, then the secret. A missing name is
  // filled in by Provision.
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 2) return d.ArgErr();
  if (!args.empty()) Name = args[0];
  if (args.size() > 1) Secret = args[1];
  bool have_max_age = false;
  // The callback captures locals by reference, which is sound because parseHashingBlock calls it
  // only while it runs and does not keep it.
  return parseHashingBlock(d, FallbackRaw, [&]() -> std::optional<orvak::Error> {
    if (d.Val() != "max_age") return std::nullopt;
    if (!d.NextArg()) return d.ArgErr();
    if (have_max_age) return d.Err("cookie max_age already specified");
    const std::string text = d.Val();
    auto dur = ParseDuration(text);
    if (!dur) return d.Errf("invalid duration: {}", text);
    // Only positive durations pass, but one under a second, such as 500ms, later yields no Max-Age
    // attribute because Select counts whole seconds.
    if (dur->count() <= 0) return d.Errf("invalid duration: {}, max_age should be non-zero and positive", text);
    if (d.NextArg()) return d.ArgErr();
    MaxAge = Duration(*dur);
    have_max_age = true;
    return orvak::Error();
  });
}

async::Random& selectionRandom() {
  static threadRandom fallback;
  // The override is loaded for each call, so a replacement takes effect at the next draw. The
  // shared fallback object has no members; its state is per thread.
  async::Random* r = randomOverride().load();
  return r ? *r : fallback;
}

// The pointer is stored without taking ownership, so the source must outlive every selection that
// may use it, and it must cope with concurrent calls if selections run concurrently. Passing null
// brings back the built-in generator.
void setSelectionRandom(async::Random* r) { randomOverride().store(r); }

std::shared_ptr<Upstream> selectRandomHost(const UpstreamPool& pool) {
  std::shared_ptr<Upstream> chosen;
  uint64_t count = 0;
  for (const auto& u : pool) {
    if (!u->Available()) continue;
    ++count;
    // Replacing the choice with probability 1/count makes the result uniform in one pass, without
    // counting the available upstreams first. With three available, the second displaces the first
    // half the time and the third wins a third of the time, leaving each with 1/3.
    if (selectionRandom().Below(count) == 0) chosen = u;
  }
  return chosen;
}

std::shared_ptr<Upstream> leastRequests(const std::vector<std::shared_ptr<Upstream>>& slots) {
  // A reservoir over the ties of the smallest count seen so far: a larger
  // count seen earlier never stays a candidate, and an idle one does not win
  // for coming first (the slots' order is not random).
  std::shared_ptr<Upstream> chosen;
  int64_t best = -1;
  uint64_t ties = 0;
  for (const auto& u : slots) {
    // Slots stay null when fewer upstreams were available than were asked for, as
    // RandomChoiceSelection::Select can leave them.
    if (!u) continue;
    const int64_t n = u->host ? u->host->NumRequests() : 0;
    // A new minimum resets the tie count, so the upstream that set it is drawn with Below(1) and
    // is taken at once. For counts 3, 1, 1 the second replaces the first, then the third replaces
    // the second with probability 1/2.
    if (best == -1 || n < best) {
      best = n;
      ties = 0;
    }
    if (n == best && selectionRandom().Below(++ties) == 0) chosen = u;
  }
  return chosen;
}

// The seed is fixed at 0 so that equal keys map alike in each process and after a restart.
// Changing the seed or the function would move existing keys to other upstreams.
uint64_t hash(std::string_view s) { return XXH64(s.data(), s.size(), 0); }

// Rendezvous hashing: each available upstream is scored by the hash of its dial address followed
// by the key, and the highest score wins. A score does not depend on the rest of the pool, so when
// one upstream goes down only the keys it held move, and they return when it is back. On equal
// scores the earlier one stays, as the comparison is strict.
std::shared_ptr<Upstream> hostByHashing(const UpstreamPool& pool, std::string_view key) {
  std::shared_ptr<Upstream> chosen;
  uint64_t best = 0;
  std::string buf;
  for (const auto& u : pool) {
    if (!u->Available()) continue;
    buf.assign(u->Dial);
    buf.append(key);
    const uint64_t h = hash(buf);
    // A hash of 0 still wins when nothing else is there.
    if (!chosen || h > best) {
      best = h;
      chosen = u;
    }
  }
  return chosen;
}

// Returns the HMAC-SHA256 of the dial address as 64 lowercase hex digits, which need no escaping
// in a cookie value. Changing the secret or an upstream's dial address makes cookies already
// handed out stop matching.
Result<std::string> hashCookie(std::string_view secret, std::string_view dial) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t len = 0;
  static const unsigned char kEmpty = 0;
  // An empty view may have a null data pointer, so the address of a static byte stands in and the
  // call gets a non-null key with length 0.
  const void* key = secret.empty() ? &kEmpty : static_cast<const void*>(secret.data());
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key, secret.size(),
                 reinterpret_cast<const unsigned char*>(dial.data()), dial.size(), mac, sizeof mac, &len)) {
    return Fail(orvak::Error::New("computing cookie hash"));
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (size_t i = 0; i < len; ++i) {
    // The high half of the byte comes first, so 0xAF is written as "af".
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

// ---- random_choose

const json::Record<RandomChoiceSelection>& RandomChoiceSelection::JsonFields() {
  static const json::Record<RandomChoiceSelection> r{
      json::Field("choose", &RandomChoiceSelection::Choose, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo RandomChoiceSelection::OrvakModule() const { return info<RandomChoiceSelection>("random_choose"); }

orvak::Error RandomChoiceSelection::Provision(Context&) {
  // Zero also means that the field was left out of the JSON, so it selects the default of two
  // candidates. This has to happen before Validate, which would refuse a 0.
  if (Choose == 0) Choose = 2;
  return {};
}

orvak::Error RandomChoiceSelection::Validate() {
  if (Choose < 2) return orvak::Error::New("choose must be at least 2");
  return {};
}

std::shared_ptr<Upstream> RandomChoiceSelection::Select(const UpstreamPool& pool, const http::Request&,
                                                        http::ResponseWriter&) {
  // No more slots are made than there are upstreams: with Choose 5 and a pool of 3, k is 3.
  const size_t k = std::min(static_cast<size_t>(Choose), pool.size());
  std::vector<std::shared_ptr<Upstream>> slots(k);
  // A reservoir sample of k among the available ones: the first k fill the
  // slots, so with k or fewer available every one is a candidate.
  uint64_t seen = 0;
  for (const auto& u : pool) {
    if (!u->Available()) continue;
    if (seen < k) {
      slots[seen++] = u;
      continue;
    }
    // The count is raised before the draw, so the third available upstream with k = 2 draws from 0
    // to 2. A 0 or 1 replaces that slot and a 2 leaves the sample alone, giving it the 2/3 chance
    // that keeps the sample uniform.
    const uint64_t r = selectionRandom().Below(++seen);
    if (r < k) slots[r] = u;
  }
  return leastRequests(slots);
}

// ---- least_conn

const json::Record<LeastConnSelection>& LeastConnSelection::JsonFields() {
  static const json::Record<LeastConnSelection> r{};
  return r;
}

ModuleInfo LeastConnSelection::OrvakModule() const { return info<LeastConnSelection>("least_conn"); }

std::shared_ptr<Upstream> LeastConnSelection::Select(const UpstreamPool& pool, const http::Request&,
                                                     http::ResponseWriter&) {
  std::shared_ptr<Upstream> chosen;
  int64_t least = -1;
  uint64_t count = 0;
  for (const auto& u : pool) {
    if (!u->Available()) continue;
    // The request count is read once per upstream, so both comparisons below see the same number
    // even if other requests change it meanwhile. An upstream without host state counts as idle.
    const int64_t n = u->host ? u->host->NumRequests() : 0;
    if (least == -1 || n < least) {
      least = n;
      count = 0;
    }
    // The first upstream at a new minimum is taken without a random draw. Later ties replace it
    // with probability 1/count, so equally loaded upstreams share the traffic.
    if (n == least && (++count == 1 || selectionRandom().Below(count) == 0)) chosen = u;
  }
  return chosen;
}

// ---- round_robin

const json::Record<RoundRobinSelection>& RoundRobinSelection::JsonFields() {
  static const json::Record<RoundRobinSelection> r{};
  return r;
}

ModuleInfo RoundRobinSelection::OrvakModule() const { return info<RoundRobinSelection>("round_robin"); }

std::shared_ptr<Upstream> RoundRobinSelection::Select(const UpstreamPool& pool, const http::Request&,
                                                      http::ResponseWriter&) {
  const auto n = static_cast<uint32_t>(pool.size());
  for (uint32_t i = 0; i < n; ++i) {
    // Each probe takes a number from the counter shared by all requests, so concurrent calls start
    // at different places. With a pool of 3, v = 4 tries index 1, and if that one is down, v = 5
    // tries index 2. An empty pool never enters the loop, which keeps v % n from dividing by zero.
    const uint32_t v = robin.fetch_add(1) + 1;
    if (const auto& u = pool[v % n]; u->Available()) return u;
  }
  return nullptr;
}

// ---- weighted_round_robin

const json::Record<WeightedRoundRobinSelection>& WeightedRoundRobinSelection::JsonFields() {
  static const json::Record<WeightedRoundRobinSelection> r{
      json::Field("weights", &WeightedRoundRobinSelection::Weights, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo WeightedRoundRobinSelection::OrvakModule() const {
  return info<WeightedRoundRobinSelection>("weighted_round_robin");
}

orvak::Error WeightedRoundRobinSelection::Provision(Context&) {
  // The sum starts from zero so that provisioning the same object again does not add to an old
  // total. The sign check repeats the parser's because weights given as JSON never pass through
  // UnmarshalOrvakfile.
  totalWeight = 0;
  for (int64_t w : Weights) {
    // A negative weight has no share to give.
    if (w < 0) return Errorf("invalid weight value '{}': weight should be non-negative", w);
    totalWeight += w;
  }
  return {};
}

std::shared_ptr<Upstream> WeightedRoundRobinSelection::Select(const UpstreamPool& pool, const http::Request&,
                                                              http::ResponseWriter&) {
  if (pool.empty()) return nullptr;
  if (Weights.size() < 2) return pool.front();
  const uint64_t v = index.fetch_add(1) + 1u;
  // The turn is taken over the weights of the available upstreams only, so
  // the share of one that is down is spread by weight over the others (with
  // all available this is the plain weighted cycle). An upstream past the
  // end of the weights, or of weight 0, is never chosen.
  struct candidate {
    // Points into the caller's pool to avoid copying shared pointers, so a candidate must not
    // outlive this call.
    const std::shared_ptr<Upstream>* u;
    int64_t w;
  };
  std::vector<candidate> cands;
  cands.reserve(std::min(pool.size(), Weights.size()));
  int64_t total = 0;
  for (size_t i = 0; i < pool.size() && i < Weights.size(); ++i) {
    if (Weights[i] <= 0 || !pool[i]->Available()) continue;
    cands.push_back({&pool[i], Weights[i]});
    total += Weights[i];
  }
  // Reached with 0 when each weighted upstream is down or has weight 0. Returning here also keeps
  // the modulo below from dividing by zero.
  if (total == 0) return nullptr;
  int64_t c = static_cast<int64_t>(v % static_cast<uint64_t>(total));
  // Walks the weights laid end to end until c falls inside one. With weights 3, 2, 1 a turn of c =
  // 4 passes the first, leaving 1, and picks the second. If the second is down the total is 4, and
  // c = 3 passes the first and picks the third.
  for (size_t i = 0; i < cands.size(); ++i) {
    if (c < cands[i].w) return *cands[i].u;
    c -= cands[i].w;
  }
  // Not reached in practice: c starts below the sum of the candidates' weights, so one of them has
  // already been returned.
  return nullptr;
}

// ---- first

const json::Record<FirstSelection>& FirstSelection::JsonFields() {
  static const json::Record<FirstSelection> r{};
  return r;
}

ModuleInfo FirstSelection::OrvakModule() const { return info<FirstSelection>("first"); }

std::shared_ptr<Upstream> FirstSelection::Select(const UpstreamPool& pool, const http::Request&,
                                                 http::ResponseWriter&) {
  // Pool order is the priority order: a later upstream gets traffic only while the ones before it
  // are unavailable.
  for (const auto& u : pool) {
    if (u->Available()) return u;
  }
  return nullptr;
}

// ---- ip_hash, client_ip_hash, uri_hash

const json::Record<IPHashSelection>& IPHashSelection::JsonFields() {
  static const json::Record<IPHashSelection> r{};
  return r;
}

ModuleInfo IPHashSelection::OrvakModule() const { return info<IPHashSelection>("ip_hash"); }

std::shared_ptr<Upstream> IPHashSelection::Select(const UpstreamPool& pool, const http::Request& r,
                                                  http::ResponseWriter&) {
  // The port is cut off because a client's connections come from changing ports, and hashing it
  // would scatter one client over several upstreams.
  return hostByHashing(pool, hostOf(r.remote_addr));
}

const json::Record<ClientIPHashSelection>& ClientIPHashSelection::JsonFields() {
  static const json::Record<ClientIPHashSelection> r{};
  return r;
}

ModuleInfo ClientIPHashSelection::OrvakModule() const { return info<ClientIPHashSelection>("client_ip_hash"); }

std::shared_ptr<Upstream> ClientIPHashSelection::Select(const UpstreamPool& pool, const http::Request& r,
                                                        http::ResponseWriter&) {
  ReplacerValue v = GetVar(r.ctx, "client_ip");
  // Without the server's variable the direct peer is the client.
  const auto* ip = v.Get<std::string>();
  return hostByHashing(pool, hostOf(ip ? std::string_view(*ip) : std::string_view(r.remote_addr)));
}

const json::Record<URIHashSelection>& URIHashSelection::JsonFields() {
  static const json::Record<URIHashSelection> r{};
  return r;
}

ModuleInfo URIHashSelection::OrvakModule() const { return info<URIHashSelection>("uri_hash"); }

std::shared_ptr<Upstream> URIHashSelection::Select(const UpstreamPool& pool, const http::Request& r,
                                                   http::ResponseWriter&) {
  // There is no fallback for this policy; the request URI is hashed as it comes, so requests for
  // the same URI go to the same upstream while it is available.
  return hostByHashing(pool, r.url.RequestURI());
}

// ---- query

const json::Record<QueryHashSelection>& QueryHashSelection::JsonFields() {
  static const json::Record<QueryHashSelection> r{
      json::Field("key", &QueryHashSelection::Key, json::kOmitEmpty),
      json::Field("fallback", &QueryHashSelection::FallbackRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.selection_policies inline_key=policy"),
  };
  return r;
}

ModuleInfo QueryHashSelection::OrvakModule() const { return info<QueryHashSelection>("query"); }

orvak::Error QueryHashSelection::Provision(Context& ctx) {
  // The key has no default, so an empty one fails at load time. Select relies on this step having
  // set `fallback`, which it dereferences without a check.
  if (Key.empty()) return orvak::Error::New("query key is required");
  return loadFallback(ctx, *this, fallbackModule_, fallback);
}

std::shared_ptr<Upstream> QueryHashSelection::Select(const UpstreamPool& pool, const http::Request& r,
                                                     http::ResponseWriter& w) {
  const http::ParsedQuery q = http::ParseQuery(r.url.raw_query);
  std::string key;
  // Repeated parameters are joined in order, so with Key "k" the query k=a&k=b hashes "a,b" and
  // k=b&k=a may land elsewhere. A missing parameter or a single empty value leaves the key empty
  // and goes to the fallback.
  if (const auto* vs = q.values.All(Key)) key = fmt::format("{}", fmt::join(*vs, ","));
  if (key.empty()) return fallback->Select(pool, r, w);
  return hostByHashing(pool, key);
}

// ---- header

const json::Record<HeaderHashSelection>& HeaderHashSelection::JsonFields() {
  static const json::Record<HeaderHashSelection> r{
      json::Field("field", &HeaderHashSelection::Field, json::kOmitEmpty),
      json::Field("fallback", &HeaderHashSelection::FallbackRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.selection_policies inline_key=policy"),
  };
  return r;
}

ModuleInfo HeaderHashSelection::OrvakModule() const { return info<HeaderHashSelection>("header"); }

orvak::Error HeaderHashSelection::Provision(Context& ctx) {
  if (Field.empty()) return orvak::Error::New("header field is required");
  return loadFallback(ctx, *this, fallbackModule_, fallback);
}

std::shared_ptr<Upstream> HeaderHashSelection::Select(const UpstreamPool& pool, const http::Request& r,
                                                      http::ResponseWriter& w) {
  // The host is no header field of the request: "Host" names it.
  std::string key = Field == "Host" && !r.host.empty() ? r.host : std::string(r.header.Get(Field));
  // An absent field and an empty one are treated alike, so requests without a value are spread by
  // the fallback and do not all hash to one upstream.
  if (key.empty()) return fallback->Select(pool, r, w);
  return hostByHashing(pool, key);
}

// ---- cookie

const json::Record<CookieHashSelection>& CookieHashSelection::JsonFields() {
  static const json::Record<CookieHashSelection> r{
      json::Field("name", &CookieHashSelection::Name, json::kOmitEmpty),
      json::Field("secret", &CookieHashSelection::Secret, json::kOmitEmpty),
      json::Field("max_age", &CookieHashSelection::MaxAge, json::kOmitEmpty),
      json::Field("fallback", &CookieHashSelection::FallbackRaw, json::kOmitEmpty,
                  "namespace=http.reverse_proxy.selection_policies inline_key=policy"),
  };
  return r;
}

ModuleInfo CookieHashSelection::OrvakModule() const { return info<CookieHashSelection>("cookie"); }

orvak::Error CookieHashSelection::Provision(Context& ctx) {
  if (Name.empty()) Name = "lb";
  return loadFallback(ctx, *this, fallbackModule_, fallback);
}

std::shared_ptr<Upstream> CookieHashSelection::Select(const UpstreamPool& pool, const http::Request& r,
                                                      http::ResponseWriter& w) {
  // The cookie holds a hash and not an address, so the upstream is found by hashing each available
  // one's dial address and comparing. A match returns without setting the cookie again. An unknown
  // value, or one naming an upstream that is down, goes on to the fallback and gets a new cookie.
  if (auto cookie = requestCookie(r.header, Name)) {
    for (const auto& u : pool) {
      if (!u->Available()) continue;
      if (auto h = hashCookie(Secret, u->Dial); h && *h == *cookie) return u;
    }
  }
  std::shared_ptr<Upstream> chosen = fallback->Select(pool, r, w);
  if (!chosen) return nullptr;
  auto value = hashCookie(Secret, chosen->Dial);
  // A failed hash costs only the stickiness: the request still goes to the chosen upstream, just
  // without a cookie.
  if (!value) return chosen;
  std::string field = fmt::format("{}={}; Path=/", Name, *value);
  // Max-Age takes whole seconds, so 1.5s becomes 1. Below one second the attribute is left out,
  // which makes it a session cookie.
  if (const int64_t secs = MaxAge.Nanoseconds() / 1'000'000'000; secs >= 1) field += fmt::format("; Max-Age={}", secs);
  const ReplacerValue trusted = GetVar(r.ctx, "trusted_proxy");
  const auto* t = trusted.Get<bool>();
  const auto protos = r.header.Values("X-Forwarded-Proto");
  // Secure is added when the client's side uses TLS, either on this connection or as reported by a
  // proxy that the trusted_proxy variable vouches for; without that variable the forwarded header
  // is ignored. SameSite=None goes with it because browsers accept that value only on Secure
  // cookies.
  if (r.tls || (t && *t && !protos.empty() && protos.back() == "https")) field += "; Secure; SameSite=None";
  // Add keeps Set-Cookie fields that are already on the response, including one written by a
  // fallback that is itself a cookie policy.
  w.Header().Add("Set-Cookie", field);
  return chosen;
}

// Has to run before a configuration naming these policies is loaded, since they are looked up by
// module ID.
void registerSelectionPolicies() {
  RegisterModule<RandomChoiceSelection>();
  RegisterModule<LeastConnSelection>();
  RegisterModule<RoundRobinSelection>();
  RegisterModule<WeightedRoundRobinSelection>();
  RegisterModule<FirstSelection>();
  RegisterModule<IPHashSelection>();
  RegisterModule<ClientIPHashSelection>();
  RegisterModule<URIHashSelection>();
  RegisterModule<QueryHashSelection>();
  RegisterModule<HeaderHashSelection>();
  RegisterModule<CookieHashSelection>();
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
