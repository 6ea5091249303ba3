// The UDP side of QUIC: one endpoint per socket reads datagrams in batches,
// routes them to connections by connection ID, answers unknown versions,
// and asks clients to prove their address (Retry) when new connections come
// faster than a token bucket allows. Connections live on the endpoint's one
// thread; the HTTP/3 engine makes them for the acceptors registered here.
#pragma once

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/base/error.h"

namespace boost::asio {
class io_context;
}

struct gnutls_session_int;

namespace orvak::quic {

// A socket address as the kernel gives it.
struct Addr {
  sockaddr_storage ss{};
  socklen_t len = 0;

  sockaddr* sa() { return reinterpret_cast<sockaddr*>(&ss); }
  const sockaddr* sa() const { return reinterpret_cast<const sockaddr*>(&ss); }
  // "127.0.0.1:443", "[::1]:443".
  std::string String() const;
  bool operator==(const Addr& o) const;
};

// The QUIC versions served, in order of preference: version 1. The QUIC
// stack of this build knows version 2 only as a draft, which no client
// offers any more.
const std::vector<uint32_t>& SupportedVersions();

// A token bucket: `rate` tokens a second up to `burst`, initially full.
class TokenBucket {
 public:
  TokenBucket(double rate, double burst);
  // Takes a token when one is there.
  bool Take(std::chrono::steady_clock::time_point now);

 private:
  double rate_, burst_, tokens_;
  std::chrono::steady_clock::time_point last_{};
};

// The TLS alert a handshake that `configure` fails closes with, by the
// error's kind; internal_error for any other error.
inline constexpr ErrorKind kAlertUnrecognizedName{"unrecognized_name"};
inline constexpr ErrorKind kAlertHandshakeFailure{"handshake_failure"};

// The TLS configuration of a listener, by identity: `configure` sets up the
// server session of one handshake from the client's ClientHello message
// (credentials, client authentication, session tickets); an error fails the
// handshake.
struct TlsConfig {
  struct Hello {
    std::span<const uint8_t> message;  // the handshake message, header included
    std::string local_addr;
    std::string remote_addr;
  };
  std::function<Error(gnutls_session_int* session, const Hello& hello)> configure;
};

// A client's first Initial packet, for the acceptor to make a connection of.
struct Initial {
  uint32_t version = 0;
  std::vector<uint8_t> dcid;  // the connection ID the client chose for us
  std::vector<uint8_t> scid;  // the client's own
  // After a Retry: the client's original destination ID and the ID the
  // Retry gave it; empty otherwise.
  std::vector<uint8_t> odcid;
  std::vector<uint8_t> retry_scid;
  // Whether the client's address was proven by a Retry token.
  bool validated = false;
  Addr local;
  Addr remote;
};

class Endpoint;

// A connection the endpoint routes datagrams to, on the endpoint's thread.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual void OnDatagram(const Addr& local, const Addr& remote, std::span<const uint8_t> data) = 0;
  // The endpoint closes: end at once, without waiting for the peer.
  virtual void Terminate() = 0;
};

// Makes the connection of an Initial; null refuses it. Runs on the
// endpoint's thread.
using Acceptor = std::function<std::shared_ptr<Conn>(Endpoint& ep, const Initial& initial)>;

// Handshakes in flight on one endpoint past which a client must prove its
// address (Retry) before the server spends a connection on it.
inline constexpr size_t kRetryHandshakes = 256;
// Handshakes in flight on one endpoint past which new connections are
// refused, proven addresses or not.
inline constexpr size_t kMaxHandshakes = 1024;

struct EndpointOptions {
  bool allow_0rtt = true;
  // New connections per second (with bursts) taken without a Retry.
  double unvalidated_rate = 1000;
  double unvalidated_burst = 1000;
  size_t retry_handshakes = kRetryHandshakes;
  size_t max_handshakes = kMaxHandshakes;
};

// Connection ID length of the connections this side makes.
inline constexpr size_t kCidLength = 16;

class Endpoint : public std::enable_shared_from_this<Endpoint> {
 public:
  // Serves the datagram socket `fd` (borrowed: the endpoint works on a
  // duplicate) on a thread of its own, with `tls` for every handshake.
  static Result<std::shared_ptr<Endpoint>> Start(int fd, EndpointOptions opts,
                                                 std::function<std::shared_ptr<const TlsConfig>()> tls);
  ~Endpoint();
  Endpoint(const Endpoint&) = delete;
  Endpoint& operator=(const Endpoint&) = delete;

  // Acceptors take new connections in turn; removing one leaves its
  // connections running.
  uint64_t AddAcceptor(Acceptor a);
  void RemoveAcceptor(uint64_t id);

  // Ends every connection and the thread; waits for the thread unless
  // called on it.
  void Close();

  // For connections, on the endpoint's thread.
  boost::asio::io_context& Context();
  bool OnThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  void Associate(std::span<const uint8_t> cid, std::shared_ptr<Conn> conn);
  void Dissociate(std::span<const uint8_t> cid);
  // A connection an acceptor made counts as a handshake in flight until it
  // says its handshake ended (completed or abandoned); once is enough.
  void HandshakeEnded(const Conn* conn) { handshaking_.erase(conn); }
  size_t HandshakesInFlight() const { return handshaking_.size(); }
  // Sends `data`, cut into datagrams of `segment` bytes (the last may be
  // shorter); one segment when `segment` is 0 or not below the size.
  Error Send(const Addr& local, const Addr& remote, std::span<const uint8_t> data, size_t segment);
  // The secret behind Retry tokens and stateless reset tokens.
  std::span<const uint8_t> Secret() const { return secret_; }
  std::shared_ptr<const TlsConfig> Tls() const { return tls_(); }
  bool Allow0RTT() const { return opts_.allow_0rtt; }
  // The bound address (a wildcard one as bound).
  Addr LocalAddr() const { return local_; }
  size_t ConnCount() const { return conns_.size(); }

  // Routing a datagram that no connection claims; public for tests, which
  // drive it without a socket.
  void HandleUnknown(const Addr& local, const Addr& remote, std::span<const uint8_t> data);

  struct Impl;

 private:
  Endpoint(int fd, EndpointOptions opts, std::function<std::shared_ptr<const TlsConfig>()> tls);
  void ReadLoop();
  void Dispatch(const Addr& local, const Addr& remote, std::span<const uint8_t> data);
  void SendStatelessReset(const Addr& local, const Addr& remote, std::span<const uint8_t> data);
  void SendRetry(const Initial& in, std::span<const uint8_t> odcid);
  void SendRefusal(const Initial& in);
  size_t SourceControl(const Addr& local, char* buf, size_t room) const;
  void SendVersionNegotiation(const Addr& local, const Addr& remote, std::span<const uint8_t> dcid,
                              std::span<const uint8_t> scid);

  int fd_;
  EndpointOptions opts_;
  std::function<std::shared_ptr<const TlsConfig>()> tls_;
  Addr local_;
  std::vector<uint8_t> secret_;
  std::unique_ptr<Impl> impl_;
  TokenBucket bucket_;
  bool gso_ = true;
  bool wildcard_ = false;  // bound to 0.0.0.0 or ::
  std::unordered_map<std::string, std::shared_ptr<Conn>> conns_;  // by connection ID, on the thread
  std::unordered_set<const Conn*> handshaking_;                   // on the thread
  std::mutex acceptors_mu_;
  std::vector<std::pair<uint64_t, Acceptor>> acceptors_;
  uint64_t next_acceptor_ = 1;
  size_t turn_ = 0;
  std::atomic<bool> closed_{false};
  std::thread thread_;
};

// A QUIC listener as a server serves it: Accept hands every new connection
// to `accept` until the listener is closed for this caller, then returns
// why. Blocks.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Error Accept(Acceptor accept) = 0;
  // The bound address.
  virtual Addr LocalAddr() const = 0;
  virtual Error Close() = 0;
};

}  // namespace orvak::quic
