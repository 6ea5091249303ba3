// The server's own identity: certificates for `admin.identity` kept by the
// certificate manager in a cache of their own, for the remote admin
// endpoint and for loaders that present a client certificate.
#include <fmt/format.h>

#include <mutex>

#include "core/admin.h"
#include "core/context.h"
#include "core/logger.h"
#include "core/orvak.h"
#include "core/storage.h"
#include "tolvane/cache.h"
#include "tolvane/certmanager.h"
#include "tolvane/logger.h"

namespace orvak {

namespace {

// The certificate manager's logging through a core logger.
class ManagerLogger final : public tolvane::Logger {
 public:
  explicit ManagerLogger(orvak::Logger base) : base_(std::move(base)) {}
  void Log(tolvane::LogLevel level, std::string_view message,
           const std::vector<tolvane::LogField>& fields) const override {
    std::vector<LogField> out;
    out.reserve(fields.size());
    for (const tolvane::LogField& f : fields) out.push_back(String(f.key, f.value));
    base_.Write(static_cast<Level>(static_cast<int>(level)), message, std::move(out));
  }
  bool Enabled(tolvane::LogLevel level) const override {
    return base_.Enabled(static_cast<Level>(static_cast<int>(level)));
  }
  std::shared_ptr<const tolvane::Logger> Named(std::string_view name) const override {
    return std::make_shared<ManagerLogger>(base_.Named(name));
  }

 private:
  orvak::Logger base_;
};

// The identity cache, made by the first identity set-up and replaced by
// each later one; the configuration its certificates belong to.
struct IdentityState {
  std::mutex mu;
  std::shared_ptr<tolvane::Cache> cache;
  std::shared_ptr<tolvane::Config> cfg;
  // The issuers the last set-up loaded, for later configurations of it.
  std::vector<std::shared_ptr<tolvane::Issuer>> issuers;
};
IdentityState& Identity() {
  static IdentityState* s = new IdentityState();
  return *s;
}

// The loading form of the issuers: LoadModule reads them by member.
struct IdentityIssuers {
  std::vector<json::RawMessage> issuers;
  static const json::Record<IdentityIssuers>& JsonFields() {
    static const json::Record<IdentityIssuers> r{
        json::Field("issuers", &IdentityIssuers::issuers, json::kOmitEmpty, "namespace=tls.issuance inline_key=module"),
    };
    return r;
  }
};

Result<std::optional<IdentityConfig>> decodeIdentity(const Config& cfg) {
  if (!cfg.admin || cfg.admin->identity.empty() || cfg.admin->identity.bytes == "null") {
    return std::optional<IdentityConfig>();
  }
  IdentityConfig id;
  if (Error err = StrictUnmarshalJSON(cfg.admin->identity.bytes, id)) {
    return Fail(Wrapf(err, "decoding admin.identity: {}", err));
  }
  return std::optional<IdentityConfig>(std::move(id));
}

}  // namespace

std::shared_ptr<const tolvane::Logger> CertificateManagerLogger(Logger logger) {
  return std::make_shared<ManagerLogger>(std::move(logger));
}

const json::Record<IdentityConfig>& IdentityConfig::JsonFields() {
  static const json::Record<IdentityConfig> r{
      json::Field("identifiers", &IdentityConfig::identifiers, json::kOmitEmpty),
      json::Field("issuers", &IdentityConfig::issuers, json::kOmitEmpty),
  };
  return r;
}

Result<std::shared_ptr<tolvane::Config>> IdentityConfig::tolvaneConfig(const Logger& logger, bool newCache) const {
  tolvane::Config tmpl;
  tmpl.Storage = DefaultStorage();
  tmpl.Logger = std::make_shared<ManagerLogger>(logger);
  // None at all: the certificate manager's own defaults.
  if (!loadedIssuers.empty()) tmpl.Issuers = loadedIssuers;
  IdentityState& st = Identity();
  std::lock_guard lock(st.mu);
  if (!newCache) {
    if (!st.cache) return Fail(Errorf("no identity certificate cache"));
    return tolvane::New(st.cache, std::move(tmpl));
  }
  // The cache asks for the configuration of a certificate: always this one.
  auto current = std::make_shared<std::weak_ptr<tolvane::Config>>();
  tolvane::CacheOptions opts;
  opts.GetConfigForCert = [current](const tolvane::Certificate&) -> Result<std::shared_ptr<tolvane::Config>> {
    if (auto cfg = current->lock()) return cfg;
    return Fail(Errorf("identity configuration is gone"));
  };
  opts.Logger = std::make_shared<ManagerLogger>(logger.Named("cache"));
  st.cache = tolvane::NewCache(std::move(opts));
  st.cfg = tolvane::New(st.cache, std::move(tmpl));
  *current = st.cfg;
  return st.cfg;
}

Error manageIdentity(Context& ctx, Config& cfg) {
  auto decoded = decodeIdentity(cfg);
  if (!decoded) return decoded.error();
  if (!*decoded) return {};
  IdentityConfig& id = **decoded;

  IdentityIssuers raw;
  if (!id.issuers) {
    raw.issuers = {json::RawMessage{R"({"module":"acme"})"}};
  } else {
    raw.issuers = *id.issuers;
  }
  if (!raw.issuers.empty()) {
    auto mods = ctx.LoadModule(raw, &IdentityIssuers::issuers);
    if (!mods) return Wrapf(mods.error(), "loading identity issuer modules: {}", mods.error().message());
    for (const auto& mod : *mods) {
      auto issuer = std::dynamic_pointer_cast<tolvane::Issuer>(mod);
      if (!issuer) {
        Error e = Errorf("module {} is not a certificate issuer", GetModuleID(*mod));
        return Wrapf(e, "loading identity issuer modules: {}", e.message());
      }
      id.loadedIssuers.push_back(std::move(issuer));
    }
  }

  std::shared_ptr<tolvane::Cache> old;
  {
    std::lock_guard lock(Identity().mu);
    old = Identity().cache;
  }
  if (old) old->Stop();

  auto manager = id.tolvaneConfig(Log().Named("admin.identity"), true);
  if (!manager) return manager.error();
  for (const auto& issuer : id.loadedIssuers) {
    if (auto* setter = dynamic_cast<tolvane::ConfigSetter*>(issuer.get())) setter->SetConfig(*manager);
  }
  {
    std::lock_guard lock(Identity().mu);
    Identity().issuers = id.loadedIssuers;
  }
  return (*manager)->ManageAsync(std::make_shared<Context>(ctx), id.identifiers);
}

Result<std::vector<tolvane::TLSCertificate>> IdentityCredentials(const Context& ctx, const Logger* logger) {
  Config* cfg = ctx.cfg();
  if (!cfg) return Fail(Errorf("no server identity configured"));
  auto decoded = decodeIdentity(*cfg);
  if (!decoded) return Fail(decoded.error());
  if (!*decoded) return Fail(Errorf("no server identity configured"));
  if ((*decoded)->identifiers.empty()) return Fail(Errorf("no identifiers configured"));
  const Logger log = logger ? *logger : Log();
  {
    std::lock_guard lock(Identity().mu);
    (*decoded)->loadedIssuers = Identity().issuers;
  }
  auto manager = (*decoded)->tolvaneConfig(log, false);
  if (!manager) return Fail(manager.error());
  return (*manager)->ClientCredentials(ctx, (*decoded)->identifiers);
}

Error finishAdminSetup(Context& ctx, Config& cfg) {
  Error err = manageIdentity(ctx, cfg);
  if (!err) err = replaceRemoteAdminServer(ctx, cfg);
  if (err) return Wrapf(err, "provisioning remote admin endpoint: {}", err);
  return {};
}

}  // namespace orvak
