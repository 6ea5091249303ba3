// The log append handler (`log_append`): adds one field to the request's
// access log entry: a literal, a placeholder's or variable's value, or the
// request or response body.
#pragma once

#include <string>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::logging {

// Module `http.handlers.log_append`.
class LogAppend final : public Module,
                        public JSONModule<LogAppend>,
                        public MiddlewareHandler,
                        public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string Key;
  std::string Value;
  // Add the field before the next handler runs (response bodies are
  // always added after it).
  bool Early = false;
  static const json::Record<LogAppend>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
  // log_append [<matcher>] [<]<key> <value>
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  // `captured` is the response body, or null when none was captured.
  void addLogField(http::Request& r, const std::string* captured) const;
};

// Registers the module and the log_append directive.
void Register();

}  // namespace orvak::modules::orvakhttp::logging
