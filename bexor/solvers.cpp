/*
 * Solves the challenges of one order attempt in three passes over its authorizations: present all,
 * initiate all, then poll one by one, with cleanup on each way out once presenting has begun. The
 * choice of challenge type follows a shared ranking, which every polled result of a presented
 * challenge feeds back into, so earlier outcomes steer later choices. The caller's map of failed
 * types links attempts: polling writes to it, and loading the authorizations of the next attempt
 * filters by it. An authorization's currentSolver marks that cleanup is still owed, and cleanUp
 * clears it.
 */
#include "bexor/solvers.h"

#include <algorithm>
#include <any>
#include <chrono>
#include <set>

#include <fmt/format.h>

#include "bexor/driver_internal.h"
#include "platform/async/context.h"
#include "platform/async/random.h"

namespace orvak::bexor {

namespace {

using acme::LogLevel;

// Problems that another challenge type may well get past.
bool RetryableProblem(std::string_view type) {
  // The views point at string literals, so they stay valid for the life of the static set. A
  // problem type not listed, such as caa, ends the call instead of leading to another attempt.
  static const std::set<std::string_view> kTypes = {
      "urn:ietf:params:acme:error:dns",          "urn:ietf:params:acme:error:tls",
      "urn:ietf:params:acme:error:connection",   "urn:ietf:params:acme:error:unauthorized",
      "urn:ietf:params:acme:error:serverInternal",
  };
  return kTypes.count(type) > 0;
}

std::vector<std::string> ChallengeTypeNames(const std::vector<acme::Challenge>& chals) {
  std::vector<std::string> out;
  out.reserve(chals.size());
  for (const auto& c : chals) out.push_back(c.Type);
  return out;
}

// One attempt's work on its authorizations, with the driver it runs for.
class Solving {
 public:
  // Keeps references only, so the client, context and failure map must outlive the object;
  // solveChallenges holds it as a local.
  Solving(const Client& client, const async::Context& ctx, failedChallengeMap& failed)
      : client_(client), ctx_(ctx), failed_(failed), log_(client.logger()) {}

  Error getAuthzObjects(const acme::Account& account, const acme::Order& order, std::vector<authzState>& out);
  Error nextChallenge(authzState& az);
  Error presentForNextChallenge(authzState& az);
  Error initiateCurrentChallenge(authzState& az);
  Error pollAuthorization(authzState& az);
  void cleanUp(authzState& az);

 private:
  // Leaves out entries whose solver is null, so the error text of nextChallenge lists only types
  // that could really be used.
  std::vector<std::string> enabledChallengeTypes() const {
    std::vector<std::string> out;
    for (const auto& [name, solver] : client_.ChallengeSolvers) {
      if (solver) out.push_back(name);
    }
    return out;
  }
  // Counts map entries, so a type whose solver is null counts as well. The challenge in use was
  // erased from remainingChallenges when it was chosen, so after a failure this counts only the
  // alternatives.
  size_t countAvailableChallenges(const authzState& az) const {
    return static_cast<size_t>(std::count_if(az.remainingChallenges.begin(), az.remainingChallenges.end(),
                                             [&](const acme::Challenge& c) {
                                               return client_.ChallengeSolvers.count(c.Type) > 0;
                                             }));
  }

  const Client& client_;
  const async::Context& ctx_;
  failedChallengeMap& failed_;
  const acme::Logger* log_;
};

Error Solving::getAuthzObjects(const acme::Account& account, const acme::Order& order, std::vector<authzState>& out) {
  for (const std::string& url : order.Authorizations) {
    authzState az;
    az.account = account;
    auto authz = client_.ACME->GetAuthorization(ctx_, account, url);
    if (!authz) return Wrapf(authz.error(), "getting authorization at {}: {}", url, authz.error());
    az.Authorization = std::move(*authz);

    // Every offered type goes into the ranking, even one filtered out below, because nextChallenge
    // can only choose types that the ranking holds.
    client_.ranking().addUnique(az.listOfferedChallenges());

    // The key is built from the identifier, so this lookup has to come after Authorization is
    // filled in.
    const auto it = failed_.find(idKey(az));
    for (const auto& chal : az.Authorization.Challenges) {
      if (it != failed_.end() && std::find(it->second.begin(), it->second.end(), chal.Type) != it->second.end()) {
        continue;
      }
      az.remainingChallenges.push_back(chal);
    }
    out.push_back(std::move(az));
  }
  return {};
}

// Walks the ranking from the best ratio down and takes the first type that is still remaining and
// has a solver. The walk holds the ranking's non-recursive mutex, so nothing inside the lambda may
// call another method of the ranking.
Error Solving::nextChallenge(authzState& az) {
  const bool found = client_.ranking().withLock([&](const std::vector<challengeHistory>& ranking) {
    for (const auto& entry : ranking) {
      auto it = std::find_if(az.remainingChallenges.begin(), az.remainingChallenges.end(),
                             [&](const acme::Challenge& c) { return c.Type == entry.typeName; });
      if (it == az.remainingChallenges.end()) continue;
      // Copied before the erase below, which invalidates the iterator.
      az.currentChallenge = *it;
      const auto solver = client_.ChallengeSolvers.find(it->Type);
      az.currentSolver = solver == client_.ChallengeSolvers.end() ? nullptr : solver->second;
      if (az.currentSolver) {
        // Erased only once a solver is found. Types without one stay in the list and so show up as
        // remaining in the error.
        az.remainingChallenges.erase(it);
        return true;
      }
      logAt(log_, LogLevel::kDebug, "no solver configured", {{"challenge_type", entry.typeName}});
    }
    return false;
  });
  if (found) return {};
  return Errorf("{}: no solvers available for remaining challenges (configured={} offered={} remaining={})",
                az.IdentifierValue(), listText(enabledChallengeTypes()), listText(az.listOfferedChallenges()),
                listText(az.listRemainingChallenges()));
}

// If Present fails, currentSolver stays set, so the cleanup in solveChallenges also covers a
// challenge that was only partly presented.
Error Solving::presentForNextChallenge(authzState& az) {
  if (Error err = nextChallenge(az)) return err;
  logAt(log_, LogLevel::kInfo, "trying to solve challenge",
        {{"identifier", az.IdentifierValue()},
         {"challenge_type", az.currentChallenge.Type},
         {"ca", client_.ACME->Directory()}});
  if (Error err = az.currentSolver->Present(ctx_, az.currentChallenge)) {
    return Wrapf(err, "presenting for challenge: {}", err);
  }
  return {};
}

Error Solving::initiateCurrentChallenge(authzState& az) {
  const std::vector<acme::LogField> fields = {{"identifier", az.IdentifierValue()},
                                                 {"challenge_type", az.currentChallenge.Type}};
  // Authorizations that were already valid had nothing presented and have no solver, so they must
  // not reach the code below.
  if (az.Authorization.Status != "pending") {
    logAt(log_, LogLevel::kDebug, "skipping challenge initiation because authorization is not pending",
          {{"identifier", az.IdentifierValue()}, {"authz_status", az.Authorization.Status}});
    return {};
  }
  Solver* solver = az.currentSolver.get();
  // Waiting and payloads are optional abilities, found by casting the solver. Both steps must come
  // before InitiateChallenge: the wait because the server may check once told, the payload because
  // it is sent along with the challenge.
  if (auto* waiter = dynamic_cast<Waiter*>(solver)) {
    logAt(log_, LogLevel::kDebug, "waiting for solver before continuing", fields);
    Error err = waiter->Wait(ctx_, az.currentChallenge);
    logAt(log_, LogLevel::kDebug, "done waiting for solver", fields);
    if (err) return Wrapf(err, "waiting for solver {} to be ready: {}", typeName(typeid(*solver)), err);
  }
  if (auto* payloader = dynamic_cast<Payloader*>(solver)) {
    logAt(log_, LogLevel::kDebug, "getting payload from solver before continuing", fields);
    auto got = payloader->Payload(ctx_, az.currentChallenge);
    logAt(log_, LogLevel::kDebug, "done getting payload from solver", fields);
    if (!got) return Wrapf(got.error(), "getting payload from solver {} failed: {}", typeName(typeid(*solver)), got.error());
    az.currentChallenge.Payload = std::move(*got);
  }
  auto updated = client_.ACME->InitiateChallenge(ctx_, az.account, az.currentChallenge);
  if (!updated) return Wrapf(updated.error(), "initiating challenge with server: {}", updated.error());
  // From here on the solver's CleanUp receives the server's updated challenge rather than the one
  // that was presented.
  az.currentChallenge = std::move(*updated);
  logAt(log_, LogLevel::kDebug, "challenge accepted", fields);
  return {};
}

Error Solving::pollAuthorization(authzState& az) {
  auto polled = client_.ACME->PollAuthorization(ctx_, az.account, az.Authorization);
  // Stored even when polling failed, because the final deactivation pass in solveChallenges
  // decides by this status.
  az.Authorization = std::move(polled.authz);
  const Error& err = polled.err;

  // A null solver means that nothing was presented, so an authorization that was valid from the
  // start does not change the ranking. Any error counts as a failure here, with or without an ACME
  // problem.
  if (az.currentSolver) {
    client_.ranking().increment(az.currentChallenge.Type, !err);
    cleanUp(az);
  }
  if (!err) {
    logAt(log_, LogLevel::kInfo, "authorization finalized",
          {{"identifier", az.IdentifierValue()}, {"authz_status", az.Authorization.Status}});
    return {};
  }
  if (const acme::Problem* p = err.As<acme::Problem>()) {
    logAt(log_, LogLevel::kError, "challenge failed",
          {{"identifier", az.IdentifierValue()},
           {"challenge_type", az.currentChallenge.Type},
           {"problem", p->LogValue()}});
    // Remembered whether or not the failure is retryable. For a.test failing with http-01, the key
    // "dnsa.test" gains "http-01", and a later attempt with the same map skips that type.
    failed_[idKey(az)].push_back(az.currentChallenge.Type);
    // Another attempt needs both a type left to try and a problem that a different type may get
    // past. Otherwise the error is returned with the identifier in front and is not marked
    // retryable.
    if (countAvailableChallenges(az) >= 1 && RetryableProblem(p->Type)) return retryableErr(err);
  }
  return Wrapf(err, "[{}] {}", az.IdentifierValue(), err);
}

// May be called repeatedly: the solver is reset even when CleanUp fails, so each presented
// challenge is cleaned up at most once. A failure is only logged and never replaces the error
// being returned.
void Solving::cleanUp(authzState& az) {
  if (!az.currentSolver) return;
  if (Error err = az.currentSolver->CleanUp(ctx_, az.currentChallenge)) {
    logAt(log_, LogLevel::kError, "cleaning up solver",
          {{"identifier", az.IdentifierValue()},
           {"challenge_type", az.currentChallenge.Type},
           {"error", err.message()}});
  }
  az.currentSolver = nullptr;
}

}  // namespace

std::vector<std::string> authzState::listOfferedChallenges() const {
  return ChallengeTypeNames(Authorization.Challenges);
}

std::vector<std::string> authzState::listRemainingChallenges() const { return ChallengeTypeNames(remainingChallenges); }

// A wildcard for a.test gives "dns*.a.test" and the plain name "dnsa.test", so their failures are
// kept apart.
std::string idKey(const authzState& az) { return az.Authorization.Identifier.Type + az.IdentifierValue(); }

void challengeTypes::addUnique(const std::vector<std::string>& offered) {
  std::lock_guard lk(mu_);
  const bool was_empty = entries_.empty();
  for (const auto& type : offered) {
    const bool held = std::any_of(entries_.begin(), entries_.end(),
                                  [&](const challengeHistory& h) { return h.typeName == type; });
    if (!held) entries_.push_back({type, 0, 0});
  }
  // Besides limiting the shuffle to the first fill, this keeps size() - 1 below from wrapping
  // around when nothing was offered.
  if (!was_empty || entries_.empty()) return;
  // A time-seeded generator of its own unless one was given; its lock is
  // taken inside ours.
  static async::SeededRandom process_random(
      static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  async::Random& random = random_ ? *random_ : process_random;
  // A Fisher-Yates shuffle from the back: with four entries, i runs 3, 2, 1, and each entry is
  // swapped with one at or before its own place.
  for (size_t i = entries_.size() - 1; i > 0; --i) {
    std::swap(entries_[i], entries_[random.Below(i + 1)]);
  }
}

void challengeTypes::increment(std::string_view type_name, bool success) {
  std::lock_guard lk(mu_);
  for (auto& h : entries_) {
    if (h.typeName != type_name) continue;
    ++h.total;
    if (success) ++h.successes;
  }
  // The caller must hold the lock, as sort() does not take it. For an unknown type the loop
  // changes nothing and only the sort runs.
  sort();
}

std::vector<challengeHistory> challengeTypes::snapshot() const {
  std::lock_guard lk(mu_);
  return entries_;
}

void challengeTypes::sort() {
  // Stability matters because untried types all tie at 1.0: they keep their shuffled order until
  // results tell them apart.
  std::stable_sort(entries_.begin(), entries_.end(), [](const challengeHistory& a, const challengeHistory& b) {
    return a.successRatio() > b.successRatio();
  });
}

challengeTypes& processRanking() {
  static challengeTypes ranking;
  return ranking;
}

Error Client::solveChallenges(const async::Context& ctx, failedChallengeMap& failed, const acme::Account& account,
                              const acme::Order& order) const {
  Solving solving(*this, ctx, failed);
  std::vector<authzState> states;
  // Nothing has been presented at this point, so there is nothing to clean up and finish is not
  // needed.
  if (Error err = solving.getAuthzObjects(account, order, states)) return err;

  bool failed_step = false;
  // Every later exit goes through here, success included. Solvers are cleaned up first; then, if a
  // step failed, authorizations still pending or valid are deactivated, even those that this
  // attempt never touched. An error in deactivating is logged and the original one is returned.
  auto finish = [&](Error err) {
    for (auto& az : states) solving.cleanUp(az);
    if (!failed_step) return err;
    for (auto& az : states) {
      const std::string& status = az.Authorization.Status;
      if (status != "pending" && status != "valid") continue;
      if (Error derr = ACME->DeactivateAuthorization(ctx, account, az.Authorization.Location)) {
        logAt(logger(), acme::LogLevel::kError, "deactivating authorization",
              {{"identifier", az.IdentifierValue()}, {"authz", az.Authorization.Location}, {"error", derr.message()}});
      }
    }
    return err;
  };

  for (auto& az : states) {
    const std::string& status = az.Authorization.Status;
    if (status == "valid") continue;
    if (status != "pending") {
      // failed_step stays false, so what was presented is cleaned up but no authorization is
      // deactivated.
      return finish(Errorf("authz {} has unexpected status; order will fail: {}", az.Authorization.Location, status));
    }
    if (Error err = solving.presentForNextChallenge(az)) {
      failed_step = true;
      return finish(err);
    }
  }
  // Starts only after every challenge is presented, so a failure to present means that no
  // challenge of this attempt was initiated.
  for (auto& az : states) {
    if (Error err = solving.initiateCurrentChallenge(az)) {
      failed_step = true;
      return finish(err);
    }
  }
  for (auto& az : states) {
    if (Error err = solving.pollAuthorization(az)) {
      failed_step = true;
      return finish(err);
    }
  }
  return finish(Error());
}

}  // namespace orvak::bexor
