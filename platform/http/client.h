// The HTTP/1.1 client. `Transport` is asynchronous: requests run as
// coroutines on the caller's worker, over connections kept per worker and
// per destination for reuse. `Client` is a small blocking form of it for the
// command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/cancel_signal.h"
#include "platform/async/context.h"
#include "platform/base/error.h"
#include "platform/http/body.h"
#include "platform/net/conn.h"
#include "platform/http/header.h"
#include "platform/http/task.h"
#include "platform/net/dialer.h"

namespace orvak::http {

// Dials in the place of the transport's dialer.
using DialFunc =
    std::function<Task<Result<std::unique_ptr<net::Conn>>>(std::string network, std::string address, Deadline deadline)>;

// Interim (1xx) responses accepted before the final one; past it the
// exchange fails. Their heads count toward max_response_header_bytes too.
inline constexpr size_t kMaxInterimResponses = 10;
// The largest read and write buffer a connection gets, whatever is asked.
inline constexpr size_t kMaxIoBufferBytes = 1 << 20;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query"
  Header header;
  // The body: these bytes, or when `body_source` is set, what it yields
  // (`content_length` bytes, or chunked when that is -1).
  std::string body;
  std::shared_ptr<Body> body_source;
  int64_t content_length = -1;
  // Where to connect for this request, in the place of the URL's host and
  // the transport's fixed address ("tcp" or "unix"); empty: not overridden.
  // The URL still gives the request line and the Host field.
  std::string dial_network;
  std::string dial_address;
  // Interim responses other than 100 Continue of this request, in the
  // place of the transport's `on_informational`.
  std::function<void(int status, const Header& header)> on_informational;

  // Per-request choices of a caller that shapes its own connections. The
  // proxy, server name and `pool_key` key the pool, so connections made for
  // one request are reused only by requests that make the same choices.
  //
  // Dials new connections in the place of the transport's dial function.
  DialFunc dial_func;
  // Pools apart what `dial_func` makes differently (a PROXY header's client).
  std::string pool_key;
  // The TLS server name, in the place of the transport's and the URL's.
  std::string tls_server_name;
  // The HTTP proxy for this request in the place of the transport's; an
  // empty string connects directly.
  std::optional<std::string> proxy;
  // Offers only HTTP/1.1 in the TLS handshake and speaks no HTTP/2, as a
  // request with Upgrade does anyway.
  bool http1_only = false;
  // Ends the exchange when it fires, wherever it is (waiting for a
  // connection, dialing, writing, waiting for the head, reading the body),
  // as a terminal cancellation of the caller does: the connection is closed,
  // never pooled. It must outlive the exchange and the reads of its body.
  async::CancelSignal* cancel = nullptr;
};

// The TLS side of a destination; part of the key connections are pooled by.
struct ClientTlsSettings {
  // The name sent as SNI and verified; empty means the URL's host name.
  std::string server_name;
  // Offered in the handshake; empty offers "http/1.1", the one protocol
  // spoken here.
  std::vector<std::string> alpn;
  // Trusted roots, PEM: a file, or the text itself. Neither: the system's.
  std::string ca_file;
  std::string ca_pem;
  // The client certificate chain and its key, PEM text; both or neither.
  std::string cert_pem;
  std::string key_pem;
  bool insecure_skip_verify = false;

  std::string Key() const;
};

// Makes a dialed connection a TLS client connection to `server_name`.
using TlsUpgrade = std::function<Task<Result<std::unique_ptr<net::Conn>>>(
    std::unique_ptr<net::Conn> conn, std::string server_name, const ClientTlsSettings& settings)>;
struct TransportOptions {
  net::DialOptions dial;
  DialFunc dial_func;
  // A fixed place to dial (a Unix socket, say) whatever the URL's host;
  // empty `address` dials the URL's host over `network`.
  std::string network = "tcp";
  std::string address;
  // An HTTP proxy ("http://host:port", with optional user:password@):
  // http:// requests go to it in absolute form, https:// through CONNECT.
  std::string proxy;
  // Makes dialed connections TLS for https://; empty uses the TLS stream
  // with `tls`. The handshake runs within the dial timeout (10 s without
  // one) and the overall timeout.
  TlsUpgrade tls_upgrade;
  ClientTlsSettings tls;
  // Offers HTTP/2 by ALPN beside HTTP/1.1 for https:// (unless `tls.alpn`
  // says otherwise); the requests of one destination then share one
  // connection.
  bool http2 = false;
  // Speaks HTTP/2 with prior knowledge to http:// destinations (not through
  // a proxy): no HTTP/1.1 there.
  bool h2c = false;

  // Zero means no limit for each of these.
  std::chrono::milliseconds response_header_timeout{0};  // after the request is written
  std::chrono::milliseconds timeout{0};                  // the whole exchange, body read included
  // How long a request with "Expect: 100-continue" and a body waits for
  // 100 Continue before sending the body anyway; zero sends it at once. A
  // final answer in that time means the body is never sent.
  std::chrono::milliseconds expect_continue_timeout{0};
  size_t max_response_header_bytes = 1 << 20;
  uint64_t max_response_body_bytes = 0;
  // Bytes read from a connection at a time, and request body bytes taken
  // from its source and written at a time; 0 for the defaults (16 KiB),
  // at most kMaxIoBufferBytes.
  size_t read_buffer_size = 0;
  size_t write_buffer_size = 0;

  bool disable_keep_alives = false;
  size_t max_idle_conns = 0;           // over all destinations, per worker; 0: no limit
  size_t max_idle_conns_per_host = 2;  // per destination, per worker
  // Connections per destination, per worker: dialing, in use and idle
  // together; 0: no limit. Requests over it wait (within `timeout`) for
  // one to become idle or close.
  size_t max_conns_per_host = 0;
  std::chrono::milliseconds idle_conn_timeout{90000};

  // Interim responses other than 100 Continue (103 Early Hints).
  std::function<void(int status, const Header& header)> on_informational;
};

struct ClientResponse {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Header header;
  int64_t content_length = -1;  // as declared, -1 when not
  // Streams the body; the connection is read only as it is read. Closing it
  // before its end gives up the connection.
  std::shared_ptr<Body> body;
  // Trailer fields, filled once the body was read to its end.
  std::shared_ptr<Header> trailer;
};

class Transport {
 public:
  explicit Transport(TransportOptions opts = {});
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Sends the request and reads the response head. A response with any
  // status is a success; failures are transport and protocol errors, read
  // as `GET http://h/p: cause`. Runs on the caller's io_context worker.
  // A terminal cancellation of the caller's coroutine (its co_spawn
  // cancellation slot) ends the request wherever it waits, with the
  // connection closed, never pooled, and an error as the result; one while
  // the body is read ends the body alike.
  Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req);

  // Closes the idle connections of every worker (on each worker).
  void CloseIdleConnections();
  // Idle connections the calling worker keeps.
  size_t IdleConnections() const;

  const TransportOptions& options() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

struct ClientOptions {
  // "tcp" dials the URL's host (or `address` when set); "unix" dials the
  // socket at `address` and uses the URL for the request line and Host.
  std::string network = "tcp";
  std::string address;
  // Bounds the whole exchange, connecting included; zero means no limit.
  std::chrono::milliseconds timeout{30000};
  // Bounds connecting (and the TLS handshake) alone; zero leaves only
  // `timeout`.
  std::chrono::milliseconds connect_timeout{0};
  // Trusted roots and names for https://.
  ClientTlsSettings tls;
  // Makes https:// connections in the place of the TLS stream with `tls`
  // (a client certificate, a context of the caller's own).
  TlsUpgrade tls_upgrade;
  // Largest response body accepted.
  uint64_t max_body_bytes = 64 << 20;
  // As in TransportOptions: HTTP/2 offered by ALPN for https://, and with
  // prior knowledge for http://.
  bool http2 = false;
  bool h2c = false;
  // Keeps connections open between requests and reuses them, as a
  // long-lived client of one service (a CA) does: the requests then run on
  // a thread of the client's own, started by the first.
  bool keep_alive = false;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Header header;
  Header trailer;
  std::string body;
  int64_t content_length = -1;  // as declared, -1 when not
};

// A blocking client: each Do runs a Transport on an io_context of its own
// and uses one connection, or, with `keep_alive`, on the client's kept
// connections (shared by copies of the client).
class Client {
 public:
  explicit Client(ClientOptions opts = {});
  // Sends the request and reads the whole response. When `ctx` ends first
  // the exchange stops wherever it is (dialing, writing, reading), its
  // connection is closed, and the result is `ctx.Err()`.
  Result<Response> Do(const async::Context& ctx, const ClientRequest& req) const;
  // Never cancelled.
  Result<Response> Do(const ClientRequest& req) const;

 private:
  struct Pool;
  Result<Response> DoPooled(const async::Context& ctx, const ClientRequest& req) const;

  ClientOptions opts_;
  std::shared_ptr<Pool> pool_;  // keep_alive only
};

}  // namespace orvak::http
