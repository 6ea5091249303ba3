// Building certificate records from PEM, files or TLS values, and putting
// them into the configuration's cache.
#include <arpa/inet.h>

#include <chrono>

#include <openssl/x509v3.h>

#include "bexor/acme/openssl.h"
#include "platform/base/strings.h"
#include "platform/base/time_text.h"
#include "platform/fs/os_fs.h"
#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/keys.h"
#include "tolvane/ocsp.h"

namespace orvak::tolvane {

namespace {

// The length comes from the string object, since the bytes may contain NULs. They are copied as
// they are, with no character set conversion.
std::string ASN1Text(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

std::string IPText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* b = ASN1_STRING_get0_data(ip);
  const int n = ASN1_STRING_length(ip);
  char buf[INET6_ADDRSTRLEN] = {};
  static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (n == 4 || (n == 16 && std::memcmp(b, kMapped, 12) == 0)) {
    inet_ntop(AF_INET, n == 4 ? b : b + 12, buf, sizeof buf);
  } else if (n == 16) {
    inet_ntop(AF_INET6, b, buf, sizeof buf);
  } else {
    return "?";
  }
  return buf;
}

// The leaf's names, common name first; SAN entries equal to the common name
// (exactly, before lower-casing) are not repeated.
std::vector<std::string> LeafNames(X509* leaf) {
  std::string cn;
  const X509_NAME* subject = X509_get_subject_name(leaf);
  // The search resumes after position i, so it starts at -1, and a negative result ends it.
  for (int i = -1; (i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) >= 0;) {
    cn = ASN1Text(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i)));  // the last one counts
  }
  std::vector<std::string> out;
  if (!cn.empty()) out.push_back(ToLowerASCII(cn));

  // Collected by kind so that the result lists DNS names, then addresses, emails and URIs,
  // whatever their order in the extension.
  std::vector<std::string> dns, ips, emails, uris;
  if (auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr))) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names, i);
      switch (gn->type) {
        case GEN_DNS: dns.push_back(ASN1Text(gn->d.dNSName)); break;
        case GEN_IPADD: ips.push_back(IPText(gn->d.iPAddress)); break;
        case GEN_EMAIL: emails.push_back(ASN1Text(gn->d.rfc822Name)); break;
        case GEN_URI: uris.push_back(ASN1Text(gn->d.uniformResourceIdentifier)); break;
        default: break;
      }
    }
    // The decoded extension belongs to this function and has to be freed here; the names were
    // already copied out of it.
    GENERAL_NAMES_free(names);
  }
  for (auto* list : {&dns, &ips, &emails}) {
    for (const std::string& n : *list) {
      if (n != cn) out.push_back(ToLowerASCII(n));
    }
  }
  for (const std::string& u : uris) {
    // URIs keep their case because their path can be case-sensitive.
    if (u != cn) out.push_back(u);
  }
  return out;
}

void LogStapleError(const Logger& log, const Error& err, std::vector<LogField> fields) {
  fields.insert(fields.begin(), {"error", err.message()});
  // Having no OCSP server is a property of the certificate rather than a failed attempt, so it is
  // logged only at debug level.
  if (err.Is(kErrNoOCSPServerSpecified)) {
    log.Debug("stapling OCSP", fields);
  } else {
    log.Warn("stapling OCSP", fields);
  }
}

}  // namespace

// Fills the TLS part, the names and the hash; tags are left to the caller. After an error cert may
// be half filled and must not be used.
Error fillCertFromLeaf(Certificate& cert, const TLSCertificate& tlsCert) {
  // Also true for a chain with no entries, which guards the Chain[0] access below.
  if (std::all_of(tlsCert.Chain.begin(), tlsCert.Chain.end(), [](const std::string& d) { return d.empty(); })) {
    return Errorf("certificate is empty");
  }
  // The cast assigns the base part only, so the fields Certificate adds itself stay as they were.
  static_cast<TLSCertificate&>(cert) = tlsCert;
  if (!cert.Leaf) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert.Chain[0].data());
    X509* leaf = d2i_X509(nullptr, &p, static_cast<long>(cert.Chain[0].size()));
    if (!leaf) return bexor::acme::OpenSSLError("parsing leaf certificate");
    cert.Leaf = bexor::acme::ShareCertificate(leaf);
  }
  cert.Names = LeafNames(cert.Leaf.get());
  if (cert.Names.empty()) return Errorf("certificate has no names");
  cert.hash = hashCertificateChain(cert.Chain);
  return Error();
}

Result<Certificate> makeCertificate(std::string_view certPEM, std::string_view keyPEM) {
  Result<TLSCertificate> pair = X509KeyPair(certPEM, keyPEM);
  if (!pair) return Fail(pair.error());
  Certificate cert;
  if (Error err = fillCertFromLeaf(cert, *pair)) return Fail(err);
  return cert;
}

Result<Certificate> Config::makeCertificateWithOCSP(const Context& ctx, std::string_view certPEM,
                                                    std::string_view keyPEM) const {
  Result<Certificate> cert = makeCertificate(certPEM, keyPEM);
  if (!cert) return cert;
  if (!OCSP.DisableStapling) {
    // A certificate without a staple is still served.
    if (Error err = stapleOCSP(ctx, OCSP, Storage, *cert, certPEM)) {
      LogStapleError(*Logger, err, {{"identifiers", namesText(cert->Names)}});
    }
  }
  return cert;
}

Result<Certificate> Config::makeCertificateFromDiskWithOCSP(const Context& ctx, const std::string& certFile,
                                                            const std::string& keyFile) const {
  fs::OsFS os;
  Result<std::string> certPEM = os.ReadFile(certFile);
  if (!certPEM) return Fail(certPEM.error());
  Result<std::string> keyPEM = os.ReadFile(keyFile);
  if (!keyPEM) return Fail(keyPEM.error());
  return makeCertificateWithOCSP(ctx, *certPEM, *keyPEM);
}

Result<std::string> Config::CacheUnmanagedTLSCertificate(const Context& ctx, const TLSCertificate& tlsCert,
                                                         const std::vector<std::string>& tags) const {
  Certificate cert;
  if (Error err = fillCertFromLeaf(cert, tlsCert)) return Fail(err);

  const Time now = certCache->clock().Now();
  const Time expires = notAfter(cert.Leaf.get());
  const std::vector<LogField> expiry = {{"not_after", FormatRFC3339Nano(expires)}, {"sans", namesText(cert.Names)}};
  // Expiry only causes a warning; the certificate is cached either way. With 23 hours left the
  // second message is logged, with exactly 24 neither, and at the very instant of expiry the
  // second rather than the first.
  if (now > expires) {
    Logger->Warn("unmanaged certificate has expired", expiry);
  } else if (expires - now < std::chrono::hours(24)) {
    Logger->Warn("unmanaged certificate expires within 1 day", expiry);
  }

  if (!OCSP.DisableStapling) {
    if (Error err = stapleOCSP(ctx, OCSP, Storage, cert, "")) LogStapleError(*Logger, err, {});
  }
  emit(ctx, "cached_unmanaged_cert", {{"sans", namesValue(cert.Names)}});
  cert.Tags = tags;
  // Copied before the move. If the hash is already cached, the insert merges only the tags, and
  // the same hash is still returned.
  std::string hash = cert.hash;
  certCache->cacheCertificate(std::move(cert));
  return hash;
}

namespace {

// Takes the result unchecked so that both callers can pass their build step straight in; a failure
// returns before the cache is touched or an event is sent.
Result<std::string> CacheBuilt(const Config& cfg, const Context& ctx, Result<Certificate> cert,
                               const std::vector<std::string>& tags) {
  if (!cert) return Fail(cert.error());
  cert->Tags = tags;
  std::string hash = cert->hash;
  const json::Value sans = namesValue(cert->Names);
  cfg.certCache->cacheCertificate(std::move(*cert));
  cfg.emit(ctx, "cached_unmanaged_cert", {{"sans", sans}});
  return hash;
}

}  // namespace

Result<std::string> Config::CacheUnmanagedCertificatePEMBytes(const Context& ctx, std::string_view certBytes,
                                                              std::string_view keyBytes,
                                                              const std::vector<std::string>& tags) const {
  return CacheBuilt(*this, ctx, makeCertificateWithOCSP(ctx, certBytes, keyBytes), tags);
}

Result<std::string> Config::CacheUnmanagedCertificatePEMFile(const Context& ctx, const std::string& certFile,
                                                             const std::string& keyFile,
                                                             const std::vector<std::string>& tags) const {
  return CacheBuilt(*this, ctx, makeCertificateFromDiskWithOCSP(ctx, certFile, keyFile), tags);
}

// The record is built, stapling included, before the lock is taken, so lookups are not held up
// meanwhile. Then the certificates listed under its names are removed, managed or not, and it is
// inserted.
Result<std::string> Config::CacheUnmanagedCertificatePEMBytesAsReplacement(const Context& ctx,
                                                                           std::string_view certBytes,
                                                                           std::string_view keyBytes,
                                                                           const std::vector<std::string>& tags,
                                                                           const std::vector<std::string>& sans) const {
  Result<Certificate> cert = makeCertificateWithOCSP(ctx, certBytes, keyBytes);
  if (!cert) return Fail(cert.error());
  cert->Tags = tags;
  // sans replaces the names read from the leaf, both for the index and for choosing which
  // certificates to displace.
  if (!sans.empty()) cert->Names = sans;
  std::string hash = cert->hash;
  const json::Value names = namesValue(cert->Names);
  {
    // One hold of the lock: no handshake finds these names without a
    // certificate in between.
    auto lock = certCache->lockForWrite();
    for (const std::string& name : cert->Names) {
      // The lookup returns its own vector of shared pointers, so a removal does not disturb this
      // loop and old stays alive through the call. A displaced certificate leaves under all its
      // names: one for a.com and b.com is gone for b.com too when the new one names only a.com.
      for (const auto& old : certCache->unsyncedMatchingCerts(name)) certCache->removeCertificate(*old);
    }
    certCache->unsyncedCacheCertificate(std::move(*cert));
  }
  // Sent after the lock is released, so lookups do not wait for whatever emit does.
  emit(ctx, "cached_unmanaged_cert", {{"sans", names}, {"replacement", true}});
  return hash;
}

}  // namespace orvak::tolvane
