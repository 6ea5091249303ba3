/*
 * Converts owner names by comparing and joining text, with letter case significant and no check
 * that a name is valid.
 */
#include "ranlow/names.h"

namespace orvak::ranlow {

namespace {

std::string_view TrimOneDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

}  // namespace

std::string RelativeName(std::string_view fqdn, std::string_view zone) {
  std::string_view name = TrimOneDot(fqdn);
  const std::string_view z = TrimOneDot(zone);
  if (name.ends_with(z)) name.remove_suffix(z.size());
  name = TrimOneDot(name);
  if (name.empty() && !fqdn.empty() && !zone.empty()) return "@";
  return std::string(name);
}

std::string AbsoluteName(std::string_view name, std::string_view zone) {
  if (zone.empty()) {
    while (!name.empty() && name.front() == '.') name.remove_prefix(1);
    while (!name.empty() && name.back() == '.') name.remove_suffix(1);
    return std::string(name);
  }
  if (name.empty() || name == "@") return std::string(zone);
  if (name.back() == '.') return std::string(name);
  std::string out(name);
  out += '.';
  out += zone;
  return out;
}

}  // namespace orvak::ranlow
