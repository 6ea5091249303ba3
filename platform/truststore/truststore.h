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

#include <string>

#include <openssl/x509.h>

#include "platform/base/error.h"

namespace orvak::truststore {

struct Options {
  bool debug = false;    // one line per step on standard error
  bool firefox = false;  // include the NSS databases
  bool java = false;     // include the Java runtime's key store
};

Error Install(X509* cert, const Options& opts);
Error Uninstall(X509* cert, const Options& opts);
// Reads the first certificate of a PEM file and uninstalls it.
Error UninstallFile(const std::string& path, const Options& opts);

// The name the certificate has in every store: "orvak-" and the first 16
// hex digits of its SHA-256 fingerprint.
std::string Nickname(X509* cert);

}  // namespace orvak::truststore
