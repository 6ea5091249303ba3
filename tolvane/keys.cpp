#include "tolvane/keys.h"

#include <arpa/inet.h>

#include <openssl/bio.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <fmt/format.h>

#include "bexor/acme/openssl.h"
#include "platform/base/base64.h"
#include "platform/blake3/blake3.h"
#include "platform/base/quote.h"

namespace orvak::tolvane {

using bexor::acme::OpenSSLError;
using bexor::acme::OpenSSLPtr;

namespace {

struct PKCS8Free {
  void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
using PKCS8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, PKCS8Free>;

struct PEMData {
  std::string label;
  std::string der;
};

// The next PEM block of `bio`, or none when no block is left.
std::optional<PEMData> NextPEMBlock(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  PEMData block{name, std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

OpenSSLPtr<BIO> ReadBIO(std::string_view bytes) {
  return OpenSSLPtr<BIO>(BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())));
}

// DER of one structure, or the error of the marshalling function.
template <class F>
Result<std::string> MarshalDER(std::string_view what, F marshal) {
  unsigned char* out = nullptr;
  const int n = marshal(&out);
  if (n <= 0 || out == nullptr) return Fail(OpenSSLError(what));
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return der;
}

// A key of exactly the given kind from traditional DER (PKCS #1, SEC 1), or
// null when the bytes are not that structure.
std::shared_ptr<EVP_PKEY> ParseTraditional(int type, std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* key = d2i_PrivateKey(type, nullptr, &p, static_cast<long>(der.size()));
  ERR_clear_error();
  if (key == nullptr) return nullptr;
  auto shared = bexor::acme::ShareKey(key);
  if (EVP_PKEY_get_base_id(key) != type || p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    return nullptr;
  }
  return shared;
}

}  // namespace

// One PEM block in the standard layout: base64 in lines of 64 characters.
std::string PEMBlock(std::string_view label, std::string_view der) {
  const std::string b64 = Base64Encode(der);
  std::string out = fmt::format("-----BEGIN {}-----\n", label);
  for (size_t i = 0; i < b64.size(); i += 64) {
    out.append(b64, i, 64);
    out += '\n';
  }
  out += fmt::format("-----END {}-----\n", label);
  return out;
}

std::string keyTypeName(const EVP_PKEY* key) {
  if (key == nullptr) return "<nil>";
  const char* name = EVP_PKEY_get0_type_name(key);
  return name ? name : "unknown";
}

Result<std::string> PEMEncodePrivateKey(const EVP_PKEY* key) {
  if (key == nullptr) return Fail(Errorf("unsupported key type: {}", keyTypeName(key)));
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      auto der = MarshalDER("marshalling RSA private key",
                            [&](unsigned char** out) { return i2d_PrivateKey(key, out); });
      if (!der) return Fail(der.error());
      return PEMBlock("RSA PRIVATE KEY", *der);
    }
    case EVP_PKEY_EC: {
      auto der = MarshalDER("marshalling EC private key",
                            [&](unsigned char** out) { return i2d_PrivateKey(key, out); });
      if (!der) return Fail(der.error());
      return PEMBlock("EC PRIVATE KEY", *der);
    }
    case EVP_PKEY_ED25519: {
      PKCS8Ptr p8(EVP_PKEY2PKCS8(key));
      if (!p8) return Fail(OpenSSLError("marshalling Ed25519 private key"));
      auto der = MarshalDER("marshalling Ed25519 private key",
                            [&](unsigned char** out) { return i2d_PKCS8_PRIV_KEY_INFO(p8.get(), out); });
      if (!der) return Fail(der.error());
      return PEMBlock("ED25519 PRIVATE KEY", *der);
    }
    default:
      return Fail(Errorf("unsupported key type: {}", keyTypeName(key)));
  }
}

Result<std::shared_ptr<EVP_PKEY>> PEMDecodePrivateKey(std::string_view pem) {
  auto bio = ReadBIO(pem);
  std::optional<PEMData> block = NextPEMBlock(bio.get());
  if (!block) return Fail(Errorf("failed to decode PEM block containing private key"));
  const std::string_view label = block->label;
  if (label != "PRIVATE KEY" && !(label.ends_with(" PRIVATE KEY"))) {
    return Fail(Errorf("unknown PEM header {}", QuoteText(label)));
  }
  const std::string& der = block->der;

  if (auto rsa = ParseTraditional(EVP_PKEY_RSA, der)) return rsa;

  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8Ptr p8(d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())));
  if (p8) {
    EVP_PKEY* key = EVP_PKCS82PKEY(p8.get());
    if (key != nullptr) {
      auto shared = bexor::acme::ShareKey(key);
      switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA:
        case EVP_PKEY_EC:
        case EVP_PKEY_ED25519:
          return shared;
        default:
          return Fail(Errorf("found unknown private key type in PKCS#8 wrapping: {}", keyTypeName(key)));
      }
    }
  }
  ERR_clear_error();

  if (auto ec = ParseTraditional(EVP_PKEY_EC, der)) return ec;
  return Fail(Errorf("unknown private key type"));
}

Result<std::vector<std::shared_ptr<X509>>> parseCertsFromPEMBundle(std::string_view bundle) {
  auto bio = ReadBIO(bundle);
  std::vector<std::shared_ptr<X509>> certs;
  while (std::optional<PEMData> block = NextPEMBlock(bio.get())) {
    if (block->label != "CERTIFICATE") continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(block->der.data());
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(block->der.size()));
    if (cert == nullptr) return Fail(OpenSSLError("parsing certificate"));
    auto shared = bexor::acme::ShareCertificate(cert);
    if (p != reinterpret_cast<const unsigned char*>(block->der.data()) + block->der.size()) {
      return Fail(Errorf("parsing certificate: trailing data"));
    }
    certs.push_back(std::move(shared));
  }
  if (certs.empty()) return Fail(Errorf("no certificates found in bundle"));
  return certs;
}

std::string hashCertificateChain(const std::vector<std::string>& derChain) {
  blake3::Hasher h;
  for (const std::string& der : derChain) h.Update(der);
  std::string out;
  for (uint8_t b : h.Finalize()) out += fmt::format("{:02x}", b);
  return out;
}

std::vector<std::string> namesFromCSR(const bexor::CertificateRequest& csr) {
  std::vector<std::string> names;
  if (csr.Request) {
    X509_NAME* subject = X509_REQ_get_subject_name(csr.Request.get());
    const int at = subject ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
    if (at >= 0) {
      const ASN1_STRING* cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
      std::string text(reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn)),
                       static_cast<size_t>(ASN1_STRING_length(cn)));
      if (!text.empty()) names.push_back(std::move(text));
    }
  }
  names.insert(names.end(), csr.DNSNames.begin(), csr.DNSNames.end());
  names.insert(names.end(), csr.EmailAddresses.begin(), csr.EmailAddresses.end());
  for (const std::string& ip : csr.IPAddresses) {
    char text[INET6_ADDRSTRLEN] = {};
    const int family = ip.size() == 4 ? AF_INET : AF_INET6;
    if ((ip.size() == 4 || ip.size() == 16) && inet_ntop(family, ip.data(), text, sizeof text)) {
      names.emplace_back(text);
    }
  }
  names.insert(names.end(), csr.URIs.begin(), csr.URIs.end());
  return names;
}

Result<std::shared_ptr<EVP_PKEY>> StandardKeyGenerator::GenerateKey() {
  EVP_PKEY* key = nullptr;
  if (KeyType.empty() || KeyType == kKeyTypeP256) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  } else if (KeyType == kKeyTypeP384) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
  } else if (KeyType == kKeyTypeED25519) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  } else if (KeyType == kKeyTypeRSA2048) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  } else if (KeyType == kKeyTypeRSA4096) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{4096});
  } else if (KeyType == kKeyTypeRSA8192) {
    key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{8192});
  } else {
    return Fail(Errorf("unrecognized or unsupported key type: {}", KeyType));
  }
  if (key == nullptr) return Fail(OpenSSLError("generating private key"));
  return bexor::acme::ShareKey(key);
}

}  // namespace orvak::tolvane
