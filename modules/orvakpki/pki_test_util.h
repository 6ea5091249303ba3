// Fixtures of the PKI tests: a temporary directory, a configuration whose
// storage lives in it, a clock the tests move, the openssl command line,
// and signing requests.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "core/clock.h"
#include "core/context.h"
#include "core/orvak.h"
#include "modules/orvakpki/certs.h"
#include "tolvane/filestorage.h"

namespace orvak::modules::orvakpki::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "pki-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  std::string write(const std::string& name, const std::string& content) const {
    std::ofstream(file(name), std::ios::binary) << content;
    return file(name);
  }

 private:
  std::string path_;
};

inline std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The process clock shifted by an offset the test sets.
inline std::atomic<int64_t> g_clock_offset_ns{0};
inline Time ShiftedNow() {
  return Time{std::chrono::system_clock::now() + std::chrono::nanoseconds(g_clock_offset_ns.load()), std::nullopt};
}
class ShiftedClock {
 public:
  ShiftedClock() { previous_ = SetNowFuncForTest(&ShiftedNow); }
  ~ShiftedClock() {
    SetNowFuncForTest(previous_);
    g_clock_offset_ns = 0;
  }
  void Set(std::chrono::nanoseconds offset) { g_clock_offset_ns = offset.count(); }

 private:
  NowFunc previous_ = nullptr;
};

// A configuration whose storage is a directory; the Context is cancelled
// when the fixture goes.
class ConfigFixture {
 public:
  explicit ConfigFixture(const std::string& storage_dir, std::string pki_json = {}) {
    cfg_ = std::make_shared<Config>();
    cfg_->storage_in_use = std::make_shared<tolvane::FileStorage>(storage_dir);
    if (!pki_json.empty()) cfg_->apps["pki"] = json::RawMessage{std::move(pki_json)};
    auto [c, cancel] = NewContextForConfig(Context(), cfg_);
    ctx = c;
    cancel_ = cancel;
  }
  ~ConfigFixture() { cancel_(Error()); }

  Context ctx;

 private:
  std::shared_ptr<Config> cfg_;
  CancelCauseFunc cancel_;
};

struct CommandResult {
  int status = -1;
  std::string output;
};

// Runs a shell command, both output streams captured.
inline CommandResult RunCommand(const std::string& cmd) {
  CommandResult r;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

inline std::string PEM(const CertPtr& c) { return pemEncodeCertificate(c.get()).value(); }

// A request for the names, signed with a new P-256 key.
// extra_subject: more subject entries (field, value); extra_san: more
// subject alternative names in OpenSSL's text form ("RID:1.2.3").
inline std::shared_ptr<X509_REQ> MakeCSR(const std::string& cn, const std::vector<std::string>& dns,
                                         const std::vector<std::pair<std::string, std::string>>& extra_subject = {},
                                         const std::string& extra_san = "") {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::shared_ptr<X509_REQ> req(X509_REQ_new(), X509_REQ_free);
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  if (!cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1,
                               -1, 0);
  }
  for (const auto& [field, value] : extra_subject) {
    X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.c_str()),
                               -1, -1, 0);
  }
  X509_REQ_set_pubkey(req.get(), key);
  if (!dns.empty()) {
    std::string value;
    for (const auto& d : dns) value += (value.empty() ? "DNS:" : ",DNS:") + d;
    if (!extra_san.empty()) value += "," + extra_san;
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, value.c_str()));
    X509_REQ_add_extensions(req.get(), exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  }
  X509_REQ_sign(req.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return req;
}

}  // namespace orvak::modules::orvakpki::testing
