// Span exporters: OTLP over HTTP with protobuf bodies, the console, and
// none; and the hand-written protobuf encoding of an export request.
#pragma once

#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/otel/trace.h"

namespace orvak::otel {

// ExportTraceServiceRequest with one ResourceSpans of one ScopeSpans.
std::string EncodeExportRequest(const std::vector<SpanData>& spans, const Attributes& resource,
                                std::string_view scope_name, std::string_view scope_version);

struct OtlpHttpOptions {
  std::string endpoint;  // the full URL of the traces path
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
  explicit OtlpHttpExporter(OtlpHttpOptions options) : options_(std::move(options)) {}
  Error Export(const std::vector<SpanData>& batch, const Attributes& resource) override;
  const OtlpHttpOptions& options() const { return options_; }

 private:
  OtlpHttpOptions options_;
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
