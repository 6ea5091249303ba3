#include "core/listen.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "core/context.h"
#include "core/logging.h"
#include "internal/sockets/sockets.h"
#include "platform/base/strings.h"
#include "platform/http/listener.h"
#include "platform/net/addr.h"

namespace orvak {

namespace sockets = internal::sockets;

namespace {

// Held for the whole of a Unix-socket Listen, so that creating the socket
// file and setting its mode are not interleaved with another Listen.
std::mutex& UnixSocketsMu() {
  static std::mutex mu;
  return mu;
}

}  // namespace

bool IsUnixNetwork(std::string_view network) { return network.starts_with("unix"); }
bool IsFdNetwork(std::string_view network) { return network.starts_with("fd"); }
bool IsIPNetwork(std::string_view network) { return network.starts_with("ip"); }

Result<SplitAddress> SplitNetworkAddress(std::string_view addr) {
  SplitAddress out;
  std::string_view rest = addr;
  if (const size_t slash = addr.find('/'); slash != std::string_view::npos) {
    out.network = ToLowerASCII(TrimSpace(addr.substr(0, slash)));
    rest = addr.substr(slash + 1);
  }
  if (IsUnixNetwork(out.network) || IsFdNetwork(out.network)) {
    out.host = std::string(rest);
    return out;
  }
  auto first = net::SplitHostPort(rest);
  if (first) {
    out.host = std::move(first->host);
    out.port = std::move(first->port);
    return out;
  }
  // A bare host or IPv6 address: try again with a zero port, and keep no
  // port in the result.
  const size_t b = rest.find_first_not_of("[]");
  const std::string_view trimmed =
      b == std::string_view::npos ? std::string_view() : rest.substr(b, rest.find_last_not_of("[]") - b + 1);
  const std::string retry =
      trimmed.find(':') != std::string_view::npos ? fmt::format("[{}]:0", trimmed) : fmt::format("{}:0", trimmed);
  auto second = net::SplitHostPort(retry);
  if (second) {
    out.host = std::move(second->host);
    return out;
  }
  return Fail(Error::Wrap(first.error(), fmt::format("{}\n{}", first.error(), second.error())));
}

std::string JoinNetworkAddress(std::string_view network, std::string_view host, std::string_view port) {
  std::string a;
  if (!network.empty()) {
    a = network;
    a += '/';
  }
  if ((!host.empty() && port.empty()) || IsUnixNetwork(network) || IsFdNetwork(network)) {
    a += host;
  } else if (!port.empty()) {
    a += net::JoinHostPort(host, port);
  }
  return a;
}

Result<NetworkAddress> ParseNetworkAddress(std::string_view addr) {
  return ParseNetworkAddressWithDefaults(addr, "tcp", 0);
}

Result<NetworkAddress> ParseNetworkAddressWithDefaults(std::string_view addr, std::string_view default_network,
                                                       unsigned default_port) {
  auto split = SplitNetworkAddress(addr);
  if (!split) return Fail(split.error());
  NetworkAddress na;
  na.Network = split->network.empty() ? std::string(default_network) : std::move(split->network);
  na.Host = std::move(split->host);
  if (orvak::IsUnixNetwork(na.Network)) {
    // The suffix stays in Host; it is only checked here.
    if (auto bits = sockets::SplitUnixSocketPermissionsBits(na.Host); !bits) return Fail(bits.error());
    return na;
  }
  if (orvak::IsFdNetwork(na.Network)) return na;
  const std::string& port = split->port;
  if (port.empty()) {
    na.StartPort = na.EndPort = default_port;
    return na;
  }
  const size_t dash = port.find('-');
  const std::string_view start_text = std::string_view(port).substr(0, dash);
  const std::string_view end_text = dash == std::string::npos ? start_text : std::string_view(port).substr(dash + 1);
  auto start = sockets::ParseUint(start_text, 10, 16);
  if (!start) return Fail(Errorf("invalid start port: {}", start.error()));
  auto end = sockets::ParseUint(end_text, 10, 16);
  if (!end) return Fail(Errorf("invalid end port: {}", end.error()));
  if (*end < *start) return Fail(Errorf("end port must not be less than start port"));
  na.StartPort = static_cast<unsigned>(*start);
  na.EndPort = static_cast<unsigned>(*end);
  return na;
}

bool NetworkAddress::IsUnixNetwork() const { return orvak::IsUnixNetwork(Network); }
bool NetworkAddress::IsFdNetwork() const { return orvak::IsFdNetwork(Network); }

std::string NetworkAddress::port() const {
  if (StartPort == EndPort) return std::to_string(StartPort);
  return fmt::format("{}-{}", StartPort, EndPort);
}

std::string NetworkAddress::String() const { return JoinNetworkAddress(Network == "tcp" ? "" : Network, Host, port()); }

std::string NetworkAddress::JoinHostPort(unsigned offset) const {
  if (IsUnixNetwork() || IsFdNetwork()) return Host;
  return net::JoinHostPort(Host, std::to_string(StartPort + offset));
}

unsigned NetworkAddress::PortRangeSize() const {
  if (IsUnixNetwork() || IsFdNetwork()) return 1;
  if (EndPort < StartPort) return 0;
  return EndPort - StartPort + 1;
}

NetworkAddress NetworkAddress::At(unsigned offset) const {
  NetworkAddress a = *this;
  a.StartPort = a.EndPort = StartPort + offset;
  return a;
}

std::vector<NetworkAddress> NetworkAddress::Expand() const {
  std::vector<NetworkAddress> out;
  const unsigned n = PortRangeSize();
  out.reserve(n);
  for (unsigned i = 0; i < n; ++i) out.push_back(At(i));
  return out;
}

bool NetworkAddress::isLoopback() const {
  if (IsUnixNetwork() || IsFdNetwork()) return true;
  if (Host == "localhost") return true;
  auto ip = net::ParseIP(Host);
  return ip && ip->IsLoopback();
}

bool NetworkAddress::isWildcardInterface() const {
  if (Host.empty()) return true;
  auto ip = net::ParseIP(Host);
  return ip && ip->IsUnspecified();
}

Result<std::shared_ptr<QuicListener>> NetworkAddress::ListenQUIC(const Context&, unsigned port_offset,
                                                                 const ListenConfig& config,
                                                                 std::shared_ptr<const quic::TlsConfig> tls,
                                                                 std::optional<bool> allow_0rtt) const {
  if (Network != "udp" && Network != "udp4" && Network != "udp6" && Network != "unixgram" && Network != "fdgram") {
    return Fail(Errorf("network '{}' is not a datagram network", Network));
  }
  const std::string address = IsUnixNetwork() || IsFdNetwork() ? Host : JoinHostPort(port_offset);
  return ListenQUICReusable("quic" + listenerKey(Network, address), listenerKey(Network, address), Network, address,
                            config, std::move(tls), allow_0rtt);
}

Result<std::shared_ptr<Closer>> NetworkAddress::Listen(const Context& ctx, unsigned port_offset,
                                                       const ListenConfig& config) const {
  std::unique_lock<std::mutex> unix_lock;
  if (IsUnixNetwork()) unix_lock = std::unique_lock(UnixSocketsMu());

  if (auto plugin = NetworkPlugin(Network)) {
    Log().Debug("getting listener from plugin", {orvak::String("network", Network)});
    auto got = (*plugin)(ctx, Network, Host, port(), port_offset, config);
    if (!got || *got) return got;
  }

  std::string address;
  uint32_t mode = 0;
  if (IsUnixNetwork()) {
    auto bits = sockets::SplitUnixSocketPermissionsBits(Host);
    if (!bits) return Fail(bits.error());
    address = std::move(bits->first);
    mode = bits->second;
  } else if (IsFdNetwork()) {
    address = Host;
  } else {
    address = JoinHostPort(port_offset);
  }

  if (IsIPNetwork(Network)) {
    // Raw sockets are never shared: each caller gets its own.
    auto conn = ListenRawPacket(Network, address, config);
    if (!conn) return Fail(conn.error());
    return std::shared_ptr<Closer>(std::move(*conn));
  }

  auto ln = ListenReusable(listenerKey(Network, address), Network, address, config);
  if (!ln) return ln;

  if (IsUnixNetwork() && !address.starts_with('@')) {
    const uint32_t perm = mode & 0777;
    if (::chmod(address.c_str(), perm) != 0) {
      const Error cause = sockets::SyscallError("chmod " + address, errno);
      // Give the reference back: the caller gets no listener to close.
      (*ln)->Close();
      return Fail(Errorf("unable to set permissions ({}) on {}: {}", sockets::FileModeString(perm), address, cause));
    }
  }
  return ln;
}

Result<std::vector<std::shared_ptr<Closer>>> NetworkAddress::ListenAll(const Context& ctx,
                                                                       const ListenConfig& config) const {
  std::vector<std::shared_ptr<Closer>> out;
  auto fail = [&](Error err) {
    for (auto& l : out) l->Close();
    return Fail(std::move(err));
  };
  const unsigned n = PortRangeSize();
  for (unsigned i = 0; i < n; ++i) {
    if (ctx.Done()) return fail(ctx.Err());
    auto ln = Listen(ctx, i, config);
    if (!ln) return fail(ln.error());
    out.push_back(std::move(*ln));
  }
  return out;
}

Result<std::shared_ptr<http::Listener>> ListenForHTTP(const Context& ctx, const NetworkAddress& addr,
                                                      unsigned port_offset, const ListenConfig& config,
                                                      std::shared_ptr<Closer>& pooled) {
  auto ln = addr.Listen(ctx, port_offset, config);
  if (!ln) return Fail(ln.error());
  auto* stream = dynamic_cast<Listener*>(ln->get());
  if (!stream) {
    (*ln)->Close();
    return Fail(Error::Of(kNotStreamListener));
  }
  const int fd = ::dup(stream->NativeHandle());
  if (fd < 0) {
    const int err_no = errno;
    (*ln)->Close();
    return Fail(Errorf("{}", std::strerror(err_no)));
  }
  auto served = http::Listener::FromFd(fd, addr.IsUnixNetwork() ? "unix" : "tcp");
  if (!served) {
    ::close(fd);
    (*ln)->Close();
    return Fail(served.error());
  }
  pooled = *ln;
  return *served;
}

}  // namespace orvak
