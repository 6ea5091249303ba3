#include "bexor/tlsalpn01.h"

#include <arpa/inet.h>

#include <openssl/encoder.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "bexor/acme/openssl.h"
#include "platform/base/punycode.h"
#include "platform/base/runes.h"

namespace orvak::bexor {

namespace {

using acme::OpenSSLError;
using acme::OpenSSLPtr;

constexpr long kValiditySeconds = 365L * 24 * 60 * 60;
constexpr const char* kACMEIdentifierOID = "1.3.6.1.5.5.7.1.31";

// RFC 3492 encoding of one label's code points.
Result<std::shared_ptr<X509>> ReadCertificatePEM(const std::string& pem) {
  OpenSSLPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
  if (cert == nullptr) return Fail(OpenSSLError("loading certificate"));
  return acme::ShareCertificate(cert);
}

}  // namespace

Result<std::string> PunycodeToASCII(std::string_view name) {
  std::string out;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? name.npos : dot - start);
    std::u32string points;
    bool ascii = true;
    for (size_t i = 0; i < label.size();) {
      const Rune r = DecodeRune(label, i);
      if (r.c == kReplacementChar && r.len == 1) return Fail(Error::New("idna: invalid UTF-8 in label"));
      ascii = ascii && r.c < 0x80;
      points.push_back(r.c);
      i += r.len;
    }
    if (ascii) {
      out += label;
    } else {
      auto encoded = PunycodeEncode(points);
      if (!encoded) return Fail(Error::New("idna: punycode overflow"));
      out += "xn--" + *encoded;
    }
    if (dot == std::string_view::npos) break;
    out += '.';
    start = dot + 1;
  }
  return out;
}

Result<TLSCertificate> TLSALPN01ChallengeCert(const acme::Challenge& challenge) {
  const acme::Identifier& id = challenge.Identifier;
  OpenSSLPtr<GENERAL_NAMES> sans(GENERAL_NAMES_new());
  GENERAL_NAME* san = GENERAL_NAME_new();
  sk_GENERAL_NAME_push(sans.get(), san);
  if (id.Type == "dns") {
    auto ascii = PunycodeToASCII(id.Value);
    if (!ascii) return Fail(ascii.error());
    ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
    ASN1_STRING_set(dns, ascii->data(), static_cast<int>(ascii->size()));
    GENERAL_NAME_set0_value(san, GEN_DNS, dns);
  } else if (id.Type == "ip") {
    unsigned char addr[16];
    int len = 0;
    if (inet_pton(AF_INET, id.Value.c_str(), addr) == 1) {
      len = 4;
    } else if (inet_pton(AF_INET6, id.Value.c_str(), addr) == 1) {
      len = 16;
    }
    if (len == 0 || id.Value.find('\0') != std::string::npos) {
      return Fail(Errorf("invalid ip identifier: {}", id.Value));
    }
    ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(ip, addr, len);
    GENERAL_NAME_set0_value(san, GEN_IPADD, ip);
  } else {
    return Fail(Errorf("unsupported identifier type: {}", id.Type));
  }

  // acmeIdentifier: the DER OCTET STRING of the key authorization's digest.
  unsigned char ext_value[2 + SHA256_DIGEST_LENGTH] = {0x04, SHA256_DIGEST_LENGTH};
  SHA256(reinterpret_cast<const unsigned char*>(challenge.KeyAuthorization.data()), challenge.KeyAuthorization.size(),
         ext_value + 2);

  acme::EVPKeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return Fail(OpenSSLError("generating private key"));
  unsigned char serial_bytes[16];
  if (RAND_priv_bytes(serial_bytes, sizeof serial_bytes) != 1) return Fail(OpenSSLError("generating serial number"));

  OpenSSLPtr<X509> cert(X509_new());
  OpenSSLPtr<BIGNUM> serial(BN_bin2bn(serial_bytes, sizeof serial_bytes, nullptr));
  OpenSSLPtr<ASN1_OBJECT> acme_oid(OBJ_txt2obj(kACMEIdentifierOID, 1));
  OpenSSLPtr<ASN1_OCTET_STRING> acme_data(ASN1_OCTET_STRING_new());
  bool ok = cert && serial && acme_oid && acme_data && X509_set_version(cert.get(), X509_VERSION_3) &&
            BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) &&
            X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) &&
            X509_gmtime_adj(X509_getm_notAfter(cert.get()), kValiditySeconds) &&
            X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = ok ? X509_get_subject_name(cert.get()) : nullptr;
  ok = ok &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("ACME challenge"),
                                  -1, -1, 0) &&
       X509_set_issuer_name(cert.get(), name);

  OpenSSLPtr<BASIC_CONSTRAINTS> bc(BASIC_CONSTRAINTS_new());
  OpenSSLPtr<EXTENDED_KEY_USAGE> eku(sk_ASN1_OBJECT_new_null());
  ok = ok && bc && eku && sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) > 0 &&
       X509_add1_ext_i2d(cert.get(), NID_basic_constraints, bc.get(), 1, X509V3_ADD_DEFAULT) == 1 &&
       X509_add1_ext_i2d(cert.get(), NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, sans.get(), 0, X509V3_ADD_DEFAULT) == 1 &&
       ASN1_OCTET_STRING_set(acme_data.get(), ext_value, sizeof ext_value);
  X509_EXTENSION* acme_ext = ok ? X509_EXTENSION_create_by_OBJ(nullptr, acme_oid.get(), 1, acme_data.get()) : nullptr;
  ok = acme_ext && X509_add_ext(cert.get(), acme_ext, -1) == 1;
  X509_EXTENSION_free(acme_ext);
  if (!ok) return Fail(OpenSSLError("creating certificate"));
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) return Fail(OpenSSLError("creating certificate"));

  // PEM of the certificate and of the key in its SEC 1 form, loaded back as
  // the TLS stack would load a pair from files.
  OpenSSLPtr<BIO> cert_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1) {
    return Fail(OpenSSLError("encoding certificate"));
  }
  OpenSSLPtr<BIO> key_bio(BIO_new(BIO_s_mem()));
  OSSL_ENCODER_CTX* enc =
      OSSL_ENCODER_CTX_new_for_pkey(key.get(), EVP_PKEY_KEYPAIR, "PEM", "type-specific", nullptr);
  const bool key_ok = enc && OSSL_ENCODER_CTX_get_num_encoders(enc) > 0 && key_bio && OSSL_ENCODER_to_bio(enc, key_bio.get());
  OSSL_ENCODER_CTX_free(enc);
  if (!key_ok) return Fail(OpenSSLError("encoding private key"));

  TLSCertificate out;
  auto leaf = ReadCertificatePEM(acme::BIOBytes(cert_bio.get()));
  if (!leaf) return Fail(leaf.error());
  out.Certificate.push_back(*leaf);
  EVP_PKEY* loaded = PEM_read_bio_PrivateKey(key_bio.get(), nullptr, nullptr, nullptr);
  if (loaded == nullptr) return Fail(OpenSSLError("loading private key"));
  out.PrivateKey = acme::ShareKey(loaded);
  if (X509_check_private_key(leaf->get(), loaded) != 1) {
    return Fail(OpenSSLError("loading certificate: private key does not match public key"));
  }
  return out;
}

}  // namespace orvak::bexor
