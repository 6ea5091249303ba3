// Problem documents (RFC 7807 as RFC 8555 uses them). A Problem travels as
// the detail of an error of kind kProblem, so callers find it through any
// wrapping with `err.As<Problem>()`.
#pragma once

#include <any>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::bexor::acme {

inline constexpr ErrorKind kProblem{"acme problem"};

// The error types of RFC 8555 section 6.7 that client and server name.
inline constexpr std::string_view kProblemNS = "urn:ietf:params:acme:error:";
inline constexpr std::string_view kProblemAccountDoesNotExist = "urn:ietf:params:acme:error:accountDoesNotExist";
inline constexpr std::string_view kProblemBadCSR = "urn:ietf:params:acme:error:badCSR";
inline constexpr std::string_view kProblemBadNonce = "urn:ietf:params:acme:error:badNonce";
inline constexpr std::string_view kProblemBadPublicKey = "urn:ietf:params:acme:error:badPublicKey";
inline constexpr std::string_view kProblemBadSignatureAlgorithm = "urn:ietf:params:acme:error:badSignatureAlgorithm";
inline constexpr std::string_view kProblemConnection = "urn:ietf:params:acme:error:connection";
inline constexpr std::string_view kProblemDNS = "urn:ietf:params:acme:error:dns";
inline constexpr std::string_view kProblemIncorrectResponse = "urn:ietf:params:acme:error:incorrectResponse";
inline constexpr std::string_view kProblemMalformed = "urn:ietf:params:acme:error:malformed";
inline constexpr std::string_view kProblemOrderNotReady = "urn:ietf:params:acme:error:orderNotReady";
inline constexpr std::string_view kProblemRejectedIdentifier = "urn:ietf:params:acme:error:rejectedIdentifier";
inline constexpr std::string_view kProblemServerInternal = "urn:ietf:params:acme:error:serverInternal";
inline constexpr std::string_view kProblemTLS = "urn:ietf:params:acme:error:tls";
inline constexpr std::string_view kProblemUnauthorized = "urn:ietf:params:acme:error:unauthorized";
inline constexpr std::string_view kProblemUnsupportedIdentifier = "urn:ietf:params:acme:error:unsupportedIdentifier";

struct Subproblem;

struct Identifier {
  std::string Type;   // "dns", "ip", "email", "TNAuthList", "permanent-identifier", "hardware-module"
  std::string Value;  // the name, address or other value

  bool operator==(const Identifier&) const = default;

  static const json::Record<Identifier>& JsonFields() {
    static const json::Record<Identifier> r{
        json::Field("type", &Identifier::Type),
        json::Field("value", &Identifier::Value),
    };
    return r;
  }
};

struct Problem : ErrorDetail {
  std::string Type;
  std::string Title;
  int Status = 0;
  std::string Detail;
  std::string Instance;
  std::vector<Subproblem> Subproblems;
  std::any Resource;  // what the problem concerns (an Authorization), not serialised

  // "HTTP 400 urn:...:malformed - detail, problem "...": detail (dns_identifier=x), url: ..."
  std::string Text() const;
  // The log form: a JSON group of type, title, detail, instance and
  // subproblems.
  std::string LogValue() const;
  // An error of kind kProblem carrying a copy of this problem.
  orvak::Error AsError() const;

  static const json::Record<Problem>& JsonFields();
};

struct Subproblem : Problem {
  acme::Identifier Identifier;

  std::string LogValue() const;
  static const json::Record<Subproblem>& JsonFields();
};

// The problem an error carries, or null.
inline const Problem* FindProblem(const orvak::Error& err) { return err.As<Problem>(); }

}  // namespace orvak::bexor::acme
