// Commands that act on a server process from outside it: `start` runs
// `run` in the background and returns once the child confirms its
// configuration runs; `stop` and `reload` go through the admin API.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "cmd/commands.h"
#include "cmd/main.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/header.h"

namespace orvak::orvakcmd {

std::pair<int, Error> cmdStart(const Flags& flags);
std::pair<int, Error> cmdStop(const Flags& flags);
std::pair<int, Error> cmdReload(const Flags& flags);

// The declarations of the three commands, with their flags.
Command StartCommand();
Command StopCommand();
Command ReloadCommand();

// Reads one confirmation (at most 32 bytes, or up to the peer's close) from
// the connected socket `conn` and compares it with `expect`. Closes `conn`.
Error handlePingbackConn(int conn, std::string_view expect);

// Sends one request to the admin API at `admin_addr` (a network address:
// host:port, unix/path, ...). `headers` replace the request's own fields of
// the same names. A status of 400 or more is an error carrying the body.
Result<http::Response> AdminAPIRequest(std::string_view admin_addr, std::string_view method, std::string_view uri,
                                       const http::Header* headers, std::optional<std::string_view> body);

// The admin address: the flag when set, else the config's admin.listen
// (reading the file when `config_bytes` is empty), else the default.
Result<std::string> DetermineAdminAPIAddress(std::string_view address, std::string_view config_bytes,
                                             std::string_view config_file, std::string_view adapter);

}  // namespace orvak::orvakcmd
