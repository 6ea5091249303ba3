/*
 * Drives a Dispenser over short token lists that the real lexer makes, and checks both what each
 * call returns and where it leaves the cursor. The cursor starts before the first token, so nearly
 * every test calls Next() before it reads anything. Later expectations depend on the position that
 * earlier calls left behind, so adding or reordering a call changes what the lines after it see.
 * Inputs with several lines matter because arguments, blocks and segments are bounded by line ends
 * and braces.
 */
#include "orvakconfig/orvakfile/dispenser.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::orvakconfig::orvakfile {
namespace {

// A lexer error is recorded as a failure but does not stop the test, which then runs on an empty
// dispenser. The error text is read only when the expectation fails.
Dispenser From(std::string_view input, std::string_view file = "Testfile") {
  auto tokens = Tokenize(input, file);
  EXPECT_TRUE(tokens.has_value()) << tokens.error();
  return Dispenser(tokens ? std::move(*tokens) : std::vector<Token>{});
}

std::vector<std::string> Texts(const std::vector<Token>& tokens) {
  std::vector<std::string> out;
  for (const Token& t : tokens) out.push_back(t.Text);
  return out;
}

TEST(Dispenser, CursorMovement) {
  Dispenser d = From("a b\nc");
  EXPECT_EQ(d.Val(), "");
  EXPECT_FALSE(d.Prev());
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "a");
  EXPECT_FALSE(d.Prev());  // back before the first token
  EXPECT_EQ(d.Val(), "");
  // The cursor is before the list again, so three steps pass a and b and reach c.
  EXPECT_TRUE(d.Next());
  EXPECT_TRUE(d.Next());
  EXPECT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "c");
  EXPECT_FALSE(d.Next());  // stays on the last token
  EXPECT_EQ(d.Val(), "c");
  EXPECT_EQ(d.Line(), 2);
  EXPECT_EQ(d.File(), "Testfile");
  d.Reset();
  EXPECT_EQ(d.Val(), "");

  Dispenser lines = From("a b\nc d\ne");
  std::vector<std::string> firsts;
  while (lines.NextLine()) firsts.push_back(lines.Val());
  // The first NextLine() goes from before the list onto a; the second refuses b and ends the loop
  // with the cursor still on a.
  EXPECT_EQ(firsts, (std::vector<std::string>{"a"}));  // b is on a's line
  // Moves to b, the last token of its line, from where NextLine() can reach c.
  lines.Next();
  EXPECT_TRUE(lines.NextLine());
  EXPECT_EQ(lines.Val(), "c");

  Dispenser empty;
  EXPECT_FALSE(empty.Next());
  EXPECT_FALSE(empty.NextArg());
  EXPECT_FALSE(empty.NextLine());
  EXPECT_EQ(empty.ScalarVal(), ScalarValue{});
}

TEST(Dispenser, Arguments) {
  Dispenser d = From("dir a b {\n  sub\n}\nnext x");
  EXPECT_TRUE(d.NextArg());  // onto the first token from before the list
  EXPECT_EQ(d.Val(), "dir");
  EXPECT_EQ(d.CountRemainingArgs(), 2);
  // Counting twice gives the same result because it leaves the cursor where it was.
  EXPECT_EQ(d.CountRemainingArgs(), 2);
  std::string one, two;
  // The target is filled before the surplus is noticed, and the cursor stays on a, so the next
  // NextArg() yields b.
  EXPECT_FALSE(d.AllArgs({&one}));  // a second argument follows, unread
  EXPECT_EQ(one, "a");
  EXPECT_TRUE(d.NextArg());
  EXPECT_EQ(d.Val(), "b");
  EXPECT_FALSE(d.NextArg());  // a "{" is never an argument
  EXPECT_EQ(d.Val(), "b");
  // From b this passes the brace on the same line and lands on the block's first token.
  EXPECT_TRUE(d.NextBlock(0));
  EXPECT_EQ(d.Val(), "sub");

  Dispenser e = From("dir a b\nnext");
  e.Next();
  // Three targets meet two arguments: the values found are stored, and the third target, which is
  // two again, keeps "b" because nothing is written for the absent argument.
  EXPECT_FALSE(e.Args({&one, &two, &two}));
  EXPECT_EQ(one, "a");
  EXPECT_EQ(two, "b");
  EXPECT_FALSE(e.NextArg());  // stops at the next line
  EXPECT_EQ(e.Val(), "b");
  EXPECT_TRUE(e.RemainingArgs().empty());

  Dispenser r = From("dir \"q 1\" `b` <<H\nx\nH plain\nnext");
  r.Next();
  // The raw form puts double and back quotes around the text again, but a heredoc yields just its
  // body. The word after the closing marker still counts as an argument of dir, although it stands
  // on a later line.
  EXPECT_EQ(r.RemainingArgsRaw(), (std::vector<std::string>{"\"q 1\"", "`b`", "x", "plain"}));
  // The raw read used up the arguments, so the cursor has to go back before they can be read as
  // tokens.
  r.Reset();
  r.Next();
  auto toks = r.RemainingArgsAsTokens();
  ASSERT_EQ(toks.size(), 4u);
  EXPECT_EQ(toks[0].wasQuoted, '"');

  Dispenser brace = From("{ a");
  EXPECT_FALSE(brace.NextArg());
  EXPECT_EQ(brace.Val(), "");
}

TEST(Dispenser, ScalarVal) {
  // The limits are the interesting rows: 9223372036854775807 is the largest int64_t, so one more
  // becomes a double, while 1e400 is too large for a double and stays text. 0x1p-2 is 1 times 2 to
  // the power -2, or 0.25, yet 0x10 has no exponent and stays a string. Quoted values are strings
  // whatever they look like.
  const struct {
    const char* input;
    ScalarValue want;
  } cases[] = {
      {"1", int64_t{1}},
      {"-42", int64_t{-42}},
      {"+7", int64_t{7}},
      {"9223372036854775807", int64_t{9223372036854775807}},
      {"9223372036854775808", 9223372036854775808.0},
      {"1.5", 1.5},
      {"1e3", 1000.0},
      {".5", 0.5},
      {"0x1p-2", 0.25},
      {"-Inf", -HUGE_VAL},
      {"true", true},
      {"F", false},
      {"0x10", std::string("0x10")},
      {"1e400", std::string("1e400")},
      {"yes", std::string("yes")},
      {"\"1\"", std::string("1")},
      {"`true`", std::string("true")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    Dispenser d = From(c.input);
    d.Next();
    EXPECT_EQ(d.ScalarVal(), c.want);
  }
  // NaN is not equal to itself, so it cannot be a row of the table above. The type is asserted
  // first because std::get would throw on another alternative.
  Dispenser nan = From("NaN");
  nan.Next();
  const ScalarValue v = nan.ScalarVal();
  ASSERT_TRUE(std::holds_alternative<double>(v));
  EXPECT_TRUE(std::isnan(std::get<double>(v)));
}

TEST(Dispenser, NextBlockWalksNestedBlocks) {
  Dispenser d = From("dir arg {\n  a 1\n  b {\n    c\n  }\n  d\n}\nafter");
  d.Next();
  // Called for its effect: the cursor moves onto arg, directly before the opening brace.
  d.RemainingArgs();
  std::vector<std::string> seen;
  const int64_t level = d.Nesting();
  while (d.NextBlock(level)) seen.push_back(d.Val());
  // The outer braces are not reported, but those of the inner block are, because the loop keeps
  // passing the outer level.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "1", "b", "{", "c", "}", "d"}));
  EXPECT_EQ(d.Val(), "}");
  EXPECT_EQ(d.Line(), 7);
  EXPECT_EQ(d.Nesting(), level);
  EXPECT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "after");
}

TEST(Dispenser, NextBlockNeedsTheBraceOnTheLine) {
  Dispenser d = From("dir\n{\n  a\n}");
  d.Next();
  // The brace is on the following line, so no block is entered and the cursor does not move.
  EXPECT_FALSE(d.NextBlock(0));
  EXPECT_EQ(d.Val(), "dir");

  Dispenser empty = From("dir {\n}\nx");
  empty.Next();
  EXPECT_FALSE(empty.NextBlock(0));
  EXPECT_EQ(empty.Val(), "}");  // left on the empty block's end
  EXPECT_EQ(empty.Nesting(), 0);

  Dispenser open = From("dir {\n a");
  open.Next();
  EXPECT_TRUE(open.NextBlock(0));
  EXPECT_FALSE(open.NextBlock(0));
  EXPECT_EQ(open.Nesting(), 1);  // left open: the level stays
}

TEST(Dispenser, NextSegment) {
  Dispenser d = From("first x\ndir a b {\n  sub 1 {\n    deep\n  }\n}\nlast");
  d.Next();
  d.Next();
  d.Next();
  ASSERT_EQ(d.Val(), "dir");
  Segment seg = d.NextSegment();
  EXPECT_EQ(Texts(seg), (std::vector<std::string>{"dir", "a", "b", "{", "sub", "1", "{", "deep", "}", "}"}));
  EXPECT_EQ(seg.Directive(), "dir");
  EXPECT_EQ(d.Val(), "}");
  EXPECT_EQ(d.Line(), 6);

  Dispenser e = From("dir {\n}\n");
  e.Next();
  // An empty block adds nothing to the segment, not even its braces.
  EXPECT_EQ(Texts(e.NextSegment()), (std::vector<std::string>{"dir"}));

  Dispenser f = From("a 1 2\nb");
  f.Next();
  Dispenser sub = f.NewFromNextSegment();
  EXPECT_EQ(Texts(sub.tokens()), (std::vector<std::string>{"a", "1", "2"}));
  // The new dispenser has its own cursor, which starts before the first token.
  EXPECT_EQ(sub.Val(), "");
  EXPECT_EQ(Segment().Directive(), "");
}

TEST(Dispenser, Delete) {
  Dispenser d = From("a b c d");
  d.Next();
  d.Next();
  // The cursor steps back from the deleted b to a, so the following Next() reads c instead of
  // skipping it.
  EXPECT_EQ(Texts(d.Delete()), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(d.Val(), "a");
  d.Next();
  d.Next();  // on d
  EXPECT_EQ(Texts(d.DeleteN(4)), (std::vector<std::string>{"a", "c", "d"}));  // too many: unchanged
  // Counts backwards from the cursor: d and the c before it go, which leaves the cursor on a.
  EXPECT_EQ(Texts(d.DeleteN(2)), (std::vector<std::string>{"a"}));
  EXPECT_EQ(d.Val(), "a");
}

TEST(Dispenser, Context) {
  Dispenser d;
  EXPECT_FALSE(d.GetContext("k").has_value());
  EXPECT_EQ(d.GetContextString("k"), "");
  d.SetContext("k", std::string("v"));
  d.SetContext("n", 5);
  EXPECT_EQ(d.GetContextString("k"), "v");
  // A value that is not a string reads as empty text, just like an unset key; the int is still
  // there for any_cast.
  EXPECT_EQ(d.GetContextString("n"), "");
  EXPECT_EQ(std::any_cast<int>(d.GetContext("n")), 5);
}

inline constexpr ErrorKind kCause{"cause"};

TEST(Dispenser, Errors) {
  Dispenser d = From("dir {\n}");
  d.Next();
  EXPECT_EQ(d.ArgErr().message(), "wrong argument count or unexpected line ending after 'dir', at Testfile:1");
  d.Next();
  // The wording depends on the current token: an opening brace is reported as unexpected, while
  // other text such as dir is taken as a directive with wrong arguments.
  EXPECT_EQ(d.ArgErr().message(), "unexpected token '{', expecting argument, at Testfile:1");
  EXPECT_EQ(d.EOFErr().message(), "unexpected EOF, at Testfile:1");
  // A syntax error prints the import chain even when it is empty, unlike the other messages here.
  EXPECT_EQ(d.SyntaxErr("}").message(),
            "syntax error: unexpected token '{', expecting '}', at Testfile:1 import chain: ['']");
  EXPECT_EQ(d.Err("plain").message(), "plain, at Testfile:1");

  Error cause = Error::Of(kCause);
  // The cause is formatted into the text and also stays attached, so Is() can still find its kind.
  Error e = d.Errf("bad {} value: {}", 3, cause);
  EXPECT_EQ(e.message(), "bad 3 value: cause, at Testfile:1");
  EXPECT_TRUE(e.Is(kCause));
  EXPECT_TRUE(d.WrapErr(cause).Is(kCause));

  auto tokens = Tokenize("x\n\ny", "/etc/sub.conf");
  ASSERT_TRUE(tokens.has_value());
  // The chain is set on the tokens before they move into the dispenser, and it is printed in the
  // order in which it was appended.
  for (Token& t : *tokens) {
    t.AppendImport("Orvakfile:3 (import)");
    t.AppendImport("/etc/mid.conf:9 (import snip)");
  }
  Dispenser imported(std::move(*tokens));
  imported.Next();
  imported.Next();
  EXPECT_EQ(imported.Err("oops").message(),
            "oops, at /etc/sub.conf:3 import chain ['Orvakfile:3 (import)','/etc/mid.conf:9 (import snip)']");
  EXPECT_EQ(imported.SyntaxErr("{").message(),
            "syntax error: unexpected token 'y', expecting '{', at /etc/sub.conf:3 import chain: "
            "['Orvakfile:3 (import)','/etc/mid.conf:9 (import snip)']");
}

}  // namespace
}  // namespace orvak::orvakconfig::orvakfile
