/*
 * Compares the formatter's output with exact expected text and checks properties that must hold
 * beyond single examples. One table feeds two tests: the first compares each result with its
 * golden text, the second formats the result again and expects no change. Separate tests cover the
 * indentation limit and run the lexer before and after formatting, to show that a new layout
 * leaves the tokens as they were.
 */
#include "orvakconfig/orvakfile/formatter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::orvakconfig::orvakfile {
namespace {

// The name appears in failure traces. The expected text includes the line break that ends every
// result, even that of empty input.
struct FormatCase {
  const char* name;
  std::string input;
  std::string want;
};

// A row added here must also be stable under a second pass. Some results look odd but follow from
// the state machine. A comment writes its own line break and up to two more may follow, so two
// blank lines can remain after it where other lines keep one. A nested closing brace still counts
// as a line start, so a token after it gets the tab of its level instead of a space. "{ }" opens a
// block because white space follows the brace, while "{}" stays one token.
const FormatCase kCases[] = {
    {"empty", "", "\n"},
    {"white space only", " \n\t\r\n ", "\n"},
    {"block", "name {\ntoken\n}", "name {\n\ttoken\n}\n"},
    {"indentation is redone", "  a   b\n      c {\n  d    e\n        }", "a b\nc {\n\td e\n}\n"},
    {"brace pulled up from its own line", "name\n{\ntoken\n}", "name {\n\ttoken\n}\n"},
    {"brace glued to the name", "name{\ntoken\n}", "name {\n\ttoken\n}\n"},
    {"block on one line", "name { token }", "name {\n\ttoken\n}\n"},
    {"empty block", "name { }", "name {\n}\n"},
    {"empty braces stay", "name {}", "name {}\n"},
    {"placeholders stay inside tokens", "respond {args[0]} {$HOST:x} a{b}c", "respond {args[0]} {$HOST:x} a{b}c\n"},
    {"one blank line between lines", "a\n\n\n\nb\nc", "a\n\nb\nc\n"},
    {"blank lines at block edges dropped", "a {\n\n\n\tb\n\n\n}", "a {\n\tb\n}\n"},
    {"two blank lines after a comment", "# c\n\n\n\nb", "# c\n\n\nb\n"},
    {"comments keep their text", "a {   # keep  this  \n  b # x  y\n}", "a {\n\t# keep  this  \n\tb # x  y\n}\n"},
    {"token after a top-level closing brace", "a {\n} b {\n}", "a {\n}\n\nb {\n}\n"},
    {"a brace right after a closing brace", "a {\n}\nb {\n}\n{\n}", "a {\n}\nb {\n}\n\n{\n}\n"},
    {"token after a nested closing brace", "x {\n\ta {\n\t} b\n}", "x {\n\ta {\n\t}\tb\n}\n"},
    {"double quotes keep their spacing", "dir \"a   b\"   c", "dir \"a   b\" c\n"},
    {"a quote inside a token opens nothing", "a\"b   c\"", "a\"b c\"\n"},
    {"back quotes copied across lines", "dir   `a\n   b`  c", "dir `a\n   b` c\n"},
    {"heredoc body verbatim", "x {\nrespond <<EOF\n  body  text\n\n    EOF   200\n}",
     "x {\n\trespond <<EOF\n  body  text\n\n    EOF 200\n}\n"},
    {"heredoc marker after other text", "a <<M\nq M b\nc", "a <<M\nq M b\nc\n"},
    {"not a heredoc marker", "a <<E!x\n  b", "a <<E!x\nb\n"},
    {"escaped heredoc opener", "a \\<<EOF\n  b", "a \\<<EOF\nb\n"},
    {"continued line", "a \\\n    b\nc", "a \\\n b\nc\n"},
    {"CR LF line ends", "a {\r\n\tb\r\n}\r\n", "a {\n\tb\n}\n"},
    {"invalid UTF-8", "a\xff", "a\xEF\xBF\xBD\n"},
    {"other unicode white space", "a\xC2\xA0\xC2\xA0" "b", "a b\n"},
    // Tokens that begin with "<", a backslash or a back quote are laid out like
    // any other token, so formatting never joins them to a neighbour.
    {"a lone less-than sign", "a < b\nc <\nd", "a < b\nc <\nd\n"},
    {"a token ending in less-than", "a< <b", "a< <b\n"},
    {"backslash token on its own line", "a\n\\b\n  \\c", "a\n\\b\n\\c\n"},
    {"back-quoted token on its own line", "a {\n`b c`\n  `d`\n}", "a {\n\t`b c`\n\t`d`\n}\n"},
    {"brace before a back-quoted token", "a { `b`\n}", "a {\n\t`b`\n}\n"},
    {"brace glued to a backslash", "a {\\x\nb", "a {\\x\nb\n"},
    {"continuation after a closing brace stays on its line", "a {\n} \\\n  b", "a {\n} \\\n b\n"},
    {"closing brace below an empty continued line", "a {\n\tb \\\n\n}", "a {\n\tb \\\n\n}\n"},
    {"backslash token below a closing brace", "a {\n}\n  \\x", "a {\n}\n\\x\n"},
    {"glued braces stay together", "a {{\n\tb\n}", "a {{\n\tb\n}\n"},
    {"a brace at the very end is kept", "a {", "a {\n"},
    {"brace after a placeholder opens a block", "{args[0]}{\nb\n}", "{args[0]} {\n\tb\n}\n"},
    {"glued closing braces after a placeholder", "a {\n\tb {x} c}}\n}", "a {\n\tb {x} c\n}\n}\n}\n"},
    {"heredoc opener token before a closing brace", "a {\n\tb <<E }\n", "a {\n\tb <<E \n}\n"},
    {"CR LF heredoc kept", "a <<E\r\n  x\r\n  E\r\nb", "a <<E\n  x\r\n  E\nb\n"},
    {"quote glued to a closing brace", "a {\n}\"x  y\"", "a {\n}\n\n\"x  y\"\n"},
};

TEST(Format, Golden) {
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Format(c.input), c.want);
  }
}

TEST(Format, Idempotent) {
  for (const FormatCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string once = Format(c.input);
    // Comparing with the first result, not with the expected text, keeps this check independent of
    // the golden strings.
    EXPECT_EQ(Format(once), once);
  }
}

TEST(Format, NestingStopsAtTenTabs) {
  std::string input;
  // The input has no indentation, so every tab in the result comes from the formatter.
  for (int i = 1; i <= 12; ++i) input += "b" + std::to_string(i) + " {\n";
  input += "x\n";
  for (int i = 0; i < 12; ++i) input += "}\n";
  std::string want;
  // b1 gets no tabs and b11 gets ten; b12 would get eleven but is held at ten, as is x below.
  for (int i = 1; i <= 12; ++i) want += std::string(std::min(i - 1, 10), '\t') + "b" + std::to_string(i) + " {\n";
  want += std::string(10, '\t') + "x\n";
  // The level stops counting at ten, so twelve closing braces meet a level of ten: the first ten
  // step down from nine tabs to none, and the last two stay at the margin.
  for (int tabs = 9; tabs >= 0; --tabs) want += std::string(tabs, '\t') + "}\n";
  want += "}\n}\n";
  EXPECT_EQ(Format(input), want);
}

// A realistic file whose layout is all wrong: formatting must not change
// what the lexer reads, token by token and line by line.
TEST(Format, KeepsTheTokens) {
  // Mixes what is easiest to damage: braces inside a comment, quoted runs with inner spaces, a
  // heredoc with an argument after its marker, a continued line, placeholders, and a block that
  // starts on the line of a closing brace.
  const std::string input =
      "{\n  debug\n    admin off }\n"
      "example.com   www.example.com {\n"
      "    # comment { with braces }\n"
      "  root * \"/srv/my site\"\n"
      "  header {\n      X-Thing `a  b`\n  -Server\n  }\n"
      "  respond <<HTML\n    <p>hi</p>\n    HTML 200\n"
      "  reverse_proxy a:1 \\\n       b:2\n"
      "  import snip {args[0]} {$X:y}\n"
      "} (snip) {\n  log\n}";
  const std::string out = Format(input);
  auto before = Tokenize(input, "f");
  auto after = Tokenize(out, "f");
  ASSERT_TRUE(before.has_value() && after.has_value());
  // Equal sizes are required before the loop, which uses one index for both lists.
  ASSERT_EQ(before->size(), after->size()) << out;
  for (size_t i = 0; i < before->size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ((*after)[i].Text, (*before)[i].Text);
    // Pairs with a closing brace are left out because formatting moves them on purpose: "off }" is
    // split over two lines, and "} (snip)" gets a blank line between. For the other pairs just the
    // presence of a line break is compared, since line numbers may shift.
    if (i > 0 && (*before)[i].Text != "}" && (*before)[i - 1].Text != "}") {
      EXPECT_EQ(isNextOnNewLine((*after)[i - 1], (*after)[i]), isNextOnNewLine((*before)[i - 1], (*before)[i]))
          << out;
    }
  }
}

}  // namespace
}  // namespace orvak::orvakconfig::orvakfile
