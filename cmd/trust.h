// The `trust` and `untrust` commands: a local CA's root into and out of the
// host's trust stores.
#pragma once

#include <string_view>
#include <utility>

#include <openssl/x509.h>

#include "cmd/commands.h"
#include "modules/orvakpki/ca.h"
#include "platform/base/error.h"

namespace orvak::orvakcmd {

std::pair<int, Error> cmdTrust(const Flags& flags);
std::pair<int, Error> cmdUntrust(const Flags& flags);

// The root certificate of the authority `id` from the admin API at
// `admin_addr`.
Result<modules::orvakpki::CertPtr> rootCertFromAdmin(std::string_view admin_addr, std::string_view id);

// The host's trust stores (redirected by ORVAK_TRUST_ROOT), for the CAs'
// roots.
modules::orvakpki::CA::TrustInstaller HostTrustStores();

Command TrustCommand();
Command UntrustCommand();

}  // namespace orvak::orvakcmd
