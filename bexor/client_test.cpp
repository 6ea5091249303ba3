/*
 * Runs ObtainCertificate against a CA held in memory and checks the resulting error text, the
 * requests sent and the waits taken. A test builds a Fixture, registers names with their challenge
 * types and a solver for each type, then spoils the parameters or replaces a hook such as poll.
 * All of that has to be in place before the call, which runs the whole issuance in one go. The CA
 * and the solvers keep separate journals, so each list shows the order within its own side. Where
 * several endings are possible, the exact message tells which stage gave up.
 */
#include "bexor/client.h"

#include <map>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bexor/driver_fixture_test.h"
#include "bexor/solvers.h"
#include "platform/async/context.h"
#include "platform/async/random.h"

namespace orvak::bexor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

using testing::Fixture;
using testing::kConnection;
using testing::ProblemFor;

// Cancellation is not played through this context: the test that needs it makes the Sleep hook
// fail instead.
const async::Context& Ctx() { return async::BackgroundContext(); }

// Every case starts from parameters that would succeed and spoils them. The case with both a
// deactivated account and no CSR expects the account error, which pins the order of the two
// checks.
TEST(ObtainCertificateTest, ParametersCheckedBeforeAnyRequest) {
  struct Case {
    const char* name;
    std::function<void(OrderParameters&)> spoil;
    std::string error;
  } cases[] = {
      {"pending account", [](OrderParameters& p) { p.Account.Status = "pending"; }, "account status is not valid: pending"},
      {"no status", [](OrderParameters& p) { p.Account.Status = ""; }, "account status is not valid: "},
      {"status checked first", [](OrderParameters& p) { p.Account.Status = "deactivated"; p.CSR = nullptr; },
       "account status is not valid: deactivated"},
      {"no CSR", [](OrderParameters& p) { p.CSR = nullptr; }, "missing CSR source"},
      {"no identifiers", [](OrderParameters& p) { p.Identifiers.clear(); }, "order does not list any identifiers"},
  };
  // A new fixture for each case starts with an empty journal, so the check at the end of the loop
  // sees this case's requests and no others.
  for (const auto& c : cases) {
    Fixture f;
    f.ca->AddAuthz("a.test", {"http-01"});
    f.AddSolver("http-01");
    auto p = f.Params({"a.test"});
    c.spoil(p);
    auto got = f.client.ObtainCertificate(Ctx(), p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    // An order would leave "new-order" here, so an empty journal proves that the refusal came
    // before the CA was contacted.
    EXPECT_TRUE(f.ca->journal.empty()) << c.name;
  }
}

// Two names are used so that the journals can show how the work on several authorizations is
// ordered; with one name, batching and one-by-one handling would look alike.
TEST(ObtainCertificateTest, SuccessfulIssuance) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01"});
  f.ca->AddAuthz("b.test", {"http-01"});
  f.AddSolver("http-01");
  auto p = f.Params({"a.test", "b.test"});
  p.Profile = "short";
  using namespace std::chrono;
  // The 999 milliseconds are there to be lost: 1700000000.999 s must go out as 1700000000 s.
  // NotAfter stays at the zero instant, so the order must not carry it at all.
  p.NotBefore = system_clock::time_point(seconds(1700000000) + milliseconds(999));
  auto got = f.client.ObtainCertificate(Ctx(), p);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].URL, "https://ca.test/cert/1");

  ASSERT_EQ(f.ca->orders_sent.size(), 1u);
  const acme::Order& sent = f.ca->orders_sent[0];
  EXPECT_EQ(sent.Profile, "short");
  ASSERT_TRUE(sent.NotBefore);
  EXPECT_EQ(sent.NotBefore->time, system_clock::time_point(seconds(1700000000)));
  EXPECT_FALSE(sent.NotAfter);
  EXPECT_EQ(sent.Replaces, "");
  EXPECT_EQ(f.ca->finalized_csr, "CSR-DER");
  // Every Present before any initiation; each poll followed by its clean-up.
  EXPECT_THAT(f.ca->journal,
              ElementsAre("new-order", "get https://ca.test/authz/a.test", "get https://ca.test/authz/b.test",
                          "initiate https://ca.test/authz/a.test/http-01", "initiate https://ca.test/authz/b.test/http-01",
                          "poll https://ca.test/authz/a.test", "poll https://ca.test/authz/b.test",
                          "finalize https://ca.test/order/1/finalize", "chain https://ca.test/cert/1"));
  // Clean-up follows the order of presentation, a.test before b.test, and is not reversed.
  EXPECT_THAT(f.solver_journal,
              ElementsAre("http-01 present a.test tok-https://ca.test/authz/a.test/http-01.thumb",
                          "http-01 present b.test tok-https://ca.test/authz/b.test/http-01.thumb",
                          "http-01 cleanup a.test processing", "http-01 cleanup b.test processing"));
  EXPECT_TRUE(f.ca->log.Has("validations succeeded; finalizing order"));
  EXPECT_TRUE(f.ca->log.Has("successfully downloaded available certificate chains"));
  // The first attempt succeeds, and waits belong between attempts, so none may be recorded.
  EXPECT_TRUE(f.sleeps.empty());

  // No chain offered: an empty list, not an error.
  Fixture g;
  // The authorization still has to be solved here, because the empty chain list comes into play
  // only after finalization.
  g.ca->AddAuthz("a.test", {"http-01"});
  g.AddSolver("http-01");
  g.ca->chains.clear();
  got = g.client.ObtainCertificate(Ctx(), g.Params({"a.test"}));
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->empty());
  EXPECT_TRUE(g.ca->log.Has("no certificate chains offered by server"));
}

// The same refusal by the CA leads to a new order or to the end of the call, depending on whether
// the caller set Replaces. The last part fails earlier, while the identifier for Replaces is
// worked out.
TEST(ObtainCertificateTest, AlreadyReplaced) {
  auto already_replaced = [] {
    acme::Problem p;
    p.Type = "urn:ietf:params:acme:error:alreadyReplaced";
    p.Status = 409;
    return p.AsError();
  };
  // A blank certificate is enough, since the identifier "aki.serial" expected below comes from the
  // CA in memory and not from the certificate's contents. X509_free is passed because the object
  // comes from OpenSSL's allocator.
  std::shared_ptr<X509> cert(X509_new(), X509_free);

  // With Replaces set: ordered again after a second, without it.
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01"});
  f.AddSolver("http-01");
  // One entry fails one order: the first NewOrder meets it, the second finds nothing left and
  // succeeds.
  f.ca->new_order_errors = {already_replaced};
  auto p = f.Params({"a.test"});
  p.Replaces = cert;
  auto got = f.client.ObtainCertificate(Ctx(), p);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(f.ca->orders_sent.size(), 2u);
  EXPECT_EQ(f.ca->orders_sent[0].Replaces, "aki.serial");
  EXPECT_EQ(f.ca->orders_sent[1].Replaces, "");
  EXPECT_THAT(f.sleeps, ElementsAre(std::chrono::seconds(1)));

  // Without Replaces: the end, at once.
  Fixture g;
  g.ca->AddAuthz("a.test", {"http-01"});
  g.AddSolver("http-01");
  g.ca->new_order_errors = {already_replaced};
  got = g.client.ObtainCertificate(Ctx(), g.Params({"a.test"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "creating new order: HTTP 409 urn:ietf:params:acme:error:alreadyReplaced - ");
  // The prefix "creating new order" wraps the problem and does not replace it, so callers can
  // still test for its kind.
  EXPECT_TRUE(got.error().Is(acme::kProblem));
  EXPECT_TRUE(g.sleeps.empty());

  // A certificate the CA cannot be told about.
  Fixture h;
  // No authorization or solver is registered for this fixture, because the call has to end before
  // an order is sent.
  h.ca->ari_err = Error::New("no authority key identifier");
  auto q = h.Params({"a.test"});
  q.Replaces = cert;
  got = h.client.ObtainCertificate(Ctx(), q);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "invalid Replaces cert value: no authority key identifier");
  EXPECT_TRUE(h.ca->journal.empty());
}

TEST(ObtainCertificateTest, RetryableFailuresAndTheirEnd) {
  // Every poll fails with a connection problem. Each attempt drops the type
  // that failed; the third has no other type left, so it is not retryable.
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01", "tls-alpn-01", "dns-01"});
  f.AddSolver("http-01");
  f.AddSolver("tls-alpn-01");
  f.AddSolver("dns-01");
  // Fixes the ranking, so the sequence http-01, tls-alpn-01, dns-01 checked below does not depend
  // on how types are ranked otherwise.
  f.Prefer({"http-01", "tls-alpn-01", "dns-01"});
  // The hook is handed the challenge that was initiated and puts its type into the message, so the
  // final error reveals which attempt it came from.
  f.ca->poll = [](const acme::Authorization& a, const acme::Challenge& initiated) {
    acme::Authorization out = a;
    out.Status = "invalid";
    return Protocol::Polled{out, ProblemFor(out, kConnection, "refused via " + initiated.Type)};
  };
  auto got = f.client.ObtainCertificate(Ctx(), f.Params({"a.test"}));
  ASSERT_FALSE(got);
  // The third attempt had no other type left: not retryable, and its own error.
  EXPECT_EQ(got.error().message(),
            "solving challenge: a.test: [a.test] HTTP 403 urn:ietf:params:acme:error:connection - refused via dns-01");
  EXPECT_FALSE(got.error().Is(kRetryableErr));
  EXPECT_EQ(f.ca->orders_sent.size(), 3u);
  // Three attempts have two gaps between them; a third wait would mean sleeping after the last
  // failure.
  EXPECT_EQ(f.sleeps.size(), 2u);
  // An order with an invalid authorization must not reach finalization in any of the attempts.
  for (const auto& entry : f.ca->journal) EXPECT_THAT(entry, Not(StartsWith("finalize")));
  // Each attempt tried the type that had not failed yet.
  std::vector<std::string> initiated;
  for (const auto& entry : f.ca->journal) {
    if (entry.starts_with("initiate ")) initiated.push_back(entry);
  }
  EXPECT_THAT(initiated, ElementsAre("initiate https://ca.test/authz/a.test/http-01",
                                     "initiate https://ca.test/authz/a.test/tls-alpn-01",
                                     "initiate https://ca.test/authz/a.test/dns-01"));
  EXPECT_TRUE(f.ca->log.Has("validating authorization"));
}

TEST(ObtainCertificateTest, ThreeRetryableFailuresEndWithTheThird) {
  // Four types: every attempt still leaves one with a solver, so each
  // failure is retryable and the third one ends the call.
  Fixture f;
  // The first failure leaves three untried types, the second two and the third one,
  // dns-account-01. That last type is never tried, which shows that the limit of three attempts
  // ends the call and not a lack of types.
  f.ca->AddAuthz("a.test", {"http-01", "tls-alpn-01", "dns-01", "dns-account-01"});
  for (const char* t : {"http-01", "tls-alpn-01", "dns-01", "dns-account-01"}) f.AddSolver(t);
  f.Prefer({"http-01", "tls-alpn-01", "dns-01", "dns-account-01"});
  f.ca->poll = [](const acme::Authorization& a, const acme::Challenge& initiated) {
    acme::Authorization out = a;
    out.Status = "invalid";
    return Protocol::Polled{out, ProblemFor(out, kConnection, "attempt with " + initiated.Type)};
  };
  auto got = f.client.ObtainCertificate(Ctx(), f.Params({"a.test"}));
  ASSERT_FALSE(got);
  // The mark survives the outer "solving challenge" prefix, so the caller can see that a later
  // call might succeed.
  EXPECT_TRUE(got.error().Is(kRetryableErr));
  EXPECT_EQ(got.error().message(),
            "solving challenge: a.test: HTTP 403 urn:ietf:params:acme:error:connection - attempt with dns-01");
  EXPECT_EQ(f.ca->orders_sent.size(), 3u);
  EXPECT_EQ(f.sleeps.size(), 2u);
  // Later orders go out as the CA answered the earlier one.
  EXPECT_EQ(f.ca->orders_sent[1].Location, "https://ca.test/order/1");
}

// These failures happen after the first order has gone out and must not lead to a second one. The
// prefix tells the stage: "solving challenge" for a problem from the CA, "solving challenges" with
// the order URL for other errors, "validating order identifiers" for a CSR that does not fit.
TEST(ObtainCertificateTest, EndingFailures) {
  struct Case {
    const char* name;
    std::function<void(Fixture&, OrderParameters&)> setup;
    std::string error;
  } cases[] = {
      {"problem naming an authorization",
       [](Fixture& f, OrderParameters&) {
         f.ca->poll = [](const acme::Authorization& a, const acme::Challenge&) {
           acme::Authorization out = a;
           out.Status = "invalid";
           return Protocol::Polled{out, ProblemFor(out, "urn:ietf:params:acme:error:caa", "forbidden")};
         };
       },
       "solving challenge: a.test: [a.test] HTTP 403 urn:ietf:params:acme:error:caa - forbidden"},
      {"problem without resource",
       [](Fixture& f, OrderParameters&) {
         // This problem names no authorization, so the message lacks the "a.test: " that the case
         // before it has in front of the brackets.
         f.ca->poll = [](const acme::Authorization& a, const acme::Challenge&) {
           acme::Problem p;
           p.Type = "urn:ietf:params:acme:error:rateLimited";
           p.Status = 429;
           return Protocol::Polled{a, p.AsError()};
         };
       },
       "solving challenge: [a.test] HTTP 429 urn:ietf:params:acme:error:rateLimited - "},
      {"failure without problem",
       [](Fixture& f, OrderParameters&) {
         // A plain error carries no Problem, which selects the plural prefix and adds the order
         // URL at the end.
         f.ca->poll = [](const acme::Authorization& a, const acme::Challenge&) {
           return Protocol::Polled{a, Error::New("authorization took too long")};
         };
       },
       "solving challenges: [a.test] authorization took too long (order=https://ca.test/order/1)"},
      {"identifiers differ in case",
       [](Fixture&, OrderParameters& p) {
         // Names are compared as written: "a.test" in the order and "A.test" in the CSR count as
         // different.
         auto csr = std::make_shared<CertificateRequest>();
         csr->DNSNames = {"A.test"};
         p.CSR = std::make_shared<staticCSR>(csr);
       },
       "validating order identifiers: identifiers in Order [{dns a.test}] do not match the identifiers extracted "
       "from CSR [{dns A.test}]"},
      {"identifier counts differ",
       [](Fixture&, OrderParameters& p) {
         // With one name against two, the message reports the counts and not the mismatch, so the
         // sizes are compared before the contents.
         auto csr = std::make_shared<CertificateRequest>();
         csr->DNSNames = {"a.test", "b.test"};
         p.CSR = std::make_shared<staticCSR>(csr);
       },
       "validating order identifiers: number of identifiers in Order [{dns a.test}] (1) does not match the number "
       "of identifiers extracted from CSR [{dns a.test} {dns b.test}] (2)"},
      {"CSR source gives nothing",
       [](Fixture&, OrderParameters& p) { p.CSR = std::make_shared<staticCSR>(nullptr); },
       "source did not provide CSR"},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ca->AddAuthz("a.test", {"http-01"});
    f.AddSolver("http-01");
    auto p = f.Params({"a.test"});
    // Runs after the fixture and the parameters are complete, so that it can overwrite either of
    // them.
    c.setup(f, p);
    auto got = f.client.ObtainCertificate(Ctx(), p);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().message(), c.error) << c.name;
    EXPECT_EQ(f.ca->orders_sent.size(), 1u) << c.name;
  }
}

// Calls the validation directly, without a CA. Two equal lists are refused when they hold the same
// name twice, so a caller cannot rely on equality alone.
TEST(ObtainCertificateTest, DuplicateIdentifiersOnBothSidesFail) {
  acme::Order order;
  order.Identifiers = {{"dns", "a.test"}, {"dns", "a.test"}};
  CertificateRequest csr;
  csr.DNSNames = {"a.test", "a.test"};
  Error err = validateOrderIdentifiers(order, csr);
  EXPECT_THAT(err.message(), StartsWith("identifiers in Order"));
  // The same two names in opposite order are accepted: position does not matter.
  order.Identifiers = {{"dns", "b.test"}, {"dns", "a.test"}};
  csr.DNSNames = {"a.test", "b.test"};
  // An Error tests true when it holds a failure, so false here means that the lists match.
  EXPECT_FALSE(validateOrderIdentifiers(order, csr));
}

// Two types are offered so that the first failure leaves one to try. With a single type the
// failure would be final and the wait would never be reached.
TEST(ObtainCertificateTest, ContextEndingDuringTheWait) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01", "tls-alpn-01"});
  f.AddSolver("http-01");
  f.AddSolver("tls-alpn-01");
  f.ca->poll = [](const acme::Authorization& a, const acme::Challenge&) {
    acme::Authorization out = a;
    out.Status = "invalid";
    return Protocol::Polled{out, ProblemFor(out, kConnection)};
  };
  // Takes the place of the fixture's own hook. Its error is returned as it is, without a prefix
  // and instead of the challenge failure, and no second order follows.
  f.client.Sleep = [](const async::Context&, std::chrono::nanoseconds) { return Error::New("context canceled"); };
  auto got = f.client.ObtainCertificate(Ctx(), f.Params({"a.test"}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "context canceled");
  EXPECT_EQ(f.ca->orders_sent.size(), 1u);
}

}  // namespace
}  // namespace orvak::bexor
