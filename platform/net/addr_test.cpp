#include "platform/net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::net {
namespace {

using ::testing::HasSubstr;

TEST(SplitHostPort, Cases) {
  struct Case {
    std::string in;
    std::string host;
    std::string port;
    std::string err;
  };
  const Case cases[] = {
      {"localhost:80", "localhost", "80", ""},
      {":80", "", "80", ""},
      {"localhost:", "localhost", "", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%eth0]:443", "fe80::1%eth0", "443", ""},
      {"localhost", "", "", "address localhost: missing port in address"},
      {"[::1]", "", "", "address [::1]: missing port in address"},
      {"::1", "", "", "address ::1: too many colons in address"},
      {"::1:80", "", "", "address ::1:80: too many colons in address"},
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
      {"", "", "", "address : missing port in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    auto view = SplitHostView(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->host, c.host) << c.in;
      EXPECT_EQ(r->port, c.port) << c.in;
      ASSERT_TRUE(view) << c.in;
      EXPECT_EQ(*view, c.host) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
      EXPECT_FALSE(view) << c.in;
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
  EXPECT_EQ(JoinHostPort("h", "80"), "h:80");
  EXPECT_EQ(JoinHostPort("", "80"), ":80");
}

TEST(ParseIP, Classes) {
  struct Case {
    std::string in;
    bool valid;
    bool loopback;
    bool unspecified;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, false},        {"127.255.0.9", true, true, false},   {"::1", true, true, false},
      {"::ffff:127.0.0.1", true, true, false}, {"0.0.0.0", true, false, true},       {"::", true, false, true},
      {"::%eth0", true, false, false},  // a zoned address is not the unspecified one
      {"::ffff:0.0.0.0", true, false, false},  {"10.0.0.1", true, false, false},     {"fe80::1%2", true, false, false},
      {"localhost", false, false, false},      {"127.000.0.1", false, false, false}, {"1.2.3", false, false, false},
      {"fe80::1%", false, false, false},       {"1.2.3.4%eth0", false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.valid) << c.in;
    if (!ip) continue;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
  }
  auto zoned = ParseIP("fe80::1%eth0");
  ASSERT_TRUE(zoned);
  EXPECT_EQ(zoned->zone, "eth0");
  EXPECT_EQ(AddrString(*zoned), "fe80::1%eth0");
}

TEST(ParseAddr, CanonicalText) {
  struct Case {
    std::string in, want;  // empty want: refused
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},               // the first of equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longest run
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"010.0.0.1", ""},
      {"1.2.3", ""},
      {"fe80::1%eth0", ""},
      {"[::1]", ""},
      {"", ""},
      {"forwarded", ""},
  };
  for (const Case& c : cases) {
    std::optional<IPAddr> ip = ParseAddr(c.in);
    if (c.want.empty()) {
      EXPECT_FALSE(ip) << c.in;
    } else {
      ASSERT_TRUE(ip) << c.in;
      EXPECT_EQ(AddrString(*ip), c.want) << c.in;
    }
  }
}

TEST(IPPrefix, ParseAndContains) {
  struct Case {
    std::string prefix, ip;
    bool contains;
  } cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.0.0.9", true},  // bits past the length do not count
      {"127.0.0.1/8", "127.0.0.9", true},
      {"192.168.1.0/25", "192.168.1.127", true},
      {"192.168.1.0/25", "192.168.1.128", false},
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"203.0.113.7/32", "203.0.113.7", true},
      {"203.0.113.7/32", "203.0.113.6", false},
      {"0.0.0.0/0", "198.51.100.1", true},
      {"0.0.0.0/0", "::1", false},
      {"::/0", "2001:db8::1", true},
      {"::/0", "1.2.3.4", false},
      {"::ffff:0:0/96", "1.2.3.4", false},  // families never mix
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"2001:db8::/33", "2001:db8:7fff::1", true},
      {"2001:db8::/33", "2001:db8:8000::1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fc00::1", false},
      {"fe80::/10", "fe80::1%eth0", false},  // a zoned address is in no range
  };
  for (const Case& c : cases) {
    Result<IPPrefix> p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix << ": " << p.error();
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(p->Contains(*ip), c.contains) << c.prefix << " " << c.ip;
  }
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "x/8", "10.0.0.0/08", "10.0.0.0/-1", "10.0.0.0/",
                          "/8", "fe80::%eth0/64", "10.0.0.0/8/8", "10.0.0.0/ 8"}) {
    auto p = ParsePrefix(bad);
    ASSERT_FALSE(p) << bad;
    EXPECT_THAT(p.error().message(), HasSubstr(bad));
  }
  EXPECT_EQ(ParsePrefix("2001:DB8::/32")->String(), "2001:db8::/32");
  EXPECT_EQ(PrefixFrom(*ParseIP("fe80::1%eth0")).String(), "fe80::1/128");
}

TEST(Sockaddr, Text) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(8080);
  ::inet_pton(AF_INET, "127.0.0.1", &in.sin_addr);
  EXPECT_EQ(SockaddrString(reinterpret_cast<sockaddr*>(&in), sizeof in), "127.0.0.1:8080");
  EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&in)), 8080);

  sockaddr_in6 in6{};
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(443);
  ::inet_pton(AF_INET6, "::ffff:10.0.0.1", &in6.sin6_addr);
  EXPECT_EQ(SockaddrString(reinterpret_cast<sockaddr*>(&in6), sizeof in6), "10.0.0.1:443");  // mapped shown plain
  ::inet_pton(AF_INET6, "2001:db8::1", &in6.sin6_addr);
  EXPECT_EQ(SockaddrString(reinterpret_cast<sockaddr*>(&in6), sizeof in6), "[2001:db8::1]:443");

  sockaddr_un un{};
  un.sun_family = AF_UNIX;
  EXPECT_EQ(SockaddrString(reinterpret_cast<sockaddr*>(&un), sizeof(sa_family_t)), "@");
  std::strcpy(un.sun_path, "/run/x.sock");
  EXPECT_EQ(SockaddrString(reinterpret_cast<sockaddr*>(&un), sizeof un), "/run/x.sock");
  EXPECT_EQ(SockaddrPort(reinterpret_cast<sockaddr*>(&un)), 0);
}

}  // namespace
}  // namespace orvak::net
