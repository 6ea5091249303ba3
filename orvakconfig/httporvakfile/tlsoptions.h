// What the TLS global options, the tls app and the pki app share: the
// Encrypted ClientHello settings the `ech` option writes, the option
// parsers, and the completion of ACME issuers from the global options.
//
// Kinds of the values stored in the options table:
//   dns                 std::shared_ptr<Module> (a DNS provider)
//   acme_dns            std::shared_ptr<Module>, null when written without a provider
//   acme_eab            std::shared_ptr<bexor::acme::EAB>
//   cert_issuer         std::vector<std::shared_ptr<Module>> (tolvane::Issuer each)
//   on_demand_tls       std::shared_ptr<orvaktls::OnDemandConfig>
//   ocsp_stapling       tolvane::OCSPConfig
//   preferred_chains    std::shared_ptr<orvaktls::ChainPreference>
//   ech                 std::shared_ptr<ECH>
//   pki                 std::shared_ptr<orvakpki::PKI>
#pragma once

#include <any>
#include <memory>
#include <string>
#include <vector>

#include "orvakconfig/httporvakfile/httptype.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::tolvane {
class Issuer;
}

namespace orvak::orvakconfig::httporvakfile {

struct ECHConfiguration {
  std::string public_name;
  static const json::Record<ECHConfiguration>& JsonFields();
};

struct ECHPublication {
  std::vector<std::string> configs;
  json::ModuleMap publishers;  // tls.ech.publishers
  static const json::Record<ECHPublication>& JsonFields();
};

// The tls app's `encrypted_client_hello`.
struct ECH {
  std::vector<ECHConfiguration> configs;
  std::vector<ECHPublication> publication;
  static const json::Record<ECH>& JsonFields();
};

Result<std::any> parseOptDNS(Dispenser& d, const std::any& existing);
Result<std::any> parseOptACMEEAB(Dispenser& d, const std::any& existing);
Result<std::any> parseOptCertIssuer(Dispenser& d, const std::any& existing);
Result<std::any> parseOptOnDemand(Dispenser& d, const std::any& existing);
Result<std::any> parseOCSPStaplingOptions(Dispenser& d, const std::any& existing);
Result<std::any> parseOptPreferredChains(Dispenser& d, const std::any& existing);
Result<std::any> parseOptECH(Dispenser& d, const std::any& existing);

// Completes an ACME issuer from the global options; other issuers are left
// as they are.
Error fillInGlobalACMEDefaults(const std::shared_ptr<tolvane::Issuer>& issuer, const Options& options);

}  // namespace orvak::orvakconfig::httporvakfile
