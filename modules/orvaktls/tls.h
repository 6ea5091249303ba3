// The `tls` app: loads the certificates the operator supplies into the
// process-wide certificate cache (kept across reloads), owns the
// certificate-manager configuration that caches them, and bridges the
// manager's events to the events app.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "core/orvak.h"
#include "modules/orvaktls/certloaders.h"
#include "modules/orvaktls/policies.h"
#include "platform/json/fields.h"
#include "tolvane/cache.h"
#include "tolvane/certmanager.h"

namespace orvak::modules::orvaktls {

struct CertCacheOptions {
  int capacity = 0;
  static const json::Record<CertCacheOptions>& JsonFields();
};

inline constexpr int kDefaultCacheCapacity = 10000;

class TLS final : public Module,
                  public JSONModule<TLS>,
                  public Provisioner,
                  public Validator,
                  public orvak::App,
                  public CleanerUpper {
 public:
  json::ModuleMap certificates;  // tls.certificates
  std::shared_ptr<CertCacheOptions> cache;
  bool disable_ocsp_stapling = false;
  bool disable_storage_check = false;
  bool disable_storage_clean = false;
  std::vector<std::string> resolvers;
  static const json::Record<TLS>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error Validate() override;
  Error Start() override;
  Error Stop() override;
  Error Cleanup() override;

  // The configuration that manages a name. Until automation policies
  // exist, every name gets the app's own.
  std::shared_ptr<tolvane::Config> getConfigForName(std::string_view name) const;
  // Whether a cached certificate this app loaded or manages names exactly
  // the subject.
  bool HasCertificateForSubject(std::string_view subject) const;
  // Emits the certificate manager's event through the events app, this
  // app its origin; the error of a handler that aborted it.
  Error onEvent(const tolvane::Context& ctx, std::string_view event, const tolvane::EventData& data) const;

  const std::set<std::string>& loaded() const { return loaded_; }

 private:
  WeakContext ctx_;  // the configuration owns this app
  Logger logger_;
  std::shared_ptr<EventEmitter> events_;
  std::vector<CertificateLoader*> certificateLoaders_;
  std::vector<std::shared_ptr<Module>> loaderModules_;
  std::set<std::string> loaded_;
  std::shared_ptr<tolvane::Config> config_;
};

// The one certificate cache of the process; null before the first tls app
// is provisioned and after the last is cleaned up.
std::shared_ptr<tolvane::Cache> GlobalCertCache();

// The certificate manager's logging through a core logger.
std::shared_ptr<const tolvane::Logger> TolvaneLogger(Logger logger);

extern const std::map<std::string, uint16_t> SupportedCurveNames;
extern const std::map<std::string, uint16_t> SupportedProtocolNames;
extern const std::map<std::string, uint16_t> UnsupportedProtocolNames;

// The name of a TLS version number: "tls1.3", or "0x0305" when unknown.
std::string ProtocolName(uint16_t version);

void Register();

}  // namespace orvak::modules::orvaktls
