/*
 * Opens, binds and adopts sockets, and turns addresses and errno values into text. A listen call
 * goes through Open, which classifies the network name, resolves the address to a Bind, and has
 * OpenAndBind create the socket, set its options and bind it; an existing descriptor is checked
 * and duplicated instead. Failures on these paths come back as errors carrying an OpError with the
 * operation, network and address. New descriptors are held in UniqueFd along the way, so an early
 * return closes them. IPv6 support and the listen backlog are probed once per process.
 */
#include "internal/sockets/posix_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/un.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/sockets/sockets.h"
#include "platform/net/addr.h"

namespace orvak::internal::sockets {

// Closes the descriptor held before taking the new one, so fd must not be the one already held. A
// negative value means none and is not closed.
void UniqueFd::Reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// ---- addresses ----

SockAddr::SockAddr(const sockaddr* sa, socklen_t len, int socktype) : socktype_(socktype) {
  if (!sa || len == 0) return;
  len_ = std::min<socklen_t>(len, sizeof(storage_));
  std::memcpy(&storage_, sa, len_);
}

// The address itself does not tell TCP from UDP, so the socket type is asked for and kept with it
// for Network(). A failed call gives an empty address.
SockAddr SockAddr::Local(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockAddr(reinterpret_cast<sockaddr*>(&ss), len, SocketType(fd));
}

SockAddr SockAddr::Peer(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  return SockAddr(reinterpret_cast<sockaddr*>(&ss), len, SocketType(fd));
}

// The length test keeps a truncated address from being read as a whole one. Other families have no
// port and give 0, which is also what an unbound IP socket gives.
uint16_t SockAddr::Port() const {
  if (family() == AF_INET && len_ >= sizeof(sockaddr_in)) {
    return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
  }
  if (family() == AF_INET6 && len_ >= sizeof(sockaddr_in6)) {
    return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  }
  return 0;
}

std::string SockAddr::Network() const {
  const int f = family();
  if (f == AF_UNIX) {
    if (socktype_ == SOCK_DGRAM) return "unixgram";
    if (socktype_ == SOCK_SEQPACKET) return "unixpacket";
    return "unix";
  }
  if (f == AF_INET || f == AF_INET6) {
    if (socktype_ == SOCK_DGRAM) return "udp";
    if (socktype_ == SOCK_RAW) return "ip";
    return "tcp";
  }
  return "";
}

std::string SockAddr::String() const {
  if (len_ == 0) return "";
  const bool raw = socktype_ == SOCK_RAW;
  char buf[INET6_ADDRSTRLEN] = {};
  switch (family()) {
    case AF_INET: {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(&storage_);
      ::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof(buf));
      return raw ? std::string(buf) : fmt::format("{}:{}", buf, ntohs(sin->sin_port));
    }
    case AF_INET6: {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(&storage_);
      ::inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof(buf));
      std::string host = buf;
      // A link-local address means something only with its interface: index 2 becomes "%eth0" when
      // it has that name, or "%2" when no name can be found.
      if (sin6->sin6_scope_id != 0) {
        char name[IF_NAMESIZE] = {};
        host += '%';
        host += ::if_indextoname(sin6->sin6_scope_id, name) ? std::string(name) : std::to_string(sin6->sin6_scope_id);
      }
      return raw ? host : net::JoinHostPort(host, std::to_string(ntohs(sin6->sin6_port)));
    }
    case AF_UNIX: {
      const auto* sun = reinterpret_cast<const sockaddr_un*>(&storage_);
      const size_t base = offsetof(sockaddr_un, sun_path);
      if (len_ <= base) return "";
      const size_t n = len_ - base;
      // An abstract name starts with a NUL, shown as "@", and runs to the end of the length,
      // further NULs included. This undoes what ResolveUnix does: "@abc" is stored as NUL, a, b,
      // c.
      if (sun->sun_path[0] == '\0') return "@" + std::string(sun->sun_path + 1, n - 1);
      // The length of a path name may count its terminating NUL, so the text stops at the first
      // one.
      return std::string(sun->sun_path, ::strnlen(sun->sun_path, n));
    }
    default: return "";
  }
}

// ---- errors ----

namespace {

struct Errno : ErrorDetail {
  explicit Errno(int e) : value(e) {}
  int value;
};

std::string ErrnoText(int err) {
  std::string text = std::strerror(err);
  // The system's messages are lower case: "address already in use".
  if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
      (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

// The message skips an empty network or address: "listen", "tcp", ":80" and a failed bind give
// "listen tcp :80: bind: address already in use". It is put together first, as the strings are
// moved into the detail afterwards.
Error NewOpError(std::string op, std::string net, std::string addr, Error cause, bool timeout, bool temporary) {
  std::string msg = op;
  for (const std::string* part : {&net, &addr}) {
    if (part->empty()) continue;
    msg += ' ';
    msg += *part;
  }
  msg += ": ";
  msg += cause ? cause.message() : std::string("<nil>");
  auto detail = std::make_shared<OpError>();
  detail->op = std::move(op);
  detail->net = std::move(net);
  detail->addr = std::move(addr);
  detail->timeout = timeout;
  detail->temporary = temporary;
  return Error::Wrap(std::move(cause), std::move(msg), nullptr, std::move(detail));
}

Error SyscallError(std::string_view call, int err) {
  return Error::New(fmt::format("{}: {}", call, ErrnoText(err)), nullptr, std::make_shared<Errno>(err));
}

bool IsTimeout(const Error& err) {
  const auto* op = err.As<OpError>();
  return op && op->timeout;
}

bool IsTemporary(const Error& err) {
  const auto* op = err.As<OpError>();
  return op && op->temporary;
}

int ErrnoOf(const Error& err) {
  const auto* e = err.As<Errno>();
  return e ? e->value : 0;
}

// ---- keep-alive ----

namespace {

// Whole seconds, rounded up, at least one.
int Seconds(std::chrono::nanoseconds d) {
  // The kernel takes whole seconds: 200 ms becomes 1 and 1.5 s becomes 2. Rounding down would turn
  // a short period into 0, which TCP_KEEPIDLE and TCP_KEEPINTVL refuse.
  const auto s = std::chrono::ceil<std::chrono::seconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(s, 1, 1 << 30));
}

Error SetInt(int fd, int level, int name, int value) {
  if (::setsockopt(fd, level, name, &value, sizeof(value)) != 0) return SyscallError("setsockopt", errno);
  return Error();
}

}  // namespace

// The TCP_* options exist on TCP sockets only. The two setters below do not make this check, so it
// is up to their callers.
bool CanSetKeepAliveConfig(const SockAddr& local) {
  return (local.family() == AF_INET || local.family() == AF_INET6) && local.socktype() == SOCK_STREAM;
}

// For idle and interval zero means 15 seconds, and for count 9 probes; a negative value leaves the
// system's setting as it is. With enable false only SO_KEEPALIVE is cleared.
Error SetKeepAliveConfig(int fd, const KeepAliveConfig& config) {
  using std::chrono::seconds;
  if (Error e = SetInt(fd, SOL_SOCKET, SO_KEEPALIVE, config.enable ? 1 : 0)) return e;
  if (!config.enable) return Error();
  const auto idle = config.idle == seconds(0) ? seconds(15) : config.idle;
  const auto interval = config.interval == seconds(0) ? seconds(15) : config.interval;
  const int count = config.count == 0 ? 9 : config.count;
  if (idle > seconds(0)) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, Seconds(idle))) return e;
  }
  if (interval > seconds(0)) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, Seconds(interval))) return e;
  }
  if (count > 0) {
    if (Error e = SetInt(fd, IPPROTO_TCP, TCP_KEEPCNT, count)) return e;
  }
  return Error();
}

// An enabled keep_alive_config wins over the single keep_alive period. Of the latter, a negative
// value leaves the socket untouched, zero ends up as 15 seconds in SetKeepAliveConfig, and 30
// seconds sets both idle and interval to 30.
Error ApplyListenKeepAlive(int fd, const ListenConfig& config) {
  if (config.keep_alive_config.enable) return SetKeepAliveConfig(fd, config.keep_alive_config);
  if (config.keep_alive < std::chrono::nanoseconds(0)) return Error();
  return SetKeepAliveConfig(fd, {.enable = true, .idle = config.keep_alive, .interval = config.keep_alive});
}

// ---- opening sockets ----

namespace {

enum class Family { kAny, k4, k6 };

struct NetworkKind {
  bool known = false;
  bool is_unix = false;
  int socktype = 0;
  Family family = Family::kAny;
  int protocol = 0;  // raw IP networks
};

Result<int> RawProtocol(std::string_view name) {
  // Numbers come first, limited to 8 bits, the width of the protocol field: "58" gives 58, while
  // "256" is tried as a name.
  if (auto n = ParseUint(name, 10, 8)) return static_cast<int>(*n);
  // The common names, for systems without /etc/protocols.
  static constexpr std::pair<std::string_view, int> kKnown[] = {
      {"icmp", IPPROTO_ICMP}, {"igmp", IPPROTO_IGMP},        {"tcp", IPPROTO_TCP},
      {"udp", IPPROTO_UDP},   {"ipv6-icmp", IPPROTO_ICMPV6}, {"icmpv6", IPPROTO_ICMPV6}};
  for (const auto& [known, number] : kKnown) {
    if (name == known) return number;
  }
  std::string text(name);
  protoent entry{};
  protoent* found = nullptr;
  char buf[1024];
  if (::getprotobyname_r(text.c_str(), &entry, buf, sizeof(buf), &found) == 0 && found) return found->p_proto;
  return Fail(Errorf("unknown IP protocol {}", name));
}

// An unrecognised name is a success with known false, which Open reports as an unknown network; an
// error is returned only for a bad protocol after the colon of an "ip" network. For example "udp6"
// gives SOCK_DGRAM and k6, and "ip4:icmp" gives SOCK_RAW, k4 and protocol 1. Plain "ip" is not
// recognised.
Result<NetworkKind> Classify(std::string_view network) {
  NetworkKind k;
  k.known = true;
  if (network == "tcp" || network == "tcp4" || network == "tcp6" || network == "udp" || network == "udp4" ||
      network == "udp6") {
    k.socktype = network.starts_with("tcp") ? SOCK_STREAM : SOCK_DGRAM;
    k.family = network.ends_with('4') ? Family::k4 : network.ends_with('6') ? Family::k6 : Family::kAny;
    return k;
  }
  if (network == "unix" || network == "unixpacket" || network == "unixgram") {
    k.is_unix = true;
    k.socktype = network == "unix" ? SOCK_STREAM : network == "unixgram" ? SOCK_DGRAM : SOCK_SEQPACKET;
    return k;
  }
  const size_t colon = network.find(':');
  const std::string_view base = network.substr(0, colon);
  if ((base == "ip" || base == "ip4" || base == "ip6") && colon != std::string_view::npos) {
    auto proto = RawProtocol(network.substr(colon + 1));
    if (!proto) return Fail(proto.error());
    k.socktype = SOCK_RAW;
    k.protocol = *proto;
    k.family = base == "ip4" ? Family::k4 : base == "ip6" ? Family::k6 : Family::kAny;
    return k;
  }
  k.known = false;
  return k;
}

// Probed by opening an IPv6 socket once; the answer is kept for the life of the process, even if
// support changes.
bool IPv6Supported() {
  static const bool supported = [] {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }();
  return supported;
}

int ListenBacklog() {
  static const int backlog = [] {
    std::ifstream in("/proc/sys/net/core/somaxconn");
    int n = 0;
    if (in >> n && n > 0) return std::min(n, 65535);
    return SOMAXCONN;
  }();
  return backlog;
}

// Where a socket binds, and whether an IPv6 socket takes IPv6 only.
struct Bind {
  sockaddr_storage ss{};
  socklen_t len = 0;
  bool v6only = false;
};

void SetIPv4(Bind& b, const uint8_t* addr4, uint16_t port) {
  auto* sin = reinterpret_cast<sockaddr_in*>(&b.ss);
  sin->sin_family = AF_INET;
  sin->sin_port = htons(port);
  std::memcpy(&sin->sin_addr, addr4, 4);
  b.len = sizeof(sockaddr_in);
}

// A zone is a number or an interface name: "2" sets scope 2 directly, while "eth0" is looked up
// and fails when there is no such interface.
Error SetIPv6(Bind& b, const uint8_t* addr16, std::string_view zone, uint16_t port) {
  auto* sin6 = reinterpret_cast<sockaddr_in6*>(&b.ss);
  sin6->sin6_family = AF_INET6;
  sin6->sin6_port = htons(port);
  std::memcpy(&sin6->sin6_addr, addr16, 16);
  if (!zone.empty()) {
    if (auto n = ParseUint(zone, 10, 32)) {
      sin6->sin6_scope_id = static_cast<uint32_t>(*n);
    } else {
      const unsigned index = ::if_nametoindex(std::string(zone).c_str());
      if (index == 0) return Errorf("no such network interface: {}", zone);
      sin6->sin6_scope_id = index;
    }
  }
  b.len = sizeof(sockaddr_in6);
  return Error();
}

// The bind address of an IP network's host and port. A host name resolves
// to one address, IPv4 first, as a listener binds one address only.
Result<Bind> ResolveIP(const NetworkKind& kind, std::string_view host, uint16_t port) {
  static constexpr uint8_t kZero[16] = {};
  Bind b;
  std::optional<net::IPAddr> ip = host.empty() ? std::nullopt : net::ParseIP(host);
  if (!host.empty() && !ip) {
    addrinfo hints{};
    hints.ai_family = kind.family == Family::k4 ? AF_INET : kind.family == Family::k6 ? AF_INET6 : AF_UNSPEC;
    hints.ai_socktype = kind.socktype == SOCK_RAW ? 0 : kind.socktype;
    addrinfo* res = nullptr;
    const std::string name(host);
    const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
      const bool none = rc == EAI_NONAME || rc == EAI_NODATA || rc == EAI_FAMILY;
      return Fail(Errorf("lookup {}: {}", host, none ? "no such host" : ::gai_strerror(rc)));
    }
    const addrinfo* pick = nullptr;
    for (const addrinfo* ai = res; ai; ai = ai->ai_next) {
      // Takes the first IPv4 address and stops; an IPv6 one is remembered only in case no IPv4
      // address follows.
      if (ai->ai_family == AF_INET) {
        pick = ai;
        break;
      }
      if (!pick && ai->ai_family == AF_INET6) pick = ai;
    }
    if (!pick) {
      ::freeaddrinfo(res);
      return Fail(Errorf("address {}: no suitable address found", host));
    }
    // No service was given to getaddrinfo, so the port still has to be set below. The address is
    // copied because res is freed before returning.
    std::memcpy(&b.ss, pick->ai_addr, pick->ai_addrlen);
    b.len = pick->ai_addrlen;
    if (pick->ai_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&b.ss)->sin_port = htons(port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&b.ss)->sin6_port = htons(port);
      b.v6only = kind.family == Family::k6;
    }
    ::freeaddrinfo(res);
    return b;
  }

  const bool wildcard = !ip || ip->IsUnspecified();
  // "tcp" gives the IPv6 wildcard with v6only off and "tcp6" the same with it on; "tcp4", or "tcp"
  // without IPv6 support, gives the IPv4 wildcard.
  if (wildcard) {
    // An unqualified network on the wildcard takes both stacks through one
    // IPv6 socket, even when written 0.0.0.0.
    if (kind.family == Family::k4 || (kind.family == Family::kAny && !IPv6Supported())) {
      SetIPv4(b, kZero, port);
    } else {
      if (Error e = SetIPv6(b, kZero, "", port)) return Fail(e);
      b.v6only = kind.family == Family::k6;
    }
    return b;
  }
  // An IPv4 address written in IPv6 form is bound as IPv4 unless the network asks for IPv6; the
  // last 4 of its 16 bytes, from offset 12, are the IPv4 address.
  if (ip->is4 || (ip->Is4In6() && kind.family != Family::k6)) {
    if (kind.family == Family::k6) return Fail(Errorf("address {}: no suitable address found", host));
    SetIPv4(b, ip->is4 ? ip->bytes.data() : ip->bytes.data() + 12, port);
    return b;
  }
  if (kind.family == Family::k4) return Fail(Errorf("address {}: no suitable address found", host));
  if (Error e = SetIPv6(b, ip->bytes.data(), ip->zone, port)) return Fail(e);
  b.v6only = kind.family == Family::k6;
  return b;
}

Result<Bind> ResolveUnix(std::string_view path) {
  Bind b;
  auto* sun = reinterpret_cast<sockaddr_un*>(&b.ss);
  sun->sun_family = AF_UNIX;
  // Room for the terminating NUL of a path name; an abstract name needs none.
  const bool abstract = path.starts_with('@');
  // sun_path holds 108 bytes on Linux: a path may have 107, an abstract name 108 with its "@".
  if (path.empty() || path.size() > sizeof(sun->sun_path) - (abstract ? 0 : 1)) {
    return Fail(SyscallError("bind", EINVAL));
  }
  std::memcpy(sun->sun_path, path.data(), path.size());
  if (abstract) {
    // An abstract name is delimited by the length alone, so no closing NUL may be counted: with
    // sun_path at offset 2, "@abc" gives 2 + 4 = 6, while the path "/a" gives 2 + 2 + 1 = 5.
    sun->sun_path[0] = '\0';
    b.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  } else {
    b.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + 1);
  }
  return b;
}

Result<Bind> ResolveInet(const NetworkKind& kind, std::string_view address) {
  std::string host;
  std::string port_text;
  if (kind.socktype == SOCK_RAW) {
    // A raw socket has no port: take the host of host:port, or the text.
    if (auto hp = net::SplitHostPort(address)) {
      host = hp->host;
    } else {
      host = std::string(address);
    }
  } else {
    auto hp = net::SplitHostPort(address);
    if (!hp) return Fail(hp.error());
    host = std::move(hp->host);
    port_text = std::move(hp->port);
  }
  uint16_t port = 0;
  // An empty port stays 0, which lets the system choose one.
  if (!port_text.empty()) {
    auto n = ParseUint(port_text, 10, 64);
    if (!n) {
      // All digits but no parse means the number does not fit 64 bits: that is an invalid port,
      // while a word such as "http" is an unknown one, as service names are not looked up.
      if (port_text.find_first_not_of("0123456789") == std::string::npos) {
        return Fail(Errorf("address {}: invalid port", port_text));
      }
      return Fail(Errorf("lookup {}/{}: unknown port", kind.socktype == SOCK_STREAM ? "tcp" : "udp", port_text));
    }
    if (*n > 65535) return Fail(Errorf("address {}: invalid port", port_text));
    port = static_cast<uint16_t>(*n);
  }
  return ResolveIP(kind, host, port);
}

// The control callback runs after the options set here and before bind, so it can change them and
// still affect the binding. On failure fd closes itself, after errno has been read into the error.
Result<UniqueFd> OpenAndBind(const ListenConfig& config, std::string_view network, std::string_view address,
                             const NetworkKind& kind, const Bind& b, bool listen) {
  auto fail = [&](Error cause) {
    return Fail(NewOpError("listen", std::string(network), std::string(address), cause));
  };
  const int family = b.ss.ss_family;
  UniqueFd fd(::socket(family, kind.socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, kind.protocol));
  if (!fd) return fail(SyscallError("socket", errno));
  // SO_REUSEADDR lets a restarted server bind while old connections linger in TIME_WAIT; datagram
  // and raw IP sockets get SO_BROADCAST instead, without which sending to a broadcast address is
  // refused.
  if (listen) {
    if (Error e = SetInt(fd.get(), SOL_SOCKET, SO_REUSEADDR, 1)) return fail(e);
  } else if (family != AF_UNIX) {
    if (Error e = SetInt(fd.get(), SOL_SOCKET, SO_BROADCAST, 1)) return fail(e);
  }
  if (family == AF_INET6) {
    // Set either way, because the default comes from a system setting.
    if (Error e = SetInt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, b.v6only ? 1 : 0)) return fail(e);
  }
  if (config.control) {
    if (Error e = config.control(network, address, fd.get())) return fail(e);
  }
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&b.ss), b.len) != 0) return fail(SyscallError("bind", errno));
  if (listen && ::listen(fd.get(), ListenBacklog()) != 0) return fail(SyscallError("listen", errno));
  return fd;
}

// The stream flag tells which kind the caller wants. SOCK_SEQPACKET counts as a stream, so
// "unixpacket" can listen, while "udp" passed to ListenStream is reported as an unknown network.
Result<UniqueFd> Open(const ListenConfig& config, std::string_view network, std::string_view address, bool stream) {
  auto unknown = [&] {
    return Fail(NewOpError("listen", std::string(network), "", Errorf("unknown network {}", network)));
  };
  auto kind = Classify(network);
  if (!kind) return Fail(NewOpError("listen", std::string(network), "", kind.error()));
  if (!kind->known) return unknown();
  const bool is_stream = kind->socktype == SOCK_STREAM || kind->socktype == SOCK_SEQPACKET;
  if (is_stream != stream) return unknown();
  auto b = kind->is_unix ? ResolveUnix(address) : ResolveInet(*kind, address);
  if (!b) return Fail(NewOpError("listen", std::string(network), kind->is_unix ? std::string(address) : "", b.error()));
  return OpenAndBind(config, network, address, *kind, *b, stream);
}

// Works on a duplicate: the caller keeps fd and still has to close it. The checks come first, so a
// wrong socket is refused before anything is duplicated.
Result<UniqueFd> DupChecked(int fd, std::string_view name, bool stream) {
  auto fail = [&](Error cause) { return Fail(NewOpError("file", "", std::string(name), cause)); };
  const int type = SocketType(fd);
  if (type == 0) return fail(SyscallError("getsockopt", errno ? errno : ENOTSOCK));
  if (stream) {
    if (type != SOCK_STREAM && type != SOCK_SEQPACKET) return fail(Error::New("not a stream socket"));
    int listening = 0;
    socklen_t len = sizeof(listening);
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0) {
      return fail(SyscallError("getsockopt", errno));
    }
    if (!listening) return fail(Error::New("not a listening socket"));
  } else if (type != SOCK_DGRAM && type != SOCK_RAW) {
    return fail(Error::New("not a datagram socket"));
  }
  UniqueFd dup(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!dup) return fail(SyscallError("dup", errno));
  const int flags = ::fcntl(dup.get(), F_GETFL);
  // O_NONBLOCK belongs to the open socket, not to the descriptor, so the caller's fd becomes
  // non-blocking as well; close-on-exec applies to the duplicate alone.
  if (flags < 0 || ::fcntl(dup.get(), F_SETFL, flags | O_NONBLOCK) != 0) return fail(SyscallError("fcntl", errno));
  return dup;
}

}  // namespace

Result<UniqueFd> ListenStream(const ListenConfig& config, std::string_view network, std::string_view address) {
  return Open(config, network, address, true);
}

Result<UniqueFd> ListenPacket(const ListenConfig& config, std::string_view network, std::string_view address) {
  return Open(config, network, address, false);
}

Result<UniqueFd> FileListener(int fd, std::string_view name) { return DupChecked(fd, name, true); }

Result<UniqueFd> FilePacketConn(int fd, std::string_view name) { return DupChecked(fd, name, false); }

// 0 stands for failure, as no socket type has that value; errno then tells why, and DupChecked
// reads it.
int SocketType(int fd) {
  int type = 0;
  socklen_t len = sizeof(type);
  if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) != 0) return 0;
  return type;
}

}  // namespace orvak::internal::sockets
