// Access and error logging of a server: the `logs` settings with the choice
// of loggers per host, the loggable forms of a request and its headers (with
// credentials redacted), the per-request extra fields, and the values of an
// error's log entry.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"
#include "platform/base/error.h"
#include "platform/http/header.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp {

// A list of strings whose JSON is one string or an array of strings.
struct StringArray : std::vector<std::string> {
  using std::vector<std::string>::vector;
  orvak::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(json::Writer& w) const;
};

// A server's `logs` member.
struct ServerLogConfig {
  std::string default_logger_name;
  std::map<std::string, StringArray> logger_names;
  std::vector<std::string> skip_hosts;
  bool skip_unmapped_hosts = false;
  bool should_log_credentials = false;
  bool trace = false;
  static const json::Record<ServerLogConfig>& JsonFields();

  // The loggers a request's entry goes to: those the request variable
  // `access_logger_names` names, else those mapped to its host. An empty
  // name is `logger` itself, any other its child of that name.
  std::vector<Logger> wrapLogger(const Logger& logger, const http::Request& r) const;
  // The logger names of a host without port: its own entry, else the first
  // entry found with its labels turned into "*" from the left, else the
  // default name.
  std::vector<std::string> getLoggerHosts(std::string_view host) const;
  // A copy for another server: every setting but `trace`.
  std::shared_ptr<ServerLogConfig> clone() const;
};

// True when subject and pattern are equal ignoring case, or when replacing
// the subject's labels by "*", one more at a time from the left, makes them
// so.
bool MatchWildcard(std::string_view subject, std::string_view pattern);

// The host of a Host value: without its port when it has one.
std::string HostWithoutPort(std::string_view host);

// The status, message and fields of a handler error's log entry. The
// fields are built on demand, so a dropped entry costs nothing.
struct ErrLogValues {
  int status = 500;
  std::string msg;
  std::function<std::vector<LogField>()> fields;
};
ErrLogValues errLogValues(const orvak::Error& err);

// Extra fields of one request's log entries; handlers of the request add to
// them in turn (no lock).
class ExtraLogFields {
 public:
  // Appends, even when the key is already present.
  void Add(LogField field);
  // Replaces the first field with the same key in place, else appends.
  void Set(LogField field);
  const std::vector<LogField>& fields() const { return fields_; }
  void Clear() { fields_.clear(); }

 private:
  std::vector<LogField> fields_;
};

// The request's extra log fields (stored under ExtraLogFieldsCtxKey as a
// shared_ptr), or null.
ExtraLogFields* ExtraLogFieldsOf(const http::Request& r);

// The header map as an object of arrays, credential headers redacted unless
// ShouldLogCredentials.
struct LoggableHTTPHeader {
  const http::Header* header = nullptr;
  bool ShouldLogCredentials = false;
  LogField MarshalLogObject(std::string key) const;
};

struct LoggableStringArray {
  const std::vector<std::string>* strings = nullptr;
  LogField MarshalLogArray(std::string key) const;
};

// A TLS connection's state: version, suite, ALPN, server name, and the
// client certificate's common name and serial when it sent one.
struct LoggableTLSConnState {
  const tls::ConnectionState* state = nullptr;
  LogField MarshalLogObject(std::string key) const;
};

// A request as received: addresses, client IP, protocol line, headers, TLS.
struct LoggableHTTPRequest {
  const http::Request* request = nullptr;
  bool ShouldLogCredentials = false;
  LogField MarshalLogObject(std::string key) const;
};

}  // namespace orvak::modules::orvakhttp
