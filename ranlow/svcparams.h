// Service-binding parameters (SVCB and HTTPS records) in their zone-file
// presentation form: `alpn="h2,h3" no-default-alpn port=8443 ech=...`.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::ranlow {

// Parameter key to its values; a key with no values is a parameter without
// value (`no-default-alpn`).
struct SvcParams : std::map<std::string, std::vector<std::string>> {
  using map::map;

  // The presentation text: keys separated by one blank, each followed by
  // "=" and its values joined with "," when any value is non-empty. Double
  // quotes and commas inside values are backslash-escaped, and the values
  // are quoted when one holds a blank or a double quote.
  std::string String() const;
};

// Reads the presentation text. Keys before "=" are lower-cased; values are
// unquoted, their escapes decoded (`\,` `\"` and `\DDD`), and split at
// every comma. A later occurrence of a key replaces an earlier one.
Result<SvcParams> ParseSvcParams(std::string_view text);

}  // namespace orvak::ranlow
