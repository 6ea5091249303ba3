// Handlers for reverse_proxy's handle_response routes: copy_response writes
// the upstream's response, copy_response_headers copies its header fields.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::reverseproxy {

// Module `http.handlers.copy_response`.
class CopyResponseHandler final : public Module,
                                  public JSONModule<CopyResponseHandler>,
                                  public Provisioner,
                                  public MiddlewareHandler,
                                  public orvakconfig::orvakfile::Unmarshaler {
 public:
  // Kept as text so that it can hold a placeholder, expanded by ServeHTTP for each request. Empty
  // means no override; otherwise the expansion must be a decimal number from 100 to 999.
  WeakString StatusCode;
  static const json::Record<CopyResponseHandler>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  Context ctx_;
};

// Module `http.handlers.copy_response_headers`.
class CopyResponseHeadersHandler final : public Module,
                                         public JSONModule<CopyResponseHeadersHandler>,
                                         public Provisioner,
                                         public Validator,
                                         public MiddlewareHandler,
                                         public orvakconfig::orvakfile::Unmarshaler {
 public:
  // Names as configured, in any letter case. When not empty, only these fields are copied. It
  // cannot be combined with Exclude.
  std::vector<std::string> Include;
  // When not empty, the fields named here are held back and the others copied.
  std::vector<std::string> Exclude;
  static const json::Record<CopyResponseHeadersHandler>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Validate() override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  // Canonical forms of the names in Include, filled by Provision and only read while serving. A
  // name added to Include after that has no effect on filtering.
  std::set<std::string> includeMap;
  // The same for Exclude. At most one of the two sets has entries in a configuration that passes
  // Validate.
  std::set<std::string> excludeMap;
  Context ctx_;
};

}  // namespace orvak::modules::orvakhttp::reverseproxy
