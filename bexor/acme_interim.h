// Stand-ins for the protocol client's order, authorization and problem
// records, holding the members the driver reads, until the protocol layer
// brings its own.
#pragma once

#include <any>
#include <optional>
#include <string>
#include <vector>

#include "bexor/acme/certificate.h"
#include "bexor/acme/resources.h"
#include "platform/base/error.h"

namespace orvak::bexor::acme {

// An ACME problem document; errors carry it as their detail.
struct Problem : ErrorDetail {
  std::string Type;
  std::string Title;
  int Status = 0;
  std::string Detail;
  std::string Instance;
  std::any Resource;  // the Authorization a failed validation concerns

  std::string Error() const { return fmt::format("HTTP {} {} - {}", Status, Type, Detail); }
};

inline constexpr ErrorKind kProblem{"acme: problem"};

inline orvak::Error ProblemError(Problem p) {
  std::string text = p.Error();
  return orvak::Error::New(std::move(text), &kProblem, std::make_shared<Problem>(std::move(p)));
}

struct Order {
  std::string Status;
  Time Expires{};
  std::string Profile;
  std::vector<Identifier> Identifiers;
  std::string Replaces;
  std::optional<Time> NotBefore;
  std::optional<Time> NotAfter;
  std::optional<Problem> Error;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  std::string Location;
};

struct Authorization {
  acme::Identifier Identifier;
  std::string Status;
  Time Expires{};
  std::vector<Challenge> Challenges;
  bool Wildcard = false;
  std::string Location;

  std::string IdentifierValue() const { return Wildcard ? "*." + Identifier.Value : Identifier.Value; }
};

}  // namespace orvak::bexor::acme
