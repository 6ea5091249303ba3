#include "orvakconfig/orvakfile/formatter.h"

#include <algorithm>
#include <cstdint>
#include <deque>

#include "orvakconfig/orvakfile/runes.h"
#include "platform/base/runes.h"

namespace orvak::orvakconfig::orvakfile {

namespace {

constexpr int kMaxNesting = 10;

bool IsMarker(const std::u32string& marker) {
  if (marker.empty()) return false;
  return std::all_of(marker.begin(), marker.end(), [](char32_t c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

enum class Quote : uint8_t { kNone, kDouble, kBacktick, kBacktickInDouble };
enum class Heredoc : uint8_t { kNone, kOpening, kOpen };

// The state machine. Tokens are written as they are read; an opening brace
// is held back until the character after it shows whether it opens a block
// (white space follows) or belongs to its token (a placeholder, "{}").
class Formatter {
 public:
  explicit Formatter(size_t size_hint) { out_.reserve(size_hint + size_hint / 8 + 16); }

  void Feed(char32_t c);
  std::string Finish();

 private:
  void Write(char32_t c) {
    AppendRune(out_, c);
    last_ = c;
    closed_block_ = false;
    after_opener_ = false;
    continued_ = false;
  }
  // A line break that the layout makes: the next token starts a line.
  void NewLine() {
    // "<<name" ended by white space is a plain token; directly before a line
    // break it would open a heredoc, so the space that ended it stays.
    if (after_opener_) Write(' ');
    Write('\n');
    line_start_ = true;
  }
  void Tabs() {
    for (int i = 0; i < nesting_; ++i) Write('\t');
  }
  bool BraceWaiting() const { return pending_brace_ && !brace_written_; }

  // A "{" followed by white space opens a block: it goes to the end of the
  // line before, and the block's first token starts a new line.
  void OpenDeferredBlock();
  // What the layout puts before a token: the line breaks it keeps (at most
  // two), the indentation or one space, and a "{" that belongs to it. At the
  // top level, a token on the line of a closing brace moves two lines down.
  void BeginToken(bool space_before);
  // A token that starts after white space with a back quote or a backslash:
  // laid out like any other, so that it is never joined to its neighbours.
  void BeginTokenAfterSpace() {
    if (BraceWaiting()) OpenDeferredBlock();
    BeginToken(true);
  }
  // A "{" directly before this character starts the same token.
  void ContinueBraceToken() {
    if (BraceWaiting()) BeginToken(false);
  }
  void WriteInlineBrace() {
    if (BraceWaiting()) {
      Write('{');
      brace_written_ = true;
      line_start_ = false;
    }
  }
  // A "{" written inside a token keeps a "}" glued to the same token from
  // counting as a closing brace; the end of the token ends that.
  void EndInlineBrace() {
    if (pending_brace_ && brace_written_) pending_brace_ = false;
  }
  bool MarkerMatchesWindow() const {
    return window_.size() == marker_.size() + 1 && std::equal(marker_.begin(), marker_.end(), window_.begin());
  }

  std::string out_;
  char32_t last_ = 0;  // none yet
  // The last character written is a closing brace that ended a block.
  bool closed_block_ = false;
  // The last token written is "<<" and a marker, ended by white space.
  bool after_opener_ = false;
  // The last character written is the line feed of a continued line.
  bool continued_ = false;
  bool space_ = true;  // the start of the text counts as white space
  // The space flag was set again after a "<" that starts a token, so that a
  // second "<" can open a heredoc; no white space was actually read.
  bool lt_space_ = false;
  bool line_start_ = true;
  int line_breaks_ = 0;
  bool pending_brace_ = false;
  bool brace_written_ = false;
  // The space before a pending brace has been written.
  bool brace_space_written_ = false;
  // The pending brace directly follows another "{" of its token ("{{"), which
  // has been written: nothing goes between them.
  bool brace_glued_ = false;
  bool comment_ = false;
  bool escaped_ = false;
  Quote quote_ = Quote::kNone;
  Heredoc heredoc_ = Heredoc::kNone;
  // An escaped "<" was seen in the current token: it opens no heredoc.
  bool heredoc_escape_ = false;
  std::u32string marker_;
  // The last characters of the current heredoc body line, to find the marker.
  std::deque<char32_t> window_;
  int nesting_ = 0;
};

void Formatter::OpenDeferredBlock() {
  if (nesting_ == 0 && closed_block_) {
    NewLine();
    NewLine();
  }
  pending_brace_ = false;
  if (line_start_) {
    Tabs();
  } else if (!brace_space_written_ && !brace_glued_) {
    Write(' ');
  }
  Write('{');
  brace_written_ = true;
  NewLine();
  line_breaks_ = 0;
  if (nesting_ < kMaxNesting) ++nesting_;
}

void Formatter::BeginToken(bool space_before) {
  for (int i = std::min(line_breaks_, 2); i > 0; --i) NewLine();
  line_breaks_ = 0;
  if (line_start_) Tabs();
  if (nesting_ == 0 && closed_block_ && line_start_) {
    NewLine();
    NewLine();
  }
  if (!line_start_ && space_before) Write(' ');
  WriteInlineBrace();
}

void Formatter::Feed(char32_t c) {
  // "<<" at the start of a token, then a marker up to the line end.
  if (quote_ == Quote::kNone && heredoc_ == Heredoc::kNone && !heredoc_escape_ && space_ && lt_space_ &&
      last_ == '<' && c == '<') {
    Write(c);
    heredoc_ = Heredoc::kOpening;
    space_ = false;
    lt_space_ = false;
    return;
  }
  if (heredoc_ == Heredoc::kOpening) {
    // As in the lexer, a carriage return on the opening line is ignored, so
    // CR LF files keep their heredocs.
    if (c == '\r') return;
    if (c == '\n') {
      if (IsMarker(marker_)) {
        Write(c);
        heredoc_ = Heredoc::kOpen;
      } else {
        marker_.clear();
        heredoc_ = Heredoc::kNone;
        NewLine();
      }
      return;
    }
    if (!IsWhiteSpace(c)) {
      marker_.push_back(c);
      Write(c);
      return;
    }
    marker_.clear();
    heredoc_ = Heredoc::kNone;
    after_opener_ = true;
  } else if (heredoc_ == Heredoc::kOpen) {
    // The body ends where the marker, on one body line, is followed by white
    // space; everything before is copied as it is.
    window_.push_back(c);
    if (window_.size() > marker_.size() + 1) window_.pop_front();
    if (IsWhiteSpace(c) && MarkerMatchesWindow()) {
      marker_.clear();
      window_.clear();
      heredoc_ = Heredoc::kNone;
    } else {
      Write(c);
      if (c == '\n') window_.clear();
      return;
    }
  }

  if (lt_space_) {
    // The first character after a "<" that starts a token continues it.
    if (last_ == '<' && space_) space_ = false;
    lt_space_ = false;
  }

  if (comment_) {
    if (c == '\n') {
      comment_ = false;
      space_ = true;
      EndInlineBrace();
      NewLine();
    } else {
      Write(c);
    }
    return;
  }

  if (!escaped_ && c == '\\') {
    if (space_) {
      if (!BraceWaiting() && closed_block_ && line_breaks_ == 0) {
        // Stays on the line of a closing brace: a continuation backslash
        // there joins the next line to that brace's.
        Write(' ');
      } else {
        BeginTokenAfterSpace();
      }
      space_ = false;
    } else {
      ContinueBraceToken();
    }
    Write(c);
    line_start_ = false;
    escaped_ = true;
    return;
  }
  if (escaped_) {
    if (c == '<') heredoc_escape_ = true;
    Write(c);
    escaped_ = false;
    if (quote_ == Quote::kNone && c == '\n') {
      // A continued line still ends the token.
      continued_ = true;
      space_ = true;
      EndInlineBrace();
      heredoc_escape_ = false;
    }
    return;
  }

  if (c == '`') {
    switch (quote_) {
      case Quote::kBacktickInDouble: quote_ = Quote::kDouble; break;
      case Quote::kBacktick: quote_ = Quote::kNone; break;
      case Quote::kDouble: quote_ = Quote::kBacktickInDouble; break;
      case Quote::kNone: quote_ = Quote::kBacktick; break;
    }
  }
  if (quote_ == Quote::kDouble) {
    if (c == '"') quote_ = Quote::kNone;
    Write(c);
    return;
  }
  if (c == '"') {
    if (quote_ == Quote::kNone) {
      // A quote inside a token opens nothing. One glued to a closing brace
      // is moved off it, so it starts a token too.
      if (space_ || (line_start_ && !BraceWaiting())) quote_ = Quote::kDouble;
    } else if (quote_ == Quote::kBacktickInDouble) {
      quote_ = Quote::kNone;
    }
  }
  if (quote_ == Quote::kBacktick || quote_ == Quote::kBacktickInDouble) {
    if (c == '`') {  // the run's opening back quote
      if (space_) {
        BeginTokenAfterSpace();
      } else {
        ContinueBraceToken();
      }
      line_start_ = false;
    }
    Write(c);
    space_ = false;
    return;
  }

  if (IsWhiteSpace(c)) {
    space_ = true;
    EndInlineBrace();
    heredoc_escape_ = false;
    if (c == '\n') ++line_breaks_;
    return;
  }

  const bool space_before = space_;
  space_ = false;
  if (c == '#') comment_ = true;  // anywhere outside quotes, up to the line end

  if (BraceWaiting() && space_before) OpenDeferredBlock();

  if (c == '{') {
    const bool glued = BraceWaiting();
    ContinueBraceToken();  // a "{" glued to this one is part of the same token
    pending_brace_ = true;
    brace_glued_ = glued;
    brace_space_written_ = space_before && !line_start_ && line_breaks_ == 0;
    if (brace_space_written_) Write(' ');
    brace_written_ = false;
    return;
  }

  if (c == '}' && (space_before || !pending_brace_)) {
    // Below a continued line, a line break of its own keeps the brace off
    // the line that the continuation joins.
    if (last_ != '\n' || (continued_ && line_breaks_ > 0)) NewLine();
    if (nesting_ > 0) --nesting_;
    Tabs();
    Write(c);
    closed_block_ = true;
    line_breaks_ = 0;
    return;
  }

  BeginToken(space_before);
  if ((space_before || line_start_) && c == '<') {
    space_ = true;
    lt_space_ = true;
    heredoc_escape_ = false;  // this "<" starts a token of its own
  }
  Write(c);
  line_start_ = false;
}

std::string Formatter::Finish() {
  // A "{" that ends the text is its token's last character.
  ContinueBraceToken();
  const std::string_view trimmed = TrimUnicodeSpace(out_);
  std::string result;
  result.reserve(trimmed.size() + 1);
  result.append(trimmed);
  result.push_back('\n');
  return result;
}

}  // namespace

std::string Format(std::string_view input) {
  const std::string_view text = TrimUnicodeSpace(input);
  Formatter f(text.size());
  for (size_t i = 0; i < text.size();) {
    const Rune r = DecodeRune(text, i);
    i += r.len;
    f.Feed(r.c);
  }
  return f.Finish();
}

}  // namespace orvak::orvakconfig::orvakfile
