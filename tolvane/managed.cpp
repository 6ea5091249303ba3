// Managed certificates: built from the resources the manager stored, cached
// and reloaded once a renewed copy is in storage.
#include <fmt/format.h>

#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/csr.h"
#include "tolvane/keys.h"
#include "tolvane/resource.h"

namespace orvak::tolvane {

Result<Certificate> Config::loadManagedCertificate(const Context& ctx, std::string_view certNamesKey) const {
  Result<CertificateResource> res = loadCertResourceAnyIssuer(*this, ctx, certNamesKey);
  if (!res) return Fail(res.error());
  Result<Certificate> cert = makeCertificateWithOCSP(ctx, res->CertificatePEM, res->PrivateKeyPEM);
  if (!cert) return cert;
  cert->managed = true;
  cert->issuerKey = res->issuerKey;
  // Issuer data of another kind simply carries no renewal information.
  if (auto ari = res->getARI(); ari && *ari) cert->ari = **ari;
  return cert;
}

Result<std::shared_ptr<const Certificate>> Config::CacheManagedCertificate(const Context& ctx,
                                                                           std::string_view domain) const {
  const std::string name = transformSubject(*this, ctx, Logger.get(), domain);
  Result<Certificate> cert = loadManagedCertificate(ctx, name);
  if (!cert) return Fail(cert.error());
  auto built = std::make_shared<const Certificate>(std::move(*cert));
  certCache->cacheCertificate(*built);
  emit(ctx, "cached_managed_cert", {{"sans", namesValue(built->Names)}});
  return built;
}

Result<std::shared_ptr<const Certificate>> Config::reloadManagedCertificate(const Context& ctx,
                                                                            const Certificate& oldCert) const {
  Logger->Info("reloading managed certificate", {{"identifiers", namesText(oldCert.Names)}});
  Result<Certificate> newCert = loadManagedCertificate(ctx, oldCert.Names.empty() ? "" : oldCert.Names[0]);
  if (!newCert) {
    // The old record stays cached and keeps being served.
    return Fail(Wrapf(newCert.error(), "loading managed certificate for {} from storage: {}", namesText(oldCert.Names),
                      newCert.error()));
  }
  auto built = std::make_shared<const Certificate>(std::move(*newCert));
  certCache->replaceCertificate(oldCert, *built);
  return built;
}

Config::StoredRenewalState Config::managedCertNeedsRenewal(const CertificateResource& res, bool emitLogs) const {
  Result<std::vector<std::shared_ptr<X509>>> certs = parseCertsFromPEMBundle(res.CertificatePEM);
  if (!certs || certs->empty()) return {.due = true};
  bexor::acme::RenewalInfo ari;
  if (!DisableARI) {
    if (auto got = res.getARI(); got && *got) ari = **got;
  }
  StoredRenewalState out;
  out.leaf = (*certs)[0];
  const Time now = certCache ? certCache->clock().Now() : std::chrono::system_clock::now();
  out.remaining = expiresAt(out.leaf.get()) - now;
  out.due = certNeedsRenewal(out.leaf.get(), ari, emitLogs);
  return out;
}

Result<bool> Config::managedCertInStorageNeedsRenewal(const Context& ctx, const Certificate& cert) const {
  Result<CertificateResource> res = loadCertResourceAnyIssuer(*this, ctx, cert.Names.empty() ? "" : cert.Names[0]);
  if (!res) return Fail(res.error());
  return managedCertNeedsRenewal(*res, false).due;
}

}  // namespace orvak::tolvane
