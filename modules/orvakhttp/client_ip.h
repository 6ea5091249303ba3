// The client address of a request behind proxies: whether the peer is a
// trusted proxy and, if so, which address its forwarding headers name as
// the client's. Decided once per request, before any handler runs.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "modules/orvakhttp/ip_sources.h"
#include "platform/http/request.h"

namespace orvak::modules::orvakhttp {

class Server;

// Whether the peer is a trusted proxy, and the client address (canonical
// text, no zone, no port). Without a server, or when the peer address does
// not parse: untrusted and empty. A Unix-socket peer ("@") is trusted when
// the server says so, and its fallback address is "@".
std::pair<bool, std::string> determineTrustedProxy(const http::Request& r, const Server* s);

// The leftmost rule: the first entry that parses, over the values of all
// the headers in order; `fallback` when none does.
std::string trustedRealClientIP(const http::Request& r, std::span<const std::string> headers,
                                std::string_view fallback);

// The rightmost-untrusted rule: per header in order, the entries from right
// to left; the first that parses and lies in none of `ranges` wins.
std::string strictUntrustedClientIp(const http::Request& r, std::span<const std::string> headers,
                                    std::span<const IPPrefix> ranges, std::string_view fallback);

}  // namespace orvak::modules::orvakhttp
