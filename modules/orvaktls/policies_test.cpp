#include "modules/orvaktls/policies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::modules::orvaktls {
namespace {

using ::testing::HasSubstr;

TEST(HandshakeMatchers, ServerName) {
  MatchServerName m;
  m.assign({"a.example.com", "*.WILD.test", "{env.ORVAK_POLICIES_TEST_UNSET}"});
  struct Case {
    std::string sni;
    bool want;
  };
  const Case cases[] = {
      {"a.example.com", true},  {"A.Example.Com", true}, {"b.example.com", false},
      {"x.wild.test", true},    {"wild.test", false},    {"x.y.wild.test", false},
      // An unknown placeholder expands to nothing: only no SNI matches it.
      {"", true},
  };
  for (const Case& c : cases) {
    net::ClientHello hello;
    hello.server_name = c.sni;
    EXPECT_EQ(m.Match(hello, {}), c.want) << c.sni;
  }
  net::ClientHello none;
  EXPECT_FALSE(MatchServerName().Match(none, {})) << "an empty list matches nothing";
}

TEST(HandshakeMatchers, Addresses) {
  auto [ctx, cancel] = NewContext(Context());
  MatchRemoteIP remote;
  remote.ranges = {"10.0.0.0/8", "2001:db8::/32"};
  remote.not_ranges = {"10.1.2.3"};
  ASSERT_FALSE(remote.Provision(ctx));
  MatchRemoteIP any_remote;
  ASSERT_FALSE(any_remote.Provision(ctx));
  MatchLocalIP local;
  local.ranges = {"127.0.0.1"};
  ASSERT_FALSE(local.Provision(ctx));

  struct Case {
    const ConnectionMatcher& m;
    tolvane::HelloConn conn;
    bool want;
  };
  const Case cases[] = {
      {remote, {"", "10.9.9.9:5000"}, true},
      {remote, {"", "10.1.2.3:5000"}, false},  // excluded
      {remote, {"", "192.0.2.1:5000"}, false},
      {remote, {"", "[2001:db8::7]:443"}, true},
      {remote, {"", "not an address"}, false},
      {any_remote, {"", "192.0.2.1:5000"}, true},
      {any_remote, {"", "/run/sock"}, false},
      {local, {"127.0.0.1:443", "10.9.9.9:5000"}, true},
      {local, {"127.0.0.2:443", "10.9.9.9:5000"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.m.Match(net::ClientHello{}, c.conn), c.want) << c.conn.LocalAddr << " " << c.conn.RemoteAddr;
  }
  cancel();
}

TEST(HandshakeMatchers, BadRangesFailProvisioning) {
  auto [ctx, cancel] = NewContext(Context());
  const std::pair<std::string, std::string> cases[] = {
      {"10.0.0.300", "invalid IP address: '10.0.0.300': "},
      {"10.0.0.0/33", "parsing CIDR expression: "},
  };
  for (const auto& [range, want] : cases) {
    MatchLocalIP m;
    m.ranges = {range};
    Error err = m.Provision(ctx);
    ASSERT_TRUE(err) << range;
    EXPECT_THAT(err.message(), HasSubstr(want));
  }
  cancel();
}

}  // namespace
}  // namespace orvak::modules::orvaktls
