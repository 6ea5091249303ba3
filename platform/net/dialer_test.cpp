#include "platform/net/dialer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "platform/net/errors.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Runs dials on an io_context that outlives the connections of a test.
class DialerTest : public ::testing::Test {
 protected:
  template <class T>
  T RunTask(Task<T> t) {
    std::optional<T> out;
    auto run = [&]() -> Task<void> { out.emplace(co_await std::move(t)); };
    boost::asio::co_spawn(ctx_, run(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx_.restart();
    ctx_.run();
    return std::move(*out);
  }

  boost::asio::io_context ctx_{1};
};

// A TCP listener on loopback; with `blackhole` it never accepts and its
// queue is filled, so further connection attempts hang.
class TcpListener {
 public:
  explicit TcpListener(const char* ip = "127.0.0.1", uint16_t port = 0, bool blackhole = false) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    ::inet_pton(AF_INET, ip, &sin.sin_addr);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0) << std::strerror(errno);
    EXPECT_EQ(::listen(fd_, blackhole ? 0 : 16), 0);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    if (blackhole) Fill(sin);
  }
  ~TcpListener() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  std::string Addr(const char* ip = "127.0.0.1") const { return fmt::format("{}:{}", ip, port_); }

 private:
  void Fill(const sockaddr_in& sin) {
    for (int i = 0; i < 64; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      fillers_.push_back(fd);
      ::connect(fd, reinterpret_cast<const sockaddr*>(&sin), sizeof sin);
      pollfd p{fd, POLLOUT, 0};
      if (::poll(&p, 1, 100) == 0) return;  // this one hangs: the queue is full
    }
    ADD_FAILURE() << "the listen queue never filled";
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// A port no one listens on: held for this test, never bound.
uint16_t FreePort() { return static_cast<uint16_t>(testing_env::FreeLoopbackPort()); }

TEST_F(DialerTest, FailuresNameTheNetworkAddressAndCause) {
  const uint16_t closed = FreePort();
  struct Case {
    std::string network, address, want;
  } cases[] = {
      {"tcp", fmt::format("127.0.0.1:{}", closed),
       fmt::format("dial tcp 127.0.0.1:{}: connect: connection refused", closed)},
      {"unix", "/nonexistent/orvak.sock", "dial unix /nonexistent/orvak.sock: connect: "},
      {"tcp", "127.0.0.1", "dial tcp 127.0.0.1: "},
      {"tcp6", fmt::format("127.0.0.1:{}", closed), "no suitable address"},
      {"tcp", "host.invalid:80", "dial tcp host.invalid:80: lookup host.invalid: "},
      {"sctp", "127.0.0.1:80", "dial sctp 127.0.0.1:80: unknown network sctp"},
  };
  for (const auto& c : cases) {
    auto r = RunTask(Dialer().Dial(c.network, c.address));
    ASSERT_FALSE(r) << c.network << " " << c.address;
    EXPECT_THAT(r.error().message(), HasSubstr(c.want));
    EXPECT_TRUE(r.error().Is(kDialError)) << r.error();
    EXPECT_FALSE(r.error().Is(kTimeout)) << r.error();
  }
}

TEST_F(DialerTest, ConnectsOverTcpAndUnixWithItsSocketOptions) {
  TcpListener l;
  DialOptions opts;
  opts.keep_alive = 7s;
  opts.local_address = "127.0.0.2";
  auto c = RunTask(Dialer(opts).Dial("tcp", l.Addr()));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->RemoteAddr(), l.Addr());
  EXPECT_THAT((*c)->LocalAddr(), StartsWith("127.0.0.2:"));
  EXPECT_EQ((*c)->Network(), "tcp");
  int fd = (*c)->NativeHandle();
  int v = 0;
  socklen_t len = sizeof v;
  ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 1);
  ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, &len);
  EXPECT_EQ(v, 7);
  ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &v, &len);
  EXPECT_EQ(v, 1);

  opts.keep_alive = -1s;
  opts.local_address.clear();
  c = RunTask(Dialer(opts).Dial("tcp", "localhost:" + std::to_string(l.port())));
  ASSERT_TRUE(c) << c.error();
  ::getsockopt((*c)->NativeHandle(), SOL_SOCKET, SO_KEEPALIVE, &v, &len);
  EXPECT_EQ(v, 0);
  // A name with its root dot, as DNS gives names, is found in the hosts file.
  c = RunTask(Dialer(opts).Dial("tcp", "localhost.:" + std::to_string(l.port())));
  ASSERT_TRUE(c) << c.error();

  auto dir = std::filesystem::temp_directory_path() / fmt::format("orvak-dialer-{}", ::getpid());
  std::filesystem::create_directories(dir);
  std::string path = (dir / "s.sock").string();
  int ufd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::strcpy(sun.sun_path, path.c_str());
  ASSERT_EQ(::bind(ufd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ::listen(ufd, 4);
  c = RunTask(Dialer().Dial("unix", path));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ((*c)->Network(), "unix");
  EXPECT_EQ((*c)->RemoteAddr(), path);
  ::close(ufd);
  std::filesystem::remove_all(dir);
}

TEST_F(DialerTest, RacesAddressesAfterTheFallbackDelay) {
  // The first address never answers; the second, on another loopback
  // address with the same port, does.
  TcpListener hole("127.0.0.1", 0, true);
  TcpListener good("127.0.0.2", hole.port());
  auto lookup = [](std::string host) -> Task<Result<std::vector<std::string>>> {
    EXPECT_EQ(host, "both.test");
    co_return std::vector<std::string>{"127.0.0.1", "127.0.0.2"};
  };
  const std::string addr = "both.test:" + std::to_string(hole.port());
  struct Case {
    std::chrono::milliseconds fallback, timeout;
    bool ok;
    std::chrono::milliseconds min, max;
  } cases[] = {
      {150ms, 3000ms, true, 140ms, 1500ms},
      // One at a time: the second is never tried before time runs out.
      {-1ms, 300ms, false, 290ms, 1500ms},
  };
  for (const auto& c : cases) {
    DialOptions opts;
    opts.fallback_delay = c.fallback;
    opts.timeout = c.timeout;
    opts.lookup = lookup;
    auto start = std::chrono::steady_clock::now();
    auto r = RunTask(Dialer(opts).Dial("tcp", addr));
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, c.min);
    EXPECT_LT(took, c.max);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ((*r)->RemoteAddr(), good.Addr("127.0.0.2"));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "dial tcp " + addr + ": i/o timeout");
      EXPECT_TRUE(r.error().Is(kTimeout));
      EXPECT_TRUE(r.error().Is(kDialError));
    }
  }
}

TEST_F(DialerTest, ConnectTimeoutAgainstAListenerThatNeverAccepts) {
  TcpListener hole("127.0.0.1", 0, true);
  DialOptions opts;
  opts.timeout = 200ms;
  auto start = std::chrono::steady_clock::now();
  auto r = RunTask(Dialer(opts).Dial("tcp", hole.Addr()));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error();
  // Far below the kernel's own connect timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  // A deadline of the caller's bounds it as well.
  r = RunTask(Dialer().Dial("tcp", hole.Addr(), std::chrono::steady_clock::now() + 100ms));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout)) << r.error();
  // The blocking form runs the same dial.
  auto fd = Dialer(opts).DialBlocking("tcp", hole.Addr());
  ASSERT_FALSE(fd);
  EXPECT_THAT(fd.error().message(), HasSubstr("i/o timeout"));
}

TEST_F(DialerTest, BlockingFormGivesADescriptor) {
  TcpListener l;
  for (const char* network : {"tcp", "udp"}) {
    auto fd = Dialer().DialBlocking(network, l.Addr());
    ASSERT_TRUE(fd) << network << ": " << fd.error();
    EXPECT_EQ(::send(*fd, "x", 1, MSG_NOSIGNAL), 1) << network;
    ::close(*fd);
  }
  auto fd = Dialer().DialBlocking("tcp", fmt::format("127.0.0.1:{}", FreePort()));
  ASSERT_FALSE(fd);
  EXPECT_THAT(fd.error().message(), HasSubstr("connect: connection refused"));
}

}  // namespace
}  // namespace orvak::net
