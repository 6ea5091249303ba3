#include "internal/sockets/sockets.h"

#include <gtest/gtest.h>

namespace orvak::internal::sockets {
namespace {

TEST(SplitUnixSocketPermissionsBits, Cases) {
  struct Case {
    std::string in;
    std::string path;
    uint32_t mode;
    std::string err;
  };
  const Case cases[] = {
      {"/run/app.sock", "/run/app.sock", 0200, ""},
      {"/run/app.sock|0222", "/run/app.sock", 0222, ""},
      {"/run/app.sock|777", "/run/app.sock", 0777, ""},
      {"@abstract|0600", "@abstract", 0600, ""},
      // Only the first bar splits; the rest must be octal digits.
      {"/a|0222|1", "", 0, "could not parse octal permission bits in /a|0222|1: parsing \"0222|1\": invalid syntax"},
      {"/a|9", "", 0, "could not parse octal permission bits in /a|9: parsing \"9\": invalid syntax"},
      {"/a|", "", 0, "could not parse octal permission bits in /a|: parsing \"\": invalid syntax"},
      {"/a|77777777777", "", 0,
       "could not parse octal permission bits in /a|77777777777: parsing \"77777777777\": value out of range"},
      {"/run/app.sock|0444", "", 0,
       "owner of the socket requires '-w-' (write, octal: '2') permissions at least; got 'r--' in "
       "/run/app.sock|0444"},
      {"/a|0577", "", 0,
       "owner of the socket requires '-w-' (write, octal: '2') permissions at least; got 'r-x' in /a|0577"},
  };
  for (const auto& c : cases) {
    auto r = SplitUnixSocketPermissionsBits(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->first, c.path) << c.in;
      EXPECT_EQ(r->second, c.mode) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(FileModeString, LsForm) {
  EXPECT_EQ(FileModeString(0222), "--w--w--w-");
  EXPECT_EQ(FileModeString(0754), "-rwxr-xr--");
  EXPECT_EQ(FileModeString(0), "----------");
}

TEST(ParseUint, BasesAndErrors) {
  struct Case {
    std::string in;
    int base;
    int bits;
    uint64_t want;
    std::string err;  // the reason after the quoted text
  };
  const Case cases[] = {
      {"65535", 10, 16, 65535, ""},
      {"65536", 10, 16, 0, "value out of range"},
      {"", 10, 16, 0, "invalid syntax"},
      {"-1", 10, 16, 0, "invalid syntax"},
      {"+1", 10, 16, 0, "invalid syntax"},
      {"0x10", 10, 16, 0, "invalid syntax"},  // no prefixes outside base 0
      {"1_0", 10, 16, 0, "invalid syntax"},
      {"3", 0, 64, 3, ""},
      {"0", 0, 64, 0, ""},
      {"0x1F", 0, 64, 31, ""},
      {"0o17", 0, 64, 15, ""},
      {"017", 0, 64, 15, ""},
      {"0b101", 0, 64, 5, ""},
      {"1_000", 0, 64, 1000, ""},
      {"0x_1", 0, 64, 1, ""},
      {"_1", 0, 64, 0, "invalid syntax"},
      {"1__0", 0, 64, 0, "invalid syntax"},
      {"1_", 0, 64, 0, "invalid syntax"},
      {"08", 0, 64, 0, "invalid syntax"},
      {"0x", 0, 64, 0, "invalid syntax"},
      {"abc", 0, 64, 0, "invalid syntax"},
      {"18446744073709551615", 0, 64, 18446744073709551615ull, ""},
      {"18446744073709551616", 0, 64, 0, "value out of range"},
  };
  for (const auto& c : cases) {
    auto r = ParseUint(c.in, c.base, c.bits);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in << " gave " << *r;
      EXPECT_EQ(r.error().message(), "parsing " + Quote(c.in) + ": " + c.err);
    }
  }
}

TEST(Quote, Escapes) {
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\x01"), R"("\n\x01")");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");  // valid UTF-8 stays
  EXPECT_EQ(Quote("\xFF"), R"("\xff")");
}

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
      {"[::1", "", "", "address [::1: missing ']' in address"},
      {"[::1]:80:90", "", "", "address [::1]:80:90: too many colons in address"},
      {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
      {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
      {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in << ": " << r.error();
      EXPECT_EQ(r->first, c.host) << c.in;
      EXPECT_EQ(r->second, c.port) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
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
      {"fe80::1%", false, false, false},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.in);
    ASSERT_EQ(ip.has_value(), c.valid) << c.in;
    if (!ip) continue;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.in;
    EXPECT_EQ(ip->IsUnspecified(), c.unspecified) << c.in;
  }
}

}  // namespace
}  // namespace orvak::internal::sockets
