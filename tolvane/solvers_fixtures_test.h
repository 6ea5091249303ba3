// Test doubles of the challenge solver tests: challenges, solvers that
// record their calls, and configurations with a cache of their own.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "bexor/acme/resources.h"
#include "bexor/client.h"
#include "tolvane/cache.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane::testing {

namespace acme = bexor::acme;

// Token is copied into the URL, the Token field and the key authorization, so it is not moved like
// the type and identifier parts. The fixed suffix lets a test predict an answer's body from the
// token alone: "tokB" gives "tokB.thumbprint".
inline acme::Challenge Chal(std::string type, std::string id_type, std::string value, std::string token) {
  acme::Challenge c;
  c.Type = std::move(type);
  c.URL = "https://ca.test/chal/" + token;
  c.Status = "pending";
  c.Token = token;
  c.KeyAuthorization = token + ".thumbprint";
  c.Identifier = {std::move(id_type), std::move(value)};
  return c;
}

// A solver that records its calls and fails on demand.
class FakeSolver : public bexor::Solver {
 public:
  Error Present(const Context&, const acme::Challenge& c) override {
    // Recorded before the configured error is returned, so a failing call still shows up in the
    // list.
    calls.push_back("present " + c.Token);
    return present_err;
  }
  Error CleanUp(const Context&, const acme::Challenge& c) override {
    calls.push_back("cleanup " + c.Token);
    return cleanup_err;
  }
  std::vector<std::string> calls;
  Error present_err, cleanup_err;
};

// The fixed error from Wait marks that a wrapper passed the call on, since a wrapper around a
// plain FakeSolver reports success instead.
class WaitingSolver final : public FakeSolver, public bexor::Waiter {
 public:
  Error Wait(const Context&, const acme::Challenge& c) override {
    calls.push_back("wait " + c.Token);
    return Errorf("still waiting");
  }
};

// A cache per call keeps a certificate cached by one test's configuration out of another's
// lookups.
inline std::shared_ptr<Cache> TestCache() {
  CacheOptions o;
  o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
  return NewCache(o);
}

inline std::shared_ptr<Config> TestConfig(std::shared_ptr<Storage> storage,
                                          std::vector<std::shared_ptr<Issuer>> issuers,
                                          std::shared_ptr<const Logger> logger = NopLogger()) {
  return New(TestCache(), {.Issuers = std::move(issuers), .Storage = std::move(storage), .Logger = std::move(logger)});
}

}  // namespace orvak::tolvane::testing
