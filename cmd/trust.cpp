/*
 * Adds a CA's root certificate to the host's trust stores or takes it out again. Both commands
 * work out the admin API's address from their flags, fetch the CA's description over HTTP and
 * decode the PEM certificate in it; `untrust` can instead be given a certificate file and then
 * contacts no server. The changes to the stores go through `truststore`, with the output of its
 * tools sent to the log. Failures end with status 1.
 */
#include "cmd/trust.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <string>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include "cmd/main.h"
#include "cmd/start_stop.h"
#include "core/logging.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakpki/admin.h"
#include "platform/json/fields.h"
#include "platform/truststore/truststore.h"

namespace orvak::orvakcmd {

namespace orvakpki = modules::orvakpki;

namespace {

// What both commands hand the trust-store installer: what its tools print
// goes to `log` as one entry.
truststore::Options TrustOptions(const Logger& log) {
  // The logger is captured by value, so the callback does not depend on the caller's reference
  // staying valid. The entry holds the list of steps and then one field per tool.
  return {.debug = true, .firefox = true, .java = true, .report = [log](const truststore::Transcript& t) {
            std::vector<LogField> fields{Strings("steps", t.steps)};
            for (const auto& [tool, out] : t.output) fields.push_back(String(tool, out));
            log.Info("trust store tools output", std::move(fields));
          }};
}

// The flag itself defaults to an empty string, and "local" is filled in here. This lets cmdUntrust
// see whether --ca was really given when it checks for a conflict with --cert.
std::string CAID(const Flags& flags) {
  std::string id = flags.String("ca");
  return id.empty() ? "local" : id;
}

// Registers the flags that both commands share; `verb` appears in the help text alone.
void AddAdminFlags(cli::FlagSet& f, std::string_view verb) {
  f.String("ca", "", "", fmt::format("The ID of the CA to {} (defaults to 'local')", verb));
  f.String("address", "", "", "Address of the administration API listener (if --config is not used)");
  f.String("config", "c", "", "Configuration file (if --address is not used)");
  f.String("adapter", "a", "", "Name of config adapter to apply (if --config is used)");
}

Result<std::string> AdminAddress(const Flags& flags) {
  Result<std::string> addr =
      DetermineAdminAPIAddress(flags.String("address"), {}, flags.String("config"), flags.String("adapter"));
  if (!addr) return Fail(Wrapf(addr.error(), "couldn't determine admin API address: {}", addr.error()));
  return addr;
}

}  // namespace

// Goes from the JSON reply to the PEM text, from there to DER and finally to an X509 object owned
// by the returned pointer. Each stage has its own error text, so a failure shows how far it came.
Result<orvakpki::CertPtr> rootCertFromAdmin(std::string_view admin_addr, std::string_view id) {
  const std::string path = modules::orvakhttp::CleanPath(fmt::format("/pki/ca/{}", id), true);
  Result<http::Response> resp = AdminAPIRequest(admin_addr, "GET", path, nullptr, std::nullopt);
  if (!resp) return Fail(Wrapf(resp.error(), "requesting CA info: {}", resp.error()));
  orvakpki::caInfo info;
  if (Error err = json::Unmarshal(resp->body, info)) {
    return Fail(Wrapf(err, "failed to decode JSON response: {}", err));
  }
  // The BIO reads straight from `info.root_certificate` without copying it, so `info` must stay
  // alive and unchanged while the BIO is in use.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(info.root_certificate.data(), static_cast<int>(info.root_certificate.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  // Reads the first PEM block whatever its label says; whether it holds a certificate is settled
  // by d2i_X509 below.
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &der_len) != 1) {
    return Fail(Errorf("failed to decode root certificate: no PEM block found"));
  }
  OPENSSL_free(name);
  OPENSSL_free(header);
  // d2i_X509 moves the pointer it is given past the parsed bytes, so a copy is passed and `der`
  // keeps the address that has to be freed.
  const unsigned char* p = der;
  X509* cert = d2i_X509(nullptr, &p, der_len);
  OPENSSL_free(der);
  if (cert == nullptr) {
    // This text stands when OpenSSL has queued no reason. Clearing the queue afterwards keeps
    // leftover entries from being blamed on a later OpenSSL call in this thread.
    char reason[256] = "malformed certificate";
    if (unsigned long code = ERR_get_error()) ERR_error_string_n(code, reason, sizeof reason);
    ERR_clear_error();
    return Fail(Errorf("failed to parse root certificate: {}", reason));
  }
  return orvakpki::CertPtr(cert, X509_free);
}

orvakpki::CA::TrustInstaller HostTrustStores() {
  return {.trusts = [](X509* root) { return truststore::IsTrusted(root); },
          .install = [](X509* root, const Logger& log) { return truststore::Install(root, TrustOptions(log)); }};
}

std::pair<int, Error> cmdTrust(const Flags& flags) {
  Result<std::string> addr = AdminAddress(flags);
  if (!addr) return {1, addr.error()};
  const std::string id = CAID(flags);
  Result<orvakpki::CertPtr> root = rootCertFromAdmin(*addr, id);
  if (!root) return {1, root.error()};
  orvakpki::CA ca = orvakpki::CA::ForRoot(*root, fmt::format("{}/pki/ca/{}", *addr, id), Log());
  // Must be set before installRoot, which is the step that goes to the trust stores.
  ca.trustInstaller = HostTrustStores();
  if (Error err = ca.installRoot()) return {1, err};
  return {0, Error()};
}

// With --cert the file alone decides and the function returns before the admin address is worked
// out. Without it, the root is fetched just as cmdTrust does.
std::pair<int, Error> cmdUntrust(const Flags& flags) {
  const std::string cert = flags.String("cert");
  if (!cert.empty()) {
    if (!flags.String("ca").empty() || !flags.String("address").empty() || !flags.String("config").empty()) {
      return {1, Errorf("conflicting command line arguments, cannot use --cert with other flags")};
    }
    struct stat st {};
    // Checked first, so that a mistyped path is reported as such before a trust store is touched.
    if (::stat(cert.c_str(), &st) != 0) {
      Error err = Errorf("stat {}: {}", cert, std::strerror(errno));
      return {1, Wrapf(err, "accessing certificate file: {}", err)};
    }
    if (Error err = truststore::UninstallFile(cert, TrustOptions(Log()))) {
      return {1, Wrapf(err, "failed to uninstall certificate file: {}", err)};
    }
    return {0, Error()};
  }
  Result<std::string> addr = AdminAddress(flags);
  if (!addr) return {1, addr.error()};
  Result<orvakpki::CertPtr> root = rootCertFromAdmin(*addr, CAID(flags));
  if (!root) return {1, root.error()};
  if (Error err = truststore::Uninstall(root->get(), TrustOptions(Log()))) {
    return {1, Wrapf(err, "failed to uninstall certificate file: {}", err)};
  }
  return {0, Error()};
}

Command TrustCommand() {
  return Command{
      .Name = "trust",
      .Usage = "[--ca <id>] [--address <listen>] [--config <path> [--adapter <name>]]",
      .Short = "Installs a CA certificate into local trust stores",
      .Long = R"(Adds a root certificate into the local trust stores.

Orvak will attempt to install its root certificates into the local
trust stores automatically when they are first generated, but it
might not be able to if it lacks permission to write to them. This
command pre-installs the certificates before they are used, which is
needed when the server process runs as an unprivileged user (such as
via systemd).

By default, this command installs the root certificate of Orvak's
default CA (i.e. 'local'). Another CA can be named with --ca.

The root certificate is fetched from the admin API, by default at
'localhost:2019'. Use --address to reach another address, or --config to load
the admin address from a configuration file.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            // Flags and the run function are attached during set-up, which is why `Flags` and
            // `Func` above stay empty.
            AddAdminFlags(cmd.Flags(), "trust");
            cmd.run = WrapCommandFunc(cmdTrust);
          },
  };
}

Command UntrustCommand() {
  return Command{
      .Name = "untrust",
      .Usage = "[--cert <path>] | [[--ca <id>] [--address <listen>] [--config <path> [--adapter <name>]]]",
      .Short = "Untrusts a locally-trusted CA certificate",
      .Long = R"(Untrusts a root certificate from the local trust store(s).

This command removes trust but does not necessarily delete the root
certificate from the trust stores, so trusting and untrusting many
times can fill trust databases. It neither deletes nor changes the
certificate files in the configured storage.

The certificate is named either directly with --cert, or fetched from
the admin API (the default). Then the CA is 'local' unless --ca names
another, and the admin API is at 'localhost:2019' unless --address or --config
says otherwise.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cli::FlagSet& f = cmd.Flags();
            // The shorthand is `p` because AddAdminFlags takes `c` for --config and `a` for
            // --adapter on the same flag set.
            f.String("cert", "p", "", "The path to the CA certificate to untrust");
            AddAdminFlags(f, "untrust");
            cmd.run = WrapCommandFunc(cmdUntrust);
          },
  };
}

}  // namespace orvak::orvakcmd
