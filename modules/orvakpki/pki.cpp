#include "modules/orvakpki/pki.h"

#include <cstdio>
#include <exception>

#include <mutex>

#include "modules/orvakpki/admin.h"
#include "modules/orvakpki/internal_issuer.h"
#include "platform/async/blocking_pool.h"
#include "platform/async/runtime.h"
#include "platform/async/task.h"

namespace orvak::modules::orvakpki {

namespace {

async::Task<void> maintenanceForCA(Context ctx, std::shared_ptr<CA> ca, Logger app_log) {
  std::chrono::nanoseconds interval = ca->maintenance_interval.ToChrono();
  if (interval <= std::chrono::nanoseconds::zero()) interval = kDefaultMaintenanceInterval;
  try {
    for (;;) {
      const bool slept = co_await async::Sleep(interval);
      if (!slept || ctx.Done()) co_return;
      // Errors of the periodic passes are dropped; the next tick tries again.
      co_await async::Blocking().Run([&] { return ca->renewCerts(app_log); });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "[PANIC] PKI maintenance for CA %s: %s\n", ca->ID().c_str(), e.what());
  } catch (...) {
    std::fprintf(stderr, "[PANIC] PKI maintenance for CA %s: unknown exception\n", ca->ID().c_str());
  }
}

}  // namespace

const json::Record<PKI>& PKI::JsonFields() {
  static const json::Record<PKI> r{
      json::Field("certificate_authorities", &PKI::certificate_authorities, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo PKI::OrvakModule() const {
  return {"pki", [] { return std::make_unique<PKI>(); }};
}

Error PKI::Provision(Context& ctx) {
  ctx_ = WeakContext(ctx);
  log_ = ctx.Logger(this);
  for (auto& [id, ca] : certificate_authorities) {
    if (!ca) ca = std::make_shared<CA>();
    if (Error err = ca->Provision(ctx, id, log_)) return Wrapf(err, "provisioning CA '{}': {}", id, err);
  }
  if (certificate_authorities.empty()) {
    if (Error err = ProvisionDefaultCA(ctx)) return Wrapf(err, "provisioning CA '{}': {}", kDefaultCAID, err);
  }
  return {};
}

Error PKI::ProvisionDefaultCA(Context& ctx) {
  auto ca = std::make_shared<CA>();
  certificate_authorities[std::string(kDefaultCAID)] = ca;
  return ca->Provision(ctx, kDefaultCAID, log_);
}

Result<std::shared_ptr<CA>> PKI::GetCA(Context& ctx, std::string_view id) {
  if (auto it = certificate_authorities.find(std::string(id)); it != certificate_authorities.end()) return it->second;
  if (id == kDefaultCAID) {
    if (Error err = ProvisionDefaultCA(ctx)) return Fail(Wrapf(err, "failed to provision default CA: {}", err));
    return certificate_authorities.at(std::string(kDefaultCAID));
  }
  return Fail(Errorf("no certificate authority configured with id: {}", id));
}

Error PKI::Start() {
  for (auto& [id, ca] : certificate_authorities) {
    if (!ca->install_trust || *ca->install_trust) {
      if (Error err = ca->installRoot()) {
        ca->log().Error("failed to install root certificate",
                        {ErrorField(err), String("certificate_file", ca->rootCertPath())});
      }
    } else {
      ca->log().Info("root certificate trust store installation disabled; unconfigured clients may show warnings",
                     {String("path", ca->rootCertPath())});
    }
  }
  renewCerts();
  const Context ctx = ctx_.Lock();
  for (auto& [id, ca] : certificate_authorities) ctx.Spawn(maintenanceForCA(ctx, ca, log_));
  return {};
}

Error PKI::Stop() { return {}; }

void PKI::renewCerts() {
  for (auto& [id, ca] : certificate_authorities) {
    if (Error err = ca->renewCerts(log_)) {
      log_.Error("renewing intermediate certificates", {ErrorField(err), String("ca", id)});
    }
  }
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule<PKI>();
    RegisterModule<InternalIssuer>();
    RegisterModule<adminAPI>();
  });
}

}  // namespace orvak::modules::orvakpki
