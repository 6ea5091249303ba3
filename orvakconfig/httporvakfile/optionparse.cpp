#include "orvakconfig/httporvakfile/optionparse.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <typeinfo>

#include "modules/orvakhttp/routes.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/base/quote.h"

namespace orvak::orvakconfig::httporvakfile {

Result<int64_t> ParseDecimalInt(std::string_view text, int bits) {
  std::string_view digits = text;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || (plus && digits[0] == '-') || (ec != std::errc() && ec != std::errc::result_out_of_range) ||
      p != digits.data() + digits.size()) {
    return Fail(Errorf("parsing {}: invalid syntax", QuoteText(text)));
  }
  const int64_t hi = bits >= 64 ? std::numeric_limits<int64_t>::max() : (int64_t{1} << (bits - 1)) - 1;
  const int64_t lo = bits >= 64 ? std::numeric_limits<int64_t>::min() : -(int64_t{1} << (bits - 1));
  if (ec == std::errc::result_out_of_range || v > hi || v < lo) {
    return Fail(Errorf("parsing {}: value out of range", QuoteText(text)));
  }
  return v;
}

Result<double> ParseFloat64(std::string_view text) {
  double v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || p != text.data() + text.size() || std::isnan(v)) {
    return Fail(Errorf("parsing {}: invalid syntax", QuoteText(text)));
  }
  return v;
}

Result<int64_t> ParseByteSize(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  std::string_view s = trim(text);
  size_t i = 0;
  std::string number;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c == ',') continue;  // thousands separators
    if ((c < '0' || c > '9') && c != '.') break;
    number.push_back(c);
  }
  double value = 0;
  auto [p, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (number.empty() || ec != std::errc() || p != number.data() + number.size()) {
    return Fail(Errorf("parsing {}: invalid syntax", QuoteText(number)));
  }
  std::string unit;
  for (char c : trim(s.substr(i))) unit.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c));

  struct Unit {
    std::string_view name;
    double factor;
  };
  static constexpr Unit kUnits[] = {
      {"", 1},        {"b", 1},        {"byte", 1},    {"bytes", 1},    {"k", 1e3},     {"kb", 1e3},
      {"ki", 0x1p10}, {"kib", 0x1p10}, {"m", 1e6},     {"mb", 1e6},     {"mi", 0x1p20}, {"mib", 0x1p20},
      {"g", 1e9},     {"gb", 1e9},     {"gi", 0x1p30}, {"gib", 0x1p30}, {"t", 1e12},    {"tb", 1e12},
      {"ti", 0x1p40}, {"tib", 0x1p40}, {"p", 1e15},    {"pb", 1e15},    {"pi", 0x1p50}, {"pib", 0x1p50},
      {"e", 1e18},    {"eb", 1e18},    {"ei", 0x1p60}, {"eib", 0x1p60},
  };
  for (const Unit& u : kUnits) {
    if (u.name != unit) continue;
    const double bytes = value * u.factor;
    // 2^63 is the first value that no int64 holds.
    if (!(bytes < 0x1p63)) return Fail(Errorf("too large: {}", text));
    return static_cast<int64_t>(bytes);
  }
  return Fail(Errorf("unhandled size name: {}", unit));
}

std::string ModuleTypeName(const Module& m) { return orvakhttp::TypeLiteral(typeid(m)); }

Result<std::shared_ptr<Module>> UnmarshalModuleValue(Dispenser& d, std::string_view id) {
  Result<std::unique_ptr<orvakfile::Unmarshaler>> u = orvakfile::UnmarshalModule(d, id);
  if (!u) return Fail(u.error());
  auto* mod = dynamic_cast<Module*>(u->get());
  if (!mod) return Fail(Errorf("module {} is not a module", id));
  u->release();
  return std::shared_ptr<Module>(mod);
}

Result<std::string> ExactlyOneToken(Dispenser& d) {
  d.Next();  // the option's name
  if (!d.Next()) return Fail(d.ArgErr());
  std::string val = d.Val();
  if (d.Next()) return Fail(d.ArgErr());
  return val;
}

}  // namespace orvak::orvakconfig::httporvakfile
