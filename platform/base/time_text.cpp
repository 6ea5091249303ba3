/*
 * Turns clock values into HTTP and RFC 3339 text and back. HTTP dates are formatted with plain
 * integer calendar arithmetic behind a one-entry cache per thread, and parsed by trying C library
 * layouts in turn. Both RFC 3339 formatters share one helper that differs in the zone used, while
 * the parser checks fixed positions first, then the optional fraction, then the zone. Times before
 * 1970 need care throughout, since integer division rounds towards zero.
 */
#include "platform/base/time_text.h"

#include <time.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <limits>

#include <fmt/format.h>

namespace orvak {

namespace {

// Pads to nine digits before stripping zeros: 250000000 becomes ".25" and 1 becomes ".000000001".
// Zero returns early, as stripping would otherwise empty the string.
std::string Fraction(int32_t nanos) {
  if (nanos == 0) return "";
  std::string digits = fmt::format("{:09}", nanos);
  while (digits.back() == '0') digits.pop_back();
  return "." + digits;
}

}  // namespace

std::string FormatHTTPDate(std::chrono::system_clock::time_point t) {
  static constexpr char kDays[] = "ThuFriSatSunMonTueWed";  // 1970-01-01 was a Thursday
  static constexpr char kMonths[] = "JanFebMarAprMayJunJulAugSepOctNovDec";
  // floor keeps times before 1970 in the right second: half a second before the epoch is -1, not
  // 0.
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // A thread mostly formats the same few modification times.
  struct Last {
    int64_t secs = 0;
    std::string text;
  };
  thread_local Last last;
  // Empty text marks an unused cache; without that test, second 0 would match the initial value
  // and return nothing.
  if (!last.text.empty() && last.secs == secs) return last.text;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // For secs = -1 the division gives day 0 and remainder -1; the borrow makes that day -1 and
  // 86399, or 23:59:59 on 31 December 1969.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from the day count (proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  // z counts days from 1 March of year 0, so a leap day falls at the end of its year. An era is
  // 400 years or 146097 days; the adjustment for negative z makes the division round down.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  // Takes out the leap days before dividing by 365. For 1970-01-01, z is 719468, era 4 and doe
  // 135080, which gives yoe 369 and doy 306.
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March, with 153 days in five months. Day 306 gives mp 10 and mday 1, so
  // January, which belongs to the next civil year: 369 + 1600 + 1 = 1970.
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t mday = doy - (153 * mp + 2) / 5 + 1;
  const int64_t mon = mp < 10 ? mp + 3 : mp - 9;  // 1..12
  const int64_t year = yoe + era * 400 + (mon <= 2 ? 1 : 0);
  // Adding 7 keeps the index non-negative: day -1 gives 6, "Wed".
  const int64_t wday = ((days % 7) + 7) % 7;
  const int hour = static_cast<int>(rem / 3600);
  const int min = static_cast<int>(rem / 60 % 60);
  const int sec = static_cast<int>(rem % 60);
  // The fixed buffer below has room for a four-digit year; other years take this path and leave
  // the cache alone.
  if (year < 0 || year > 9999) {
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", std::string_view(kDays + wday * 3, 3), mday,
                       std::string_view(kMonths + (mon - 1) * 3, 3), year, hour, min, sec);
  }
  // Exactly the length of the date, with no terminating null, so the text is assigned with an
  // explicit size.
  char buf[29];
  auto two = [](char* p, int64_t v) {
    p[0] = static_cast<char>('0' + v / 10);
    p[1] = static_cast<char>('0' + v % 10);
  };
  std::memcpy(buf, kDays + wday * 3, 3);
  buf[3] = ',';
  buf[4] = ' ';
  two(buf + 5, mday);
  buf[7] = ' ';
  std::memcpy(buf + 8, kMonths + (mon - 1) * 3, 3);
  buf[11] = ' ';
  two(buf + 12, year / 100);
  two(buf + 14, year % 100);
  buf[16] = ' ';
  two(buf + 17, hour);
  buf[19] = ':';
  two(buf + 20, min);
  buf[22] = ':';
  two(buf + 23, sec);
  std::memcpy(buf + 25, " GMT", 4);
  last.secs = secs;
  last.text.assign(buf, sizeof buf);
  return last.text;
}

std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s) {
  std::string in(s);
  static constexpr const char* kLayouts[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  for (const char* layout : kLayouts) {
    // A fresh tm for each layout, so that fields set by a failed attempt do not leak into the
    // next.
    std::tm tm{};
    const char* end = strptime(in.c_str(), layout, &tm);
    // Text left over after a match rejects the layout.
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC; mktime would apply the local zone.
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

namespace {

std::string FormatRFC3339In(std::chrono::system_clock::time_point t, bool utc) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // One nanosecond before the epoch splits into 0 and -1; the borrow turns it into second -1 and
  // 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (utc) {
    gmtime_r(&tt, &tm);
  } else {
    localtime_r(&tt, &tm);
  }
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec, Fraction(static_cast<int32_t>(frac)));
  const long off_min = tm.tm_gmtoff / 60;
  // Any zone at offset zero gets "Z", not just UTC. Otherwise the sign is written apart from the
  // magnitude, so -300 minutes becomes "-05:00".
  if (off_min == 0) return out + "Z";
  const long abs_min = off_min < 0 ? -off_min : off_min;
  return out + fmt::format("{}{:02}:{:02}", off_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

bool ReadDigits(std::string_view s, size_t pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) { return FormatRFC3339In(t, false); }

std::string FormatRFC3339NanoUTC(std::chrono::system_clock::time_point t) { return FormatRFC3339In(t, true); }

std::optional<std::chrono::system_clock::time_point> ParseRFC3339(std::string_view s) {
  int64_t year, month, day, hour, minute, second;
  // The shortest valid form has 20 bytes, so the length test, which must come first, makes the
  // fixed indexes up to 19 valid.
  if (s.size() < 20 || !ReadDigits(s, 0, 4, year) || s[4] != '-' || !ReadDigits(s, 5, 2, month) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !ReadDigits(s, 11, 2, hour) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, minute) || s[16] != ':' || !ReadDigits(s, 17, 2, second)) {
    return std::nullopt;
  }
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Must precede the day check, which indexes the table by month.
  if (month < 1 || month > 12) return std::nullopt;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  if (day < 1 || day > kDays[month - 1] + (month == 2 && leap ? 1 : 0) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    ++pos;
    size_t n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits past the ninth are consumed but dropped, not rounded; fewer are scaled up below, so
      // ".25" becomes 250000000.
      if (n < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++n;
      ++pos;
    }
    if (n == 0) return std::nullopt;
    for (size_t k = n; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;
  std::string_view zone = s.substr(pos);
  if (zone != "Z" && zone != "z") {
    int64_t hh = 0, mm = 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ReadDigits(zone, 1, 2, hh) || zone[3] != ':' ||
        !ReadDigits(zone, 4, 2, mm) || hh > 23 || mm > 59) {
      return std::nullopt;
    }
    offset = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  using namespace std::chrono;
  const sys_days date = year_month_day(std::chrono::year(static_cast<int>(year)), std::chrono::month(month),
                                       std::chrono::day(day));
  // The offset is subtracted to reach UTC: 01:30 at +01:30 is 00:00.
  const int64_t secs = date.time_since_epoch().count() * 86400 + hour * 3600 + minute * 60 + second - offset;
  // The clock counts nanoseconds in 64 bits: about 1678 to 2262.
  constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  // Tested before the conversion to nanoseconds, which could overflow; the spare second in the
  // limit leaves room for the fraction.
  if (secs > kMaxSecs || secs < -kMaxSecs) return std::nullopt;
  return system_clock::time_point(duration_cast<system_clock::duration>(seconds(secs) + nanoseconds(nanos)));
}

}  // namespace orvak
