// Base64 of RFC 4648: the standard alphabet with padding or without, and
// the URL-safe alphabet without it (JOSE, ACME).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak {

std::string Base64Encode(std::string_view in);
std::string Base64URLEncode(std::string_view in);
// The standard alphabet without padding.
std::string Base64RawStdEncode(std::string_view in);

// Strict: URL-safe alphabet only, no padding, no white space, and no stray
// bits in the last character. Nullopt when the text is not such a form.
std::optional<std::string> Base64URLDecode(std::string_view in);

// Strict standard-alphabet forms: with its padding (Base64StdDecode) or
// without any (Base64RawStdDecode); stray bits in the last character are
// refused. The error names the first offending input byte.
Result<std::string> Base64StdDecode(std::string_view in);
Result<std::string> Base64RawStdDecode(std::string_view in);

}  // namespace orvak
