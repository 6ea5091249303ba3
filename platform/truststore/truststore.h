// Installs a root certificate into, and removes it from, the local trust
// stores: the system store (update-ca-certificates), the NSS databases that
// Firefox and Chromium read (certutil), and the Java runtime's (keytool).
// Stores whose tool is missing are skipped; the system store is required.
//
// ORVAK_TRUST_ROOT moves every store under one directory: the system
// store's paths are taken below it, the NSS database is <root>/nssdb and
// the Java key store <root>/java/cacerts (each used only when it exists).
// Tests and package builds use it so the host's stores stay untouched.
#pragma once

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <openssl/x509.h>

#include "platform/base/error.h"

namespace orvak::truststore {

// What one installation or removal did: its steps in order, and what each
// tool printed (the runs of one tool joined by newlines), by tool name.
struct Transcript {
  std::vector<std::string> steps;
  std::vector<std::pair<std::string, std::string>> output;
};

struct Options {
  bool debug = false;    // report the transcript
  bool firefox = false;  // include the NSS databases
  bool java = false;     // include the Java runtime's key store
  // Receives the transcript once, at the end, when `debug` is set; without
  // it the transcript goes to standard error.
  std::function<void(const Transcript&)> report;
};

Error Install(X509* cert, const Options& opts);
Error Uninstall(X509* cert, const Options& opts);
// Reads the first certificate of a PEM file and uninstalls it.
Error UninstallFile(const std::string& path, const Options& opts);

// Whether the system store (the redirected one under ORVAK_TRUST_ROOT)
// trusts the certificate as a root.
bool IsTrusted(X509* cert);

// The name the certificate has in every store: "orvak-" and the first 16
// hex digits of its SHA-256 fingerprint. Debian's hook also adds it to the
// Java key store as "debian:" followed by this name and ".pem".
std::string Nickname(X509* cert);

}  // namespace orvak::truststore
