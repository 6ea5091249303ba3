#include "platform/otel/propagation.h"

#include <fmt/format.h>

#include "platform/base/split.h"
#include "platform/base/strings.h"

namespace orvak::otel {

namespace {

bool IsLowerHex(std::string_view s) { return s.find_first_not_of("0123456789abcdef") == std::string_view::npos; }

// A trace ID of 16 or 32 digits; the short form is padded on the left.
bool ParseTraceID(std::string_view s, TraceID& out) {
  if (s.size() == 16) return ParseHex(std::string(16, '0') + std::string(s), out);
  return ParseHex(s, out);
}

// W3C Trace Context: traceparent "00-<trace>-<span>-<flags>" and tracestate.
class TraceContext final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagatedContext& ctx) const override {
    const std::string_view tp = TrimBlanks(h.Get("traceparent"));
    const std::vector<std::string_view> parts = SplitAll(tp, '-');
    if (parts.size() < 4 || parts[0].size() != 2 || !IsLowerHex(parts[0]) || parts[0] == "ff") return;
    // Version 00 has exactly four parts; later versions may add more.
    if (parts[0] == "00" && parts.size() != 4) return;
    if (!IsLowerHex(parts[1]) || !IsLowerHex(parts[2]) || parts[3].size() != 2 || !IsLowerHex(parts[3])) return;
    SpanContext sc;
    if (!ParseHex(parts[1], sc.trace_id) || !ParseHex(parts[2], sc.span_id) || !sc.IsValid()) return;
    sc.flags = static_cast<uint8_t>(std::stoi(std::string(parts[3]), nullptr, 16)) & kFlagSampled;
    sc.trace_state = std::string(TrimBlanks(h.Get("tracestate")));
    sc.remote = true;
    ctx.span = std::move(sc);
  }
  void Inject(const PropagatedContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    h.Set("traceparent",
          fmt::format("00-{}-{}-{:02x}", Hex(ctx.span.trace_id), Hex(ctx.span.span_id), ctx.span.flags & 0xff));
    if (!ctx.span.trace_state.empty()) {
      h.Set("tracestate", ctx.span.trace_state);
    } else {
      h.Del("tracestate");
    }
  }
};

// W3C Baggage: carried through as it came.
class Baggage final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagatedContext& ctx) const override {
    std::string all;
    for (std::string_view v : h.Values("baggage")) {
      if (!all.empty()) all += ',';
      all += v;
    }
    if (!all.empty()) ctx.baggage = std::move(all);
  }
  void Inject(const PropagatedContext& ctx, http::Header& h) const override {
    if (!ctx.baggage.empty()) h.Set("baggage", ctx.baggage);
  }
};

// B3 in one header: "<trace>-<span>[-<sampled>[-<parent>]]", or just "0".
class B3Single final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagatedContext& ctx) const override {
    const std::vector<std::string_view> parts = SplitAll(TrimBlanks(h.Get("b3")), '-');
    if (parts.size() < 2) return;
    SpanContext sc;
    if (!ParseTraceID(parts[0], sc.trace_id) || !ParseHex(parts[1], sc.span_id) || !sc.IsValid()) return;
    sc.flags = parts.size() < 3 || parts[2] == "1" || parts[2] == "d" ? kFlagSampled : 0;
    sc.remote = true;
    ctx.span = std::move(sc);
  }
  void Inject(const PropagatedContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    h.Set("b3", fmt::format("{}-{}-{}", Hex(ctx.span.trace_id), Hex(ctx.span.span_id), ctx.span.IsSampled() ? 1 : 0));
  }
};

// B3 in several headers.
class B3Multi final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagatedContext& ctx) const override {
    SpanContext sc;
    if (!ParseTraceID(TrimBlanks(h.Get("X-B3-TraceId")), sc.trace_id) ||
        !ParseHex(TrimBlanks(h.Get("X-B3-SpanId")), sc.span_id) || !sc.IsValid()) {
      return;
    }
    const std::string_view sampled = TrimBlanks(h.Get("X-B3-Sampled"));
    const bool debug = TrimBlanks(h.Get("X-B3-Flags")) == "1";
    sc.flags = sampled.empty() || sampled == "1" || sampled == "true" || debug ? kFlagSampled : 0;
    sc.remote = true;
    ctx.span = std::move(sc);
  }
  void Inject(const PropagatedContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    h.Set("X-B3-TraceId", Hex(ctx.span.trace_id));
    h.Set("X-B3-SpanId", Hex(ctx.span.span_id));
    h.Set("X-B3-Sampled", ctx.span.IsSampled() ? "1" : "0");
  }
};

// Jaeger: uber-trace-id "<trace>:<span>:<parent>:<flags>".
class Jaeger final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagatedContext& ctx) const override {
    std::string value(TrimBlanks(h.Get("uber-trace-id")));
    // The value may arrive URL-encoded.
    for (size_t at; (at = value.find("%3A")) != std::string::npos || (at = value.find("%3a")) != std::string::npos;) {
      value.replace(at, 3, ":");
    }
    const std::vector<std::string_view> parts = SplitAll(value, ':');
    if (parts.size() != 4 || parts[0].empty() || parts[0].size() > 32 || parts[1].empty() || parts[1].size() > 16) {
      return;
    }
    SpanContext sc;
    if (!ParseHex(std::string(32 - parts[0].size(), '0') + std::string(parts[0]), sc.trace_id) ||
        !ParseHex(std::string(16 - parts[1].size(), '0') + std::string(parts[1]), sc.span_id) || !sc.IsValid()) {
      return;
    }
    if (parts[3].empty() || parts[3].size() > 2 || !IsLowerHex(parts[3])) return;
    const auto flags = static_cast<unsigned>(std::stoul(std::string(parts[3]), nullptr, 16));
    sc.flags = (flags & 0x1) || (flags & 0x2) ? kFlagSampled : 0;
    sc.remote = true;
    ctx.span = std::move(sc);
  }
  void Inject(const PropagatedContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    h.Set("uber-trace-id",
          fmt::format("{}:{}:0:{}", Hex(ctx.span.trace_id), Hex(ctx.span.span_id), ctx.span.IsSampled() ? 1 : 0));
  }
};

// AWS X-Ray: "Root=1-<8 hex>-<24 hex>;Parent=<16 hex>;Sampled=<0|1>".
class XRay final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagatedContext& ctx) const override {
    SpanContext sc;
    bool root = false, parent = false;
    sc.flags = 0;
    for (std::string_view part : SplitAll(h.Get("X-Amzn-Trace-Id"), ';')) {
      part = TrimBlanks(part);
      const size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      const std::string_view key = part.substr(0, eq), value = part.substr(eq + 1);
      if (key == "Root") {
        if (value.size() != 35 || !value.starts_with("1-") || value[10] != '-') return;
        root = ParseHex(std::string(value.substr(2, 8)) + std::string(value.substr(11)), sc.trace_id);
      } else if (key == "Parent") {
        parent = ParseHex(value, sc.span_id);
      } else if (key == "Sampled") {
        sc.flags = value == "1" ? kFlagSampled : 0;
      }
    }
    if (!root || !parent || !sc.IsValid()) return;
    sc.remote = true;
    ctx.span = std::move(sc);
  }
  void Inject(const PropagatedContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    const std::string t = Hex(ctx.span.trace_id);
    h.Set("X-Amzn-Trace-Id", fmt::format("Root=1-{}-{};Parent={};Sampled={}", t.substr(0, 8), t.substr(8),
                                         Hex(ctx.span.span_id), ctx.span.IsSampled() ? 1 : 0));
  }
};

// OT Trace: ot-tracer-traceid (16 or 32 digits), -spanid, -sampled.
class OTTrace final : public TextMapPropagator {
 public:
  void Extract(const http::Header& h, PropagatedContext& ctx) const override {
    SpanContext sc;
    if (!ParseTraceID(TrimBlanks(h.Get("ot-tracer-traceid")), sc.trace_id) ||
        !ParseHex(TrimBlanks(h.Get("ot-tracer-spanid")), sc.span_id) || !sc.IsValid()) {
      return;
    }
    sc.flags = EqualFoldASCII(TrimBlanks(h.Get("ot-tracer-sampled")), "true") ? kFlagSampled : 0;
    sc.remote = true;
    ctx.span = std::move(sc);
  }
  void Inject(const PropagatedContext& ctx, http::Header& h) const override {
    if (!ctx.span.IsValid()) return;
    // The 64-bit form: the low half of the trace ID.
    h.Set("ot-tracer-traceid", Hex(ctx.span.trace_id).substr(16));
    h.Set("ot-tracer-spanid", Hex(ctx.span.span_id));
    h.Set("ot-tracer-sampled", ctx.span.IsSampled() ? "true" : "false");
  }
};

}  // namespace

void CompositePropagator::Extract(const http::Header& h, PropagatedContext& ctx) const {
  for (const auto& m : members_) m->Extract(h, ctx);
}

void CompositePropagator::Inject(const PropagatedContext& ctx, http::Header& h) const {
  for (const auto& m : members_) m->Inject(ctx, h);
}

std::unique_ptr<TextMapPropagator> PropagatorByName(std::string_view name) {
  if (name == "tracecontext") return std::make_unique<TraceContext>();
  if (name == "baggage") return std::make_unique<Baggage>();
  if (name == "b3") return std::make_unique<B3Single>();
  if (name == "b3multi") return std::make_unique<B3Multi>();
  if (name == "jaeger") return std::make_unique<Jaeger>();
  if (name == "xray") return std::make_unique<XRay>();
  if (name == "ottrace") return std::make_unique<OTTrace>();
  return nullptr;
}

std::unique_ptr<CompositePropagator> PropagatorsFromList(std::string_view list, std::vector<std::string>* unknown) {
  std::vector<std::unique_ptr<TextMapPropagator>> members;
  bool none = false;
  for (std::string_view name : SplitAll(list, ',')) {
    name = TrimBlanks(name);
    if (name.empty()) continue;
    if (name == "none") {
      none = true;
      continue;
    }
    if (auto p = PropagatorByName(name)) {
      members.push_back(std::move(p));
    } else if (unknown) {
      unknown->emplace_back(name);
    }
  }
  if (none) return std::make_unique<CompositePropagator>(std::vector<std::unique_ptr<TextMapPropagator>>{});
  if (members.empty()) {
    members.push_back(PropagatorByName("tracecontext"));
    members.push_back(PropagatorByName("baggage"));
  }
  return std::make_unique<CompositePropagator>(std::move(members));
}

}  // namespace orvak::otel
