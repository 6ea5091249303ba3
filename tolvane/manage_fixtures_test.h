// Test doubles for managing, obtaining and renewing: a certificate authority
// in memory that signs whatever it is asked with a throwaway key, and a
// storage wrapper that counts calls and can refuse stores.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "platform/async/clock.h"
#include "tolvane/certmanager.h"
#include "tolvane/certs_testing.h"
#include "tolvane/storage.h"

namespace orvak::tolvane::testing {

inline std::string CertToPEM(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  std::string out = BioText(bio);
  BIO_free(bio);
  return out;
}

// What one Issue call saw.
struct IssueCall {
  std::string commonName;              // of the request's subject
  bool sawReplaces = false;            // the context carried "ari_replaces"
  std::shared_ptr<X509> replaces;      // its value
};

// Signs every request with its own CA key: the names and extensions of the
// request, valid from an hour before the clock's now for `lifetime`.
class TestCA : public Issuer {
 public:
  TestCA(std::string key, async::Clock& clock) : key_(std::move(key)), clock_(clock) {
    caKey_.reset(EVP_EC_gen("P-256"));
    caCert_.reset(X509_new());
    X509_set_version(caCert_.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(caCert_.get()), 1);
    X509_NAME* name = X509_get_subject_name(caCert_.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Throwaway CA"), -1, -1,
                               0);
    X509_set_issuer_name(caCert_.get(), name);
    const time_t now = std::chrono::system_clock::to_time_t(clock_.Now());
    ASN1_TIME_set(X509_getm_notBefore(caCert_.get()), now - 3600);
    ASN1_TIME_set(X509_getm_notAfter(caCert_.get()), now + 10 * 365 * 24 * 3600);
    X509_set_pubkey(caCert_.get(), caKey_.get());
    X509_sign(caCert_.get(), caKey_.get(), EVP_sha256());
  }

  Result<std::shared_ptr<IssuedCertificate>> Issue(const Context& ctx, const std::shared_ptr<X509_REQ>& csr) override {
    IssueCall call;
    X509_NAME* subject = X509_REQ_get_subject_name(csr.get());
    char cn[256] = {0};
    if (X509_NAME_get_text_by_NID(subject, NID_commonName, cn, sizeof(cn)) > 0) call.commonName = cn;
    if (const std::any* v = ctx.Value(kAriReplacesContextKey)) {
      call.sawReplaces = true;
      if (const auto* leaf = std::any_cast<std::shared_ptr<X509>>(v)) call.replaces = *leaf;
    }
    int n = 0;
    {
      std::lock_guard lock(mu_);
      calls_.push_back(call);
      n = static_cast<int>(calls_.size());
    }
    cv_.notify_all();
    if (hook) {
      if (Error err = hook(n, ctx)) return Fail(err);
    }

    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial_.fetch_add(1) + 100);
    X509_set_subject_name(cert, subject);
    X509_set_issuer_name(cert, X509_get_subject_name(caCert_.get()));
    const time_t now = std::chrono::system_clock::to_time_t(clock_.Now());
    ASN1_TIME_set(X509_getm_notBefore(cert), now - 3600);
    ASN1_TIME_set(X509_getm_notAfter(cert), now - 3600 + static_cast<time_t>(lifetime.count()));
    X509_set_pubkey(cert, X509_REQ_get0_pubkey(csr.get()));
    if (STACK_OF(X509_EXTENSION)* exts = X509_REQ_get_extensions(csr.get())) {
      for (int i = 0; i < sk_X509_EXTENSION_num(exts); i++) X509_add_ext(cert, sk_X509_EXTENSION_value(exts, i), -1);
      sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    }
    X509_sign(cert, caKey_.get(), EVP_sha256());
    auto out = std::make_shared<IssuedCertificate>();
    out->Certificate = CertToPEM(cert) + CertToPEM(caCert_.get());
    X509_free(cert);
    out->Metadata = json::Value::Object();
    out->Metadata.Set("issued_by", key_);
    return out;
  }

  std::string IssuerKey() const override { return key_; }

  int Calls() const {
    std::lock_guard lock(mu_);
    return static_cast<int>(calls_.size());
  }
  std::vector<IssueCall> CallLog() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  // Called on each Issue with the call's number (from 1); an error fails it.
  std::function<Error(int n, const Context& ctx)> hook;
  std::chrono::seconds lifetime{std::chrono::hours(24 * 90)};

 private:
  struct KeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
  };
  std::string key_;
  async::Clock& clock_;
  std::unique_ptr<EVP_PKEY, KeyFree> caKey_;
  std::unique_ptr<X509, KeyFree> caCert_;
  std::atomic<long> serial_{0};
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<IssueCall> calls_;
};

// A TestCA that checks the names first.
class PreCheckingCA final : public TestCA, public PreChecker {
 public:
  using TestCA::TestCA;
  Error PreCheck(const Context&, const std::vector<std::string>& names, bool interactive) override {
    std::lock_guard lock(mu_);
    prechecked.push_back({names, interactive});
    return refuse;
  }
  struct Seen {
    std::vector<std::string> names;
    bool interactive;
  };
  std::vector<Seen> prechecked;
  Error refuse;

 private:
  std::mutex mu_;
};

// Passes everything to `inner`, counting calls; stores of keys that
// `fail_store` picks are refused.
class CountingStorage : public Storage {
 public:
  explicit CountingStorage(std::shared_ptr<Storage> inner) : inner_(std::move(inner)) {}

  Error Delete(const Context& ctx, std::string_view key) override {
    calls++;
    return inner_->Delete(ctx, key);
  }
  bool Exists(const Context& ctx, std::string_view key) override {
    calls++;
    return inner_->Exists(ctx, key);
  }
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix, bool recursive) override {
    calls++;
    return inner_->List(ctx, prefix, recursive);
  }
  Result<std::string> Load(const Context& ctx, std::string_view key) override {
    calls++;
    return inner_->Load(ctx, key);
  }
  Error Lock(const Context& ctx, std::string_view name) override {
    calls++;
    return inner_->Lock(ctx, name);
  }
  Result<KeyInfo> Stat(const Context& ctx, std::string_view key) override {
    calls++;
    return inner_->Stat(ctx, key);
  }
  Error Store(const Context& ctx, std::string_view key, std::string_view value) override {
    calls++;
    if (fail_store && fail_store(key)) return Errorf("disk full: {}", key);
    return inner_->Store(ctx, key, value);
  }
  Error Unlock(const Context& ctx, std::string_view name) override {
    calls++;
    return inner_->Unlock(ctx, name);
  }

  std::atomic<int> calls{0};
  std::function<bool(std::string_view key)> fail_store;

 private:
  std::shared_ptr<Storage> inner_;
};

// A CountingStorage whose locks have leases, recording each renewal.
class LeasingStorage final : public CountingStorage, public LockLeaseRenewer {
 public:
  using CountingStorage::CountingStorage;
  Error RenewLockLease(const Context&, std::string_view name, std::chrono::nanoseconds lease) override {
    std::lock_guard lock(mu_);
    leases.emplace_back(std::string(name), lease);
    return refuse;
  }
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> Leases() {
    std::lock_guard lock(mu_);
    return leases;
  }
  Error refuse;

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::chrono::nanoseconds>> leases;
};

}  // namespace orvak::tolvane::testing
