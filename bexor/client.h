// The issuance driver: one ObtainCertificate call places an order, has one
// challenge per authorization solved by pluggable solvers, finalizes with a
// CSR and downloads every chain the CA offers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "bexor/acme/certificate.h"
#include "bexor/acme/client.h"
#include "bexor/acme/logger.h"
#include "bexor/acme/problem.h"
#include "bexor/acme/resources.h"
#include "bexor/csr.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::async {
class Context;
}

namespace orvak::bexor {

// Makes a challenge response available, and removes it afterwards.
class Solver {
 public:
  virtual ~Solver() = default;
  virtual Error CleanUp(const async::Context& ctx, const acme::Challenge& chal) = 0;
  virtual Error Present(const async::Context& ctx, const acme::Challenge& chal) = 0;
};

// A solver whose response needs time to become visible: called after
// Present, before the CA is asked to validate.
class Waiter {
 public:
  virtual ~Waiter() = default;
  virtual Error Wait(const async::Context& ctx, const acme::Challenge& chal) = 0;
};

// A solver that supplies the body of the request asking the CA to validate.
class Payloader {
 public:
  virtual ~Payloader() = default;
  virtual Result<json::RawMessage> Payload(const async::Context& ctx, const acme::Challenge& chal) = 0;
};

// What the driver uses of the ACME protocol client; acmeProtocol is the
// real one, tests put a CA in memory in its place.
class Protocol {
 public:
  virtual ~Protocol() = default;

  // The directory URL, logged as `ca`.
  virtual std::string Directory() const = 0;
  // Null: nothing is logged.
  virtual const acme::Logger* Logger() const = 0;

  // Fails with an error that wraps a Problem when the CA answered with one.
  virtual Result<acme::Order> NewOrder(const async::Context& ctx, const acme::Account& account,
                                       const acme::Order& order) = 0;
  virtual Result<acme::Order> FinalizeOrder(const async::Context& ctx, const acme::Account& account,
                                            const acme::Order& order, std::string_view csr_der) = 0;
  virtual Result<std::vector<acme::Certificate>> GetCertificateChain(const async::Context& ctx,
                                                                     const acme::Account& account,
                                                                     std::string_view url) = 0;
  virtual Result<std::string> ARIUniqueIdentifier(X509* cert) = 0;

  virtual Result<acme::Authorization> GetAuthorization(const async::Context& ctx, const acme::Account& account,
                                                       std::string_view url) = 0;
  // Posts the challenge's Payload, or an empty object without one.
  virtual Result<acme::Challenge> InitiateChallenge(const async::Context& ctx, const acme::Account& account,
                                                    const acme::Challenge& chal) = 0;
  struct Polled {
    acme::Authorization authz;  // as last seen, also on failure
    Error err;
  };
  virtual Polled PollAuthorization(const async::Context& ctx, const acme::Account& account,
                                   const acme::Authorization& authz) = 0;
  virtual Error DeactivateAuthorization(const async::Context& ctx, const acme::Account& account,
                                        std::string_view url) = 0;
};

// The protocol client as the driver's Protocol.
std::shared_ptr<Protocol> acmeProtocol(std::shared_ptr<acme::Client> client);

// A challenge failure worth a new order attempt. The error keeps the
// failure's message and wraps it.
inline constexpr ErrorKind kRetryableErr{"retryable challenge failure"};
Error retryableErr(Error err);

// Identifier key to the challenge types that failed for it, through all
// attempts of one ObtainCertificate call.
using failedChallengeMap = std::map<std::string, std::vector<std::string>>;

class challengeTypes;

struct Client {
  std::shared_ptr<Protocol> ACME;
  // Challenge type as the CA names it to its solver; an entry may hold none.
  std::map<std::string, std::shared_ptr<Solver>> ChallengeSolvers;

  // Waits between order attempts; null waits on the context's timer.
  std::function<Error(const async::Context&, std::chrono::nanoseconds)> Sleep;
  // The challenge-type ranking; null is the process-wide one.
  challengeTypes* Ranking = nullptr;

  // The chains the CA offers, default first.
  Result<std::vector<acme::Certificate>> ObtainCertificate(const async::Context& ctx,
                                                           const OrderParameters& params) const;

  // Solves one challenge per authorization of the order.
  Error solveChallenges(const async::Context& ctx, failedChallengeMap& failed, const acme::Account& account,
                        const acme::Order& order) const;

  challengeTypes& ranking() const;
  const acme::Logger* logger() const;
};

// The order's identifiers, as the CA returned them, against the CSR's.
Error validateOrderIdentifiers(const acme::Order& order, const CertificateRequest& csr);

}  // namespace orvak::bexor
