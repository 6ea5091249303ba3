/*
 * Tests the lexer through Tokenize, and the line and import-chain rules of Token. The table cases
 * run through Lex, which reduces each token to its line, text and quote kind, so one comparison
 * checks all three. The error cases compare whole messages, line numbers included. The remaining
 * tests build or copy tokens directly to check isNextOnNewLine and the sharing of import chains.
 */
#include "orvakconfig/orvakfile/lexer.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::orvakconfig::orvakfile {
namespace {

struct Lexed {
  int64_t line;
  std::string text;
  // Defaults to a bare token, so the table spells out a quote kind just for quoted tokens and
  // heredocs.
  int32_t quote = 0;
  bool operator==(const Lexed&) const = default;
};

// Lets GoogleTest print readable tokens when two lists differ.
std::ostream& operator<<(std::ostream& os, const Lexed& l) {
  return os << "{" << l.line << ", \"" << l.text << "\", " << l.quote << "}";
}

std::vector<Lexed> Lex(std::string_view input) {
  auto tokens = Tokenize(input, "Testfile");
  // EXPECT rather than ASSERT, because ASSERT needs a function that returns void. On failure the
  // empty list below makes the caller's comparison fail as well, unless it wanted no tokens.
  EXPECT_TRUE(tokens.has_value()) << tokens.error();
  std::vector<Lexed> out;
  if (!tokens) return out;
  for (const Token& t : *tokens) {
    EXPECT_EQ(t.File, "Testfile");
    out.push_back({t.Line, t.Text, t.wasQuoted});
  }
  return out;
}

struct LexCase {
  const char* name;
  std::string input;
  std::vector<Lexed> want;
};

TEST(Tokenize, Table) {
  const LexCase cases[] = {
      {"words and lines", "host:123\n  dir arg1   arg2\n\n\tlast", {{1, "host:123"}, {2, "dir"}, {2, "arg1"}, {2, "arg2"}, {4, "last"}}},
      {"braces are ordinary tokens", "a {\n  b}\n}{ ,;", {{1, "a"}, {1, "{"}, {2, "b}"}, {3, "}{"}, {3, ",;"}}},
      {"double quotes keep spaces", "dir \"a b\"  c", {{1, "dir"}, {1, "a b", '"'}, {1, "c"}}},
      {"closing quote ends the token", "\"a\"b", {{1, "a", '"'}, {1, "b"}}},
      {"quote inside a bare token is text", "a\"b c\"", {{1, "a\"b"}, {1, "c\""}}},
      {"escapes inside double quotes", R"("a\"b\n\\c\{")", {{1, R"(a"b\n\\c\{)", '"'}}},
      {"escaped line feed inside quotes stays", "\"a\\\nb\" c", {{1, "a\\\nb", '"'}, {2, "c"}}},
      {"line feed inside quotes counts", "\"a\nb\"\nc", {{1, "a\nb", '"'}, {3, "c"}}},
      {"back quotes: no escapes", "`a\\`b` `x\ny` z", {{1, "a\\", '`'}, {1, "b`"}, {1, "x\ny", '`'}, {2, "z"}}},
      {"escapes outside quotes", R"(a\{ \b \<<END x\)", {{1, R"(a\{)"}, {1, R"(\b)"}, {1, "<<END"}, {1, "x"}}},
      {"empty quoted token", "a \"\" b", {{1, "a"}, {1, "", '"'}, {1, "b"}}},
      {"continuation joins lines", "a b \\\n  c\nd \\\ne \\\nf\ng",
       {{1, "a"}, {1, "b"}, {1, "c"}, {3, "d"}, {3, "e"}, {3, "f"}, {6, "g"}}},
      {"continuation right after a token", "a\\\nb\nc", {{1, "a"}, {1, "b"}, {3, "c"}}},
      {"comments", "# whole line\na # trailing\nb#not {$x}\n  #indented\nc", {{2, "a"}, {3, "b#not"}, {3, "{$x}"}, {5, "c"}}},
      {"backslash in a comment continues the line", "a # see \\ this\nb\nc", {{1, "a"}, {1, "b"}, {3, "c"}}},
      {"carriage returns", "a\r\nb\rc\r\n\"d\re\"", {{1, "a"}, {2, "bc"}, {3, "d\re", '"'}}},
      {"byte-order mark", "\xEF\xBB\xBF" "first", {{1, "first"}}},
      {"invalid UTF-8 reads as U+FFFD", "a\xFF" "b", {{1, "a\xEF\xBF\xBD" "b"}}},
      {"unicode white space separates", "a\xC2\xA0" "b\xE3\x80\x80" "c", {{1, "a"}, {1, "b"}, {1, "c"}}},
      {"open quote at the end is a bare token", "a \"b c", {{1, "a"}, {1, "b c"}}},
      {"only white space and comments", " \n\t# c\n  ", {}},
      {"heredoc", "a <<EOF\nline one\n  two\nEOF b\nc", {{1, "a"}, {1, "line one\n  two", '<'}, {4, "b"}, {5, "c"}}},
      {"heredoc with indented marker", "x <<END\n\t\ta\n\n\t\t  b\n\t\tEND\ny",
       {{1, "x"}, {1, "a\n\n  b", '<'}, {6, "y"}}},
      {"heredoc ending in a blank line keeps one line feed", "<<M\na\n\nM", {{1, "a\n", '<'}}},
      {"empty heredoc", "<<M\nM x", {{1, "", '<'}, {2, "x"}}},
      {"heredoc body is literal", "<<M\n\"q\" \\ # {$x}\nM", {{1, "\"q\" \\ # {$x}", '<'}}},
      {"heredoc ends inside a word", "<<END\nENDING x\ny", {{1, "", '<'}, {2, "ING"}, {2, "x"}, {3, "y"}}},
      {"heredoc with carriage returns", "<<M\r\n  a\r\n  M\r\nb", {{1, "a", '<'}, {4, "b"}}},
      {"heredoc opener followed by a space is a bare token", "<<EOF x\n<< y", {{1, "<<EOF"}, {1, "x"}, {2, "<<"}, {2, "y"}}},
      {"heredoc opener at the end of the input", "a <<EOF", {{1, "a"}, {1, "<<EOF"}}},
      {"heredoc opener then end of input", "a <<EOF\n", {{1, "a"}}},
  };
  for (const LexCase& c : cases) {
    // Names the row in a failure message, as the rows share one EXPECT line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Lex(c.input), c.want);
  }
}

TEST(Tokenize, HeredocKeepsItsMarker) {
  auto tokens = Tokenize("<<My-Marker_1\nx\nMy-Marker_1", "f");
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  ASSERT_EQ(tokens->size(), 1u);
  // The marker is kept without "<<", and covers the dash, the underscore and a digit that a marker
  // may hold besides letters.
  EXPECT_EQ((*tokens)[0].heredocMarker, "My-Marker_1");
  EXPECT_TRUE((*tokens)[0].Quoted());
  EXPECT_EQ((*tokens)[0].NumLineBreaks(), 2);  // the last line is the marker's: 1 + 2
}

TEST(Tokenize, Errors) {
  const struct {
    std::string input;
    std::string want;
  } cases[] = {
      {"a\n<<\nx",
       "missing opening heredoc marker on line #2; must contain only alpha-numeric characters, dashes and "
       "underscores; got empty string"},
      {"<<<END\nx\nEND", "too many '<' for heredoc on line #1; only use two, for example <<END"},
      {"a \\\n<<E!\n",
       "heredoc marker on line #1 must contain only alpha-numeric characters, dashes and underscores; got 'E!'"},
      {"<<E\tF\nx", "heredoc marker on line #1 must contain only alpha-numeric characters, dashes and underscores; got 'E\tF'"},
      {"x\n<<END\n\t\tok\n\tbad\n\t\tEND",
       "mismatched leading whitespace in heredoc <<END on line #4 [\tbad], expected whitespace [\t\t] to match the "
       "closing marker"},
      {"<<END\nab\r\n  END", "mismatched leading whitespace in heredoc <<END on line #2 [ab], expected whitespace [  ] to match the closing marker"},
      {"<<END\na\nb\n", "incomplete heredoc <<END on line #4, expected ending marker END"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto tokens = Tokenize(c.input, "f");
    ASSERT_FALSE(tokens.has_value());
    EXPECT_EQ(tokens.error().message(), c.want);
  }
  // Kept apart from the table because it also checks the error kind, which callers can test
  // without comparing the text.
  auto empty = Tokenize("", "f");
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "EOF");
  EXPECT_TRUE(empty.error().Is(kEOF));
}

TEST(IsNextOnNewLine, LinesFilesAndChains) {
  auto tokens = Tokenize("a b\nc <<H\n1\n2\nH d\ne \"x\ny\" f\ng", "f");
  ASSERT_TRUE(tokens.has_value()) << tokens.error();
  const std::vector<Token>& t = *tokens;
  ASSERT_EQ(t.size(), 9u);
  EXPECT_FALSE(isNextOnNewLine(t[0], t[1]));  // a b
  EXPECT_TRUE(isNextOnNewLine(t[1], t[2]));   // b / c
  EXPECT_FALSE(isNextOnNewLine(t[3], t[4]));  // a token after the closing marker is on the heredoc's line
  EXPECT_TRUE(isNextOnNewLine(t[4], t[5]));
  EXPECT_FALSE(isNextOnNewLine(t[6], t[7]));  // f follows the quoted token's last line
  EXPECT_TRUE(isNextOnNewLine(t[7], t[8]));

  Token other_file = t[1];
  other_file.File = "g";
  EXPECT_TRUE(isNextOnNewLine(t[0], other_file));
  Token imported = t[1];
  imported.AppendImport("f:1 (import)");
  EXPECT_TRUE(isNextOnNewLine(t[0], imported));
  // The two chains are separate objects with equal entries. This reaches the comparison by
  // content: equal chains count as the same place even when they are not shared.
  Token same_chain = t[0];
  same_chain.AppendImport("f:1 (import)");
  EXPECT_FALSE(isNextOnNewLine(same_chain, imported));
}

TEST(Token, CopiesShareTheChainCloneDoesNot) {
  Token t;
  t.AppendImport("a:1 (import)");
  Token copy = t;
  Token clone = t.Clone();
  // These two lines compare pointers, the next one compares entries: the clone has equal entries
  // in a chain of its own.
  EXPECT_EQ(copy.imports, t.imports);
  EXPECT_NE(clone.imports, t.imports);
  EXPECT_EQ(clone.Imports(), t.Imports());
  // Appending to the copy must leave the original with its single entry, although both shared one
  // chain until now.
  copy.AppendImport("b:2 (import)");
  EXPECT_EQ(t.Imports().size(), 1u);
  EXPECT_EQ(copy.Imports().size(), 2u);
}

}  // namespace
}  // namespace orvak::orvakconfig::orvakfile
