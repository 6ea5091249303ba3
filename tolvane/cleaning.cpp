#include "tolvane/cleaning.h"

#include <openssl/err.h>
#include <openssl/pem.h>

#include <fmt/format.h>

#include "bexor/acme/openssl.h"
#include "platform/base/time_text.h"
#include "platform/fs/fs.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"
#include "tolvane/cache.h"
#include "tolvane/ocsp.h"

namespace orvak::tolvane {

namespace {

constexpr std::string_view kCleanLock = "storage_clean";
constexpr std::string_view kLastClean = "last_clean.json";

std::string seconds(std::chrono::nanoseconds d) { return fmt::format("{}s", std::chrono::duration<double>(d).count()); }

// The text after the last "." of the key's last element.
std::string_view extension(std::string_view key) {
  const size_t slash = key.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? key : key.substr(slash + 1);
  const size_t dot = last.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : last.substr(dot);
}

}  // namespace

Error CleanStorage(const Context& ctx, const std::shared_ptr<Storage>& storage, const StorageCleaningOptions& opts) {
  std::shared_ptr<const Logger> log =
      WithFields(opts.Logger ? opts.Logger : NamedLogger(DefaultLogger(), "clean_storage"),
                 {{"storage", fmt::format("{}", fmt::ptr(storage.get()))}});
  auto now = [&] { return opts.Clock ? opts.Clock->Now() : std::chrono::system_clock::now(); };

  if (Error err = acquireLock(ctx, storage, kCleanLock)) {
    return Errorf("unable to acquire {} lock: {}", kCleanLock, err);
  }
  struct Release {
    const Context& ctx;
    const std::shared_ptr<Storage>& storage;
    const Logger& log;
    ~Release() {
      if (Error err = releaseLock(ctx, storage, kCleanLock)) log.Error("unable to release lock", {{"error", err.message()}});
    }
  } release{ctx, storage, *log};

  if (opts.Interval > std::chrono::nanoseconds::zero()) {
    Result<std::string> raw = storage->Load(ctx, kLastClean);
    if (!raw && !raw.error().Is(fs::kNotExist)) return Errorf("loading last clean timestamp: {}", raw.error());
    if (raw) {
      Result<json::Value> doc = json::ParseAll(*raw);
      if (!doc || !doc->is_object()) {
        return Errorf("decoding last clean data: {}", doc ? Errorf("not a JSON object") : doc.error());
      }
      Time last{};
      std::string instance;
      if (const json::Value* tls = doc->Find("tls")) {
        const json::Value* ts = tls->Find("timestamp");
        if (ts && ts->is_string()) {
          std::optional<Time> parsed = ParseRFC3339(ts->AsString());
          if (!parsed) return Errorf("decoding last clean data: bad timestamp {}", ts->AsString());
          last = *parsed;
        }
        if (const json::Value* id = tls->Find("instance_id")) instance = id->AsString();
      }
      if (now() - last < opts.Interval) {
        const Time next = now() + opts.Interval;
        log->Info("storage cleaning happened too recently; skipping for now",
                  {{"instance", instance},
                   {"try_again", FormatRFC3339Nano(next)},
                   {"try_again_in", seconds(next - now())}});
        return Error();
      }
    }
  }

  log->Info("cleaning storage unit");
  if (opts.CleanOCSPStaples) {
    if (Error err = deleteOldOCSPStaples(ctx, storage, *log, now())) {
      log->Error("deleting old OCSP staples", {{"error", err.message()}});
    }
  }
  if (opts.CleanExpiredCerts) {
    if (Error err = deleteExpiredCerts(ctx, storage, *log, opts.ExpiredGracePeriod, now())) {
      log->Error("deleting expired certificates staples", {{"error", err.message()}});
    }
  }

  Result<std::string> ts = json::Marshal(FormatRFC3339NanoUTC(now()));
  Result<std::string> id = json::Marshal(opts.InstanceID);
  if (!ts || !id) return Errorf("encoding last cleaned info: {}", ts ? id.error() : ts.error());
  std::string record = "{\"tls\":{\"timestamp\":" + *ts;
  if (!opts.InstanceID.empty()) record += ",\"instance_id\":" + *id;
  record += "}}";
  if (Error err = storage->Store(ctx, kLastClean, record)) return Errorf("storing last clean info: {}", err);
  return Error();
}

Error deleteOldOCSPStaples(const Context& ctx, const std::shared_ptr<Storage>& storage, const Logger& logger,
                           Time now) {
  Result<std::vector<std::string>> keys = storage->List(ctx, "ocsp", false);
  if (!keys) return Error();
  for (const std::string& key : *keys) {
    if (ctx.Done()) return ctx.Err();
    Result<std::string> raw = storage->Load(ctx, key);
    if (!raw) {
      logger.Error("while deleting old OCSP staples, unable to load staple file", {{"error", raw.error().message()}});
      continue;
    }
    Result<OCSPResponse> resp = parseOCSPResponse(*raw, nullptr, nullptr);
    if (!resp) {
      if (Error err = storage->Delete(ctx, key)) {
        logger.Error("purging corrupt staple file", {{"storage_key", key}, {"error", err.message()}});
      }
      continue;
    }
    if (now > resp->NextUpdate) {
      if (Error err = storage->Delete(ctx, key)) {
        logger.Error("purging expired staple file", {{"storage_key", key}, {"error", err.message()}});
      }
    }
  }
  return Error();
}

Error deleteExpiredCerts(const Context& ctx, const std::shared_ptr<Storage>& storage, const Logger& logger,
                         std::chrono::nanoseconds gracePeriod, Time now) {
  Result<std::vector<std::string>> issuers = storage->List(ctx, "certificates", false);
  if (!issuers) return Error();
  for (const std::string& issuerKey : *issuers) {
    Result<std::vector<std::string>> sites = storage->List(ctx, issuerKey, false);
    if (!sites) {
      logger.Error("listing contents", {{"issuer_key", issuerKey}, {"error", sites.error().message()}});
      continue;
    }
    for (const std::string& siteKey : *sites) {
      if (ctx.Done()) return ctx.Err();
      Result<std::vector<std::string>> assets = storage->List(ctx, siteKey, false);
      if (!assets) {
        logger.Error("listing site contents", {{"site_key", siteKey}, {"error", assets.error().message()}});
        continue;
      }
      for (const std::string& assetKey : *assets) {
        if (extension(assetKey) != ".crt") continue;
        Result<std::string> pem = storage->Load(ctx, assetKey);
        if (!pem) return Errorf("loading certificate file {}: {}", assetKey, pem.error());
        BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
        char* name = nullptr;
        char* header = nullptr;
        unsigned char* data = nullptr;
        long len = 0;
        const bool block = PEM_read_bio(bio, &name, &header, &data, &len) == 1;
        BIO_free(bio);
        ERR_clear_error();
        const bool isCert = block && std::string_view(name) == "CERTIFICATE";
        std::string der = isCert ? std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len)) : "";
        OPENSSL_free(name);
        OPENSSL_free(header);
        OPENSSL_free(data);
        if (!isCert) return Errorf("certificate file {} does not contain PEM-encoded certificate", assetKey);
        const auto* p = reinterpret_cast<const unsigned char*>(der.data());
        X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
        if (!x) {
          return Errorf("certificate file {} is malformed; error parsing PEM: {}", assetKey,
                        bexor::acme::OpenSSLError("parsing certificate"));
        }
        const std::chrono::nanoseconds expiredFor = now - expiresAt(x);
        X509_free(x);
        if (expiredFor < gracePeriod) continue;
        logger.Info("certificate expired beyond grace period; cleaning up",
                    {{"asset_key", assetKey}, {"expired_for", seconds(expiredFor)}, {"grace_period", seconds(gracePeriod)}});
        const std::string base = assetKey.substr(0, assetKey.size() - 4);
        for (const std::string& related : {assetKey, base + ".key", base + ".json"}) {
          logger.Info("deleting asset because resource expired", {{"asset_key", related}});
          if (Error err = storage->Delete(ctx, related)) {
            logger.Error("could not clean up asset related to expired certificate",
                         {{"base_name", base}, {"related_asset", related}, {"error", err.message()}});
          }
        }
      }
      Result<std::vector<std::string>> left = storage->List(ctx, siteKey, false);
      if (left && left->empty()) {
        logger.Info("deleting site folder because key is empty", {{"site_key", siteKey}});
        if (Error err = storage->Delete(ctx, siteKey)) {
          return Errorf("deleting empty site folder {}: {}", siteKey, err);
        }
      }
    }
  }
  return Error();
}

Error moveCompromisedPrivateKey(const Config& cfg, const Context& ctx, const Certificate& cert, const Logger& logger) {
  const std::string key = StorageKeys.SitePrivateKey(cert.issuerKey, cert.Names.empty() ? "" : cert.Names.front());
  Result<std::string> pem = cfg.Storage->Load(ctx, key);
  if (!pem) return pem.error();
  const std::string aside = key + ".compromised";
  if (Error err = cfg.Storage->Store(ctx, aside, *pem)) {
    (void)cfg.Storage->Delete(ctx, key);
    return err;
  }
  if (Error err = cfg.Storage->Delete(ctx, key)) return err;
  logger.Info("removed certificate's compromised private key from use",
              {{"storage_path", aside}, {"identifiers", namesText(cert.Names)}, {"issuer", cert.issuerKey}});
  return Error();
}

Result<std::shared_ptr<const Certificate>> forceRenewCertificate(const Config& cfg, const Context& ctx,
                                                                 const Logger& logger, const Certificate& cert) {
  const bool revoked = cert.ocsp && cert.ocsp->Status == kOCSPRevoked;
  logger.Warn(revoked ? "OCSP status for managed certificate is REVOKED; attempting to replace with new certificate"
                      : "forcefully renewing certificate",
              {{"identifiers", namesText(cert.Names)}, {"expiration", FormatRFC3339Nano(expiresAt(cert.Leaf.get()))}});
  const std::string name = cert.Names.empty() ? "" : cert.Names.front();
  Error err;
  if (cert.ocsp && cert.ocsp->RevocationReason == 1) {
    if (Error moved = moveCompromisedPrivateKey(cfg, ctx, cert, logger)) {
      logger.Error("could not remove compromised private key from use",
                   {{"identifiers", namesText(cert.Names)}, {"issuer", cert.issuerKey}, {"error", moved.message()}});
    }
    err = cfg.ObtainCertAsync(ctx, name);
  } else {
    err = cfg.RenewCertAsync(ctx, name, true);
  }
  if (err) {
    if (revoked) {
      logger.Error("unable to obtain new to certificate after OCSP status of REVOKED; removing from cache",
                   {{"identifiers", namesText(cert.Names)}, {"error", err.message()}});
      auto lock = cfg.certCache->lockForWrite();
      cfg.certCache->removeCertificate(cert);
    }
    return Fail(Wrapf(err, "unable to forcefully get new certificate for {}: {}", namesText(cert.Names), err));
  }
  return cfg.reloadManagedCertificate(ctx, cert);
}

}  // namespace orvak::tolvane
