// The HTTP/1.1 and HTTP/2 server: accept loops over listeners, connections
// served on the workers of an IoPool, graceful shutdown. The types handlers see are those of
// request.h and response_writer.h; nothing here exposes Asio or Beast.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/errors.h"
#include "platform/http/handler.h"
#include "platform/async/io_pool.h"
#include "platform/http/listener.h"
#include "platform/http/request.h"
#include "platform/http/task.h"
#include "platform/net/conn.h"

namespace orvak::http {

namespace internal {
struct ServerState;
}

enum class ConnState { kNew, kActive, kIdle, kHijacked, kClosed };

// What the connection hooks learn of a connection.
struct ConnInfo {
  std::string network;  // "tcp" or "unix"
  std::string remote_addr;
  std::string local_addr;
  // The connection as the listener wrappers left it; null for plain sockets.
  const net::Conn* conn = nullptr;
};

// The protocols a server speaks.
struct Protocols {
  bool h1 = true;  // HTTP/1.x
  // HTTP/2 over TLS, for connections whose TLS handshake chose it by ALPN.
  bool h2 = false;
  // HTTP/2 on cleartext connections: by prior knowledge (the client preface)
  // and, with h1 on too, by an HTTP/1.1 "Upgrade: h2c" request.
  bool h2c = false;
};

// The protocol a connection turned out to speak.
enum class ConnProtocol { kHTTP1, kHTTP2 };

struct HTTP2Options {
  // SETTINGS_MAX_CONCURRENT_STREAMS. It also bounds the handlers a connection
  // runs at once, those of streams the client already reset included: beyond
  // it new streams are refused.
  uint32_t max_concurrent_streams = 250;
  // The receive windows for request bodies, per stream (the initial window
  // of SETTINGS) and per connection. They open only as handlers read, so
  // they bound what a connection buffers.
  uint32_t initial_window_size = 256 << 10;
  uint32_t connection_window_size = 1 << 20;
  // Response bytes a stream buffers for the connection; a Write beyond that
  // waits until the client's window lets them go.
  size_t stream_write_buffer = 64 << 10;
  // Response bytes all streams of a connection buffer together: beyond it
  // writers wait their turn, so streams whose client keeps the windows shut
  // hold no more than this. A stream whose buffer the client takes nothing
  // of for the write timeout (the idle timeout without one) is reset.
  size_t connection_write_buffer = 1 << 20;
  // Abuse limits per `limit_window`: streams the client resets (RST_STREAM),
  // and control frames (PING, SETTINGS, PRIORITY, empty DATA). Past either
  // the connection ends with GOAWAY ENHANCE_YOUR_CALM. 0 disables a limit.
  uint32_t max_resets = 200;
  uint32_t max_control_frames = 1000;
  std::chrono::nanoseconds limit_window = std::chrono::seconds(10);
};

// Accepting failed for want of file descriptors (EMFILE, ENFILE).
struct DescriptorShortage {
  std::string address;  // the listener's
  std::string error;
  // Such failures of this listener since the previous report, not reported.
  uint64_t suppressed = 0;
};

struct ServerOptions {
  std::shared_ptr<Handler> handler;
  // The workers; null gives the server a pool of its own, one thread per CPU.
  std::shared_ptr<async::IoPool> io;

  // Zero disables a timeout. The read-header timeout runs from the start of a
  // request (its first byte, or the accept for the first request) to the end
  // of its header, and falls back to the read timeout; the read timeout
  // covers the whole request, body included; the write timeout runs from the
  // end of the request header to the end of the response; the idle timeout
  // bounds the wait for the next request and falls back to the read timeout.
  // On HTTP/2 the read and write timeouts apply to each stream's body reads
  // and writes, and the idle timeout to a connection without open streams.
  std::chrono::nanoseconds read_timeout{0};
  std::chrono::nanoseconds read_header_timeout{0};
  std::chrono::nanoseconds write_timeout{0};
  std::chrono::nanoseconds idle_timeout{0};
  // The largest request line and header accepted (431 beyond); 0 means 1 MiB.
  // For HTTP/2 it is the header list size of SETTINGS.
  int64_t max_header_bytes = 0;
  bool disable_keep_alives = false;

  Protocols protocols;
  HTTP2Options http2;

  // TCP keep-alive probes on accepted connections; zero values leave the
  // system's settings.
  bool tcp_keepalive = true;
  std::chrono::seconds tcp_keepalive_idle{0};
  std::chrono::seconds tcp_keepalive_interval{0};
  int tcp_keepalive_count = 0;

  // Answers a request whose handler returned an error before writing a status;
  // the default writes 500 with an empty body.
  std::function<Task<void>(ResponseWriter&, Request&, const Error&)> error_handler;
  // Applies the listener wrappers (TLS, PROXY header) to an accepted
  // connection, on its worker; an error drops the connection.
  std::function<Task<Result<std::unique_ptr<net::Conn>>>(std::unique_ptr<net::Conn>)> wrap_conn;
  // Derives the base context of a connection's requests.
  std::function<RequestContext(RequestContext, const ConnInfo&)> conn_context;
  // Told of each connection's state changes, on its worker.
  std::function<void(const ConnInfo&, ConnState)> conn_state;
  // Told of a cleartext connection closed unanswered for speaking the
  // protocol the server does not: HTTP/2 (its client preface) where only
  // HTTP/1 is on, HTTP/1 where only h2c is; on its worker.
  std::function<void(const ConnInfo&, ConnProtocol)> protocol_refused;
  // Receives the server's own error lines (accept failures, handler exceptions).
  std::function<void(std::string_view)> error_log;
  // Told, at most once a second per listener, that accepting fails for want
  // of descriptors; the listener keeps retrying and accepts again once some
  // are free. Unset, the report goes to error_log.
  std::function<void(const DescriptorShortage&)> out_of_descriptors;
};

class Server {
 public:
  explicit Server(ServerOptions opts);
  // Closes the server (Close).
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Starts an accept loop on the listener and returns; the loop runs until
  // Shutdown or Close (then `done` gets kServerClosed) or a permanent accept
  // failure (then `done` gets that error); `done` runs on a worker. Fails
  // with kServerClosed once shut down.
  Error Serve(std::shared_ptr<Listener> listener, std::function<void(Error)> done = {});
  // Serves one connection that is already established (made in memory, or
  // accepted elsewhere), as an accepted one after the listener wrappers, on
  // the next worker; `done` runs there once the connection and everything it
  // started have ended. Fails with kServerClosed once shut down.
  Error ServeConn(std::unique_ptr<net::Conn> conn, std::function<void()> done = {});

  // Stops accepting, closes idle connections and lets active ones finish
  // their current request, waiting until none is left or `deadline` passes;
  // then closes what remains and fails with kShutdownTimeout. Runs the
  // shutdown hooks first. Blocks: never call it from one of the pool's workers.
  Error Shutdown(Deadline deadline);
  // Stops accepting and closes every connection at once.
  void Close();
  // Stops accepting and returns once every accept loop has ended, so that
  // no connection is accepted by this server afterwards; the connections it
  // has go on until Shutdown or Close. On one of the pool's workers it only
  // asks the loops to end (waiting there could hold up one of them).
  void StopAccepting();

  // Called at the start of Shutdown, in registration order.
  void RegisterOnShutdown(std::function<void()> f);

  // Connections being served (hijacked ones no longer count).
  int64_t ActiveConnections() const;

 private:
  std::shared_ptr<internal::ServerState> state_;
  std::shared_ptr<async::IoPool> io_;  // keeps the pool up; destroyed last when it is our own
  bool own_io_ = false;
};

}  // namespace orvak::http
