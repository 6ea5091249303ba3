#include "modules/orvakhttp/ip_sources.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(IPSources, AddressText) {
  struct Case {
    std::string in, want;  // empty want: refused
  } cases[] = {
      {"10.0.0.5", "10.0.0.5"},
      {"2001:0DB8:0:0:0:0:0:1", "2001:db8::1"},
      {"::1", "::1"},
      {"::", "::"},
      {"::ffff:1.2.3.4", "::ffff:1.2.3.4"},
      {"::1.2.3.4", "::102:304"},
      {"1:0:0:2:0:0:3:4", "1::2:0:0:3:4"},      // the first of equal runs
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},        // the longest run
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

TEST(IPSources, PrefixContains) {
  struct Case {
    std::string prefix, addr;
    bool want;
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.5", true},
      {"10.0.0.0/8", "11.0.0.5", false},
      {"127.0.0.1/8", "127.0.0.9", true},  // host bits ignored
      {"192.168.1.128/25", "192.168.1.200", true},
      {"192.168.1.128/25", "192.168.1.127", false},
      {"0.0.0.0/0", "203.0.113.1", true},
      {"0.0.0.0/0", "::1", false},
      {"::ffff:0:0/96", "1.2.3.4", false},  // families never mix
      {"10.0.0.0/8", "::ffff:10.0.0.1", false},
      {"fd00::/8", "fd12::1", true},
      {"fd00::/8", "fc00::1", false},
  };
  for (const Case& c : cases) {
    Result<IPPrefix> p = ParsePrefix(c.prefix);
    ASSERT_TRUE(p) << c.prefix << ": " << p.error();
    std::optional<IPAddr> ip = ParseAddr(c.addr);
    ASSERT_TRUE(ip) << c.addr;
    EXPECT_EQ(p->Contains(*ip), c.want) << c.prefix << " " << c.addr;
  }
}

TEST(IPSources, CIDRExpressions) {
  struct Case {
    std::string in, want;  // the prefix, or the start of the error
  } cases[] = {
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"10.0.0.1", "10.0.0.1/32"},
      {"::1", "::1/128"},
      {"fe80::1%eth0", "fe80::1/128"},  // the zone is dropped
      {"fe80::/10%eth0", "parsing CIDR expression: 'fe80::/10%eth0': "},
      {"10.0.0.0/33", "parsing CIDR expression: '10.0.0.0/33': "},
      {"10.0.0.0/08", "parsing CIDR expression: '10.0.0.0/08': "},
      {"10.0.0.0/", "parsing CIDR expression: '10.0.0.0/': "},
      {"::/129", "parsing CIDR expression: '::/129': "},
      {"private_ranges", "invalid IP address: 'private_ranges': "},
  };
  for (const Case& c : cases) {
    Result<IPPrefix> p = CIDRExpressionToPrefix(c.in);
    if (c.want.find(' ') == std::string::npos) {
      ASSERT_TRUE(p) << c.in << ": " << p.error();
      EXPECT_EQ(p->String(), c.want);
    } else {
      ASSERT_FALSE(p) << c.in;
      EXPECT_THAT(p.error().message(), StartsWith(c.want));
    }
  }
}

TEST(IPSources, StaticSource) {
  Register();
  auto tokens = orvakconfig::orvakfile::Tokenize("static private_ranges 192.0.2.0/24", "Testfile");
  ASSERT_TRUE(tokens);
  orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
  StaticIPRange from_text;
  ASSERT_FALSE(from_text.UnmarshalOrvakfile(d));
  json::Writer w;
  from_text.MarshalJSON(w);
  const std::string json_text = w.Take();
  EXPECT_EQ(json_text,
            R"({"ranges":["192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1","192.0.2.0/24"]})");

  // Loaded like a server's trusted_proxies: the same list for every request.
  Context ctx;
  auto mod = ctx.LoadModuleByID("http.ip_sources.static", json_text);
  ASSERT_TRUE(mod) << mod.error();
  const auto& source = dynamic_cast<const IPRangeSource&>(**mod);
  http::Request r = testing::NewRequest();
  IPRanges ranges = source.GetIPRanges(r);
  ASSERT_EQ(ranges->size(), 7u);
  EXPECT_EQ(ranges, source.GetIPRanges(r));  // shared, not copied
  std::vector<std::string> texts;
  for (const IPPrefix& p : *ranges) texts.push_back(p.String());
  EXPECT_EQ(texts[3], "127.0.0.1/8");
  EXPECT_EQ(texts[5], "::1/128");

  auto bad = ctx.LoadModuleByID("http.ip_sources.static", R"({"ranges":["10.0.0.0/8","fe80::/10%eth0"]})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("parsing CIDR expression: 'fe80::/10%eth0'"));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
