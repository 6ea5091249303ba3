// Network proxy modules (`orvak.network_proxy.*`): which forward proxy an
// outbound HTTP client uses for a request.
#pragma once

#include <string>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "core/proxyfunc.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::network {

// Module `orvak.network_proxy.url`: a fixed proxy URL, or one made per
// request from placeholders.
class ProxyFromURL final : public Module,
                           public JSONModule<ProxyFromURL>,
                           public Provisioner,
                           public Validator,
                           public ProxyFuncProducer,
                           public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string URL;
  static const json::Record<ProxyFromURL>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error Validate() override;
  ::orvak::ProxyFunc ProxyFunc() const override;
  // network_proxy url <url>
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 private:
  Context ctx;
  Logger logger;
};

// Module `orvak.network_proxy.none`: no proxy.
class ProxyFromNone final : public Module,
                            public JSONModule<ProxyFromNone>,
                            public ProxyFuncProducer,
                            public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<ProxyFromNone>& JsonFields();
  ModuleInfo OrvakModule() const override;
  ::orvak::ProxyFunc ProxyFunc() const override { return nullptr; }
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser&) override { return {}; }
};

void Register();

}  // namespace orvak::modules::network
