// Test doubles for the resource, key and signing-request tests: an
// in-memory storage whose operations can be made to fail, issuers, a
// temporary directory and self-signed certificates with chosen dates.
#pragma once

#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "platform/fs/fs.h"
#include "tolvane/certmanager.h"
#include "tolvane/resource.h"
#include "tolvane/storage.h"

namespace orvak::tolvane::testing {

class MemStorage : public Storage {
 public:
  Error Delete(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    calls.push_back("delete " + std::string(key));
    if (fail_delete && fail_delete(key)) return Errorf("delete refused: {}", key);
    const std::string prefix = std::string(key) + "/";
    for (auto it = values.begin(); it != values.end();) {
      if (it->first == key || it->first.starts_with(prefix)) {
        it = values.erase(it);
      } else {
        ++it;
      }
    }
    return Error();
  }
  bool Exists(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    calls.push_back("exists " + std::string(key));
    return values.contains(std::string(key));
  }
  Result<std::vector<std::string>> List(const Context&, std::string_view, bool) override {
    return Fail(Errorf("not listed"));
  }
  Result<std::string> Load(const Context&, std::string_view key) override {
    std::lock_guard lock(mu_);
    calls.push_back("load " + std::string(key));
    auto it = values.find(std::string(key));
    if (it == values.end()) return Fail(Error::New(fmt::format("{}: no such key", key), &fs::kNotExist));
    if (tamper_load) return tamper_load(it->second);
    return it->second;
  }
  Error Lock(const Context&, std::string_view) override { return Error(); }
  Result<KeyInfo> Stat(const Context&, std::string_view) override { return Fail(Errorf("no stat")); }
  Error Store(const Context&, std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    calls.push_back("store " + std::string(key));
    if (fail_store && fail_store(key)) return Errorf("store refused: {}", key);
    values[std::string(key)] = std::string(value);
    return Error();
  }
  Error Unlock(const Context&, std::string_view) override { return Error(); }

  std::map<std::string, std::string> values;
  std::vector<std::string> calls;
  std::function<bool(std::string_view key)> fail_store;
  std::function<bool(std::string_view key)> fail_delete;
  std::function<std::string(const std::string& stored)> tamper_load;

 private:
  std::mutex mu_;
};

// Issues nothing; only its key matters to storage.
class KeyedIssuer : public Issuer {
 public:
  explicit KeyedIssuer(std::string key) : key_(std::move(key)) {}
  Result<std::shared_ptr<IssuedCertificate>> Issue(const Context&, const std::shared_ptr<X509_REQ>&) override {
    return Fail(Errorf("not issuing"));
  }
  std::string IssuerKey() const override { return key_; }

 private:
  std::string key_;
};

class RevokingIssuer final : public KeyedIssuer, public Revoker {
 public:
  using KeyedIssuer::KeyedIssuer;
  Error Revoke(const Context&, const CertificateResource& cert, int reason) override {
    revoked.push_back(cert);
    reasons.push_back(reason);
    return fail;
  }
  std::vector<CertificateResource> revoked;
  std::vector<int> reasons;
  Error fail;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tolvane-res-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A self-signed P-256 certificate for the names, valid from `not_before`
// for 90 days, as PEM.
inline std::string SelfSignedPEM(const std::vector<std::string>& names, std::chrono::system_clock::time_point not_before) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  const time_t start = std::chrono::system_clock::to_time_t(not_before);
  ASN1_TIME_set(X509_getm_notBefore(cert), start);
  ASN1_TIME_set(X509_getm_notAfter(cert), start + 90 * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(names[0].c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  std::string pem(data, static_cast<size_t>(len));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return pem;
}

}  // namespace orvak::tolvane::testing
