// The sockets of the I/O layer on the back end the process runs on (ctest
// runs this binary once on epoll and once on io_uring): pending operations
// end as their close, cancel or deadline says, and nothing more ends with
// them.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "platform/net/asio_internal.h"
#include "platform/net/io_backend.h"

namespace orvak::net {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;

TEST(IoBackend, Choice) {
  struct Case {
    std::string requested;
    IoBackend want;
    std::string reason_has;
  };
  const bool refused = ChooseIoBackend("io_uring").backend == IoBackend::kEpoll;
  const Case cases[] = {
      {"", refused ? IoBackend::kEpoll : IoBackend::kIoUring, refused ? "io_uring refused: " : "default"},
      {"epoll", IoBackend::kEpoll, "ORVAK_IO_BACKEND=epoll"},
      {"kqueue", IoBackend::kEpoll, "ORVAK_IO_BACKEND=kqueue: unknown back end (epoll or io_uring)"},
      // Where the kernel refuses io_uring, the choice falls back and says why.
      {"io_uring", refused ? IoBackend::kEpoll : IoBackend::kIoUring,
       refused ? "io_uring refused: " : "ORVAK_IO_BACKEND=io_uring"},
  };
  for (const Case& c : cases) {
    IoBackendChoice got = ChooseIoBackend(c.requested);
    EXPECT_EQ(got.backend, c.want) << c.requested;
    EXPECT_NE(got.reason.find(c.reason_has), std::string::npos) << c.requested << ": " << got.reason;
  }
}

// The two ends of a loopback TCP connection, non-blocking.
std::pair<int, int> TcpPair() {
  int l = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sin;
  EXPECT_EQ(::bind(l, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  EXPECT_EQ(::listen(l, 1), 0);
  EXPECT_EQ(::getsockname(l, reinterpret_cast<sockaddr*>(&sin), &len), 0);
  int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
  int a = ::accept4(l, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
  ::close(l);
  EXPECT_GE(a, 0);
  return {a, c};
}

internal::Socket SocketOver(asio::io_context& io, int fd) {
  return internal::Socket(io.get_executor(), asio::generic::stream_protocol(AF_INET, IPPROTO_TCP), fd);
}

Task<void> After(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(internal::kDeferredTuple);
}

// Runs `task` to its end (at most 10 s).
void RunToEnd(asio::io_context& io, Task<void> task) {
  bool done = false;
  asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    done = true;
    io.stop();
    if (e) std::rethrow_exception(e);
  });
  io.run_for(10s);
  io.restart();
  EXPECT_TRUE(done) << "timed out";
}

// Whether the peer `fd` sees the end of the stream within `wait`.
bool PeerSeesEnd(int fd, std::chrono::milliseconds wait) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, 0) == 0;
}

TEST(Socket, OnTheChosenBackEnd) {
  asio::io_context io;
  auto [a, b] = TcpPair();
  internal::Socket s = SocketOver(io, a);
  EXPECT_EQ(s.OnRing(), ChosenIoBackend().backend == IoBackend::kIoUring) << ChosenIoBackend().reason;
  ::close(b);
}

// Whether `fd` is watched by one of the process's epoll sets.
bool InSomeEpollSet(int fd) {
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string() != "anon_inode:[eventpoll]" || ec) continue;
    std::ifstream info("/proc/self/fdinfo/" + e.path().filename().string());
    for (std::string line; std::getline(info, line);) {
      int tfd = -1;
      if (std::sscanf(line.c_str(), "tfd: %d", &tfd) == 1 && tfd == fd) return true;
    }
  }
  return false;
}

// On a ring an accepted socket costs the reactor nothing: it is in no epoll
// set. A wait for its first bytes ends whether they came before its accept
// or after.
TEST(Socket, AnAcceptedSocketOnARingStaysOutOfTheReactor) {
  for (const bool early : {true, false}) {
    SCOPED_TRACE(early ? "bytes before the accept" : "bytes after the accept");
    asio::io_context io;
    auto [a, b] = TcpPair();
    if (early) ASSERT_EQ(::send(b, "GET", 3, 0), 3);
    internal::ErrorCode ec;
    internal::Socket s = internal::AdoptAccepted(io.get_executor(), AF_INET, a, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_EQ(InSomeEpollSet(a), !s.OnRing());
    if (!early) ASSERT_EQ(::send(b, "GET", 3, 0), 3);
    std::optional<internal::ErrorCode> waited;
    RunToEnd(io, [&]() -> Task<void> {
      auto [wec] = co_await s.async_wait(asio::socket_base::wait_read, internal::kDeferredTuple);
      waited = wec;
    }());
    ASSERT_TRUE(waited.has_value());
    EXPECT_FALSE(*waited) << waited->message();
    char buf[8];
    EXPECT_EQ(::recv(a, buf, sizeof buf, MSG_DONTWAIT), 3);
    ::close(b);
  }
}

// A Conn over the socket, with the raw peer the test drives.
struct ConnPair {
  std::unique_ptr<Conn> conn;
  int peer;
  ~ConnPair() { ::close(peer); }
};

ConnPair MakeConnPair(asio::io_context& io) {
  auto [a, b] = TcpPair();
  return {std::make_unique<internal::SocketConn>(SocketOver(io, a), "tcp", "", ""), b};
}

std::string Describe(const Result<size_t>& r, const std::string& buf) {
  return r ? buf.substr(0, *r) : "<" + r.error().message() + ">";
}

TEST(SocketConn, PendingReads) {
  struct Case {
    std::string name;
    // Drives the connection and its peer; returns what the pending read
    // gave (the data, or its error in angle brackets).
    std::function<Task<std::string>(Conn&, int peer)> scenario;
    std::string want;
    bool peer_sees_end;
  };
  const Case cases[] = {
      {"a close ends the read, and the peer sees the end of the stream",
       [](Conn& c, int) -> Task<std::string> {
         asio::co_spawn(co_await asio::this_coro::executor, [&c]() -> Task<void> {
           co_await After(50ms);
           c.Close();
         }, asio::detached);
         std::string buf(64, '\0');
         auto n = co_await c.ReadSome(buf);
         co_return Describe(n, buf);
       },
       "<use of closed connection>", true},
      {"a read deadline ends the read; once cleared, the next read waits for data",
       [](Conn& c, int peer) -> Task<std::string> {
         std::string buf(64, '\0');
         (void)c.SetReadDeadline(std::chrono::steady_clock::now() + 50ms);
         auto n = co_await c.ReadSome(buf);
         std::string out = Describe(n, buf);
         (void)c.SetReadDeadline({});
         auto ex = co_await asio::this_coro::executor;
         asio::co_spawn(ex, [peer]() -> Task<void> {
           co_await After(30ms);
           EXPECT_EQ(::send(peer, "later", 5, MSG_NOSIGNAL), 5);
         }, asio::detached);
         n = co_await c.ReadSome(buf);
         co_return out + Describe(n, buf);
       },
       "<i/o timeout>later", false},
      {"a write deadline ends the blocked write and leaves the pending read",
       [](Conn& c, int peer) -> Task<std::string> {
         auto ex = co_await asio::this_coro::executor;
         std::optional<Error> write_err;
         // More than the socket buffers hold: the write waits for a peer
         // that does not read.
         auto big = std::make_shared<std::string>(32 << 20, 'x');
         (void)c.SetWriteDeadline(std::chrono::steady_clock::now() + 100ms);
         asio::co_spawn(ex, [&c, big, &write_err]() -> Task<void> { write_err = co_await c.Write(*big); },
                        asio::detached);
         asio::co_spawn(ex, [peer]() -> Task<void> {
           co_await After(250ms);
           EXPECT_EQ(::send(peer, "x", 1, MSG_NOSIGNAL), 1);
         }, asio::detached);
         std::string buf(64, '\0');
         auto n = co_await c.ReadSome(buf);
         EXPECT_TRUE(write_err && write_err->Is(kTimeout)) << (write_err ? write_err->message() : "write pending");
         co_return Describe(n, buf);
       },
       "x", false},
      {"a half close leaves the read pending",
       [](Conn& c, int peer) -> Task<std::string> {
         auto ex = co_await asio::this_coro::executor;
         asio::co_spawn(ex, [&c, peer]() -> Task<void> {
           co_await After(30ms);
           EXPECT_FALSE(c.CloseWrite());
           EXPECT_TRUE(PeerSeesEnd(peer, 2000ms));
           EXPECT_EQ(::send(peer, "y", 1, MSG_NOSIGNAL), 1);
         }, asio::detached);
         std::string buf(64, '\0');
         auto n = co_await c.ReadSome(buf);
         co_return Describe(n, buf);
       },
       "y", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    ConnPair p = MakeConnPair(io);
    std::string got;
    RunToEnd(io, [&]() -> Task<void> { got = co_await c.scenario(*p.conn, p.peer); }());
    EXPECT_EQ(got, c.want);
    if (c.peer_sees_end) {
      EXPECT_TRUE(PeerSeesEnd(p.peer, 2000ms));
    }
  }
}

// Writes (through the ring where the process runs on one, batched with the
// turn's other submissions) arrive whole and in order, whatever their
// shape: one buffer, a few, more than one submission gathers, more than
// the socket buffers hold.
TEST(Socket, WritesArriveWholeAndInOrder) {
  struct Case {
    std::string name;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {"one buffer", {5}},
      {"a few buffers", {3, 1, 4000}},
      {"more buffers than one send gathers", std::vector<size_t>(40, 7)},
      {"more than the socket buffers hold", {8 << 20, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    auto [a, b] = TcpPair();
    internal::Socket s = SocketOver(io, a);
    std::vector<std::string> parts;
    std::string want;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      parts.emplace_back(c.sizes[i], static_cast<char>('a' + i % 26));
      want += parts.back();
    }
    std::vector<asio::const_buffer> bufs;
    for (const std::string& p : parts) bufs.push_back(asio::buffer(p));
    std::string got;
    std::thread reader([&, fd = b] {
      char buf[65536];
      for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    });
    internal::ErrorCode write_ec = asio::error::would_block;
    size_t written = 0;
    asio::async_write(s, bufs, [&](internal::ErrorCode ec, size_t n) {
      write_ec = ec;
      written = n;
      internal::ErrorCode ignored;
      s.close(ignored);
    });
    io.run_for(10s);
    reader.join();
    EXPECT_FALSE(write_ec) << write_ec.message();
    EXPECT_EQ(written, want.size());
    EXPECT_TRUE(got == want) << got.size() << " bytes of " << want.size();
    ::close(b);
  }
}

// A cancel ends what is pending when it is called, not what starts after
// it in the same turn. (Data that arrives while it takes effect may still
// complete the first read on a ring: the bytes are then its, not lost.)
TEST(Socket, CancelEndsOnlyWhatWasPending) {
  asio::io_context io;
  auto [a, b] = TcpPair();
  internal::Socket s = SocketOver(io, a);
  char first[8], second[8];
  internal::ErrorCode first_ec, second_ec;
  size_t second_n = 0;
  int done = 0;
  s.async_read_some(asio::buffer(first), [&](internal::ErrorCode ec, size_t) {
    first_ec = ec;
    ++done;
  });
  asio::post(io, [&] {
    internal::ErrorCode ec;
    s.cancel(ec);
    s.async_read_some(asio::buffer(second), [&](internal::ErrorCode ec, size_t n) {
      second_ec = ec;
      second_n = n;
      ++done;
      io.stop();
    });
  });
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](internal::ErrorCode) { EXPECT_EQ(::send(b, "z", 1, MSG_NOSIGNAL), 1); });
  io.run_for(5s);
  EXPECT_EQ(done, 2);
  EXPECT_EQ(first_ec, asio::error::operation_aborted);
  EXPECT_FALSE(second_ec) << second_ec.message();
  EXPECT_EQ(std::string(second, second_n), "z");
  ::close(b);
}

// Sockets over duplicates of one descriptor (the accept loops of an old and
// a new configuration on a shared listener): closing one leaves the other's
// pending operations alone.
TEST(Socket, ClosingADuplicateLeavesTheOtherPending) {
  asio::io_context io;
  auto [a, b] = TcpPair();
  internal::Socket first = SocketOver(io, a);
  internal::Socket second = SocketOver(io, ::fcntl(a, F_DUPFD_CLOEXEC, 0));
  char buf[8];
  internal::ErrorCode got_ec = asio::error::would_block;
  size_t got = 0;
  first.async_wait(asio::socket_base::wait_read, [](internal::ErrorCode) {});
  second.async_read_some(asio::buffer(buf), [&](internal::ErrorCode ec, size_t n) {
    got_ec = ec;
    got = n;
    io.stop();
  });
  asio::post(io, [&] {
    internal::ErrorCode ec;
    first.close(ec);
  });
  asio::steady_timer later(io, 50ms);
  later.async_wait([&](internal::ErrorCode) { EXPECT_EQ(::send(b, "d", 1, MSG_NOSIGNAL), 1); });
  io.run_for(5s);
  EXPECT_FALSE(got_ec) << got_ec.message();
  EXPECT_EQ(std::string(buf, got), "d");
  ::close(b);
}

// Rings set up while it lives are this small, so that a test fills them.
struct SmallRings {
  explicit SmallRings(unsigned entries, bool busy_while_overflowed = false) {
    internal::Ring::SetEntriesForTesting(entries);
    internal::Ring::SetBusyWhileOverflowedForTesting(busy_while_overflowed);
  }
  ~SmallRings() {
    internal::Ring::SetEntriesForTesting(0);
    internal::Ring::SetBusyWhileOverflowedForTesting(false);
  }
};

// A context destroyed with reads in flight, some of them still queued in a
// full submission queue, frees every operation (and what its handler
// holds) once the kernel gave it back, and does not wait long for that.
TEST(Ring, ShutdownWithReadsInFlightFreesThem) {
  if (ChosenIoBackend().backend != IoBackend::kIoUring) GTEST_SKIP() << "on epoll: " << ChosenIoBackend().reason;
  SmallRings small(4);
  std::vector<int> peers;
  std::weak_ptr<void> held;
  auto started = std::chrono::steady_clock::now();
  {
    asio::io_context io;
    // Owned by the pending handlers only, as a connection by its coroutine.
    auto sockets = std::make_shared<std::vector<std::unique_ptr<internal::Socket>>>();
    held = sockets;
    auto bufs = std::make_shared<std::array<char[8], 16>>();
    auto read = [&](size_t i) {
      (*sockets)[i]->async_read_some(asio::buffer((*bufs)[i]), [sockets, bufs](internal::ErrorCode, size_t) {
        ADD_FAILURE() << "a read completed";
      });
    };
    for (size_t i = 0; i < 16; ++i) {
      auto [a, b] = TcpPair();
      peers.push_back(b);
      sockets->push_back(std::make_unique<internal::Socket>(SocketOver(io, a)));
    }
    // Twelve submitted, then four more filling the queue: the loop stops
    // before their submission.
    for (size_t i = 0; i < 12; ++i) read(i);
    io.poll();
    asio::post(io, [&] {
      for (size_t i = 12; i < 16; ++i) read(i);
      io.stop();
    });
    io.restart();
    io.run();
    ASSERT_EQ(internal::Ring::For(io)->QueuedForTesting(), 4u);
    sockets.reset();
    bufs.reset();
    started = std::chrono::steady_clock::now();
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_TRUE(held.expired()) << "operations of the destroyed context were not freed";
  for (int p : peers) EXPECT_TRUE(PeerSeesEnd(p, 2000ms));
  for (int p : peers) ::close(p);
}

// Closing a socket submits its queued read and the read's cancel even when
// the kernel refuses a submit (EBUSY while completions overflow the small
// ring): left queued, the read would run on whatever connection gets the
// descriptor's number next and take its bytes.
TEST(Ring, CloseSubmitsThroughABusyKernel) {
  if (ChosenIoBackend().backend != IoBackend::kIoUring) GTEST_SKIP() << "on epoll: " << ChosenIoBackend().reason;
  SmallRings small(4, true);
  asio::io_context io;
  // Twelve reads whose completions overflow the completion queue (8).
  std::vector<int> peers;
  std::vector<std::unique_ptr<internal::Socket>> sockets;
  char bufs[12][8];
  int completed = 0;
  for (int i = 0; i < 12; ++i) {
    auto [a, b] = TcpPair();
    peers.push_back(b);
    sockets.push_back(std::make_unique<internal::Socket>(SocketOver(io, a)));
    sockets.back()->async_read_some(asio::buffer(bufs[i]), [&](internal::ErrorCode ec, size_t n) {
      EXPECT_FALSE(ec) << ec.message();
      EXPECT_EQ(n, 1u);
      ++completed;
    });
  }
  io.poll();
  for (int p : peers) ASSERT_EQ(::send(p, "x", 1, MSG_NOSIGNAL), 1);
  // The kernel finishes them on this thread's next system calls.
  std::this_thread::sleep_for(20ms);

  auto [v, vpeer] = TcpPair();
  {
    internal::Socket victim = SocketOver(io, v);
    char vbuf[8];
    victim.async_read_some(asio::buffer(vbuf), [](internal::ErrorCode ec, size_t) {
      EXPECT_EQ(ec, asio::error::operation_aborted);
    });
    internal::ErrorCode ec;
    victim.close(ec);
    EXPECT_EQ(internal::Ring::For(io)->QueuedForTesting(), 0u);
  }
  // The next connection gets the closed one's number, and bytes at once.
  auto [n, npeer] = TcpPair();
  if (npeer == v) {
    const int moved = ::fcntl(npeer, F_DUPFD_CLOEXEC, v + 1);
    ::close(npeer);
    npeer = moved;
  }
  if (n != v) {
    ASSERT_EQ(::dup2(n, v), v);
    ::close(n);
  }
  ASSERT_EQ(::send(npeer, "hello", 5, MSG_NOSIGNAL), 5);
  io.restart();
  io.poll();
  internal::Socket next = SocketOver(io, v);
  char nbuf[8];
  std::string got;
  next.async_read_some(asio::buffer(nbuf), [&](internal::ErrorCode ec, size_t len) {
    EXPECT_FALSE(ec) << ec.message();
    got.assign(nbuf, len);
    io.stop();
  });
  io.restart();
  io.run_for(2s);
  EXPECT_EQ(got, "hello");
  EXPECT_EQ(completed, 12);
  for (int p : peers) ::close(p);
  ::close(vpeer);
  ::close(npeer);
}

}  // namespace
}  // namespace orvak::net
