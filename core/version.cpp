#include "core/version.h"

#include <ctime>

#include <fmt/format.h>

#ifndef ORVAK_CUSTOM_VERSION
#define ORVAK_CUSTOM_VERSION ""
#endif

namespace orvak {

namespace {

constexpr std::string_view kUnknown = "unknown";

// A commit time as written, with the wall clock of its own zone.
struct CommitTime {
  int year = 1, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  long nanos = 0;
  int offset = 0;  // seconds east of UTC
  bool utc = true;

  // Days since 1970-01-01 of a proleptic Gregorian date.
  static long long DaysFromCivil(long long y, unsigned m, unsigned d) {
    y -= m <= 2;
    const long long era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<long long>(doe) - 719468;
  }
  long long UnixSeconds() const {
    return DaysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - offset;
  }
  bool IsZero() const { return UnixSeconds() == CommitTime().UnixSeconds() && nanos == 0; }
};

bool ReadDigits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && LeapYear(year) ? 29 : kDays[month - 1];
}

// RFC 3339: 2006-01-02T15:04:05[.fraction](Z|+07:00).
std::optional<CommitTime> ParseRFC3339(std::string_view s) {
  CommitTime t;
  if (s.size() < 20) return std::nullopt;
  if (!ReadDigits(s, 0, 4, t.year) || s[4] != '-' || !ReadDigits(s, 5, 2, t.month) || s[7] != '-' ||
      !ReadDigits(s, 8, 2, t.day) || s[10] != 'T' || !ReadDigits(s, 11, 2, t.hour) || s[13] != ':' ||
      !ReadDigits(s, 14, 2, t.minute) || s[16] != ':' || !ReadDigits(s, 17, 2, t.second)) {
    return std::nullopt;
  }
  if (t.month < 1 || t.month > 12 || t.day < 1 || t.day > DaysIn(t.year, t.month) || t.hour > 23 ||
      t.minute > 59 || t.second > 59) {
    return std::nullopt;
  }
  size_t i = 19;
  if (s[i] == '.') {
    ++i;
    size_t from = i;
    long scale = 100'000'000;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      t.nanos += (s[i] - '0') * scale;
      scale /= 10;
      ++i;
    }
    if (i == from) return std::nullopt;
  }
  std::string_view zone = s.substr(i);
  if (zone == "Z") return t;
  int hh = 0, mm = 0;
  if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !ReadDigits(zone, 1, 2, hh) || zone[3] != ':' ||
      !ReadDigits(zone, 4, 2, mm) || hh > 23 || mm > 59) {
    return std::nullopt;
  }
  t.offset = (hh * 3600 + mm * 60) * (zone[0] == '-' ? -1 : 1);
  t.utc = false;
  return t;
}

// The zone's abbreviation: "UTC" for Z, the local zone's name when the local
// zone had this offset at that moment, else the offset as +hhmm.
std::string ZoneName(const CommitTime& t) {
  if (t.utc) return "UTC";
  std::time_t when = static_cast<std::time_t>(t.UnixSeconds());
  std::tm local{};
  if (::localtime_r(&when, &local) && local.tm_gmtoff == t.offset && local.tm_zone && *local.tm_zone) {
    return local.tm_zone;
  }
  int minutes = t.offset / 60;
  char sign = minutes < 0 ? '-' : '+';
  if (minutes < 0) minutes = -minutes;
  return fmt::format("{}{:02d}{:02d}", sign, minutes / 60, minutes % 60);
}

// "02 Jan 06 15:04 MST".
std::string RFC822(const CommitTime& t) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  return fmt::format("{:02d} {} {:02d} {:02d}:{:02d} {}", t.day, kMonths[t.month - 1], t.year % 100, t.hour,
                     t.minute, ZoneName(t));
}

bool ParseBool(std::string_view s, bool& out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    out = true;
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    out = false;
    return true;
  }
  return false;
}

bool IsHexBytes(std::string_view s) {
  if (s.size() % 2 != 0) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::string Setting(const BuildInfo& info, const std::string& key) {
  auto it = info.settings.find(key);
  return it == info.settings.end() ? std::string() : it->second;
}

}  // namespace

VersionInfo VersionFrom(const BuildInfo* info, std::string_view custom_version) {
  const std::string fallback(custom_version.empty() ? kUnknown : custom_version);
  if (info == nullptr) return {fallback, fallback};

  VersionInfo v;
  for (const BuildModule& mod : info->deps) {
    if (mod.path != kCoreModulePath) continue;
    v.simple = mod.version;
    v.full = mod.version;
    if (!mod.sum.empty()) v.full += " " + mod.sum;
    if (mod.replace) {
      v.full += " => " + mod.replace->path;
      if (!mod.replace->version.empty()) {
        v.full += "@" + mod.replace->version;
        v.simple = mod.replace->version + "_custom";
      }
      if (!mod.replace->sum.empty()) v.full += " " + mod.replace->sum;
    }
    break;
  }

  if (v.full.empty()) {
    const std::string revision = Setting(*info, "vcs.revision");
    CommitTime time = ParseRFC3339(Setting(*info, "vcs.time")).value_or(CommitTime());
    bool modified = false;
    if (!ParseBool(Setting(*info, "vcs.modified"), modified)) modified = false;
    if (!revision.empty()) {
      v.full = fmt::format("{}{} ({})", revision, modified ? "+modified" : "", RFC822(time));
      v.simple = revision;
      if (IsHexBytes(revision) && revision.size() >= 8) v.simple = revision.substr(0, 8);
      if (!time.IsZero()) v.simple += fmt::format("-{:04d}{:02d}{:02d}", time.year, time.month, time.day);
    }
  }

  if (v.full.empty()) {
    v.full = fallback;
  } else if (!custom_version.empty()) {
    v.full = fmt::format("{} {}", custom_version, v.full);
  }
  if (v.simple.empty() || v.simple == "(devel)") v.simple = fallback;
  return v;
}

std::string_view CustomVersion() { return ORVAK_CUSTOM_VERSION; }

// The executable's generated build record overrides this definition.
__attribute__((weak)) const BuildInfo* EmbeddedBuildInfo() { return nullptr; }

const BuildInfo* ReadBuildInfo() { return EmbeddedBuildInfo(); }

VersionInfo Version() { return VersionFrom(ReadBuildInfo(), CustomVersion()); }

}  // namespace orvak
