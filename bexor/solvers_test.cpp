/*
 * Runs solveChallenges against a fixture with a fake CA and recording solvers, and checks the
 * returned error, the failure map and the journals of calls. Passing the same map to a second call
 * plays the part of a retry, while a fresh map plays a new call. The ranking is also tested by
 * itself, with seeded generators that make its shuffle repeatable.
 */
#include "bexor/solvers.h"

#include <algorithm>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bexor/driver_fixture_test.h"
#include "platform/async/context.h"
#include "platform/async/random.h"

namespace orvak::bexor {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Fixture;
using testing::kConnection;
using testing::ProblemFor;

const async::Context& Ctx() { return async::BackgroundContext(); }

// Copies the fake CA's list of authorization URLs at the time of the call, so the authorizations
// have to be set up first.
acme::Order OrderOf(const Fixture& f) {
  acme::Order o;
  o.Location = "https://ca.test/order/1";
  o.Authorizations = f.ca->order_authz_urls;
  return o;
}

acme::Account Account() {
  acme::Account a;
  a.Status = "valid";
  return a;
}

// Keeps journal order, so ElementsAre on the result checks the sequence of one kind of call while
// ignoring the rest. An empty ElementsAre() then means that no such call was made.
std::vector<std::string> Starting(const std::vector<std::string>& journal, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& e : journal) {
    if (e.starts_with(prefix)) out.push_back(e);
  }
  return out;
}

// The first poll of `name` fails with the problem; every other poll succeeds.
void FailFirstPollOf(Fixture& f, std::string name, std::string problem) {
  // Held by pointer because the lambda captures by value and is not mutable: the flag can still be
  // set inside it, and copies of the lambda share it.
  auto failed = std::make_shared<bool>(false);
  f.ca->poll = [=](const acme::Authorization& a, const acme::Challenge&) {
    acme::Authorization out = a;
    if (a.Identifier.Value == name && !*failed) {
      *failed = true;
      // With this status the failed authorization is left out of the deactivation pass, which
      // takes only pending and valid ones.
      out.Status = "invalid";
      return Protocol::Polled{out, ProblemFor(out, problem, "validation failed")};
    }
    out.Status = "valid";
    return Protocol::Polled{out, Error()};
  };
}

// The first attempt fails on a.test with http-01 and the second, given the same failure map, must
// turn to tls-alpn-01. b.test and c.test show what happens to authorizations that had no part in
// the failure.
TEST(SolveChallengesTest, RetryWithTheOtherType) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01", "tls-alpn-01"});
  f.ca->AddAuthz("b.test", {"http-01"});
  f.ca->AddAuthz("c.test", {"http-01"}, "valid");
  f.AddSolver("http-01");
  f.AddSolver("tls-alpn-01");
  f.Prefer({"http-01", "tls-alpn-01"});
  FailFirstPollOf(f, "a.test", kConnection);

  failedChallengeMap failed;
  Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(kRetryableErr));
  // Marking an error as retryable must keep the ACME problem reachable inside it.
  EXPECT_TRUE(err.Is(acme::kProblem));
  // A retryable error keeps its plain text; the "[a.test]" prefix is added only to final ones.
  EXPECT_EQ(err.message(), "HTTP 403 urn:ietf:params:acme:error:connection - validation failed");
  // The key is the identifier type "dns" directly followed by "a.test".
  EXPECT_THAT(failed, ElementsAre(std::pair<const std::string, std::vector<std::string>>("dnsa.test", {"http-01"})));
  // a.test is invalid now; b.test was never polled and c.test is valid.
  EXPECT_THAT(Starting(f.ca->journal, "deactivate"),
              ElementsAre("deactivate https://ca.test/authz/b.test", "deactivate https://ca.test/authz/c.test"));
  // Every Present got its CleanUp.
  EXPECT_EQ(Starting(f.solver_journal, "http-01 present").size(), Starting(f.solver_journal, "http-01 cleanup").size());

  // The next attempt of the same call avoids the failed type.
  f.ca->journal.clear();
  // The helper's flag is already set, so every poll succeeds this time.
  err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  ASSERT_FALSE(err) << err;
  // c.test is missing because a valid authorization is not initiated. b.test uses http-01 again,
  // since failures are remembered by identifier.
  EXPECT_THAT(Starting(f.ca->journal, "initiate"), ElementsAre("initiate https://ca.test/authz/a.test/tls-alpn-01",
                                                               "initiate https://ca.test/authz/b.test/http-01"));
  EXPECT_THAT(Starting(f.ca->journal, "deactivate"), ElementsAre());
}

// Retryable takes two things: a problem type from the list in RetryableProblem, and a solver entry
// for a type not yet tried. Each row changes one of them, with http-01 always tried first and
// failing.
TEST(SolveChallengesTest, WhenAFailureIsRetryable) {
  struct Case {
    const char* name;
    std::string problem;
    // The second type's entry among the solvers: "solver", "empty" or none.
    std::string second;
    bool retryable;
  } cases[] = {
      {"connection, other solver", kConnection, "solver", true},
      {"dns", "urn:ietf:params:acme:error:dns", "solver", true},
      {"tls", "urn:ietf:params:acme:error:tls", "solver", true},
      {"unauthorized", "urn:ietf:params:acme:error:unauthorized", "solver", true},
      {"serverInternal", "urn:ietf:params:acme:error:serverInternal", "solver", true},
      // An entry without a solver still counts as available.
      {"entry without solver", kConnection, "empty", true},
      {"no entry for the other type", kConnection, "", false},
      {"caa is final", "urn:ietf:params:acme:error:caa", "solver", false},
      {"rejectedIdentifier is final", "urn:ietf:params:acme:error:rejectedIdentifier", "solver", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.ca->AddAuthz("a.test", {"http-01", "dns-01"});
    f.AddSolver("http-01");
    if (c.second == "solver") f.AddSolver("dns-01");
    // A null entry is enough for countAvailableChallenges, which looks only for the key; with no
    // entry at all the count is 0 and the failure is final.
    if (c.second == "empty") f.client.ChallengeSolvers["dns-01"] = nullptr;
    f.Prefer({"http-01", "dns-01"});
    FailFirstPollOf(f, "a.test", c.problem);
    failedChallengeMap failed;
    Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Is(kRetryableErr), c.retryable) << c.name;
    const std::string text = "HTTP 403 " + c.problem + " - validation failed";
    // Besides the retryable mark, the text differs: only a final failure names the identifier in
    // front.
    EXPECT_EQ(err.message(), c.retryable ? text : "[a.test] " + text) << c.name;
    EXPECT_TRUE(err.Is(acme::kProblem)) << c.name;
    // The failed type is recorded for final failures too, not just for retryable ones.
    EXPECT_EQ(failed["dnsa.test"], std::vector<std::string>{"http-01"}) << c.name;
  }

  // Only failures with a problem are remembered.
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01", "dns-01"});
  f.AddSolver("http-01");
  f.AddSolver("dns-01");
  // This error carries no ACME problem, so pollAuthorization skips both the failure map and the
  // retry check, although a second solver is available.
  f.ca->poll = [](const acme::Authorization& a, const acme::Challenge&) {
    return Protocol::Polled{a, Error::New("authorization expired")};
  };
  failedChallengeMap failed;
  Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  EXPECT_EQ(err.message(), "[a.test] authorization expired");
  EXPECT_FALSE(err.Is(kRetryableErr));
  EXPECT_TRUE(failed.empty());
}

// Neither offered type can be used: dns-01 has a null entry and tls-alpn-01 has none, while the
// one working solver is for a type that was not offered.
TEST(SolveChallengesTest, NoSolverForTheOfferedTypes) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"dns-01", "tls-alpn-01"}, "pending", /*wildcard=*/true);
  f.AddSolver("http-01");
  f.client.ChallengeSolvers["dns-01"] = nullptr;
  failedChallengeMap failed;
  Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  ASSERT_TRUE(err);
  // configured leaves out the null dns-01 entry, and remaining still lists both types because a
  // challenge is removed only once a solver is found for it. The wildcard shows in the identifier
  // as "*.".
  EXPECT_EQ(err.message(),
            "*.a.test: no solvers available for remaining challenges (configured=[http-01] "
            "offered=[dns-01 tls-alpn-01] remaining=[dns-01 tls-alpn-01])");
  EXPECT_TRUE(f.ca->log.Has("no solver configured"));
  // Presenting failed: the pending authorization is deactivated.
  EXPECT_THAT(f.ca->journal, Contains("deactivate https://ca.test/authz/a.test"));
}

// Both calls use the same wildcard authorization; only the key in the failure map differs, so the
// outcome depends on idKey alone.
TEST(SolveChallengesTest, FailedTypesOfAWildcardAreKeptApart) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"dns-01"}, "pending", /*wildcard=*/true);
  f.AddSolver("dns-01");
  failedChallengeMap failed{{"dnsa.test", {"dns-01"}}};
  // The plain name's failure does not take the wildcard's only type.
  Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  EXPECT_FALSE(err) << err;
  // Now the key matches the wildcard, its only type is filtered out while loading, and
  // nextChallenge has nothing left to choose from.
  failed = {{"dns*.a.test", {"dns-01"}}};
  err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  EXPECT_THAT(err.message(), HasSubstr("remaining=[])"));
}

// A valid authorization passes through all three passes, but only the poll acts on it. It never
// gets a solver, so there is nothing to present or clean up.
TEST(SolveChallengesTest, ValidAuthorizationIsOnlyPolled) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01"}, "valid");
  f.AddSolver("http-01");
  failedChallengeMap failed;
  Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  ASSERT_FALSE(err) << err;
  EXPECT_THAT(f.ca->journal, ElementsAre("get https://ca.test/authz/a.test", "poll https://ca.test/authz/a.test"));
  EXPECT_TRUE(f.solver_journal.empty());
  EXPECT_TRUE(f.ca->log.Has("skipping challenge initiation because authorization is not pending"));
  EXPECT_TRUE(f.ca->log.Has("authorization finalized"));
}

// a.test is presented, then b.test fails to present. Both must be cleaned up, b.test included,
// because its solver is set before Present is called.
TEST(SolveChallengesTest, PresentFailureCleansUpEveryPresented) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01"});
  f.ca->AddAuthz("b.test", {"dns-01"});
  f.ca->AddAuthz("c.test", {"http-01"}, "valid");
  f.AddSolver("http-01");
  auto dns = f.AddSolver("dns-01");
  dns->present_err = Error::New("provider down");
  // Makes the cleanup fail as well, to show that this is logged while the caller still gets the
  // presenting error.
  dns->cleanup_err = Error::New("nothing to delete");
  failedChallengeMap failed;
  Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "presenting for challenge: provider down");
  EXPECT_THAT(f.solver_journal, ElementsAre(HasSubstr("http-01 present a.test"), HasSubstr("dns-01 present b.test"),
                                            "http-01 cleanup a.test pending", "dns-01 cleanup b.test pending"));
  // c.test was valid and never reached, yet it is deactivated too: after a failed step the pass
  // covers every pending or valid authorization of the order.
  EXPECT_THAT(Starting(f.ca->journal, "deactivate"),
              ElementsAre("deactivate https://ca.test/authz/a.test", "deactivate https://ca.test/authz/b.test",
                          "deactivate https://ca.test/authz/c.test"));
  EXPECT_TRUE(f.ca->log.Has("cleaning up solver"));
  // No challenge is initiated until all are presented, so the CA was never told about a.test's
  // challenge either.
  EXPECT_THAT(Starting(f.ca->journal, "initiate"), ElementsAre());
}

// An unexpected status ends the attempt without counting as a failed step. So a.test is cleaned up
// but not deactivated, although it is still pending.
TEST(SolveChallengesTest, UnexpectedStatusDeactivatesNothing) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01"});
  f.ca->AddAuthz("b.test", {"http-01"}, "deactivated");
  f.AddSolver("http-01");
  failedChallengeMap failed;
  Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "authz https://ca.test/authz/b.test has unexpected status; order will fail: deactivated");
  EXPECT_THAT(Starting(f.ca->journal, "deactivate"), ElementsAre());
  // What was presented is still cleaned up.
  EXPECT_THAT(f.solver_journal, ElementsAre(HasSubstr("http-01 present a.test"), "http-01 cleanup a.test pending"));
}

// Checks the order present, wait, payload, cleanup, and then that a failed wait stops the sequence
// before the payload while cleanup still runs.
TEST(SolveChallengesTest, SolverCallOrderWithWaitAndPayload) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"dns-01"});
  auto solver = std::make_shared<testing::WaitingPayloadSolver>("dns-01", f.solver_journal);
  f.client.ChallengeSolvers["dns-01"] = solver;
  failedChallengeMap failed;
  Error err = f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f));
  ASSERT_FALSE(err) << err;
  // The cleanup entry ends in "processing" here, but in "pending" where initiation was never
  // reached: the server's answer to the initiation replaces currentChallenge, and CleanUp is given
  // that.
  EXPECT_THAT(f.solver_journal, ElementsAre(HasSubstr("dns-01 present a.test tok-"), "dns-01 wait a.test",
                                            "dns-01 payload a.test", "dns-01 cleanup a.test processing"));
  ASSERT_EQ(f.ca->payloads.size(), 1u);
  EXPECT_EQ(f.ca->payloads[0].bytes, R"({"hello":"ca"})");

  Fixture g;
  g.ca->AddAuthz("a.test", {"dns-01"});
  auto waiting = std::make_shared<testing::WaitingPayloadSolver>("dns-01", g.solver_journal);
  waiting->wait_err = Error::New("record not visible");
  // The failure map can be reused, as the successful run before added nothing to it.
  g.client.ChallengeSolvers["dns-01"] = waiting;
  err = g.client.solveChallenges(Ctx(), failed, Account(), OrderOf(g));
  // The message names the solver's concrete class, taken from typeid on the object, not the Solver
  // interface.
  EXPECT_EQ(err.message(),
            "waiting for solver orvak::bexor::testing::WaitingPayloadSolver to be ready: record not visible");
  EXPECT_THAT(g.solver_journal, Contains("dns-01 cleanup a.test pending"));
  // The wait comes before both the payload and the call to the CA, so nothing was sent.
  EXPECT_TRUE(g.ca->payloads.empty());
}

TEST(ChallengeRankingTest, ShuffleOnceThenOrderByRatio) {
  const std::vector<std::string> types = {"http-01", "tls-alpn-01", "dns-01", "dns-account-01"};
  // The first types seen are shuffled: a permutation, the same for a seed.
  std::set<std::vector<std::string>> orders;
  // Any single seed could happen to leave the order as it was, so the test collects the results of
  // 20 seeds. Four types have 24 possible orders, and more than five different ones must turn up.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    async::SeededRandom random(seed);
    challengeTypes ranking(&random);
    ranking.addUnique(types);
    std::vector<std::string> order;
    for (const auto& h : ranking.snapshot()) order.push_back(h.typeName);
    auto sorted = order;
    std::sort(sorted.begin(), sorted.end());
    auto want = types;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(sorted, want);
    orders.insert(order);

    // Later types are appended unshuffled, existing ones not repeated.
    ranking.addUnique({"dns-01", "email-reply-00"});
    auto snap = ranking.snapshot();
    // Four types plus one new one: dns-01 was already held and is not added again.
    ASSERT_EQ(snap.size(), 5u);
    EXPECT_EQ(snap.back().typeName, "email-reply-00");
  }
  EXPECT_GT(orders.size(), 5u);

  async::SeededRandom random(3);
  challengeTypes ranking(&random);
  ranking.addUnique(types);
  const auto before = ranking.snapshot();
  const std::string a = before[0].typeName;
  // After the success the ratio is 1/1, still level with the untried types at 1.0; the failure
  // then brings it to 1/2 and moves the type to the end.
  ranking.increment(a, true);
  ranking.increment(a, false);
  auto after = ranking.snapshot();
  // A at 0.5 falls below every untried type, which keep their order.
  EXPECT_EQ(after.back(), (challengeHistory{a, 1, 2}));
  for (size_t i = 0; i + 1 < after.size(); ++i) EXPECT_EQ(after[i].typeName, before[i + 1].typeName);
  // A better ratio climbs over a worse one, ties keep their order.
  const std::string b = after[0].typeName;
  // Two successes and one failure give 2/3. That is below the two untried types at 1.0 but above
  // the 0.5 of the first type, hence places 2 and 3 below.
  ranking.increment(b, true);
  ranking.increment(b, true);
  ranking.increment(b, false);
  after = ranking.snapshot();
  EXPECT_EQ(after[2].typeName, b);
  EXPECT_EQ(after[3].typeName, a);
  // A type the ranking does not hold changes nothing but is re-sorted.
  ranking.increment("unknown-01", true);
  EXPECT_EQ(ranking.snapshot(), after);
}

// Follows the loop from result to choice: a failure in one call lowers http-01 in the ranking, and
// the next call picks the other type.
TEST(ChallengeRankingTest, ResultsSteerTheChoice) {
  Fixture f;
  f.ca->AddAuthz("a.test", {"http-01", "tls-alpn-01"});
  f.AddSolver("http-01");
  f.AddSolver("tls-alpn-01");
  f.ranking.addUnique({"http-01", "tls-alpn-01"});
  // http-01 gets to 3/4 and tls-alpn-01 to 2/3, so http-01 leads whatever order the two started
  // in.
  for (int i = 0; i < 3; ++i) f.ranking.increment("http-01", true);
  f.ranking.increment("http-01", false);
  f.ranking.increment("tls-alpn-01", true);
  f.ranking.increment("tls-alpn-01", true);
  f.ranking.increment("tls-alpn-01", false);
  ASSERT_EQ(f.ranking.snapshot()[0].typeName, "http-01");
  // http-01 fails without a retryable problem: the ranking counts it (3/5
  // against 2/3).
  FailFirstPollOf(f, "a.test", "urn:ietf:params:acme:error:caa");
  failedChallengeMap failed;
  // The caa problem is not retryable, yet the result still counts: the ranking is updated before
  // the error is examined.
  EXPECT_TRUE(f.client.solveChallenges(Ctx(), failed, Account(), OrderOf(f)));
  auto snap = f.ranking.snapshot();
  EXPECT_EQ(snap[0].typeName, "tls-alpn-01");
  EXPECT_EQ(snap[1], (challengeHistory{"http-01", 3, 5}));
  // A fresh call, with no memory of the failure, now starts with tls-alpn-01.
  failedChallengeMap fresh;
  f.ca->journal.clear();
  // The CA's one scripted failure is used up, so this poll succeeds. The empty map filters nothing
  // out, which leaves the ranking alone to explain the choice of tls-alpn-01.
  EXPECT_FALSE(f.client.solveChallenges(Ctx(), fresh, Account(), OrderOf(f)));
  EXPECT_THAT(Starting(f.ca->journal, "initiate"), ElementsAre("initiate https://ca.test/authz/a.test/tls-alpn-01"));
}

}  // namespace
}  // namespace orvak::bexor
