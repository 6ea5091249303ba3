#include "orvakconfig/orvakfile/runes.h"

namespace orvak::orvakconfig::orvakfile {

bool IsBlank(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const Rune r = DecodeRune(s, i);
    if (!IsWhiteSpace(r.c)) return false;
    i += r.len;
  }
  return true;
}

bool IsHeredocMarker(std::string_view s) {
  if (s.empty()) return false;
  for (char ch : s) {
    const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                    ch == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace orvak::orvakconfig::orvakfile
