#include "orvakconfig/orvakfile/adapter.h"

#include <algorithm>
#include <string>

#include "orvakconfig/orvakfile/formatter.h"

namespace orvak::orvakconfig::orvakfile {

std::optional<Warning> FormattingDifference(std::string_view filename, std::string_view body) {
  std::string normalised;
  normalised.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    normalised.push_back(body[i]);
  }
  const std::string formatted = Format(normalised);
  if (formatted == normalised) return std::nullopt;
  const size_t n = std::min(formatted.size(), normalised.size());
  size_t at = 0;
  while (at < n && formatted[at] == normalised[at]) ++at;
  Warning w;
  w.File = std::string(filename);
  w.Line = 1 + static_cast<int>(std::count(normalised.begin(), normalised.begin() + static_cast<ptrdiff_t>(at), '\n'));
  w.Message = "Orvakfile input is not formatted; run 'orvak fmt --overwrite' to fix inconsistencies";
  return w;
}

}  // namespace orvak::orvakconfig::orvakfile
