/*
 * Turns duration text or a JSON value into a signed 64-bit count of nanoseconds. Text takes two
 * passes: day counts are first rewritten as hours, then the unit parser adds up the components of
 * the rewritten text, so its errors quote hours where the input had days. JSON strings go down
 * that same path, while JSON numbers are checked against the JSON grammar and then read as plain
 * integers.
 */
#include "core/duration.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "platform/base/quote.h"

namespace orvak {

namespace {

constexpr size_t kMaxDurationText = 1024;
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // the negative side's limit

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsNumberChar(char c) { return IsDigit(c) || c == '.' || c == '-' || c == '+'; }

Error NumberError(std::string_view text, std::string_view why) {
  return Errorf("parsing {}: {}", QuoteText(text), why);
}

// Reads the number before a `d`: an optional sign, then digits with at most
// one point, at least one digit.
Result<double> ReadDays(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // from_chars takes no leading plus, so both signs are removed here and the minus is put back on
  // the result.
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  bool digits = false;
  bool point = false;
  bool nonzero_integer = false;
  for (char c : body) {
    if (IsDigit(c)) {
      digits = true;
      // from_chars reports too large and too small with the same code, so this flag tells them
      // apart: a nonzero digit before the point means too large.
      if (!point && c != '0') nonzero_integer = true;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return Fail(NumberError(text, "invalid syntax"));
    }
  }
  if (!digits) return Fail(NumberError(text, "invalid syntax"));
  double v = 0;
  auto [ptr, ec] = std::from_chars(body.data(), body.data() + body.size(), v);
  if (ec == std::errc::result_out_of_range) {
    // Underflow reads as zero; only a value too large to hold is an error.
    if (nonzero_integer) return Fail(NumberError(text, "value out of range"));
    v = 0;
  } else if (ec != std::errc() || ptr != body.data() + body.size()) {
    return Fail(NumberError(text, "invalid syntax"));
  }
  return negative ? -v : v;
}

// The shortest digits that read back as `v`, laid out as a plain decimal
// (never in exponent form): 36, 0.5, -12, 1 followed by zeros for 1e300.
std::string PlainDecimal(double v) {
  if (std::isnan(v)) return "NaN";
  // A finite day count can still exceed the range of double once multiplied by 24; the resulting
  // +Inf has no digits, and the unit parser rejects it.
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // With the point dropped, the digits and exponent give the layout: 3.6e+01 leaves 36 and
  // exponent 1, so the point falls after two digits and the result is 36. For 2.4e-06 it falls
  // five places before the digits, giving 0.0000024.
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view exp_text = sci.substr(e + 1);
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);
  // The value is 0.DIGITS times ten to the power of `point`.
  int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, point);
    out += '.';
    out += digits.substr(point);
  }
  return out;
}

// Rewrites every number of days as hours, in place, scanning on from the
// same position inside the replacement.
Result<std::string> RewriteDays(std::string_view input) {
  std::string s(input);
  size_t start = 0;
  bool in_number = false;
  for (size_t i = 0; i < s.size();) {
    if (s[i] != 'd') {
      // The start moves only when the previous character was not part of a number, so the first
      // character after a number still belongs to the span. In 1h1d the second 1 begins a new span
      // at index 2, while 1hd hands 1h to ReadDays and fails with that text quoted.
      if (!in_number) start = i;
      in_number = IsNumberChar(s[i]);
      ++i;
      continue;
    }
    Result<double> days = ReadDays(std::string_view(s).substr(start, i - start));
    if (!days) return Fail(days.error());
    std::string hours = PlainDecimal(*days * 24) + "h";
    s.replace(start, i - start + 1, hours);
  }
  return s;
}

Error InvalidDuration(std::string_view orig) { return Errorf("time: invalid duration {}", QuoteText(orig)); }

// Leading decimal digits as an integer; `overflow` when beyond 2^63.
uint64_t LeadingInt(std::string_view& s, bool& overflow) {
  uint64_t x = 0;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // The first test keeps the multiplication from wrapping; the second catches a last digit that
    // goes over, so 9223372036854775808 is read and 9223372036854775809 is not. On overflow s is
    // left where it was.
    if (x > kMaxMagnitude / 10) {
      overflow = true;
      return 0;
    }
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) {
      overflow = true;
      return 0;
    }
  }
  s.remove_prefix(i);
  return x;
}

// Leading fraction digits as an integer and the power of ten that scales
// it; digits beyond what fits are dropped, they lie below a nanosecond.
uint64_t LeadingFraction(std::string_view& s, double& scale) {
  uint64_t x = 0;
  scale = 1;
  bool overflow = false;
  size_t i = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    // Digits that no longer fit are still consumed, so s ends at the unit, but they change neither
    // x nor scale.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    scale *= 10;
  }
  s.remove_prefix(i);
  return x;
}

// Zero is the answer for an unknown unit. Micro is matched under two code points, the micro sign
// and the Greek mu, which look alike but differ in bytes. Days are absent because they are turned
// into hours earlier.
uint64_t UnitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  if (unit == "us" || unit == "\u00b5s" || unit == "\u03bcs") return 1'000;
  if (unit == "ms") return 1'000'000;
  if (unit == "s") return 1'000'000'000;
  if (unit == "m") return 60'000'000'000;
  if (unit == "h") return 3'600'000'000'000;
  return 0;
}

Result<std::chrono::nanoseconds> ParsePlainDuration(std::string_view orig) {
  std::string_view s = orig;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero is the one text that needs no unit; tested after the sign is removed, it covers +0
  // and -0, while 00 goes on and fails for its missing unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return Fail(InvalidDuration(orig));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return Fail(InvalidDuration(orig));

    size_t before = s.size();
    bool overflow = false;
    uint64_t v = LeadingInt(s, overflow);
    if (overflow) return Fail(InvalidDuration(orig));
    // Digits are needed on at least one side of the point, so 5.s and .5s pass and .s does not;
    // comparing lengths lets a written 0 count as a digit.
    bool pre = s.size() != before;

    uint64_t frac = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      frac = LeadingFraction(s, scale);
      post = s.size() != at;
    }
    if (!pre && !post) return Fail(InvalidDuration(orig));

    // The unit runs to the next digit or point, so a stray sign or space becomes part of it: 1s-1s
    // is reported with the unit s-.
    size_t n = 0;
    while (n < s.size() && s[n] != '.' && !IsDigit(s[n])) ++n;
    if (n == 0) return Fail(Errorf("time: missing unit in duration {}", QuoteText(orig)));
    std::string_view unit_text = s.substr(0, n);
    s.remove_prefix(n);
    uint64_t unit = UnitNanoseconds(unit_text);
    if (unit == 0) {
      return Fail(Errorf("time: unknown unit {} in duration {}", QuoteText(unit_text), QuoteText(orig)));
    }

    // Dividing the limit avoids a wrapped product: for hours it allows 2562047, so 2562048h fails
    // here.
    if (v > kMaxMagnitude / unit) return Fail(InvalidDuration(orig));
    v *= unit;
    // For 1.5s, frac is 5 and scale 10, which adds 500000000; the cast to an integer drops what is
    // left below a nanosecond.
    if (frac > 0) {
      // frac < scale, so this stays below one unit.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return Fail(InvalidDuration(orig));
    }
    total += v;
    if (total > kMaxMagnitude) return Fail(InvalidDuration(orig));
  }

  if (negative) {
    // 2^63 has no positive int64_t, so negating it after the cast would overflow; the lowest value
    // is returned directly.
    if (total == kMaxMagnitude) return std::chrono::nanoseconds(INT64_MIN);
    return std::chrono::nanoseconds(-static_cast<int64_t>(total));
  }
  if (total > kMaxMagnitude - 1) return Fail(InvalidDuration(orig));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string DescribeChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  unsigned char u = static_cast<unsigned char>(c);
  if (u < 0x20 || u >= 0x7F) return fmt::format("'\\x{:02x}'", u);
  return fmt::format("'{}'", c);
}

// Length of the JSON number at the start of `s`, or an error naming the
// offending character.
Result<size_t> ScanJSONNumber(std::string_view s) {
  size_t i = 0;
  auto digits = [&] {
    size_t from = i;
    while (i < s.size() && IsDigit(s[i])) ++i;
    return i > from;
  };
  auto bad = [&]() -> Result<size_t> {
    if (i >= s.size()) return Fail(Error::New("unexpected end of JSON input"));
    return Fail(Errorf("invalid character {} in numeric literal", DescribeChar(s[i])));
  };
  if (i < s.size() && s[i] == '-') ++i;
  // A leading zero ends the integer part, so 01 scans as length 1 and the caller reports the
  // second digit as trailing text.
  if (i < s.size() && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return bad();
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (!digits()) return bad();
  }
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return bad();
  }
  return i;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  if (text.size() > kMaxDurationText) return Fail(Error::New("parsing duration: input string too long"));
  Result<std::string> rewritten = RewriteDays(text);
  if (!rewritten) return Fail(rewritten.error());
  return ParsePlainDuration(*rewritten);
}

Error Duration::UnmarshalJSON(std::string_view raw) {
  if (raw.empty()) return Error::New("unexpected end of JSON input");
  if (raw.front() == '"' && raw.back() == '"') {
    size_t first = raw.find_first_not_of('"');
    std::string_view inner;
    if (first != std::string_view::npos) {
      size_t last = raw.find_last_not_of('"');
      inner = raw.substr(first, last - first + 1);
    }
    Result<std::chrono::nanoseconds> d = ParseDuration(inner);
    // Written on failure too: a string that does not parse resets the count to 0, while the other
    // failing branches leave the old count in place.
    ns_ = d ? d->count() : 0;
    return d ? Error() : d.error();
  }

  std::string_view s = raw;
  while (!s.empty() && IsJSONSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsJSONSpace(s.back())) s.remove_suffix(1);
  if (s.empty()) return Error::New("unexpected end of JSON input");

  std::string_view kind;
  size_t len = 0;
  char c = s.front();
  if (c == '-' || IsDigit(c)) {
    Result<size_t> n = ScanJSONNumber(s);
    if (!n) return n.error();
    len = *n;
  } else if (s.starts_with("null")) {
    len = 4;
    kind = "null";
  } else if (s.starts_with("true") || s.starts_with("false")) {
    len = c == 't' ? 4 : 5;
    kind = "bool";
  } else if (c == '"') {
    return Error::New("unexpected end of JSON input");  // an unterminated string
  } else if (c == '{' || c == '[') {
    return Errorf("cannot decode {} into a duration", c == '{' ? "object" : "array");
  } else {
    return Errorf("invalid character {} looking for beginning of value", DescribeChar(c));
  }
  if (len < s.size()) return Errorf("invalid character {} after top-level value", DescribeChar(s[len]));

  if (kind == "null") {
    ns_ = 0;
    return Error();
  }
  if (kind == "bool") return Error::New("cannot decode bool into a duration");

  int64_t v = 0;
  // Reading stops at a point or exponent, so 1.5 and 1e9 are both refused by the pointer check
  // below, even though the second is a whole number.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) {
    return Errorf("cannot decode number {} into a duration: out of range", s);
  }
  if (ec != std::errc() || ptr != s.data() + s.size()) {
    return Errorf("cannot decode number {} into a duration: not an integer count of nanoseconds", s);
  }
  ns_ = v;
  return Error();
}

// Only the count goes out: 1.5d is written as 129600000000000.
void Duration::MarshalJSON(json::Writer& w) const { w.Int(Nanoseconds()); }

}  // namespace orvak
