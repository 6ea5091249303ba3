/*
 * Checks the remote_ip and client_ip matchers at three levels: whole modules loaded from JSON and
 * asked about a request, the functions that split ranges and addresses into prefix and zone, and
 * config text turned into JSON. The matching and provisioning cases load modules by ID through a
 * Context, so registration has to come first, which the fixture sees to. The config text cases
 * create a module without provisioning it, so a list that fails at load time can still be accepted
 * there.
 */
#include "modules/orvakhttp/ip_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include <fmt/format.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class IPMatchersTest : public ::testing::Test {
 protected:
  // Googletest runs this once before the first test of the suite, not before each one.
  static void SetUpTestSuite() { Register(); }
};

constexpr const char* kPrivate =
    R"(["192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1"])";

TEST_F(IPMatchersTest, Matching) {
  ::setenv("ORVAK_TEST_NET", "198.51.100.0/24", 1);
  // The cases pin these rules: a range with a zone needs the same zone on the address, a range
  // without one takes any zone, and IPv4 never matches its IPv4-mapped IPv6 form in either
  // direction. An address that cannot be parsed, or an empty list, gives false and not an error.
  struct Case {
    std::string id, ranges;  // the JSON list
    std::string address;     // the peer address, or the client_ip variable
    bool want;
  } cases[] = {
      {"remote_ip", R"(["10.0.0.0/8"])", "10.0.0.5:1234", true},
      {"remote_ip", R"(["10.0.0.5"])", "10.0.0.5:1234", true},
      {"remote_ip", R"(["10.0.0.6"])", "10.0.0.5:1234", false},
      {"remote_ip", R"(["10.0.0.6","10.0.0.5"])", "10.0.0.5", true},  // no port
      {"remote_ip", kPrivate, "127.0.0.9:1", true},
      {"remote_ip", kPrivate, "[fc00::1]:1", false},
      {"remote_ip", kPrivate, "[::1]:1", true},
      {"remote_ip", R"(["::ffff:0:0/96"])", "1.2.3.4:1", false},
      {"remote_ip", R"(["1.2.3.0/24"])", "[::ffff:1.2.3.4]:1", false},
      {"remote_ip", R"(["fe80::/10%eth0"])", "[fe80::1%eth0]:1", true},
      {"remote_ip", R"(["fe80::/10%eth0"])", "[fe80::1%eth1]:1", false},
      {"remote_ip", R"(["fe80::/10%eth0"])", "[fe80::1]:1", false},
      {"remote_ip", R"(["fe80::/10%eth1","fe80::/10%eth0"])", "[fe80::1%eth0]:1", true},
      {"remote_ip", R"(["fe80::/10"])", "[fe80::1%eth7]:1", true},  // no zone: any
      {"remote_ip", R"(["{env.ORVAK_TEST_NET}"])", "198.51.100.7:1", true},
      {"remote_ip", R"(["10.0.0.0/8"])", "not an address", false},
      {"remote_ip", "[]", "10.0.0.5:1", false},
      {"client_ip", R"(["10.0.0.0/8"])", "10.1.2.3", true},
      {"client_ip", R"(["10.0.0.0/8"])", "192.0.2.1", false},
      {"client_ip", R"(["fe80::/10%eth0"])", "fe80::1%eth0", true},
      {"client_ip", R"(["10.0.0.0/8"])", "", false},
      {"client_ip", "[]", "10.1.2.3", false},
  };
  for (const Case& c : cases) {
    Context ctx;
    // Doubled braces are literal braces to fmt, so the list [] becomes {"ranges":[]}.
    auto mod = ctx.LoadModuleByID("http.matchers." + c.id, fmt::format(R"({{"ranges":{}}})", c.ranges));
    ASSERT_TRUE(mod) << c.ranges << ": " << mod.error();
    http::Request r = testing::NewRequest();
    // The two matchers read different addresses: give each the other one
    // as a decoy.
    if (c.id == "remote_ip") {
      r.remote_addr = c.address;
      SetVar(r.ctx, "client_ip", "10.0.0.5");
    } else {
      // This address is outside the ranges of all client_ip cases, so reading it by mistake would
      // break those that want true.
      r.remote_addr = "192.0.2.200:9";
      SetVar(r.ctx, "client_ip", c.address);
    }
    Result<bool> got = dynamic_cast<RequestMatcherWithError&>(**mod).MatchWithError(r);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want) << c.id << " " << c.ranges << " " << c.address;
    // Both interfaces of the module have to agree; a cast to one it lacks would throw
    // std::bad_cast.
    EXPECT_EQ(dynamic_cast<RequestMatcher&>(**mod).Match(r), c.want);
  }
}

// Bad entries surface when the module is loaded, before any request. In the last case one good
// entry does not save the list, and the message quotes 'fe80::/x' because the zone is cut off
// before the prefix is parsed.
TEST_F(IPMatchersTest, ProvisionErrors) {
  struct Case {
    std::string id, ranges, error;
  } cases[] = {
      {"client_ip", R"(["forwarded"])", "invalid IP address: 'forwarded': "},
      {"remote_ip", R"(["private_ranges"])", "invalid IP address: 'private_ranges': "},
      {"remote_ip", R"(["10.0.0.0/33"])", "parsing CIDR expression '10.0.0.0/33': "},
      {"client_ip", R"(["10.0.0.1","fe80::/x%eth0"])", "parsing CIDR expression 'fe80::/x': "},
  };
  for (const Case& c : cases) {
    Context ctx;
    auto mod = ctx.LoadModuleByID("http.matchers." + c.id, fmt::format(R"({{"ranges":{}}})", c.ranges));
    ASSERT_FALSE(mod) << c.ranges;
    EXPECT_THAT(mod.error().message(), HasSubstr(c.error));
  }
}

TEST_F(IPMatchersTest, ParsedEntries) {
  // The two result lists run in parallel: zones[i] belongs to cidrs[i] and is empty when the entry
  // named none. Of "fe80::/10%eth0%junk" only the part between the percent signs is kept as the
  // zone, and a bare address becomes a prefix of full length.
  Result<CidrsZones> got = provisionCidrsZonesFromRanges({"10.0.0.0/8", "fe80::/10%eth0%junk", "::1"});
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->cidrs.size(), 3u);
  EXPECT_EQ(got->cidrs[1].String(), "fe80::/10");
  EXPECT_EQ(got->cidrs[2].String(), "::1/128");
  EXPECT_EQ(got->zones, (std::vector<std::string>{"", "eth0", ""}));

  Result<IPZone> ip = parseIPZoneFromString("[fe80::1%eth0]:443");
  ASSERT_TRUE(ip);
  EXPECT_EQ(AddrString(ip->addr), "fe80::1");
  EXPECT_EQ(ip->zone, "eth0");
  // A prefix holding the address with the wrong zone clears the zone flag.
  EXPECT_EQ(matchIPByCidrZones(ip->addr, "eth1", got->cidrs, got->zones), std::make_pair(false, false));
  EXPECT_EQ(matchIPByCidrZones(ip->addr, "eth0", got->cidrs, got->zones), std::make_pair(true, true));
  EXPECT_FALSE(parseIPZoneFromString("bogus:1"));
}

// Parses config text into a new module and returns the module's JSON. A failure to tokenize, to
// find the module or to unmarshal comes back as the error.
Result<std::string> FromOrvakfile(std::string_view id, std::string_view text) {
  auto tokens = orvakconfig::orvakfile::Tokenize(text, "Testfile");
  if (!tokens) return Fail(tokens.error());
  orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
  auto info = GetModule(id);
  if (!info) return Fail(info.error());
  std::unique_ptr<Module> m = info->New();
  if (orvak::Error err = dynamic_cast<orvakconfig::orvakfile::Unmarshaler&>(*m).UnmarshalOrvakfile(d)) {
    return Fail(err);
  }
  json::Writer w;
  dynamic_cast<JSONMarshaler&>(*m).MarshalJSON(w);
  return w.Take();
}

TEST_F(IPMatchersTest, OrvakfileForms) {
  // A std::string, not a literal, so that the cases can join it to literals with +.
  const std::string priv = R"("192.168.0.0/16","172.16.0.0/12","10.0.0.0/8","127.0.0.1/8","fd00::/8","::1")";
  // Several lines with the same matcher name fill one list in order, with private_ranges expanded
  // where it stands. A matcher without arguments gives {} because an empty list is left out.
  struct Case {
    std::string id, text, want;  // the JSON, or the start of the error text
  } cases[] = {
      {"http.matchers.remote_ip", "remote_ip 10.0.0.1 private_ranges\nremote_ip fe80::/10%eth0",
       R"({"ranges":["10.0.0.1",)" + priv + R"(,"fe80::/10%eth0"]})"},
      {"http.matchers.remote_ip", "remote_ip", "{}"},
      {"http.matchers.remote_ip", "remote_ip 10.0.0.1 forwarded",
       "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead"},
      {"http.matchers.remote_ip", "remote_ip 10.0.0.1 {\nx\n}", "malformed remote_ip matcher: blocks are not supported"},
      {"http.matchers.client_ip", "client_ip forwarded private_ranges", R"({"ranges":["forwarded",)" + priv + "]}"},
      {"http.matchers.client_ip", "client_ip 10.0.0.1 {\nx\n}", "malformed client_ip matcher: blocks are not supported"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = FromOrvakfile(c.id, c.text);
    // The opening brace tells the two kinds of expectation apart: none of the error texts begins
    // with one.
    if (c.want.starts_with("{")) {
      ASSERT_TRUE(got) << c.text << ": " << got.error();
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text << " gave " << *got;
      EXPECT_THAT(got.error().message(), StartsWith(c.want)) << c.text;
    }
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
