// The self-signed certificate that answers a TLS-ALPN-01 challenge.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bexor/acme/resources.h"
#include "platform/base/error.h"

namespace orvak::bexor {

// A certificate chain, leaf first, with its private key, as the TLS stack
// takes them.
struct TLSCertificate {
  std::vector<std::shared_ptr<X509>> Certificate;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

// A new P-256 key and certificate on every call: the challenge's identifier
// as the only subject alternative name and the critical acmeIdentifier
// extension holding the SHA-256 of its key authorization.
Result<TLSCertificate> TLSALPN01ChallengeCert(const acme::Challenge& challenge);

// IDNA's plain Punycode conversion: each non-ASCII label becomes "xn--" and
// its Punycode; no mapping, no validation beyond well-formed UTF-8.
Result<std::string> PunycodeToASCII(std::string_view name);

}  // namespace orvak::bexor
