/*
 * Opens real sockets on loopback, wildcard and abstract Unix addresses, then reads back through
 * getsockopt and SockAddr::Local what the kernel holds. Port 0 lets the kernel choose a free port,
 * so the tests learn the number from the bound socket. Failures are checked by their whole message
 * and, for a taken address, by errno and OpError too. An Error that tests false means success,
 * hence the ASSERT_FALSE around calls that must work.
 */
#include "internal/sockets/posix_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

namespace orvak::internal::sockets {
namespace {

// A failed getsockopt records a test failure but does not stop the test; v then normally still
// holds -1, which matches none of the values expected below.
int GetInt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

// A blocking connect to 127.0.0.1:port; true when it succeeds.
bool ConnectV4(uint16_t port) {
  // The descriptor closes on return, so only the outcome of the handshake is reported. The kernel
  // completes it from the listen backlog, so no test has to call accept.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) == 0;
}

TEST(ListenStream, WildcardTakesBothStacksUnlessQualified) {
  auto any = ListenStream({}, "tcp", ":0");
  ASSERT_TRUE(any) << any.error();
  const SockAddr addr = SockAddr::Local(any->get());
  EXPECT_EQ(addr.Network(), "tcp");
  // The wildcard may come out as an IPv4 socket, for example on a host without IPv6. The
  // dual-stack checks are then skipped, but the IPv4 connect below must still work.
  if (addr.family() == AF_INET6) {
    EXPECT_EQ(GetInt(any->get(), IPPROTO_IPV6, IPV6_V6ONLY), 0);
    EXPECT_EQ(addr.String(), "[::]:" + std::to_string(addr.Port()));
  }
  EXPECT_TRUE(ConnectV4(addr.Port()));

  auto v4 = ListenStream({}, "tcp4", "0.0.0.0:0");
  ASSERT_TRUE(v4) << v4.error();
  EXPECT_EQ(SockAddr::Local(v4->get()).family(), AF_INET);

  auto v6 = ListenStream({}, "tcp6", ":0");
  // Failure to open tcp6 is tolerated, so the test also passes on hosts without IPv6. Where it
  // opens, V6ONLY must keep IPv4 loopback clients out.
  if (v6) {
    EXPECT_EQ(GetInt(v6->get(), IPPROTO_IPV6, IPV6_V6ONLY), 1);
    EXPECT_FALSE(ConnectV4(SockAddr::Local(v6->get()).Port()));
  }
}

TEST(ListenStream, Errors) {
  auto first = ListenStream({}, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(first);
  // Takes the address with the port the kernel chose. `first` must stay open until the second
  // listen, or the port would be free again and the bind would succeed.
  const std::string addr = SockAddr::Local(first->get()).String();
  auto again = ListenStream({}, "tcp", addr);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "listen tcp " + addr + ": bind: address already in use");
  // The errno and the OpError must both be reachable through the wrapped error, not only visible
  // in its text.
  EXPECT_EQ(ErrnoOf(again.error()), EADDRINUSE);
  ASSERT_NE(again.error().As<OpError>(), nullptr);
  EXPECT_EQ(again.error().As<OpError>()->op, "listen");

  struct Case {
    std::string network, address, err;
  };
  // The first six cases fail before there is an address to bind, so their messages carry no
  // address after the network. The last one is reported as a bind failure and does name it: 200
  // characters do not fit a Unix socket path, which holds 108 bytes on Linux.
  const Case cases[] = {
      {"udp", ":0", "listen udp: unknown network udp"},
      {"bogus", ":0", "listen bogus: unknown network bogus"},
      {"tcp", "localhost", "listen tcp: address localhost: missing port in address"},
      {"tcp", ":http", "listen tcp: lookup tcp/http: unknown port"},
      {"tcp", ":70000", "listen tcp: address 70000: invalid port"},
      {"tcp4", "[::1]:0", "listen tcp4: address ::1: no suitable address found"},
      {"unix", std::string(200, 'x'), "listen unix " + std::string(200, 'x') + ": bind: invalid argument"},
  };
  for (const auto& c : cases) {
    auto r = ListenStream({}, c.network, c.address);
    ASSERT_FALSE(r) << c.network << " " << c.address;
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST(ListenStream, ControlRunsBeforeBind) {
  ListenConfig cfg;
  std::string seen;
  cfg.control = [&](std::string_view network, std::string_view address, int fd) {
    seen = std::string(network) + " " + std::string(address);
    // Port 0 shows that the hook runs before bind: binding to port 0 would already have given the
    // socket a real port.
    EXPECT_TRUE(SockAddr::Local(fd).Port() == 0);
    return Error();
  };
  ASSERT_TRUE(ListenStream(cfg, "tcp", "127.0.0.1:0"));
  EXPECT_EQ(seen, "tcp 127.0.0.1:0");

  // An error from the hook stops the listen and becomes the cause inside the usual "listen <net>
  // <addr>" message.
  cfg.control = [](std::string_view, std::string_view, int) { return Error::New("refused by hook"); };
  auto r = ListenStream(cfg, "tcp", "127.0.0.1:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "listen tcp 127.0.0.1:0: refused by hook");
}

TEST(KeepAlive, ConfigAndListenDefaults) {
  // One unconnected socket serves every step, so each step starts from the options the previous
  // one left.
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_FALSE(SetKeepAliveConfig(
      fd.get(),
      {.enable = true, .idle = std::chrono::seconds(37), .interval = std::chrono::milliseconds(1500), .count = 4}));
  EXPECT_EQ(GetInt(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(GetInt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), 37);
  // The option takes whole seconds, so 1500 ms becomes 2 rather than 1.
  EXPECT_EQ(GetInt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), 2);  // rounded up
  EXPECT_EQ(GetInt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), 4);

  // Zero values take the defaults; a disabled config turns probes off.
  ASSERT_FALSE(ApplyListenKeepAlive(fd.get(), {}));
  // The earlier 37 and 4 must be overwritten, which shows that the defaults are written and not
  // just assumed.
  EXPECT_EQ(GetInt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), 15);
  EXPECT_EQ(GetInt(fd.get(), IPPROTO_TCP, TCP_KEEPCNT), 9);
  ASSERT_FALSE(SetKeepAliveConfig(fd.get(), {}));
  EXPECT_EQ(GetInt(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 0);

  // A negative period leaves the socket as it is.
  ListenConfig off;
  off.keep_alive = std::chrono::seconds(-1);
  ASSERT_FALSE(ApplyListenKeepAlive(fd.get(), off));
  // Keep-alive was turned off in the step before, so a 0 here means the negative period did not
  // turn it on again.
  EXPECT_EQ(GetInt(fd.get(), SOL_SOCKET, SO_KEEPALIVE), 0);
}

TEST(FileListener, ChecksTheInheritedSocket) {
  auto ln = ListenStream({}, "tcp", "127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto dup = FileListener(ln->get(), "fd/7");
  ASSERT_TRUE(dup) << dup.error();
  // A different descriptor number with the same port means a duplicate of the same socket; the
  // caller's own descriptor stays open.
  EXPECT_NE(dup->get(), ln->get());
  EXPECT_EQ(SockAddr::Local(dup->get()).Port(), SockAddr::Local(ln->get()).Port());

  // A stream socket that never called listen has the right type but must still be refused.
  UniqueFd unbound(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  auto r = FileListener(unbound.get(), "fd/7");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file fd/7: not a listening socket");

  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  // Both pipe ends get owners at once, so they are closed even when a later assertion leaves the
  // test early.
  UniqueFd p0(pipefd[0]), p1(pipefd[1]);
  r = FilePacketConn(p0.get(), "fd/9");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "file fd/9: getsockopt: socket operation on non-socket");

  auto udp = ListenPacket({}, "udp4", "127.0.0.1:0");
  ASSERT_TRUE(udp);
  EXPECT_TRUE(FilePacketConn(udp->get(), "fd/9"));
  // The same UDP socket is accepted as a packet socket and refused as a listener.
  EXPECT_FALSE(FileListener(udp->get(), "fd/9"));
}

TEST(SockAddr, UnixForms) {
  // An abstract name leaves no socket file to remove, and the process id keeps test runs at the
  // same time from colliding.
  auto named = ListenStream({}, "unix", "@orvak-sockaddr-test-" + std::to_string(::getpid()));
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(SockAddr::Local(named->get()).String(), "@orvak-sockaddr-test-" + std::to_string(::getpid()));
  EXPECT_EQ(SockAddr::Local(named->get()).Network(), "unix");
  auto packet = ListenStream({}, "unixpacket", "@orvak-sockaddr-pkt-" + std::to_string(::getpid()));
  ASSERT_TRUE(packet) << packet.error();
  // Both sockets have Unix addresses; only the socket type tells "unixpacket" from "unix".
  EXPECT_EQ(SockAddr::Local(packet->get()).Network(), "unixpacket");
}

}  // namespace
}  // namespace orvak::internal::sockets
