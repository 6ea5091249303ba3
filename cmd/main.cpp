#include "cmd/main.h"

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "cmd/commands.h"
#include "cmd/trust.h"
#include "core/admin.h"
#include "core/duration.h"
#include "core/version.h"
#include "modules/orvakpki/ca.h"
#include "modules/standard/standard.h"
#include "platform/cli/flags.h"
#include "platform/http/proxy_env.h"
#include "platform/truststore/truststore.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/config.h"

namespace orvak::orvakcmd {

const cli::Flag& Flags::Lookup(std::string_view name) const {
  const cli::Flag* f = cmd_->LookupFlag(name);
  if (!f) Fatal(fmt::format("flag accessed but not defined by {}: {}", cmd_->CommandPath(), name));
  return *f;
}

std::string Flags::String(std::string_view name) const { return Lookup(name).ValueText(); }

bool Flags::Bool(std::string_view name) const { return cli::ParseBool(String(name)).value_or(false); }

int64_t Flags::Int(std::string_view name) const {
  cli::ParsedInt p = cli::ParseInt(String(name));
  return p.status == cli::IntStatus::kSyntax ? 0 : p.value;
}

double Flags::Float64(std::string_view name) const {
  const std::string text = String(name);
  if (text.empty()) return 0;
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  return end && *end == '\0' ? v : 0;
}

std::chrono::nanoseconds Flags::Duration(std::string_view name) const {
  auto d = ParseDuration(String(name));
  return d ? *d : std::chrono::nanoseconds(0);
}

std::vector<std::string> Flags::StringSlice(std::string_view name) const {
  const cli::Flag& f = Lookup(name);
  if (f.IsList()) return f.list;
  return {f.value};
}

std::string Flags::Arg(size_t i) const { return i < cmd_->Args().size() ? cmd_->Args()[i] : ""; }

std::string UserAgentPrefixFor(std::string_view simple_version, const char* useragent_env) {
  if (simple_version.starts_with('v')) simple_version.remove_prefix(1);
  std::string agent = "Orvak/" + std::string(simple_version);
  // Set but empty still counts: the prefix then starts with the blank.
  if (useragent_env) agent = std::string(useragent_env) + " " + agent;
  return agent;
}

void SetCertificateManagerDefaults() {
  tolvane::SetUserAgentPrefix(UserAgentPrefixFor(Version().simple, std::getenv("USERAGENT")));
  tolvane::ACMEIssuer issuer = tolvane::DefaultACMEIssuer();
  issuer.Agreed = true;
  // Without a proxy of their own, requests to a CA take the environment's.
  // Read at each request: environment files load after this.
  issuer.HTTPProxy = [](std::string_view url) { return http::ProxyForURL(http::ProxyEnv::FromProcess(), url); };
  tolvane::SetDefaultACMEIssuer(issuer);
}

int Main(int argc, char** argv) {
  if (argc < 1 || argv == nullptr || argv[0] == nullptr) {
    std::fputs("[FATAL] no arguments provided by OS; args[0] must be command\n", stdout);
    std::fflush(stdout);
    return 1;
  }
  // $ORVAK_ADMIN counts as the process had it at start: an environment file
  // loaded later by a command must not move the admin endpoint.
  DefaultAdminListen();
  RegisterBuiltinCommands();
  SetCertificateManagerDefaults();
  // The running server installs its CAs' roots into the host's stores.
  modules::orvakpki::SetDefaultTrustInstaller(HostTrustStores());
  // Modules of other subsystems register their commands after the built-ins.
  modules::standard::Register();

  std::unique_ptr<cli::Command> root = BuildRootCommand();
  std::vector<std::string> args(argv + 1, argv + argc);
  Error err = root->Execute(args);
  std::cout.flush();
  if (!err) return 0;
  if (const exitError* exit = err.As<exitError>()) return exit->ExitCode;
  return 1;
}

}  // namespace orvak::orvakcmd
