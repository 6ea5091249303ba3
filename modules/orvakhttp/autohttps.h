// Automatic HTTPS: from the host names of the servers' routes, the names
// that get certificates (and from which kind of issuer), the TLS the
// servers need, and the routes that send plain HTTP to HTTPS. The work is
// done by App::automaticHTTPSPhase1 while the app is provisioned and by
// App::automaticHTTPSPhase2 once its listeners are up.
#pragma once

#include <string_view>

namespace orvak::modules::orvakhttp {

// The private domain whose names the VPN's local daemon issues certificates
// for; such names are never managed by the tls app.
inline constexpr std::string_view kVPNDomainSuffix = ".ts.net";

bool isTailscaleDomain(std::string_view name);

// The name of the server automatic HTTPS adds for redirect addresses that
// no configured server listens on.
inline constexpr std::string_view kRedirectServerName = "remaining_auto_https_redirects";

}  // namespace orvak::modules::orvakhttp
