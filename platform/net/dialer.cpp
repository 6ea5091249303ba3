#include "platform/net/dialer.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>

#include "platform/async/blocking_pool.h"
#include "platform/net/addr.h"
#include "platform/net/asio_internal.h"
#include "platform/net/errors.h"

namespace orvak::net {

namespace {

namespace asio = boost::asio;
using internal::ErrorCode;
using internal::Executor;
using internal::kDeferredTuple;
// Dialed sockets are set up through Asio (connect races) and stay on its reactor.
using Socket = internal::AsioSocket;
using internal::Timer;
using Clock = std::chrono::steady_clock;

struct Endpoint {
  sockaddr_storage addr{};
  socklen_t len = 0;
  int family() const { return addr.ss_family; }
};

// The system's error texts in the lower case of our messages:
// "connection refused".
std::string Lower(std::string text) {
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}
std::string ErrnoText(int err) { return Lower(std::strerror(err)); }

bool IsUnix(std::string_view network) {
  return network == "unix" || network == "unixgram" || network == "unixpacket";
}
bool IsTcp(std::string_view network) { return network == "tcp" || network == "tcp4" || network == "tcp6"; }
bool IsUdp(std::string_view network) { return network == "udp" || network == "udp4" || network == "udp6"; }

int FamilyOf(std::string_view network) {
  if (network.ends_with('4')) return AF_INET;
  if (network.ends_with('6')) return AF_INET6;
  return AF_UNSPEC;
}

Error DialFailure(std::string_view network, std::string_view address, std::string_view what,
                  const ErrorKind* kind = &kDialError) {
  return Error::New(fmt::format("dial {} {}: {}", network, address, what), kind);
}

Error TimeoutFailure(std::string_view network, std::string_view address) {
  return Error::Wrap(Error::Of(kTimeout), fmt::format("dial {} {}: i/o timeout", network, address),
                     &kDialError);
}

Result<Endpoint> UnixEndpoint(std::string_view path) {
  Endpoint ep;
  auto* sun = reinterpret_cast<sockaddr_un*>(&ep.addr);
  sun->sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof(sun->sun_path)) return Fail(Error::New("invalid socket path"));
  std::memcpy(sun->sun_path, path.data(), path.size());
  // "@name" is a name in the abstract namespace.
  if (path.front() == '@') sun->sun_path[0] = '\0';
  ep.len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size() + (path.front() == '@' ? 0 : 1));
  return ep;
}

// An IP literal as an endpoint, without a lookup.
std::optional<Endpoint> LiteralEndpoint(std::string_view host, uint16_t port) {
  ErrorCode ec;
  auto ip = asio::ip::make_address(std::string(host), ec);
  if (ec) return std::nullopt;
  Endpoint ep;
  if (ip.is_v4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ep.addr);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(port);
    auto bytes = ip.to_v4().to_bytes();
    std::memcpy(&sin->sin_addr, bytes.data(), bytes.size());
    ep.len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ep.addr);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(port);
    auto bytes = ip.to_v6().to_bytes();
    std::memcpy(&sin6->sin6_addr, bytes.data(), bytes.size());
    sin6->sin6_scope_id = ip.to_v6().scope_id();
    ep.len = sizeof(sockaddr_in6);
  }
  return ep;
}

// Addresses in the order to try them: the families alternate, starting with
// the family of the first address the resolver gave.
std::vector<Endpoint> Interleave(std::vector<Endpoint> in) {
  if (in.empty()) return in;
  const int first = in.front().family();
  std::vector<Endpoint> a, b, out;
  for (auto& ep : in) (ep.family() == first ? a : b).push_back(ep);
  for (size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    if (i < a.size()) out.push_back(a[i]);
    if (i < b.size()) out.push_back(b[i]);
  }
  return out;
}

struct Target {
  std::string host;
  uint16_t port = 0;
};

Result<Target> SplitTarget(std::string_view address) {
  auto hp = SplitHostPort(address);
  if (!hp) return Fail(hp.error());
  Target t;
  t.host = hp->host;
  auto [p, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), t.port);
  if (ec != std::errc() || p != hp->port.data() + hp->port.size()) {
    // A service name.
    servent* se = ::getservbyname(hp->port.c_str(), "tcp");
    if (!se) return Fail(Errorf("unknown port {}", hp->port));
    t.port = ntohs(static_cast<uint16_t>(se->s_port));
  }
  return t;
}

// getaddrinfo; blocks.
Result<std::vector<Endpoint>> Lookup(const Target& t, int family, int socktype) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = socktype;
  addrinfo* res = nullptr;
  std::string host = t.host.empty() ? "localhost" : t.host;
  // A fully qualified name ("app.example.com.", as SRV targets come) is the
  // same host, but the hosts file knows its names without the dot.
  if (host.size() > 1 && host.back() == '.') host.pop_back();
  const std::string port = std::to_string(t.port);
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, rc == EAI_SYSTEM ? ErrnoText(errno) : Lower(::gai_strerror(rc))));
  }
  std::vector<Endpoint> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_addrlen > sizeof(sockaddr_storage)) continue;
    Endpoint ep;
    std::memcpy(&ep.addr, ai->ai_addr, ai->ai_addrlen);
    ep.len = ai->ai_addrlen;
    out.push_back(ep);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Errorf("lookup {}: no such host", host));
  return out;
}

Result<std::vector<Endpoint>> Filter(std::vector<Endpoint> eps, int family) {
  if (family != AF_UNSPEC) std::erase_if(eps, [&](const Endpoint& e) { return e.family() != family; });
  if (eps.empty()) return Fail(Error::New("no suitable address found"));
  return Interleave(std::move(eps));
}

// The local address for sockets of `family`; none when it is unset.
Result<std::optional<Endpoint>> LocalEndpoint(const std::string& local, int family) {
  if (local.empty()) return std::optional<Endpoint>();
  if (family == AF_UNIX) {
    auto ep = UnixEndpoint(local);
    if (!ep) return Fail(ep.error());
    return std::optional<Endpoint>(*ep);
  }
  std::string host = local;
  uint16_t port = 0;
  if (auto hp = SplitHostPort(local)) {
    auto t = SplitTarget(local);
    if (!t) return Fail(t.error());
    host = t->host;
    port = t->port;
  } else if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  auto ep = LiteralEndpoint(host, port);
  if (!ep) return Fail(Errorf("local address {} is not an IP address", local));
  return std::optional<Endpoint>(*ep);
}

// Options every TCP connection gets; errors are not fatal to the dial.
void TuneTcp(int fd, std::chrono::milliseconds keep_alive) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keep_alive.count() < 0) return;
  if (keep_alive.count() == 0) keep_alive = kDefaultKeepAlive;
  int secs = static_cast<int>(std::max<int64_t>(1, (keep_alive.count() + 999) / 1000));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
}

// A socket for `ep`, tuned and bound to the local address; the error is the
// errno text with the failing step.
Result<Socket> OpenSocket(Executor ex, const Endpoint& ep, const std::optional<Endpoint>& local,
                          std::chrono::milliseconds keep_alive) {
  const int family = ep.family();
  const int proto = family == AF_UNIX ? 0 : IPPROTO_TCP;
  Socket s(ex);
  ErrorCode ec;
  s.open(asio::generic::stream_protocol(family, proto), ec);
  if (ec) return Fail(Errorf("socket: {}", Lower(ec.message())));
  if (family != AF_UNIX) TuneTcp(s.native_handle(), keep_alive);
  if (local) {
    if (::bind(s.native_handle(), reinterpret_cast<const sockaddr*>(&local->addr), local->len) != 0) {
      return Fail(Errorf("bind: {}", ErrnoText(errno)));
    }
  }
  return s;
}

// The race of connection attempts over a list of addresses. Callbacks of
// attempts wake the dialing coroutine through `wake`'s cancellation.
struct Race : std::enable_shared_from_this<Race> {
  explicit Race(Executor ex) : wake(ex) {}
  std::vector<Endpoint> eps;
  std::vector<std::unique_ptr<Socket>> socks;
  size_t next = 0;
  int in_flight = 0;
  bool signalled = false;
  std::optional<Socket> winner;
  std::string first_error;
  Timer wake;

  void Signal() {
    signalled = true;
    wake.cancel();
  }
  void CloseAll() {
    for (auto& s : socks) {
      ErrorCode ignored;
      if (s && s->is_open()) s->close(ignored);
    }
  }
  void Start(Executor ex, const std::optional<Endpoint>& local, std::chrono::milliseconds keep_alive) {
    const size_t i = next++;
    auto sock = OpenSocket(ex, eps[i], local, keep_alive);
    if (!sock) {
      if (first_error.empty()) first_error = sock.error().message();
      signalled = true;
      return;
    }
    socks.push_back(std::make_unique<Socket>(std::move(*sock)));
    Socket* s = socks.back().get();
    ++in_flight;
    asio::generic::stream_protocol::endpoint ep(&eps[i].addr, eps[i].len,
                                                eps[i].family() == AF_UNIX ? 0 : IPPROTO_TCP);
    s->async_connect(ep, [self = shared_from_this(), s](const ErrorCode& ec) {
      --self->in_flight;
      if (!ec && !self->winner && s->is_open()) {
        self->winner.emplace(std::move(*s));
      } else if (ec && ec != asio::error::operation_aborted && self->first_error.empty()) {
        self->first_error = "connect: " + Lower(ec.message());
      }
      self->Signal();
    });
  }
};

Deadline Earliest(Deadline a, Deadline b) {
  if (a == Deadline{}) return b;
  if (b == Deadline{}) return a;
  return std::min(a, b);
}

Task<Result<Socket>> RaceConnect(std::vector<Endpoint> eps, const DialOptions& opts, Deadline deadline) {
  auto any = co_await asio::this_coro::executor;
  const Executor* exp = any.target<Executor>();
  if (!exp) co_return Fail(Error::New("dialing needs an io_context executor"));
  const Executor ex = *exp;
  auto local = LocalEndpoint(opts.local_address, eps.front().family());
  if (!local) co_return Fail(local.error());
  if (*local) {
    // Only addresses of the local address's family can be reached from it.
    std::erase_if(eps, [&](const Endpoint& e) { return e.family() != (*local)->family(); });
    if (eps.empty()) co_return Fail(Errorf("no address of the local address's family"));
  }
  auto fallback = opts.fallback_delay.count() == 0 ? kDefaultFallbackDelay : opts.fallback_delay;
  auto race = std::make_shared<Race>(ex);
  race->eps = std::move(eps);
  race->Start(ex, *local, opts.keep_alive);
  for (;;) {
    if (race->winner) {
      Socket s = std::move(*race->winner);
      race->winner.reset();
      race->CloseAll();
      co_return s;
    }
    const bool more = race->next < race->eps.size();
    if (race->in_flight == 0 && !more) {
      race->CloseAll();
      co_return Fail(Error::New(race->first_error.empty() ? "connect: failed" : race->first_error));
    }
    if (race->in_flight == 0) {
      // The attempts so far failed: the next starts at once.
      race->signalled = false;
      race->Start(ex, *local, opts.keep_alive);
      continue;
    }
    if (race->signalled) {
      race->signalled = false;
      continue;
    }
    Deadline wake_at = Earliest(deadline, more && fallback.count() > 0 ? Clock::now() + fallback : Deadline{});
    if (wake_at == Deadline{}) wake_at = Clock::time_point::max();
    race->wake.expires_at(wake_at);
    auto [ec] = co_await race->wake.async_wait(kDeferredTuple);
    // A terminal cancellation of the dialing coroutine, not an attempt's
    // wake-up: the attempts stop with it.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (ec == asio::error::operation_aborted && !race->signalled &&
        cs.cancelled() != asio::cancellation_type::none) {
      race->CloseAll();
      co_return Fail(internal::IoError(ec));
    }
    if (ec != asio::error::operation_aborted) {
      if (deadline != Deadline{} && Clock::now() >= deadline) {
        race->CloseAll();
        co_return Fail(Error::Of(kTimeout));
      }
      if (race->next < race->eps.size()) race->Start(ex, *local, opts.keep_alive);
    }
    race->signalled = false;
  }
}

// The wait of a connect in progress; shared with the socket's wait, which
// may complete after the dial gave up.
struct ConnectWait {
  explicit ConnectWait(Executor ex) : timer(ex) {}
  Timer timer;
  bool done = false;
  ErrorCode ec;
};

// One address: connected straight away, without the race's timer and
// bookkeeping. A Unix socket or a loopback port takes the connection within
// the call; only a connect in progress waits, bounded by the deadline.
Task<Result<Socket>> DirectConnect(const Endpoint& ep, const DialOptions& opts, Deadline deadline) {
  auto any = co_await asio::this_coro::executor;
  const Executor* exp = any.target<Executor>();
  if (!exp) co_return Fail(Error::New("dialing needs an io_context executor"));
  const Executor ex = *exp;
  const int family = ep.family();
  auto local = LocalEndpoint(opts.local_address, family);
  if (!local) co_return Fail(local.error());
  if (*local && (*local)->family() != family) co_return Fail(Errorf("no address of the local address's family"));

  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, family == AF_UNIX ? 0 : IPPROTO_TCP);
  if (fd < 0) co_return Fail(Errorf("socket: {}", ErrnoText(errno)));
  ErrorCode ec;
  Socket s = internal::AdoptDialed(ex, family, fd, ec);
  if (ec) co_return Fail(Errorf("socket: {}", Lower(ec.message())));
  if (family != AF_UNIX) TuneTcp(fd, opts.keep_alive);
  if (*local && ::bind(fd, reinterpret_cast<const sockaddr*>(&(*local)->addr), (*local)->len) != 0) {
    co_return Fail(Errorf("bind: {}", ErrnoText(errno)));
  }
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) co_return s;
  // A Unix listener with a full queue answers EAGAIN: the connect did not
  // happen and waiting for writability would not tell when it could, so
  // the dial fails, as any refused one does.
  if (errno != EINPROGRESS && errno != EINTR) co_return Fail(Errorf("connect: {}", ErrnoText(errno)));

  auto wait = std::make_shared<ConnectWait>(ex);
  s.async_wait(asio::socket_base::wait_write, [wait](const ErrorCode& e) {
    wait->done = true;
    wait->ec = e;
    wait->timer.cancel();
  });
  wait->timer.expires_at(deadline == Deadline{} ? Clock::time_point::max() : deadline);
  auto [tec] = co_await wait->timer.async_wait(kDeferredTuple);
  if (!wait->done) {
    ErrorCode ignored;
    s.cancel(ignored);
    // A terminal cancellation of the dialing coroutine, not the deadline.
    const auto cs = co_await asio::this_coro::cancellation_state;
    if (tec == asio::error::operation_aborted && cs.cancelled() != asio::cancellation_type::none) {
      co_return Fail(internal::IoError(tec));
    }
    co_return Fail(Error::Of(kTimeout));
  }
  if (wait->ec) co_return Fail(Errorf("connect: {}", Lower(wait->ec.message())));
  int soerr = 0;
  socklen_t len = sizeof soerr;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len) != 0) soerr = errno;
  if (soerr != 0) co_return Fail(Errorf("connect: {}", ErrnoText(soerr)));
  co_return s;
}

async::BlockingPool& SharedResolver() {
  // Lookups only: a few threads serve every dialer without a pool of its own.
  static async::BlockingPool pool(4);
  return pool;
}

// Resolution and racing; the socket is connected on the caller's executor.
Task<Result<Socket>> DialSocket(const DialOptions& opts, std::string network, std::string address,
                                Deadline deadline) {
  if (opts.timeout.count() > 0) deadline = Earliest(deadline, Clock::now() + opts.timeout);
  std::vector<Endpoint> eps;
  if (network == "unix") {
    auto ep = UnixEndpoint(address);
    if (!ep) co_return Fail(DialFailure(network, address, ep.error().message()));
    eps.push_back(*ep);
  } else if (IsTcp(network)) {
    auto t = SplitTarget(address);
    if (!t) co_return Fail(DialFailure(network, address, t.error().message()));
    if (auto lit = LiteralEndpoint(t->host, t->port)) {
      eps.push_back(*lit);
    } else if (opts.lookup) {
      auto ips = co_await opts.lookup(t->host);
      if (!ips) co_return Fail(DialFailure(network, address, ips.error().message()));
      for (const auto& ip : *ips) {
        if (auto ep = LiteralEndpoint(ip, t->port)) eps.push_back(*ep);
      }
      if (eps.empty()) co_return Fail(DialFailure(network, address, fmt::format("lookup {}: no such host", t->host)));
    } else {
      async::BlockingPool& pool = opts.resolver ? *opts.resolver : SharedResolver();
      const Target& target = *t;
      const int family = FamilyOf(network);
      // By reference: the lambda stays trivially destructible, which GCC 12's
      // coroutines need of temporaries in a co_await.
      auto found = co_await pool.Run([&] { return Lookup(target, family, SOCK_STREAM); });
      if (!found) co_return Fail(DialFailure(network, address, found.error().message()));
      if (deadline != Deadline{} && Clock::now() >= deadline) co_return Fail(TimeoutFailure(network, address));
      eps = std::move(*found);
    }
    auto filtered = Filter(std::move(eps), FamilyOf(network));
    if (!filtered) co_return Fail(DialFailure(network, address, filtered.error().message()));
    eps = std::move(*filtered);
  } else {
    co_return Fail(Error::New(fmt::format("dial {} {}: unknown network {}", network, address, network), &kDialError));
  }
  Result<Socket> s = Fail(Error());
  if (eps.size() == 1) {
    s = co_await DirectConnect(eps.front(), opts, deadline);
  } else {
    s = co_await RaceConnect(std::move(eps), opts, deadline);
  }
  if (!s) {
    if (s.error().Is(kTimeout)) co_return Fail(TimeoutFailure(network, address));
    co_return Fail(DialFailure(network, address, s.error().message()));
  }
  co_return std::move(*s);
}

// Blocking connect of a datagram or sequenced-packet socket.
Result<int> DialDatagram(const DialOptions& opts, std::string_view network, std::string_view address) {
  std::vector<Endpoint> eps;
  const int type = IsUdp(network) ? SOCK_DGRAM : network == "unixgram" ? SOCK_DGRAM : SOCK_SEQPACKET;
  if (IsUnix(network)) {
    auto ep = UnixEndpoint(address);
    if (!ep) return Fail(DialFailure(network, address, ep.error().message()));
    eps.push_back(*ep);
  } else {
    auto t = SplitTarget(address);
    if (!t) return Fail(DialFailure(network, address, t.error().message()));
    if (auto lit = LiteralEndpoint(t->host, t->port)) {
      eps.push_back(*lit);
    } else {
      auto found = Lookup(*t, FamilyOf(network), type);
      if (!found) return Fail(DialFailure(network, address, found.error().message()));
      eps = std::move(*found);
    }
    auto filtered = Filter(std::move(eps), FamilyOf(network));
    if (!filtered) return Fail(DialFailure(network, address, filtered.error().message()));
    eps = std::move(*filtered);
  }
  std::string last = "connect: failed";
  for (const auto& ep : eps) {
    int fd = ::socket(ep.family(), type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = fmt::format("socket: {}", ErrnoText(errno));
      continue;
    }
    auto local = LocalEndpoint(opts.local_address, ep.family());
    if (!local) {
      ::close(fd);
      return Fail(DialFailure(network, address, local.error().message()));
    }
    if (*local && ::bind(fd, reinterpret_cast<const sockaddr*>(&(*local)->addr), (*local)->len) != 0) {
      last = fmt::format("bind: {}", ErrnoText(errno));
      ::close(fd);
      continue;
    }
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ep.addr), ep.len) == 0) return fd;
    last = fmt::format("connect: {}", ErrnoText(errno));
    ::close(fd);
  }
  return Fail(DialFailure(network, address, last));
}

}  // namespace

Task<Result<std::unique_ptr<Conn>>> Dialer::Dial(std::string_view network, std::string_view address,
                                                 Deadline deadline) const {
  std::string net(network);
  std::string addr(address);
  auto s = co_await DialSocket(opts_, net, addr, deadline);
  if (!s) co_return Fail(s.error());
  co_return std::make_unique<internal::SocketConn>(internal::Socket(std::move(*s)), net == "unix" ? "unix" : "tcp");
}

Result<int> Dialer::DialBlocking(std::string_view network, std::string_view address) const {
  if (IsUdp(network) || network == "unixgram" || network == "unixpacket") return DialDatagram(opts_, network, address);
  asio::io_context ctx(1);
  std::optional<Result<int>> out;
  auto run = [&]() -> Task<void> {
    std::string net(network), addr(address);
    auto s = co_await DialSocket(opts_, net, addr, {});
    if (!s) {
      out = Fail(s.error());
      co_return;
    }
    ErrorCode ec;
    int fd = s->release(ec);
    if (ec) {
      out = Fail(DialFailure(network, address, ec.message()));
    } else {
      out = fd;
    }
  };
  asio::co_spawn(ctx, run(), [&](std::exception_ptr e) {
    if (e && !out) out = Fail(DialFailure(network, address, "internal error"));
  });
  ctx.run();
  return out ? std::move(*out) : Fail(DialFailure(network, address, "no result"));
}

}  // namespace orvak::net
