// Punycode (RFC 3492): the encoding behind "xn--" labels.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak {

// "punycode overflow": a label too long or with code points too large.
inline constexpr ErrorKind kPunycodeOverflow{"punycode overflow"};

// The Punycode of one label's code points, without the "xn--" prefix.
Result<std::string> PunycodeEncode(const std::u32string& in);

// A host name with each non-ASCII label in Punycode with the "xn--" prefix;
// no mapping or validation. Invalid UTF-8 is an error.
Result<std::string> HostToASCII(std::string_view host);

}  // namespace orvak
