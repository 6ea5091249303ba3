// Span exporters: OTLP over HTTP with protobuf bodies, OTLP over gRPC, the
// console, and none; and the hand-written protobuf encoding of an export
// request.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/header.h"
#include "platform/otel/trace.h"

namespace orvak::otel {

// ExportTraceServiceRequest with one ResourceSpans of one ScopeSpans.
std::string EncodeExportRequest(const std::vector<SpanData>& spans, const Attributes& resource,
                                std::string_view scope_name, std::string_view scope_version);

struct OtlpOptions {
  // Over HTTP the full URL of the traces path; over gRPC the receiver's
  // URL, whose path is replaced by the service method's.
  std::string endpoint;
  std::map<std::string, std::string> headers;
  std::chrono::milliseconds timeout{10000};
  bool gzip = false;  // compress request bodies
  // For an https:// endpoint, PEM text: the roots that verify the receiver
  // in the place of the system's, and a client certificate chain with its
  // key for receivers that ask for one.
  std::string ca_pem;
  std::string client_cert_pem;
  std::string client_key_pem;
  std::string scope_name = "orvak";
  std::string scope_version;
};

// POSTs each batch as application/x-protobuf; a status outside 2xx is an
// error. Called from the batch processor's thread only.
class OtlpHttpExporter final : public SpanExporter {
 public:
  explicit OtlpHttpExporter(OtlpOptions options) : options_(std::move(options)) {}
  Error Export(const std::vector<SpanData>& batch, const Attributes& resource) override;
  const OtlpOptions& options() const { return options_; }

 private:
  OtlpOptions options_;
};

inline constexpr std::string_view kGrpcTraceExportPath = "/opentelemetry.proto.collector.trace.v1.TraceService/Export";

// One length-prefixed gRPC message: the compressed flag, the length in four
// big-endian bytes, the message.
std::string GrpcFrame(std::string_view message, bool compressed);

// The outcome of a unary gRPC call from its HTTP status, response header
// and trailer: grpc-status in the trailer, or in the header of a response
// that has trailers only. A status other than 0 (OK) is an error naming its
// code and the percent-decoded grpc-message.
Error GrpcCallStatus(int http_status, const http::Header& header, const http::Header& trailer);

// Calls TraceService/Export over HTTP/2 (h2c for http://, TLS with ALPN h2
// for https://) with each batch. Called from the batch processor's thread
// only.
class OtlpGrpcExporter final : public SpanExporter {
 public:
  explicit OtlpGrpcExporter(OtlpOptions options) : options_(std::move(options)) {}
  Error Export(const std::vector<SpanData>& batch, const Attributes& resource) override;
  const OtlpOptions& options() const { return options_; }

 private:
  OtlpOptions options_;
};

// One JSON object per span on `out`.
class ConsoleExporter final : public SpanExporter {
 public:
  explicit ConsoleExporter(std::FILE* out = stdout) : out_(out) {}
  Error Export(const std::vector<SpanData>& batch, const Attributes& resource) override;

 private:
  std::FILE* out_;
};

// Drops every span.
class NoneExporter final : public SpanExporter {
 public:
  Error Export(const std::vector<SpanData>&, const Attributes&) override { return {}; }
};

}  // namespace orvak::otel
