#include "modules/orvakhttp/tracing/tracing.h"

#include <mutex>

#include "core/metrics.h"
#include "core/replacer.h"
#include "core/version.h"
#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/vars.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/otel/env.h"

namespace orvak::modules::orvakhttp::tracing {

namespace {

struct SharedProvider {
  std::mutex mu;
  std::shared_ptr<otel::TracerProvider> provider;
  int users = 0;
};

SharedProvider& tracerProvider() {
  static auto* p = new SharedProvider();
  return *p;
}

std::string_view HostOnly(std::string_view host) {
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    return close == std::string_view::npos ? host : host.substr(1, close - 1);
  }
  const size_t colon = host.rfind(':');
  return colon == std::string_view::npos ? host : host.substr(0, colon);
}

// The HTTP server span's attributes known before the handlers run.
otel::Attributes RequestAttributes(const http::Request& r) {
  otel::Attributes a{
      {"http.request.method", r.method},
      {"url.scheme", std::string(r.tls ? "https" : "http")},
      {"url.path", r.url.path},
      {"server.address", std::string(HostOnly(r.host))},
      {"network.protocol.version", fmt::format("{}.{}", r.proto_major, r.proto_minor)},
  };
  if (!r.url.raw_query.empty()) a.emplace_back("url.query", r.url.raw_query);
  if (std::string_view ua = r.header.Get("User-Agent"); !ua.empty()) a.emplace_back("user_agent.original", std::string(ua));
  if (!r.remote_addr.empty()) a.emplace_back("client.address", std::string(HostOnly(r.remote_addr)));
  return a;
}

}  // namespace

Result<std::shared_ptr<otel::TracerProvider>> getTracerProvider(
    const std::function<Result<std::shared_ptr<otel::TracerProvider>>()>& create) {
  SharedProvider& sp = tracerProvider();
  std::lock_guard lock(sp.mu);
  if (!sp.provider) {
    auto made = create();
    if (!made) return made;
    sp.provider = std::move(*made);
  }
  ++sp.users;
  return sp.provider;
}

orvak::Error cleanupTracerProvider(const Logger& logger) {
  SharedProvider& sp = tracerProvider();
  std::lock_guard lock(sp.mu);
  if (sp.users > 0) --sp.users;
  if (sp.users == 0 && sp.provider) {
    if (orvak::Error err = sp.provider->ForceFlush()) logger.Error("forcing flush", {orvak::String("error", err.message())});
    if (orvak::Error err = sp.provider->Shutdown()) return Wrapf(err, "tracerProvider shutdown error: {}", err);
    sp.provider.reset();
  }
  return {};
}

std::pair<int, bool> tracerProviderState() {
  SharedProvider& sp = tracerProvider();
  std::lock_guard lock(sp.mu);
  return {sp.users, sp.provider != nullptr};
}

const json::Record<Tracing>& Tracing::JsonFields() {
  static const json::Record<Tracing> r{
      json::Field("span", &Tracing::SpanName),
      json::Field("span_attributes", &Tracing::SpanAttributes, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Tracing::OrvakModule() const {
  return {"http.handlers.tracing", [] { return std::make_unique<Tracing>(); }};
}

orvak::Error Tracing::Provision(Context& ctx) {
  logger = ctx.Logger(this);
  otel.spanName = SpanName.empty() ? "handler" : SpanName;
  otel.spanAttributes = SpanAttributes;

  const std::string version = Version().simple;
  const otel::Attributes resource{{"webengine.name", std::string("Orvak")}, {"webengine.version", version}};

  std::vector<std::string> unknown;
  otel.propagators = otel::PropagatorsFromEnv(&unknown);
  if (!unknown.empty()) logger.Error("unknown propagator", {orvak::Strings("propagators", unknown)});

  // Every instance makes its exporter, so that each configuration is told
  // of its own faults (a certificate file gone since the last load, say);
  // only the one that creates the shared provider is used.
  auto exporter = otel::NewExporterFromEnv(version);
  if (!exporter) return Wrapf(exporter.error(), "creating trace exporter error: {}", exporter.error());
  auto provider = getTracerProvider([&]() -> Result<std::shared_ptr<otel::TracerProvider>> {
    return std::make_shared<otel::TracerProvider>(std::move(*exporter), otel::BatchOptionsFromEnv(),
                                                  otel::MergeResource(otel::ResourceFromEnv(), resource));
  });
  if (!provider) return provider.error();
  otel.provider = std::move(*provider);
  holdsProvider = true;
  return {};
}

orvak::Error Tracing::Cleanup() {
  // A provisioning that failed before obtaining the provider releases nothing.
  if (!holdsProvider) return {};
  holdsProvider = false;
  otel.provider.reset();
  if (orvak::Error err = cleanupTracerProvider(logger)) return Wrapf(err, "tracerProvider shutdown: {}", err);
  return {};
}

Task<orvak::Error> Tracing::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  std::shared_ptr<Replacer> repl = ReplacerOf(r);
  if (!repl) repl = NewReplacer();

  otel::PropagatedContext incoming;
  otel.propagators->Extract(r.header, incoming);
  std::unique_ptr<otel::Span> span =
      otel.provider->StartSpan(repl->ReplaceAll(otel.spanName, ""), incoming.span, otel::SpanKind::kServer, {});
  // An unsampled span is never exported: nothing is worked out for it.
  if (span->IsRecording()) {
    for (auto& [k, v] : RequestAttributes(r)) span->SetAttribute(std::move(k), std::move(v));
  }

  // Later handlers (a reverse proxy, say) send the new span's context on.
  otel::PropagatedContext current{span->Context(), incoming.baggage};
  otel.propagators->Inject(current, r.header);

  const otel::SpanContext& sc = span->Context();
  if (sc.IsValid()) {
    const std::string traceID = otel::Hex(sc.trace_id), spanID = otel::Hex(sc.span_id);
    SetVar(r.ctx, "trace_id", traceID);
    SetVar(r.ctx, "span_id", spanID);
    if (ExtraLogFields* extra = ExtraLogFieldsOf(r)) {
      extra->Add(orvak::String("traceID", traceID));
      extra->Add(orvak::String("spanID", spanID));
    }
  }

  delegator d(w);
  orvak::Error err = co_await next.ServeHTTP(d, r);

  if (span->IsRecording()) {
    // The status written, else the one the error will be answered with.
    int status = d.status;
    if (status == 0 && err) {
      const HandlerError* he = AsHandlerError(err);
      status = he && he->StatusCode ? he->StatusCode : 500;
    }
    if (status == 0) status = 200;
    span->SetAttribute("http.response.status_code", int64_t{status});
    if (status >= 500) span->SetStatus(otel::StatusCode::kError, err ? err.message() : std::string());
    for (const auto& [name, tmpl] : otel.spanAttributes) span->SetAttribute(name, repl->ReplaceAll(tmpl, ""));
  }
  span->End();
  co_return err;
}

orvak::Error Tracing::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the directive name
  if (d.NextArg()) return d.ArgErr();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() == "span") {
      if (!d.NextArg()) return d.ArgErr();
      SpanName = d.Val();
      if (d.NextArg()) return d.ArgErr();
    } else if (d.Val() == "span_attributes") {
      if (d.NextArg()) return d.ArgErr();
      for (int64_t inner = d.Nesting(); d.NextBlock(inner);) {
        const std::string name = d.Val();
        if (!d.NextArg()) return d.ArgErr();
        SpanAttributes[name] = d.Val();
        if (d.NextArg()) return d.ArgErr();
      }
    } else {
      return d.ArgErr();
    }
  }
  return {};
}

void Register() { orvakconfig::httporvakfile::RegisterHandlerModule<Tracing>("tracing"); }

}  // namespace orvak::modules::orvakhttp::tracing
