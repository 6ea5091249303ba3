/*
 * Chooses the loggers that a request's entry goes to and turns requests, headers, TLS state and
 * errors into log fields. wrapLogger takes its names from a request variable or, through
 * getLoggerHosts, from the host map, and derives a child logger for each. The request form nests
 * the header and TLS forms and hands its credentials flag down to the headers. Host lookup and
 * MatchWildcard share the same left-to-right label replacement, but only the latter ignores case.
 * The only state kept between calls is the extra field list, which lives in the request's context.
 */
#include "modules/orvakhttp/accesslog.h"

#include <openssl/bn.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>

#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/vars.h"
#include "platform/http/url.h"
#include "platform/net/addr.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp {

// ---- StringArray ----

orvak::Error StringArray::UnmarshalJSON(std::string_view raw) {
  Result<json::Value> v = json::Parse(raw);
  if (!v) return v.error();
  // A lone string becomes a list of one, so "a" and ["a"] decode to the same value.
  if (v->is_string()) {
    assign({v->AsString()});
    return {};
  }
  if (v->is_array()) {
    // Collected aside and assigned only when complete: for ["a",1] the error returns before
    // assign, and the previous contents stay as they were.
    std::vector<std::string> out;
    out.reserve(v->array().size());
    for (const json::Value& e : v->array()) {
      if (!e.is_string()) return orvak::Error::New("unsupported type");
      out.push_back(e.AsString());
    }
    assign(out.begin(), out.end());
    return {};
  }
  return orvak::Error::New("unsupported type");
}

// The output is an array even for one element, so a value read as "a" is written back as ["a"].
void StringArray::MarshalJSON(json::Writer& w) const {
  w.BeginArray();
  for (const std::string& s : *this) w.String(s);
  w.EndArray();
}

// ---- ServerLogConfig ----

const json::Record<ServerLogConfig>& ServerLogConfig::JsonFields() {
  static const json::Record<ServerLogConfig> r{
      json::Field("default_logger_name", &ServerLogConfig::default_logger_name, json::kOmitEmpty),
      json::Field("logger_names", &ServerLogConfig::logger_names, json::kOmitEmpty),
      json::Field("skip_hosts", &ServerLogConfig::skip_hosts, json::kOmitEmpty),
      json::Field("skip_unmapped_hosts", &ServerLogConfig::skip_unmapped_hosts, json::kOmitEmpty),
      json::Field("should_log_credentials", &ServerLogConfig::should_log_credentials, json::kOmitEmpty),
      json::Field("trace", &ServerLogConfig::trace, json::kOmitEmpty),
  };
  return r;
}

std::string HostWithoutPort(std::string_view host) {
  if (auto hp = net::SplitHostPort(host)) return std::move(hp->host);
  return std::string(host);
}

namespace {

Logger NamedOrSelf(const Logger& logger, std::string_view name) {
  return name.empty() ? logger : logger.Named(name);
}

// Splits at every "." (empty labels kept, so joining gives the text back).
std::vector<std::string> Labels(std::string_view host) {
  // The piece after the last dot is added before the loop ends, so the result has at least one
  // label: "a..b" gives "a", "", "b", and an empty host gives one empty label.
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    labels.emplace_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return labels;
}

std::string Join(const std::vector<std::string>& labels) {
  std::string out;
  for (size_t i = 0; i < labels.size(); ++i) {
    if (i) out += '.';
    out += labels[i];
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // Equal sizes are required first, so the length given to strncasecmp fits both views, which need
  // not end in a NUL. The empty test keeps a view without data from reaching it.
  return a.size() == b.size() && (a.empty() || strncasecmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace

std::shared_ptr<ServerLogConfig> ServerLogConfig::clone() const {
  // Settings are copied one by one, so a new member must be added here to reach the copy; trace
  // stays at its default, false.
  auto c = std::make_shared<ServerLogConfig>();
  c->default_logger_name = default_logger_name;
  c->logger_names = logger_names;
  c->skip_hosts = skip_hosts;
  c->skip_unmapped_hosts = skip_unmapped_hosts;
  c->should_log_credentials = should_log_credentials;
  return c;
}

std::vector<std::string> ServerLogConfig::getLoggerHosts(std::string_view host) const {
  if (auto it = logger_names.find(std::string(host)); it != logger_names.end()) return it->second;
  std::vector<std::string> labels = Labels(host);
  // Stars pile up, since each changed label stays changed: a.b.example.com tries *.b.example.com,
  // *.*.example.com, *.*.*.com and *.*.*.*. A key *.example.com therefore does not cover it. Empty
  // labels are left alone.
  for (std::string& label : labels) {
    if (label.empty()) continue;
    label = "*";
    if (auto it = logger_names.find(Join(labels)); it != logger_names.end()) return it->second;
  }
  return {default_logger_name};
}

std::vector<Logger> ServerLogConfig::wrapLogger(const Logger& logger, const http::Request& r) const {
  std::vector<Logger> out;
  ReplacerValue names = GetVar(r.ctx, "access_logger_names");
  // Used only when the variable holds a list of strings; an absent value or another type falls
  // through to the host map. An empty list counts as an answer and gives no loggers.
  if (const auto* list = names.Get<std::vector<std::string>>()) {
    for (const std::string& name : *list) out.push_back(NamedOrSelf(logger, name));
    return out;
  }
  for (const std::string& name : getLoggerHosts(HostWithoutPort(r.host))) out.push_back(NamedOrSelf(logger, name));
  return out;
}

bool MatchWildcard(std::string_view subject, std::string_view pattern) {
  if (EqualFold(subject, pattern)) return true;
  // From here on the subject is compared with at least one label turned into "*", so a pattern
  // without a star can no longer match.
  if (pattern.find('*') == std::string_view::npos) return false;
  std::vector<std::string> labels = Labels(subject);
  for (std::string& label : labels) {
    if (label.empty()) continue;
    label = "*";
    if (EqualFold(Join(labels), pattern)) return true;
  }
  return false;
}

// ---- error log values ----

ErrLogValues errLogValues(const orvak::Error& err) {
  ErrLogValues v;
  // As also finds a handler error wrapped in another one. When none is found, status keeps its
  // default of 500.
  if (const HandlerError* he = err.As<HandlerError>()) {
    v.status = he->StatusCode;
    // Without an inner error the text comes from err, which includes what any wrapping added.
    v.msg = he->Err ? he->Err.message() : err.message();
    // The values are captured by copy because he points into err, and the function may be called
    // after err is gone.
    v.fields = [status = he->StatusCode, id = he->ID, trace = he->Trace] {
      return std::vector<LogField>{Int("status", status), String("err_id", id), String("err_trace", trace)};
    };
  } else {
    v.msg = err.message();
    v.fields = [err] { return std::vector<LogField>{ErrorField(err)}; };
  }
  return v;
}

// ---- ExtraLogFields ----

void ExtraLogFields::Add(LogField field) { fields_.push_back(std::move(field)); }

void ExtraLogFields::Set(LogField field) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const LogField& f) { return f.key == field.key; });
  if (it != fields_.end()) {
    *it = std::move(field);
  } else {
    fields_.push_back(std::move(field));
  }
}

ExtraLogFields* ExtraLogFieldsOf(const http::Request& r) {
  const auto* p = r.ctx.Get<std::shared_ptr<ExtraLogFields>>(ExtraLogFieldsCtxKey);
  // Null both when the key is absent and when the stored shared_ptr is empty. The pointer is
  // borrowed: the context keeps the ownership.
  return p ? p->get() : nullptr;
}

// ---- loggable values ----

LogField LoggableHTTPHeader::MarshalLogObject(std::string key) const {
  std::vector<LogField> members;
  if (header) {
    for (const http::HeaderField& f : *header) {
      // Groups repeated headers under one member, in order of first appearance, so two Cookie
      // lines give one array of two values. Names are compared exactly here.
      auto it = std::find_if(members.begin(), members.end(), [&](const LogField& m) { return m.key == f.name; });
      if (it == members.end()) {
        members.push_back(Strings(f.name, {}));
        // push_back may move the elements, so the iterator has to be taken again before it is used
        // below.
        it = members.end() - 1;
      }
      it->strings.push_back(f.value);
    }
  }
  // One "REDACTED" replaces the whole array, which also hides how many values there were. The name
  // comparison ignores case, as a header may be stored in lower case.
  if (!ShouldLogCredentials) {
    for (LogField& m : members) {
      if (EqualFold(m.key, "Cookie") || EqualFold(m.key, "Set-Cookie") || EqualFold(m.key, "Authorization") ||
          EqualFold(m.key, "Proxy-Authorization")) {
        m.strings = {"REDACTED"};
      }
    }
  }
  return Object(std::move(key), std::move(members));
}

LogField LoggableStringArray::MarshalLogArray(std::string key) const {
  return Strings(std::move(key), strings ? *strings : std::vector<std::string>{});
}

LogField LoggableHTTPRequest::MarshalLogObject(std::string key) const {
  std::vector<LogField> members;
  if (!request) return Object(std::move(key), {});
  const http::Request& r = *request;
  // Starts from the whole address, so one that does not split, such as a Unix socket path, is
  // logged as remote_ip with an empty remote_port.
  std::string ip = r.remote_addr, port;
  if (auto hp = net::SplitHostPort(r.remote_addr)) {
    ip = std::move(hp->host);
    port = std::move(hp->port);
  }
  members.push_back(String("remote_ip", std::move(ip)));
  members.push_back(String("remote_port", std::move(port)));
  ReplacerValue client_ip = GetVar(r.ctx, "client_ip");
  if (const auto* s = client_ip.Get<std::string>()) members.push_back(String("client_ip", *s));
  members.push_back(String("proto", r.proto));
  members.push_back(String("method", r.method));
  members.push_back(String("host", r.host));
  members.push_back(String("uri", r.request_uri));
  members.push_back(LoggableHTTPHeader{&r.header, ShouldLogCredentials}.MarshalLogObject("headers"));
  if (!r.transfer_encoding.empty()) {
    members.push_back(LoggableStringArray{&r.transfer_encoding}.MarshalLogArray("transfer_encoding"));
  }
  if (r.tls) members.push_back(LoggableTLSConnState{r.tls.get()}.MarshalLogObject("tls"));
  return Object(std::move(key), std::move(members));
}

LogField LoggableTLSConnState::MarshalLogObject(std::string key) const {
  std::vector<LogField> members;
  if (!state) return Object(std::move(key), {});
  members.push_back(Bool("resumed", state->did_resume));
  members.push_back(Uint("version", state->version));
  members.push_back(Uint("cipher_suite", state->cipher_suite));
  members.push_back(String("proto", state->negotiated_protocol));
  members.push_back(String("server_name", state->server_name));
  members.push_back(Bool("ech", false));
  // Looks at the first certificate only. Both client members are added even if it cannot be
  // parsed, with an empty name and "<nil>" as the serial.
  if (!state->peer_certificates.empty()) {
    const std::string& der = state->peer_certificates.front();
    // d2i_X509 advances the pointer it is given, hence the separate p.
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())), &X509_free);
    std::string cn;
    std::string serial = "<nil>";
    if (cert) {
      X509_NAME* subject = X509_get_subject_name(cert.get());
      // Starting at -1 searches from the first entry, so the first common name wins; a negative
      // result means there is none.
      const int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
      if (at >= 0) {
        unsigned char* utf8 = nullptr;
        const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
        if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
        OPENSSL_free(utf8);
      }
      // Serial numbers can exceed 64 bits, so the decimal text is made through a BIGNUM. Both the
      // number and its text are allocated and must be freed here.
      if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr)) {
        char* dec = BN_bn2dec(bn);
        if (dec) serial = dec;
        OPENSSL_free(dec);
        BN_free(bn);
      }
    }
    members.push_back(String("client_common_name", std::move(cn)));
    members.push_back(String("client_serial", std::move(serial)));
  }
  return Object(std::move(key), std::move(members));
}

}  // namespace orvak::modules::orvakhttp
