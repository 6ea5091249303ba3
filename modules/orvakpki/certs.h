// Certificates of the local authorities: generating roots and
// intermediates, signing leaves from requests, and the PEM and key checks
// the authorities need.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/base/error.h"

namespace orvak::modules::orvakpki {

using CertPtr = std::shared_ptr<X509>;
using KeyPtr = std::shared_ptr<EVP_PKEY>;

struct CertAndKey {
  CertPtr cert;
  KeyPtr key;
};

// Roots live 3,600 days.
inline constexpr std::chrono::hours kRootLifetime{24 * 3600};

// A self-signed root: P-256 key, CA with path length 1.
Result<CertAndKey> generateRoot(std::string_view common_name);
// An intermediate signed by the root: P-256 key, CA with path length 0.
Result<CertAndKey> generateIntermediate(std::string_view common_name, X509* root, EVP_PKEY* root_key,
                                        std::chrono::nanoseconds lifetime);

// A leaf for the request, issued by `issuer` and signed with its key, valid
// from now (cut to the second) for `lifetime`. The request's signature is
// checked; its subject and subject alternative names are copied.
Result<CertPtr> signLeaf(X509_REQ* csr, X509* issuer, EVP_PKEY* issuer_key, std::chrono::nanoseconds lifetime);

// Exactly one PEM block of type CERTIFICATE.
Result<CertPtr> pemDecodeCertificate(std::string_view pem);
// Every headerless CERTIFICATE block in order, or one DER certificate
// when the input holds no PEM.
Result<std::vector<CertPtr>> pemDecodeCertificateChain(std::string_view data);
// One block of that type holding those bytes.
Result<std::string> pemEncode(std::string_view type, std::string_view bytes);
// The certificate as a PEM CERTIFICATE block.
Result<std::string> pemEncodeCertificate(X509* cert);
// Whether `key` is the private half of the certificate's public key.
Error verifyKeysMatch(X509* cert, EVP_PKEY* key);

std::chrono::system_clock::time_point NotBefore(const X509* cert);
std::chrono::system_clock::time_point NotAfter(const X509* cert);
// The serial number in decimal.
std::string SerialDecimal(const X509* cert);
// The subject's common name.
std::string CommonName(const X509* cert);

}  // namespace orvak::modules::orvakpki
