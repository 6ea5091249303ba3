/*
 * Runs the http_redirect wrapper over a scripted peer and checks what the reader above receives,
 * how the reading ends and what is written back. ReadThrough does this for the redirect, failure
 * and pass-through tests, which vary the input, the limit and the size of the pieces it arrives
 * in. The last test covers the config text form of both wrappers.
 */
#include "modules/orvakhttp/listener_wrappers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <string>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/http/errors.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::HasSubstr;
using testing::RunTask;

// A peer whose bytes arrive `chunk` at a time and then end; writes are kept,
// or fail when asked to.
class ScriptedConn final : public net::Conn {
 public:
  ScriptedConn(std::string input, size_t chunk, bool fail_writes)
      : input_(std::move(input)), chunk_(chunk), fail_writes_(fail_writes) {}
  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    // Checked before the copy, so empty input fails at the first read and the end is reported
    // again on each later one.
    if (pos_ == input_.size()) co_return Fail(orvak::Error::Of(http::kEOF));
    // The smallest of three bounds: room in the caller's buffer, input left, and the chunk size.
    const size_t n = std::min({buf.size(), input_.size() - pos_, chunk_});
    std::copy_n(input_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  Task<orvak::Error> Write(std::string_view data) override {
    if (fail_writes_) co_return orvak::Error::Of(http::kConnClosed);
    *written_ += data;
    co_return orvak::Error();
  }
  void Close() override {}
  std::string RemoteAddr() const override { return "192.0.2.1:5000"; }
  std::string LocalAddr() const override { return "192.0.2.2:443"; }
  std::string_view Network() const override { return "tcp"; }

  // Shared so that a test can still read what was written after the connection has been moved into
  // the wrapper.
  std::shared_ptr<std::string> written_ = std::make_shared<std::string>();

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_;
  bool fail_writes_;
};

struct Outcome {
  std::string read;  // every byte the reader above got, in order
  orvak::Error err;  // what ended the reading (kEOF at a clean end)
  std::string written;
};

// Wraps a connection with the module and reads it to its end, as the server
// (or a TLS layer) would.
Outcome ReadThrough(std::string input, int64_t max_header_bytes, size_t chunk = std::numeric_limits<size_t>::max(),
                    bool fail_writes = false) {
  HTTPRedirectListenerWrapper w;
  w.max_header_bytes = max_header_bytes;
  auto raw = std::make_unique<ScriptedConn>(std::move(input), chunk, fail_writes);
  // Taken before `raw` is moved away below.
  auto written = raw->written_;
  // The lambda captures by reference and is called on the spot. Its closure lives until the end of
  // the full expression, so the captures stay valid while RunTask drives the coroutine.
  return RunTask([&]() -> Task<Outcome> {
    Outcome out;
    auto conn = co_await w.WrapConn(std::move(raw));
    if (!conn) {
      out.err = conn.error();
      co_return out;
    }
    char buf[3];  // small reads, so the read-ahead is handed out in pieces
    for (;;) {
      // A redirected connection fails at the first of these reads, which leaves `read` empty.
      auto n = co_await (*conn)->ReadSome(buf);
      if (!n) {
        out.err = n.error();
        break;
      }
      out.read.append(buf, *n);
    }
    out.written = *written;
    co_return out;
  }());
}

// The Location keeps the port from the Host header, escapes and the query. Header names match in
// any case, bare line feeds are accepted, and a request without a Host gives an empty host.
TEST(HTTPRedirectListenerWrapper, RedirectsPlainHTTP) {
  struct Case {
    std::string input;
    std::string location;
  } cases[] = {
      {"GET /a?b=1 HTTP/1.1\r\nHost: example.com:8443\r\nAccept: */*\r\n\r\n", "https://example.com:8443/a?b=1"},
      {"HEAD /x HTTP/1.1\r\nHost: example.com\r\n\r\n", "https://example.com/x"},
      {"POST /form HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", "https://h/form"},
      {"PUT /%41%2F HTTP/1.1\r\nHost: h\r\n\r\n", "https://h/%41%2F"},
      {"OPTIONS /o HTTP/1.1\r\nhost: h:1\r\n\r\n", "https://h:1/o"},
      {"GET /old HTTP/1.0\n\n", "https:///old"},
      // The target's own authority wins over the Host header.
      {"POST http://other:81/p?q=2 HTTP/1.1\r\nHost: h\r\n\r\n", "https://other:81/p?q=2"},
  };
  for (const Case& c : cases) {
    // The first size delivers the input in a few large reads. With one byte at a time, the empty
    // line that ends the head is split across reads, so its search has to step back over bytes
    // already seen.
    for (size_t chunk : {std::numeric_limits<size_t>::max(), size_t{1}}) {
      Outcome out = ReadThrough(c.input, 0, chunk);
      EXPECT_EQ(out.written, "HTTP/1.0 308 Permanent Redirect\r\nLocation: " + c.location + "\r\n\r\n")
          << c.input << " chunk " << chunk;
      EXPECT_EQ(out.err.message(), "redirected HTTP request on HTTPS port") << c.input;
      EXPECT_EQ(out.read, "") << c.input;
    }
  }
}

// Input that ends within the first five bytes fails with the bare EOF, because the peek has not
// yet decided on HTTP. Once a request beginning is recognized, errors carry the "couldn't read"
// text, with the EOF still to be found as the cause.
TEST(HTTPRedirectListenerWrapper, FailuresAnswerNothing) {
  const std::string head = "GET / HTTP/1.1\r\nHost: h\r\n\r\n";
  struct Case {
    std::string input;
    int64_t limit;
    bool fail_writes;
    std::string error;
    const ErrorKind* cause;
  } cases[] = {
      {"GET", 0, false, "EOF", &http::kEOF},
      {"", 0, false, "EOF", &http::kEOF},
      {"GET / HTTP/1.1\r\nHost: a", 0, false, "couldn't read HTTP request", &http::kEOF},
      {"GET /\r\n\r\n", 0, false, "couldn't read HTTP request", nullptr},
      {"GET / HTTP/9.1\r\n\r\n", 0, false, "couldn't read HTTP request", nullptr},
      {"GET / HTTP/1.1\r\nno colon\r\n\r\n", 0, false, "couldn't read HTTP request", nullptr},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 0, false, "couldn't read HTTP request", nullptr},
      // The limit covers the whole head, the read-ahead included.
      {head, static_cast<int64_t>(head.size()) - 1, false, "couldn't read HTTP request", nullptr},
      {"GET /" + std::string(2 << 20, 'a') + " HTTP/1.1\r\n\r\n", 0, false, "couldn't read HTTP request", nullptr},
      {head, 0, true, "couldn't write HTTP->HTTPS redirect", &http::kConnClosed},
  };
  for (const Case& c : cases) {
    // Small pieces make the head grow over several reads; the 2 MiB target, which exceeds the
    // default limit of 1 MiB, gets larger ones to keep the number of reads down.
    Outcome out = ReadThrough(c.input, c.limit, c.input.size() > 1000 ? 1000 : 7, c.fail_writes);
    const std::string what = c.input.substr(0, 40);
    EXPECT_EQ(out.err.message(), c.error) << what;
    // A null cause means that only the message is compared.
    if (c.cause) {
      EXPECT_TRUE(out.err.Is(*c.cause)) << what;
    }
    EXPECT_EQ(out.written, "") << what;
  }
  // Exactly at the limit the head still fits.
  Outcome out = ReadThrough(head, static_cast<int64_t>(head.size()));
  // The head is 27 bytes long: a limit of 27 passes, while 26 in the cases above fails.
  EXPECT_EQ(out.err.message(), "redirected HTTP request on HTTPS port");
}

TEST(HTTPRedirectListenerWrapper, OtherBytesPassUntouched) {
  // The explicit length of 11 is needed because the literal contains NUL bytes, at which a plain
  // conversion would stop.
  const std::string client_hello =
      std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(600, 'r');
  // Each input differs from the known beginnings within five bytes: another method, lower case, or
  // "GET h" in place of "GET /". The last is longer than the 4096 bytes read ahead, so its tail
  // comes straight from the inner connection after the replay.
  const std::string inputs[] = {
      client_hello,
      "DELETE /a HTTP/1.1\r\nHost: h\r\n\r\n",
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "get / HTTP/1.1\r\n\r\n",
      "GET http://h/ HTTP/1.1\r\n\r\n",
      std::string(10000, 'x'),  // more than the read-ahead
  };
  for (const std::string& in : inputs) {
    // With two bytes at a time the peek needs three reads, reaching 2, 4 and then 6 bytes.
    for (size_t chunk : {std::numeric_limits<size_t>::max(), size_t{2}}) {
      Outcome out = ReadThrough(in, 0, chunk);
      // Compared inside EXPECT_TRUE, so a failure prints only the first 20 bytes of the input.
      EXPECT_TRUE(out.read == in) << in.substr(0, 20) << " chunk " << chunk;
      EXPECT_TRUE(out.err.Is(http::kEOF)) << out.err;
      EXPECT_EQ(out.written, "");
    }
  }
}

TEST(ListenerWrappers, OrvakfileFormsReadNothing) {
  Register();
  for (const char* id : {"orvak.listeners.tls", "orvak.listeners.http_redirect"}) {
    auto tokens = orvakconfig::orvakfile::Tokenize("wrapper\nnext", "Testfile");
    ASSERT_TRUE(tokens) << tokens.error();
    orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
    // Moves onto "wrapper", the token that stands for the module's name.
    ASSERT_TRUE(d.Next());
    auto mod = orvakconfig::orvakfile::UnmarshalModule(d, id);
    ASSERT_TRUE(mod) << id << ": " << mod.error();
    // The following token is still "next", which shows that unmarshaling consumed nothing.
    ASSERT_TRUE(d.Next());
    EXPECT_EQ(d.Val(), "next") << id;
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
