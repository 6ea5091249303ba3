#include <gtest/gtest.h>

#include "bexor/acme/client.h"
#include "bexor/acme/fake_ca_test.h"
#include "bexor/acme/keys_fixture_test.h"

namespace orvak::bexor::acme {
namespace {

using namespace std::chrono_literals;
using testing::FakeCA;
using testing::FakeReply;
using testing::FakeRequest;
using Fixture = testing::ClientFixture;

FakeReply OrderReply(std::string_view status, std::string_view extra = "") {
  return FakeReply::JSON(fmt::format(R"({{"status":"{}","identifiers":[{{"type":"dns","value":"a.example"}}],)"
                                     R"("authorizations":["https://ca/authz/1"],"finalize":"f"{}}})",
                                     status, extra));
}

const async::Context& Bg() { return async::BackgroundContext(); }

TEST(OrderTest, ProfilesAreCheckedBeforeAnyRequest) {
  struct Case {
    std::string meta;
    std::string want;
  };
  const Case cases[] = {
      {"", "ACME server does not advertise support for profiles: <nil>"},
      {R"(,"meta":{"profiles":{"classic":"the usual","tlsserver":"short"}})",
       "unknown profile name 'shortlived'; supported profiles: map[classic:the usual tlsserver:short]"},
  };
  for (const Case& tc : cases) {
    Fixture f;
    f.ca.directory_extra = tc.meta;
    Order order;
    order.Profile = "shortlived";
    order.Identifiers = {{"dns", "a.example"}};
    auto [out, err] = f.client.NewOrder(Bg(), f.account, order);
    EXPECT_EQ(err.message(), tc.want);
    EXPECT_TRUE(f.ca.Posts("/order").empty());
  }
}

TEST(OrderTest, NewOrderPayloadAndLocation) {
  Fixture f;
  f.ca.directory_extra = R"(,"meta":{"profiles":{"classic":"the usual"}})";
  FakeReply created = OrderReply("pending");
  created.status = 201;
  created.Header("Location", f.URL("/order/7"));
  f.ca.Script("/order", {created});
  Order order;
  order.Identifiers = {{"dns", "a.example"}};
  order.Profile = "classic";
  order.Replaces = "aki.serial";
  auto [out, err] = f.client.NewOrder(Bg(), f.account, order);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(out.Location, f.URL("/order/7"));
  EXPECT_EQ(out.Status, "pending");
  EXPECT_EQ(out.Authorizations, std::vector<std::string>{"https://ca/authz/1"});
  auto posts = f.ca.Posts("/order");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].Kid(), f.account.Location);
  EXPECT_EQ(posts[0].payload,
            R"({"expires":"0001-01-01T00:00:00Z","profile":"classic","identifiers":[{"type":"dns","value":"a.example"}],)"
            R"("replaces":"aki.serial","authorizations":[],"finalize":"","certificate":""})");
}

TEST(OrderTest, FinalizeAndPoll) {
  struct Case {
    const char* name;
    std::vector<FakeReply> finalize;
    std::vector<FakeReply> polls;
    std::vector<std::chrono::nanoseconds> want_waits;
    std::string want_error;  // prefix; empty for success
  };
  FakeReply processing_ra = OrderReply("processing");
  processing_ra.Header("Retry-After", "3");
  FakeReply processing_past = OrderReply("processing");
  processing_past.Header("Retry-After", "Thu, 01 Jan 2026 00:00:00 GMT");
  FakeReply processing_huge = OrderReply("processing");
  processing_huge.Header("Retry-After", "999999999");
  FakeReply processing_bad = OrderReply("processing");
  processing_bad.Header("Retry-After", "later");
  const Case cases[] = {
      {"valid at once", {OrderReply("valid")}, {}, {}, ""},
      {"retry-after then the interval",
       {processing_ra},
       {OrderReply("processing"), OrderReply("valid", R"(,"certificate":"c")")},
       {3s, 250ms},
       ""},
      {"a past date waits the interval", {processing_past}, {OrderReply("valid")}, {250ms}, ""},
      {"a huge wait is cut to the time left", {processing_huge}, {processing_huge}, {10s}, "order took too long"},
      {"unreadable retry-after", {processing_bad}, {}, {}, "response had invalid Retry-After header: "},
      {"not ready while pending",
       {FakeReply::Problem(403, "urn:ietf:params:acme:error:orderNotReady", "auths")},
       {},
       {},
       "order pending, authorizations remaining: [https://ca/authz/1]"},
      {"already ready", {OrderReply("ready")}, {}, {}, "unexpected state: ready - order already finalized"},
      {"invalid",
       {OrderReply("invalid", R"(,"error":{"type":"urn:ietf:params:acme:error:badCSR","detail":"short key"})")},
       {},
       {},
       "final order is invalid: HTTP 0 urn:ietf:params:acme:error:badCSR - short key"},
      {"unknown status", {OrderReply("")}, {}, {}, "unrecognized order status: "},
      {"failed poll", {OrderReply("processing")}, {FakeReply::Problem(400, "urn:ietf:params:acme:error:malformed")},
       {250ms}, "polling order status: attempt 1: "},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.client.PollTimeout = 10s;
    f.ca.Script("/finalize", tc.finalize);
    if (!tc.polls.empty()) f.ca.Script("/order/7", tc.polls);
    Order order;
    order.Status = "pending";
    order.Location = f.URL("/order/7");
    order.Finalize = f.URL("/finalize");
    order.Authorizations = {"https://ca/authz/1"};
    auto [out, err] = f.client.FinalizeOrder(Bg(), f.account, order, std::string("\x30\x03\x02\x01\x00", 5));
    if (tc.want_error.empty()) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(out.Status, "valid");
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(tc.want_error, 0), 0u) << err;
    }
    EXPECT_EQ(f.waits, tc.want_waits);
    auto posts = f.ca.Posts("/finalize");
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].payload, R"({"csr":"MAMCAQA"})");
  }
}

FakeReply AuthzReply(std::string_view status, std::string_view challenges = "") {
  return FakeReply::JSON(fmt::format(R"({{"identifier":{{"type":"dns","value":"a.example"}},"status":"{}",)"
                                     R"("challenges":[{}]}})",
                                     status, challenges));
}

TEST(AuthorizationTest, Polling) {
  FakeReply pending_ra = AuthzReply("pending");
  pending_ra.Header("Retry-After", "3");
  const std::string failing =
      R"({"type":"http-01","url":"u1","status":"pending","token":"t1"},)"
      R"({"type":"dns-01","url":"u2","status":"invalid","token":"t2",)"
      R"("error":{"type":"urn:ietf:params:acme:error:dns","detail":"no TXT","status":400}})";
  struct Case {
    const char* name;
    std::string start_status;
    std::vector<FakeReply> polls;
    std::vector<std::chrono::nanoseconds> want_waits;
    std::string want_error;
  };
  const Case cases[] = {
      {"retry-after sticks",
       "pending",
       {pending_ra, AuthzReply("pending"), AuthzReply("pending"), AuthzReply("valid")},
       {250ms, 3s, 3s, 3s},
       ""},
      {"already valid", "valid", {}, {}, ""},
      {"invalid", "pending", {AuthzReply("invalid", failing)}, {250ms},
       "authorization failed: HTTP 400 urn:ietf:params:acme:error:dns - no TXT"},
      {"expired", "pending", {AuthzReply("expired")}, {250ms}, "authorization expired"},
      {"unknown", "pending", {AuthzReply("paused")}, {250ms}, "server set unrecognized authorization status: paused"},
      {"times out", "", {AuthzReply("pending")}, {250ms, 250ms, 250ms, 250ms}, "authorization took too long"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.client.PollTimeout = std::string(tc.name) == "times out" ? 1s : 20s;
    f.ca.Script("/authz/1", tc.polls);
    Authorization authz;
    authz.Status = tc.start_status;
    authz.Location = f.URL("/authz/1");
    auto [out, err] = f.client.PollAuthorization(Bg(), f.account, authz);
    if (tc.want_error.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), tc.want_error);
    }
    EXPECT_EQ(f.waits, tc.want_waits);
    if (std::string(tc.name) == "invalid") {
      const Problem* p = err.As<Problem>();
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(p->Type, "urn:ietf:params:acme:error:dns");
      const auto* resource = std::any_cast<Authorization>(&p->Resource);
      ASSERT_NE(resource, nullptr);
      EXPECT_EQ(resource->Status, "invalid");
      EXPECT_EQ(resource->Challenges.size(), 2u);
    }
  }
}

TEST(AuthorizationTest, FetchPreAuthorizeDeactivateAndInitiate) {
  Fixture f;
  f.ca.directory_extra = R"(,"newAuthz":")" + f.URL("/new-authz") + "\"";
  const std::string challenges =
      R"({"type":"http-01","url":"u1","status":"pending","token":"t1"},)"
      R"({"type":"dns-01","url":"u2","status":"pending","token":"t2","keyAuthorization":"given"})";
  f.ca.Script("/authz/1", {AuthzReply("pending", challenges)});
  FakeReply created = AuthzReply("pending", challenges);
  created.status = 201;
  created.Header("Location", f.URL("/authz/2"));
  f.ca.Script("/new-authz", {created});
  f.ca.Script("/authz/3", {AuthzReply("deactivated")});
  f.ca.Script("/chall/1", {FakeReply::JSON(R"({"type":"http-01","url":"u1","status":"processing","token":"t1"})")});
  const std::string thumb = f.account.Thumbprint().value();

  auto [authz, err] = f.client.GetAuthorization(Bg(), f.account, f.URL("/authz/1"));
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(authz.Location, f.URL("/authz/1"));
  ASSERT_EQ(authz.Challenges.size(), 2u);
  EXPECT_EQ(authz.Challenges[0].KeyAuthorization, "t1." + thumb);
  EXPECT_EQ(authz.Challenges[0].Identifier, (Identifier{"dns", "a.example"}));
  EXPECT_EQ(authz.Challenges[1].KeyAuthorization, "given");

  auto [pre, perr] = f.client.NewAuthorization(Bg(), f.account, {"dns", "b.example"});
  ASSERT_FALSE(perr) << perr;
  EXPECT_EQ(pre.Location, f.URL("/authz/2"));
  EXPECT_EQ(pre.Challenges[0].KeyAuthorization, "t1." + thumb);
  EXPECT_EQ(f.ca.Posts("/new-authz").at(0).payload, R"({"type":"dns","value":"b.example"})");

  auto [gone, derr] = f.client.DeactivateAuthorization(Bg(), f.account, f.URL("/authz/3"));
  ASSERT_FALSE(derr) << derr;
  EXPECT_EQ(gone.Status, "deactivated");
  EXPECT_EQ(gone.Location, f.URL("/authz/3"));
  EXPECT_EQ(f.ca.Posts("/authz/3").at(0).payload, R"({"status":"deactivated"})");
  EXPECT_EQ(f.client.DeactivateAuthorization(Bg(), f.account, "").second.message(), "empty authz url");

  Challenge chall = authz.Challenges[0];
  chall.URL = f.URL("/chall/1");
  auto [started, cerr] = f.client.InitiateChallenge(Bg(), f.account, chall);
  ASSERT_FALSE(cerr) << cerr;
  EXPECT_EQ(started.Status, "processing");
  EXPECT_EQ(started.KeyAuthorization, "t1." + thumb);  // members the CA leaves out are kept
  EXPECT_EQ(f.ca.Posts("/chall/1").at(0).payload, "{}");

  Fixture without;
  auto [none, nerr] = without.client.NewAuthorization(Bg(), without.account, {"dns", "b.example"});
  EXPECT_EQ(nerr.message(), "server does not support newAuthz endpoint");
  EXPECT_TRUE(without.ca.server.Requests().size() == 1u);  // the directory only
}

TEST(ChallengeTest, DerivedValues) {
  Authorization wild;
  wild.Identifier = {"dns", "example.com"};
  wild.Wildcard = true;
  Challenge c;
  c.Token = "tok";
  c.KeyAuthorization = "tok.thumb";
  c.Identifier = wild.Identifier;
  EXPECT_EQ(wild.IdentifierValue(), "*.example.com");
  EXPECT_EQ(c.DNS01TXTRecordName(), "_acme-challenge.example.com");
  EXPECT_EQ(c.HTTP01ResourcePath(), "/.well-known/acme-challenge/tok");
  EXPECT_EQ(c.DNS01KeyAuthorization(), "sYAwVrqDtVOuJZvAHurSAYPoEt5fFV_C4bdSOOW-o5Y");
  Account acct;
  acct.Location = "https://ca.example/acct/1";
  EXPECT_EQ(c.DNSAccount01TXTRecordName(acct), "_55hp4m7ugx3qoywf._acme-challenge.example.com");

  Challenge mail;
  mail.Token = "AwQF";
  mail.KeyAuthorization = "AwQF.thumb";
  for (const char* subject : {"ACME: AAEC", "AAEC"}) {
    EXPECT_EQ(mail.MailReply00KeyAuthorization(subject).value(), "X9q63ZM3GeooljlZIHbXHNn2lZZg_2X9XhwufAkDt2M")
        << subject;
  }
  EXPECT_EQ(mail.MailReply00KeyAuthorization("ACME: AA=C").error().message().rfind("failed decoding token-part1", 0),
            0u);
  mail.Token = "+/";
  EXPECT_EQ(mail.MailReply00KeyAuthorization("AAEC").error().message().rfind("failed decoding token-part2", 0), 0u);
}

}  // namespace
}  // namespace orvak::bexor::acme
