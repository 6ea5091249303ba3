// Text-map propagators over HTTP headers: W3C Trace Context and Baggage,
// B3 (one header or several), Jaeger, AWS X-Ray and OT Trace, and a list
// of them chosen from OTEL_PROPAGATORS.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.h"
#include "platform/otel/trace.h"

namespace orvak::otel {

class TextMapPropagator {
 public:
  virtual ~TextMapPropagator() = default;
  // Fills what this format finds in `h` into `ctx`, leaving the rest.
  virtual void Extract(const http::Header& h, PropagatedContext& ctx) const = 0;
  // Writes `ctx` into `h` in this format (nothing for an invalid span).
  virtual void Inject(const PropagatedContext& ctx, http::Header& h) const = 0;
};

// Runs its members in order; an empty list propagates nothing.
class CompositePropagator final : public TextMapPropagator {
 public:
  explicit CompositePropagator(std::vector<std::unique_ptr<TextMapPropagator>> members)
      : members_(std::move(members)) {}
  void Extract(const http::Header& h, PropagatedContext& ctx) const override;
  void Inject(const PropagatedContext& ctx, http::Header& h) const override;
  size_t size() const { return members_.size(); }

 private:
  std::vector<std::unique_ptr<TextMapPropagator>> members_;
};

// The propagator of one name of OTEL_PROPAGATORS, or null when unknown.
std::unique_ptr<TextMapPropagator> PropagatorByName(std::string_view name);

// The propagators of a comma-separated list: "none" anywhere turns
// propagation off; unknown names are left out and listed in `unknown`; a
// list naming no known propagator gives tracecontext then baggage.
std::unique_ptr<CompositePropagator> PropagatorsFromList(std::string_view list, std::vector<std::string>* unknown);

}  // namespace orvak::otel
