// Private keys and certificates as the manager keeps them in storage: keys
// to and from PEM, chains from PEM bundles, the names a signing request
// asks for, and the standard key generator.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "bexor/csr.h"
#include "platform/base/error.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane {

// One PEM block: RSA keys as PKCS #1 ("RSA PRIVATE KEY"), ECDSA keys as
// SEC 1 with the named curve ("EC PRIVATE KEY"), Ed25519 keys as PKCS #8
// ("ED25519 PRIVATE KEY"). Other kinds are refused.
Result<std::string> PEMEncodePrivateKey(const EVP_PKEY* key);

// One PEM block in the standard layout: base64 in lines of 64 characters.
std::string PEMBlock(std::string_view label, std::string_view der);

// The key of the first PEM block whose label ends in "PRIVATE KEY", read as
// PKCS #1, PKCS #8 or SEC 1 whatever the label says.
Result<std::shared_ptr<EVP_PKEY>> PEMDecodePrivateKey(std::string_view pem);

// Every "CERTIFICATE" block of the bundle, in order; other blocks are
// skipped.
Result<std::vector<std::shared_ptr<X509>>> parseCertsFromPEMBundle(std::string_view bundle);

// The identity of a chain: BLAKE3 over its DER certificates in order, in
// lower-case hexadecimal.
std::string hashCertificateChain(const std::vector<std::string>& derChain);

// The names a request asks for: common name (when set), DNS names, e-mail
// addresses, IP addresses and URIs, as they are, duplicates kept.
std::vector<std::string> namesFromCSR(const bexor::CertificateRequest& csr);

// The text form of a key's kind, as errors name it.
std::string keyTypeName(const EVP_PKEY* key);

using KeyType = std::string;
inline constexpr std::string_view kKeyTypeP256 = "p256";
inline constexpr std::string_view kKeyTypeP384 = "p384";
inline constexpr std::string_view kKeyTypeED25519 = "ed25519";
inline constexpr std::string_view kKeyTypeRSA2048 = "rsa2048";
inline constexpr std::string_view kKeyTypeRSA4096 = "rsa4096";
inline constexpr std::string_view kKeyTypeRSA8192 = "rsa8192";

// Makes keys of one KeyType; empty means P-256.
struct StandardKeyGenerator final : KeyGenerator {
  tolvane::KeyType KeyType;

  explicit StandardKeyGenerator(tolvane::KeyType type = {}) : KeyType(std::move(type)) {}
  Result<std::shared_ptr<EVP_PKEY>> GenerateKey() override;
};

}  // namespace orvak::tolvane
