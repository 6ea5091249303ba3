// Quoting of arbitrary bytes for error messages: double quotes, with
// control characters, quotes, backslashes and invalid UTF-8 escaped, so a
// message shows exactly what was read.
#pragma once

#include <string>
#include <string_view>

namespace orvak {

std::string QuoteText(std::string_view text);

}  // namespace orvak
