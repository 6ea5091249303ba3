/*
 * Tests the parser for single range entries, then follows the static source from config text to
 * JSON, through loading as a module, to the list it hands out for a request.
 */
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

// An address gets the full prefix length, /32 or /128. A zone is dropped from an address but makes
// a prefix invalid, and a length with a leading zero, such as /08, is refused.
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
    // None of the expected prefixes contains a space and all the error texts do, so the space
    // selects the kind of check.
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
  // An Error converts to true when it holds a failure, so false means success here.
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
  // Six entries from private_ranges and the one written out.
  ASSERT_EQ(ranges->size(), 7u);
  // Compares the pointers, not the contents.
  EXPECT_EQ(ranges, source.GetIPRanges(r));  // shared, not copied
  std::vector<std::string> texts;
  for (const IPPrefix& p : *ranges) texts.push_back(p.String());
  EXPECT_EQ(texts[3], "127.0.0.1/8");
  EXPECT_EQ(texts[5], "::1/128");

  // One bad entry fails the whole module, even after a good one.
  auto bad = ctx.LoadModuleByID("http.ip_sources.static", R"({"ranges":["10.0.0.0/8","fe80::/10%eth0"]})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("parsing CIDR expression: 'fe80::/10%eth0'"));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
