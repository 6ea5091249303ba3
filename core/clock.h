// The process-wide clock. Everything that reads the current time goes
// through Now(), so tests can fix the time without sleeping.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace orvak {

// A reading of the wall clock, with the monotonic clock read at the same
// moment when it comes from Now(). Its text form is the local time followed
// by the monotonic reading, e.g.
// "2024-03-01 12:00:00.25 +0100 CET m=+0.001200000".
struct Time {
  std::chrono::system_clock::time_point wall;
  std::optional<std::chrono::steady_clock::time_point> mono;

  std::string String() const;
  bool operator==(const Time&) const = default;
};

using NowFunc = Time (*)();

// The current time from the process-wide clock.
Time Now();

// Replaces the process-wide clock and returns the previous one; null puts
// the system clock back. Meant for tests.
NowFunc SetNowFuncForTest(NowFunc now);

// The monotonic reading taken when the process started; "m=" readings count
// from here.
std::chrono::steady_clock::time_point ProcessStart();

}  // namespace orvak
