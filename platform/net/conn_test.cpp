#include "platform/net/conn.h"

#include <sys/socket.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "platform/net/asio_internal.h"

namespace orvak::net {
namespace {

// A connection over fixed input that keeps what is written to it.
class FakeConn final : public Conn {
 public:
  explicit FakeConn(std::string input) : input_(std::move(input)) {}
  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (input_.empty()) co_return Fail(Error::Of(kEOF));
    size_t n = std::min(buf.size(), input_.size());
    std::copy_n(input_.data(), n, buf.data());
    input_.erase(0, n);
    co_return n;
  }
  Task<Error> Write(std::string_view data) override {
    writes.emplace_back(data);
    co_return Error();
  }
  void Close() override {}
  std::string RemoteAddr() const override { return "192.0.2.1:1"; }
  std::string LocalAddr() const override { return "192.0.2.2:2"; }
  std::string_view Network() const override { return "tcp"; }
  std::string_view Protocol() const override { return "h2"; }

  std::vector<std::string> writes;

 private:
  std::string input_;
};

template <class T>
T RunTask(boost::asio::io_context& io, Task<T> task) {
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out = std::move(v);
  });
  io.run();
  io.restart();
  return std::move(*out);
}

// Everything a connection yields, read `chunk` bytes at a time.
Task<std::string> ReadAll(Conn& c, size_t chunk) {
  std::string out, buf(chunk, '\0');
  for (;;) {
    auto n = co_await c.ReadSome(buf);
    if (!n) co_return n.error().Is(kEOF) ? out : out + "<" + n.error().message() + ">";
    out.append(buf, 0, *n);
  }
}

TEST(ReplayConn, ReadsTheReplayFirstThenTheConnection) {
  boost::asio::io_context io;
  for (size_t chunk : {1, 3, 64}) {
    ReplayConn c(std::make_unique<FakeConn>("-rest"), "first");
    EXPECT_EQ(c.Pending(), "first");
    EXPECT_EQ(RunTask(io, ReadAll(c, chunk)), "first-rest") << chunk;
    EXPECT_EQ(c.Pending(), "");
  }
  // The rest forwards: the wrapped connection's addresses and protocol.
  ReplayConn c(std::make_unique<FakeConn>(""), "");
  EXPECT_EQ(c.RemoteAddr(), "192.0.2.1:1");
  EXPECT_EQ(c.Protocol(), "h2");
  EXPECT_EQ(RunTask(io, ReadAll(c, 8)), "");
}

TEST(Conn, WritevDefaultWritesEachPartInTurn) {
  boost::asio::io_context io;
  auto fake = std::make_unique<FakeConn>("");
  FakeConn* raw = fake.get();
  ForwardingConn c(std::move(fake));
  std::string_view parts[] = {"head", "", "body"};
  EXPECT_FALSE(RunTask(io, c.Writev(parts)));
  EXPECT_EQ(raw->writes, (std::vector<std::string>{"head", "body"}));
}

TEST(SocketConn, WritevSendsEveryPartInOrder) {
  boost::asio::io_context io;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto make = [&](int fd) {
    internal::Socket s(io.get_executor(), boost::asio::generic::stream_protocol(AF_UNIX, 0), fd);
    return std::make_unique<internal::SocketConn>(std::move(s), "unix", "@", "@");
  };
  auto a = make(fds[0]);
  auto b = make(fds[1]);
  // Larger than the socket buffer: the write goes out over several sends.
  const std::string big(3 << 20, 'x');
  std::string_view parts[] = {"head:", big, "", ":tail"};
  std::string got;
  boost::asio::co_spawn(io, [&]() -> Task<void> {
    Error err = co_await a->Writev(parts);
    EXPECT_FALSE(err) << err;
    a->Close();
  }, [](std::exception_ptr e) { if (e) std::rethrow_exception(e); });
  got = RunTask(io, ReadAll(*b, 1 << 16));
  EXPECT_EQ(got.size(), big.size() + 10);
  EXPECT_EQ(got, "head:" + big + ":tail");
}

// A peer that answers at once, while the reactor already saw its answer
// come before the read starts: saying that nothing is there yet must not
// leave the read waiting for a readiness that came and went.
TEST(SocketConn, AnAnswerThatCameBeforeExpectSilenceIsRead) {
  boost::asio::io_context io;
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  internal::Socket s(io.get_executor(), boost::asio::generic::stream_protocol(AF_UNIX, 0), fds[0]);
  internal::SocketConn conn(std::move(s), "unix", "@", "@");
  std::string got = RunTask(io, [&]() -> Task<std::string> {
    Error err = co_await conn.Write("request");
    if (err) co_return "write: " + err.message();
    char req[7];
    EXPECT_EQ(::recv(fds[1], req, sizeof req, 0), 7);
    EXPECT_EQ(::send(fds[1], "answer", 6, 0), 6);
    // The loop waits for events meanwhile and sees the answer come.
    boost::asio::steady_timer t(io, std::chrono::milliseconds(50));
    co_await t.async_wait(boost::asio::use_awaitable);
    conn.ExpectSilence();
    (void)conn.SetReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
    std::string buf(64, '\0');
    auto n = co_await conn.ReadSome(buf);
    conn.Close();  // with its deadline's timer
    if (!n) co_return "read: " + n.error().message();
    co_return buf.substr(0, *n);
  }());
  EXPECT_EQ(got, "answer");
  ::close(fds[1]);
}

}  // namespace
}  // namespace orvak::net
