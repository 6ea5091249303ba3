#include "platform/base/time_text.h"

#include <time.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

namespace orvak {

namespace {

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
  const int64_t secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  // A thread mostly formats the same few modification times.
  struct Last {
    int64_t secs = 0;
    std::string text;
  };
  thread_local Last last;
  if (!last.text.empty() && last.secs == secs) return last.text;
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Civil date from the day count (proleptic Gregorian calendar).
  const int64_t z = days + 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const int64_t mday = doy - (153 * mp + 2) / 5 + 1;
  const int64_t mon = mp < 10 ? mp + 3 : mp - 9;  // 1..12
  const int64_t year = yoe + era * 400 + (mon <= 2 ? 1 : 0);
  const int64_t wday = ((days % 7) + 7) % 7;
  const int hour = static_cast<int>(rem / 3600);
  const int min = static_cast<int>(rem / 60 % 60);
  const int sec = static_cast<int>(rem % 60);
  if (year < 0 || year > 9999) {
    return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", std::string_view(kDays + wday * 3, 3), mday,
                       std::string_view(kMonths + (mon - 1) * 3, 3), year, hour, min, sec);
  }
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
    std::tm tm{};
    const char* end = strptime(in.c_str(), layout, &tm);
    if (!end || *end != '\0') continue;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
  }
  return std::nullopt;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  const time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                                tm.tm_hour, tm.tm_min, tm.tm_sec, Fraction(static_cast<int32_t>(frac)));
  const long off_min = tm.tm_gmtoff / 60;
  if (off_min == 0) return out + "Z";
  const long abs_min = off_min < 0 ? -off_min : off_min;
  return out + fmt::format("{}{:02}:{:02}", off_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60);
}

}  // namespace orvak
