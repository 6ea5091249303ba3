/*
 * Replaces the matches of an RE2 pattern with a template that can refer to groups as $1, $name or
 * ${name}. The template is parsed once into text and reference pieces, with its text expanded at
 * that point; RegexpReplaceAll then walks the input and has Append write the pieces for each
 * accepted match.
 */
#include "platform/regexp/replace.h"

#include <algorithm>

namespace orvak::regexp {

namespace {

bool isWordByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

}  // namespace

Result<std::shared_ptr<const re2::RE2>> CompileRegexp(const std::string& pattern) {
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(pattern, opts);
  if (!re->ok()) return Fail(orvak::Error::New(re->error()));
  return re;
}

// Needs i < s.size(). A truncated or malformed sequence counts as one byte, so a caller stepping
// by the result moves on: E2 82 AC gives 3, a lone E2 at the end gives 1.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 1;
  if (i + n > s.size()) return 1;
  for (size_t k = 1; k < n; ++k) {
    if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return 1;
  }
  return n;
}

RegexpTemplate::RegexpTemplate(std::string_view tmpl,
                               const std::function<std::string(const std::string&)>& expandText) {
  std::string literal;
  auto flush = [&] {
    if (!literal.empty()) pieces.push_back({false, expandText(literal)});
    literal.clear();
  };
  // "a$$b${x}c$1" becomes text "a$b", reference x, text "c", reference 1. An unbraced name runs as
  // far as word bytes go, so "$1x" refers to "1x", not to group 1.
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl[i] != '$') {
      literal.push_back(tmpl[i++]);
      continue;
    }
    if (i + 1 < tmpl.size() && tmpl[i + 1] == '$') {
      // Through the expansion unchanged: a lone "$" means nothing to it.
      literal.push_back('$');
      i += 2;
      continue;
    }
    size_t start = i + 1;
    const bool braced = start < tmpl.size() && tmpl[start] == '{';
    if (braced) ++start;
    size_t end = start;
    while (end < tmpl.size() && isWordByte(tmpl[end])) ++end;
    if (end == start || (braced && (end >= tmpl.size() || tmpl[end] != '}'))) {
      // Not a reference: the dollar sign is text.
      literal.push_back('$');
      ++i;
      continue;
    }
    flush();
    pieces.push_back({true, std::string(tmpl.substr(start, end - start))});
    i = braced ? end + 1 : end;
  }
  flush();
}


// A reference to an unknown group, or to one that took no part in the match, adds nothing.
void RegexpTemplate::Append(std::string& out, const re2::RE2& re, const std::vector<re2::StringPiece>& sub) const {
  for (const Piece& p : pieces) {
    if (!p.ref) {
      out += p.text;
      continue;
    }
    int index = -1;
    if (std::all_of(p.text.begin(), p.text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      // Far beyond any group count: keeps the conversion in range.
      if (p.text.size() <= 6) index = std::stoi(p.text);
    } else {
      const auto& names = re.NamedCapturingGroups();
      auto it = names.find(p.text);
      if (it != names.end()) index = it->second;
    }
    if (index >= 0 && static_cast<size_t>(index) < sub.size() && sub[index].data() != nullptr) {
      out.append(sub[index].data(), sub[index].size());
    }
  }
}

std::string RegexpReplaceAll(const re2::RE2& re, std::string_view input, const RegexpTemplate& tmpl) {
  // RE2 cannot tell positions in a text without storage.
  static const char kEmpty[1] = {'\0'};
  const re2::StringPiece text(input.empty() ? kEmpty : input.data(), input.size());
  // Slot 0 holds the whole match, which is also what $0 inserts.
  std::vector<re2::StringPiece> sub(static_cast<size_t>(re.NumberOfCapturingGroups()) + 1);
  std::string out;
  size_t copied = 0;
  size_t pos = 0;
  int64_t prevEnd = -1;
  while (pos <= text.size()) {
    // Matching from `pos` within the full text, not on a substring, lets ^ and \b see what comes
    // before.
    if (!re.Match(text, pos, text.size(), re2::RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size()))) break;
    const size_t start = static_cast<size_t>(sub[0].data() - text.data());
    const size_t end = start + sub[0].size();
    bool accept = true;
    // An empty match right after the previous match is dropped. Replacing a* by X in "baaac" gives
    // "XbXcX": the empty match at 4, where "aaa" ended, is skipped.
    if (end == pos) {
      if (static_cast<int64_t>(start) == prevEnd) accept = false;
      // Steps over a whole UTF-8 character so that no replacement lands inside one; at the end of
      // the text, the extra 1 ends the loop.
      pos += pos < text.size() ? Utf8SequenceLength(input, pos) : 1;
    } else {
      pos = end;
    }
    prevEnd = static_cast<int64_t>(end);
    if (!accept) continue;
    out.append(input.substr(copied, start - copied));
    tmpl.Append(out, re, sub);
    copied = end;
  }
  out.append(input.substr(copied));
  return out;
}


}  // namespace orvak::regexp
