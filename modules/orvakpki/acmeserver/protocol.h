// The ACME protocol (RFC 8555) on the server side: directory, nonces,
// accounts, orders, authorizations, challenges, finalization and
// certificate download over the database. Requests are handled
// synchronously (the caller runs them off the I/O workers); a challenge
// that asks to be validated comes back as a job the caller runs and
// reports through CompleteValidation.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "bexor/acme/problem.h"
#include "modules/orvakpki/acmeserver/db.h"
#include "platform/base/error.h"

namespace orvak::modules::orvakpki::acmeserver {

// Validations in flight at once: each holds a connection or a DNS query
// for up to half a minute, so a flood of challenges would run the process
// out of descriptors. Past either bound a challenge is refused with a
// rateLimited problem and stays pending, to be answered again later.
inline constexpr size_t kMaxValidationsPerAccount = 32;
inline constexpr size_t kMaxValidationsInFlight = 128;
// What the Retry-After of that refusal asks for, in seconds.
inline constexpr int kValidationRetryAfterSeconds = 5;

// Counts validations in flight, by account and in all.
class ValidationLimiter {
 public:
  ValidationLimiter(size_t per_account = kMaxValidationsPerAccount, size_t in_all = kMaxValidationsInFlight);
  // A slot for one validation of `account`, given back when the last copy
  // of the token goes; null when the account or the whole server has as
  // many in flight as it may.
  std::shared_ptr<void> Acquire(const std::string& account);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// One challenge to check, with what proves control.
struct ValidationJob {
  std::string authz_id;
  std::string challenge_id;
  std::string type;  // "http-01", "dns-01", "tls-alpn-01"
  bexor::acme::Identifier identifier;
  std::string token;
  std::string key_authorization;
  // The job's slot in the limiter, held while it runs.
  std::shared_ptr<void> slot;
};

struct ServerOptions {
  // The provisioner's name: the first path segment below the prefix.
  std::string name;
  // Offered challenge types; empty offers all three.
  std::vector<std::string> challenges;
  // Whether an order may hold the identifier (the value of a wildcard
  // without its "*."); null allows every identifier.
  std::function<bool(const bexor::acme::Identifier& id, bool wildcard)> allow;
  // Signs a CSR whose names were checked; gives the PEM chain, leaf first.
  std::function<Result<std::string>(X509_REQ* csr)> sign;
  // Bounds the validations of this server; null gets one of its own with
  // the default bounds.
  std::shared_ptr<ValidationLimiter> validations;
};

struct ACMERequest {
  std::string method;
  // The path below the prefix, "local/new-order".
  std::string path;
  // Scheme, host and prefix without a trailing "/": "https://h/acme".
  std::string base;
  std::string content_type;
  std::string body;
  // Who asks: the peer's address ("192.0.2.1:4711"); the nonces it holds
  // are bounded.
  std::string client;
};

struct ACMEResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::optional<ValidationJob> validate;

  std::string Header(std::string_view name) const;
};

class Server {
 public:
  Server(std::shared_ptr<DB> db, ServerOptions options) : db_(std::move(db)), options_(std::move(options)) {
    if (!options_.validations) options_.validations = std::make_shared<ValidationLimiter>();
  }

  ACMEResponse Handle(const ACMERequest& req);
  // Records the outcome of a job: no problem marks the challenge and its
  // authorization valid, a problem marks both invalid.
  Error CompleteValidation(const ValidationJob& job, const std::optional<bexor::acme::Problem>& problem);
  // Puts the challenge of a job that was stopped before its outcome was
  // known back to pending, to be tried again.
  Error AbandonValidation(const ValidationJob& job);

 private:
  struct Call;
  ACMEResponse Dispatch(Call& call);
  Error recordValidation(const ValidationJob& job, const std::optional<bexor::acme::Problem>& problem, bool abandoned);
  std::shared_ptr<DB> db_;
  ServerOptions options_;
};

// A problem response of that type and status.
ACMEResponse ProblemResponse(std::string_view type, int status, std::string detail);

}  // namespace orvak::modules::orvakpki::acmeserver
