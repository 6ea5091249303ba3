// The HTTP/3 server: nghttp3 over the QUIC connections of platform/quic,
// answering through the same Request, ResponseWriter and Handler types as
// the HTTP/1 and HTTP/2 engines. Nothing here exposes ngtcp2, nghttp3 or
// GnuTLS.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/handler.h"
#include "platform/http/header.h"
#include "platform/http/task.h"
#include "platform/quic/endpoint.h"

namespace orvak::http {

struct Http3State;

struct Http3Options {
  std::shared_ptr<Handler> handler;
  // A connection without traffic for this long ends; 0 means 30 seconds.
  std::chrono::nanoseconds idle_timeout{0};
  // A QUIC handshake not done by then is given up; 0 means 10 seconds.
  std::chrono::nanoseconds handshake_timeout{0};
  // A response stream whose client takes none of it for this long is
  // reset; 0 means the idle timeout.
  std::chrono::nanoseconds write_timeout{0};
  // The largest request header accepted; 0 means 1 MiB.
  int64_t max_header_bytes = 0;
  // As for the HTTP/1 and HTTP/2 server.
  std::function<Task<void>(ResponseWriter&, Request&, const Error&)> error_handler;
  std::function<void(std::string_view)> error_log;
};

class Http3Server {
 public:
  explicit Http3Server(Http3Options opts);
  ~Http3Server();
  Http3Server(const Http3Server&) = delete;
  Http3Server& operator=(const Http3Server&) = delete;

  // Serves the connections of `l` until it is closed; returns the
  // listener's final error. Blocks: run it on a thread of its own.
  Error Serve(std::shared_ptr<quic::Listener> l);
  // Tells every connection to finish (GOAWAY), waits until none is left or
  // `deadline` passes, then closes what remains and fails with
  // kShutdownTimeout. Blocks.
  Error Shutdown(Deadline deadline);
  // Adds the Alt-Svc advertisement of the ports this server listens on.
  Error SetQUICHeaders(Header& h) const;

  // Connections being served.
  size_t ActiveConnections() const;
  // Response bytes buffered across them, not yet acknowledged by clients.
  size_t BufferedResponseBytes() const;

 private:
  std::shared_ptr<Http3State> st_;
};

// The Alt-Svc value for HTTP/3 on these UDP ports, in order:
// h3=":443"; ma=2592000, one entry per distinct port.
std::string AltSvcValue(const std::vector<uint16_t>& ports);

}  // namespace orvak::http
