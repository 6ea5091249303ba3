// The canonical layout of Orvakfile text: one tab per block level, one space
// between the tokens of a line, an opening brace at the end of the line that
// opens its block, a closing brace on a line of its own, at most one blank
// line in a row, and one line break at the end.
#pragma once

#include <string>
#include <string_view>

namespace orvak::orvakconfig::orvakfile {

// One pass over the text's characters with a small state machine; it does
// not lex, never fails and keeps no state between calls. Quoted runs,
// heredoc bodies and comments are copied verbatim.
std::string Format(std::string_view input);

}  // namespace orvak::orvakconfig::orvakfile
