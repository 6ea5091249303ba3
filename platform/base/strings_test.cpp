/*
 * Runs the three trimming functions over one table, so a row shows where their ideas of white
 * space differ. Lowering and splitting get direct checks of their edge cases.
 */
#include "platform/base/strings.h"

#include <gtest/gtest.h>

#include "platform/base/runes.h"
#include "platform/base/split.h"

namespace orvak {
namespace {

TEST(StringsTest, Trims) {
  struct Case {
    std::string_view in, space, blanks, unicode;
  } cases[] = {
      {"", "", "", ""},
      {" \t a b \t ", "a b", "a b", "a b"},
      {"\r\n\v\fx\f\v\n\r", "x", "\r\n\v\fx\f\v\n\r", "x"},
      {"\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "\xC2\xA0x\xE3\x80\x80", "x"},
      // An invalid byte is no white space, whichever reader sees it.
      {"\xC2 x \xA0", "\xC2 x \xA0", "\xC2 x \xA0", "\xC2 x \xA0"},
      {" \t\n", "", "\n", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimSpace(c.in), c.space) << c.in;
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
    EXPECT_EQ(TrimUnicodeSpace(c.in), c.unicode) << c.in;
  }
  // C3 84 is one non-ASCII capital letter; its bytes must pass through unchanged.
  EXPECT_EQ(ToLowerASCII("AbC-\xC3\x84"), "abc-\xC3\x84");
}

TEST(StringsTest, SplitAllKeepsEmptyPieces) {
  using V = std::vector<std::string_view>;
  // No separator still means one piece, here an empty one.
  EXPECT_EQ(SplitAll("", '$'), V{""});
  EXPECT_EQ(SplitAll("$a$$b", '$'), (V{"", "a", "", "b"}));
  EXPECT_EQ(SplitAll("a,", ','), (V{"a", ""}));
}

}  // namespace
}  // namespace orvak
