/*
 * Table tests for the number parser, the socket permission suffix, the mode text and the quoting.
 * In the two larger tables an empty err marks a success; otherwise the whole error message is
 * compared, since address errors quote these texts to users.
 */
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
  // The modes cover the default, a leading zero and none. The eleven sevens make 33 bits, one more
  // than the 32 allowed. 0444 and 0577 parse well but lack owner write.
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
      // The path must come back without the bar and the suffix.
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
  // No bits set still gives ten characters: the leading '-' and nine empty places.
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
  // 65535 and 65536 sit on either side of the 16-bit limit, and the two longest numbers do the
  // same for 64 bits. "08" fails because the leading 0 selects octal, and "0x" because nothing
  // follows the prefix. Underscores count only in base 0, so "1_0" fails in base 10 while "1_000"
  // passes in base 0.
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
      // The table holds only the reason; the prefix with the quoted input is the same for each
      // failure and is added here.
      EXPECT_EQ(r.error().message(), "parsing " + Quote(c.in) + ": " + c.err);
    }
  }
}

TEST(Quote, Escapes) {
  // The raw strings show the escapes just as they appear in the output.
  EXPECT_EQ(Quote("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Quote("\n\x01"), R"("\n\x01")");
  EXPECT_EQ(Quote("h\xC3\xA9"), "\"h\xC3\xA9\"");  // valid UTF-8 stays
  // A lone 0xFF byte is not valid UTF-8, so it must come out as a hex escape.
  EXPECT_EQ(Quote("\xFF"), R"("\xff")");
}

}  // namespace
}  // namespace orvak::internal::sockets
