/*
 * Checks the handshake matchers and the custom certificate selector against tables of inputs and
 * expected results, without a network connection or a real handshake. The matcher tests build a
 * ClientHello or a pair of addresses by hand and call Match directly. The address matchers go
 * through Provision first, and malformed ranges must fail there. The selector tests decode each
 * policy from JSON, then run it over three generated certificates that differ in serial number and
 * tags.
 */
#include "modules/orvaktls/policies.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tolvane/certs_testing.h"

namespace orvak::modules::orvaktls {
namespace {

using ::testing::HasSubstr;

TEST(HandshakeMatchers, ServerName) {
  MatchServerName m;
  // Case is ignored on both sides, and the wildcard stands for exactly one label: x.wild.test
  // matches, while wild.test has too few labels and x.y.wild.test too many.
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
  // The empty server name matched the list above through its placeholder, so this result comes
  // from the list having no entries.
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
    // Held by reference, so the provisioned matchers above must outlive the table.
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
  // Without a slash the text is read as a single address, where 300 exceeds an octet's 255; with
  // one it is a CIDR, where 33 exceeds IPv4's 32 bits.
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

TEST(CustomCertSelection, FiltersThenChoosesByDefault) {
  auto make = [](long serial, std::vector<std::string> tags) {
    auto pem = tolvane::testing::MakeCert({.cn = "a.test", .dns = {"a.test"}, .serial = serial});
    auto c = tolvane::makeCertificate(pem.cert, pem.key);
    // The ASSERT macros return void, so they cannot be used in a lambda that returns a value.
    EXPECT_TRUE(c) << c.error();
    c->Tags = std::move(tags);
    return std::make_shared<const tolvane::Certificate>(std::move(*c));
  };
  auto one = make(1, {"x"});
  auto two = make(2, {"x", "y", "z"});
  auto three = make(300, {"y"});
  // Order matters: where several certificates pass, the expected one is the earliest. Tag y or z
  // admits both two and three, and two is wanted.
  const std::vector<std::shared_ptr<const tolvane::Certificate>> all = {one, two, three};

  auto policy = [](std::string_view json) {
    CustomCertSelectionPolicy p;
    Error err = json::Unmarshal(json, p);
    EXPECT_FALSE(err) << err;
    return p;
  };
  struct Case {
    const char* json;
    std::shared_ptr<const tolvane::Certificate> want;  // null: nothing matched
  };
  const Case cases[] = {
      {"{}", one},
      {R"({"serial_number":["300"]})", three},
      {R"({"serial_number":["0300","2"]})", two},
      {R"({"any_tag":["z","y"]})", two},
      {R"({"all_tags":["y","x"]})", two},
      {R"({"all_tags":["y"],"serial_number":["300"]})", three},
      {R"({"public_key_algorithm":"ECDSA"})", one},
      {R"({"public_key_algorithm":"rsa"})", nullptr},
      {R"({"subject_organization":["Example"]})", nullptr},
      {R"({"any_tag":["nope"]})", nullptr},
  };
  for (const Case& c : cases) {
    CustomCertSelector sel(policy(c.json));
    auto got = sel.SelectCertificate(net::ClientHello{}, all);
    if (!c.want) {
      ASSERT_FALSE(got) << c.json;
      EXPECT_EQ(got.error().message(), "no certificates matched custom selection policy");
      continue;
    }
    ASSERT_TRUE(got) << c.json << ": " << got.error();
    // Compares pointers: the selector must hand back the very object it was offered.
    EXPECT_EQ(*got, c.want) << c.json;
  }
}

}  // namespace
}  // namespace orvak::modules::orvaktls
