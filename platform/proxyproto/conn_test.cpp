/*
 * Checks the wrapping of accepted connections, first in memory and then over loopback sockets
 * behind the HTTP server. The in-memory tests load bytes into a FakeState, give Wrap a FakeConn
 * that shares it, and afterwards look at that state for how far it was read and whether it was
 * closed. Their coroutine bodies run to completion inside RunCoroutine, so a test's locals can be
 * captured by reference. The server tests install the wrapper as ServerOptions::wrap_conn and
 * judge it by what the client gets back.
 */
#include "platform/proxyproto/conn.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstring>
#include <future>
#include <limits>

#include "platform/base/quote.h"
#include "platform/http/errors.h"
#include "platform/http/harness_test.h"

namespace orvak::proxyproto {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The real peer. It differs from the source addresses in the headers below, so a result shows
// whether it came from the connection or from a header.
constexpr const char* kPeer = "192.0.2.50:40000";
constexpr const char* kLocal = "10.0.0.1:443";

// A connection over a fixed byte string that hands out at most `chunk` bytes
// per read, as a peer whose bytes arrive in pieces would.
struct FakeState {
  std::string data;
  size_t chunk = std::numeric_limits<size_t>::max();
  size_t pos = 0;
  bool closed = false;
};

// The state lives outside the object because Wrap takes ownership of the connection and hands
// nothing back when it fails.
class FakeConn final : public net::Conn {
 public:
  FakeConn(std::shared_ptr<FakeState> st, std::string network = "tcp", std::string remote = kPeer)
      : st_(std::move(st)), network_(std::move(network)), remote_(std::move(remote)) {}
  http::Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (st_->closed) co_return Fail(Error::Of(http::kConnClosed));
    if (st_->pos == st_->data.size()) co_return Fail(Error::Of(http::kEOF));
    // The smallest of three limits. With a chunk of 1 this gives one byte per read; with an
    // unlimited chunk it fills the caller's buffer, so a reader that asks for too much shows up in
    // pos.
    const size_t n = std::min({buf.size(), st_->chunk, st_->data.size() - st_->pos});
    std::memcpy(buf.data(), st_->data.data() + st_->pos, n);
    st_->pos += n;
    co_return n;
  }
  http::Task<Error> Write(std::string_view) override { co_return Error(); }
  void Close() override { st_->closed = true; }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return kLocal; }
  std::string_view Network() const override { return network_; }

 private:
  std::shared_ptr<FakeState> st_;
  std::string network_;
  std::string remote_;
};

// Runs the coroutine that f returns until it has finished. A coroutine lambda reaches its captures
// through the lambda object, and f, being a parameter here, outlives io.run(). ASSERT macros do
// not compile in such a body, as they expand to a plain return, so the tests pair EXPECT with
// co_return.
template <class F>
void RunCoroutine(F f) {
  boost::asio::io_context io;
  // An exception from the coroutine is rethrown here, so it leaves io.run() and fails the test.
  boost::asio::co_spawn(io, f(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

// Collects what the next reader would get. A read error of either kind counts as the end, so this
// does not tell EOF from a closed connection.
http::Task<std::string> ReadToEnd(net::Conn& c) {
  std::string out;
  char buf[7];  // small, so replayed bytes span several reads
  for (;;) {
    auto n = co_await c.ReadSome(buf);
    if (!n) co_return out;
    out.append(buf, *n);
  }
}

std::shared_ptr<const Options> WithPolicy(Policy p) {
  auto o = std::make_shared<Options>();
  o->policy = [p](std::string_view, std::string_view) -> Result<Policy> { return p; };
  return o;
}

// Network byte order: 5000 is 0x1388, so it gives the bytes 13 88.
std::string Be16(size_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }
std::string Ip6(const char* text) {
  // Filled in place by inet_pton; the text has to be a valid IPv6 address, since the result is
  // used as it stands.
  std::string b(16, '\0');
  ::inet_pton(AF_INET6, text, b.data());
  return b;
}
// version_command has the version in its high half and the command in its low half: 0x21 is
// version 2 with PROXY, 0x20 version 2 with LOCAL. The length is taken from body, so it agrees
// with what follows.
std::string V2(uint8_t version_command, uint8_t family, std::string_view body) {
  return std::string(kV2Signature) + static_cast<char>(version_command) + static_cast<char>(family) +
         Be16(body.size()) + std::string(body);
}

// 46 bytes with the CRLF; ReadEndings cuts it after 20, inside the source address.
const std::string kV1 = "PROXY TCP4 203.0.113.9 198.51.100.2 5000 443\r\n";
// 16 fixed bytes and a 36-byte block, 52 in all: two 16-byte addresses, then both ports.
const std::string kV2Tcp6 = V2(0x21, 0x21, Ip6("2001:db8::9") + Ip6("2001:db8::1") + Be16(5000) + Be16(443));
const std::string kLocalCmd = V2(0x20, 0x00, "");
const std::string kUnknown = "PROXY UNKNOWN\r\n";
const std::string kRequest = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";

TEST(WrapTest, Policies) {
  struct Case {
    Policy policy;
    std::string header;  // what precedes kRequest ("" for none)
    const ErrorKind* error = nullptr;
    std::string remote = kPeer;
    std::string local = kLocal;
  };
  // The source address x is not IPv4. All four policies tried here must report kInvalidHeader,
  // even kReject, where a well-formed header gives kHeaderRejected.
  const std::string invalid = "PROXY TCP4 x 198.51.100.2 1 2\r\n";
  // Fields left out take the defaults above: no error and the real addresses. LOCAL satisfies
  // kRequire although it names no addresses, because a header was sent.
  const Case cases[] = {
      {Policy::kUse, kV1, nullptr, "203.0.113.9:5000", "198.51.100.2:443"},
      {Policy::kUse, kV2Tcp6, nullptr, "[2001:db8::9]:5000", "[2001:db8::1]:443"},
      {Policy::kUse, kLocalCmd},
      {Policy::kUse, kUnknown},
      {Policy::kUse, ""},
      {Policy::kUse, invalid, &kInvalidHeader},
      {Policy::kIgnore, kV1},
      {Policy::kIgnore, kV2Tcp6},
      {Policy::kIgnore, ""},
      {Policy::kIgnore, invalid, &kInvalidHeader},
      {Policy::kReject, kV1, &kHeaderRejected},
      {Policy::kReject, kLocalCmd, &kHeaderRejected},
      {Policy::kReject, ""},
      {Policy::kReject, invalid, &kInvalidHeader},
      {Policy::kRequire, kV2Tcp6, nullptr, "[2001:db8::9]:5000", "[2001:db8::1]:443"},
      {Policy::kRequire, kLocalCmd},
      {Policy::kRequire, "", &kHeaderRequired},
      {Policy::kRequire, invalid, &kInvalidHeader},
  };
  for (const auto& c : cases) {
    for (size_t chunk : {size_t{1}, std::numeric_limits<size_t>::max()}) {
      SCOPED_TRACE(fmt::format("{} {} chunk {}", PolicyName(c.policy), QuoteText(c.header), chunk));
      auto st = std::make_shared<FakeState>();
      st->data = c.header + kRequest;
      st->chunk = chunk;
      RunCoroutine([&]() -> http::Task<void> {
        auto r = co_await Wrap(std::make_unique<FakeConn>(st), WithPolicy(c.policy));
        if (c.error) {
          EXPECT_FALSE(r);
          if (!r) {
            EXPECT_TRUE(r.error().Is(*c.error)) << r.error();
          }
          EXPECT_TRUE(st->closed);
          co_return;
        }
        if (!r) {
          ADD_FAILURE() << r.error();
          co_return;
        }
        // A header is read to its last byte and no further.
        if (!c.header.empty()) {
          // This has to hold with unlimited chunks too, so Wrap may not ask for more than the
          // header still lacks: one byte beyond the 46 of kV1 would already be the G of the
          // request. Without a header some request bytes are read to find that out, so pos is not
          // checked then, and the read to the end below shows that none were lost.
          EXPECT_EQ(st->pos, c.header.size());
        }
        EXPECT_EQ((*r)->RemoteAddr(), c.remote);
        EXPECT_EQ((*r)->LocalAddr(), c.local);
        EXPECT_EQ(co_await ReadToEnd(**r), kRequest);
      });
    }
  }
}

TEST(WrapTest, SkipLeavesTheConnectionUntouched) {
  auto st = std::make_shared<FakeState>();
  st->data = kV1 + kRequest;
  RunCoroutine([&]() -> http::Task<void> {
    auto conn = std::make_unique<FakeConn>(st);
    // Kept for comparison: Wrap must give back this very object, not a wrapper around it.
    net::Conn* raw = conn.get();
    auto r = co_await Wrap(std::move(conn), WithPolicy(Policy::kSkip));
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ(r->get(), raw);
    EXPECT_EQ(st->pos, 0u);
    EXPECT_EQ(co_await ReadToEnd(**r), kV1 + kRequest);
  });
}

TEST(WrapTest, PolicyFunctionSeesTheRealPeer) {
  struct Seen {
    std::string network, addr;
  };
  for (const auto& [network, addr] : {std::pair{"tcp", kPeer}, std::pair{"unix", "/run/lb.sock"}}) {
    auto st = std::make_shared<FakeState>();
    st->data = kV1 + kRequest;
    Seen seen;
    auto o = std::make_shared<Options>();
    // Copies both views, since they need not outlive the call, and then refuses, so one run shows
    // the arguments and the error path.
    o->policy = [&](std::string_view n, std::string_view a) -> Result<Policy> {
      seen = {std::string(n), std::string(a)};
      return Fail(Errorf("no such peer"));
    };
    RunCoroutine([&]() -> http::Task<void> {
      auto r = co_await Wrap(std::make_unique<FakeConn>(st, network, addr), o);
      EXPECT_FALSE(r);
      if (!r) {
        EXPECT_EQ(r.error().message(), fmt::format("PROXY policy for {}: no such peer", addr));
      }
    });
    EXPECT_EQ(seen.network, network);
    EXPECT_EQ(seen.addr, addr);
    EXPECT_EQ(st->pos, 0u);  // refused before reading
    EXPECT_TRUE(st->closed);
  }
}

TEST(WrapTest, UnixHeaderOverTcp) {
  // The header's family decides the network the connection reports.
  auto st = std::make_shared<FakeState>();
  // A path field is 108 bytes, padded with NULs. The nine bytes put in replace nine, so the size
  // stays 108 and the body is the 216 bytes that family byte 0x31 (Unix, stream) needs.
  std::string path(108, '\0');
  path.replace(0, 9, "/run/c.sk");
  st->data = V2(0x21, 0x31, path + path) + kRequest;
  RunCoroutine([&]() -> http::Task<void> {
    auto r = co_await Wrap(std::make_unique<FakeConn>(st), std::make_shared<Options>());
    EXPECT_TRUE(r);
    if (!r) co_return;
    EXPECT_EQ((*r)->Network(), "unix");
    EXPECT_EQ((*r)->RemoteAddr(), "/run/c.sk");
    auto* hc = dynamic_cast<HeaderConn*>(r->get());
    EXPECT_TRUE(hc && hc->header() && hc->UsesHeaderAddresses());
  });
}

TEST(WrapTest, ReadEndings) {
  // How the wrapper ends when the peer stops sending.
  struct Case {
    const char* name;
    std::string data;
    Policy policy;
    bool ok;
    std::string error;
  };
  // An end before the first byte means no header, and the policy decides. An end after part of a
  // header is a read error even under kUse.
  const Case cases[] = {
      {"closed before any byte, USE", "", Policy::kUse, true, ""},
      {"closed before any byte, REQUIRE", "", Policy::kRequire, false, "PROXY header required: none sent"},
      {"closed inside a header", kV1.substr(0, 20), Policy::kUse, false, "reading PROXY header: EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<FakeState>();
    st->data = c.data;
    RunCoroutine([&]() -> http::Task<void> {
      auto r = co_await Wrap(std::make_unique<FakeConn>(st), WithPolicy(c.policy));
      EXPECT_EQ(r.has_value(), c.ok);
      if (!r) {
        EXPECT_EQ(r.error().message(), c.error);
      }
    });
  }
}

// The verdict on a connection's bytes is the same whether they come in one
// read or one byte at a time, and a parse of any part of them that already
// settles an outcome settles the one the whole bytes get.
TEST(WrapTest, VerdictDoesNotDependOnHowTheBytesArrive) {
  struct Case {
    const char* name;
    std::string data;   // all the peer sends before it closes
    std::string want;   // the error, or "peer <address>, then <bytes left>"
  };
  // With the 11 bytes before it this makes 94. A valid line would still need 14 more: 8 for a
  // space and the shortest address, 4 for two spaces and 1-digit ports, 2 for CRLF. That is 108,
  // over the limit of 107. With 80 digits the sum is 105, so the field is judged at the space
  // after it instead.
  const std::string ones = std::string(83, '1');
  const std::string tcp6_max = "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff";
  // Two of these make 11 + 45 + 1 + 45 = 102 bytes, and ports and CRLF need at least 6 more: 108,
  // one too many, although each address is valid by itself.
  const std::string mapped = "0000:0000:0000:0000:0000:ffff:255.255.255.255";  // 45 bytes
  // Where a line has two faults, the error expected is that of the earlier byte: 56.768 is refused
  // at the space after it, before the stray CR is seen.
  const Case cases[] = {
      // The source field grows past what a line can hold; the short fields
      // after it would make a later count look hopeful again.
      {"94 bytes that no line can end in time", "PROXY TCP4 " + ones + " 1 ",
       "invalid PROXY v1 header: no line end within 107 bytes"},
      {"the same bytes as far as they settle it", "PROXY TCP4 " + ones,
       "invalid PROXY v1 header: no line end within 107 bytes"},
      {"long source field ended by a space", "PROXY TCP4 " + std::string(80, '1') + " 1 2 3\r\n",
       R"(invalid PROXY v1 header: invalid source address ")" + std::string(80, '1') + R"(")"},
      {"a protocol no name begins with", "PROXY UNKWOWN\r\n", R"(invalid PROXY v1 header: unknown protocol "UNKW")"},
      {"a wrong protocol before a bare LF", "PROXY UNKOUWe\n", R"(invalid PROXY v1 header: unknown protocol "UNKO")"},
      {"a wrong protocol before a lone CR", "PROXY UNKNWN\rX\n",
       R"(invalid PROXY v1 header: unknown protocol "UNKNW")"},
      {"a bad field before a stray CR", "PROXY TCP4 1.2.3.4 56.768  1 2\r6\n",
       R"(invalid PROXY v1 header: invalid destination address "56.768")"},
      {"a fifth field", "PROXY TCP4 1.2.3.4 5.6.7.8 1 0 9\r\n",
       "invalid PROXY v1 header: more than 4 fields after TCP4"},
      {"too few fields", "PROXY TCP6 ::1 ::2 80\r\n",
       "invalid PROXY v1 header: TCP6 needs 4 fields after the protocol, got 3"},
      {"IPv6 addresses too long for a line", "PROXY TCP6 " + mapped + " " + mapped + " 1 2\r\n",
       "invalid PROXY v1 header: no line end within 107 bytes"},
      {"a cut line", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 44", "reading PROXY header: EOF"},
      {"a CR without its LF", "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r", "reading PROXY header: EOF"},
      {"the longest IPv6 line", "PROXY TCP6 " + tcp6_max + " " + tcp6_max + " 65535 65535\r\nGET",
       "peer [ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff]:65535, then GET"},
      {"UNKNOWN with anything after it", "PROXY UNKNOWN x  y:z\r\nGET", "peer 192.0.2.50:40000, then GET"},
      {"v2 TCP6", kV2Tcp6 + "GET", "peer [2001:db8::9]:5000, then GET"},
      {"v2 cut in its addresses", kV2Tcp6.substr(0, 30), "reading PROXY header: EOF"},
      {"not a header", "PROXZ", "peer 192.0.2.50:40000, then PROXZ"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t chunk : {std::numeric_limits<size_t>::max(), size_t{1}}) {
      SCOPED_TRACE(chunk == 1 ? "byte by byte" : "whole");
      auto st = std::make_shared<FakeState>();
      st->data = c.data;
      st->chunk = chunk;
      RunCoroutine([&]() -> http::Task<void> {
        auto r = co_await Wrap(std::make_unique<FakeConn>(st), WithPolicy(Policy::kUse));
        std::string got;
        if (r) {
          got = fmt::format("peer {}, then {}", (*r)->RemoteAddr(), co_await ReadToEnd(**r));
        } else {
          got = r.error().message();
        }
        EXPECT_EQ(got, c.want);
      });
    }
    // What settles a part settles the whole.
    std::optional<Parsed> settled;
    size_t at = 0;
    // Parses each prefix, from the empty one to the whole data. Inputs cut short stay at kNeedMore
    // and compare nothing; those with GET after the header also show that later bytes do not
    // change its size.
    for (size_t n = 0; n <= c.data.size(); ++n) {
      Parsed p = Parse(std::string_view(c.data).substr(0, n));
      if (!settled) {
        if (p.outcome != Outcome::kNeedMore) settled = std::move(p), at = n;
        continue;
      }
      const bool same = p.outcome == settled->outcome && p.error.message() == settled->error.message() &&
                        p.size == settled->size;
      if (!same) {
        ADD_FAILURE() << "settled at " << at << " (" << settled->error << "), differs at " << n << " (" << p.error
                      << ")";
        break;
      }
    }
  }
}

// Even under the default kUse the timeout is an error here: once the pending read has been ended
// by Close, there is no usable connection to hand on.
TEST(WrapTest, ConnectionWithoutDeadlinesIsClosedAtTheTimeout) {
  // Such a connection cannot be told to stop waiting, only closed.
  class Silent final : public net::Conn {
   public:
    explicit Silent(boost::asio::any_io_executor ex) : timer_(ex) {}
    http::Task<Result<size_t>> ReadSome(std::span<char>) override {
      timer_.expires_after(1h);
      // as_tuple returns the cancellation as an error code; without it the cancelled wait would
      // throw out of ReadSome.
      co_await timer_.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
      co_return Fail(Error::Of(http::kConnClosed));
    }
    http::Task<Error> Write(std::string_view) override { co_return Error(); }
    void Close() override { timer_.cancel(); }
    std::string RemoteAddr() const override { return kPeer; }
    std::string LocalAddr() const override { return kLocal; }
    std::string_view Network() const override { return "tcp"; }

   private:
    boost::asio::steady_timer timer_;
  };
  auto o = std::make_shared<Options>();
  o->header_timeout = 20ms;
  RunCoroutine([&]() -> http::Task<void> {
    auto ex = co_await boost::asio::this_coro::executor;
    auto r = co_await Wrap(std::make_unique<Silent>(ex), o);
    EXPECT_FALSE(r);
    if (!r) {
      EXPECT_EQ(r.error().message(), "reading PROXY header: none complete within 20ms");
    }
  });
}

// ---- over real sockets, through the HTTP server ----

using http::testing::Curl;
using http::testing::RawConn;
using http::testing::TestServer;

// The response carries the address the server took from the wrapped connection, so a client can
// see which one the policy put in force.
http::ServerOptions EchoRemote(
    std::function<http::Task<Result<std::unique_ptr<net::Conn>>>(std::unique_ptr<net::Conn>)> wrap) {
  http::ServerOptions o;
  o.handler = std::make_shared<http::HandlerFunc>([](http::ResponseWriter& w, http::Request& r) -> http::Task<Error> {
    co_return co_await w.Write("remote=" + r.remote_addr);
  });
  o.wrap_conn = std::move(wrap);
  return o;
}

Options Fixed(Policy p, std::chrono::nanoseconds timeout = 0ns) {
  Options o;
  o.header_timeout = timeout;
  o.policy = [p](std::string_view, std::string_view) -> Result<Policy> { return p; };
  return o;
}

TEST(ServerTest, HeadersBeforeRequests) {
  struct Case {
    Policy policy;
    std::string header;
    std::string want;  // a substring of the response, or "" for a refused connection
  };
  const Case cases[] = {
      {Policy::kUse, kV1, "remote=203.0.113.9:5000"},
      {Policy::kUse, kV2Tcp6, "remote=[2001:db8::9]:5000"},
      {Policy::kUse, "", "remote=127.0.0.1:"},
      {Policy::kIgnore, kV1, "remote=127.0.0.1:"},
      {Policy::kReject, kV1, ""},
      {Policy::kReject, "", "remote=127.0.0.1:"},
      {Policy::kRequire, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", PolicyName(c.policy), QuoteText(c.header)));
    TestServer ts(EchoRemote(ConnWrapper(Fixed(c.policy))));
    auto conn = RawConn::Tcp(ts.port());
    ASSERT_TRUE(conn);
    // One write: the header and the request arrive together.
    conn->Send(c.header + "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
    bool closed = false;
    std::string out = conn->ReadUntilClose(10s, &closed);
    EXPECT_TRUE(closed);
    if (c.want.empty()) {
      EXPECT_EQ(out, "");
    } else {
      EXPECT_THAT(out, StartsWith("HTTP/1.1 200"));
      EXPECT_THAT(out, HasSubstr(c.want));
    }
  }
}

TEST(ServerTest, HeaderTimeout) {
  // A peer that sends nothing within the timeout has no header: REQUIRE
  // refuses it, USE serves it later on its real address.
  {
    TestServer ts(EchoRemote(ConnWrapper(Fixed(Policy::kRequire, 50ms))));
    auto conn = RawConn::Tcp(ts.port());
    ASSERT_TRUE(conn);
    bool closed = false;
    EXPECT_EQ(conn->ReadUntilClose(10s, &closed), "");
    EXPECT_TRUE(closed);
  }
  // Tells the test that wrapping has ended, so the request below is sent after the 50 ms have run
  // out. Sent earlier, it could be recognised as headerless from its first bytes, and the timeout
  // would go untested.
  auto wrapped = std::make_shared<std::promise<void>>();
  // The wrapper below captures this by reference, so it is declared before ts and destroyed after
  // it.
  auto inner = ConnWrapper(Fixed(Policy::kUse, 50ms));
  TestServer ts(
      EchoRemote([&, wrapped](std::unique_ptr<net::Conn> c) -> http::Task<Result<std::unique_ptr<net::Conn>>> {
        auto r = co_await inner(std::move(c));
        wrapped->set_value();
        co_return r;
      }));
  auto conn = RawConn::Tcp(ts.port());
  ASSERT_TRUE(conn);
  ASSERT_EQ(wrapped->get_future().wait_for(10s), std::future_status::ready);
  conn->Send("GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n");
  std::string out = conn->ReadUntilClose(10s);
  EXPECT_THAT(out, StartsWith("HTTP/1.1 200"));
  EXPECT_THAT(out, HasSubstr("remote=127.0.0.1:"));
}

TEST(ServerTest, Curl) {
  struct Case {
    Policy policy;
    bool send_header;
    bool served;
  };
  const Case cases[] = {
      {Policy::kUse, true, true},       {Policy::kRequire, true, true}, {Policy::kIgnore, true, true},
      {Policy::kRequire, false, false}, {Policy::kReject, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} header={}", PolicyName(c.policy), c.send_header));
    TestServer ts(EchoRemote(ConnWrapper(Fixed(c.policy))));
    auto out = Curl(std::string("-s ") + (c.send_header ? "--haproxy-protocol " : "") + ts.Url("/"));
    if (c.served) {
      EXPECT_EQ(out.exit_code, 0) << out.output;
      // curl's header names its own end of the connection.
      EXPECT_THAT(out.output, StartsWith("remote=127.0.0.1:"));
    } else {
      // An empty reply, or a reset when the request was still unread.
      EXPECT_THAT(out.exit_code, ::testing::AnyOf(52, 56)) << out.output;
    }
  }
}

}  // namespace
}  // namespace orvak::proxyproto
