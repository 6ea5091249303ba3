/*
 * Checks how a request's client address is chosen, by running determineTrustedProxy over a table
 * of peers, header lines and proxy settings. Every case gets a fresh Server and a fresh request,
 * so no setting carries over from one row to the next. The rows cover the leftmost and strict
 * rules, header order, Unix-socket peers, and how peer addresses and header entries are parsed. A
 * final check outside the table passes no server at all.
 */
#include "modules/orvakhttp/client_ip.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler_test_util.h"

namespace orvak::modules::orvakhttp {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

TEST(ClientIP, DetermineTrustedProxy) {
  const std::vector<std::string> kProxies{"10.0.0.0/8"};
  struct Case {
    std::string name;
    std::string remote;
    Fields header;
    std::optional<std::vector<std::string>> trusted;  // the static source's ranges
    int strict = 0;
    bool unix_trusted = false;
    // The `{}` in most rows makes an empty optional, not an empty list; those rows rely on
    // X-Forwarded-For being read without being configured.
    std::optional<std::vector<std::string>> names;  // client_ip_headers
    bool want_trusted;
    // An empty string is expected when the peer does not parse, and for a Unix peer the server
    // does not trust. A trusted peer with no usable entry gets its own address back.
    std::string want_ip;
  } cases[] = {
      {"no source: the peer", "10.0.0.1:5", {{"X-Forwarded-For", "1.1.1.1"}}, std::nullopt, 0, false, {}, false,
       "10.0.0.1"},
      {"untrusted peer", "192.0.2.1:5", {{"X-Forwarded-For", "1.1.1.1"}}, kProxies, 0, false, {}, false, "192.0.2.1"},
      {"leftmost", "10.0.0.1:5", {{"X-Forwarded-For", "1.1.1.1, 10.0.0.2, 10.0.0.3"}}, kProxies, 0, false, {}, true,
       "1.1.1.1"},
      {"leftmost parseable, even a proxy", "10.0.0.1:5", {{"X-Forwarded-For", "bogus, 10.0.0.2, 10.0.0.3"}},
       kProxies, 0, false, {}, true, "10.0.0.2"},
      {"leftmost across field lines", "10.0.0.1:5",
       {{"X-Forwarded-For", "bogus"}, {"X-Forwarded-For", "3.3.3.3, 4.4.4.4"}}, kProxies, 0, false, {}, true,
       "3.3.3.3"},
      {"strict: rightmost untrusted", "10.0.0.1:5", {{"X-Forwarded-For", "1.1.1.1, 10.0.0.2, 10.0.0.3"}}, kProxies,
       1, false, {}, true, "1.1.1.1"},
      {"strict: an untrusted hop wins", "10.0.0.1:5", {{"X-Forwarded-For", "1.1.1.1, 10.0.0.2, 2.2.2.2"}},
       kProxies, 1, false, {}, true, "2.2.2.2"},
      {"strict across field lines", "10.0.0.1:5",
       {{"X-Forwarded-For", "1.1.1.1, 5.5.5.5"}, {"X-Forwarded-For", "10.0.0.2, bogus"}}, kProxies, 1, false, {},
       true, "5.5.5.5"},
      {"strict: all trusted", "10.0.0.1:5", {{"X-Forwarded-For", "10.0.0.2, bogus"}}, kProxies, 1, false, {}, true,
       "10.0.0.1"},
      {"no header", "10.0.0.1:5", {}, kProxies, 0, false, {}, true, "10.0.0.1"},
      {"port and blanks", "10.0.0.1:5", {{"X-Forwarded-For", " 1.1.1.1:443 , 2.2.2.2"}}, kProxies, 0, false, {},
       true, "1.1.1.1"},
      {"bracketed IPv6 with port", "10.0.0.1:5", {{"X-Forwarded-For", "[2001:db8::1]:80"}}, kProxies, 0, false, {},
       true, "2001:db8::1"},
      {"entry zone and canonical form", "10.0.0.1:5", {{"X-Forwarded-For", "FE80:0::1%eth0"}}, kProxies, 0, false,
       {}, true, "fe80::1"},
      {"peer zone", "[fe80::1%eth0]:5", {}, std::nullopt, 0, false, {}, false, "fe80::1"},
      {"no source: IPv4 edges", "255.255.255.255:5", {}, std::nullopt, 0, false, {}, false, "255.255.255.255"},
      {"no source: zero peer", "0.0.0.0:5", {}, std::nullopt, 0, false, {}, false, "0.0.0.0"},
      {"no source: part out of range", "1.2.3.256:5", {}, std::nullopt, 0, false, {}, false, ""},
      {"no source: five parts", "1.2.3.4.5:5", {}, std::nullopt, 0, false, {}, false, ""},
      {"no source: leading zero", "01.2.3.4:5", {}, std::nullopt, 0, false, {}, false, ""},
      {"no source: four digits", "1.2.3.1000:5", {}, std::nullopt, 0, false, {}, false, ""},
      {"no source: empty port", "1.2.3.4:", {}, std::nullopt, 0, false, {}, false, "1.2.3.4"},
      {"no source: port not a number", "1.2.3.4:ab", {}, std::nullopt, 0, false, {}, false, "1.2.3.4"},
      {"no source: IPv6 peer", "[::1]:5", {}, std::nullopt, 0, false, {}, false, "::1"},
      {"peer canonical form", "[2001:0db8::0001]:5", {}, std::nullopt, 0, false, {}, false, "2001:db8::1"},
      {"mapped peer, IPv4 range", "[::ffff:10.0.0.1]:5", {{"X-Forwarded-For", "1.1.1.1"}}, kProxies, 0, false, {},
       false, "::ffff:10.0.0.1"},
      {"peer without port", "10.0.0.1", {}, kProxies, 0, false, {}, false, ""},
      {"unix peer", "@", {}, std::nullopt, 0, true, {}, true, "@"},
      {"unix peer forwarded", "@", {{"X-Forwarded-For", "1.1.1.1, 10.0.0.2"}}, std::nullopt, 0, true, {}, true,
       "1.1.1.1"},
      {"unix strict with ranges", "@", {{"X-Forwarded-For", "1.1.1.1, 10.0.0.2"}}, kProxies, 1, true, {}, true,
       "1.1.1.1"},
      {"unix strict without source", "@", {{"X-Forwarded-For", "1.1.1.1, 10.0.0.2"}}, std::nullopt, 1, true, {},
       true, "10.0.0.2"},
      {"unix peer not trusted", "@", {{"X-Forwarded-For", "1.1.1.1"}}, kProxies, 0, false, {}, false, ""},
      {"strict: second header only when the first is spent", "10.0.0.1:5",
       {{"X-A", "10.0.0.2, bogus"}, {"X-B", "4.4.4.4"}}, kProxies, 1, false,
       std::vector<std::string>{"x-a", "X-B"}, true, "4.4.4.4"},
      {"strict: first header first", "10.0.0.1:5", {{"X-B", "4.4.4.4"}, {"X-A", "5.5.5.5"}}, kProxies, 1, false,
       std::vector<std::string>{"x-a", "X-B"}, true, "5.5.5.5"},
      {"leftmost: headers in configuration order", "10.0.0.1:5", {{"X-B", "4.4.4.4"}, {"X-A", "5.5.5.5"}}, kProxies,
       0, false, std::vector<std::string>{"X-A", "X-B"}, true, "5.5.5.5"},
      {"other header names only", "10.0.0.1:5", {{"X-Forwarded-For", "1.1.1.1"}}, kProxies, 0, false,
       std::vector<std::string>{"X-Real-IP"}, true, "10.0.0.1"},
  };
  for (const Case& c : cases) {
    Server s;
    // The ranges must be in place before Provision runs, and the source is attached only once that
    // succeeds. A failed assertion here ends the whole test, not just this row.
    if (c.trusted) {
      auto src = std::make_shared<StaticIPRange>();
      src->ranges = *c.trusted;
      Context ctx;
      ASSERT_FALSE(src->Provision(ctx));
      s.trustedProxies = src;
    }
    s.trusted_proxies_strict = c.strict;
    s.trusted_proxies_unix = c.unix_trusted;
    s.client_ip_headers = c.names;
    http::Request r = testing::NewRequest();
    r.remote_addr = c.remote;
    for (const auto& [k, v] : c.header) r.header.Add(k, v);
    auto [trusted, ip] = determineTrustedProxy(r, &s);
    EXPECT_EQ(trusted, c.want_trusted) << c.name;
    EXPECT_EQ(ip, c.want_ip) << c.name;
  }
  // The peer parses here, yet the address must still be empty. That differs from a server without
  // a source, where the same peer yields 10.0.0.1.
  http::Request r = testing::NewRequest();
  r.remote_addr = "10.0.0.1:5";
  EXPECT_EQ(determineTrustedProxy(r, nullptr), std::make_pair(false, std::string()));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
