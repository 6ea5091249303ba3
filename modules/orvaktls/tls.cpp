#include "modules/orvaktls/tls.h"

#include <fmt/format.h>

#include <typeinfo>

namespace orvak::modules::orvaktls {

namespace {

std::shared_mutex globalCertCacheMu;
std::shared_ptr<tolvane::Cache> globalCertCache;

class CoreLogger final : public tolvane::Logger {
 public:
  explicit CoreLogger(orvak::Logger base) : base_(std::move(base)) {}
  void Log(tolvane::LogLevel level, std::string_view message,
           const std::vector<tolvane::LogField>& fields) const override {
    std::vector<LogField> out;
    out.reserve(fields.size());
    for (const tolvane::LogField& f : fields) out.push_back(String(f.key, f.value));
    base_.Write(static_cast<Level>(static_cast<int>(level)), message, std::move(out));
  }

 private:
  orvak::Logger base_;
};

// The cache outlives the app that set its options: its callback reaches
// the app's configuration only while that lives.
struct ConfigSlot {
  std::mutex mu;
  std::weak_ptr<tolvane::Config> cfg;
};

}  // namespace

const std::map<std::string, uint16_t> SupportedCurveNames = {
    {"x25519mlkem768", 0x11EC}, {"x25519", 29}, {"secp256r1", 23}, {"secp384r1", 24}, {"secp521r1", 25}};
const std::map<std::string, uint16_t> SupportedProtocolNames = {{"tls1.2", 0x0303}, {"tls1.3", 0x0304}};
const std::map<std::string, uint16_t> UnsupportedProtocolNames = {
    {"ssl3.0", 0x0300}, {"tls1.0", 0x0301}, {"tls1.1", 0x0302}};

std::string ProtocolName(uint16_t version) {
  for (const auto* table : {&SupportedProtocolNames, &UnsupportedProtocolNames}) {
    for (const auto& [name, v] : *table) {
      if (v == version) return name;
    }
  }
  return fmt::format("0x{:04x}", version);
}

std::shared_ptr<tolvane::Cache> GlobalCertCache() {
  std::shared_lock lock(globalCertCacheMu);
  return globalCertCache;
}

std::shared_ptr<const tolvane::Logger> TolvaneLogger(Logger logger) {
  return std::make_shared<CoreLogger>(std::move(logger));
}

const json::Record<CertCacheOptions>& CertCacheOptions::JsonFields() {
  static const json::Record<CertCacheOptions> r{
      json::Field("capacity", &CertCacheOptions::capacity, json::kOmitEmpty),
  };
  return r;
}

const json::Record<TLS>& TLS::JsonFields() {
  static const json::Record<TLS> r{
      json::Field("certificates", &TLS::certificates, json::kOmitEmpty, "namespace=tls.certificates"),
      json::Field("automation", &TLS::automation, json::kOmitEmpty),
      json::Field("cache", &TLS::cache, json::kOmitEmpty),
      json::Field("disable_ocsp_stapling", &TLS::disable_ocsp_stapling, json::kOmitEmpty),
      json::Field("disable_storage_check", &TLS::disable_storage_check, json::kOmitEmpty),
      json::Field("disable_storage_clean", &TLS::disable_storage_clean, json::kOmitEmpty),
      json::Field("resolvers", &TLS::resolvers, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo TLS::OrvakModule() const {
  return {"tls", [] { return std::make_unique<TLS>(); }};
}

Error TLS::Provision(Context& ctx) {
  auto events = ctx.App("events");
  if (!events) return Wrapf(events.error(), "getting events app: {}", events.error());
  events_ = std::dynamic_pointer_cast<EventEmitter>(*events);
  ctx_ = WeakContext(ctx);
  logger_ = ctx.Logger(this);

  auto slot = std::make_shared<ConfigSlot>();
  tolvane::CacheOptions opts;
  opts.GetConfigForCert = [slot](const tolvane::Certificate&) -> Result<std::shared_ptr<tolvane::Config>> {
    std::lock_guard lock(slot->mu);
    if (auto cfg = slot->cfg.lock()) return cfg;
    return Fail(Errorf("the tls app that managed this certificate is gone"));
  };
  opts.Capacity = cache && cache->capacity >= 1 ? cache->capacity : kDefaultCacheCapacity;
  opts.Logger = TolvaneLogger(logger_.Named("cache"));
  {
    std::unique_lock lock(globalCertCacheMu);
    if (globalCertCache) {
      globalCertCache->SetOptions(std::move(opts));
    } else {
      globalCertCache = tolvane::NewCache(std::move(opts));
    }
  }

  auto loaders = ctx.LoadModule(*this, &TLS::certificates);
  if (!loaders) return Wrapf(loaders.error(), "loading certificate loader modules: {}", loaders.error());
  for (auto& [name, mod] : *loaders) {
    auto* loader = dynamic_cast<CertificateLoader*>(mod.get());
    if (!loader) return Errorf("certificate loader module {} does not load certificates", name);
    certificateLoaders_.push_back(loader);
    loaderModules_.push_back(mod);
  }

  {
    std::shared_lock lock(globalCertCacheMu);
    tolvane::Config cfg;
    cfg.Storage = ctx.Storage();
    cfg.OnEvent = [this](const tolvane::Context& c, std::string_view event, const tolvane::EventData& data) {
      return onEvent(c, event, data);
    };
    cfg.OCSP.DisableStapling = disable_ocsp_stapling;
    cfg.Logger = TolvaneLogger(logger_);
    config_ = tolvane::New(globalCertCache, std::move(cfg));
  }
  {
    std::lock_guard lock(slot->mu);
    slot->cfg = config_;
  }

  for (CertificateLoader* loader : certificateLoaders_) {
    auto certs = loader->LoadCertificates();
    if (!certs) return Wrapf(certs.error(), "loading certificates: {}", certs.error());
    for (const Certificate& c : *certs) {
      auto hash = config_->CacheUnmanagedTLSCertificate(ctx, c.cert, c.Tags);
      if (!hash) return Wrapf(hash.error(), "caching unmanaged certificate: {}", hash.error());
      loaded_.insert(*hash);
    }
  }
  return {};
}

Error TLS::Validate() {
  if (cache && cache->capacity < 0) return Errorf("cache capacity must be >= 0");
  return {};
}

// Obtaining certificates and cleaning storage come with automation.
Error TLS::Start() { return {}; }
Error TLS::Stop() { return {}; }

Error TLS::Cleanup() {
  TLS* next = nullptr;
  std::shared_ptr<Module> next_mod;
  if (Context active = ActiveContext(); !active.IsZero()) {
    if (auto app = active.AppIfConfigured("tls"); app && *app != nullptr && app->get() != this) {
      next_mod = *app;
      next = dynamic_cast<TLS*>(next_mod.get());
    }
  }
  if (!next) {
    std::shared_ptr<tolvane::Cache> c = GlobalCertCache();
    if (c) {
      c->Stop();
      std::unique_lock lock(globalCertCacheMu);
      if (globalCertCache == c) globalCertCache.reset();
    }
    return {};
  }
  std::vector<std::string> unload;
  for (const std::string& h : loaded_) {
    if (!next->loaded_.contains(h)) unload.push_back(h);
  }
  std::shared_lock lock(globalCertCacheMu);
  if (globalCertCache && !unload.empty()) globalCertCache->Remove(unload);
  return {};
}

std::shared_ptr<tolvane::Config> TLS::getConfigForName(std::string_view) const { return config_; }

std::shared_ptr<AutomationPolicy> TLS::getAutomationPolicyForName(std::string_view) const { return nullptr; }
Error TLS::Manage(const std::set<std::string>&) { return {}; }
void TLS::RegisterServerNames(const std::vector<std::string>&) {}
bool TLS::HandleHTTPChallenge(http::ResponseWriter&, const http::Request&) { return false; }
Error TLS::AddAutomationPolicy(std::shared_ptr<AutomationPolicy>) { return {}; }
bool TLS::managingWildcardFor(std::string_view, const std::set<std::string>&) const { return false; }
std::set<std::string> TLS::serverNames() const {
  std::lock_guard lock(serverNamesMu_);
  return serverNames_;
}

bool TLS::HasCertificateForSubject(std::string_view subject) const {
  std::shared_ptr<tolvane::Cache> c = GlobalCertCache();
  if (!c) return false;
  for (const auto& cert : c->getAllMatchingCerts(subject)) {
    if (loaded_.contains(cert->Hash())) return true;
  }
  return false;
}

Error TLS::onEvent(const tolvane::Context& ctx, std::string_view event, const tolvane::EventData& data) const {
  if (!events_) return {};
  // The app's own context makes the tls app the event's origin.
  (void)ctx;
  return events_->Emit(ctx_.Lock(), event, EventData(data.begin(), data.end())).Aborted;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<TLS>(); });
  RegisterLoaders();
  RegisterPolicies();
}

}  // namespace orvak::modules::orvaktls
