// The `pki` app: the local certificate authorities by ID, a default one
// named "local", trust installation at start and one maintenance task per
// authority that keeps its intermediate fresh.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "core/orvak.h"
#include "modules/orvakpki/ca.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakpki {

class PKI : public Module, public JSONModule<PKI>, public Provisioner, public orvak::App {
 public:
  std::map<std::string, std::shared_ptr<CA>> certificate_authorities;
  static const json::Record<PKI>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error Start() override;
  Error Stop() override;

  Error ProvisionDefaultCA(Context& ctx);
  Result<std::shared_ptr<CA>> GetCA(Context& ctx, std::string_view id);

  // One pass over every authority; failures are logged and the pass goes on.
  void renewCerts();

 private:
  WeakContext ctx_;
  Logger log_;
};

void Register();

}  // namespace orvak::modules::orvakpki
