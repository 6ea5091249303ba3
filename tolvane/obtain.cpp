// Obtaining and renewing: a name's certificate comes from the configured
// issuers under the name's storage lock, so that every process sharing the
// storage issues it once, and lands in storage with its key and metadata.
#include <optional>

#include <fmt/format.h>

#include "bexor/acme/problem.h"
#include "platform/json/writer.h"
#include "platform/fs/fs.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/csr.h"
#include "tolvane/keys.h"
#include "tolvane/resource.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {

namespace {

// An issuer's failure as its log field: the CA's problem document when the
// error carries one.
std::string issuerErrorField(const Error& err) {
  if (const auto* p = err.As<bexor::acme::Problem>()) return p->LogValue();
  return err.message();
}

json::Value keysValue(const std::vector<std::string>& keys) {
  json::Value v = json::Value::Array();
  for (const std::string& k : keys) v.array().emplace_back(k);
  return v;
}

// The issuer data of a new resource; empty when the issuer returned none
// or it cannot be written as JSON.
std::string encodeIssuerData(const IssuedCertificate& issued, const Logger& log) {
  if (issued.Metadata.is_null()) return {};
  json::Writer w;
  json::Encode(w, issued.Metadata);
  if (!w.ok()) {
    log.Error("unable to encode certificate metadata", {{"error", w.error().message()}});
    return {};
  }
  return w.Take();
}

// The event fields that say where a saved resource lives.
void addStoragePaths(EventData& data, std::string_view issuerKey, std::string_view namesKey) {
  data["storage_path"] = StorageKeys.CertsSitePrefix(issuerKey, namesKey);
  data["private_key_path"] = StorageKeys.SitePrivateKey(issuerKey, namesKey);
  data["certificate_path"] = StorageKeys.SiteCert(issuerKey, namesKey);
  data["metadata_path"] = StorageKeys.SiteMeta(issuerKey, namesKey);
}

// The CA URL of an ACME issuer; empty for other issuers.
std::string ACMEIssuerCA(const Issuer& issuer) {
  const auto* acme = dynamic_cast<const ACMEIssuer*>(&issuer);
  if (acme == nullptr) {
    if (const auto* wrapper = dynamic_cast<const WrapsACMEIssuer*>(&issuer)) acme = wrapper->WrappedACMEIssuer();
  }
  return acme ? acme->CA : std::string();
}

std::string lockKeyFor(std::string_view name) { return fmt::format("issue_cert_{}", name); }

// Probes the storage, takes the name's lock and runs `attempt` once
// (interactive) or under the retry schedule, releasing the lock however
// that ends.
Error underIssuanceLock(const Config& cfg, const Context& ctx, const Logger& log, const std::string& name,
                        const std::string& lockKey, bool interactive,
                        const std::function<Error(const Context&)>& attempt) {
  if (Error err = checkStorage(cfg, ctx)) {
    return Errorf("failed storage check: {} - storage is probably misconfigured", err);
  }
  log.Info("acquiring lock", {{"identifier", name}});
  if (Error err = acquireLock(ctx, cfg.Storage, lockKey)) {
    return Errorf("unable to acquire lock '{}': {}", lockKey, err);
  }
  struct Release {
    const Config& cfg;
    const Context& ctx;
    const Logger& log;
    const std::string& name;
    const std::string& lockKey;
    ~Release() {
      log.Info("releasing lock", {{"identifier", name}});
      if (Error err = releaseLock(ctx, cfg.Storage, lockKey)) {
        log.Error("unable to unlock", {{"identifier", name}, {"lock_key", lockKey}, {"error", err.message()}});
      }
    }
  } release{cfg, ctx, log, name, lockKey};
  log.Info("lock acquired", {{"identifier", name}});
  if (interactive) return attempt(ctx);
  return doWithRetry(ctx, log, attempt, cfg.retryClock ? *cfg.retryClock : SystemWaitClock());
}

Error renewLeaseForAttempt(const Config& cfg, const Context& ctx, const std::string& lockKey) {
  const std::optional<int> n = RetryAttempt(ctx);
  if (!n) return Error();
  if (Error err = renewLockLease(cfg, ctx, cfg.Storage, lockKey, *n)) {
    return Errorf("unable to renew lock lease '{}': {}", lockKey, err);
  }
  return Error();
}

Result<std::string> makeKeyPEM(const Config& cfg, std::shared_ptr<EVP_PKEY>& key) {
  if (!cfg.KeySource) return Fail(Errorf("no key source configured"));
  Result<std::shared_ptr<EVP_PKEY>> made = cfg.KeySource->GenerateKey();
  if (!made) return Fail(made.error());
  key = std::move(*made);
  return PEMEncodePrivateKey(key.get());
}

constexpr std::string_view kAlvoraIssuerKey = "alvora";

// What trying the issuers in turn came to.
struct IssuerLoop {
  std::shared_ptr<Issuer> issuer;  // the one that issued; null when none did
  std::shared_ptr<IssuedCertificate> issued;
  std::vector<std::string> tried;  // keys, in order
  Error last;                      // the current error
};

struct IssuerLoopOptions {
  bool interactive = false;
  bool logTrying = false;  // obtaining logs each issuer it tries
  size_t configured = 0;   // how many issuers are configured, for that log
  // Called before an issuer's Issue; may hand back a context to use from
  // then on (renewal names the replaced certificate to its CA).
  std::function<const Context*(const Issuer& issuer, const Context& current)> beforeIssue;
};

// Tries the issuers in order. An error building the common-name request an
// issuer needs is returned unchanged; the loop's outcome otherwise.
Result<IssuerLoop> tryIssuers(const Config& cfg, const Context& ctx, const Logger& log, const std::string& name,
                              EVP_PKEY* key, const std::shared_ptr<const bexor::CertificateRequest>& csr,
                              const std::vector<std::shared_ptr<Issuer>>& issuers, const IssuerLoopOptions& opts,
                              const Context*& attemptCtx) {
  IssuerLoop out;
  attemptCtx = &ctx;
  for (size_t i = 0; i < issuers.size(); i++) {
    const std::shared_ptr<Issuer>& issuer = issuers[i];
    const std::string key_name = issuer->IssuerKey();
    out.tried.push_back(key_name);
    if (opts.logTrying) {
      log.Debug(fmt::format("trying issuer {}/{}", i + 1, opts.configured), {{"issuer", key_name}});
    }
    if (auto* pre = dynamic_cast<PreChecker*>(issuer.get())) {
      if (Error err = pre->PreCheck(*attemptCtx, {name}, opts.interactive)) {
        out.last = err;
        continue;
      }
    }
    std::shared_ptr<const bexor::CertificateRequest> request = csr;
    if (key_name == kAlvoraIssuerKey) {
      auto cn = generateCSR(cfg, key, {name}, true);
      if (!cn) return Fail(cn.error());
      request = *cn;
    }
    if (opts.beforeIssue) attemptCtx = opts.beforeIssue(*issuer, *attemptCtx);
    Result<std::shared_ptr<IssuedCertificate>> issued = issuer->Issue(*attemptCtx, request->Request);
    if (issued && *issued) {
      out.issuer = issuer;
      out.issued = std::move(*issued);
      out.last = Error();
      return out;
    }
    out.last = issued ? Errorf("issuer {} returned no certificate", key_name) : issued.error();
    log.Error("could not get certificate from issuer",
              {{"identifier", name}, {"issuer", key_name}, {"error", issuerErrorField(out.last)}});
  }
  return out;
}

}  // namespace

Error Config::ObtainCertSync(const Context& ctx, std::string_view name) const { return obtainCert(ctx, name, true); }

Error Config::ObtainCertAsync(const Context& ctx, std::string_view name) const {
  return obtainCert(ctx, name, false);
}

Error Config::obtainCert(const Context& ctx, std::string_view rawName, bool interactive) const {
  if (!Issuers || Issuers->empty()) {
    return Errorf("no issuers configured; impossible to obtain or check for existing certificate in storage");
  }
  const std::shared_ptr<const tolvane::Logger> log = NamedLogger(Logger, "obtain");
  const std::string name = transformSubject(*this, ctx, log.get(), rawName);

  // Nothing to do, and no lock to wait for, when it is stored already.
  for (const auto& issuer : *Issuers) {
    if (storageHasCertResources(*this, ctx, *issuer, name)) return Error();
  }

  const std::string lockKey = lockKeyFor(name);
  auto attempt = [&](const Context& actx) -> Error {
    if (Error err = renewLeaseForAttempt(*this, actx, lockKey)) return err;
    // Another holder of the lock may have finished meanwhile.
    if (storageHasCertResourcesAnyIssuer(*this, actx, name)) {
      log->Info("certificate already exists in storage", {{"identifier", name}});
      return Error();
    }
    log->Info("obtaining certificate", {{"identifier", name}});
    if (Error err = emit(actx, "cert_obtaining", {{"identifier", name}})) {
      return Wrapf(err, "obtaining certificate aborted by event handler: {}", err);
    }

    std::shared_ptr<EVP_PKEY> key;
    std::string keyPEM;
    std::vector<std::shared_ptr<Issuer>> issuers = *Issuers;
    if (ReusePrivateKeys) {
      Result<ReusedKey> reused = reusePrivateKey(actx, name);
      if (!reused) return reused.error();
      key = std::move(reused->key);
      keyPEM = std::move(reused->pem);
      issuers = std::move(reused->issuers);
    }
    if (IssuerPolicy == kIssuerPolicyFirstRandom) {
      // Fisher-Yates: every order equally likely.
      async::Random& random = certCache ? certCache->random() : async::SystemRandom();
      for (size_t i = issuers.size(); i > 1; i--) std::swap(issuers[i - 1], issuers[random.Below(i)]);
    }
    if (!key) {
      Result<std::string> pem = makeKeyPEM(*this, key);
      if (!pem) return pem.error();
      keyPEM = std::move(*pem);
    }
    auto csr = generateCSR(*this, key.get(), {name}, false);
    if (!csr) return csr.error();

    IssuerLoopOptions opts;
    opts.interactive = interactive;
    opts.logTrying = true;
    opts.configured = Issuers->size();
    const Context* issueCtx = nullptr;
    Result<IssuerLoop> loop = tryIssuers(*this, actx, *log, name, key.get(), *csr, issuers, opts, issueCtx);
    if (!loop) return loop.error();
    if (!loop->issuer) {
      emit(actx, "cert_failed",
           {{"renewal", false},
            {"identifier", name},
            {"issuers", keysValue(loop->tried)},
            {"error", loop->last.message()}});
      return Wrapf(loop->last, "[{}] Obtain: {}", name, loop->last);
    }

    CertificateResource res;
    res.SANs = namesFromCSR(**csr);
    res.CertificatePEM = loop->issued->Certificate;
    res.PrivateKeyPEM = keyPEM;
    res.IssuerData = encodeIssuerData(*loop->issued, *log);
    if (Error err = saveCertResource(*this, actx, *loop->issuer, res)) {
      return Errorf("[{}] Obtain: saving assets: {}", name, err);
    }
    const std::string issuerKey = loop->issuer->IssuerKey();
    log->Info("certificate obtained successfully", {{"identifier", name}, {"issuer", issuerKey}});
    EventData data = {{"renewal", false},
                      {"identifier", name},
                      {"issuer", issuerKey},
                      {"csr_pem", PEMBlock("CERTIFICATE REQUEST", (*csr)->Raw)}};
    addStoragePaths(data, issuerKey, res.NamesKey());
    emit(actx, "cert_obtained", data);
    return Error();
  };
  return underIssuanceLock(*this, ctx, *log, name, lockKey, interactive, attempt);
}

Result<Config::ReusedKey> Config::reusePrivateKey(const Context& ctx, std::string_view name) const {
  ReusedKey out;
  if (Issuers) out.issuers = *Issuers;
  for (size_t i = 0; i < out.issuers.size(); i++) {
    const std::string issuerKey = out.issuers[i]->IssuerKey();
    Result<std::string> pem = Storage->Load(ctx, StorageKeys.SitePrivateKey(issuerKey, name));
    if (!pem) {
      if (pem.error().Is(fs::kNotExist)) continue;
      return Fail(Errorf("loading existing private key for reuse with issuer {}: {}", issuerKey, pem.error()));
    }
    Result<std::shared_ptr<EVP_PKEY>> key = PEMDecodePrivateKey(*pem);
    if (!key) return Fail(key.error());
    out.key = std::move(*key);
    out.pem = std::move(*pem);
    // The issuer that holds the key goes first; the rest keep their order.
    std::rotate(out.issuers.begin(), out.issuers.begin() + static_cast<std::ptrdiff_t>(i),
                out.issuers.begin() + static_cast<std::ptrdiff_t>(i) + 1);
    return out;
  }
  return out;
}

Error Config::RenewCertSync(const Context& ctx, std::string_view name, bool force) const {
  return renewCert(ctx, name, force, true);
}

Error Config::RenewCertAsync(const Context& ctx, std::string_view name, bool force) const {
  return renewCert(ctx, name, force, false);
}

Error Config::renewCert(const Context& ctx, std::string_view rawName, bool force, bool interactive) const {
  if (!Issuers || Issuers->empty()) {
    return Errorf("no issuers configured; impossible to renew or check existing certificate in storage");
  }
  const std::shared_ptr<const tolvane::Logger> log = NamedLogger(Logger, "renew");
  const std::string name = transformSubject(*this, ctx, log.get(), rawName);
  const std::string lockKey = lockKeyFor(name);

  auto attempt = [&](const Context& actx) -> Error {
    if (Error err = renewLeaseForAttempt(*this, actx, lockKey)) return err;
    // Read afresh each time: another process may have renewed it.
    Result<CertificateResource> stored = loadCertResourceAnyIssuer(*this, actx, name);
    if (!stored) return stored.error();
    const StoredRenewalState state = managedCertNeedsRenewal(*stored, false);
    const std::string remaining = DurationField(state.remaining);
    if (!state.due) {
      if (!force) {
        log->Info("certificate appears to have been renewed already",
                  {{"identifier", name}, {"remaining", remaining}});
        return Error();
      }
      log->Info("certificate does not need to be renewed, but renewal is being forced",
                {{"identifier", name}, {"remaining", remaining}});
    }
    log->Info("renewing certificate", {{"identifier", name}, {"remaining", remaining}});
    if (Error err = emit(actx, "cert_obtaining",
                         {{"renewal", true},
                          {"identifier", name},
                          {"forced", force},
                          {"remaining", state.remaining.count()},
                          {"issuer", stored->issuerKey}})) {
      return Wrapf(err, "renewing certificate aborted by event handler: {}", err);
    }

    std::shared_ptr<EVP_PKEY> key;
    std::string keyPEM = stored->PrivateKeyPEM;
    if (ReusePrivateKeys) {
      Result<std::shared_ptr<EVP_PKEY>> decoded = PEMDecodePrivateKey(keyPEM);
      if (!decoded) return decoded.error();
      key = std::move(*decoded);
    } else {
      Result<std::string> pem = makeKeyPEM(*this, key);
      if (!pem) return pem.error();
      keyPEM = std::move(*pem);
    }
    auto csr = generateCSR(*this, key.get(), {name}, false);
    if (!csr) return csr.error();

    // The CA that issued the stored certificate is told which one this
    // renewal replaces; the value then stays for the rest of the attempt.
    std::string storedCA;
    if (!DisableARI) {
      if (auto acme = stored->getACMEData(); acme) storedCA = acme->CA;
    }
    std::optional<async::WithValue> ariCtx;
    IssuerLoopOptions opts;
    opts.interactive = interactive;
    if (!storedCA.empty()) {
      opts.beforeIssue = [&](const Issuer& issuer, const Context& current) -> const Context* {
        if (ariCtx || ACMEIssuerCA(issuer) != storedCA) return &current;
        ariCtx.emplace(current, std::string(kAriReplacesContextKey), state.leaf);
        return &*ariCtx;
      };
    }
    const Context* issueCtx = nullptr;
    Result<IssuerLoop> loop = tryIssuers(*this, actx, *log, name, key.get(), *csr, *Issuers, opts, issueCtx);
    if (!loop) return loop.error();
    const Context& eventCtx = *issueCtx;
    if (!loop->issuer) {
      emit(eventCtx, "cert_failed",
           {{"renewal", true},
            {"identifier", name},
            {"remaining", state.remaining.count()},
            {"issuers", keysValue(loop->tried)},
            {"error", loop->last.message()}});
      return Wrapf(loop->last, "[{}] Renew: {}", name, loop->last);
    }

    CertificateResource res;
    res.SANs = namesFromCSR(**csr);
    res.CertificatePEM = loop->issued->Certificate;
    res.PrivateKeyPEM = keyPEM;
    res.IssuerData = encodeIssuerData(*loop->issued, *log);
    if (Error err = saveCertResource(*this, eventCtx, *loop->issuer, res)) {
      return Errorf("[{}] Renew: saving assets: {}", name, err);
    }
    const std::string issuerKey = loop->issuer->IssuerKey();
    log->Info("certificate renewed successfully", {{"identifier", name}, {"issuer", issuerKey}});
    EventData data = {{"renewal", true},
                      {"remaining", state.remaining.count()},
                      {"identifier", name},
                      {"issuer", issuerKey},
                      {"csr_pem", PEMBlock("CERTIFICATE REQUEST", (*csr)->Raw)}};
    addStoragePaths(data, issuerKey, res.NamesKey());
    emit(eventCtx, "cert_obtained", data);
    return Error();
  };
  return underIssuanceLock(*this, ctx, *log, name, lockKey, interactive, attempt);
}

}  // namespace orvak::tolvane
