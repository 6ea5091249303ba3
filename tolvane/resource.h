// Certificate resources: a stored certificate chain with its private key and
// its metadata, kept under one storage prefix per issuer and site.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bexor/acme/certificate.h"
#include "platform/async/context.h"
#include "platform/base/error.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane {

struct CertificateResource {
  // The certificate's subject names, as the signing request asked for them.
  std::vector<std::string> SANs;
  // The PEM chain as issued, leaf first; stored apart from the metadata.
  std::string CertificatePEM;
  // Never logged, never in the metadata.
  std::string PrivateKeyPEM;
  // What the issuer returned beside the chain, as JSON; empty for none.
  std::string IssuerData;
  // The issuer under whose prefix the resource is stored; set when saved or
  // loaded.
  std::string issuerKey;

  // The names joined with "," after sorting SANs in place. A list too long
  // for one key is cut, marked "_trunc" and followed by a hash of the whole
  // list, so that two long lists never share keys.
  std::string NamesKey();

  // The ACME record kept as issuer data; the zero record without any.
  Result<bexor::acme::Certificate> getACMEData() const;
  // Its renewal information, when it has some.
  Result<std::optional<bexor::acme::RenewalInfo>> getARI() const;
};

inline constexpr size_t kMaxNamesKeyLength = 1024;

// The configuration's logger; the package one for a configuration that was
// not made by New.
const Logger& configLogger(const Config& cfg);

// The ".json" value of a site: "sans" and "issuer_data", tab-indented.
Result<std::string> encodeCertResourceMeta(const CertificateResource& res);
// Takes "sans" and "issuer_data" into `res`; other members are ignored.
Error decodeCertResourceMeta(std::string_view meta, CertificateResource& res);

// Stores key, chain and metadata as one transaction: after a failed store
// nothing of this save is left.
Error saveCertResource(const Config& cfg, const Context& ctx, const Issuer& issuer, CertificateResource& res);

// The resource one issuer holds for the names key.
Result<CertificateResource> loadCertResource(const Config& cfg, const Context& ctx, const Issuer& issuer,
                                             std::string_view certNamesKey);

// The resource of whichever configured issuer holds the most recently
// issued certificate for the names key.
Result<CertificateResource> loadCertResourceAnyIssuer(const Config& cfg, const Context& ctx,
                                                      std::string_view certNamesKey);

}  // namespace orvak::tolvane
