#include "platform/otel/exporter.h"

#include <algorithm>
#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "platform/base/gzip.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace orvak::otel {

namespace {

// ---- protobuf wire format: the few shapes the export request needs ----

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2, kFixed32 = 5 };

void Varint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out += static_cast<char>(v | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

void Tag(std::string& out, uint32_t field, WireType type) { Varint(out, uint64_t(field) << 3 | type); }

void Bytes(std::string& out, uint32_t field, std::string_view data) {
  Tag(out, field, kLength);
  Varint(out, data.size());
  out.append(data);
}

// Proto3 leaves empty strings and zero numbers out.
void String(std::string& out, uint32_t field, std::string_view s) {
  if (!s.empty()) Bytes(out, field, s);
}

void Fixed64(std::string& out, uint32_t field, uint64_t v) {
  Tag(out, field, kFixed64);
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

void Fixed32(std::string& out, uint32_t field, uint32_t v) {
  Tag(out, field, kFixed32);
  for (int i = 0; i < 4; ++i) out += static_cast<char>(v >> (8 * i));
}

void VarintField(std::string& out, uint32_t field, uint64_t v) {
  if (v == 0) return;
  Tag(out, field, kVarint);
  Varint(out, v);
}

template <size_t N>
std::string_view Raw(const std::array<uint8_t, N>& id) {
  return {reinterpret_cast<const char*>(id.data()), N};
}

// KeyValue { key = 1; AnyValue value = 2 }, AnyValue { string_value = 1;
// bool_value = 2; int_value = 3; double_value = 4 }.
std::string KeyValue(const std::string& key, const AttributeValue& value) {
  std::string any;
  if (const auto* s = std::get_if<std::string>(&value)) {
    Bytes(any, 1, *s);
  } else if (const auto* b = std::get_if<bool>(&value)) {
    Tag(any, 2, kVarint);
    Varint(any, *b ? 1 : 0);
  } else if (const auto* i = std::get_if<int64_t>(&value)) {
    Tag(any, 3, kVarint);
    Varint(any, static_cast<uint64_t>(*i));
  } else if (const auto* d = std::get_if<double>(&value)) {
    uint64_t bits;
    std::memcpy(&bits, d, sizeof bits);
    Fixed64(any, 4, bits);
  }
  std::string kv;
  Bytes(kv, 1, key);
  Bytes(kv, 2, any);
  return kv;
}

// Span { trace_id = 1; span_id = 2; trace_state = 3; parent_span_id = 4;
// name = 5; kind = 6; start = 7; end = 8; attributes = 9; status = 15;
// flags = 16 }, Status { message = 2; code = 3 }.
std::string EncodeSpan(const SpanData& s) {
  std::string out;
  Bytes(out, 1, Raw(s.context.trace_id));
  Bytes(out, 2, Raw(s.context.span_id));
  String(out, 3, s.context.trace_state);
  if (!IsZero(s.parent_span_id)) Bytes(out, 4, Raw(s.parent_span_id));
  Bytes(out, 5, s.name);
  VarintField(out, 6, static_cast<uint64_t>(s.kind));
  Fixed64(out, 7, s.start_unix_nano);
  Fixed64(out, 8, s.end_unix_nano);
  for (const auto& [k, v] : s.attributes) Bytes(out, 9, KeyValue(k, v));
  std::string status;
  String(status, 2, s.status_message);
  VarintField(status, 3, static_cast<uint64_t>(s.status));
  Bytes(out, 15, status);
  // The W3C flags, and that the remote-ness of the parent is known.
  uint32_t flags = s.context.flags | 0x100;
  if (s.context.remote) flags |= 0x200;
  Fixed32(out, 16, flags);
  return out;
}

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += fmt::format("\\u{:04x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JSONValue(const AttributeValue& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return JSONString(*s);
  if (const auto* b = std::get_if<bool>(&v)) return *b ? "true" : "false";
  if (const auto* i = std::get_if<int64_t>(&v)) return std::to_string(*i);
  return fmt::format("{}", std::get<double>(v));
}

std::string JSONAttributes(const Attributes& attrs) {
  std::string out = "{";
  for (const auto& [k, v] : attrs) {
    if (out.size() > 1) out += ',';
    out += JSONString(k) + ":" + JSONValue(v);
  }
  return out + "}";
}

}  // namespace

std::string EncodeExportRequest(const std::vector<SpanData>& spans, const Attributes& resource,
                                std::string_view scope_name, std::string_view scope_version) {
  std::string res;  // Resource { attributes = 1 }
  for (const auto& [k, v] : resource) Bytes(res, 1, KeyValue(k, v));
  std::string scope;  // InstrumentationScope { name = 1; version = 2 }
  String(scope, 1, scope_name);
  String(scope, 2, scope_version);
  std::string scope_spans;  // ScopeSpans { scope = 1; spans = 2 }
  Bytes(scope_spans, 1, scope);
  for (const SpanData& s : spans) Bytes(scope_spans, 2, EncodeSpan(s));
  std::string resource_spans;  // ResourceSpans { resource = 1; scope_spans = 2 }
  Bytes(resource_spans, 1, res);
  Bytes(resource_spans, 2, scope_spans);
  std::string request;  // ExportTraceServiceRequest { resource_spans = 1 }
  Bytes(request, 1, resource_spans);
  return request;
}

Error OtlpHttpExporter::Export(const std::vector<SpanData>& batch, const Attributes& resource) {
  if (batch.empty()) return {};
  http::ClientRequest req;
  req.method = "POST";
  req.url = options_.endpoint;
  req.body = EncodeExportRequest(batch, resource, options_.scope_name, options_.scope_version);
  if (options_.gzip) {
    Result<std::string> z = Gzip(req.body);
    if (!z) return Wrapf(z.error(), "exporting spans: {}", z.error());
    req.body = std::move(*z);
    req.header.Set("Content-Encoding", "gzip");
  }
  for (const auto& [k, v] : options_.headers) req.header.Set(k, v);
  req.header.Set("Content-Type", "application/x-protobuf");
  http::ClientOptions copts;
  copts.timeout = options_.timeout;
  copts.tls.ca_pem = options_.ca_pem;
  copts.tls.cert_pem = options_.client_cert_pem;
  copts.tls.key_pem = options_.client_key_pem;
  Result<http::Response> resp = http::Client(copts).Do(req);
  if (!resp) return Wrapf(resp.error(), "exporting spans: {}", resp.error());
  if (resp->status_code < 200 || resp->status_code > 299) {
    return Errorf("exporting spans: {} answered {}", options_.endpoint, resp->status);
  }
  return {};
}

namespace {

constexpr std::string_view kGrpcCodes[] = {
    "OK",        "CANCELLED",         "UNKNOWN",            "INVALID_ARGUMENT", "DEADLINE_EXCEEDED", "NOT_FOUND",
    "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION", "ABORTED",
    "OUT_OF_RANGE", "UNIMPLEMENTED",   "INTERNAL",           "UNAVAILABLE",      "DATA_LOSS",         "UNAUTHENTICATED",
};

}  // namespace

std::string GrpcFrame(std::string_view message, bool compressed) {
  std::string out;
  out.reserve(5 + message.size());
  out += static_cast<char>(compressed ? 1 : 0);
  const auto n = static_cast<uint32_t>(message.size());
  for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>(n >> shift);
  out.append(message);
  return out;
}

Error GrpcCallStatus(int http_status, const http::Header& header, const http::Header& trailer) {
  if (http_status != 200) return Errorf("HTTP status {}", http_status);
  const std::string_view type = header.Get("Content-Type");
  if (type != "application/grpc" && !type.starts_with("application/grpc+") && !type.starts_with("application/grpc;")) {
    return Errorf("response content type {:?} is not application/grpc", type);
  }
  const http::Header& from = trailer.Values("Grpc-Status").empty() ? header : trailer;
  const std::string_view status = from.Get("Grpc-Status");
  if (status.empty()) return Errorf("the response carries no grpc-status");
  int code = -1;
  auto [end, ec] = std::from_chars(status.data(), status.data() + status.size(), code);
  if (ec != std::errc() || end != status.data() + status.size() || code < 0) {
    return Errorf("malformed grpc-status {:?}", status);
  }
  if (code == 0) return {};
  const std::string_view raw = from.Get("Grpc-Message");
  Result<std::string> message = http::PathUnescape(raw);
  const std::string name = code < static_cast<int>(std::size(kGrpcCodes)) ? std::string(kGrpcCodes[code]) : "code";
  std::string text = fmt::format("gRPC status {} {}", code, name);
  if (!raw.empty()) text += ": " + (message ? *message : std::string(raw));
  return Errorf("{}", text);
}

Error OtlpGrpcExporter::Export(const std::vector<SpanData>& batch, const Attributes& resource) {
  if (batch.empty()) return {};
  Result<http::URL> url = http::ParseURL(options_.endpoint);
  if (!url) return Wrapf(url.error(), "exporting spans: {}", url.error());
  http::ClientRequest req;
  req.method = "POST";
  req.url = fmt::format("{}://{}{}", url->scheme, url->host, kGrpcTraceExportPath);
  std::string message = EncodeExportRequest(batch, resource, options_.scope_name, options_.scope_version);
  if (options_.gzip) {
    Result<std::string> z = Gzip(message);
    if (!z) return Wrapf(z.error(), "exporting spans: {}", z.error());
    message = std::move(*z);
    req.header.Set("Grpc-Encoding", "gzip");
  }
  req.body = GrpcFrame(message, options_.gzip);
  for (const auto& [k, v] : options_.headers) req.header.Set(k, v);
  req.header.Set("Content-Type", "application/grpc");
  req.header.Set("Te", "trailers");
  // The receiver learns the deadline; the client enforces it. The value has
  // at most eight digits, so a long one goes in seconds.
  const int64_t ms = options_.timeout.count();
  req.header.Set("Grpc-Timeout", ms <= 99999999 ? fmt::format("{}m", ms)
                                                : fmt::format("{}S", std::min<int64_t>(ms / 1000, 99999999)));
  http::ClientOptions copts;
  copts.timeout = options_.timeout;
  copts.http2 = true;
  copts.h2c = true;
  copts.tls.alpn = {"h2"};
  copts.tls.ca_pem = options_.ca_pem;
  copts.tls.cert_pem = options_.client_cert_pem;
  copts.tls.key_pem = options_.client_key_pem;
  Result<http::Response> resp = http::Client(copts).Do(req);
  if (!resp) return Wrapf(resp.error(), "exporting spans: {}", resp.error());
  if (resp->proto != "HTTP/2.0") return Errorf("exporting spans: {} answered over {}, not HTTP/2", req.url, resp->proto);
  if (Error err = GrpcCallStatus(resp->status_code, resp->header, resp->trailer)) {
    return Wrapf(err, "exporting spans: {} answered {}", req.url, err);
  }
  return {};
}

Error ConsoleExporter::Export(const std::vector<SpanData>& batch, const Attributes& resource) {
  for (const SpanData& s : batch) {
    const std::string line = fmt::format(
        R"({{"name":{},"trace_id":"{}","span_id":"{}","parent_span_id":"{}","kind":{},"start_unix_nano":{},)"
        R"("end_unix_nano":{},"status":{},"attributes":{},"resource":{}}})",
        JSONString(s.name), Hex(s.context.trace_id), Hex(s.context.span_id),
        IsZero(s.parent_span_id) ? std::string() : Hex(s.parent_span_id), static_cast<int>(s.kind),
        s.start_unix_nano, s.end_unix_nano, static_cast<int>(s.status), JSONAttributes(s.attributes),
        JSONAttributes(resource));
    std::fprintf(out_, "%s\n", line.c_str());
  }
  std::fflush(out_);
  return {};
}

}  // namespace orvak::otel
