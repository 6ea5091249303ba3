// The admin module `admin.api.pki`: an authority's names and certificates
// under "/pki/ca/<id>". Keys are never served.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/admin.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakpki/pki.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakpki {

struct caInfo {
  std::string id;
  std::string name;
  std::string root_common_name;
  std::string intermediate_common_name;
  std::string root_certificate;
  std::string intermediate_certificate;
  static const json::Record<caInfo>& JsonFields();
};

class adminAPI final : public Module, public Provisioner, public AdminRouter {
 public:
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  std::vector<AdminRoute> Routes() override;

 private:
  http::Task<Error> handleAPIEndpoints(http::ResponseWriter& w, http::Request& r);
  http::Task<Error> handleCA(http::ResponseWriter& w, http::Request& r, bool certificates);
  Result<std::shared_ptr<CA>> getCAFromAPIRequestPath(const http::Request& r);

  WeakContext ctx_;
  Logger log_;
  std::shared_ptr<Module> pkiApp_;  // null when the configuration has none
  // Two first requests for an unconfigured default authority must not
  // both generate one into the same storage.
  std::mutex provision_mu_;
};

}  // namespace orvak::modules::orvakpki
