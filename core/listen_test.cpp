#include "core/listen.h"

#include <gtest/gtest.h>

namespace orvak {
namespace {

TEST(ParseNetworkAddress, Forms) {
  struct Case {
    std::string in;
    std::string network, host;
    unsigned start, end;
    std::string printed;  // String() of the result
  };
  const Case cases[] = {
      {":2019", "tcp", "", 2019, 2019, ":2019"},
      {"localhost:2019", "tcp", "localhost", 2019, 2019, "localhost:2019"},
      {"localhost", "tcp", "localhost", 0, 0, "localhost:0"},
      {"localhost:", "tcp", "localhost", 0, 0, "localhost:0"},
      {"[::1]:443", "tcp", "::1", 443, 443, "[::1]:443"},
      {"::1", "tcp", "::1", 0, 0, "[::1]:0"},
      {"[::1]", "tcp", "::1", 0, 0, "[::1]:0"},
      {"UDP /:8000-8010", "udp", "", 8000, 8010, "udp/:8000-8010"},
      {"tcp6/[::]:80", "tcp6", "::", 80, 80, "tcp6/[::]:80"},
      {"tcp/Example.COM:80", "tcp", "Example.COM", 80, 80, "Example.COM:80"},  // hosts keep their case
      {"unix//run/app.sock", "unix", "/run/app.sock", 0, 0, "unix//run/app.sock"},
      {"unix//run/app.sock|0222", "unix", "/run/app.sock|0222", 0, 0, "unix//run/app.sock|0222"},
      {"unixgram/@abstract", "unixgram", "@abstract", 0, 0, "unixgram/@abstract"},
      {"unix/rel/a:b/c", "unix", "rel/a:b/c", 0, 0, "unix/rel/a:b/c"},  // the path is taken whole
      {"fd/3", "fd", "3", 0, 0, "fd/3"},
      {"fdgram/0x10", "fdgram", "0x10", 0, 0, "fdgram/0x10"},
      {"udp/:0-65535", "udp", "", 0, 65535, "udp/:0-65535"},
  };
  for (const auto& c : cases) {
    auto na = ParseNetworkAddress(c.in);
    ASSERT_TRUE(na) << c.in << ": " << na.error();
    EXPECT_EQ(na->Network, c.network) << c.in;
    EXPECT_EQ(na->Host, c.host) << c.in;
    EXPECT_EQ(na->StartPort, c.start) << c.in;
    EXPECT_EQ(na->EndPort, c.end) << c.in;
    EXPECT_EQ(na->String(), c.printed) << c.in;
    // The printed form reads back as the same address.
    auto again = ParseNetworkAddress(na->String());
    ASSERT_TRUE(again) << na->String();
    EXPECT_EQ(*again, *na) << c.in;
  }
}

TEST(ParseNetworkAddress, Errors) {
  struct Case {
    std::string in, err;
  };
  const Case cases[] = {
      {"tcp/:8000-7999", "end port must not be less than start port"},
      {":65536", "invalid start port: parsing \"65536\": value out of range"},
      {":80-x", "invalid end port: parsing \"x\": invalid syntax"},
      {":-80", "invalid start port: parsing \"\": invalid syntax"},
      {":+80", "invalid start port: parsing \"+80\": invalid syntax"},
      {":0x50", "invalid start port: parsing \"0x50\": invalid syntax"},
      {"unix//run/app.sock|0444",
       "owner of the socket requires '-w-' (write, octal: '2') permissions at least; got 'r--' in "
       "/run/app.sock|0444"},
      {"unix//run/app.sock|9",
       "could not parse octal permission bits in /run/app.sock|9: parsing \"9\": invalid syntax"},
      // Both attempts of the split fail: both reasons, one per line.
      {"a]b", "address a]b: missing port in address\naddress a]b:0: unexpected ']' in address"},
      {"[::1]x", "address [::1]x: missing port in address\naddress [::1]x]:0: missing port in address"},
  };
  for (const auto& c : cases) {
    auto na = ParseNetworkAddress(c.in);
    ASSERT_FALSE(na) << c.in << " parsed as " << na->String();
    EXPECT_EQ(na.error().message(), c.err) << c.in;
  }
}

TEST(ParseNetworkAddress, Defaults) {
  auto dns = ParseNetworkAddressWithDefaults("8.8.8.8", "udp", 53);
  ASSERT_TRUE(dns);
  EXPECT_EQ(dns->String(), "udp/8.8.8.8:53");
  auto explicit_port = ParseNetworkAddressWithDefaults("tcp/8.8.8.8:853", "udp", 53);
  ASSERT_TRUE(explicit_port);
  EXPECT_EQ(explicit_port->String(), "8.8.8.8:853");
  // Unix sockets and descriptors have no ports to default.
  auto unix_addr = ParseNetworkAddressWithDefaults("unix//x.sock", "udp", 53);
  ASSERT_TRUE(unix_addr);
  EXPECT_EQ(unix_addr->StartPort, 0u);
}

TEST(SplitNetworkAddress, KeepsPortsAsText) {
  auto s = SplitNetworkAddress(" TCP4 /127.0.0.1:8000-8010");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->network, "tcp4");
  EXPECT_EQ(s->host, "127.0.0.1");
  EXPECT_EQ(s->port, "8000-8010");
  auto bare = SplitNetworkAddress("example.com");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->network, "");
  EXPECT_EQ(bare->port, "");
}

TEST(JoinNetworkAddress, Cases) {
  struct Case {
    std::string network, host, port, want;
  };
  const Case cases[] = {
      {"", "localhost", "80", "localhost:80"},
      {"udp", "", "53", "udp/:53"},
      {"tcp", "::1", "443", "tcp/[::1]:443"},
      {"", "::1", "", "::1"},  // no port, so no brackets
      {"tcp", "", "", "tcp/"},
      {"unix", "/run/a.sock|0222", "80", "unix//run/a.sock|0222"},
      {"fd", "3", "", "fd/3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(JoinNetworkAddress(c.network, c.host, c.port), c.want);
  }
}

TEST(NetworkAddress, PortRanges) {
  auto na = ParseNetworkAddress(":8000-8002");
  ASSERT_TRUE(na);
  EXPECT_EQ(na->PortRangeSize(), 3u);
  EXPECT_EQ(na->JoinHostPort(2), ":8002");
  std::vector<std::string> expanded;
  for (const auto& a : na->Expand()) expanded.push_back(a.String());
  EXPECT_EQ(expanded, (std::vector<std::string>{":8000", ":8001", ":8002"}));
  EXPECT_EQ(na->At(1).port(), "8001");

  NetworkAddress reversed{"tcp", "", 9000, 8999};
  EXPECT_EQ(reversed.PortRangeSize(), 0u);
  EXPECT_TRUE(reversed.Expand().empty());

  auto sock = ParseNetworkAddress("unix//run/app.sock|0222");
  ASSERT_TRUE(sock);
  EXPECT_EQ(sock->PortRangeSize(), 1u);
  EXPECT_EQ(sock->JoinHostPort(0), "/run/app.sock|0222");
  ASSERT_EQ(sock->Expand().size(), 1u);
  EXPECT_EQ(sock->Expand()[0], *sock);

  auto v6 = ParseNetworkAddress("::1");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->JoinHostPort(0), "[::1]:0");
}

TEST(NetworkAddress, LoopbackAndWildcard) {
  struct Case {
    std::string addr;
    bool loopback, wildcard;
  };
  const Case cases[] = {
      {":80", false, true},
      {"0.0.0.0:80", false, true},
      {"[::]:80", false, true},
      {"localhost:80", true, false},
      {"LOCALHOST:80", false, false},
      {"127.0.0.2:80", true, false},
      {"[::1]:80", true, false},
      {"[::ffff:127.0.0.1]:80", true, false},
      {"10.1.2.3:80", false, false},
      {"example.com:80", false, false},
      {"unix//run/app.sock", true, false},
      {"fd/3", true, false},
  };
  for (const auto& c : cases) {
    auto na = ParseNetworkAddress(c.addr);
    ASSERT_TRUE(na) << c.addr;
    EXPECT_EQ(na->isLoopback(), c.loopback) << c.addr;
    EXPECT_EQ(na->isWildcardInterface(), c.wildcard) << c.addr;
  }
  // A zoned unspecified address is a specific interface.
  EXPECT_FALSE((NetworkAddress{"tcp", "::%lo", 80, 80}).isWildcardInterface());
}

}  // namespace
}  // namespace orvak
