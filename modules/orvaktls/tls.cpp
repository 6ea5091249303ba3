#include "modules/orvaktls/tls.h"

#include <fmt/format.h>

#include <fmt/ranges.h>

#include <algorithm>
#include <typeinfo>

#include "core/admin.h"
#include "core/replacer.h"
#include "modules/orvaktls/sniregexp.h"
#include "internal/logbuffer/logbuffer.h"
#include "modules/orvaktls/acmeissuer.h"
#include "modules/orvaktls/alvoraissuer.h"
#include "modules/orvaktls/ondemand.h"
#include "core/instance_id.h"
#include "platform/base/stacktrace.h"
#include "tolvane/cleaning.h"
#include "tolvane/plainlog.h"
#include "platform/base/strings.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/net/addr.h"
#include "ranlow/providers.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/alvoraissuer.h"
#include "tolvane/certificate.h"
#include "tolvane/solvers.h"

namespace orvak::modules::orvaktls {

namespace {

std::shared_mutex globalCertCacheMu;
std::shared_ptr<tolvane::Cache> globalCertCache;

ManageFunc& manageFunc() {
  static ManageFunc* f = new ManageFunc();
  return *f;
}
std::mutex manageFuncMu;

// The key `managing` records: the internal issuer's CA when that is the
// policy's one configured issuer; empty stands for any issuer.
std::string managingIssuerKey(const AutomationPolicy& ap) {
  if (ap.onlyInternalIssuer()) return ap.Issuers[0]->IssuerKey();
  return {};
}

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

std::shared_ptr<tolvane::Config> NewConfigOnGlobalCache(tolvane::Config cfg) {
  std::shared_lock lock(globalCertCacheMu);
  return tolvane::New(globalCertCache, std::move(cfg));
}

void SetManageFunc(ManageFunc f) {
  std::lock_guard lock(manageFuncMu);
  manageFunc() = std::move(f);
}

// The cache outlives the app that set its options: its callback reaches
// the app only while the app lives.
struct TLS::AppSlot {
  std::shared_mutex mu;
  const TLS* app = nullptr;
};

TLS::TLS() : slot_(std::make_shared<AppSlot>()) {}

TLS::~TLS() {
  (void)Stop();
  std::unique_lock lock(slot_->mu);
  slot_->app = nullptr;
}

EventHook TLS::eventHook() const {
  return [slot = slot_](const tolvane::Context& c, std::string_view event, const tolvane::EventData& data) -> Error {
    std::shared_lock lock(slot->mu);
    if (slot->app == nullptr) return {};
    return slot->app->onEvent(c, event, data);
  };
}

std::function<bool(std::string_view)> TLS::eventWanted() const {
  return [slot = slot_](std::string_view event) {
    std::shared_lock lock(slot->mu);
    return slot->app != nullptr && slot->app->events_ != nullptr && slot->app->events_->Observes(event);
  };
}

std::function<Error(const tolvane::Context&, std::string_view)> TLS::onDemandDecisionFor(
    const AutomationPolicy* ap) const {
  return [slot = slot_, ap](const tolvane::Context& c, std::string_view name) -> Error {
    std::shared_lock lock(slot->mu);
    if (slot->app == nullptr) return Errorf("the tls app of this policy is gone; certificate for {} not allowed", name);
    return ap->onDemandDecision(*slot->app, c, name);
  };
}

std::shared_ptr<const tolvane::Logger> TolvaneLogger(Logger logger) {
  return CertificateManagerLogger(std::move(logger));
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
      json::Field("session_tickets", &TLS::session_tickets, json::kOmitEmpty),
      json::Field("cache", &TLS::cache, json::kOmitEmpty),
      json::Field("disable_ocsp_stapling", &TLS::disable_ocsp_stapling, json::kOmitEmpty),
      json::Field("disable_storage_check", &TLS::disable_storage_check, json::kOmitEmpty),
      json::Field("disable_storage_clean", &TLS::disable_storage_clean, json::kOmitEmpty),
      json::Field("encrypted_client_hello", &TLS::encrypted_client_hello, json::kOmitEmpty),
      json::Field("dns", &TLS::dns, json::kOmitEmpty, "namespace=dns.providers inline_key=name"),
      json::Field("resolvers", &TLS::resolvers, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo TLS::OrvakModule() const {
  return {"tls", [] { return std::make_unique<TLS>(); }};
}

tolvane::CacheOptions TLS::cacheOptions() const {
  tolvane::CacheOptions opts;
  opts.GetConfigForCert = [slot = slot_](const tolvane::Certificate& cert) -> Result<std::shared_ptr<tolvane::Config>> {
    std::shared_lock lock(slot->mu);
    if (slot->app == nullptr) return Fail(Errorf("no tls app is ready to manage this certificate"));
    // A certificate without names belongs to the app's own configuration.
    if (cert.Names.empty()) return slot->app->config_;
    return slot->app->getConfigForName(cert.Names.front());
  };
  if (automation) {
    opts.OCSPCheckInterval = automation->ocsp_interval;
    opts.RenewCheckInterval = automation->renew_interval;
  }
  opts.Capacity = cache && cache->capacity >= 1 ? cache->capacity : kDefaultCacheCapacity;
  opts.Logger = TolvaneLogger(logger_.Named("cache"));
  return opts;
}

Error TLS::Provision(Context& ctx) {
  auto events = ctx.App("events");
  if (!events) return Wrapf(events.error(), "getting events app: {}", events.error());
  events_ = std::dynamic_pointer_cast<EventEmitter>(*events);
  ctx_ = WeakContext(ctx);
  logger_ = ctx.Logger(this);
  const std::shared_ptr<Replacer> repl = NewReplacer();

  tolvane::CacheOptions opts = cacheOptions();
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
    if (name == "automate") {
      auto* names = dynamic_cast<AutomateLoader*>(mod.get());
      if (!names) {
        return Errorf("loading certificates with 'automate' requires array of strings, got: {}", GetModuleID(mod));
      }
      for (const std::string& n : *names) automateNames_.insert(repl->ReplaceAll(n, ""));
      continue;
    }
    auto* loader = dynamic_cast<CertificateLoader*>(mod.get());
    if (!loader) return Errorf("certificate loader module {} does not load certificates", name);
    certificateLoaders_.push_back(loader);
    loaderModules_.push_back(mod);
  }

  if (!dns.empty()) {
    auto provider = ctx.LoadModule(*this, &TLS::dns);
    if (!provider) return Wrapf(provider.error(), "loading overall DNS provider module: {}", provider.error());
    const Module* m = provider->get();
    if (!dynamic_cast<const ranlow::RecordGetter*>(m) || !dynamic_cast<const ranlow::RecordSetter*>(m) ||
        !dynamic_cast<const ranlow::RecordAppender*>(m) || !dynamic_cast<const ranlow::RecordDeleter*>(m)) {
      return Errorf("DNS module does not implement the most common ranlow interfaces: {}", GetModuleID(*provider));
    }
    dnsProvider_ = std::move(*provider);
  }
  {
    tolvane::Config cfg;
    cfg.Storage = ctx.Storage();
    cfg.OnEvent = eventHook();
    cfg.EventWanted = eventWanted();
    cfg.OCSP.DisableStapling = disable_ocsp_stapling;
    cfg.Logger = TolvaneLogger(logger_);
    config_ = NewConfigOnGlobalCache(std::move(cfg));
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

  if (automation && automation->on_demand && !automation->on_demand->permission.empty()) {
    OnDemandConfig& od = *automation->on_demand;
    if (!od.ask.empty()) {
      return Errorf(
          "on-demand TLS config conflict: both 'ask' endpoint and a 'permission' module are specified; 'ask' is "
          "deprecated, so use only the permission module");
    }
    auto perm = ctx.LoadModuleAs<OnDemandPermission>(od, &OnDemandConfig::permission);
    if (!perm) return Wrapf(perm.error(), "loading on-demand TLS permission module: {}", perm.error());
    od.permissionModule = std::move(*perm);
  }

  if (!automation) automation = std::make_shared<AutomationConfig>();
  automation->defaultPublicAutomationPolicy = std::make_shared<AutomationPolicy>();
  if (Error err = automation->defaultPublicAutomationPolicy->Provision(*this)) {
    return Wrapf(err, "provisioning default public automation policy: {}", err);
  }
  for (const std::string& name : automateNames_) {
    if (tolvane::SubjectQualifiesForPublicCert(name)) continue;
    auto internal = std::make_shared<AutomationPolicy>();
    internal->issuers.push_back(json::RawMessage{R"({"module":"internal"})"});
    if (Error err = internal->Provision(*this)) {
      return Wrapf(err, "provisioning default internal automation policy: {}", err);
    }
    automation->defaultInternalAutomationPolicy = std::move(internal);
    break;
  }
  for (size_t i = 0; i < automation->policies.size(); ++i) {
    if (Error err = automation->policies[i]->Provision(*this)) {
      return Wrapf(err, "provisioning automation policy {}: {}", i, err);
    }
  }

  if (automation->on_demand && !automation->on_demand->ask.empty()) {
    OnDemandConfig& od = *automation->on_demand;
    auto endpoint = repl->ReplaceOrErr(od.ask, true, true);
    if (!endpoint) return Wrapf(endpoint.error(), "preparing 'ask' endpoint: {}", endpoint.error());
    od.ask = *endpoint;
    auto raw = json::Marshal(std::map<std::string, std::string>{{"endpoint", od.ask}});
    auto perm = ctx.LoadModuleByIDAs<OnDemandPermission>("tls.permission.http", *raw);
    if (!perm) return Wrapf(perm.error(), "provisioning 'ask' module: {}", perm.error());
    od.permissionModule = std::move(*perm);
  }

  if (session_tickets) {
    if (Error err = session_tickets->provision(ctx)) {
      return Wrapf(err, "provisioning session tickets configuration: {}", err);
    }
  }

  if (!encrypted_client_hello.empty()) {
    if (auto names = provisionECH(ctx); !names) {
      return Wrapf(names.error(), "provisioning Encrypted ClientHello components: {}", names.error());
    } else {
      for (const std::string& name : *names) {
        if (!name.empty() && !HasCertificateForSubject(name)) automateNames_.insert(name);
      }
    }
    if (!kTLSStackAcceptsECH) {
      logger_.Warn(
          "ECH keys are managed but neither served nor published: this build's TLS stack cannot accept Encrypted "
          "ClientHello");
    }
  }

  // Only now may the cache reach this app: its policies are in place.
  std::unique_lock lock(slot_->mu);
  slot_->app = this;
  return {};
}

Error TLS::Validate() {
  if (automation) {
    bool haveCatchAll = false;
    std::map<std::string, size_t> seen;
    for (size_t i = 0; i < automation->policies.size(); ++i) {
      const AutomationPolicy& ap = *automation->policies[i];
      if (ap.Subjects().empty()) {
        if (haveCatchAll) {
          return Errorf("automation policy {} is the second policy that acts as default/catch-all, but will never be used",
                        i);
        }
        haveCatchAll = true;
      }
      for (const std::string& sub : ap.Subjects()) {
        auto [it, fresh] = seen.emplace(sub, i);
        if (!fresh) {
          return Errorf("automation policy {}: cannot apply more than one automation policy to host: {} (first match in policy {})",
                        i, sub, it->second);
        }
      }
    }
  }
  if (cache && cache->capacity < 0) return Errorf("cache capacity must be >= 0");
  return {};
}

Error TLS::Start() {
  const std::shared_ptr<OnDemandConfig> od = automation ? automation->on_demand : nullptr;
  if (!od || (od->ask.empty() && !od->permissionModule)) {
    for (const auto& ap : automation ? automation->policies : std::vector<std::shared_ptr<AutomationPolicy>>{}) {
      if (ap->on_demand && ap->isWildcardOrDefault()) {
        logger_.Warn("YOUR SERVER MAY BE VULNERABLE TO ABUSE: on-demand TLS is enabled, but no protections are in place",
                     {String("docs", "https://orvak.dev/docs/automatic-https#on-demand-tls")});
        break;
      }
    }
  }
  if (Error err = Manage(automateNames_)) {
    return Wrapf(err, "automate: managing {}: {}",
                 tolvane::namesText(std::vector<std::string>(automateNames_.begin(), automateNames_.end())), err);
  }
  if (ech_) maintainECH();
  if (!disable_storage_clean) {
    std::chrono::nanoseconds interval = automation ? automation->storage_clean_interval.ToChrono()
                                                   : std::chrono::nanoseconds::zero();
    if (interval <= std::chrono::nanoseconds::zero()) interval = std::chrono::hours(24);
    keepStorageClean(interval);
  }
  return {};
}

Error TLS::Stop() {
  if (echStop_) echStop_->Cancel();
  if (echTask_.joinable()) echTask_.join();
  echStop_.reset();
  if (cleanerStop_) cleanerStop_->Cancel();
  if (cleaner_.joinable()) cleaner_.join();
  cleanerStop_.reset();
  return {};
}

namespace {

// Cleaning runs of all app instances of the process, one at a time, and
// when the last one finished.
std::mutex& storageCleanMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
std::chrono::steady_clock::time_point lastStorageClean;

}  // namespace

Result<std::vector<std::string>> TLS::provisionECH(Context& ctx) {
  ech_ = std::make_shared<ECH>();
  if (Error err = json::Unmarshal(encrypted_client_hello.bytes, *ech_)) return Fail(err);
  ECH& ech = *ech_;
  if (ech.publication) {
    for (ECHPublication& pub : *ech.publication) {
      auto mods = ctx.LoadModuleAs<ECHPublisher>(pub, &ECHPublication::publishers);
      if (!mods) return Fail(Wrapf(mods.error(), "loading ECH publication modules: {}", mods.error()));
      for (auto& [name, mod] : *mods) pub.loaded.push_back(std::move(mod));
    }
  } else if (dnsProvider_) {
    auto dnsPublisher = std::make_shared<ECHDNSPublisher>();
    if (Error err = dnsPublisher->useProvider(dnsProvider_, logger_.Named("ech"))) return Fail(err);
    ECHPublication implicit;
    implicit.loaded.push_back(std::move(dnsPublisher));
    implicitECHPublication_.push_back(std::move(implicit));
  }
  const std::shared_ptr<tolvane::Storage> storage = ctx.Storage();
  ECHEnv env{&ctx, storage.get(), logger_.Named("ech")};
  return ech.Provision(env);
}

Error TLS::publishECHConfigs(const Logger& logger) {
  if (!kTLSStackAcceptsECH) return {};
  Context ctx = ctx_.Lock();
  if (ctx.IsZero() || !ech_) return {};
  const std::shared_ptr<tolvane::Storage> storage = ctx.Storage();
  ECHEnv env{&ctx, storage.get(), logger};
  ECH::PublishInputs in;
  in.publications = ech_->publication ? &*ech_->publication : &implicitECHPublication_;
  // The VPN daemon's names are the service's to publish.
  for (const std::string& name : serverNames()) {
    if (!name.ends_with(kVPNDomainSuffix)) in.defaultDomains.push_back(name);
  }
  return ech_->publishECHConfigs(env, in);
}

void TLS::maintainECH() {
  echStop_ = std::make_shared<async::CancelContext>();
  echTask_ = std::thread([this, stop = echStop_] {
    const Logger log = logger_.Named("ech");
    try {
      runECHMaintenance(
          log, [&] { return !stop->WaitFor(std::chrono::hours(1)) && !ctx_.Lock().IsZero(); },
          [&]() -> Error {
            Context ctx = ctx_.Lock();
            if (ctx.IsZero()) return Errorf("the configuration was unloaded");
            const std::shared_ptr<tolvane::Storage> storage = ctx.Storage();
            ECHEnv env{&ctx, storage.get(), log};
            std::unique_lock lock(ech_->configsMu);
            return ech_->rotateECHKeys(env, false);
          },
          [&] { return publishECHConfigs(log); });
    } catch (const std::exception& e) {
      tolvane::PlainLog(fmt::format("[PANIC] ECH maintenance: {}\n{}", e.what(), StackTrace()));
    }
  });
}

void TLS::keepStorageClean(std::chrono::nanoseconds interval) {
  cleanerStop_ = std::make_shared<async::CancelContext>();
  cleaner_ = std::thread([this, stop = cleanerStop_, interval] {
    try {
      do {
        cleanStorageUnits(interval);
      } while (!stop->WaitFor(interval));
    } catch (const std::exception& e) {
      tolvane::PlainLog(fmt::format("[PANIC] storage cleaner: {}\n{}", e.what(), StackTrace()));
    }
  });
}

void TLS::cleanStorageUnits(std::chrono::nanoseconds interval) {
  std::lock_guard lock(storageCleanMu());
  const auto now = std::chrono::steady_clock::now();
  if (lastStorageClean != std::chrono::steady_clock::time_point{} && now - lastStorageClean < interval / 2) return;
  auto [id, idErr] = InstanceID();
  if (idErr) {
    logger_.Warn("unable to get instance ID; storage clean stamps will be incomplete", {ErrorField(idErr)});
  }
  tolvane::StorageCleaningOptions opts{.Logger = TolvaneLogger(logger_),
                                       .InstanceID = id.String(),
                                       .Interval = interval,
                                       .CleanOCSPStaples = true,
                                       .CleanExpiredCerts = true,
                                       .ExpiredGracePeriod = std::chrono::hours(24 * 14)};
  Context ctx = ctx_.Lock();
  if (!ctx.IsZero()) {
    if (Error err = tolvane::CleanStorage(ctx, ctx.Storage(), opts)) {
      logger_.Error("could not clean default/global storage", {ErrorField(err)});
    }
    std::shared_lock policies(policiesMu_);
    for (const auto& ap : automation ? automation->policies : std::vector<std::shared_ptr<AutomationPolicy>>{}) {
      std::shared_ptr<tolvane::Storage> own = ap->ownStorage();
      if (!own) continue;
      if (Error err = tolvane::CleanStorage(ctx, own, opts)) {
        logger_.Error("could not clean storage configured in automation policy", {ErrorField(err)});
      }
    }
  }
  lastStorageClean = std::chrono::steady_clock::now();
  logger_.Info("finished cleaning storage units");
}

Error TLS::Cleanup() {
  if (session_tickets) session_tickets->stop();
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
  std::vector<tolvane::SubjectIssuer> unmanage;
  std::set<std::string> remanage;
  for (const auto& [name, key] : managing_) {
    auto it = next->managing_.find(name);
    if (it != next->managing_.end() && it->second == key) continue;
    unmanage.push_back({name, key});
    if (it != next->managing_.end()) remanage.insert(name);
  }
  std::vector<std::string> unload;
  for (const std::string& h : loaded_) {
    if (!next->loaded_.contains(h)) unload.push_back(h);
  }
  {
    std::shared_lock lock(globalCertCacheMu);
    if (globalCertCache) {
      // The running app's options again: this instance may have taken the
      // cache over and then failed to load.
      globalCertCache->SetOptions(next->cacheOptions());
      if (!unmanage.empty()) globalCertCache->RemoveManaged(unmanage);
      if (!unload.empty()) globalCertCache->Remove(unload);
    }
  }
  if (!remanage.empty()) {
    if (Error err = next->Manage(remanage)) {
      logger_.Error("re-managing unloaded certificates with new config",
                    {Strings("subjects", internal::logbuffer::MaxSizeSubjectsListForLog(remanage, 1000)), ErrorField(err)});
    }
  }
  return {};
}

std::shared_ptr<AutomationPolicy> TLS::getAutomationPolicyForName(std::string_view name) const {
  std::shared_lock lock(policiesMu_);
  if (automation) {
    for (const auto& ap : automation->policies) {
      if (ap->Subjects().empty()) return ap;
      for (const std::string& sub : ap->Subjects()) {
        if (tolvane::MatchWildcard(name, sub)) return ap;
      }
    }
    if (!tolvane::SubjectQualifiesForPublicCert(name) && automation->defaultInternalAutomationPolicy) {
      return automation->defaultInternalAutomationPolicy;
    }
    return automation->defaultPublicAutomationPolicy;
  }
  return nullptr;
}

std::shared_ptr<tolvane::Config> TLS::getConfigForName(std::string_view name) const {
  std::shared_ptr<AutomationPolicy> ap = getAutomationPolicyForName(name);
  // Before provisioning made the policies, the app's own configuration.
  if (!ap || !ap->magic()) return config_;
  return ap->magic();
}

bool TLS::managingWildcardFor(std::string_view name, const std::set<std::string>& others) const {
  if (tolvane::SubjectIsIP(name)) return managing_.contains(std::string(name));
  std::vector<std::string> labels;
  for (size_t start = 0;;) {
    size_t dot = name.find('.', start);
    labels.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  for (std::string& label : labels) {
    if (label == "*") continue;
    label = "*";
    std::string candidate = fmt::format("{}", fmt::join(labels, "."));
    if (managing_.contains(candidate) || others.contains(candidate)) return true;
  }
  return false;
}

Error TLS::Manage(const std::set<std::string>& names) {
  // Grouped in the order policies are first met, for stable messages.
  std::vector<std::pair<std::shared_ptr<AutomationPolicy>, std::vector<std::string>>> groups;
  for (const std::string& name : names) {
    std::shared_ptr<AutomationPolicy> ap = getAutomationPolicyForName(name);
    if (!ap) continue;
    if (managingWildcardFor(name, names) && !automateNames_.contains(name)) continue;
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == ap; });
    if (it == groups.end()) {
      groups.emplace_back(ap, std::vector<std::string>{});
      it = groups.end() - 1;
    }
    it->second.push_back(name);
  }
  ManageFunc manage;
  {
    std::lock_guard lock(manageFuncMu);
    manage = manageFunc();
  }
  const Context ctx = context();
  for (const auto& [ap, list] : groups) {
    Error err = manage ? manage(*ap->magic(), ctx, list)
                       : ap->magic()->ManageAsync(std::make_shared<const Context>(ctx), list);
    if (err) return Wrapf(err, "automate: manage {}: {}", tolvane::namesText(internal::logbuffer::MaxSizeSubjectsListForLog(list, 100)), err);
    const std::string key = managingIssuerKey(*ap);
    for (const std::string& name : list) managing_[name] = key;
  }
  return {};
}

Error TLS::AddAutomationPolicy(std::shared_ptr<AutomationPolicy> ap) {
  if (!automation) automation = std::make_shared<AutomationConfig>();
  if (Error err = ap->Provision(*this)) return err;
  // Handshakes and the cache look policies up while this runs.
  std::unique_lock lock(policiesMu_);
  auto& list = automation->policies;
  for (auto it = list.begin(); it != list.end(); ++it) {
    const AutomationPolicy& existing = **it;
    // A host goes before a wildcard that covers it, and any policy with
    // subjects before a catch-all.
    bool covers = false;
    for (const std::string& mine : ap->Subjects()) {
      for (const std::string& theirs : existing.Subjects()) {
        if (tolvane::MatchWildcard(mine, theirs)) covers = true;
      }
    }
    if (covers || existing.subjects.size() < ap->subjects.size()) {
      list.insert(it, std::move(ap));
      return {};
    }
  }
  list.push_back(std::move(ap));
  return {};
}

void TLS::RegisterServerNames(const std::vector<std::string>& names) {
  std::lock_guard lock(serverNamesMu_);
  for (const std::string& entry : names) {
    std::string host(tolvane::hostOnly(entry));
    if (TrimSpace(host).empty() || tolvane::SubjectIsIP(host)) continue;
    serverNames_.insert(ToLowerASCII(host));
  }
}

std::set<std::string> TLS::serverNames() const {
  std::lock_guard lock(serverNamesMu_);
  return serverNames_;
}

async::Task<bool> TLS::HandleHTTPChallenge(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") co_return false;
  const std::string_view path = r.url.path;
  const bool acme = path.starts_with("/.well-known/acme-challenge");
  const bool alvora = tolvane::LooksLikeAlvoraHTTPValidation(r);
  if (!acme && !alvora) co_return false;
  // The policy of the name without the port: a CA validating through a
  // port other than 80 sends it in Host, and no subject carries one.
  std::string host = r.host;
  if (auto hp = net::SplitHostPort(r.host)) host = hp->host;
  std::shared_ptr<tolvane::Config> cfg = getConfigForName(host);
  const std::vector<std::shared_ptr<tolvane::Issuer>> none;
  if (alvora) {
    for (const auto& iss : cfg && cfg->Issuers ? *cfg->Issuers : none) {
      auto* mod = dynamic_cast<AlvoraIssuer*>(iss.get());
      if (mod == nullptr || !mod->issuer()) continue;
      const bool answered = co_await mod->issuer()->HandleAlvoraHTTPValidation(w, r);
      if (answered) co_return true;
    }
    co_return false;
  }
  for (const auto& iss : cfg && cfg->Issuers ? *cfg->Issuers : none) {
    auto* capable = dynamic_cast<acmeCapable*>(iss.get());
    if (capable == nullptr) continue;
    ACMEIssuer* mod = capable->GetACMEIssuer();
    if (mod == nullptr || !mod->issuer()) continue;
    const bool answered = co_await mod->issuer()->HandleHTTPChallenge(w, r);
    if (answered) co_return true;
  }
  // A challenge this process presents itself, whichever policy started it.
  if (std::optional<tolvane::Challenge> chal = tolvane::GetACMEChallenge(host)) {
    const bool answered = co_await tolvane::solveHTTPChallenge(*TolvaneLogger(logger_), w, r, *chal, false);
    co_return answered;
  }
  co_return false;
}

bool TLS::HasCertificateForSubject(std::string_view subject) const {
  std::shared_ptr<tolvane::Cache> c = GlobalCertCache();
  if (!c) return false;
  std::shared_lock lock(globalCertCacheMu);
  for (const auto& cert : c->AllMatchingCertificates(subject)) {
    if (loaded_.contains(cert->Hash())) return true;
    for (const std::string& n : cert->Names) {
      if (managing_.contains(n)) return true;
    }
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
  std::call_once(once, [] {
    RegisterModule<TLS>();
    RegisterAutomation();
    RegisterACMEIssuer();
    RegisterECH();
    RegisterAlvoraIssuer();
  });
  RegisterSNIRegexp();
  RegisterLoaders();
  RegisterPolicies();
  RegisterOnDemand();
}

}  // namespace orvak::modules::orvaktls
