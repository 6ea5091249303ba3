// Problem documents (RFC 7807 as RFC 8555 uses them). A Problem travels as
// the detail of an error of kind kProblem, so callers find it through any
// wrapping with `err.As<Problem>()`.
#pragma once

#include <any>
#include <string>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::bexor::acme {

inline constexpr ErrorKind kProblem{"acme problem"};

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
