// Tokens of Orvakfile text and the lexer that produces them. The lexer knows
// nothing of directives or blocks: braces are ordinary tokens. It decides
// where tokens begin and end, what their text is once quotes, escapes and
// heredocs are resolved, and on which line each one starts; line numbers
// are how arguments are told apart from the next directive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::orvakconfig::orvakfile {

// The lexer's error for an input of zero bytes; its text is "EOF".
inline constexpr ErrorKind kEOF{"EOF"};

// One token. A plain value: copies share the import chain, which is never
// changed in place (AppendImport makes a new one).
struct Token {
  // The file the token was read from: the name given to Tokenize, or an
  // imported file's absolute path.
  std::string File;
  // The import chain, oldest entry first; null for an empty chain.
  std::shared_ptr<const std::vector<std::string>> imports;
  // The line on which the token starts, from 1; a continued line keeps the
  // number of the line it continues.
  int64_t Line = 0;
  // The text with quotes, escapes and heredoc markers resolved.
  std::string Text;
  // How it was written: 0 bare, '"' or '`' quoted, '<' as a heredoc.
  int32_t wasQuoted = 0;
  // A heredoc's marker without the leading "<<".
  std::string heredocMarker;
  // The snippet whose definition the token belongs to.
  std::string snippetName;

  // Double-quoted, back-quoted or heredoc.
  bool Quoted() const { return wasQuoted > 0; }
  // Line feeds in Text, plus the two lines of a heredoc that Text leaves out
  // (its opening line and the line break before its closing marker).
  int64_t NumLineBreaks() const;
  // A copy with its own import chain.
  Token Clone() const;

  const std::vector<std::string>& Imports() const;
  // Replaces the chain by a copy of it with `entry` at the end; tokens
  // copied from this one keep the old chain.
  void AppendImport(std::string entry);
};

// The tokens of one file, each with File set to `filename`. An input of zero
// bytes fails with kEOF; no partial list comes with an error.
Result<std::vector<Token>> Tokenize(std::string_view input, std::string_view filename);

// Whether t2 starts on a later line than t1 ends. Tokens of different files
// or import chains are never on the same line.
bool isNextOnNewLine(const Token& t1, const Token& t2);

// Reads one file's tokens one at a time. Per-token state lives in next();
// the lexer itself only keeps the position and the line counters.
class lexer {
 public:
  // Prepares to read `input` (which must outlive the lexer) and skips a
  // leading byte-order mark.
  Error load(std::string_view input);
  // Reads the next token into token(); false at the end of the input.
  Result<bool> next();
  // The text of a heredoc whose body (everything after the opening line, up
  // to and including the closing marker) is `body`.
  Result<std::string> finalizeHeredoc(std::string_view body, std::string_view marker) const;

  Token& token() { return token_; }

 private:
  std::string_view input_;
  size_t pos_ = 0;
  Token token_;
  int64_t line_ = 1;
  // Line breaks consumed but not yet counted: continued lines and heredoc
  // lines, added once the token that spans them is done.
  int64_t skipped_lines_ = 0;
};

}  // namespace orvak::orvakconfig::orvakfile
