// Solving the challenges of one order attempt, and the process-wide ranking
// of challenge types by how often they succeeded.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bexor/client.h"

namespace orvak::async {
class Random;
}

namespace orvak::bexor {

// One authorization of the order while its challenge is solved; built
// afresh for every order attempt.
struct authzState {
  acme::Authorization Authorization;
  acme::Account account;
  acme::Challenge currentChallenge;
  std::shared_ptr<Solver> currentSolver;
  // Not yet tried in this attempt, and of no type that failed for this
  // identifier in this call.
  std::vector<acme::Challenge> remainingChallenges;

  std::string IdentifierValue() const { return Authorization.IdentifierValue(); }
  std::vector<std::string> listOfferedChallenges() const;
  std::vector<std::string> listRemainingChallenges() const;
};

struct challengeHistory {
  std::string typeName;
  int64_t successes = 0;
  int64_t total = 0;

  // 1.0 while untried, so a new type ranks with the best.
  double successRatio() const { return total == 0 ? 1.0 : static_cast<double>(successes) / static_cast<double>(total); }
  bool operator==(const challengeHistory&) const = default;
};

// Challenge types ordered by success ratio. It only grows; the first types
// seen are shuffled once, so that processes do not all favour the CA's first
// offer.
class challengeTypes {
 public:
  // `random` (with its own lock) shuffles; null is a generator seeded from
  // the time at first use.
  explicit challengeTypes(async::Random* random = nullptr) : random_(random) {}

  // Appends the offered types not yet held, in the given order; shuffles the
  // whole ranking when it was empty before.
  void addUnique(const std::vector<std::string>& offered);
  // Counts one result for the type, then re-sorts.
  void increment(std::string_view type_name, bool success);
  std::vector<challengeHistory> snapshot() const;

  // Runs `f` on the ranking under its lock.
  template <class F>
  auto withLock(F&& f) const {
    std::lock_guard lk(mu_);
    return f(entries_);
  }

 private:
  void sort();  // stable: higher ratio first

  mutable std::mutex mu_;
  std::vector<challengeHistory> entries_;
  async::Random* random_;
};

// The process's ranking.
challengeTypes& processRanking();

// The failed-challenge memory's key: the identifier type then its value,
// "*." in front for a wildcard.
std::string idKey(const authzState& az);

}  // namespace orvak::bexor
