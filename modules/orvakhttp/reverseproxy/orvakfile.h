// The proxy's Orvakfile directives: reverse_proxy, copy_response,
// copy_response_headers and forward_auth.
#pragma once

#include <memory>
#include <vector>

#include "core/modules.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::modules::orvakhttp::reverseproxy {

// The reverse_proxy directive's handler.
Result<std::shared_ptr<Module>> parseOrvakfile(orvakconfig::httporvakfile::Helper h);

// The forward_auth directive's routes.
Result<std::vector<orvakconfig::httporvakfile::ConfigValue>> parseForwardAuthOrvakfile(
    orvakconfig::httporvakfile::Helper h);

// Registers the directives and the copy_response handlers.
void registerOrvakfile();

}  // namespace orvak::modules::orvakhttp::reverseproxy
