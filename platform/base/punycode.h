// Punycode (RFC 3492): the encoding behind "xn--" labels.
#pragma once

#include <string>

#include "platform/base/error.h"

namespace orvak {

// "punycode overflow": a label too long or with code points too large.
inline constexpr ErrorKind kPunycodeOverflow{"punycode overflow"};

// The Punycode of one label's code points, without the "xn--" prefix.
Result<std::string> PunycodeEncode(const std::u32string& in);

}  // namespace orvak
