// A throwaway CA for OCSP tests: issues leaves that name a responder and an
// issuer URL, and signs OCSP responses about them.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/ocsp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "tolvane/certs_testing.h"
#include "tolvane/ocsp.h"

namespace orvak::tolvane::testing {

struct OCSPLeaf {
  std::shared_ptr<X509> cert;
  std::string certPEM;  // the leaf alone
  std::string keyPEM;
};

class OCSPIssuer {
 public:
  OCSPIssuer() {
    key_.reset(EVP_EC_gen("P-256"), EVP_PKEY_free);
    cert_.reset(X509_new(), X509_free);
    X509_set_version(cert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert_.get()), 1);
    X509_NAME* name = X509_get_subject_name(cert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("OCSP Test CA"), -1,
                               -1, 0);
    X509_set_issuer_name(cert_.get(), name);
    const time_t now = std::time(nullptr);
    ASN1_TIME_set(X509_getm_notBefore(cert_.get()), now - 365 * 86400);
    ASN1_TIME_set(X509_getm_notAfter(cert_.get()), now + 10 * 365 * 86400);
    X509_set_pubkey(cert_.get(), key_.get());
    X509_sign(cert_.get(), key_.get(), EVP_sha256());
  }

  // A leaf for `name` naming `ocspURL` and `issuerURL` (each left out when
  // empty).
  OCSPLeaf Issue(const std::string& name, std::chrono::system_clock::time_point notBefore,
                 std::chrono::system_clock::time_point notAfter, const std::string& ocspURL = "",
                 const std::string& issuerURL = "") {
    EVP_PKEY* k = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ++serial_);
    X509_NAME* subject = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()), -1,
                               -1, 0);
    X509_set_issuer_name(x, X509_get_subject_name(cert_.get()));
    ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(notBefore));
    ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(notAfter));
    X509_set_pubkey(x, k);
    auto add = [&](int nid, const std::string& value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value.c_str());
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    add(NID_subject_alt_name, "DNS:" + name);
    std::string aia;
    if (!ocspURL.empty()) aia = "OCSP;URI:" + ocspURL;
    if (!issuerURL.empty()) aia += (aia.empty() ? "" : ",") + std::string("caIssuers;URI:") + issuerURL;
    if (!aia.empty()) add(NID_info_access, aia);
    X509_sign(x, key_.get(), EVP_sha256());
    OCSPLeaf out;
    out.cert.reset(x, X509_free);
    out.certPEM = PEM(x);
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(b, k, nullptr, nullptr, 0, nullptr, nullptr);
    out.keyPEM = BioText(b);
    BIO_free(b);
    EVP_PKEY_free(k);
    return out;
  }

  // A DER response about the leaf; zero `nextUpdate` leaves it out.
  std::string Response(const OCSPLeaf& leaf, int status, std::chrono::system_clock::time_point thisUpdate,
                       std::chrono::system_clock::time_point nextUpdate, int reason = -1,
                       std::chrono::system_clock::time_point revokedAt = {}) {
    OCSP_BASICRESP* basic = OCSP_BASICRESP_new();
    OCSP_CERTID* id = OCSP_cert_to_id(EVP_sha1(), leaf.cert.get(), cert_.get());
    ASN1_TIME* tu = ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(thisUpdate));
    ASN1_TIME* nu = nextUpdate == std::chrono::system_clock::time_point{}
                        ? nullptr
                        : ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(nextUpdate));
    ASN1_TIME* rt = status == kOCSPRevoked ? ASN1_TIME_set(nullptr, std::chrono::system_clock::to_time_t(revokedAt))
                                           : nullptr;
    const int v = status == kOCSPGood ? V_OCSP_CERTSTATUS_GOOD
                  : status == kOCSPRevoked ? V_OCSP_CERTSTATUS_REVOKED
                                           : V_OCSP_CERTSTATUS_UNKNOWN;
    OCSP_basic_add1_status(basic, id, v, reason, rt, tu, nu);
    OCSP_basic_sign(basic, cert_.get(), key_.get(), EVP_sha256(), nullptr, 0);
    OCSP_RESPONSE* resp = OCSP_response_create(OCSP_RESPONSE_STATUS_SUCCESSFUL, basic);
    unsigned char* der = nullptr;
    const int n = i2d_OCSP_RESPONSE(resp, &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    OCSP_RESPONSE_free(resp);
    OCSP_BASICRESP_free(basic);
    OCSP_CERTID_free(id);
    ASN1_TIME_free(tu);
    ASN1_TIME_free(nu);
    ASN1_TIME_free(rt);
    return out;
  }

  std::string CertPEM() const { return PEM(cert_.get()); }
  std::string CertDER() const {
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert_.get(), &der);
    std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
    OPENSSL_free(der);
    return out;
  }

 private:
  static std::string PEM(X509* x) {
    BIO* b = BIO_new(BIO_s_mem());
    PEM_write_bio_X509(b, x);
    std::string out = BioText(b);
    BIO_free(b);
    return out;
  }
  std::shared_ptr<EVP_PKEY> key_;
  std::shared_ptr<X509> cert_;
  long serial_ = 100;
};

}  // namespace orvak::tolvane::testing
