#include "bexor/acme/problem.h"

#include <fmt/format.h>

namespace orvak::bexor::acme {

const json::Record<Problem>& Problem::JsonFields() {
  static const json::Record<Problem> r{
      json::Field("type", &Problem::Type),
      json::Field("title", &Problem::Title, json::kOmitEmpty),
      json::Field("status", &Problem::Status, json::kOmitEmpty),
      json::Field("detail", &Problem::Detail, json::kOmitEmpty),
      json::Field("instance", &Problem::Instance, json::kOmitEmpty),
      json::Field("subproblems", &Problem::Subproblems, json::kOmitEmpty),
  };
  return r;
}

const json::Record<Subproblem>& Subproblem::JsonFields() {
  static const json::Record<Subproblem> r{
      json::Embed<Problem>(),
      json::Field("identifier", &Subproblem::Identifier),
  };
  return r;
}

std::string Problem::Text() const {
  std::string out = fmt::format("HTTP {} {} - {}", Status, Type, Detail);
  for (const Subproblem& sp : Subproblems) {
    out += fmt::format(", problem {}: {}", json::Quote(sp.Type, false), sp.Detail);
    if (!sp.Identifier.Type.empty() || !sp.Identifier.Value.empty()) {
      out += fmt::format(" ({}_identifier={})", sp.Identifier.Type, sp.Identifier.Value);
    }
  }
  if (!Instance.empty()) out += ", url: " + Instance;
  return out;
}

namespace {

void WriteProblemGroup(json::Writer& w, const Problem& p);

void WriteSubproblemGroup(json::Writer& w, const Subproblem& sp) {
  w.BeginObject();
  w.Key("identifier_type");
  w.String(sp.Identifier.Type);
  w.Key("identifier");
  w.String(sp.Identifier.Value);
  w.Key("subproblem");
  WriteProblemGroup(w, sp);
  w.EndObject();
}

void WriteProblemGroup(json::Writer& w, const Problem& p) {
  w.BeginObject();
  w.Key("type");
  w.String(p.Type);
  w.Key("title");
  w.String(p.Title);
  w.Key("detail");
  w.String(p.Detail);
  w.Key("instance");
  w.String(p.Instance);
  w.Key("subproblems");
  w.BeginArray();
  for (const Subproblem& sp : p.Subproblems) WriteSubproblemGroup(w, sp);
  w.EndArray();
  w.EndObject();
}

}  // namespace

std::string Problem::LogValue() const {
  json::Writer w;
  WriteProblemGroup(w, *this);
  return w.Take();
}

std::string Subproblem::LogValue() const {
  json::Writer w;
  WriteSubproblemGroup(w, *this);
  return w.Take();
}

orvak::Error Problem::AsError() const { return orvak::Error::New(Text(), &kProblem, std::make_shared<Problem>(*this)); }

}  // namespace orvak::bexor::acme
