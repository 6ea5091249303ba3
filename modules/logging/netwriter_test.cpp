/*
 * Checks address provisioning, then drives a redialerConn through an outage with a fake clock and
 * a real loopback listener. MemoryWriter stands in for standard error, so each step can tell
 * whether an entry reached the peer or the fallback. The steps of the second test build on each
 * other: the clock only moves forward, and the time of the last redial decides what the next write
 * does.
 */
#include "modules/logging/netwriter.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <thread>

#include "core/test_env.h"

namespace orvak::modules::logging {
namespace {

using namespace std::chrono_literals;

class MemoryWriter final : public LogWriter {
 public:
  Error Write(std::string_view b) override {
    std::lock_guard lock(mu);
    data += b;
    return {};
  }
  Error Close() override { return {}; }
  // Returns what has been written and empties the buffer, so each check sees only the output since
  // the previous one.
  std::string Take() {
    std::lock_guard lock(mu);
    return std::exchange(data, {});
  }
  std::mutex mu;
  std::string data;
};

// port is read and written back: 0 would let the system choose, and the caller gets the port
// actually bound. The backlog lets a client connect and send before the test calls accept.
int Listen(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  socklen_t len = sizeof(sa);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  port = ntohs(sa.sin_port);
  EXPECT_EQ(::listen(fd, 8), 0);
  return fd;
}

// Reads exactly `n` bytes (the test knows what was sent).
std::string ReadN(int fd, size_t n) {
  std::string out;
  char buf[256];
  while (out.size() < n) {
    const ssize_t r = ::recv(fd, buf, std::min(sizeof(buf), n - out.size()), 0);
    // End of stream or an error ends the loop early; the short result then fails the caller's
    // comparison.
    if (r <= 0) break;
    out.append(buf, static_cast<size_t>(r));
  }
  return out;
}

TEST(NetWriterTest, ProvisionAndKey) {
  struct Case {
    std::string address;
    int64_t timeout_ns;
    std::string key_or_error;
    bool ok;
  };
  // The key leaves out the tcp network, given or defaulted, but keeps udp. For failing rows the
  // third column is only the start of the message.
  const Case cases[] = {
      {"tcp/localhost:9999", 0, "localhost:9999", true},
      {"localhost:9999", 0, "localhost:9999", true},
      {"udp/localhost:9999", 0, "udp/localhost:9999", true},
      {"localhost:5000-5001", 0, "multiple ports not supported", false},
      {"localhost:9999", -1000000000, "timeout cannot be less than 0", false},
      {"{h15.unknown}:9999", 0, "invalid host in address: ", false},
  };
  for (const auto& c : cases) {
    NetWriter nw;
    nw.Address = c.address;
    nw.DialTimeout = Duration(c.timeout_ns);
    Context ctx;
    Error err = nw.Provision(ctx);
    if (c.ok) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(nw.WriterKey(), c.key_or_error);
    } else {
      ASSERT_TRUE(err) << c.address;
      EXPECT_TRUE(err.message().starts_with(c.key_or_error)) << err.message();
    }
  }
}

TEST(NetWriterTest, SoftStartRedialAndFallback) {
  // Held for this test and nobody listens there yet.
  uint16_t port = static_cast<uint16_t>(testing_env::FreeLoopbackPort());
  ASSERT_NE(port, 0);
  int lfd = -1;

  NetWriter nw;
  nw.Address = fmt::format("127.0.0.1:{}", port);
  Context ctx;
  ASSERT_FALSE(nw.Provision(ctx));
  NetWriter hard = nw;
  // Without soft start the refused dial is returned as an error.
  EXPECT_TRUE(redialerConn(hard, std::make_shared<MemoryWriter>()).Open(false));

  auto stderr_w = std::make_shared<MemoryWriter>();
  // The connection reads this variable by reference, so advancing it moves the hold-back without
  // sleeping. It starts at 1000 s.
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  redialerConn conn(nw, stderr_w, [&] { return now; });
  ASSERT_FALSE(conn.Open(true));
  EXPECT_TRUE(stderr_w->Take().starts_with("[ERROR] net log writer failed to connect: "));

  // No redial attempted yet: the first entry dials at once, fails, and goes
  // to the fallback, as do those of the next 10 seconds.
  EXPECT_FALSE(conn.Write("e1\n"));
  lfd = Listen(port);
  // At 1010 s exactly 10 s have passed since the dial for e1, which is not more than the
  // hold-back, so e2 goes to the fallback although the listener is now up.
  now += 10s;
  EXPECT_FALSE(conn.Write("e2\n"));
  EXPECT_EQ(stderr_w->Take(), "e1\ne2\n");

  // At 1011 s the hold-back is over: e3 dials and e4 reuses that socket.
  now += 1s;
  EXPECT_FALSE(conn.Write("e3\n"));
  EXPECT_FALSE(conn.Write("e4\n"));
  const int peer = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer, 0);
  EXPECT_EQ(ReadN(peer, 6), "e3\ne4\n");
  EXPECT_EQ(stderr_w->Take(), "");

  // The peer goes away: the next entry is not lost in the dead socket.
  ::close(peer);
  // Gives the close time to reach this end, so that the hang-up check can see it.
  std::this_thread::sleep_for(100ms);
  now += 1s;
  // Only 1 s after the redial at 1011 s, so no new dial is made: the write returns the socket's
  // error and the fallback gets the entry.
  EXPECT_TRUE(conn.Write("e5\n"));
  EXPECT_EQ(stderr_w->Take(), "e5\n");

  // At 1023 s, 12 s after the last redial, a new connection replaces the dead one.
  now += 11s;
  EXPECT_FALSE(conn.Write("e6\n"));
  const int peer2 = ::accept(lfd, nullptr, nullptr);
  ASSERT_GE(peer2, 0);
  EXPECT_EQ(ReadN(peer2, 3), "e6\n");
  EXPECT_EQ(stderr_w->Take(), "");
  conn.Close();
  ::close(peer2);
  ::close(lfd);
}

}  // namespace
}  // namespace orvak::modules::logging
