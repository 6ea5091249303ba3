// Refreshing the ACME renewal information of cached certificates: one
// instance per certificate asks the CA at a time (a storage lock), and the
// answer is kept in the certificate's metadata for the others.
#include "tolvane/ari.h"

#include <fmt/format.h>

#include "platform/base/time_text.h"
#include "tolvane/cache.h"
#include "tolvane/resource.h"

namespace orvak::tolvane {

namespace {

std::string timeText(const std::optional<bexor::acme::Time>& t) { return t ? FormatRFC3339Nano(*t) : "null"; }

}  // namespace

Result<bexor::acme::Certificate> loadStoredACMECertificateMetadata(const Config& cfg, const Context& ctx,
                                                                   const Certificate& cert) {
  const std::string key = StorageKeys.SiteMeta(cert.issuerKey, cert.Names.empty() ? "" : cert.Names.front());
  Result<std::string> raw = cfg.Storage->Load(ctx, key);
  if (!raw) return Fail(Wrapf(raw.error(), "loading cert metadata: {}", raw.error()));
  CertificateResource res;
  if (Error err = decodeCertResourceMeta(*raw, res)) return Fail(Wrapf(err, "unmarshaling cert metadata: {}", err));
  Result<bexor::acme::Certificate> acme = bexor::acme::DecodeCertificate(res.IssuerData);
  if (res.IssuerData.empty() || !acme) {
    return Fail(Errorf("unmarshaling potential ACME issuer metadata: {}",
                       acme ? Errorf("no issuer data") : acme.error()));
  }
  return acme;
}

Result<NewerARI> storageHasNewerARI(const Config& cfg, const Context& ctx, const Certificate& cert) {
  Result<bexor::acme::Certificate> stored = loadStoredACMECertificateMetadata(cfg, ctx, cert);
  if (!stored) return Fail(stored.error());
  if (!stored->RenewalInfo || !stored->RenewalInfo->RetryAfter) return NewerARI{};
  const bexor::acme::RenewalInfo& s = *stored->RenewalInfo;
  const bool newer = (!cert.ari.HasWindow() && s.HasWindow()) || !cert.ari.RetryAfter ||
                     *s.RetryAfter > *cert.ari.RetryAfter;
  if (!newer) return NewerARI{};
  return NewerARI{true, s};
}

Config::ARIUpdate updateARI(const Config& cfg, const Context& ctx, const Certificate& cert, const Logger& logger) {
  if (cert.Names.empty()) return {std::make_shared<const Certificate>(cert), false, Errorf("certificate has no names")};
  const bexor::acme::RenewalInfo old = cert.ari;
  std::shared_ptr<const Logger> log =
      WithFields(std::shared_ptr<const Logger>(std::shared_ptr<void>(), &logger),
                 {{"identifiers", namesText(cert.Names)},
                  {"cert_hash", cert.hash},
                  {"ari_unique_id", old.UniqueIdentifier},
                  {"cert_expiry", FormatRFC3339Nano(notAfter(cert.Leaf.get()))}});
  auto unchanged = std::make_shared<const Certificate>(cert);
  const std::string lockName = "ari_" + old.UniqueIdentifier;

  if (dynamic_cast<TryLocker*>(cfg.Storage.get()) != nullptr) {
    Result<bool> got = tryAcquireLock(ctx, cfg.Storage, lockName);
    if (!got) return {unchanged, false, Errorf("unable to obtain ARI lock: {}", got.error())};
    if (!*got) {
      log->Debug("attempted to obtain ARI lock but it was already taken");
      return {unchanged, false, Error()};
    }
  } else if (Error err = acquireLock(ctx, cfg.Storage, lockName)) {
    return {unchanged, false, Errorf("unable to obtain ARI lock: {}", err)};
  }
  struct Release {
    const Config& cfg;
    const Context& ctx;
    const std::string& name;
    const Logger& log;
    ~Release() {
      if (Error err = releaseLock(ctx, cfg.Storage, name)) log.Error("unable to release ARI lock", {{"error", err.message()}});
    }
  } release{cfg, ctx, lockName, *log};

  bexor::acme::RenewalInfo next;
  auto changed = [&] {
    const bool c = !next.SameWindow(old);
    if (c) {
      log->Warn("ARI window or selected renewal time changed",
                {{"prev_start", FormatRFC3339Nano(old.SuggestedWindow.Start)},
                 {"next_start", FormatRFC3339Nano(next.SuggestedWindow.Start)},
                 {"prev_end", FormatRFC3339Nano(old.SuggestedWindow.End)},
                 {"next_end", FormatRFC3339Nano(next.SuggestedWindow.End)},
                 {"prev_selected_time", FormatRFC3339Nano(old.SelectedTime)},
                 {"next_selected_time", FormatRFC3339Nano(next.SelectedTime)},
                 {"explanation_url", next.ExplanationURL}});
    }
    return c;
  };
  auto withARI = [&](const bexor::acme::RenewalInfo& ari) {
    auto c = std::make_shared<Certificate>(cert);
    c->ari = ari;
    return std::shared_ptr<const Certificate>(std::move(c));
  };
  // Writes the information into the cached record; null when the
  // certificate is no longer cached.
  auto intoCache = [&](const bexor::acme::RenewalInfo& ari) -> std::shared_ptr<const Certificate> {
    auto lock = cfg.certCache->lockForWrite();
    return cfg.certCache->unsyncedReplaceARI(cert.hash, ari);
  };

  Result<NewerARI> stored = storageHasNewerARI(cfg, ctx, cert);
  if (stored && stored->newer) {
    next = stored->stored;
    const bool c = changed();
    std::shared_ptr<const Certificate> cached = intoCache(next);
    if (!cached) {
      log->Warn("loaded newer ARI from storage, but certificate is no longer in cache; newer ARI will be returned to "
                "caller, but not persisted in the cache",
                {{"selected_time", FormatRFC3339Nano(next.SelectedTime)},
                 {"next_update", timeText(next.RetryAfter)},
                 {"explanation_url", next.ExplanationURL}});
      return {withARI(next), c, Error()};
    }
    log->Info("reloaded ARI with newer one in storage",
              {{"next_refresh", timeText(next.RetryAfter)}, {"renewal_time", FormatRFC3339Nano(next.SelectedTime)}});
    return {cached, c, Error()};
  }
  if (!stored) {
    log->Error("error while checking storage for updated ARI; updating ARI now", {{"error", stored.error().message()}});
  }

  for (const std::shared_ptr<Issuer>& iss : cfg.Issuers.value_or(std::vector<std::shared_ptr<Issuer>>{})) {
    auto* getter = dynamic_cast<RenewalInfoGetter*>(iss.get());
    if (getter == nullptr || iss->IssuerKey() != cert.issuerKey) continue;
    Result<bexor::acme::RenewalInfo> got = getter->GetRenewalInfo(ctx, cert);
    next = got ? *got : bexor::acme::RenewalInfo{};
    if (!got) {
      log->Error("failed updating renewal info from ACME CA",
                 {{"issuer", iss->IssuerKey()}, {"error", got.error().message()}});
      continue;
    }
    // The certificate keeps its chosen moment while the window stays.
    if (next.SameWindow(old) && old.SelectedTime != bexor::acme::Time{}) next.SelectedTime = old.SelectedTime;
    const bool c = changed();
    std::shared_ptr<const Certificate> updated = intoCache(next);
    if (!updated) {
      log->Warn("obtained ARI update, but certificate no longer in cache; ARI update will be returned to caller, but "
                "not stored",
                {{"selected_time", FormatRFC3339Nano(next.SelectedTime)},
                 {"next_update", timeText(next.RetryAfter)},
                 {"explanation_url", next.ExplanationURL}});
      return {withARI(next), c, Error()};
    }
    const std::string key = iss->IssuerKey();
    Result<bexor::acme::Certificate> meta = loadStoredACMECertificateMetadata(cfg, ctx, cert);
    if (!meta) {
      return {updated, c,
              Errorf("got new ARI from {}, but failed loading stored certificate metadata: {}", key, meta.error())};
    }
    meta->RenewalInfo = next;
    Result<std::string> issuerData = bexor::acme::EncodeCertificate(*meta);
    if (!issuerData) {
      return {updated, c,
              Errorf("got new ARI from {}, but failed marshaling certificate ACME metadata: {}", key, issuerData.error())};
    }
    CertificateResource res;
    res.SANs = cert.Names;
    res.IssuerData = *issuerData;
    Result<std::string> encoded = encodeCertResourceMeta(res);
    if (!encoded) {
      return {updated, c,
              Errorf("got new ARI from {}, but could not re-encode certificate metadata: {}", key, encoded.error())};
    }
    if (Error err = cfg.Storage->Store(ctx, StorageKeys.SiteMeta(cert.issuerKey, cert.Names.front()), *encoded)) {
      return {updated, c,
              Errorf("got new ARI from {}, but could not store it with certificate metadata: {}", key, err)};
    }
    log->Info("updated and stored ACME renewal information",
              {{"selected_time", FormatRFC3339Nano(next.SelectedTime)},
               {"next_update", timeText(next.RetryAfter)},
               {"explanation_url", next.ExplanationURL}});
    return {updated, c, Error()};
  }
  // Nothing obtained: the record is unchanged, and so reported.
  return {unchanged, false,
          Errorf("could not fully update ACME renewal info: either no issuer supporting ARI is configured for "
                 "certificate, or all such failed (make sure the ACME CA that issued the certificate is configured)")};
}

}  // namespace orvak::tolvane
