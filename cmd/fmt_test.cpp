#include "cmd/fmt.h"

#include <gtest/gtest.h>

#include "orvakconfig/orvakfile/adapter.h"

namespace orvak::orvakcmd {
namespace {

TEST(LineDiff, MarksCommonRemovedAndAddedLines) {
  struct Case {
    const char* a;
    const char* b;
    const char* want;
  } cases[] = {
      {"x\ny\n", "x\ny\n", "  x\n  y\n  \n"},
      {"a {\nfoo\n}\n", "a {\n\tfoo\n}\n", "  a {\n- foo\n+ \tfoo\n  }\n  \n"},
      {"one\r\n", "one\n", "- one\r\n+ one\n  \n"},
      {"", "z\n", "+ z\n  \n"},
  };
  for (const auto& c : cases) EXPECT_EQ(LineDiff(c.a, c.b), c.want) << c.a;
}

TEST(FormattingDifference, FirstDifferingLineAfterCRLFNormalisation) {
  using orvakconfig::orvakfile::FormattingDifference;
  EXPECT_FALSE(FormattingDifference("f", "example.com {\n\trespond ok\n}\n"));
  EXPECT_FALSE(FormattingDifference("f", "example.com {\r\n\trespond ok\r\n}\r\n"));
  auto w = FormattingDifference("Orvakfile", "example.com {\n\trespond ok\n  }\n");
  ASSERT_TRUE(w);
  EXPECT_EQ(w->File, "Orvakfile");
  EXPECT_EQ(w->Line, 3);
  EXPECT_EQ(w->Message, "Orvakfile input is not formatted; run 'orvak fmt --overwrite' to fix inconsistencies");
}

}  // namespace
}  // namespace orvak::orvakcmd
