/*
 * Checks the formatters and parsers against literal strings and, for HTTP dates, against the C
 * library's own calendar. The RFC 3339 tests set the process's TZ variable and call tzset, because
 * one formatter follows the local zone; the setting stays in place after a test ends.
 */
#include "platform/base/time_text.h"

#include <time.h>

#include <ctime>

#include <gtest/gtest.h>

namespace orvak {
namespace {

TEST(TimeTextTest, HTTPDates) {
  auto t = std::chrono::system_clock::from_time_t(1704067200);
  EXPECT_EQ(FormatHTTPDate(t), "Mon, 01 Jan 2024 00:00:00 GMT");
  // The three accepted layouts must give the same instant.
  for (const char* s : {"Mon, 01 Jan 2024 00:00:00 GMT", "Monday, 01-Jan-24 00:00:00 GMT", "Mon Jan  1 00:00:00 2024"}) {
    auto p = ParseHTTPDate(s);
    ASSERT_TRUE(p) << s;
    EXPECT_EQ(*p, t) << s;
  }
  EXPECT_FALSE(ParseHTTPDate("yesterday"));
  // The formatter against the C library's calendar, across leap days,
  // century rules and times before 1970.
  for (int64_t secs : {int64_t{0}, int64_t{-1}, int64_t{-86400 * 365}, int64_t{951782400}, int64_t{951868799},
                       int64_t{4107542400}, int64_t{4107628800}, int64_t{1709164800}, int64_t{7258118399},
                       int64_t{-2208988800}, int64_t{1234567890}}) {
    // Among the samples, 951782400 is 29 February 2000 and 4107542400 is 1 March 2100, a year
    // without a leap day.
    std::time_t tt = static_cast<std::time_t>(secs);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    std::strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // The extra 999 ms must not change the second: for -1 the time lies 1 ms before the epoch and
    // still prints 23:59:59.
    EXPECT_EQ(FormatHTTPDate(std::chrono::system_clock::from_time_t(tt) + std::chrono::milliseconds(999)), want)
        << secs;
  }
}

TEST(TimeTextTest, RFC3339NanoDropsTrailingZerosAndMarksUTC) {
  setenv("TZ", "UTC", 1);
  tzset();
  const auto t = std::chrono::system_clock::from_time_t(1704067200);
  EXPECT_EQ(FormatRFC3339Nano(t), "2024-01-01T00:00:00Z");
  EXPECT_EQ(FormatRFC3339Nano(t + std::chrono::milliseconds(250)), "2024-01-01T00:00:00.25Z");
  // Crosses a year boundary and needs all nine digits.
  EXPECT_EQ(FormatRFC3339Nano(t - std::chrono::nanoseconds(1)), "2023-12-31T23:59:59.999999999Z");
}

TEST(TimeTextTest, RFC3339UTCAndParsing) {
  // A zone five hours behind UTC in January: output in local time would show the evening of 31
  // December.
  setenv("TZ", "America/New_York", 1);
  tzset();
  const auto t = std::chrono::system_clock::from_time_t(1704067200);
  EXPECT_EQ(FormatRFC3339NanoUTC(t + std::chrono::milliseconds(250)), "2024-01-01T00:00:00.25Z");
  setenv("TZ", "UTC", 1);
  tzset();
  struct Case {
    const char* text;
    std::optional<std::chrono::system_clock::time_point> want;
  };
  // The leap day case lies 59 days after 1 January, 31 for January and 28 for February. Ten
  // fraction digits check that the last one is dropped.
  const Case cases[] = {
      {"2024-01-01T00:00:00Z", t},
      {"2024-01-01T01:30:00+01:30", t},
      {"2023-12-31T19:00:00.000000001-05:00", t + std::chrono::nanoseconds(1)},
      {"2024-01-01T00:00:00.1234567891Z", t + std::chrono::nanoseconds(123456789)},
      {"2024-02-29T00:00:00Z", t + std::chrono::hours(24 * 59)},
      {"2023-02-29T00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00", std::nullopt},
      {"2024-01-01 00:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00.Z", std::nullopt},
      {"2024-01-01T24:00:00Z", std::nullopt},
      {"2024-01-01T00:00:00+0100", std::nullopt},
      {"2024-01-01T00:00:00Zjunk", std::nullopt},
      {"0001-01-01T00:00:00Z", std::nullopt},  // outside the clock's range
  };
  for (const Case& c : cases) EXPECT_EQ(ParseRFC3339(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace orvak
