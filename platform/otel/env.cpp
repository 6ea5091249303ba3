#include "platform/otel/env.h"

#include <charconv>
#include <cstdlib>
#include <optional>

#include "platform/base/strings.h"
#include "platform/fs/os_fs.h"
#include "platform/net/tls_conn.h"
#include "platform/otel/exporter.h"

namespace orvak::otel {

namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimBlanks(v)) : std::string();
}

// The traces-specific variable, else the general one.
std::string EnvEither(const char* specific, const char* general) {
  std::string v = Env(specific);
  return v.empty() ? Env(general) : v;
}

// The contents of the file a TLS variable names, the traces-specific
// variable first; empty when neither is set. Errors name the variable read.
Result<std::string> ReadPemVariable(const char* specific, const char* general) {
  const char* used = specific;
  std::string path = Env(specific);
  if (path.empty()) {
    used = general;
    path = Env(general);
  }
  if (path.empty()) return std::string();
  auto pem = fs::OsFS().ReadFile(path);
  if (!pem) return Fail(Wrapf(pem.error(), "{}: {}", used, pem.error()));
  return std::move(*pem);
}

// The roots and the client certificate of an https:// endpoint, checked
// here so that a bad file fails the configuration that names it.
Error LoadTls(OtlpOptions& opts) {
  auto ca = ReadPemVariable("OTEL_EXPORTER_OTLP_TRACES_CERTIFICATE", "OTEL_EXPORTER_OTLP_CERTIFICATE");
  if (!ca) return ca.error();
  auto cert = ReadPemVariable("OTEL_EXPORTER_OTLP_TRACES_CLIENT_CERTIFICATE", "OTEL_EXPORTER_OTLP_CLIENT_CERTIFICATE");
  if (!cert) return cert.error();
  auto key = ReadPemVariable("OTEL_EXPORTER_OTLP_TRACES_CLIENT_KEY", "OTEL_EXPORTER_OTLP_CLIENT_KEY");
  if (!key) return key.error();
  net::TlsClientOptions check;
  check.ca_pem = *ca;
  check.cert_pem = *cert;
  check.key_pem = *key;
  if (Error err = net::CheckClientMaterial(check)) return Wrapf(err, "OTLP exporter TLS: {}", err);
  opts.ca_pem = std::move(*ca);
  opts.client_cert_pem = std::move(*cert);
  opts.client_key_pem = std::move(*key);
  return Error();
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    const int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

std::optional<int64_t> PositiveInt(const char* name) {
  const std::string v = Env(name);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || end != v.data() + v.size() || n <= 0) return std::nullopt;
  return n;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> ParseKeyValueList(std::string_view list) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view member = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    const size_t eq = member.find('=');
    if (eq == std::string_view::npos) continue;
    auto key = PercentDecode(TrimBlanks(member.substr(0, eq)));
    auto value = PercentDecode(TrimBlanks(member.substr(eq + 1)));
    if (!key || !value || key->empty()) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

Result<std::unique_ptr<SpanExporter>> NewExporterFromEnv(const std::string& scope_version) {
  const std::string kind = Env("OTEL_TRACES_EXPORTER");
  if (kind == "console") return std::unique_ptr<SpanExporter>(std::make_unique<ConsoleExporter>());
  if (kind == "none") return std::unique_ptr<SpanExporter>(std::make_unique<NoneExporter>());
  if (!kind.empty() && kind != "otlp") return Fail(Errorf("unknown exporter or metrics producer"));

  std::string protocol = EnvEither("OTEL_EXPORTER_OTLP_TRACES_PROTOCOL", "OTEL_EXPORTER_OTLP_PROTOCOL");
  if (protocol.empty()) protocol = "http/protobuf";
  if (protocol != "grpc" && protocol != "http/protobuf") {
    return Fail(Errorf("invalid OTLP protocol - should be one of ['grpc', 'http/protobuf']"));
  }
  const bool grpc = protocol == "grpc";

  OtlpOptions opts;
  opts.scope_version = scope_version;
  opts.endpoint = Env("OTEL_EXPORTER_OTLP_TRACES_ENDPOINT");
  if (opts.endpoint.empty()) {
    // Over gRPC the service method names the path; over HTTP the signal's
    // path goes after the general endpoint's.
    std::string base = Env("OTEL_EXPORTER_OTLP_ENDPOINT");
    if (base.empty()) base = grpc ? "http://localhost:4317" : "http://localhost:4318";
    while (base.ends_with('/')) base.pop_back();
    opts.endpoint = grpc ? base : base + "/v1/traces";
  }
  if (!opts.endpoint.starts_with("http://") && !opts.endpoint.starts_with("https://")) {
    return Fail(Errorf("OTLP endpoint {} is not an http or https URL", opts.endpoint));
  }
  if (opts.endpoint.starts_with("https://")) {
    if (Error err = LoadTls(opts)) return Fail(err);
  }
  for (auto& [k, v] : ParseKeyValueList(EnvEither("OTEL_EXPORTER_OTLP_TRACES_HEADERS", "OTEL_EXPORTER_OTLP_HEADERS"))) {
    opts.headers[k] = v;
  }
  const std::string timeout = EnvEither("OTEL_EXPORTER_OTLP_TRACES_TIMEOUT", "OTEL_EXPORTER_OTLP_TIMEOUT");
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(timeout.data(), timeout.data() + timeout.size(), ms);
  if (!timeout.empty() && ec == std::errc() && end == timeout.data() + timeout.size() && ms > 0) {
    opts.timeout = std::chrono::milliseconds(ms);
  }
  const std::string compression = EnvEither("OTEL_EXPORTER_OTLP_TRACES_COMPRESSION", "OTEL_EXPORTER_OTLP_COMPRESSION");
  if (compression == "gzip") {
    opts.gzip = true;
  } else if (!compression.empty() && compression != "none") {
    return Fail(Errorf("unsupported OTLP compression {}: use gzip or none", compression));
  }
  if (grpc) return std::unique_ptr<SpanExporter>(std::make_unique<OtlpGrpcExporter>(std::move(opts)));
  return std::unique_ptr<SpanExporter>(std::make_unique<OtlpHttpExporter>(std::move(opts)));
}

BatchOptions BatchOptionsFromEnv() {
  BatchOptions o;
  if (auto v = PositiveInt("OTEL_BSP_SCHEDULE_DELAY")) o.schedule_delay = std::chrono::milliseconds(*v);
  if (auto v = PositiveInt("OTEL_BSP_EXPORT_TIMEOUT")) o.export_timeout = std::chrono::milliseconds(*v);
  if (auto v = PositiveInt("OTEL_BSP_MAX_QUEUE_SIZE")) o.max_queue_size = static_cast<size_t>(*v);
  if (auto v = PositiveInt("OTEL_BSP_MAX_EXPORT_BATCH_SIZE")) o.max_export_batch_size = static_cast<size_t>(*v);
  return o;
}

Attributes MergeResource(Attributes base, const Attributes& over) {
  for (const auto& [k, v] : over) {
    bool replaced = false;
    for (auto& [bk, bv] : base) {
      if (bk == k) {
        bv = v;
        replaced = true;
      }
    }
    if (!replaced) base.emplace_back(k, v);
  }
  return base;
}

Attributes ResourceFromEnv() {
  Attributes res{{"service.name", std::string("unknown_service:orvak")},
                 {"telemetry.sdk.language", std::string("cpp")},
                 {"telemetry.sdk.name", std::string("orvak")}};
  Attributes fromList;
  for (auto& [k, v] : ParseKeyValueList(Env("OTEL_RESOURCE_ATTRIBUTES"))) fromList.emplace_back(k, v);
  res = MergeResource(std::move(res), fromList);
  if (std::string name = Env("OTEL_SERVICE_NAME"); !name.empty()) {
    res = MergeResource(std::move(res), {{"service.name", name}});
  }
  return res;
}

std::unique_ptr<CompositePropagator> PropagatorsFromEnv(std::vector<std::string>* unknown) {
  return PropagatorsFromList(Env("OTEL_PROPAGATORS"), unknown);
}

}  // namespace orvak::otel
