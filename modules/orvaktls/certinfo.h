// What a client certificate says, in the text forms handlers and
// placeholders show: distinguished names, public key bytes and the
// subject alternative names.
#pragma once

#include <openssl/types.h>

#include <string>
#include <vector>

#include "platform/base/error.h"

namespace orvak::modules::orvaktls {

// The RFC 2253 string form of a name: the standard attributes in their
// usual order, others as dotted numbers with their DER value in hex, the
// most specific first ("CN=client,O=Org,C=NL").
std::string DistinguishedName(const X509_NAME* name);

// The public key's own bytes: the uncompressed point of an EC key, the
// PKCS #1 RSAPublicKey of an RSA key, the 32 bytes of an Ed25519 key.
Result<std::string> marshalPublicKey(EVP_PKEY* key);

struct SubjectAltNames {
  std::vector<std::string> dns_names, emails, ips, uris;
};
SubjectAltNames SubjectAltNamesOf(X509* cert);

}  // namespace orvak::modules::orvaktls
