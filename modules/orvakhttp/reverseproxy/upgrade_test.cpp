#include "modules/orvakhttp/reverseproxy/upgrade.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "modules/orvakhttp/vars.h"
#include "platform/net/dialer.h"
#include "platform/http/upgraded_body.h"

namespace orvak::modules::orvakhttp::reverseproxy {
namespace {

using namespace std::chrono_literals;
using testing::FakeConn;
using testing::FakeWriter;
using testing::NewRequest;
using testing::RunTask;

std::string bytes(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

TEST(UpgradeTest, MaskBytes) {
  const std::array<uint8_t, 4> key{0x01, 0x02, 0x04, 0x08};
  struct Case {
    size_t pos;
    std::string in, want;
    size_t next;
  };
  const Case cases[] = {
      {0, "", "", 0},
      {0, bytes({0, 0, 0, 0, 0}), bytes({1, 2, 4, 8, 1}), 1},
      {3, bytes({0, 0}), bytes({8, 1}), 1},
      {2, bytes({0xff, 0xff, 0xff}), bytes({0xfb, 0xf7, 0xfe}), 1},
  };
  for (const Case& c : cases) {
    std::string data = c.in;
    EXPECT_EQ(maskBytes(key, c.pos, data), c.next) << c.pos << " " << c.in.size();
    EXPECT_EQ(data, c.want) << c.pos;
  }
  // Masking in pieces gives what masking at once does, and masking again
  // gives the input back.
  std::string whole(37, 'x'), pieces = whole;
  maskBytes(key, 0, whole);
  size_t pos = 0;
  for (size_t at = 0; at < pieces.size(); at += 5) {
    pos = maskBytes(key, pos, std::span<char>(pieces.data() + at, std::min<size_t>(5, pieces.size() - at)));
  }
  EXPECT_EQ(pieces, whole);
  maskBytes(key, 0, whole);
  EXPECT_EQ(whole, std::string(37, 'x'));
}

TEST(UpgradeTest, CloseFrames) {
  EXPECT_EQ(closeFrame(false), bytes({0x88, 0x02, 0x03, 0xE9}));
  std::string up = closeFrame(true);
  ASSERT_EQ(up.size(), 8u);
  EXPECT_EQ(up.substr(0, 2), bytes({0x88, 0x82}));
  std::array<uint8_t, 4> key;
  std::memcpy(key.data(), up.data() + 2, 4);
  std::string payload = up.substr(6);
  maskBytes(key, 0, payload);
  EXPECT_EQ(payload, bytes({0x03, 0xE9}));
}

TEST(UpgradeTest, UpgradeTypeAndWebsocket) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> fields;
    std::string type;
    bool websocket;
  };
  const Case cases[] = {
      {{{"Connection", "Upgrade"}, {"Upgrade", "WebSocket"}}, "websocket", true},
      {{{"Connection", "keep-alive, upgrade"}, {"Upgrade", "h2c, websocket"}}, "h2c, websocket", true},
      {{{"Connection", "keep-alive"}, {"Connection", "UPGRADE"}, {"Upgrade", "custom/1"}}, "custom/1", false},
      {{{"Upgrade", "websocket"}}, "", false},
      {{{"Connection", "upgraded"}, {"Upgrade", "websocket"}}, "", false},
      {{{"Connection", "Upgrade"}}, "", false},
  };
  for (const Case& c : cases) {
    http::Header h;
    for (const auto& [k, v] : c.fields) h.Add(k, v);
    EXPECT_EQ(upgradeType(h), c.type) << c.fields[0].second;
    EXPECT_EQ(isWebsocket(h), c.websocket) << c.fields[0].second;
  }
}

// Spellings on the wire, as the header map holds them.
std::vector<std::string> names(const http::Header& h) {
  std::vector<std::string> out;
  for (const auto& f : h) out.push_back(f.name);
  return out;
}

TEST(UpgradeTest, PrepareKeepsTheUpgrade) {
  Context ctx;
  Handler h;
  ASSERT_FALSE(h.Provision(ctx));
  http::Request r = NewRequest("/chat");
  r.remote_addr = "127.0.0.1:1";
  r.header.Add("Connection", "keep-alive, Upgrade");
  r.header.Add("Upgrade", "WebSocket");
  r.header.Add("Sec-Websocket-Key", "k");
  r.header.Add("Sec-Websocket-Version", "13");
  http::Request out = h.prepareRequest(r);
  EXPECT_EQ(out.header.Get("Connection"), "Upgrade");
  EXPECT_EQ(out.header.Get("Upgrade"), "websocket");
  const auto spelled = names(out.header);
  EXPECT_NE(std::find(spelled.begin(), spelled.end(), "Sec-WebSocket-Key"), spelled.end());
  EXPECT_NE(std::find(spelled.begin(), spelled.end(), "Sec-WebSocket-Version"), spelled.end());
  EXPECT_EQ(std::find(spelled.begin(), spelled.end(), "Sec-Websocket-Key"), spelled.end());
  EXPECT_EQ(GetVar(out.ctx, "reverse_proxy.tls_h1_only"), ReplacerValue(true));

  // Without the upgrade token in Connection nothing is upgraded.
  http::Request plain = NewRequest("/");
  plain.remote_addr = "127.0.0.1:1";
  plain.header.Add("Upgrade", "websocket");
  http::Request pout = h.prepareRequest(plain);
  EXPECT_FALSE(pout.header.Has("Upgrade"));
  EXPECT_FALSE(pout.header.Has("Connection"));
  EXPECT_TRUE(GetVar(pout.ctx, "reverse_proxy.tls_h1_only").IsNil());
  EXPECT_FALSE(h.Cleanup());
}

TEST(UpgradeTest, ExtendedConnectBecomesAnUpgrade) {
  struct Case {
    int major;
    std::string method, protocol;
    bool converted;
  };
  const Case cases[] = {
      {2, "CONNECT", "websocket", true},
      {3, "CONNECT", "websocket", true},
      {2, "CONNECT", "WebSocket", false},
      {2, "GET", "websocket", false},
      {1, "CONNECT", "websocket", false},
  };
  for (const Case& c : cases) {
    http::Request r = NewRequest("/chat");
    r.proto_major = c.major;
    r.method = c.method;
    r.header.Add(":protocol", c.protocol);
    r.header.Add("Sec-Websocket-Version", "13");
    auto stream = http::StringBody("frames");
    r.body = stream;
    http::Request out = r;
    convertExtendedConnect(r, out);
    const auto* kept = out.ctx.Get<std::shared_ptr<http::Body>>(kExtendedConnectBodyKey);
    if (!c.converted) {
      EXPECT_EQ(out.method, c.method);
      EXPECT_FALSE(kept);
      continue;
    }
    EXPECT_EQ(out.method, "GET");
    EXPECT_FALSE(out.header.Has(":protocol"));
    EXPECT_EQ(out.header.Get("Upgrade"), "websocket");
    EXPECT_EQ(out.header.Get("Connection"), "Upgrade");
    EXPECT_EQ(out.header.Get("Sec-WebSocket-Key").size(), 24u);
    EXPECT_EQ(out.body, http::NoBody());
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, stream);
    ASSERT_TRUE(r.ctx.Get<std::shared_ptr<http::Body>>(kExtendedConnectBodyKey));
    EXPECT_EQ(GetVar(out.ctx, "reverse_proxy.tls_h1_only"), ReplacerValue(true));
    // A fresh key each time.
    http::Request again = r;
    convertExtendedConnect(r, again);
    EXPECT_NE(again.header.Get("Sec-WebSocket-Key"), out.header.Get("Sec-WebSocket-Key"));
  }
}

// A connection that reads nothing until it is closed, keeping what is
// written to it (each write taking `write_delay`).
class heldConn final : public net::Conn {
 public:
  Task<Result<size_t>> ReadSome(std::span<char>) override {
    if (!timer_) timer_.emplace(co_await boost::asio::this_coro::executor, std::chrono::hours(1));
    while (!closed_) (void)co_await timer_->async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return Fail(orvak::Error::Of(http::kConnClosed));
  }
  Task<orvak::Error> Write(std::string_view data) override {
    if (write_delay.count() > 0) {
      boost::asio::steady_timer slow(co_await boost::asio::this_coro::executor, write_delay);
      (void)co_await slow.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    }
    if (closed_) co_return orvak::Error::Of(http::kConnClosed);
    written += data;
    co_return orvak::Error();
  }
  void Close() override {
    closed_ = true;
    if (timer_) timer_->cancel();
  }
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string LocalAddr() const override { return "127.0.0.1:2"; }
  std::string_view Network() const override { return "tcp"; }

  std::string written;
  std::atomic<bool> closed_{false};
  std::chrono::milliseconds write_delay{0};

 private:
  std::optional<boost::asio::steady_timer> timer_;
};

// The messages logged through it.
class captureCore final : public LogCore {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& e, const std::vector<LogField>&, const std::vector<LogField>&) override {
    std::lock_guard lock(mu_);
    messages_.emplace_back(e.message);
  }
  bool Has(std::string_view message) const {
    std::lock_guard lock(mu_);
    return std::find(messages_.begin(), messages_.end(), message) != messages_.end();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> messages_;
};

// Another's connection, which outlives the tunnel that closes this one.
class borrowedConn final : public net::Conn {
 public:
  explicit borrowedConn(net::Conn& c) : c_(c) {}
  Task<Result<size_t>> ReadSome(std::span<char> buf) override { return c_.ReadSome(buf); }
  Task<orvak::Error> Write(std::string_view data) override { return c_.Write(data); }
  void Close() override { c_.Close(); }
  std::string RemoteAddr() const override { return c_.RemoteAddr(); }
  std::string LocalAddr() const override { return c_.LocalAddr(); }
  std::string_view Network() const override { return c_.Network(); }

 private:
  net::Conn& c_;
};

// Runs the upgrade to its end.
void runUpgrade(std::shared_ptr<connectionRegistry> reg, http::ResponseWriter& w, const http::Request& req, http::ClientResponse& res) {
  RunTask([&]() -> Task<bool> {
    co_await handleUpgradeResponse(Logger(), reg, std::chrono::nanoseconds(0), w, req, res);
    co_return true;
  }());
}

struct tunnelFixture {
  http::Request req = NewRequest("/chat");
  http::ClientResponse res;
  FakeWriter w;
  tunnelFixture(std::unique_ptr<net::Conn> client, std::string early, std::unique_ptr<net::Conn> upstream,
                std::string upgrade = "websocket") {
    req.proto_major = 1;
    req.header.Set("Connection", "Upgrade");
    req.header.Set("Upgrade", "websocket");
    res.status_code = 101;
    res.header.Set("Connection", "Upgrade");
    res.header.Set("Upgrade", upgrade);
    res.header.Set("Sec-Websocket-Accept", "acc");
    res.body = std::make_shared<http::UpgradedBody>(std::move(upstream), "");
    w.hijack_conn = std::move(client);
    w.hijack_buffered = std::move(early);
  }
};

TEST(UpgradeTest, TunnelCopiesBothWaysEarlyBytesFirst) {
  FakeConn client("hello"), upstream("reply");
  FakeConn* c = &client;
  FakeConn* u = &upstream;
  tunnelFixture f(std::make_unique<borrowedConn>(client), "early ", std::make_unique<borrowedConn>(upstream),
                  "WebSocket");
  // The server's own Server field gives way to the upstream's.
  f.w.header.Set("Server", "Orvak");
  f.res.header.Set("Server", "upstream");
  auto reg = std::make_shared<connectionRegistry>(Logger());
  runUpgrade(reg, f.w, f.req, f.res);
  EXPECT_EQ(f.w.Statuses(), std::vector<int>{101});
  EXPECT_EQ(f.w.header.Values("Server"), std::vector<std::string_view>{"upstream"});
  EXPECT_EQ(f.w.header.Get("Upgrade"), "WebSocket");
  EXPECT_EQ(names(f.w.header).back(), "Sec-WebSocket-Accept");
  EXPECT_EQ(u->written, "early hello");
  EXPECT_EQ(c->written, "reply");
  EXPECT_EQ(reg->size(), 0u);
}

TEST(UpgradeTest, ExtendedConnectTunnelsOverTheStream) {
  FakeConn upstream("reply");
  tunnelFixture f(nullptr, "", std::make_unique<borrowedConn>(upstream));
  f.req.ctx.Set(kExtendedConnectBodyKey, http::StringBody("frames"));
  f.w.header.Set("X-Earlier", "kept");
  auto reg = std::make_shared<connectionRegistry>(Logger());
  runUpgrade(reg, f.w, f.req, f.res);
  EXPECT_EQ(f.w.Statuses(), std::vector<int>{200});
  for (std::string_view name : {"Upgrade", "Connection", "Sec-WebSocket-Accept", "Sec-Websocket-Accept"}) {
    EXPECT_FALSE(f.w.header.Has(name)) << name;
  }
  EXPECT_EQ(f.w.header.Get("X-Earlier"), "kept");
  EXPECT_EQ(upstream.written, "frames");
  EXPECT_EQ(f.w.body, "reply");
  // The head went out before any frame, and every frame is flushed.
  EXPECT_GE(f.w.flushes, 2);
}

TEST(UpgradeTest, RefusedSwitches) {
  // Another protocol than asked for, one that is not printable, and a body
  // that cannot be written: nothing is taken over or tunnelled.
  for (const std::string upgrade : {"h2c", "web\x01socket"}) {
    auto client = std::make_unique<FakeConn>("hello");
    tunnelFixture f(std::move(client), "", std::make_unique<FakeConn>("reply"), upgrade);
    auto reg = std::make_shared<connectionRegistry>(Logger());
    runUpgrade(reg, f.w, f.req, f.res);
    EXPECT_TRUE(f.w.hijack_conn) << upgrade;
    EXPECT_TRUE(f.w.sent.empty()) << upgrade;
  }
  tunnelFixture f(std::make_unique<FakeConn>("hello"), "", std::make_unique<FakeConn>(""));
  f.res.body = http::StringBody("not a connection");
  auto reg = std::make_shared<connectionRegistry>(Logger());
  runUpgrade(reg, f.w, f.req, f.res);
  EXPECT_TRUE(f.w.hijack_conn);
}

// Runs a tunnel between two held connections on a worker thread of its own.
struct heldTunnel {
  std::shared_ptr<captureCore> logs = std::make_shared<captureCore>();
  std::shared_ptr<connectionRegistry> reg = std::make_shared<connectionRegistry>(Logger(logs));
  // Before the connections, whose timers belong to it.
  boost::asio::io_context io;
  heldConn clientConn, upstreamConn;
  heldConn* client = &clientConn;
  heldConn* upstream = &upstreamConn;
  std::unique_ptr<tunnelFixture> f;
  std::thread worker;
  std::atomic<bool> done{false};

  explicit heldTunnel(std::chrono::nanoseconds timeout = 0ns, bool websocket = true) {
    f = std::make_unique<tunnelFixture>(std::make_unique<borrowedConn>(clientConn), "",
                                        std::make_unique<borrowedConn>(upstreamConn),
                                        websocket ? "websocket" : "custom");
    if (!websocket) f->req.header.Set("Upgrade", "custom");
    boost::asio::co_spawn(io, handleUpgradeResponse(Logger(logs), reg, timeout, f->w, f->req, f->res),
                          [this](std::exception_ptr) { done = true; });
    worker = std::thread([this] { io.run(); });
  }
  ~heldTunnel() {
    io.stop();
    worker.join();
  }
  bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }
};

TEST(UpgradeTest, CloseAtUnloadSendsCloseFrames) {
  heldTunnel t;
  ASSERT_TRUE(t.waitFor([&] { return t.reg->size() == 2; }));
  EXPECT_FALSE(t.reg->cleanupConnections(0ns));
  ASSERT_TRUE(t.waitFor([&] { return t.done.load(); }));
  EXPECT_EQ(t.client->written, bytes({0x88, 0x02, 0x03, 0xE9}));
  ASSERT_EQ(t.upstream->written.size(), 8u);
  EXPECT_EQ(t.upstream->written.substr(0, 2), bytes({0x88, 0x82}));
  EXPECT_TRUE(t.client->closed_ && t.upstream->closed_);
  EXPECT_EQ(t.reg->size(), 0u);
}

// Dials `target` for the client's end and runs a tunnel from it to
// `upstream`.
Task<void> dialAndTunnel(std::string target, std::shared_ptr<connectionRegistry> reg, net::Conn& upstream,
                         std::unique_ptr<tunnelFixture>& f) {
  const net::Dialer dialer;
  auto c = co_await dialer.Dial("tcp", target);
  if (!c) co_return;
  f = std::make_unique<tunnelFixture>(std::move(*c), "", std::make_unique<borrowedConn>(upstream));
  co_await handleUpgradeResponse(Logger(), reg, 0ns, f->w, f->req, f->res);
}

// A WebSocket client over a real socket whose last bytes are still unread
// when the tunnel closes at unload: closing a socket with unread bytes
// resets the connection, and a client that takes the reset before reading
// the close frame loses it. The client must read the frame and an orderly
// end; the unload does not wait for the client, whose end is closed after a
// bounded drain when it never ends its side.
TEST(UpgradeTest, CloseAtUnloadDrainsTheClient) {
  for (const bool peerEnds : {true, false}) {
    SCOPED_TRACE(peerEnds ? "client ends its side" : "client never ends");
    const int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(lfd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 1), 0);
    ASSERT_EQ(::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const std::string target = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

    auto reg = std::make_shared<connectionRegistry>(Logger());
    boost::asio::io_context io;
    // The copy toward the upstream stalls on its first write, so what the
    // client sends next stays unread.
    heldConn upstream;
    upstream.write_delay = 300ms;
    std::unique_ptr<tunnelFixture> f;
    std::atomic<bool> done{false};
    boost::asio::co_spawn(io, dialAndTunnel(target, reg, upstream, f), [&](std::exception_ptr) { done = true; });
    std::thread worker([&] { io.run(); });
    const int peer = ::accept(lfd, nullptr, nullptr);
    ::close(lfd);
    ASSERT_GE(peer, 0);
    auto waitFor = [](const std::function<bool()>& cond, std::chrono::milliseconds limit) {
      const auto until = std::chrono::steady_clock::now() + limit;
      while (!cond() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
      return cond();
    };
    EXPECT_TRUE(waitFor([&] { return reg->size() == 2; }, 5s));
    ASSERT_EQ(::send(peer, "first", 5, 0), 5);
    std::this_thread::sleep_for(100ms);
    ASSERT_EQ(::send(peer, "unread", 6, 0), 6);
    std::this_thread::sleep_for(50ms);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(reg->cleanupConnections(0ns));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    timeval tv{5, 0};
    ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    char buf[64];
    ssize_t n;
    while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0) got.append(buf, static_cast<size_t>(n));
    const int recvErrno = errno;
    EXPECT_EQ(got, bytes({0x88, 0x02, 0x03, 0xE9}));
    EXPECT_EQ(n, 0) << "not an orderly end: " << std::strerror(recvErrno);
    if (peerEnds) {
      ::close(peer);
      EXPECT_TRUE(waitFor([&] { return done.load(); }, 1500ms)) << "the drain ends with the client";
    } else {
      EXPECT_TRUE(waitFor([&] { return done.load(); }, 5s)) << "the drain is bounded";
      ::close(peer);
    }
    EXPECT_EQ(upstream.written.substr(0, 5), "first");
    EXPECT_EQ(upstream.written.size(), 5u + 8u) << "nothing after the close frame reaches the upstream";
    EXPECT_EQ(reg->size(), 0u);
    io.stop();
    worker.join();
  }
}

TEST(UpgradeTest, OtherUpgradesCloseWithoutAFrame) {
  heldTunnel t(0ns, false);
  ASSERT_TRUE(t.waitFor([&] { return t.reg->size() == 2; }));
  EXPECT_FALSE(t.reg->closeConnections());
  ASSERT_TRUE(t.waitFor([&] { return t.done.load(); }));
  EXPECT_EQ(t.client->written, "");
  EXPECT_EQ(t.upstream->written, "");
}

TEST(UpgradeTest, DelayedCloseAndTunnelsEndingFirst) {
  // The close waits for the delay.
  {
    heldTunnel t;
    ASSERT_TRUE(t.waitFor([&] { return t.reg->size() == 2; }));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.reg->cleanupConnections(300ms));
    EXPECT_FALSE(t.done);
    ASSERT_TRUE(t.waitFor([&] { return t.done.load(); }));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
    EXPECT_EQ(t.client->written, bytes({0x88, 0x02, 0x03, 0xE9}));
    EXPECT_TRUE(t.logs->Has("closing streaming connections after delay"));
  }
  // A tunnel that ends on its own within the delay gets no close frame.
  {
    heldTunnel t;
    ASSERT_TRUE(t.waitFor([&] { return t.reg->size() == 2; }));
    EXPECT_FALSE(t.reg->cleanupConnections(500ms));
    boost::asio::post(t.io, [&] { t.client->Close(); });
    ASSERT_TRUE(t.waitFor([&] { return t.done.load(); }));
    EXPECT_TRUE(t.logs->Has("stopped streaming connections close timer - all connections are already closed"));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(t.client->written, "");
    EXPECT_EQ(t.upstream->written, "");
    EXPECT_FALSE(t.logs->Has("closing streaming connections after delay"));
  }
  // Nothing open: nothing to wait for.
  auto reg = std::make_shared<connectionRegistry>(Logger());
  EXPECT_FALSE(reg->cleanupConnections(1h));
}

TEST(UpgradeTest, StreamTimeoutEndsTheTunnel) {
  const auto start = std::chrono::steady_clock::now();
  heldTunnel t(200ms);
  ASSERT_TRUE(t.waitFor([&] { return t.done.load(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  EXPECT_TRUE(t.client->closed_ && t.upstream->closed_);
  EXPECT_EQ(t.client->written, "");
  EXPECT_TRUE(t.logs->Has("stream timed out"));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy
