// Regular-expression replacement: compiling an RE2
// expression without logging, and replacing every match by a template that
// refers to submatches.
#pragma once

#include <re2/re2.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::regexp {

// The expression compiled; its error text when it does not compile.
Result<std::shared_ptr<const re2::RE2>> CompileRegexp(const std::string& pattern);

// Length of the UTF-8 sequence at `s[i]`; 1 for a byte that starts none.
size_t Utf8SequenceLength(std::string_view s, size_t i);

// A replacement template: literal text, and references to submatches
// written as $1, $name, ${1} or ${name}; "$$" is a dollar sign. Literal
// text is expanded with `expandText` here, once, so a placeholder's value
// is never read as a reference.
class RegexpTemplate {
 public:
  RegexpTemplate(std::string_view tmpl, const std::function<std::string(const std::string&)>& expandText);
  // Adds the template for one match; `sub` holds the match and its groups.
  void Append(std::string& out, const re2::RE2& re, const std::vector<re2::StringPiece>& sub) const;

 private:
  struct Piece {
    bool ref = false;
    std::string text;  // literal text, or the submatch number or name
  };
  std::vector<Piece> pieces;
};

// Every match of `re` in `input` replaced by the template. After an empty
// match the search moves on by one character, and an empty match right
// after the previous match does not count.
std::string RegexpReplaceAll(const re2::RE2& re, std::string_view input, const RegexpTemplate& tmpl);

}  // namespace orvak::regexp
