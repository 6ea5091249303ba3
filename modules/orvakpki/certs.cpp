#include "modules/orvakpki/certs.h"

#include <ctime>

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "core/clock.h"
#include "tolvane/keys.h"

namespace orvak::modules::orvakpki {

namespace {

std::string OpenSSLError() {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

std::shared_ptr<X509> Own(X509* x) { return std::shared_ptr<X509>(x, X509_free); }

std::chrono::system_clock::time_point FromASN1(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Random and below 2^128.
Error SetRandomSerial(X509* x) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return Errorf("generating serial number: {}", OpenSSLError());
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  ASN1_INTEGER* serial = bn ? BN_to_ASN1_INTEGER(bn, nullptr) : nullptr;
  BN_free(bn);
  if (serial == nullptr) return Errorf("generating serial number: {}", OpenSSLError());
  X509_set_serialNumber(x, serial);
  ASN1_INTEGER_free(serial);
  return {};
}

// Certificates hold whole seconds. A CA certificate ends exactly `lifetime`
// after its NotBefore (now cut to the second); a leaf ends at now plus
// `lifetime` cut to the second, so a lifetime clamped to its issuer's end
// never passes it.
void SetValidity(X509* x, std::chrono::nanoseconds lifetime, bool from_exact_now = false) {
  using namespace std::chrono;
  const auto exact = Now().wall;
  const time_t nb = system_clock::to_time_t(time_point_cast<seconds>(exact));
  const time_t na = from_exact_now ? system_clock::to_time_t(time_point_cast<seconds>(exact + lifetime))
                                   : nb + duration_cast<seconds>(lifetime).count();
  ASN1_TIME_set(X509_getm_notBefore(x), nb);
  ASN1_TIME_set(X509_getm_notAfter(x), na);
}

Error AddExt(X509* x, X509* issuer, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return Errorf("error executing template: {}", OpenSSLError());
  const int ok = X509_add_ext(x, ext, -1);
  X509_EXTENSION_free(ext);
  if (ok != 1) return Errorf("error executing template: {}", OpenSSLError());
  return {};
}

const EVP_MD* DigestFor(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519: return nullptr;
    case EVP_PKEY_EC: return EVP_PKEY_get_bits(key) > 384 ? EVP_sha512() : EVP_PKEY_get_bits(key) > 256 ? EVP_sha384() : EVP_sha256();
    default: return EVP_sha256();
  }
}

// Below a parent, the authority key identifier repeats the parent's
// subject key identifier. A parent without one (an operator's root made
// elsewhere) gives none: a computed one could name a key the parent never
// claimed, and chains build by name as well.
Error SetAuthorityKeyID(X509* x, X509* parent) {
  const ASN1_OCTET_STRING* parent_skid = X509_get0_subject_key_id(parent);
  if (parent_skid == nullptr) return {};
  AUTHORITY_KEYID* akid = AUTHORITY_KEYID_new();
  if (akid == nullptr) return Errorf("error executing template: {}", OpenSSLError());
  akid->keyid = ASN1_OCTET_STRING_dup(parent_skid);
  const int ok = akid->keyid ? X509_add1_ext_i2d(x, NID_authority_key_identifier, akid, 0, X509V3_ADD_REPLACE) : 0;
  AUTHORITY_KEYID_free(akid);
  if (ok != 1) return Errorf("error executing template: {}", OpenSSLError());
  return {};
}

// Fills in what signing needs (subject key identifier, authority key
// identifier below a parent), signs, and parses the result back so the
// caller holds exactly what a peer will read.
Result<CertPtr> SignAndReparse(X509* x, X509* parent, EVP_PKEY* key) {
  if (Error err = AddExt(x, x, NID_subject_key_identifier, "hash")) return Fail(err);
  if (parent != x) {
    if (Error err = SetAuthorityKeyID(x, parent)) return Fail(err);
  }
  if (X509_sign(x, key, DigestFor(key)) <= 0) return Fail(Errorf("error creating certificate: {}", OpenSSLError()));
  unsigned char* der = nullptr;
  const int n = i2d_X509(x, &der);
  if (n <= 0) return Fail(Errorf("error creating certificate: {}", OpenSSLError()));
  const unsigned char* p = der;
  X509* back = d2i_X509(nullptr, &p, n);
  OPENSSL_free(der);
  if (back == nullptr) return Fail(Errorf("error parsing certificate: {}", OpenSSLError()));
  return Own(back);
}

// The shared first half of root and intermediate: a fresh P-256 key and an
// unsigned CA certificate with only the common name as subject.
Result<std::pair<CertPtr, KeyPtr>> newCert(std::string_view common_name, int path_len,
                                           std::chrono::nanoseconds lifetime) {
  tolvane::StandardKeyGenerator gen(std::string(tolvane::kKeyTypeP256));
  auto key = gen.GenerateKey();
  if (!key) return Fail(key.error());
  CertPtr x = Own(X509_new());
  X509_set_version(x.get(), 2);
  if (Error err = SetRandomSerial(x.get())) return Fail(err);
  X509_NAME* name = X509_get_subject_name(x.get());
  const std::string cn(common_name);
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                                 -1, 0) != 1) {
    return Fail(Errorf("error executing template: {}", OpenSSLError()));
  }
  SetValidity(x.get(), lifetime);
  X509_set_pubkey(x.get(), key->get());
  if (Error err = AddExt(x.get(), x.get(), NID_key_usage, "critical,keyCertSign,cRLSign")) return Fail(err);
  const std::string bc = "critical,CA:TRUE,pathlen:" + std::to_string(path_len);
  if (Error err = AddExt(x.get(), x.get(), NID_basic_constraints, bc.c_str())) return Fail(err);
  return std::pair{std::move(x), std::move(*key)};
}

}  // namespace

Result<CertAndKey> generateRoot(std::string_view common_name) {
  auto made = newCert(common_name, 1, kRootLifetime);
  if (!made) return Fail(made.error());
  auto& [x, key] = *made;
  X509_set_issuer_name(x.get(), X509_get_subject_name(x.get()));
  auto cert = SignAndReparse(x.get(), x.get(), key.get());
  if (!cert) return Fail(cert.error());
  return CertAndKey{std::move(*cert), std::move(key)};
}

Result<CertAndKey> generateIntermediate(std::string_view common_name, X509* root, EVP_PKEY* root_key,
                                        std::chrono::nanoseconds lifetime) {
  if (root == nullptr || root_key == nullptr) return Fail(Errorf("error creating certificate: no signing key"));
  auto made = newCert(common_name, 0, lifetime);
  if (!made) return Fail(made.error());
  auto& [x, key] = *made;
  X509_set_issuer_name(x.get(), X509_get_subject_name(root));
  auto cert = SignAndReparse(x.get(), root, root_key);
  if (!cert) return Fail(cert.error());
  return CertAndKey{std::move(*cert), std::move(key)};
}

Result<CertPtr> signLeaf(X509_REQ* csr, X509* issuer, EVP_PKEY* issuer_key, std::chrono::nanoseconds lifetime) {
  if (csr == nullptr) return Fail(Errorf("no certificate request"));
  if (issuer == nullptr || issuer_key == nullptr) return Fail(Errorf("error creating certificate: no signing key"));
  EVP_PKEY* pub = X509_REQ_get0_pubkey(csr);
  if (pub == nullptr || X509_REQ_verify(csr, pub) != 1) {
    ERR_clear_error();
    return Fail(Errorf("invalid certificate request: signature does not verify"));
  }
  CertPtr x = Own(X509_new());
  X509_set_version(x.get(), 2);
  if (Error err = SetRandomSerial(x.get())) return Fail(err);
  X509_set_subject_name(x.get(), X509_REQ_get_subject_name(csr));
  X509_set_issuer_name(x.get(), X509_get_subject_name(issuer));
  SetValidity(x.get(), lifetime, true);
  X509_set_pubkey(x.get(), pub);

  if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr)) {
    const int at = X509v3_get_ext_by_NID(exts, NID_subject_alt_name, -1);
    if (at >= 0) X509_add_ext(x.get(), X509v3_get_ext(exts, at), -1);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  // Without a subject the names are all in the extension, which must then
  // be critical: clients such as browsers refuse the certificate otherwise.
  if (X509_NAME_entry_count(X509_get_subject_name(x.get())) == 0) {
    const int at = X509_get_ext_by_NID(x.get(), NID_subject_alt_name, -1);
    if (at >= 0) X509_EXTENSION_set_critical(X509_get_ext(x.get(), at), 1);
  }
  const char* usage = EVP_PKEY_get_base_id(pub) == EVP_PKEY_RSA ? "critical,digitalSignature,keyEncipherment"
                                                                 : "critical,digitalSignature";
  if (Error err = AddExt(x.get(), issuer, NID_key_usage, usage)) return Fail(err);
  if (Error err = AddExt(x.get(), issuer, NID_ext_key_usage, "serverAuth,clientAuth")) return Fail(err);
  if (Error err = AddExt(x.get(), issuer, NID_basic_constraints, "critical,CA:FALSE")) return Fail(err);
  return SignAndReparse(x.get(), issuer, issuer_key);
}

Result<CertPtr> pemDecodeCertificate(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  ERR_clear_error();
  Result<CertPtr> out = Fail(Errorf("no PEM block found"));
  if (ok == 1) {
    // Anything but trailing blank space after the block is a second block.
    char* rest = nullptr;
    long rest_len = BIO_get_mem_data(bio, &rest);
    const std::string_view tail(rest, static_cast<size_t>(rest_len));
    if (tail.find_first_not_of(" \t\r\n") != std::string_view::npos) {
      out = Fail(Errorf("input contained more than a single PEM block"));
    } else if (std::string_view(name) != "CERTIFICATE") {
      out = Fail(Errorf("expected PEM block type to be CERTIFICATE, but got '{}'", name));
    } else {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (x == nullptr) {
        out = Fail(Errorf("x509: malformed certificate: {}", OpenSSLError()));
      } else {
        out = Own(x);
      }
    }
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  BIO_free(bio);
  return out;
}

Result<std::vector<CertPtr>> pemDecodeCertificateChain(std::string_view input) {
  auto wrap = [](Error e) { return Fail(Wrapf(e, "failed parsing certificate chain: {}", e)); };
  std::vector<CertPtr> chain;
  if (input.find("-----BEGIN ") == std::string_view::npos) {
    const auto* p = reinterpret_cast<const unsigned char*>(input.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(input.size()));
    if (x == nullptr) return wrap(Errorf("x509: malformed certificate: {}", OpenSSLError()));
    chain.push_back(Own(x));
    return chain;
  }
  BIO* bio = BIO_new_mem_buf(input.data(), static_cast<int>(input.size()));
  Error err;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
      ERR_clear_error();
      break;
    }
    if (std::string_view(name) == "CERTIFICATE" && header[0] == '\0') {
      const unsigned char* p = data;
      X509* x = d2i_X509(nullptr, &p, len);
      if (x == nullptr) {
        err = Errorf("x509: malformed certificate: {}", OpenSSLError());
      } else {
        chain.push_back(Own(x));
      }
    }
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (err) break;
  }
  BIO_free(bio);
  if (err) return wrap(err);
  if (chain.empty()) return wrap(Errorf("no certificates found"));
  return chain;
}

Result<std::string> pemEncode(std::string_view type, std::string_view bytes) {
  BIO* bio = BIO_new(BIO_s_mem());
  const std::string name(type);
  const int ok = PEM_write_bio(bio, name.c_str(), "", reinterpret_cast<const unsigned char*>(bytes.data()),
                               static_cast<long>(bytes.size()));
  Result<std::string> out = Fail(Errorf("encoding PEM: {}", OpenSSLError()));
  if (ok > 0) {
    char* data = nullptr;
    const long n = BIO_get_mem_data(bio, &data);
    out = std::string(data, static_cast<size_t>(n));
  }
  BIO_free(bio);
  return out;
}

Result<std::string> pemEncodeCertificate(X509* cert) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert, &der);
  if (n <= 0) return Fail(Errorf("encoding certificate: {}", OpenSSLError()));
  std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return pemEncode("CERTIFICATE", bytes);
}

Error verifyKeysMatch(X509* cert, EVP_PKEY* key) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  const int kind = pub ? EVP_PKEY_get_base_id(pub) : EVP_PKEY_NONE;
  if (kind != EVP_PKEY_EC && kind != EVP_PKEY_RSA && kind != EVP_PKEY_ED25519) {
    return Errorf("unsupported key type: {}", tolvane::keyTypeName(pub));
  }
  if (key == nullptr || EVP_PKEY_get_base_id(key) != kind) {
    return Errorf("private key type {} does not match issuer public key type {}", tolvane::keyTypeName(key),
                  tolvane::keyTypeName(pub));
  }
  if (EVP_PKEY_eq(pub, key) != 1) {
    ERR_clear_error();
    return Errorf("private key does not match issuer public key");
  }
  return {};
}

std::chrono::system_clock::time_point NotBefore(const X509* cert) { return FromASN1(X509_get0_notBefore(cert)); }
std::chrono::system_clock::time_point NotAfter(const X509* cert) { return FromASN1(X509_get0_notAfter(cert)); }

std::string SerialDecimal(const X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* text = bn ? BN_bn2dec(bn) : nullptr;
  std::string out = text ? text : "";
  OPENSSL_free(text);
  BN_free(bn);
  return out;
}

std::string CommonName(const X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

}  // namespace orvak::modules::orvakpki
