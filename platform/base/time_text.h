// Time stamps as text: HTTP dates and RFC 3339.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace orvak {

// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and
// the local zone offset ("Z" for UTC).
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
// The same in UTC whatever the local zone, for records other hosts read.
std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t);
// "2006-01-02T15:04:05[.fraction](Z|+07:00)"; nullopt for anything else or
// a time outside the clock's range.
std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s);

}  // namespace orvak
