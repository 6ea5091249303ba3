// The HTTP-01 and TLS-ALPN-01 challenge solvers of the ACME issuer, the
// process-wide tables they share (the challenges this process presents and
// the challenge listeners by address), and the hand-off that lets the
// system's own servers, and other instances sharing the storage, answer
// the validation requests.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "bexor/acme/resources.h"
#include "bexor/client.h"
#include "platform/async/task.h"
#include "platform/base/error.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"

namespace orvak::http {
class Handler;
class Listener;
class ResponseWriter;
class Server;
struct Request;
}  // namespace orvak::http

namespace orvak::tolvane {

class ACMEIssuer;
struct ChallengeSolverSettings;

// A challenge as this process presents it.
struct Challenge : bexor::acme::Challenge {
  // The ready TLS-ALPN-01 certificate, attached by that solver; null
  // otherwise.
  std::shared_ptr<const Certificate> data;
};

// The name a challenge is registered and stored under: the identifier's
// value, except for a tls-alpn-01 challenge of an IP address, whose
// validation handshake names the address's reverse-lookup name.
std::string challengeKey(const bexor::acme::Challenge& chal);
// "4.3.2.1.in-addr.arpa" or the nibble form under "ip6.arpa", no trailing
// dot; nullopt when `ip` is no address.
std::optional<std::string> reverseLookupName(std::string_view ip);

// The registry entry stored under exactly `identifier`, copied.
std::optional<Challenge> GetACMEChallenge(std::string_view identifier);

// A one-shot signal: closed once, waited on by any number.
class doneSignal {
 public:
  void Close();
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// One challenge listener, shared by every challenge presented on its
// address.
struct solverInfo {
  std::atomic<int32_t> closed{0};
  int count = 0;  // Present calls not yet matched by CleanUp
  std::shared_ptr<http::Listener> listener;
  std::unique_ptr<http::Server> server;  // serving `listener`
  std::shared_ptr<doneSignal> done = std::make_shared<doneSignal>();

  ~solverInfo();
};

// The entry of the address (without creating one), for tests and
// diagnostics; the caller must not change it.
std::shared_ptr<const solverInfo> lookupSolverInfo(std::string_view address);

// A listener on `address`. Null and no error when something else holds the
// port: another server answers there.
Result<std::shared_ptr<http::Listener>> robustTryListen(std::string_view address);
// Whether something accepts TCP connections at `address`, within 250 ms.
Error dialTCPSocket(std::string_view address);

// Answers http-01 challenges on a listener of its own.
class httpSolver final : public bexor::Solver {
 public:
  httpSolver(std::shared_ptr<http::Handler> handler, std::string address)
      : handler(std::move(handler)), address(std::move(address)) {}

  // Shared with the serving task this value starts, which reads it after
  // CleanUp.
  std::shared_ptr<std::atomic<int32_t>> closed = std::make_shared<std::atomic<int32_t>>(0);
  std::shared_ptr<http::Handler> handler;
  std::string address;

  Error Present(const Context& ctx, const bexor::acme::Challenge& chal) override;
  Error CleanUp(const Context& ctx, const bexor::acme::Challenge& chal) override;
};

// Answers tls-alpn-01 challenges on a TLS listener of its own, through
// the handshake path of `config`.
class tlsALPNSolver final : public bexor::Solver {
 public:
  tlsALPNSolver(std::shared_ptr<const Config> config, std::string address)
      : config(std::move(config)), address(std::move(address)) {}

  std::shared_ptr<const Config> config;
  std::string address;

  Error Present(const Context& ctx, const bexor::acme::Challenge& chal) override;
  Error CleanUp(const Context& ctx, const bexor::acme::Challenge& chal) override;
};

// Stores the challenge where other instances sharing the storage find it,
// around the solver that does the work.
class distributedSolver final : public bexor::Solver, public bexor::Waiter {
 public:
  distributedSolver(std::shared_ptr<tolvane::Storage> storage, std::string prefix,
                    std::shared_ptr<bexor::Solver> solver)
      : storage(std::move(storage)), storageKeyIssuerPrefix(std::move(prefix)), solver(std::move(solver)) {}

  std::shared_ptr<tolvane::Storage> storage;
  std::string storageKeyIssuerPrefix;  // "acme/" and the issuer key made safe
  std::shared_ptr<bexor::Solver> solver;

  Error Present(const Context& ctx, const bexor::acme::Challenge& chal) override;
  Error Wait(const Context& ctx, const bexor::acme::Challenge& chal) override;
  Error CleanUp(const Context& ctx, const bexor::acme::Challenge& chal) override;

  std::string challengeTokensKey(std::string_view identifier) const;
};

// Enters the challenge in the registry while it is presented, so that the
// process's own servers answer it.
class solverWrapper final : public bexor::Solver, public bexor::Waiter {
 public:
  explicit solverWrapper(std::shared_ptr<bexor::Solver> solver) : solver(std::move(solver)) {}

  std::shared_ptr<bexor::Solver> solver;

  Error Present(const Context& ctx, const bexor::acme::Challenge& chal) override;
  Error Wait(const Context& ctx, const bexor::acme::Challenge& chal) override;
  Error CleanUp(const Context& ctx, const bexor::acme::Challenge& chal) override;
};

// The token record's key: `issuerPrefix`/challenge_tokens/<identifier made
// safe>.json.
std::string challengeTokensKey(std::string_view issuerPrefix, std::string_view identifier);

// The solver table of one ACME client, by challenge type: the http-01 and
// tls-alpn-01 solvers on the settings' addresses (wrapped for distributed
// solving when asked), or the DNS solver alone; every entry wrapped in a
// solverWrapper. Of the ChallengeSolversFunc form.
Result<std::map<std::string, std::shared_ptr<bexor::Solver>>> ChallengeSolvers(const ACMEIssuer& iss,
                                                                               const ChallengeSolverSettings& settings);

// A GET of a path under "/.well-known/acme-challenge".
bool LooksLikeHTTPChallenge(const http::Request& r);
// Answers the request with the challenge's key authorization when it asks
// for exactly this challenge; true when it answered.
async::Task<bool> solveHTTPChallenge(const Logger& logger, http::ResponseWriter& w, http::Request& r,
                                     const bexor::acme::Challenge& chal, bool distributed);
async::Task<bool> SolveHTTPChallenge(const Logger& logger, http::ResponseWriter& w, http::Request& r,
                                     const bexor::acme::Challenge& chal);

// Whether the text is of the token alphabet: ASCII letters, digits, "-"
// and "_".
bool isChallengeTokenText(std::string_view s);
// Marks the answer as the connection's last: a challenge request is its
// only business.
void closeAfterResponse(http::ResponseWriter& w, http::Request& r);
// Answers every request with 404.
std::shared_ptr<http::Handler> notFoundHandler();

// The challenge certificate as the handshake serves it.
Result<std::shared_ptr<const Certificate>> challengeCertificate(const bexor::acme::Challenge& chal);

}  // namespace orvak::tolvane
