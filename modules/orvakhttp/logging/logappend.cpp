/*
 * Runs the rest of the handler chain and puts one configured field into the request's extra log
 * fields, either before or after that run. UnmarshalOrvakfile or the JSON record fills the
 * configuration, ServeHTTP picks the moment, and addLogField works out the value. When the
 * response body is wanted, the chain writes into a buffer, which is logged first and sent to the
 * real writer afterwards.
 */
#include "modules/orvakhttp/logging/logappend.h"

#include <algorithm>

#include "core/replacer_log.h"
#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/responsewriter.h"
#include "modules/orvakhttp/vars.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/base/base64.h"

namespace orvak::modules::orvakhttp::logging {

namespace {

constexpr std::string_view kRequestBody = "{http.request.body}";
constexpr std::string_view kRequestBodyBase64 = "{http.request.body_base64}";
constexpr std::string_view kResponseBody = "{http.response.body}";
constexpr std::string_view kResponseBodyBase64 = "{http.response.body_base64}";

// True for text that starts with an opening brace, ends with a closing one and holds no second
// opening brace. "{a.b}" passes, while "{a.b}-{c.d}" does not and is later tried as a variable
// name, then logged as it stands.
bool isSinglePlaceholder(std::string_view v) {
  return v.size() >= 2 && v.front() == '{' && v.back() == '}' && std::count(v.begin(), v.end(), '{') == 1;
}

std::string placeholderName(std::string_view v) {
  while (!v.empty() && (v.front() == '{' || v.front() == '}')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '{' || v.back() == '}')) v.remove_suffix(1);
  return std::string(v);
}

}  // namespace

const json::Record<LogAppend>& LogAppend::JsonFields() {
  static const json::Record<LogAppend> r{
      json::Field("key", &LogAppend::Key, json::kOmitEmpty),
      json::Field("value", &LogAppend::Value, json::kOmitEmpty),
      json::Field("early", &LogAppend::Early, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo LogAppend::OrvakModule() const {
  return {"http.handlers.log_append", [] { return std::make_unique<LogAppend>(); }};
}

Task<orvak::Error> LogAppend::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  // The request body is read before the next handler consumes it.
  const bool early = Early || Value == kRequestBody || Value == kRequestBodyBase64;
  const bool needsResponse = Value == kResponseBody || Value == kResponseBodyBase64;
  if (!needsResponse) {
    if (early) addLogField(r, nullptr);
    orvak::Error err = co_await next.ServeHTTP(w, r);
    if (!early) addLogField(r, nullptr);
    co_return err;
  }

  // Declared before the recorder, which is given its address, so that the buffer is destroyed
  // after it.
  std::string buf;
  std::unique_ptr<ResponseRecorder> rec = NewResponseRecorder(w, &buf, [](int, const http::Header&) { return true; });
  orvak::Error err = co_await next.ServeHTTP(*rec, r);
  if (!rec->Buffered()) co_return err;
  addLogField(r, &buf);
  // A handler that failed before writing anything leaves the answer to the
  // server's error handling, which a written 200 would pre-empt.
  if (err && rec->Status() == 0 && buf.empty()) co_return err;
  if (orvak::Error werr = co_await rec->WriteResponse()) co_return werr;
  co_return err;
}

void LogAppend::addLogField(http::Request& r, const std::string* captured) const {
  ExtraLogFields* fields = ExtraLogFieldsOf(r);
  if (!fields) return;
  // The two response body names are tested first because they also pass isSinglePlaceholder and
  // would otherwise be looked up in the replacer.
  if (Value == kResponseBody) {
    fields->Add(String(Key, captured ? *captured : std::string()));
    return;
  }
  if (Value == kResponseBodyBase64) {
    fields->Add(String(Key, captured ? Base64Encode(*captured) : std::string()));
    return;
  }
  if (isSinglePlaceholder(Value)) {
    std::shared_ptr<Replacer> repl = ReplacerOf(r);
    // An unknown placeholder, or a request without a replacer, still adds the field, with an empty
    // value.
    auto [value, known] = repl ? repl->Get(placeholderName(Value)) : std::pair<ReplacerValue, bool>{};
    fields->Add(ReplacerValueLogField(Key, known ? value : ReplacerValue()));
    return;
  }
  // A configured text that names a request variable logs that variable's value; the text itself is
  // logged only when no such variable exists.
  if (const VarMap* vars = VarsOf(r.ctx)) {
    if (auto it = vars->find(Value); it != vars->end()) {
      fields->Add(ReplacerValueLogField(Key, it->second));
      return;
    }
  }
  fields->Add(String(Key, Value));
}

orvak::Error LogAppend::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the directive name
  if (!d.NextArg()) return d.ArgErr();
  Key = d.Val();
  if (!d.NextArg()) return d.ArgErr();
  Value = d.Val();
  // A key written as "<id" becomes "id" with Early set. A lone "<" stays an ordinary key, as
  // removing it would leave no name.
  if (Key.size() > 1 && Key.starts_with('<')) {
    Early = true;
    Key.erase(0, 1);
  }
  return {};
}

void Register() { orvakconfig::httporvakfile::RegisterHandlerModule<LogAppend>("log_append"); }

}  // namespace orvak::modules::orvakhttp::logging
