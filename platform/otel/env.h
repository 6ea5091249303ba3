// Tracing set up from the standard OTEL_* environment variables.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/otel/propagation.h"
#include "platform/otel/trace.h"

namespace orvak::otel {

// The exporter OTEL_TRACES_EXPORTER names: otlp (the default; OTLP over
// HTTP with protobuf, or over gRPC when the protocol variables say grpc;
// endpoint, headers, timeout, compression and, for an
// https:// endpoint, the roots and client certificate files from the
// OTEL_EXPORTER_OTLP_* variables), console or none. `scope_version` is the
// instrumentation scope's version in OTLP requests.
Result<std::unique_ptr<SpanExporter>> NewExporterFromEnv(const std::string& scope_version);

// From OTEL_BSP_SCHEDULE_DELAY, OTEL_BSP_EXPORT_TIMEOUT (milliseconds),
// OTEL_BSP_MAX_QUEUE_SIZE and OTEL_BSP_MAX_EXPORT_BATCH_SIZE; a value that
// is not a positive integer keeps the default.
BatchOptions BatchOptionsFromEnv();

// service.name (OTEL_SERVICE_NAME, else from OTEL_RESOURCE_ATTRIBUTES, else
// "unknown_service:orvak"), the attributes of OTEL_RESOURCE_ATTRIBUTES and
// the telemetry.sdk.* attributes.
Attributes ResourceFromEnv();

// `over` merged onto `base`: its attributes win.
Attributes MergeResource(Attributes base, const Attributes& over);

// The propagators of OTEL_PROPAGATORS (see PropagatorsFromList).
std::unique_ptr<CompositePropagator> PropagatorsFromEnv(std::vector<std::string>* unknown);

// "k1=v1,k2=v2" with percent-encoded keys and values; malformed members
// are skipped.
std::vector<std::pair<std::string, std::string>> ParseKeyValueList(std::string_view list);

}  // namespace orvak::otel
