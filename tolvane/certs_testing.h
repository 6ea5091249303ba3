// Self-signed test certificates with chosen names and validity, for the
// certificate manager's tests.
#pragma once

#include <chrono>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace orvak::tolvane::testing {

struct CertTemplate {
  std::string cn;
  std::vector<std::string> dns, ips, emails, uris;
  // Evaluated for each new template, not once per process. The start lies an hour back, so a
  // default certificate is already valid when it is made.
  std::chrono::system_clock::time_point not_before = std::chrono::system_clock::now() - std::chrono::hours(1);
  std::chrono::system_clock::time_point not_after = std::chrono::system_clock::now() + std::chrono::hours(24 * 90);
  long serial = 1;
};

struct CertPEM {
  std::string cert;
  std::string key;
};

inline std::string BioText(BIO* bio) {
  // BIO_get_mem_data yields a pointer into the BIO's own buffer, so the text must be copied out
  // before the BIO is freed.
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

inline CertPEM MakeCert(const CertTemplate& tmpl) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // X.509 counts versions from zero: 2 means v3, the version that allows extensions such as the
  // alternative names below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), tmpl.serial);
  X509_NAME* name = X509_get_subject_name(x);
  if (!tmpl.cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(tmpl.cn.c_str()), -1,
                               -1, 0);
  }
  // Issuer equals subject, and the same key signs below, which makes the certificate self-signed.
  // The name is copied, so the CN has to be in it by now.
  X509_set_issuer_name(x, name);
  ASN1_TIME_set(X509_getm_notBefore(x), std::chrono::system_clock::to_time_t(tmpl.not_before));
  ASN1_TIME_set(X509_getm_notAfter(x), std::chrono::system_clock::to_time_t(tmpl.not_after));
  X509_set_pubkey(x, key);
  std::vector<std::string> sans;
  for (const auto& d : tmpl.dns) sans.push_back("DNS:" + d);
  for (const auto& i : tmpl.ips) sans.push_back("IP:" + i);
  for (const auto& e : tmpl.emails) sans.push_back("email:" + e);
  for (const auto& u : tmpl.uris) sans.push_back("URI:" + u);
  if (!sans.empty()) {
    const std::string value = fmt::format("{}", fmt::join(sans, ","));
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str());
    X509_add_ext(x, ext, -1);
    // X509_add_ext stored a copy, so this one is still ours to free.
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields set above, so signing comes last.
  X509_sign(x, key, EVP_sha256());

  CertPEM out;
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, x);
  out.cert = BioText(b);
  BIO_free(b);
  b = BIO_new(BIO_s_mem());
  // No cipher is given, so the key is written unencrypted and can be read without a passphrase.
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.key = BioText(b);
  BIO_free(b);
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace orvak::tolvane::testing

