// Base64 of RFC 4648: the standard alphabet with padding, and the URL-safe
// alphabet without it (JOSE, ACME).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvak {

std::string Base64Encode(std::string_view in);
std::string Base64URLEncode(std::string_view in);

// Strict: URL-safe alphabet only, no padding, no white space, and no stray
// bits in the last character. Nullopt when the text is not such a form.
std::optional<std::string> Base64URLDecode(std::string_view in);

}  // namespace orvak
