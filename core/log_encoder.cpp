/*
 * Turns log entries into lines of JSON or console text, and holds the number, duration, caller and
 * time formatting they need. Time layouts are parsed once into a list of elements, and each
 * timestamp is split into calendar fields that those elements print. Both output styles share one
 * encoder class, which hands fields to a small writer that tracks commas and open namespaces.
 * Bound fields are encoded when they are added and kept as text, together with the writer's state
 * at that point, so every later entry pastes that text in and carries on from the same state.
 * Output is appended to the caller's string, never cleared.
 */
#include "core/log_encoder.h"

#include <time.h>

#include <charconv>
#include <cmath>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "core/context.h"  // FormatG

namespace orvak {

// ---- text forms ----

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0.
size_t Utf8Len(std::string_view s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  const size_t left = s.size() - i;
  // Continuation bytes have the bit pattern 10xxxxxx; the bounds test comes first so that a
  // sequence cut off by the end of the string is never read past it.
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  // Lead bytes 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms,
  // so they fall through to 0.
  if (c >= 0xC2 && c <= 0xDF) return left >= 2 && cont(i + 1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (left < 3 || !cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xE0 && b(i + 1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(i + 1) > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (left < 4 || !cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // A second byte below 0x90 after 0xF0 would be an overlong form of a shorter sequence; above
    // 0x8F after 0xF4 it would pass U+10FFFF, the last code point.
    if (c == 0xF0 && b(i + 1) < 0x90) return 0;
    if (c == 0xF4 && b(i + 1) > 0x8F) return 0;
    return 4;
  }
  return 0;
}

void AppendInt(std::string& out, int64_t v) {
  // A 64-bit integer takes at most 20 characters with its sign, so the conversion cannot run out
  // of room and its error code is not checked.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Pads with zeros up to `width` digits, not counting the sign, and never truncates: 7 at width 2
// gives "07", -5 at width 4 gives "-0005", and 12345 at width 4 stays whole.
void AppendPadded(std::string& out, int64_t v, int width) {
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  const int n = static_cast<int>(r.ptr - buf);
  for (int i = n; i < width; ++i) out.push_back('0');
  out.append(buf, r.ptr);
}

// A signed 64-bit count of nanoseconds reaches about 292 years either side of 1970; times beyond
// that do not fit.
int64_t UnixNanos(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

namespace {

// The escaped form of `s`, without quotes.
void AppendJSONEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Bytes that need no change are not copied one at a time: `start` marks the beginning of the
  // pending run, which is flushed when an escape is due and once more after the loop.
  size_t start = 0;
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      // Valid multi-byte text stays in the run unescaped. On a length of 0 the byte falls through
      // to the switch, where it is replaced.
      if (size_t n = Utf8Len(s, i)) {
        i += n;
        continue;
      }
    }
    out.append(s.data() + start, i - start);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
        } else {
          out += "\\ufffd";  // a byte that is not UTF-8
        }
    }
    // Moves on by a single byte even after invalid UTF-8, so each bad byte gets its own
    // replacement character and a valid sequence right after it is still recognised.
    ++i;
    start = i;
  }
  out.append(s.data() + start, s.size() - start);
}

// Whether text needs no escaping in JSON (plain ASCII, no quote or backslash).
bool JSONSafe(std::string_view s) {
  // Stricter than the escaper, which passes valid UTF-8 through. A false result therefore costs a
  // second pass but does not mean the text will change.
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

}  // namespace

void AppendJSONString(std::string& out, std::string_view s) {
  out.push_back('"');
  AppendJSONEscaped(out, s);
  out.push_back('"');
}

void AppendJSONFloat(std::string& out, double d) {
  // JSON has no literal for NaN or the infinities, so they are written as strings and the line
  // stays parseable.
  if (std::isnan(d)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[400];  // the longest fixed form of a double fits
  // Without a precision argument this gives the shortest digits that read back to the same double,
  // and the fixed form rules out an exponent: 1.5 gives 1.5 and 1e21 is written out with all its
  // zeros.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

namespace {

// The integer and up to `prec` fraction digits of v / 10^prec, trailing zeros dropped.
void AppendScaled(std::string& out, uint64_t v, int prec) {
  uint64_t scale = 1;
  for (int i = 0; i < prec; ++i) scale *= 10;
  AppendUint(out, v / scale);
  uint64_t frac = v % scale;
  if (frac == 0) return;
  char digits[20];
  // Filled from the right so that leading zeros of the fraction survive: 1050 at prec 3 yields the
  // digits 050 and the result "1.05".
  for (int i = prec - 1; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int n = prec;
  while (n > 0 && digits[n - 1] == '0') --n;
  out.push_back('.');
  out.append(digits, static_cast<size_t>(n));
}

}  // namespace

// Picks the largest unit that leaves a non-zero integer part below one second, and hours, minutes
// and seconds from there on. For 3661500000000 ns, whole is 3661 and frac 500000000, which gives
// "1h1m1.5s".
std::string FormatDurationString(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  std::string out;
  // Negating through unsigned keeps the most negative value exact.
  uint64_t u = ns < 0 ? 0 - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  if (ns < 0) out.push_back('-');
  if (u == 0) return "0s";
  if (u < 1000) {
    AppendUint(out, u);
    out += "ns";
  } else if (u < 1000000) {
    AppendScaled(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1000000000) {
    AppendScaled(out, u, 6);
    out += "ms";
  } else {
    const uint64_t whole = u / 1000000000;
    const uint64_t frac = u % 1000000000;
    const uint64_t hours = whole / 3600;
    const uint64_t minutes = whole / 60 % 60;
    const uint64_t seconds = whole % 60;
    if (hours > 0) {
      AppendUint(out, hours);
      out.push_back('h');
    }
    // Once hours are written, minutes are written even when zero, so an exact hour reads "1h0m0s".
    if (hours > 0 || minutes > 0) {
      AppendUint(out, minutes);
      out.push_back('m');
    }
    // Seconds and fraction are joined back into nanoseconds so that one call prints both; the
    // value stays below 60 * 10^9.
    AppendScaled(out, seconds * 1000000000 + frac, 9);
    out.push_back('s');
  }
  return out;
}

namespace {

// The short form keeps the last directory and the file name: "/src/core/a.cpp" becomes
// "core/a.cpp", and a path with fewer than two slashes is returned whole. The result is a view
// into the caller's file name and must not outlive it.
std::string_view CallerFile(const LogCaller& caller, CallerFormat format) {
  std::string_view file = caller.file;
  if (format == CallerFormat::kShort) {
    const size_t last = file.rfind('/');
    // With the only slash at position 0, `last - 1` would wrap around and the second search would
    // cover the whole string.
    if (last != std::string_view::npos && last > 0) {
      const size_t prev = file.rfind('/', last - 1);
      if (prev != std::string_view::npos) file.remove_prefix(prev + 1);
    }
  }
  return file;
}

}  // namespace

std::string FormatCaller(const LogCaller& caller, CallerFormat format) {
  return fmt::format("{}:{}", CallerFile(caller, format), caller.line);
}

// ---- time layouts ----

namespace {

// Kinds of layout element. The zone kinds have no case of their own in TimeLayout::Append and
// reach AppendZone through its default branch, so a new kind that is not a zone needs its own case
// there or it would print an offset.
enum LayoutKind : uint8_t {
  kLiteral,
  kYear4,
  kYear2,
  kMonthLong,
  kMonthShort,
  kMonthNum,
  kMonthNum2,
  kWeekdayLong,
  kWeekdayShort,
  kDay,
  kDay2,
  kDayUnder,
  kYearDay3,
  kYearDayUnder,
  kHour24,
  kHour12,
  kHour12Zero,
  kMinute,
  kMinute2,
  kSecond,
  kSecond2,
  kPMUpper,
  kPMLower,
  kZoneName,
  kZoneZ,             // Z0700
  kZoneZColon,        // Z07:00
  kZoneZShort,        // Z07
  kZoneZSeconds,      // Z070000
  kZoneZColonSeconds, // Z07:00:00
  kZoneNum,           // -0700
  kZoneNumColon,      // -07:00
  kZoneNumShort,      // -07
  kZoneNumSeconds,    // -070000
  kZoneNumColonSeconds,  // -07:00:00
  kFracZeros,
  kFracNines,
};

bool LowerAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= 'a' && s[i] <= 'z'; }
bool DigitAt(std::string_view s, size_t i) { return i < s.size() && s[i] >= '0' && s[i] <= '9'; }

// What one recognised element contributes: `len` is how much layout text it consumes, while
// `digits` and `sep` matter just for fractional seconds.
struct Match {
  uint8_t kind;
  size_t len;
  uint8_t digits = 0;
  char sep = '.';
  size_t literal_prefix = 0;  // "_2006": a literal underscore before the year
};

// The layout element that starts at s[i], if any.
std::optional<Match> MatchElement(std::string_view s, size_t i) {
  // The caller must pass i < s.size(), since s[i] is read without a check. Within each case longer
  // spellings are tried before their own prefixes; otherwise "January" would match as "Jan" and
  // leave "uary" behind as literal text.
  const std::string_view rest = s.substr(i);
  auto starts = [&](std::string_view p) { return rest.starts_with(p); };
  switch (s[i]) {
    case 'J':
      if (starts("January")) return Match{kMonthLong, 7};
      // A following lower-case letter means the text is an ordinary word, so "Janet" stays
      // literal.
      if (starts("Jan") && !LowerAt(s, i + 3)) return Match{kMonthShort, 3};
      break;
    case 'M':
      if (starts("Monday")) return Match{kWeekdayLong, 6};
      if (starts("Mon") && !LowerAt(s, i + 3)) return Match{kWeekdayShort, 3};
      if (starts("MST")) return Match{kZoneName, 3};
      break;
    case '0':
      // The second digit picks the form by index: in "03" it is '3', index 2, which is the
      // zero-padded 12-hour clock.
      if (rest.size() >= 2 && rest[1] >= '1' && rest[1] <= '6') {
        static constexpr uint8_t kZeroForms[] = {kMonthNum2, kDay2, kHour12Zero, kMinute2, kSecond2, kYear2};
        return Match{kZeroForms[rest[1] - '1'], 2};
      }
      if (starts("002")) return Match{kYearDay3, 3};
      break;
    case '1':
      if (starts("15")) return Match{kHour24, 2};
      // A lone 1 is the month wherever it stands, so literal text in a layout cannot contain that
      // digit and be printed unchanged.
      return Match{kMonthNum, 1};
    case '2':
      if (starts("2006")) return Match{kYear4, 4};
      return Match{kDay, 1};
    case '_':
      if (starts("_2")) {
        // The underscore belongs to the text before the year, not to a space-padded day. All five
        // characters are consumed, and the prefix of 1 hands the underscore back to the literal.
        if (starts("_2006")) return Match{kYear4, 5, 0, '.', 1};
        return Match{kDayUnder, 2};
      }
      if (starts("__2")) return Match{kYearDayUnder, 3};
      break;
    case '3': return Match{kHour12, 1};
    case '4': return Match{kMinute, 1};
    case '5': return Match{kSecond, 1};
    case 'P':
      if (starts("PM")) return Match{kPMUpper, 2};
      break;
    case 'p':
      if (starts("pm")) return Match{kPMLower, 2};
      break;
    case '-':
      if (starts("-07:00:00")) return Match{kZoneNumColonSeconds, 9};
      if (starts("-070000")) return Match{kZoneNumSeconds, 7};
      if (starts("-07:00")) return Match{kZoneNumColon, 6};
      if (starts("-0700")) return Match{kZoneNum, 5};
      if (starts("-07")) return Match{kZoneNumShort, 3};
      break;
    case 'Z':
      if (starts("Z07:00:00")) return Match{kZoneZColonSeconds, 9};
      if (starts("Z070000")) return Match{kZoneZSeconds, 7};
      if (starts("Z07:00")) return Match{kZoneZColon, 6};
      if (starts("Z0700")) return Match{kZoneZ, 5};
      if (starts("Z07")) return Match{kZoneZShort, 3};
      break;
    case '.':
    case ',':
      if (rest.size() >= 2 && (rest[1] == '0' || rest[1] == '9')) {
        const char ch = rest[1];
        size_t j = 1;
        while (j < rest.size() && rest[j] == ch) ++j;
        // A run of zeros or nines followed by another digit is not a fraction: ".000" matches but
        // ".0001" does not.
        if (!DigitAt(rest, j)) {
          Match m{ch == '0' ? uint8_t(kFracZeros) : uint8_t(kFracNines), j};
          // Nanoseconds have nine digits, so the printed count is capped there while `len` still
          // consumes the whole run of the layout.
          m.digits = static_cast<uint8_t>(std::min<size_t>(j - 1, 9));
          m.sep = rest[0];
          return m;
        }
      }
      break;
    default: break;
  }
  return std::nullopt;
}

constexpr std::string_view kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                        "July",    "August",   "September", "October", "November", "December"};
constexpr std::string_view kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// A moment split into calendar fields in the chosen zone. `nanos` is within 0..999999999 even for
// times before 1970.
struct Civil {
  int64_t year;
  int month;  // 1..12
  int day;
  int yday;  // 1..366
  int wday;  // 0 Sunday
  int hour, minute, second;
  int64_t nanos;
  int offset;  // seconds east of UTC
  char zone[16];
};

// Works from the zone offset alone: the C library is asked for offset and abbreviation, and the
// date is then computed from the shifted second count. If the local lookup fails, the result stays
// in UTC.
Civil ToCivil(std::chrono::system_clock::time_point t, bool local) {
  using namespace std::chrono;
  const int64_t ns = UnixNanos(t);
  int64_t secs = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 ns becomes second -1
  // with 999999999 nanoseconds.
  if (nanos < 0) {
    nanos += 1000000000;
    --secs;
  }
  Civil c{};
  c.nanos = nanos;
  std::strcpy(c.zone, "UTC");
  if (local) {
    const time_t tt = static_cast<time_t>(secs);
    struct tm tm {};
    if (::localtime_r(&tt, &tm)) {
      c.offset = static_cast<int>(tm.tm_gmtoff);
      if (tm.tm_zone) {
        // Longer abbreviations are cut to 15 characters; strncpy does not terminate a string it
        // cuts, hence the explicit zero.
        std::strncpy(c.zone, tm.tm_zone, sizeof c.zone - 1);
        c.zone[sizeof c.zone - 1] = 0;
      } else {
        c.zone[0] = 0;
      }
    }
  }
  const int64_t at = secs + c.offset;
  int64_t days = at / 86400;
  int64_t rem = at % 86400;
  // The same borrow for days: second -1 in UTC gives day -1 and remainder 86399, which is 23:59:59
  // on 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  const sys_days sd{std::chrono::days{days}};
  const year_month_day ymd{sd};
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.wday = static_cast<int>(weekday{sd}.c_encoding());
  c.yday = static_cast<int>((sd - sys_days{ymd.year() / January / 1}).count()) + 1;
  c.hour = static_cast<int>(rem / 3600);
  c.minute = static_cast<int>(rem / 60 % 60);
  c.second = static_cast<int>(rem % 60);
  return c;
}

// Writes the zone's name or its offset. An offset of -12600 seconds gives -0330, -03:30 or -03
// depending on the kind.
void AppendZone(std::string& out, const Civil& c, uint8_t kind) {
  if (kind == kZoneName) {
    if (c.zone[0]) {
      out += c.zone;
      return;
    }
    kind = kZoneNum;  // no abbreviation: the offset instead
  }
  const bool z_form = kind == kZoneZ || kind == kZoneZColon || kind == kZoneZShort || kind == kZoneZSeconds ||
                      kind == kZoneZColonSeconds;
  // The Z kinds differ from the numeric ones just at offset zero, where they print "Z" instead of
  // "+00:00" or the like.
  if (z_form && c.offset == 0) {
    out.push_back('Z');
    return;
  }
  int off = c.offset;
  out.push_back(off < 0 ? '-' : '+');
  // The sign is already written, so the divisions below work on the magnitude and each part comes
  // out without a sign of its own.
  if (off < 0) off = -off;
  const bool colon = kind == kZoneZColon || kind == kZoneNumColon || kind == kZoneZColonSeconds ||
                     kind == kZoneNumColonSeconds;
  const bool is_short = kind == kZoneZShort || kind == kZoneNumShort;
  const bool seconds = kind == kZoneZSeconds || kind == kZoneZColonSeconds || kind == kZoneNumSeconds ||
                       kind == kZoneNumColonSeconds;
  AppendPadded(out, off / 3600, 2);
  if (is_short) return;
  if (colon) out.push_back(':');
  AppendPadded(out, off / 60 % 60, 2);
  if (seconds) {
    if (colon) out.push_back(':');
    AppendPadded(out, off % 60, 2);
  }
}

}  // namespace

// Splits a layout into elements and the literal text between them. "2006-01-02" becomes the year,
// a literal at position 4 with length 1, the month, another literal and the day. Unrecognised
// characters are not errors; they stay in the current literal.
TimeLayout TimeLayout::Parse(std::string_view layout) {
  TimeLayout t;
  t.text_ = std::string(layout);
  const std::string_view s = t.text_;
  size_t lit_start = 0;
  auto flush_literal = [&](size_t end) {
    if (end > lit_start) {
      Element e;
      e.kind = kLiteral;
      // Literals are stored as offsets into text_ rather than pointers, so they stay correct when
      // the layout is copied or moved.
      e.pos = static_cast<uint32_t>(lit_start);
      e.len = static_cast<uint32_t>(end - lit_start);
      t.elements_.push_back(e);
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    std::optional<Match> m = MatchElement(s, i);
    if (!m) {
      ++i;
      continue;
    }
    // Must run before the element is pushed, to keep text and elements in order. Adding the prefix
    // pulls the underscore of "_2006" into the literal.
    flush_literal(i + m->literal_prefix);
    Element e;
    e.kind = m->kind;
    e.digits = m->digits;
    e.sep = m->sep;
    t.elements_.push_back(e);
    i += m->len;
    lit_start = i;
  }
  // Text after the last element has no match to trigger its flush.
  flush_literal(s.size());
  return t;
}

void TimeLayout::Append(std::string& out, std::chrono::system_clock::time_point t, bool local) const {
  const Civil c = ToCivil(t, local);
  for (const Element& e : elements_) {
    switch (e.kind) {
      case kLiteral: out.append(text_, e.pos, e.len); break;
      case kYear4: AppendPadded(out, c.year, 4); break;
      // The remainder of a negative year is negative, so 100 is added and the modulus taken again:
      // -1 gives 99, while 2006 gives 6 and prints as "06".
      case kYear2: AppendPadded(out, ((c.year % 100) + 100) % 100, 2); break;
      case kMonthLong: out += kMonths[c.month - 1]; break;
      case kMonthShort: out += kMonths[c.month - 1].substr(0, 3); break;
      case kMonthNum: AppendInt(out, c.month); break;
      case kMonthNum2: AppendPadded(out, c.month, 2); break;
      case kWeekdayLong: out += kDays[c.wday]; break;
      case kWeekdayShort: out += kDays[c.wday].substr(0, 3); break;
      case kDay: AppendInt(out, c.day); break;
      case kDay2: AppendPadded(out, c.day, 2); break;
      case kDayUnder:
        if (c.day < 10) out.push_back(' ');
        AppendInt(out, c.day);
        break;
      case kYearDay3: AppendPadded(out, c.yday, 3); break;
      case kYearDayUnder:
        if (c.yday < 100) out.push_back(' ');
        if (c.yday < 10) out.push_back(' ');
        AppendInt(out, c.yday);
        break;
      case kHour24: AppendPadded(out, c.hour, 2); break;
      // Hours 0 and 12 both read 12 on this clock; 13 reads 1.
      case kHour12: AppendInt(out, c.hour % 12 == 0 ? 12 : c.hour % 12); break;
      case kHour12Zero: AppendPadded(out, c.hour % 12 == 0 ? 12 : c.hour % 12, 2); break;
      case kMinute: AppendInt(out, c.minute); break;
      case kMinute2: AppendPadded(out, c.minute, 2); break;
      case kSecond: AppendInt(out, c.second); break;
      case kSecond2: AppendPadded(out, c.second, 2); break;
      case kPMUpper: out += c.hour >= 12 ? "PM" : "AM"; break;
      case kPMLower: out += c.hour >= 12 ? "pm" : "am"; break;
      case kFracZeros:
      case kFracNines: {
        char digits[9];
        int64_t v = c.nanos;
        // All nine digits are produced, leading zeros included, and the first n are kept, so the
        // fraction is truncated and not rounded.
        for (int k = 8; k >= 0; --k) {
          digits[k] = static_cast<char>('0' + v % 10);
          v /= 10;
        }
        int n = e.digits;
        // Nines drop trailing zeros and zeros keep them: for 120000000 ns, ".999" prints ".12" and
        // ".000" prints ".120". When nothing is left, the separator is dropped too.
        if (e.kind == kFracNines) {
          while (n > 0 && digits[n - 1] == '0') --n;
          if (n == 0) break;
        }
        out.push_back(e.sep);
        out.append(digits, static_cast<size_t>(n));
        break;
      }
      default: AppendZone(out, c, e.kind); break;
    }
  }
}

std::string TimeLayout::Format(std::chrono::system_clock::time_point t, bool local) const {
  std::string out;
  Append(out, t, local);
  return out;
}

// Parses here, once, so that formatting a timestamp later just walks the elements.
TimeFormat TimeFormat::Layout(std::string_view layout, bool local) {
  TimeFormat f;
  f.kind = Kind::kLayout;
  f.layout = TimeLayout::Parse(layout);
  f.local = local;
  return f;
}

// ---- encoders ----

namespace {

const TimeLayout& ISO8601Layout() {
  // Allocated once and never destroyed, so it can still be used by code that logs while static
  // objects are being torn down.
  static const TimeLayout* l = new TimeLayout(TimeLayout::Parse(kLayoutISO8601));
  return *l;
}

// Returns the ANSI foreground code for a level: magenta, blue, yellow, and red for everything
// else.
std::string_view ColorOf(Level level) {
  switch (level) {
    case Level::kDebug: return "35";
    case Level::kInfo: return "34";
    case Level::kWarn: return "33";
    default: return "31";
  }
}

// Appends the level's text; false when the format writes none.
bool AppendLevelText(std::string& out, Level level, LevelFormat format) {
  switch (format) {
    case LevelFormat::kLower: out += LevelName(level); return true;
    case LevelFormat::kUpper: out += UpperLevelName(level); return true;
    case LevelFormat::kColor:
      out += "\x1b[";
      out += ColorOf(level);
      out.push_back('m');
      out += UpperLevelName(level);
      out += "\x1b[0m";
      return true;
    case LevelFormat::kNone: return false;
  }
  return false;
}

// A time as a JSON value.
void AppendJSONTime(std::string& out, int64_t ns, const TimeFormat& f) {
  // The two float forms divide a nanosecond count held in a double, which cannot keep every digit
  // of a present-day time; the integer nanosecond form is exact. 1500000000 ns gives 1.5 as
  // seconds and 1500 as milliseconds.
  switch (f.kind) {
    case TimeFormat::Kind::kUnixSecondsFloat: AppendJSONFloat(out, static_cast<double>(ns) / 1e9); return;
    case TimeFormat::Kind::kUnixMilliFloat: AppendJSONFloat(out, static_cast<double>(ns) / 1e6); return;
    case TimeFormat::Kind::kUnixNano: AppendInt(out, ns); return;
    case TimeFormat::Kind::kISO8601:
    case TimeFormat::Kind::kLayout: {
      const auto tp = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(ns)));
      // Laid out in place; a layout with characters to escape is redone.
      out.push_back('"');
      // Marks where the time text begins, so that the check and a possible rewrite leave alone
      // what `out` already held.
      const size_t at = out.size();
      if (f.kind == TimeFormat::Kind::kISO8601) {
        ISO8601Layout().Append(out, tp, true);
      } else {
        f.layout.Append(out, tp, f.local);
      }
      if (!JSONSafe(std::string_view(out).substr(at))) {
        // Has to be a copy, because the buffer it comes from is cut back and written over.
        const std::string text = out.substr(at);
        out.resize(at);
        AppendJSONEscaped(out, text);
      }
      out.push_back('"');
      return;
    }
  }
}

// A time as console text: numbers in their shortest form, layouts as they are.
void AppendConsoleTime(std::string& out, std::chrono::system_clock::time_point tp, const TimeFormat& f) {
  const int64_t ns = UnixNanos(tp);
  switch (f.kind) {
    case TimeFormat::Kind::kUnixSecondsFloat: out += FormatG(static_cast<double>(ns) / 1e9); return;
    case TimeFormat::Kind::kUnixMilliFloat: out += FormatG(static_cast<double>(ns) / 1e6); return;
    case TimeFormat::Kind::kUnixNano: AppendInt(out, ns); return;
    case TimeFormat::Kind::kISO8601: ISO8601Layout().Append(out, tp, true); return;
    case TimeFormat::Kind::kLayout: f.layout.Append(out, tp, f.local); return;
  }
}

// The milliseconds form is a whole number truncated toward zero, so 1999999 ns gives 1, while the
// seconds form keeps the fraction.
void AppendDuration(std::string& out, int64_t ns, DurationFormat f) {
  switch (f) {
    case DurationFormat::kSeconds: AppendJSONFloat(out, static_cast<double>(ns) / 1e9); return;
    case DurationFormat::kMillis: AppendInt(out, ns / 1000000); return;
    case DurationFormat::kNanos: AppendInt(out, ns); return;
    case DurationFormat::kString: AppendJSONString(out, FormatDurationString(std::chrono::nanoseconds(ns))); return;
  }
}

// Writes the members of one JSON object, tracking commas and open
// namespaces. `spaced` puts a space after each colon and comma.
struct FieldWriter {
  // These members are set by position wherever a writer is made, so their order matters. Starting
  // with non-default `need_comma` and `open_ns` resumes an object that was left unfinished.
  std::string& out;
  const LogEncoderSettings& s;
  bool spaced;
  bool need_comma = false;
  int open_ns = 0;

  void Sep() { out += spaced ? ", " : ","; }
  // Writes the comma that separates this member from the one before it, then the key. The caller
  // must follow with exactly one value.
  void Key(std::string_view k) {
    if (need_comma) Sep();
    AppendJSONString(out, k);
    out += spaced ? ": " : ":";
    need_comma = true;
  }
  // Ends the namespaces still open. The closed namespace is itself a member of the enclosing
  // object, so a comma is due next even if it was empty.
  void Close() {
    out.append(static_cast<size_t>(open_ns), '}');
    if (open_ns > 0) need_comma = true;
    open_ns = 0;
  }
  void Field(const LogField& f) {
    using T = LogField::Type;
    switch (f.type) {
      case T::kString:
      case T::kError:
        Key(f.key);
        AppendJSONString(out, f.s);
        return;
      case T::kInt:
        Key(f.key);
        AppendInt(out, f.i);
        return;
      case T::kUint:
        Key(f.key);
        AppendUint(out, f.u);
        return;
      case T::kFloat:
        Key(f.key);
        AppendJSONFloat(out, f.f);
        return;
      case T::kBool:
        Key(f.key);
        out += f.i ? "true" : "false";
        return;
      case T::kDuration:
        Key(f.key);
        AppendDuration(out, f.i, s.duration);
        return;
      case T::kTime:
        Key(f.key);
        AppendJSONTime(out, f.i, s.time);
        return;
      case T::kStrings:
        Key(f.key);
        out.push_back('[');
        for (size_t i = 0; i < f.strings.size(); ++i) {
          if (i) Sep();
          AppendJSONString(out, f.strings[i]);
        }
        out.push_back(']');
        return;
      case T::kRawJSON:
        Key(f.key);
        // Copied in unescaped, so the field must already hold valid JSON. An empty one becomes
        // null, as a key without a value would break the object.
        out += f.s.empty() ? std::string_view("null") : std::string_view(f.s);
        return;
      case T::kObject: {
        Key(f.key);
        out.push_back('{');
        // A nested object gets a writer with fresh state, and closing it ends namespaces opened
        // among its own fields, so they do not swallow the fields that follow the object.
        FieldWriter inner{out, s, spaced};
        for (const LogField& sub : f.fields) inner.Field(sub);
        inner.Close();
        out.push_back('}');
        return;
      }
      // Opens an object and leaves it open: the fields after it land inside until Close writes the
      // brace. Its first member takes no comma, which undoes what Key just set.
      case T::kNamespace:
        Key(f.key);
        out.push_back('{');
        need_comma = false;
        ++open_ns;
        return;
    }
  }
};

// Encoder for both styles. `context_` may be an unfinished piece of JSON with namespaces still
// open, so it is only meaningful together with the comma flag and the namespace count saved beside
// it.
class BasicEncoder final : public LogEncoder {
 public:
  BasicEncoder(std::shared_ptr<const LogEncoderSettings> s, bool console) : s_(std::move(s)), console_(console) {}

  // The copy takes its own bound fields and shares the read-only settings, so fields added to the
  // clone do not show up in the original.
  std::unique_ptr<LogEncoder> Clone() const override { return std::make_unique<BasicEncoder>(*this); }

  void AddFields(const std::vector<LogField>& fields) override {
    // Resumes the writer on the bound text where the last call stopped and saves its state
    // afterwards. Close is deliberately not called: an open namespace must also take in later
    // fields.
    FieldWriter w{context_, *s_, console_, context_need_comma_, context_ns_};
    for (const LogField& f : fields) w.Field(f);
    context_need_comma_ = w.need_comma;
    context_ns_ = w.open_ns;
  }

  void EncodeEntry(const LogEntry& e, const std::vector<LogField>& fields, std::string& out) const override {
    if (console_) {
      EncodeConsole(e, fields, out);
    } else {
      EncodeJSON(e, fields, out);
    }
    out += s_->line_ending.empty() ? std::string_view("\n") : std::string_view(s_->line_ending);
  }

  const LogEncoderSettings& settings() const { return *s_; }

 private:
  // Binding a = 1 and then a namespace "http" leaves the text "a":1,"http":{ with no comma due and
  // one namespace open. An entry with b = 2 then adds "b":2 and Close adds the brace.
  void WriteFields(FieldWriter& w, const std::vector<LogField>& fields) const {
    if (!context_.empty()) {
      // The bound text starts without a comma of its own, so one is needed here if level, time or
      // other members came first.
      if (w.need_comma) w.Sep();
      w.out += context_;
      // The saved state replaces the writer's own, as the output now ends where the bound text
      // ended.
      w.need_comma = context_need_comma_;
      w.open_ns = context_ns_;
    }
    for (const LogField& f : fields) w.Field(f);
    w.Close();
  }

  void EncodeJSON(const LogEntry& e, const std::vector<LogField>& fields, std::string& out) const {
    const LogEncoderSettings& s = *s_;
    out.push_back('{');
    FieldWriter w{out, s, false};
    // An empty key in the settings leaves its member out, here and for the members below.
    if (!s.level_key.empty() && s.level != LevelFormat::kNone) {
      w.Key(s.level_key);
      out.push_back('"');
      const size_t at = out.size();
      AppendLevelText(out, e.level, s.level);
      if (s.level == LevelFormat::kColor) {
        // The escape character is the only byte that needs escaping.
        const std::string text = out.substr(at);
        out.resize(at);
        AppendJSONEscaped(out, text);
      }
      out.push_back('"');
    }
    const int64_t ns = UnixNanos(e.time);
    // A time of exactly zero nanoseconds since the epoch counts as unset and is left out.
    if (!s.time_key.empty() && ns != 0) {
      w.Key(s.time_key);
      AppendJSONTime(out, ns, s.time);
    }
    if (!e.logger_name.empty() && !s.name_key.empty()) {
      w.Key(s.name_key);
      AppendJSONString(out, e.logger_name);
    }
    if (e.caller.defined() && !s.caller_key.empty()) {
      w.Key(s.caller_key);
      out.push_back('"');
      // Key and quotes are written by hand so that path and line number go straight into one
      // string, without building a temporary.
      AppendJSONEscaped(out, CallerFile(e.caller, s.caller));
      out.push_back(':');
      AppendUint(out, e.caller.line);
      out.push_back('"');
    }
    if (!s.message_key.empty()) {
      w.Key(s.message_key);
      AppendJSONString(out, e.message);
    }
    WriteFields(w, fields);
    // Comes after WriteFields has closed the namespaces, so the stack trace is a top-level member
    // and not part of the last namespace.
    if (!e.stack.empty() && !s.stacktrace_key.empty()) {
      w.Key(s.stacktrace_key);
      AppendJSONString(out, e.stack);
    }
    out.push_back('}');
  }

  void EncodeConsole(const LogEntry& e, const std::vector<LogField>& fields, std::string& out) const {
    const LogEncoderSettings& s = *s_;
    // `out` may already hold earlier text, so the separator is decided by what this entry has
    // added; the first part written gets none.
    const size_t start = out.size();
    auto sep = [&] {
      if (out.size() > start) out += s.console_separator;
    };
    if (!s.time_key.empty() && UnixNanos(e.time) != 0) {
      sep();
      AppendConsoleTime(out, e.time, s.time);
    }
    if (!s.level_key.empty() && s.level != LevelFormat::kNone) {
      sep();
      AppendLevelText(out, e.level, s.level);
    }
    if (!e.logger_name.empty() && !s.name_key.empty()) {
      sep();
      out += e.logger_name;
    }
    if (e.caller.defined() && !s.caller_key.empty()) {
      sep();
      out += CallerFile(e.caller, s.caller);
      out.push_back(':');
      AppendUint(out, e.caller.line);
    }
    if (!s.message_key.empty()) {
      sep();
      out += e.message;
    }
    // Bound and per-entry fields share one trailing JSON object, left out when there are neither.
    // The message and the parts before it are written raw, without escaping.
    if (!context_.empty() || !fields.empty()) {
      sep();
      out.push_back('{');
      // The bound text was encoded with the same spacing, since AddFields passes `console_` for
      // this flag.
      FieldWriter w{out, s, true};
      WriteFields(w, fields);
      out.push_back('}');
    }
    if (!e.stack.empty() && !s.stacktrace_key.empty()) {
      out.push_back('\n');
      out += e.stack;
    }
  }

  std::shared_ptr<const LogEncoderSettings> s_;
  bool console_;
  std::string context_;  // bound fields, encoded once
  bool context_need_comma_ = false;
  int context_ns_ = 0;
};

}  // namespace

std::unique_ptr<LogEncoder> NewJSONEncoder(LogEncoderSettings settings) {
  return std::make_unique<BasicEncoder>(std::make_shared<const LogEncoderSettings>(std::move(settings)), false);
}

std::unique_ptr<LogEncoder> NewConsoleEncoder(LogEncoderSettings settings) {
  return std::make_unique<BasicEncoder>(std::make_shared<const LogEncoderSettings>(std::move(settings)), true);
}

// Gives null for an encoder of another class. The pointer refers to settings the encoder shares,
// so use it only while that encoder or a clone of it is alive.
const LogEncoderSettings* EncoderSettingsOf(const LogEncoder& encoder) {
  const auto* b = dynamic_cast<const BasicEncoder*>(&encoder);
  return b ? &b->settings() : nullptr;
}

}  // namespace orvak
