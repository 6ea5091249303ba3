// A minimal DER element reader: definite, minimal lengths and one-byte tags
// only, never reading past its input.
#pragma once

#include <optional>
#include <string_view>

namespace orvak::bexor {

struct DERElement {
  unsigned char tag = 0;
  std::string_view contents;
  std::string_view whole;  // header included
};

// Reads one element from the front of `in` and advances it.
std::optional<DERElement> ReadDERElement(std::string_view& in);

}  // namespace orvak::bexor
