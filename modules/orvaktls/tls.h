// The `tls` app: loads the certificates the operator supplies into the
// process-wide certificate cache (kept across reloads), owns the
// certificate-manager configuration that caches them, and bridges the
// manager's events to the events app.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "core/orvak.h"
#include "modules/orvaktls/automation.h"
#include "modules/orvaktls/certloaders.h"
#include "modules/orvaktls/ech.h"
#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/sessiontickets.h"
#include "platform/async/task.h"
#include "platform/json/fields.h"
#include "tolvane/cache.h"
#include "tolvane/certmanager.h"

namespace orvak::http {
class ResponseWriter;
struct Request;
}  // namespace orvak::http

namespace orvak::modules::orvaktls {

struct CertCacheOptions {
  int capacity = 0;
  static const json::Record<CertCacheOptions>& JsonFields();
};

inline constexpr int kDefaultCacheCapacity = 10000;

// The certificate manager's event hook.
using EventHook = std::function<Error(const tolvane::Context& ctx, std::string_view event, const tolvane::EventData& data)>;

class TLS final : public Module,
                  public JSONModule<TLS>,
                  public Provisioner,
                  public Validator,
                  public orvak::App,
                  public CleanerUpper {
 public:
  json::ModuleMap certificates;  // tls.certificates
  std::shared_ptr<AutomationConfig> automation;
  std::shared_ptr<SessionTicketService> session_tickets;
  std::shared_ptr<CertCacheOptions> cache;
  bool disable_ocsp_stapling = false;
  bool disable_storage_check = false;
  bool disable_storage_clean = false;
  json::RawMessage encrypted_client_hello;
  json::RawMessage dns;  // dns.providers, named in `name`
  std::vector<std::string> resolvers;
  static const json::Record<TLS>& JsonFields();

  TLS();
  ~TLS() override;
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error Validate() override;
  Error Start() override;
  Error Stop() override;
  Error Cleanup() override;

  // Has the certificate manager manage the names, each under its policy.
  Error Manage(const std::set<std::string>& names);
  // Names this server answers to (ports and IP addresses left out).
  void RegisterServerNames(const std::vector<std::string>& names);
  // Answers an ACME HTTP-01 challenge or a commercial-CA validation
  // request of this process; true when the request was answered.
  async::Task<bool> HandleHTTPChallenge(http::ResponseWriter& w, http::Request& r);
  // Provisions the policy for this app and puts it before the first policy
  // it should take precedence over.
  Error AddAutomationPolicy(std::shared_ptr<AutomationPolicy> ap);
  // The policy that governs a name, and that policy's configuration.
  std::shared_ptr<AutomationPolicy> getAutomationPolicyForName(std::string_view name) const;
  std::shared_ptr<tolvane::Config> getConfigForName(std::string_view name) const;
  // Whether a wildcard that covers the name is managed already, or is in
  // `others`.
  bool managingWildcardFor(std::string_view name, const std::set<std::string>& others) const;
  // Whether a cached certificate this app loaded or manages covers the
  // subject.
  bool HasCertificateForSubject(std::string_view subject) const;
  // Emits the certificate manager's event through the events app, this
  // app its origin; the error of a handler that aborted it.
  Error onEvent(const tolvane::Context& ctx, std::string_view event, const tolvane::EventData& data) const;

  // The hooks the app's configurations call: they reach this app only
  // while it lives, since queued certificate work may outlast it.
  EventHook eventHook() const;
  // Whether the events app would see an event of the name.
  std::function<bool(std::string_view event)> eventWanted() const;
  std::function<Error(const tolvane::Context&, std::string_view)> onDemandDecisionFor(const AutomationPolicy* ap) const;

  const std::set<std::string>& loaded() const { return loaded_; }
  // Name -> issuer key of each name this instance had managed.
  const std::map<std::string, std::string>& managing() const { return managing_; }
  const std::set<std::string>& automateNames() const { return automateNames_; }
  std::set<std::string> serverNames() const;
  // One publishing run of the ECH configurations.
  Error publishECHConfigs(const Logger& logger);
  // The app-wide DNS provider; null without `dns`.
  const std::shared_ptr<Module>& dnsProvider() const { return dnsProvider_; }
  // The context the app was provisioned with, while its configuration
  // lives.
  Context context() const { return ctx_.Lock(); }
  const Logger& logger() const { return logger_; }
  // Null without `session_tickets`.
  const std::shared_ptr<SessionTicketService>& sessionTickets() const { return session_tickets; }
  // The ECH settings as provisioned; null without `encrypted_client_hello`.
  const std::shared_ptr<ECH>& ech() const { return ech_; }

 private:
  WeakContext ctx_;  // the configuration owns this app
  Logger logger_;
  std::shared_ptr<EventEmitter> events_;
  std::vector<CertificateLoader*> certificateLoaders_;
  std::vector<std::shared_ptr<Module>> loaderModules_;
  std::shared_ptr<Module> dnsProvider_;
  std::set<std::string> loaded_;
  std::map<std::string, std::string> managing_;
  std::set<std::string> automateNames_;
  // Guards the policy list against AddAutomationPolicy.
  mutable std::shared_mutex policiesMu_;
  mutable std::mutex serverNamesMu_;
  std::set<std::string> serverNames_;
  std::shared_ptr<tolvane::Config> config_;
  // The cache's options as this app sets them.
  tolvane::CacheOptions cacheOptions() const;
  struct AppSlot;
  std::shared_ptr<AppSlot> slot_;  // the cache's way back to this app
  // The storage cleaning loop, between Start and Stop.
  void keepStorageClean(std::chrono::nanoseconds interval);
  void cleanStorageUnits(std::chrono::nanoseconds interval);
  std::shared_ptr<async::CancelContext> cleanerStop_;
  std::thread cleaner_;
  // Loads the ECH publishers and provisions the configurations: the public
  // names that have one.
  Result<std::vector<std::string>> provisionECH(Context& ctx);
  // The ECH maintenance task, between Start and Stop.
  void maintainECH();
  std::shared_ptr<async::CancelContext> echStop_;
  std::thread echTask_;
  // `encrypted_client_hello` as provisioned; null without it.
  std::shared_ptr<ECH> ech_;
  // The publication used when `publication` is absent and `dns` is set.
  std::vector<ECHPublication> implicitECHPublication_;
};

// A configuration on the process-wide cache, built under its read lock.
std::shared_ptr<tolvane::Config> NewConfigOnGlobalCache(tolvane::Config cfg);

// Replaces the certificate manager's ManageAsync in Manage, for tests that
// watch what is managed under which configuration; null restores it.
using ManageFunc = std::function<Error(tolvane::Config& cfg, const Context& ctx, const std::vector<std::string>& names)>;
void SetManageFunc(ManageFunc f);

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
