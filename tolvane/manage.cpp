// Managing names: bringing each name's certificate into the cache, from
// storage or newly obtained, and renewing it at once when it is due. Later
// renewals are the maintenance loop's.
#include <mutex>
#include <set>

#include <fmt/format.h>
#include <openssl/ocsp.h>

#include "platform/base/strings.h"
#include "platform/fs/fs.h"
#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/jobs.h"
#include "tolvane/ocsp.h"
#include "tolvane/resource.h"

namespace orvak::tolvane {

namespace {

struct OCSPFree {
  void operator()(OCSP_RESPONSE* p) const { OCSP_RESPONSE_free(p); }
  void operator()(OCSP_BASICRESP* p) const { OCSP_BASICRESP_free(p); }
};
template <class T>
using OCSPPtr = std::unique_ptr<T, OCSPFree>;

// Two managing calls adding names at once must not lose each other's.
std::mutex& allowlistMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

// A context that the caller keeps alive; for the synchronous path.
std::shared_ptr<const Context> borrowed(const Context& ctx) {
  return std::shared_ptr<const Context>(std::shared_ptr<void>(), &ctx);
}

}  // namespace

// Whether the certificate's stapled OCSP response says its leaf is revoked.
bool stapleSaysRevoked(const Certificate& cert) {
  if (cert.OCSPStaple.empty() || !cert.Leaf) return false;
  const auto* p = reinterpret_cast<const unsigned char*>(cert.OCSPStaple.data());
  OCSPPtr<OCSP_RESPONSE> resp(
      d2i_OCSP_RESPONSE(nullptr, &p, static_cast<long>(cert.OCSPStaple.size())));
  if (!resp || OCSP_response_status(resp.get()) != OCSP_RESPONSE_STATUS_SUCCESSFUL) return false;
  OCSPPtr<OCSP_BASICRESP> basic(OCSP_response_get1_basic(resp.get()));
  if (!basic) return false;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert.Leaf.get());
  for (int i = 0; i < OCSP_resp_count(basic.get()); i++) {
    OCSP_SINGLERESP* single = OCSP_resp_get0(basic.get(), i);
    ASN1_INTEGER* id_serial = nullptr;
    auto* id = const_cast<OCSP_CERTID*>(OCSP_SINGLERESP_get0_id(single));
    if (OCSP_id_get0_info(nullptr, nullptr, nullptr, &id_serial, id) != 1 || id_serial == nullptr ||
        ASN1_INTEGER_cmp(id_serial, serial) != 0) {
      continue;
    }
    int reason = 0;
    if (OCSP_single_get0_status(single, &reason, nullptr, nullptr, nullptr) == V_OCSP_CERTSTATUS_REVOKED) return true;
  }
  return false;
}

Error Config::ManageSync(const Context& ctx, const std::vector<std::string>& domainNames) const {
  return manageAll(borrowed(ctx), domainNames, false);
}

Error Config::ManageAsync(std::shared_ptr<const Context> ctx, const std::vector<std::string>& domainNames) const {
  return manageAll(std::move(ctx), domainNames, true);
}

Error Config::manageAll(std::shared_ptr<const Context> ctx, const std::vector<std::string>& domainNames,
                        bool async) const {
  if (!ctx) ctx = borrowed(BackgroundContext());
  if (OnDemand) {
    // On-demand names get their certificates during handshakes; here they
    // are only allowed.
    std::lock_guard lock(allowlistMu());
    std::shared_ptr<const std::set<std::string>> current = OnDemand->hostAllowlist();
    auto next = current ? std::make_shared<std::set<std::string>>(*current) : std::make_shared<std::set<std::string>>();
    for (const std::string& raw : domainNames) next->insert(ToLowerASCII(TrimSpace(raw)));
    OnDemand->setHostAllowlist(std::move(next));
    return Error();
  }
  for (const std::string& raw : domainNames) {
    if (Error err = manageOne(ctx, ToLowerASCII(TrimSpace(raw)), async)) return err;
  }
  return Error();
}

Error Config::manageOne(const std::shared_ptr<const Context>& ctx, const std::string& domainName, bool async) const {
  for (const auto& cert : certCache->getAllMatchingCerts(domainName)) {
    if (cert->managed) return Error();
  }

  // Queued jobs hold this configuration; one not made by New must outlive
  // them itself.
  std::shared_ptr<const Config> keep = self.lock();
  Result<std::shared_ptr<const Certificate>> cached = CacheManagedCertificate(*ctx, domainName);
  if (!cached) {
    if (!cached.error().Is(fs::kNotExist)) {
      return Errorf("{}: caching certificate: {}", domainName, cached.error());
    }
    auto obtain = [this, keep, ctx, domainName, async]() -> Error {
      Error err = async ? ObtainCertAsync(*ctx, domainName) : ObtainCertSync(*ctx, domainName);
      if (err) return Wrapf(err, "{}: obtaining certificate: {}", domainName, err);
      Result<std::shared_ptr<const Certificate>> again = CacheManagedCertificate(*ctx, domainName);
      if (!again) return Errorf("{}: caching certificate after obtaining it: {}", domainName, again.error());
      return Error();
    };
    if (!async) return obtain();
    jobs().Submit(Logger, "", std::move(obtain));
    return Error();
  }

  std::shared_ptr<const Certificate> cert = std::move(*cached);
  if (!async) return renewManaged(*ctx, std::move(cert), domainName, false);
  jobs().Submit(Logger, "renew_" + domainName, [this, keep, ctx, cert, domainName]() -> Error {
    return renewManaged(*ctx, cert, domainName, true);
  });
  return Error();
}

Error Config::renewManaged(const Context& ctx, std::shared_ptr<const Certificate> cert, const std::string& domainName,
                           bool async) const {
  const Time now = certCache->clock().Now();
  if (!cert->Expired(now) && (stapleSaysRevoked(*cert) || certShouldBeForceRenewed(*cert))) {
    if (!forceRenew) return Error::New("forced renewal of a revoked certificate: not implemented", &kErrNotImplemented);
    Result<std::shared_ptr<const Certificate>> renewed = forceRenew(ctx, *Logger, *cert);
    return renewed ? Error() : renewed.error();
  }

  if (!DisableARI && cert->ari.NeedsRefresh(now) && updateARI) {
    ARIUpdate update = updateARI(ctx, *cert, *Logger);
    if (update.err) Logger->Error("updating ARI upon managing", {{"error", update.err.message()}});
    if (update.updated) cert = std::move(update.updated);
  }

  if (cert->NeedsRenewal(*this)) {
    Error err = async ? RenewCertAsync(ctx, domainName, false) : RenewCertSync(ctx, domainName, false);
    if (err) return Wrapf(err, "{}: renewing certificate: {}", domainName, err);
    Result<std::shared_ptr<const Certificate>> reloaded = reloadManagedCertificate(ctx, *cert);
    if (!reloaded) return Errorf("{}: reloading renewed certificate into memory: {}", domainName, reloaded.error());
  }
  return Error();
}

Result<std::vector<TLSCertificate>> Config::ClientCredentials(const Context& ctx,
                                                               const std::vector<std::string>& identifiers) {
  if (Error err = ManageSync(ctx, identifiers)) return Fail(err);
  std::vector<TLSCertificate> out;
  out.reserve(identifiers.size());
  for (const std::string& id : identifiers) {
    Result<CertificateResource> res = loadCertResourceAnyIssuer(*this, ctx, id);
    if (!res) return Fail(res.error());
    Result<TLSCertificate> pair = X509KeyPair(res->CertificatePEM, res->PrivateKeyPEM);
    if (!pair) return Fail(pair.error());
    out.push_back(std::move(*pair));
  }
  return out;
}

}  // namespace orvak::tolvane
