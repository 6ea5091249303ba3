// Shared listeners. A new configuration starts before the old one stops, so
// both must be able to listen on one address at once: sockets live in a
// process-wide usage pool, and every Listen gets its own wrapper whose Close
// only gives back that caller's reference ("fake close"). The real socket
// closes with the last reference.
//
// Listeners hand out plain descriptors: an engine accepts on the io_context
// of its choice (AsyncAccept) and adopts each connection's descriptor on its
// own worker. Asio stays inside listeners.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/usagepool.h"
#include "platform/quic/endpoint.h"
#include "internal/sockets/posix_socket.h"
#include "platform/base/error.h"

namespace boost::asio {
class io_context;
}

namespace orvak {

class Context;

using internal::sockets::KeepAliveConfig;
using internal::sockets::ListenConfig;
using internal::sockets::SockAddr;
using internal::sockets::UniqueFd;

// What a fake-closed wrapper's Accept and ReadFrom fail with, inside a
// network operation error ("accept tcp [::]:443: QUIC listener 'closed' 😉").
// It is neither a timeout nor temporary, so accept loops end on it.
inline constexpr ErrorKind kFakeClosed{"QUIC listener 'closed' 😉"};
// The one error value of that kind.
const Error& ErrFakeClosed();

// Anything Listen returns.
class Closer {
 public:
  virtual ~Closer() = default;
  virtual Error Close() = 0;
};

// An accepted stream connection: its descriptor (blocking mode, close-on-
// exec) and both addresses.
struct Conn {
  UniqueFd fd;
  SockAddr local;
  SockAddr remote;
};

// A stream listener.
class Listener : public Closer {
 public:
  using AcceptHandler = std::move_only_function<void(Result<Conn>)>;

  // Blocks until a connection arrives or this listener is closed. Not for I/O
  // workers: they use AsyncAccept.
  virtual Result<Conn> Accept() = 0;
  // Accepts one connection on `ioc` and calls `handler` there, never from
  // inside this call. Closing the listener completes pending accepts with
  // its error. The io_context must run (or be destroyed) for a closed
  // listener's per-io_context descriptor to be released.
  virtual void AsyncAccept(boost::asio::io_context& ioc, AcceptHandler handler) = 0;
  virtual SockAddr Addr() const = 0;
  // The listening descriptor, borrowed: never close it.
  virtual int NativeHandle() const = 0;
};

// No deadline, or the steady-clock time after which blocking calls fail
// with a timeout.
using Deadline = std::optional<std::chrono::steady_clock::time_point>;

// A datagram socket.
class PacketConn : public Closer {
 public:
  struct Packet {
    size_t size = 0;
    SockAddr from;
  };
  using ReadHandler = std::move_only_function<void(Result<Packet>)>;

  // Blocks until a datagram arrives, the read deadline passes or the
  // connection is closed.
  virtual Result<Packet> ReadFrom(std::span<std::byte> buf) = 0;
  // Reads one datagram on `ioc`; `buf` must stay valid until `handler` runs.
  // Deadlines do not apply: Close ends a pending read.
  virtual void AsyncReadFrom(boost::asio::io_context& ioc, std::span<std::byte> buf, ReadHandler handler) = 0;
  // Sends one datagram, waiting (up to the write deadline) while the socket
  // buffer is full.
  virtual Result<size_t> WriteTo(std::span<const std::byte> data, const SockAddr& to) = 0;
  virtual SockAddr LocalAddr() const = 0;
  virtual Error SetDeadline(Deadline t) = 0;
  virtual Error SetReadDeadline(Deadline t) = 0;
  virtual Error SetWriteDeadline(Deadline t) = 0;
  // The descriptor, borrowed: never close it.
  virtual int NativeHandle() const = 0;
  // The real connection under a wrapper; null for a real one.
  virtual std::shared_ptr<PacketConn> Unwrap() const { return nullptr; }
};

// A QUIC listener from the pool, shared by every configuration that serves
// HTTP/3 on one address; what ListenQUIC returns. Accept serves new
// connections until the first Close; the second Close gives the reference
// back, and the UDP socket closes with the last.
class QuicListener : public quic::Listener {
 public:
  // Whether the listener's handshakes are served by `tls` at the moment.
  virtual bool Serves(const quic::TlsConfig* tls) const = 0;
};

// The pooled QUIC listener of `quic_key` over the UDP socket of
// `udp_key` ("udp/:443"): the endpoint is made on first use, with
// `allow_0rtt` (absent allows it); the first TLS configuration registered
// serves the handshakes until its holder closes, then another live one.
Result<std::shared_ptr<QuicListener>> ListenQUICReusable(std::string_view quic_key, std::string_view udp_key,
                                                         std::string_view network, std::string_view address,
                                                         const ListenConfig& config,
                                                         std::shared_ptr<const quic::TlsConfig> tls,
                                                         std::optional<bool> allow_0rtt);

// The process-wide pool of listening sockets, keyed by listenerKey.
UsagePool& ListenerPool();

// network "/" address: "tcp/:443", "unix//run/app.sock", "fd/3".
std::string listenerKey(std::string_view network, std::string_view addr);

// How many configurations hold the socket of network and address (as
// listenerKey joins them); 0 when it is not open.
int32_t ListenerUsage(std::string_view network, std::string_view addr);

// Opens (or shares) the socket of `key` through the pool and returns a new
// wrapper: a Listener for stream networks, a PacketConn for udp, udp4, udp6,
// unixgram and fdgram. `address` is host:port, a socket path without its
// permission suffix, or a descriptor number for fd and fdgram. When the key
// is already pooled, only `config`'s keep-alive configuration is used.
Result<std::shared_ptr<Closer>> ListenReusable(std::string_view key, std::string_view network, std::string_view address,
                                               const ListenConfig& config);

// A raw IP packet socket ("ip4:icmp"), never pooled: each call opens its own
// and closing it closes the socket.
Result<std::shared_ptr<PacketConn>> ListenRawPacket(std::string_view network, std::string_view address,
                                                    const ListenConfig& config);

// A listener for a custom network: (context, network, host, port range text,
// port offset, settings). A null value with no error falls through to the
// built-in networks.
using ListenerFunc = std::function<Result<std::shared_ptr<Closer>>(const Context& ctx, std::string_view network,
                                                                   std::string_view host, std::string_view port,
                                                                   unsigned port_offset, const ListenConfig& config)>;

// Adds a network to the plugin registry, which Listen consults before the
// built-in networks. Built-in names and names already registered are
// refused.
Error RegisterNetwork(std::string network, ListenerFunc fn);
// The plugin of exactly this network name, if any.
std::optional<ListenerFunc> NetworkPlugin(std::string_view network);

}  // namespace orvak
