/*
 * Turns Orvakfile text into tokens in one forward pass. Tokenize loads the text, then calls next()
 * until it reports the end, moving each token out and stamping the file name on it. next() reads
 * rune by rune and switches between bare text, the two kinds of quotes, comments and heredocs,
 * whose bodies MarkerMatcher ends and finalizeHeredoc strips of their indent. line_ and
 * skipped_lines_ carry over from token to token and together give each one its starting line.
 */
#include "orvakconfig/orvakfile/lexer.h"

#include <algorithm>
#include <utility>

#include "orvakconfig/orvakfile/runes.h"

namespace orvak::orvakconfig::orvakfile {

namespace {

const std::vector<std::string>& EmptyChain() {
  static const std::vector<std::string> kEmpty;
  return kEmpty;
}

// Finds the end of a heredoc in one pass: the body ends as soon as the text
// read so far ends with the marker, wherever that happens.
class MarkerMatcher {
 public:
  // fail_[i] is the length of the longest proper prefix of the marker that also ends at i. For
  // "AAB" it is 0, 1, 0, so in "AAAB" the third A falls back from two matched bytes to one,
  // matches again, and the B completes the marker without rereading the text.
  explicit MarkerMatcher(std::string_view marker) : marker_(marker), fail_(marker.size(), 0) {
    for (size_t i = 1, k = 0; i < marker_.size(); ++i) {
      while (k > 0 && marker_[i] != marker_[k]) k = fail_[k - 1];
      if (marker_[i] == marker_[k]) ++k;
      fail_[i] = k;
    }
  }
  // Feeds the bytes just appended; true once the text ends with the marker.
  bool Feed(std::string_view bytes) {
    for (char b : bytes) {
      while (matched_ > 0 && marker_[matched_] != b) matched_ = fail_[matched_ - 1];
      if (marker_[matched_] == b) ++matched_;
      if (matched_ == marker_.size()) return true;
    }
    return false;
  }

 private:
  std::string marker_;
  std::vector<size_t> fail_;
  size_t matched_ = 0;
};

}  // namespace

int64_t Token::NumLineBreaks() const {
  int64_t n = std::count(Text.begin(), Text.end(), '\n');
  if (wasQuoted == '<') n += 2;
  return n;
}

Token Token::Clone() const {
  Token t = *this;
  if (imports) t.imports = std::make_shared<const std::vector<std::string>>(*imports);
  return t;
}

const std::vector<std::string>& Token::Imports() const { return imports ? *imports : EmptyChain(); }

void Token::AppendImport(std::string entry) {
  auto chain = std::make_shared<std::vector<std::string>>(Imports());
  chain->push_back(std::move(entry));
  imports = std::move(chain);
}

bool isNextOnNewLine(const Token& t1, const Token& t2) {
  if (t1.File != t2.File) return true;
  // Comparing the pointers first spares tokens that share a chain the comparison of its entries.
  if (t1.imports != t2.imports && t1.Imports() != t2.Imports()) return true;
  return t1.Line + t1.NumLineBreaks() < t2.Line;
}

Result<std::vector<Token>> Tokenize(std::string_view input, std::string_view filename) {
  lexer l;
  if (Error err = l.load(input)) return Fail(std::move(err));
  std::vector<Token> tokens;
  for (;;) {
    auto got = l.next();
    if (!got) return Fail(std::move(got.error()));
    if (!*got) return tokens;
    l.token().File = std::string(filename);
    tokens.push_back(std::move(l.token()));  // next() starts each token afresh
  }
}

Error lexer::load(std::string_view input) {
  input_ = input;
  pos_ = 0;
  line_ = 1;
  skipped_lines_ = 0;
  if (input_.empty()) return Error::Of(kEOF);
  // U+FEFF takes three bytes in UTF-8. An input of just this mark passes load and gives an empty
  // token list, unlike an input of zero bytes.
  if (DecodeRune(input_, 0).c == 0xFEFF) pos_ = 3;
  return Error();
}

Result<bool> lexer::next() {
  std::string val;
  bool quoted = false;
  bool btQuoted = false;
  bool escaped = false;
  bool comment = false;
  bool inHeredoc = false;
  bool heredocEscaped = false;
  std::string heredocMarker;
  MarkerMatcher closing("");

  auto finish = [&](int32_t quote) {
    token_.Text = std::move(val);
    token_.wasQuoted = quote;
    return true;
  };
  auto advanceLine = [&] {
    line_ += skipped_lines_ + 1;
    skipped_lines_ = 0;
  };

  while (pos_ < input_.size()) {
    const Rune rune = DecodeRune(input_, pos_);
    pos_ += rune.len;
    const char32_t ch = rune.c;

    // The opening line of a heredoc: "<<" and the marker, up to the line end.
    if (!quoted && !btQuoted && !inHeredoc && !heredocEscaped && val.size() >= 2 && val[0] == '<' &&
        val[1] == '<') {
      // A space shows that this is no heredoc, so "<<EOF x" gives the bare tokens "<<EOF" and "x".
      // A tab does not end the opener; it becomes part of the marker and fails the check at the
      // line end.
      if (ch == ' ') return finish(0);
      if (ch == '\r') continue;
      if (ch == '\n') {
        std::string marker = val.substr(2);
        if (marker.empty()) {
          return Fail(Errorf(
              "missing opening heredoc marker on line #{}; must contain only alpha-numeric characters, dashes and "
              "underscores; got empty string",
              line_));
        }
        if (val.starts_with("<<<")) {
          return Fail(Errorf("too many '<' for heredoc on line #{}; only use two, for example <<END", line_));
        }
        if (!IsHeredocMarker(marker)) {
          return Fail(Errorf(
              "heredoc marker on line #{} must contain only alpha-numeric characters, dashes and underscores; got "
              "'{}'",
              line_, marker));
        }
        // line_ stays on the opening line until the closing marker is found; the body's line feeds
        // are gathered in skipped_lines_ as well.
        ++skipped_lines_;
        val.clear();
        inHeredoc = true;
        heredocMarker = std::move(marker);
        closing = MarkerMatcher(heredocMarker);
        continue;
      }
      AppendRune(val, ch);
      continue;
    }

    if (inHeredoc) {
      const size_t before = val.size();
      AppendRune(val, ch);
      if (ch == '\n') ++skipped_lines_;
      // Just the bytes of the current rune are fed, since the matcher remembers how much of the
      // marker the earlier ones matched. What follows the marker is left for the next call:
      // "ENDING" closes a heredoc named END and leaves "ING".
      if (closing.Feed(std::string_view(val).substr(before))) {
        auto text = finalizeHeredoc(val, heredocMarker);
        if (!text) return Fail(std::move(text.error()));
        line_ += skipped_lines_;
        skipped_lines_ = 0;
        val = std::move(*text);
        token_.heredocMarker = std::move(heredocMarker);
        return finish('<');
      }
      continue;
    }

    // The backslash is held back until the next rune decides whether it stays in the text. A
    // second backslash falls through with the flag still set, so both are kept. Back quotes have
    // no escapes.
    if (ch == '\\' && !escaped && !btQuoted) {
      escaped = true;
      continue;
    }

    if (quoted) {
      if (escaped) {
        // Only the quote itself is unescaped; other escapes stay in the text.
        if (ch != '"') val.push_back('\\');
        escaped = false;
      } else if (ch == '"') {
        return finish('"');
      }
      if (ch == '\n') advanceLine();
      AppendRune(val, ch);
      continue;
    }

    if (btQuoted) {
      if (ch == '`') return finish('`');
      if (ch == '\n') advanceLine();
      AppendRune(val, ch);
      continue;
    }

    if (IsWhiteSpace(ch)) {
      // Outside quotes and heredocs a carriage return is dropped and separates nothing: "b\rc"
      // reads as "bc".
      if (ch == '\r') continue;
      if (ch == '\n') {
        if (escaped) {
          ++skipped_lines_;  // a continued line
        } else {
          advanceLine();
        }
        comment = false;
        escaped = false;
      }
      if (!val.empty()) return finish(0);
      continue;
    }

    // A '#' starts a comment just at the beginning of a token; "b#not" is plain text.
    if (ch == '#' && val.empty()) {
      comment = true;
      continue;
    }
    if (comment) continue;

    if (val.empty()) {
      // The line is taken at the first character because line_ may move on before the token is
      // finished.
      token_ = Token{};
      token_.Line = line_;
      if (ch == '"') {
        quoted = true;
        continue;
      }
      if (ch == '`') {
        btQuoted = true;
        continue;
      }
    }

    if (escaped) {
      if (ch == '<') {
        heredocEscaped = true;  // "\<<" is text, never a heredoc opener
      } else {
        val.push_back('\\');
      }
      escaped = false;
    }
    AppendRune(val, ch);
  }

  // This test comes before the heredoc one, so an opener followed by no body at all ends the input
  // quietly. A quote still open here gives its text as a bare token.
  if (val.empty()) return false;
  if (inHeredoc) {
    return Fail(Errorf("incomplete heredoc <<{} on line #{}, expected ending marker {}", heredocMarker,
                       line_ + skipped_lines_, heredocMarker));
  }
  return finish(0);
}

Result<std::string> lexer::finalizeHeredoc(std::string_view body, std::string_view marker) const {
  const size_t last_lf = body.rfind('\n');
  const size_t indent_start = last_lf == std::string_view::npos ? 0 : last_lf + 1;
  // The indent is what stands between the last line feed and the marker. The subtraction cannot
  // wrap, because `body` ends with the marker and a marker holds no line feed.
  const std::string_view indent = body.substr(indent_start, body.size() - marker.size() - indent_start);
  // With the marker on the first body line there is no content: the text is empty.
  if (last_lf == std::string_view::npos) return std::string();

  std::string out;
  out.reserve(last_lf + 1);
  const std::string_view content = body.substr(0, last_lf + 1);
  int64_t index = 0;
  for (size_t start = 0; start < content.size(); ++index) {
    const size_t lf = content.find('\n', start);
    const std::string_view line = content.substr(start, lf - start);
    start = lf + 1;
    // Blank lines need no indent, so they may be shorter than it.
    if (line.empty() || line == "\r") {
      out.push_back('\n');
      continue;
    }
    if (!line.starts_with(indent)) {
      std::string_view shown = line;
      while (!shown.empty() && (shown.back() == '\r' || shown.back() == '\n')) shown.remove_suffix(1);
      return Fail(Errorf(
          "mismatched leading whitespace in heredoc <<{} on line #{} [{}], expected whitespace [{}] to match the "
          "closing marker",
          marker, token_.Line + 1 + index, shown, indent));
    }
    for (char c : line.substr(indent.size())) {
      if (c != '\r') out.push_back(c);
    }
    out.push_back('\n');
  }
  // The line feed before the closing marker is not part of the text. Just one is removed, so a
  // blank last line still leaves a line feed: "a", "", "M" gives "a\n".
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace orvak::orvakconfig::orvakfile
