// Splitting text at a separator, keeping empty pieces.
#pragma once

#include <string_view>
#include <vector>

namespace orvak {

// The pieces of `s` between every `sep`: n separators give n + 1 pieces,
// empty ones included.
inline std::vector<std::string_view> SplitAll(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace orvak
