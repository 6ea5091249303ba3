// What obtaining and renewing share before an issuer is asked: the optional
// rewriting of a subject name, the signing request, the checks whether a
// name's certificate is in storage, the storage probe, and revocation of a
// stored certificate with the removal of its files.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bexor/csr.h"
#include "platform/async/context.h"
#include "platform/async/random.h"
#include "platform/base/error.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane {

// The TLS Feature extension asking for OCSP stapling (status_request).
inline constexpr std::string_view kMustStapleOID = "1.3.6.1.5.5.7.1.24";
inline constexpr std::string_view kMustStapleValue = "\x30\x03\x02\x01\x05";

// The name as the configuration's SubjectTransformer maps it (unchanged
// without one); a change is logged at debug level when a logger is given.
std::string transformSubject(const Config& cfg, const Context& ctx, const Logger* logger, std::string_view name);

// A signing request for the names, signed with `key`: each name goes to the
// IP addresses, URIs, DNS names or e-mail addresses by its form, or, with
// `useCN`, the first one short enough becomes the common name. With
// MustStaple the request asks for the must-staple extension. Returned in
// parsed form, with its DER.
// An OpenSSL request in parsed form, through its DER.
Result<std::shared_ptr<const bexor::CertificateRequest>> parseCSR(X509_REQ* req);

Result<std::shared_ptr<const bexor::CertificateRequest>> generateCSR(const Config& cfg, EVP_PKEY* key,
                                                                    const std::vector<std::string>& names,
                                                                    bool useCN);

// Whether certificate, key and metadata of the name are all stored.
bool storageHasCertResources(const Config& cfg, const Context& ctx, const Issuer& issuer, std::string_view name);
bool storageHasCertResourcesAnyIssuer(const Config& cfg, const Context& ctx, std::string_view name);

// Proves the storage can store, load and delete a random value before any
// certificate is ordered; nothing is left behind.
Error checkStorage(const Config& cfg, const Context& ctx, async::Random& random = async::SystemRandom());

// Removes certificate, key, metadata and the site's prefix, in that order.
Error deleteSiteAssets(const Config& cfg, const Context& ctx, std::string_view issuerKey, std::string_view name);

// Revokes the name's stored certificate with every configured issuer, each
// of which must be a Revoker holding it, and removes its files after each.
Error RevokeCert(const Config& cfg, const Context& ctx, std::string_view name, int reason, bool interactive);

}  // namespace orvak::tolvane
