// Character-level helpers shared by the lexer and the formatter: both read
// their input as Unicode code points and agree on what white space is.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/base/runes.h"

namespace orvak::orvakconfig::orvakfile {

using orvak::AppendRune;
using orvak::DecodeRune;
using orvak::IsWhiteSpace;
using orvak::kReplacementChar;
using orvak::Rune;

// Whether `s` holds only white space (or nothing).
bool IsBlank(std::string_view s);

// Whether `s` is a valid heredoc marker: one or more ASCII letters, digits,
// dashes and underscores.
bool IsHeredocMarker(std::string_view s);

}  // namespace orvak::orvakconfig::orvakfile
