// Text helpers shared by the function libraries.
#pragma once

#include <string>
#include <string_view>

namespace orvak::cel {

// Code points of UTF-8 text; invalid bytes become U+FFFD.
std::u32string DecodeUtf8(std::string_view s);
std::string EncodeUtf8(std::u32string_view s);
bool ValidUtf8(std::string_view s);
// The language's text form of a double.
std::string FormatDouble(double d);

}  // namespace orvak::cel
