// The cursor over a token list through which everything that reads Orvakfile
// text walks it: the parser over a whole file, and every directive parser
// over one directive. Its rules decide what an argument is (a token on the
// same line), what a block is (braces opened at the end of a line), and how
// errors name their location.
#pragma once

#include <any>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "orvakconfig/orvakfile/lexer.h"
#include "platform/base/error.h"

namespace orvak::orvakconfig::orvakfile {

class Segment;

// What ScalarVal gives: nothing (cursor off the list), an integer, a
// floating-point number, a boolean or the text.
using ScalarValue = std::variant<std::monostate, int64_t, double, bool, std::string>;

// Not safe for use by two threads at once.
class Dispenser {
 public:
  Dispenser() = default;
  explicit Dispenser(std::vector<orvakfile::Token> tokens) : tokens_(std::move(tokens)) {}

  // A dispenser over this one's NextSegment.
  Dispenser NewFromNextSegment();

  // ---- cursor movement ----
  // Advances one token unless the cursor is on the last one.
  bool Next();
  // Moves back one token; false when that leaves the list (or the cursor was
  // already before it).
  bool Prev();
  // Advances to the next token only when it is on the same line; never onto
  // a "{" (quoted or not).
  bool NextArg();
  // Advances to the next token only when it starts a new line.
  bool NextLine();
  // One step of a loop over a block opened at nesting `initial_nesting`
  // (normally Nesting() read before the loop); see the .cpp.
  bool NextBlock(int64_t initial_nesting);
  void Reset();

  // ---- the current token (the zero token when the cursor is off the list) ----
  const std::string& Val() const { return current().Text; }
  int64_t Line() const { return current().Line; }
  const std::string& File() const { return current().File; }
  orvakfile::Token Token() const { return current(); }
  // The text with its quote characters put back, for double- and
  // back-quoted tokens.
  std::string ValRaw() const;
  // A bare token's text as an integer, a float or a boolean when it reads as
  // one (in that order); else, and for quoted tokens, the text.
  ScalarValue ScalarVal() const;
  int64_t Nesting() const { return nesting_; }

  // ---- arguments (on the current line, never across a "{") ----
  // Fills each target with the next argument; false as soon as one is missing.
  bool Args(std::initializer_list<std::string*> targets);
  // Like Args, and also false when a further argument follows (which is left
  // unread).
  bool AllArgs(std::initializer_list<std::string*> targets);
  int CountRemainingArgs();
  std::vector<std::string> RemainingArgs();
  std::vector<std::string> RemainingArgsRaw();
  std::vector<orvakfile::Token> RemainingArgsAsTokens();

  // The current token, its arguments and its block with the braces.
  Segment NextSegment();

  // ---- editing ----
  // Removes the current token and moves back one.
  const std::vector<orvakfile::Token>& Delete();
  // Removes the n tokens ending at the cursor and moves back n; nothing
  // changes unless there are that many.
  const std::vector<orvakfile::Token>& DeleteN(int n);

  // ---- side values stored by callers ----
  void SetContext(const std::string& key, std::any value);
  // Empty when nothing is stored under the key.
  std::any GetContext(const std::string& key) const;
  // The stored value when it is a string, else "".
  std::string GetContextString(const std::string& key) const;

  // ---- errors, located at the current token ----
  // "unexpected token '{', expecting argument", or the wrong-argument-count
  // message naming the current text.
  Error ArgErr() const;
  // A complete message of its own, not wrapped.
  Error SyntaxErr(std::string_view expected) const;
  Error EOFErr() const;
  Error Err(std::string message) const;
  // Formats the message; an Error among the arguments stays reachable as
  // the cause (Is/As see through).
  template <class... Args>
  Error Errf(fmt::format_string<Args...> format, Args&&... args) const {
    Error cause = FirstError(args...);
    std::string message = fmt::format(format, std::forward<Args>(args)...);
    return WrapErr(cause ? Error::Wrap(std::move(cause), std::move(message)) : Error::New(std::move(message)));
  }
  // The error's text followed by the current file and line, and the import
  // chain for imported tokens; `err` stays reachable as the cause.
  Error WrapErr(Error err) const;

  const std::vector<orvakfile::Token>& tokens() const { return tokens_; }

 private:
  friend class parser;

  const orvakfile::Token& current() const;
  bool onToken() const { return cursor_ >= 0 && cursor_ < static_cast<int64_t>(tokens_.size()); }
  bool nextOnSameLine();
  bool isNewLine() const;
  bool isNextOnNewLine() const;

  template <class... Args>
  static Error FirstError(const Args&... args) {
    Error found;
    auto take = [&found](const auto& a) {
      if constexpr (std::is_same_v<std::remove_cvref_t<decltype(a)>, Error>) {
        if (!found) found = a;
      }
    };
    (take(args), ...);
    return found;
  }

  std::vector<orvakfile::Token> tokens_;
  int64_t cursor_ = -1;
  int64_t nesting_ = 0;
  std::map<std::string, std::any> context_;
};

// A dispenser over `tokens`, before the first one.
inline Dispenser NewDispenser(std::vector<Token> tokens) { return Dispenser(std::move(tokens)); }

// The tokens of one directive: its own token, its arguments and, when it has
// a block, the block's tokens with every brace.
class Segment : public std::vector<Token> {
 public:
  using std::vector<Token>::vector;
  Segment() = default;
  explicit Segment(std::vector<Token> tokens) : std::vector<Token>(std::move(tokens)) {}

  // The first token's text, or "" for an empty segment.
  std::string Directive() const { return empty() ? std::string() : front().Text; }
};

}  // namespace orvak::orvakconfig::orvakfile
