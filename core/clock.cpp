/*
 * Reads the wall and monotonic clocks as a pair and formats such a reading as text. Now() loads a
 * replaceable function pointer on each call and uses the system clocks while it is null.
 * Time::String counts its monotonic part from ProcessStart, whose value is fixed by the first call
 * to it.
 */
#include "core/clock.h"

#include <time.h>

#include <atomic>
#include <cstdint>

#include <fmt/format.h>

namespace orvak {

namespace {

std::atomic<NowFunc> g_now{nullptr};

Time SystemNow() {
  return Time{std::chrono::system_clock::now(), std::chrono::steady_clock::now()};
}

// Taken during static initialisation so that "m=" readings start near the
// process's start rather than at the first call.
[[maybe_unused]] const auto kStartAtLoad = ProcessStart();

}  // namespace

std::chrono::steady_clock::time_point ProcessStart() {
  // A function-local static is set on first use, so a caller in another file's static
  // initialisation also gets a valid start.
  static const auto start = std::chrono::steady_clock::now();
  return start;
}

Time Now() {
  NowFunc f = g_now.load(std::memory_order_acquire);
  return f ? f() : SystemNow();
}

NowFunc SetNowFuncForTest(NowFunc now) { return g_now.exchange(now, std::memory_order_acq_rel); }

std::string Time::String() const {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(wall.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // At -1.5 s the division gives -1 and -500'000'000, which becomes -2 and 500'000'000.
  if (frac < 0) {  // floor, so times before the epoch keep a positive fraction
    frac += 1'000'000'000;
    --secs;
  }
  const time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&t, &tm);

  std::string out = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    // Padding to nine digits keeps leading zeros: 5'000'000 ns becomes "005000000" and then "005".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  const long off_min = tm.tm_gmtoff / 60;
  // The sign is split off before dividing, so -210 minutes prints as -0330.
  const long abs_min = off_min < 0 ? -off_min : off_min;
  out += fmt::format(" {}{:02}{:02} {}", off_min < 0 ? '-' : '+', abs_min / 60, abs_min % 60,
                     tm.tm_zone ? tm.tm_zone : "");
  if (mono) {
    const int64_t m = duration_cast<nanoseconds>(*mono - ProcessStart()).count();
    // Negating as unsigned stays defined even for the lowest int64_t.
    const uint64_t am = m < 0 ? 0 - static_cast<uint64_t>(m) : static_cast<uint64_t>(m);
    out += fmt::format(" m={}{}.{:09}", m < 0 ? '-' : '+', am / 1'000'000'000, am % 1'000'000'000);
  }
  return out;
}

}  // namespace orvak
