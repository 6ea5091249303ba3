// The JSON and console encoders of the structured logger and their settings:
// element keys, line ending, and how levels, times, durations and callers are
// written.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/logger.h"

namespace orvak {

enum class LevelFormat : uint8_t {
  kLower,  // info
  kUpper,  // INFO
  kColor,  // INFO inside an ANSI colour sequence
  kNone,   // the level element is left out
};

enum class DurationFormat : uint8_t {
  kSeconds,  // floating-point seconds
  kMillis,   // whole milliseconds, truncated toward zero
  kNanos,    // integer nanoseconds
  kString,   // 1h2m3.5s, 1.5ms, 0s
};

enum class CallerFormat : uint8_t {
  kShort,  // last directory, file name and line: core/orvak.cpp:42
  kFull,   // the whole path and line
};

// A time layout written as the reference moment Mon Jan 2 15:04:05 MST 2006
// would appear; compiled once into elements.
class TimeLayout {
 public:
  TimeLayout() = default;
  static TimeLayout Parse(std::string_view layout);

  // Appends `t` laid out in UTC, or in the machine's local zone.
  void Append(std::string& out, std::chrono::system_clock::time_point t, bool local) const;
  std::string Format(std::chrono::system_clock::time_point t, bool local) const;

  const std::string& text() const { return text_; }
  bool operator==(const TimeLayout& o) const { return text_ == o.text_; }

  struct Element {
    uint8_t kind = 0;
    uint8_t digits = 0;  // fraction digits
    char sep = '.';      // fraction separator
    uint32_t pos = 0;    // a literal's place in text_
    uint32_t len = 0;
  };

 private:
  std::string text_;
  std::vector<Element> elements_;
};

struct TimeFormat {
  enum class Kind : uint8_t {
    kUnixSecondsFloat,
    kUnixMilliFloat,
    kUnixNano,
    kISO8601,  // 2006-01-02T15:04:05.000Z0700 in the local zone, always
    kLayout,
  };
  Kind kind = Kind::kUnixSecondsFloat;
  TimeLayout layout;   // kLayout
  bool local = false;  // kLayout: the local zone instead of UTC

  static TimeFormat Layout(std::string_view layout, bool local = false);
  bool operator==(const TimeFormat&) const = default;
};

// The layouts that time formats name.
inline constexpr std::string_view kLayoutWall = "2006/01/02 15:04:05";
inline constexpr std::string_view kLayoutWallMilli = "2006/01/02 15:04:05.000";
inline constexpr std::string_view kLayoutWallNano = "2006/01/02 15:04:05.000000000";
inline constexpr std::string_view kLayoutCommonLog = "02/Jan/2006:15:04:05 -0700";
inline constexpr std::string_view kLayoutRFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view kLayoutRFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";
inline constexpr std::string_view kLayoutISO8601 = "2006-01-02T15:04:05.000Z0700";

// An empty key leaves its element out of every entry.
struct LogEncoderSettings {
  std::string message_key = "msg";
  std::string level_key = "level";
  std::string time_key = "ts";
  std::string name_key = "logger";
  std::string caller_key = "caller";
  std::string function_key;  // never written
  std::string stacktrace_key = "stacktrace";
  std::string line_ending = "\n";  // empty also gives "\n"
  LevelFormat level = LevelFormat::kLower;
  TimeFormat time;
  DurationFormat duration = DurationFormat::kSeconds;
  CallerFormat caller = CallerFormat::kShort;
  std::string console_separator = "\t";

  // The production settings: the defaults above.
  static LogEncoderSettings Production() { return {}; }
  bool operator==(const LogEncoderSettings&) const = default;
};

// One compact JSON object per entry: level, time, logger, caller, message,
// the fields (bound ones first), stack trace; NaN and infinities as strings.
std::unique_ptr<LogEncoder> NewJSONEncoder(LogEncoderSettings settings);
// Time, level, logger, caller and message as plain text joined by the
// separator, then the fields as one JSON object, the stack trace on a line
// of its own.
std::unique_ptr<LogEncoder> NewConsoleEncoder(LogEncoderSettings settings);
// The settings an encoder made by the two functions above was built with;
// null for other encoders.
const LogEncoderSettings* EncoderSettingsOf(const LogEncoder& encoder);

// Text forms shared with other encoders.
void AppendJSONString(std::string& out, std::string_view s);
void AppendJSONFloat(std::string& out, double d);  // shortest plain decimal; "NaN", "+Inf", "-Inf" as strings
std::string FormatDurationString(std::chrono::nanoseconds d);  // 1h2m3.5s, 1.5ms, 250ns, 0s
std::string FormatCaller(const LogCaller& caller, CallerFormat format);

}  // namespace orvak
