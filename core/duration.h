// Duration: the type of every time span in the JSON configuration, read
// from either an integer count of nanoseconds or a duration text that also
// accepts days ("1.5d").
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/writer.h"

namespace orvak {

class Duration {
 public:
  constexpr Duration() = default;
  constexpr explicit Duration(int64_t nanoseconds) : ns_(nanoseconds) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)
      : ns_(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns_; }
  constexpr std::chrono::nanoseconds ToChrono() const { return std::chrono::nanoseconds(ns_); }
  constexpr operator std::chrono::nanoseconds() const { return ToChrono(); }

  // `raw` is the exact JSON text of one value: a string is parsed with
  // ParseDuration (storing 0 on failure), anything else must be a JSON
  // integer or null.
  Error UnmarshalJSON(std::string_view raw);
  // Written as the integer count of nanoseconds.
  void MarshalJSON(json::Writer& w) const;

  friend constexpr bool operator==(Duration, Duration) = default;
  friend constexpr auto operator<=>(Duration, Duration) = default;

 private:
  int64_t ns_ = 0;
};

// Parses a duration text: sign, then "0" or components of a decimal number
// and a unit (ns, us, µs, μs, ms, s, m, h, and d for 24h).
Result<std::chrono::nanoseconds> ParseDuration(std::string_view text);

}  // namespace orvak
