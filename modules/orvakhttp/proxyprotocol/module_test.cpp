/*
 * Checks the proxy protocol listener wrapper from its settings down to the bytes a wrapped
 * connection delivers. The policy's text and JSON forms come first, then the policy function that
 * Provision builds, called directly with made-up addresses. The last tests run WrapConn on an
 * in-memory peer inside an io_context and parse the config file form. Most tests are tables of
 * cases, with an empty or absent expected value standing for failure.
 */
#include "modules/orvakhttp/proxyprotocol/module.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "orvakconfig/orvakfile/lexer.h"
#include "platform/http/errors.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::proxyprotocol {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using RP = proxyproto::Policy;

// Names match in either case but are not trimmed, so "USE " with its trailing space is refused.
// The error message begins with the text exactly as given.
TEST(Policy, TextForm) {
  struct Case {
    std::string text;
    std::optional<Policy::Value> want;
  } cases[] = {
      {"IGNORE", Policy::IGNORE}, {"use", Policy::USE},   {"Reject", Policy::REJECT}, {"require", Policy::REQUIRE},
      {"sKiP", Policy::SKIP},     {"bogus", std::nullopt}, {"", std::nullopt},         {"USE ", std::nullopt},
  };
  for (const Case& c : cases) {
    // Starts from a value other than the default, so that parsing "IGNORE" has to change it to
    // pass.
    Policy p = Policy::SKIP;
    orvak::Error err = p.UnmarshalText(c.text);
    if (!c.want) {
      EXPECT_EQ(err.message(), c.text + " is invalid policy");
      EXPECT_TRUE(err.Is(kInvalidPolicy)) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err;
    EXPECT_EQ(p, *c.want) << c.text;
    // Whatever case was read, the encoded name is upper case: "sKiP" comes back as "SKIP".
    std::string upper = c.text;
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    EXPECT_EQ(p.MarshalText(), upper);
  }
}

// Decodes and encodes again. The timeout is read from "2s" but written as nanoseconds, 2000000000,
// and it precedes the policy because the output follows the field table, not the input.
TEST(Policy, JSONForm) {
  struct Case {
    std::string in;
    std::string out;  // re-encoded; empty when decoding fails
  } cases[] = {
      {R"({"fallback_policy":"require"})", R"({"fallback_policy":"REQUIRE"})"},
      {R"({"fallback_policy":"Skip","timeout":"2s"})", R"({"timeout":2000000000,"fallback_policy":"SKIP"})"},
      // The default is left out.
      {R"({"fallback_policy":"ignore"})", R"({})"},
      {R"({"fallback_policy":null})", R"({})"},
      {R"({"fallback_policy":"never"})", ""},
      {R"({"fallback_policy":3})", ""},
  };
  for (const Case& c : cases) {
    ListenerWrapper w;
    orvak::Error err = json::Unmarshal(c.in, w);
    if (c.out.empty()) {
      EXPECT_TRUE(err) << c.in;
      continue;
    }
    ASSERT_FALSE(err) << c.in << ": " << err;
    auto out = json::Marshal(w);
    ASSERT_TRUE(out) << out.error();
    EXPECT_EQ(*out, c.out) << c.in;
  }
  ListenerWrapper w;
  // The policy's own message must come through the JSON decoder with nothing added around it.
  EXPECT_EQ(json::Unmarshal(R"({"fallback_policy":"never"})", w).message(), "never is invalid policy");
}

// Builds a wrapper that is ready for use. The wrapper can be returned by value because its policy
// function holds copies of the ranges and does not point back into the object.
ListenerWrapper Provisioned(std::vector<std::string> allow, std::vector<std::string> deny, Policy fallback) {
  ListenerWrapper w;
  w.allow = std::move(allow);
  w.deny = std::move(deny);
  w.fallback_policy = fallback;
  Context ctx;
  orvak::Error err = w.Provision(ctx);
  // ASSERT_FALSE would not compile here, since gtest's fatal checks return without a value and
  // this function returns a wrapper.
  EXPECT_FALSE(err) << err;
  return w;
}

TEST(ListenerWrapper, PolicyFunction) {
  // Each denied range lies inside an allowed one, so the rejected rows show the precedence.
  // REQUIRE as the fallback cannot be confused with the results of the two lists.
  ListenerWrapper w =
      Provisioned({"10.0.0.0/8", "2001:db8::/32"}, {"10.9.0.0/16", "2001:db8:9::/48"}, Policy::REQUIRE);
  struct Case {
    std::string network, remote;
    std::optional<RP> want;  // none: the connection is refused
  } cases[] = {
      {"unix", "/run/orvak.sock", RP::kUse},
      {"unix", "@", RP::kUse},
      {"fd", "3", RP::kUse},
      {"tcp", "10.1.2.3:5000", RP::kUse},
      {"tcp", "[2001:db8::1]:443", RP::kUse},
      {"tcp", "[::ffff:10.1.2.3]:5000", RP::kUse},
      {"tcp", "10.9.1.1:5000", RP::kReject},  // deny wins over allow
      {"tcp", "[2001:db8:9::1]:1", RP::kReject},
      {"tcp", "192.0.2.1:5000", RP::kRequire},
      {"tcp", "[fe80::1%eth0]:80", RP::kRequire},
      {"tcp", "10.1.2.3", std::nullopt},
      {"tcp", "example.com:80", std::nullopt},
      {"tcp", "", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<RP> got = w.ReaderOptions().policy(c.network, c.remote);
    if (!c.want) {
      EXPECT_FALSE(got) << c.remote;
      continue;
    }
    ASSERT_TRUE(got) << c.remote << ": " << got.error();
    EXPECT_EQ(*got, *c.want) << c.network << " " << c.remote;
  }

  // Each fallback value reaches the reader as the policy of its name.
  const std::pair<Policy::Value, RP> fallbacks[] = {{Policy::IGNORE, RP::kIgnore},
                                                    {Policy::USE, RP::kUse},
                                                    {Policy::REJECT, RP::kReject},
                                                    {Policy::REQUIRE, RP::kRequire},
                                                    {Policy::SKIP, RP::kSkip}};
  for (const auto& [fallback, want] : fallbacks) {
    // With both lists empty, a TCP peer can only get the fallback.
    ListenerWrapper f = Provisioned({}, {}, fallback);
    EXPECT_EQ(f.ReaderOptions().policy("tcp", "192.0.2.1:1"), want) << Policy(fallback).MarshalText();
  }
}

TEST(ListenerWrapper, ProvisionFailures) {
  struct Case {
    std::vector<std::string> allow, deny;
    std::string error;
  } cases[] = {
      {{"10.0.0.0/8", "10.0.0.0/40"}, {}, "10.0.0.0/40"},
      {{}, {"nonsense"}, "nonsense"},
      {{"bad-allow"}, {"bad-deny"}, "bad-allow"},  // allow is parsed first
  };
  for (const Case& c : cases) {
    ListenerWrapper w;
    w.allow = c.allow;
    w.deny = c.deny;
    Context ctx;
    orvak::Error err = w.Provision(ctx);
    EXPECT_THAT(err.message(), HasSubstr(c.error));
  }
  ListenerWrapper w = Provisioned({}, {}, Policy::IGNORE);
  EXPECT_EQ(w.ReaderOptions().header_timeout, 0ns);  // the reader's default
  // Changing the field alone does nothing to the options already built; the second Provision makes
  // new ones with the 3s.
  w.timeout = Duration(3s);
  Context ctx;
  ASSERT_FALSE(w.Provision(ctx));
  EXPECT_EQ(w.ReaderOptions().header_timeout, 3s);
}

// A peer at a fixed address that sends fixed bytes and then ends.
class PeerConn final : public net::Conn {
 public:
  PeerConn(std::string remote, std::string input) : remote_(std::move(remote)), input_(std::move(input)) {}
  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    // Reports the end once the input is used up, which is how the read loop in the test below
    // stops.
    if (pos_ == input_.size()) co_return Fail(orvak::Error::Of(http::kEOF));
    // Hands out no more than the buffer holds: 71 bytes of input read through a 64-byte buffer
    // arrive as 64, then 7, then the end.
    const size_t n = std::min(buf.size(), input_.size() - pos_);
    std::copy_n(input_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  // Output is dropped and reported as written, as no case looks at it.
  Task<orvak::Error> Write(std::string_view) override { co_return orvak::Error(); }
  void Close() override {}
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return "192.0.2.200:80"; }
  std::string_view Network() const override { return "tcp"; }

 private:
  std::string remote_, input_;
  size_t pos_ = 0;
};

// The allowed peer's header replaces its address, and without a header it keeps its own. Under
// REJECT, the unlisted peer is refused only when it sends a header; its plain request still goes
// through under its own address.
TEST(ListenerWrapper, WrapsConnections) {
  ListenerWrapper w = Provisioned({"10.0.0.0/8"}, {}, Policy::REJECT);
  const std::string header = "PROXY TCP4 203.0.113.9 192.0.2.200 5000 80\r\n";
  const std::string request = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  struct Case {
    std::string peer, input;
    std::string remote;  // empty: refused
  } cases[] = {
      {"10.1.2.3:4000", header + request, "203.0.113.9:5000"},
      {"10.1.2.3:4000", request, "10.1.2.3:4000"},
      {"192.0.2.1:4000", header + request, ""},
      {"192.0.2.1:4000", request, "192.0.2.1:4000"},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    std::string remote, rest;
    bool refused = false;
    // The coroutine captures the locals by reference, so they have to outlive it; io.run() below
    // drives it to its end within the same loop pass.
    boost::asio::co_spawn(
        io,
        [&]() -> Task<void> {
          auto conn = co_await w.WrapConn(std::make_unique<PeerConn>(c.peer, c.input));
          if (!conn) {
            refused = true;
            co_return;
          }
          // Taken before any read here, so the address from the header must already be in place
          // when WrapConn returns.
          remote = (*conn)->RemoteAddr();
          char buf[64];
          for (;;) {
            auto n = co_await (*conn)->ReadSome(buf);
            if (!n) break;
            rest.append(buf, *n);
          }
        },
        [](std::exception_ptr e) {
          // Lets an exception from the coroutine leave io.run() and fail the test instead of being
          // lost.
          if (e) std::rethrow_exception(e);
        });
    io.run();
    // The first five bytes tell the cases apart in a failure message: "PROXY" with a header, "GET
    // /" without.
    EXPECT_EQ(refused, c.remote.empty()) << c.peer << " " << c.input.substr(0, 5);
    if (c.remote.empty()) continue;
    EXPECT_EQ(remote, c.remote) << c.peer;
    // The header must be consumed and the request delivered whole, including bytes the reader took
    // in while looking for a header.
    EXPECT_EQ(rest, request) << c.peer;
  }
}

TEST(ListenerWrapper, OrvakfileForm) {
  // Rows leave out trailing members to expect their defaults, so the bare directive must parse to
  // an untouched wrapper. Two allow lines must join into one list in order, and 1.5d must equal
  // 36h.
  struct Case {
    std::string text;
    std::string error;  // a part of the message; empty for success
    Duration timeout;
    std::vector<std::string> allow, deny;
    Policy fallback;
  } cases[] = {
      {"proxy_protocol", ""},
      {"proxy_protocol {\n timeout 2s\n allow 10.0.0.0/8 192.168.0.0/16\n allow ::1/128\n deny 10.9.0.0/16\n"
       " fallback_policy reject\n}",
       "",
       Duration(2s),
       {"10.0.0.0/8", "192.168.0.0/16", "::1/128"},
       {"10.9.0.0/16"},
       Policy::REJECT},
      {"proxy_protocol {\n timeout 1.5d\n}", "", Duration(36h)},
      {"proxy_protocol arg", "wrong argument count or unexpected line ending after 'arg'"},
      {"proxy_protocol arg {\n timeout 1s\n}", "wrong argument count or unexpected line ending after 'arg'"},
      {"proxy_protocol {\n timeout\n}", "wrong argument count or unexpected line ending after 'timeout'"},
      {"proxy_protocol {\n timeout 1s 2s\n}", "wrong argument count or unexpected line ending after '2s'"},
      {"proxy_protocol {\n timeout soon\n}", "parsing proxy_protocol timeout duration: "},
      {"proxy_protocol {\n fallback_policy maybe\n}", "maybe is invalid policy, at Testfile:2"},
      {"proxy_protocol {\n fallback_policy\n}", "wrong argument count"},
      {"proxy_protocol {\n fallback_policy use skip\n}", "wrong argument count"},
      {"proxy_protocol {\n trusted 10.0.0.0/8\n}", "wrong argument count or unexpected line ending after 'trusted'"},
  };
  for (const Case& c : cases) {
    // The file name given here shows up in errors: the bad policy on the block's second line is
    // reported at Testfile:2.
    auto tokens = orvakconfig::orvakfile::Tokenize(c.text, "Testfile");
    ASSERT_TRUE(tokens) << tokens.error();
    orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
    ListenerWrapper w;
    orvak::Error err = w.UnmarshalOrvakfile(d);
    if (!c.error.empty()) {
      EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err;
    EXPECT_EQ(w.timeout, c.timeout) << c.text;
    EXPECT_EQ(w.allow, c.allow) << c.text;
    EXPECT_EQ(w.deny, c.deny) << c.text;
    EXPECT_EQ(w.fallback_policy, c.fallback) << c.text;
  }
  // The policy error keeps its cause.
  auto tokens = orvakconfig::orvakfile::Tokenize("proxy_protocol {\n fallback_policy maybe\n}", "Testfile");
  orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
  ListenerWrapper w;
  // Adding the position to the message must not hide the original error from callers that test for
  // it with Is.
  EXPECT_TRUE(w.UnmarshalOrvakfile(d).Is(kInvalidPolicy));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::proxyprotocol
