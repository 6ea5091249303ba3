#include "tolvane/certmanager.h"

#include <unistd.h>

#include <mutex>

#include "tolvane/acmeissuer.h"
#include "tolvane/ari.h"
#include "tolvane/cache.h"
#include "tolvane/cleaning.h"
#include "tolvane/certificate.h"
#include "tolvane/config.h"
#include "tolvane/filestorage.h"
#include "tolvane/keys.h"

namespace orvak::tolvane {

namespace {

struct PackageState {
  std::mutex mu;
  bool initialised = false;
  Config defaults;
  // A configuration without issuers gets an ACME issuer.
  DefaultIssuerFactory issuer_factory = [](std::weak_ptr<const Config> cfg) -> std::shared_ptr<Issuer> {
    return NewACMEIssuer(std::move(cfg), ACMEIssuer{});
  };
  int http_port = 80;
  int https_port = 443;
};

PackageState& State() {
  static PackageState* s = new PackageState();
  return *s;
}

// The template's initial values, made on first use.
void InitLocked(PackageState& s) {
  if (s.initialised) return;
  s.initialised = true;
  s.defaults.RenewalWindowRatio = 1.0 / 3.0;
  s.defaults.Logger = DefaultLogger();
  s.defaults.KeySource = std::make_shared<StandardKeyGenerator>(std::string(kKeyTypeP256));
}

}  // namespace

OnDemandConfig::OnDemandConfig(const OnDemandConfig& o)
    : DecisionFunc(o.DecisionFunc), Managers(o.Managers), hostAllowlist_(o.hostAllowlist_.load()) {}

OnDemandConfig& OnDemandConfig::operator=(const OnDemandConfig& o) {
  DecisionFunc = o.DecisionFunc;
  Managers = o.Managers;
  hostAllowlist_.store(o.hostAllowlist_.load());
  return *this;
}

std::shared_ptr<const Logger> DefaultLogger() {
  static const std::shared_ptr<const Logger> l = NewConsoleLogger(STDERR_FILENO, LogLevel::kInfo);
  return l;
}

Config DefaultConfig() {
  PackageState& s = State();
  Config c;
  {
    std::lock_guard lock(s.mu);
    InitLocked(s);
    c = s.defaults;
  }
  // The storage lives with the other process-wide defaults, where the core
  // sets it from the loaded configuration.
  c.Storage = DefaultStorage();
  return c;
}

void SetDefaultConfig(Config cfg) {
  SetDefaultStorage(cfg.Storage);
  PackageState& s = State();
  std::lock_guard lock(s.mu);
  s.initialised = true;
  cfg.Storage = nullptr;
  cfg.certCache = nullptr;
  s.defaults = std::move(cfg);
}

void SetDefaultIssuerFactory(DefaultIssuerFactory factory) {
  PackageState& s = State();
  std::lock_guard lock(s.mu);
  s.issuer_factory = std::move(factory);
}

DefaultIssuerFactory defaultIssuerFactory() {
  PackageState& s = State();
  std::lock_guard lock(s.mu);
  return s.issuer_factory;
}

int StandardHTTPPort() {
  PackageState& s = State();
  std::lock_guard lock(s.mu);
  return s.http_port;
}

int StandardHTTPSPort() {
  PackageState& s = State();
  std::lock_guard lock(s.mu);
  return s.https_port;
}

void SetStandardHTTPPort(int port) {
  PackageState& s = State();
  std::lock_guard lock(s.mu);
  s.http_port = port;
}

void SetStandardHTTPSPort(int port) {
  PackageState& s = State();
  std::lock_guard lock(s.mu);
  s.https_port = port;
}

std::shared_ptr<Config> New(const std::shared_ptr<Cache>& cache, Config cfg) {
  if (!cache) Fatal("a certificate cache is required");
  auto lock = cache->optionsReadLock();
  if (!cache->unsyncedOptions().GetConfigForCert) Fatal("cache must have GetConfigForCert set in its options");
  return newWithCache(cache, std::move(cfg));
}

std::shared_ptr<Config> newWithCache(const std::shared_ptr<Cache>& cache, Config cfg) {
  if (!cache) Fatal("cannot make a valid config without a pointer to a certificate cache");
  const Config defaults = DefaultConfig();
  DefaultIssuerFactory issuer_factory;
  {
    PackageState& s = State();
    std::lock_guard lock(s.mu);
    issuer_factory = s.issuer_factory;
  }

  auto out = std::make_shared<Config>(std::move(cfg));
  Config& c = *out;
  if (!c.OnDemand) c.OnDemand = defaults.OnDemand;
  if (!c.MustStaple) c.MustStaple = defaults.MustStaple;
  if (!c.Issuers) {
    if (defaults.Issuers) {
      c.Issuers = defaults.Issuers;
    } else {
      // The issuer refers back to its configuration without owning it.
      c.Issuers.emplace();
      if (issuer_factory) {
        if (auto issuer = issuer_factory(std::weak_ptr<const Config>(out))) c.Issuers->push_back(std::move(issuer));
      }
    }
  }
  if (c.RenewalWindowRatio == 0) c.RenewalWindowRatio = defaults.RenewalWindowRatio;
  if (!c.OnEvent) c.OnEvent = defaults.OnEvent;
  if (!c.KeySource) c.KeySource = defaults.KeySource;
  if (c.DefaultServerName.empty()) c.DefaultServerName = defaults.DefaultServerName;
  if (c.FallbackServerName.empty()) c.FallbackServerName = defaults.FallbackServerName;
  if (!c.Storage) c.Storage = defaults.Storage;
  if (!c.Logger) c.Logger = defaults.Logger;
  if (!c.Storage) c.Storage = std::make_shared<FileStorage>(dataDir());
  if (!c.Logger) c.Logger = DefaultLogger();
  c.certCache = cache;
  c.self = out;
  const std::weak_ptr<const Config> self = out;
  if (!c.forceRenew) {
    c.forceRenew = [self](const Context& ctx, const tolvane::Logger& logger,
                          const Certificate& cert) -> Result<std::shared_ptr<const Certificate>> {
      std::shared_ptr<const Config> cfg = self.lock();
      if (!cfg) return Fail(Errorf("the configuration of {} is gone", namesText(cert.Names)));
      return forceRenewCertificate(*cfg, ctx, logger, cert);
    };
  }
  if (!c.updateARI) {
    c.updateARI = [self](const Context& ctx, const Certificate& cert, const tolvane::Logger& logger) -> Config::ARIUpdate {
      std::shared_ptr<const Config> cfg = self.lock();
      if (!cfg) return {std::make_shared<const Certificate>(cert), false, Errorf("the configuration is gone")};
      return tolvane::updateARI(*cfg, ctx, cert, logger);
    };
  }
  return out;
}

Error Config::emit(const Context& ctx, std::string_view event, const EventData& data) const {
  if (!OnEvent) return Error();
  return OnEvent(ctx, event, data);
}

}  // namespace orvak::tolvane
