// The handlers that answer with a fixed response (`static_response`) or
// fail the request with a fixed error (`error`).
#pragma once

#include <map>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "orvakconfig/orvakfile/adapter.h"

namespace orvak::modules::orvakhttp {

class StaticResponse final : public Module,
                             public JSONModule<StaticResponse>,
                             public Provisioner,
                             public MiddlewareHandler,
                             public orvakconfig::orvakfile::Unmarshaler {
 public:
  // May hold placeholders; empty means 200, or in error routes the status
  // of the error being handled.
  WeakString status_code;
  // Names and values may hold placeholders.
  std::map<std::string, std::vector<std::string>> headers;
  // May hold placeholders (unknown ones stay as written).
  std::string body;
  // Close the connection after the response.
  bool close = false;
  // Drop the connection without any response.
  bool abort = false;
  static const json::Record<StaticResponse>& JsonFields();

  ModuleInfo OrvakModule() const override;
  // Prepares what holds no placeholder once, instead of per request.
  orvak::Error Provision(Context& ctx) override;
  // Calls next only after a 103 (Early Hints), so that the final response
  // follows the hints. An abort ends the response with an error of kind
  // http::kAbortHandler, which the server passes on without error handling.
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
  // respond [<body>] [<status>] { body <text>; close }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  // Set by Provision when neither the headers nor the body hold a
  // placeholder: the header fields in canonical form and the body's
  // Content-Type, ready to copy.
  bool fixed_ = false;
  std::vector<std::pair<std::string, std::vector<std::string>>> fixed_headers_;
  std::string fixed_type_;
  // Whether the fixed fields leave a Content-Type, or the request's decides.
  enum class TypeState { kFromRequest, kPresent, kAbsent };
  TypeState fixed_type_state_ = TypeState::kFromRequest;
};

class StaticError final : public Module,
                          public JSONModule<StaticError>,
                          public MiddlewareHandler,
                          public orvakconfig::orvakfile::Unmarshaler {
 public:
  // The message; may hold placeholders (unknown ones stay as written).
  std::string error;
  // May hold placeholders; empty means 500.
  WeakString status_code;
  static const json::Record<StaticError>& JsonFields();

  ModuleInfo OrvakModule() const override;
  // Always fails the request with a HandlerError; writes nothing.
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
  // error [<message>] [<status>] { message <text> }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

}  // namespace orvak::modules::orvakhttp
