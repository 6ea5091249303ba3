// The HTTP/2 engine (internal to this layer): nghttp2's server session driven
// over a Conn. The HTTP/1.1 engine hands connections over to it when they
// start with the client preface or ask for "Upgrade: h2c"; a TLS connection
// that negotiated "h2" is served by it from the start.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/http/request.h"
#include "platform/http/server_internal.h"

namespace orvak::http::internal {

// What a client sends first on an HTTP/2 connection.
inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Http2Start {
  // Bytes already read from the connection (the client preface among
  // them) are read from it again: a net::ReplayConn.
  std::unique_ptr<net::Conn> conn;
  ConnInfo info;
  // Set when an HTTP/1.1 connection hands over: the base context it derived
  // (the hook runs once per connection) and reported kNew with.
  std::optional<RequestContext> base_ctx;
  // The HTTP/1.1 request that asked for the upgrade, complete with its body;
  // it becomes stream 1. `upgrade_settings` is its decoded HTTP2-Settings.
  std::unique_ptr<Request> upgrade;
  std::string upgrade_settings;
};

// Serves the connection as HTTP/2 until it ends. `replaces` is the tracked
// connection this one takes over from: the swap leaves the server's count of
// active connections untouched, so a shutdown never sees it drop in between.
Task<void> ServeHttp2(std::shared_ptr<ServerState> st, size_t worker, Http2Start start,
                      TrackedConn* replaces = nullptr);

// Whether an HTTP/1.1 request asks to switch to cleartext HTTP/2: "Upgrade:
// h2c", exactly one HTTP2-Settings, both named in Connection.
bool WantsH2cUpgrade(const Request& r);
// The HTTP2-Settings value (base64url, padding optional) as a SETTINGS
// payload; nullopt when it is not one.
std::optional<std::string> DecodeHttp2Settings(std::string_view value);
// Turns an HTTP/1.1 upgrade request into the HTTP/2 request of stream 1: the
// connection-specific fields go, the protocol becomes HTTP/2.0.
void ToHttp2Request(Request& r);

}  // namespace orvak::http::internal
