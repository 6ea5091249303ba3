// Network addresses: the one form in which sockets are written in a
// configuration — an optional network name and a slash, then host:port or
// host:start-end, a Unix socket path (optionally "|" and an octal mode), or
// an inherited descriptor number. Listening on them goes through the shared
// listener pool (core/listeners.h).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/listeners.h"
#include "platform/base/error.h"

namespace orvak::http {
class Listener;
}  // namespace orvak::http

namespace orvak {

class Context;

// Names beginning "unix": unix, unixgram, unixpacket.
bool IsUnixNetwork(std::string_view network);
// Names beginning "fd": fd, fdgram (inherited descriptors).
bool IsFdNetwork(std::string_view network);
// Names beginning "ip": raw IP sockets.
bool IsIPNetwork(std::string_view network);

// A network, a host (or socket path, or descriptor number) and an inclusive
// port range; a plain value.
struct NetworkAddress {
  std::string Network;
  // Never in brackets; for Unix sockets the path with any permission
  // suffix; for descriptors the number as written.
  std::string Host;
  // Equal for one port; both 0 for Unix sockets and descriptors.
  unsigned StartPort = 0;
  unsigned EndPort = 0;

  // The written form, without the network when it is "tcp": localhost:2019,
  // udp/:443, unix//run/app.sock|0222.
  std::string String() const;
  // host:port at StartPort + offset (IPv6 hosts in brackets); the host alone
  // for Unix sockets and descriptors.
  std::string JoinHostPort(unsigned offset) const;
  // The number of ports; 1 for Unix sockets and descriptors, 0 when the
  // range is reversed.
  unsigned PortRangeSize() const;
  // A copy on the single port StartPort + offset.
  NetworkAddress At(unsigned offset) const;
  // One address per port, in increasing order.
  std::vector<NetworkAddress> Expand() const;
  bool IsUnixNetwork() const;
  bool IsFdNetwork() const;
  // Unix sockets, descriptors, "localhost" and loopback IPs: where the admin
  // endpoint may skip its Host and Origin checks.
  bool isLoopback() const;
  // An empty host, 0.0.0.0 or ::.
  bool isWildcardInterface() const;
  // The port range as text: "80" or "8000-8010".
  std::string port() const;

  // Opens the socket at StartPort + port_offset and returns a Listener for
  // stream networks, a PacketConn for datagram networks, or what a network
  // plugin returns. Stream and datagram sockets are shared through the
  // listener pool; raw IP sockets are not. Unix socket files get the mode of
  // the permission suffix.
  Result<std::shared_ptr<Closer>> Listen(const Context& ctx, unsigned port_offset, const ListenConfig& config) const;
  // Listen on every port of the range, in order; on any failure those opened
  // are closed again and only the error returns.
  Result<std::vector<std::shared_ptr<Closer>>> ListenAll(const Context& ctx, const ListenConfig& config) const;
  // A QUIC listener at StartPort + port_offset on a datagram network
  // (udp, udp4, udp6, unixgram, fdgram), pooled under "quic" + network +
  // "/" + host:port over the pooled UDP socket, and shared by every
  // configuration that listens there. `tls` serves its handshakes while it
  // is the first registered; 0-RTT is allowed unless `allow_0rtt` is false.
  Result<std::shared_ptr<QuicListener>> ListenQUIC(const Context& ctx, unsigned port_offset, const ListenConfig& config,
                                                   std::shared_ptr<const quic::TlsConfig> tls,
                                                   std::optional<bool> allow_0rtt) const;

  bool operator==(const NetworkAddress&) const = default;
};

// Parses with the default network "tcp" and the default port 0.
Result<NetworkAddress> ParseNetworkAddress(std::string_view addr);
// Parses `addr`, using `default_network` when it names none and
// `default_port` when it has no port.
Result<NetworkAddress> ParseNetworkAddressWithDefaults(std::string_view addr, std::string_view default_network,
                                                       unsigned default_port);

struct SplitAddress {
  std::string network;
  std::string host;
  std::string port;
};
// The textual split into network, host and port, without defaults: a bare
// host or IPv6 address is accepted with an empty port.
Result<SplitAddress> SplitNetworkAddress(std::string_view addr);
// The inverse of the split.
std::string JoinNetworkAddress(std::string_view network, std::string_view host, std::string_view port);

// "not a stream listener": ListenForHTTP on a network that has none.
inline constexpr ErrorKind kNotStreamListener{"not a stream listener"};

// A listener the platform HTTP server serves: the address's port
// `port_offset` taken through the listener pool (its pooled value in
// `pooled`, for the caller to close when done), and the server's own
// descriptor of that socket, so its accept loop and the pool close the
// socket independently. Every server (the HTTP app's and the admin API's)
// listens this one way.
Result<std::shared_ptr<http::Listener>> ListenForHTTP(const Context& ctx, const NetworkAddress& addr,
                                                      unsigned port_offset, const ListenConfig& config,
                                                      std::shared_ptr<Closer>& pooled);

}  // namespace orvak
