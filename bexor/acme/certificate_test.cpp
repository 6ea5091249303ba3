/*
 * Checks the renewal window rules, the timing of refreshes, and the exact JSON of renewal
 * information and certificates. The rules are tested with tables of cases around their boundaries,
 * using times parsed from RFC 3339 text or offset from a fixed instant, so the system clock plays
 * no part. The JSON tests compare whole strings, which pins key order and omitted members, and
 * then decode them again to compare records.
 */
#include "bexor/acme/certificate.h"

#include <gtest/gtest.h>

#include "platform/base/time_text.h"

namespace orvak::bexor::acme {
namespace {

using namespace std::chrono_literals;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. A bad
// literal marks the test as failed and goes on with an unset time.
Time At(std::string_view rfc3339) {
  auto t = ParseRFC3339(rfc3339);
  EXPECT_TRUE(t.has_value()) << rfc3339;
  return t.value_or(Time{});
}

// HasWindow and Valid are checked side by side because they part ways: equal ends, ends too close
// together and reversed ends all count as a window but not as a valid one.
TEST(RenewalInfoTest, WindowValidityAndPresence) {
  struct Case {
    const char* start;  // nullptr: unset
    const char* end;
    bool has_window;
    bool valid;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false},
      {"2026-01-01T10:00:00Z", nullptr, false, false},
      {nullptr, "2026-01-01T10:00:00Z", false, false},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:00Z", true, false},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:01Z", true, false},
      // Cut to whole seconds: 1.8 s apart is one second apart, 1.1 s two.
      {"2026-01-01T10:00:00.1Z", "2026-01-01T10:00:01.9Z", true, false},
      {"2026-01-01T10:00:00.9Z", "2026-01-01T10:00:02Z", true, true},
      {"2026-01-01T10:00:00Z", "2026-01-01T10:00:02Z", true, true},
      // An end before the start is no window.
      {"2026-01-02T10:00:00Z", "2026-01-01T10:00:00Z", true, false},
  };
  for (const Case& c : cases) {
    RenewalInfo ri;
    // A null pointer leaves that end at its default, which is the unset time.
    if (c.start) ri.SuggestedWindow.Start = At(c.start);
    if (c.end) ri.SuggestedWindow.End = At(c.end);
    EXPECT_EQ(ri.HasWindow(), c.has_window) << (c.start ? c.start : "-") << " " << (c.end ? c.end : "-");
    EXPECT_EQ(ri.SuggestedWindow.Valid(), c.valid) << (c.start ? c.start : "-") << " " << (c.end ? c.end : "-");
  }
}

// Three records cover the paths: a window alone, a window with a retry time an hour ahead, and a
// retry time without a window.
TEST(RenewalInfoTest, NeedsRefreshFollowsRetryAfter) {
  const Time now = At("2026-03-01T12:00:00Z");
  RenewalInfo windowed;
  windowed.SuggestedWindow = {now + 24h, now + 48h};
  RenewalInfo retry = windowed;
  retry.RetryAfter = now + 1h;
  RenewalInfo no_window;
  // The retry time has already passed, so only the missing window can be what makes the answer
  // false.
  no_window.RetryAfter = now - 1h;

  struct Case {
    const RenewalInfo* ri;
    Time at;
    bool want;
  };
  // The boundary is tried from both sides: at exactly one hour the retry time still holds, and one
  // second later it does not.
  const Case cases[] = {
      {&windowed, now, true},           {&retry, now, false},       {&retry, now + 1h, false},
      {&retry, now + 1h + 1s, true},    {&no_window, now, false},   {&no_window, now + 100h, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.ri->NeedsRefresh(c.at), c.want) << FormatRFC3339NanoUTC(c.at);
  }
}

// The same instants are written differently: 11:00 at +01:00 is 10:00 UTC, and .000 adds nothing.
// The explanation URL is set on one side only, to show that it is not compared.
TEST(RenewalInfoTest, SameWindowComparesInstants) {
  RenewalInfo a;
  a.SuggestedWindow = {At("2026-01-01T10:00:00Z"), At("2026-01-02T10:00:00Z")};
  RenewalInfo b;
  b.SuggestedWindow = {At("2026-01-01T11:00:00+01:00"), At("2026-01-02T10:00:00.000Z")};
  b.ExplanationURL = "https://ca.example/why";
  EXPECT_TRUE(a.SameWindow(b));
  // One nanosecond is enough to differ, as the comparison does no rounding. The line compiles only
  // where the system clock counts in nanoseconds or finer.
  b.SuggestedWindow.End += 1ns;
  EXPECT_FALSE(a.SameWindow(b));
}

// Goes from an empty record to a full one, then nests the full one in a certificate.
TEST(RenewalInfoTest, JSONKeysAndWhenWritten) {
  RenewalInfo bare;
  EXPECT_EQ(EncodeRenewalInfo(bare).value(),
            R"({"suggestedWindow":{"start":"0001-01-01T00:00:00Z","end":"0001-01-01T00:00:00Z"},)"
            R"("_selectedTime":"0001-01-01T00:00:00Z"})");

  RenewalInfo full;
  full.SuggestedWindow = {At("2026-01-01T10:00:00Z"), At("2026-01-03T10:00:00.5Z")};
  full.ExplanationURL = "https://ca.example/why";
  full.UniqueIdentifier = "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE";
  // Given with an offset, to show that output is in UTC: 06:00 at +02:00 must appear as 04:00Z
  // below.
  full.RetryAfter = At("2026-01-01T06:00:00+02:00");
  full.SelectedTime = At("2026-01-02T01:02:03Z");
  const std::string text = EncodeRenewalInfo(full).value();
  EXPECT_EQ(text,
            R"({"suggestedWindow":{"start":"2026-01-01T10:00:00Z","end":"2026-01-03T10:00:00.5Z"},)"
            R"("explanationURL":"https://ca.example/why","_uniqueIdentifier":"aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE",)"
            R"("_retryAfter":"2026-01-01T04:00:00Z","_selectedTime":"2026-01-02T01:02:03Z"})");
  EXPECT_EQ(DecodeRenewalInfo(text).value(), full);
  // The placeholder times must come back as unset, or the decoded record would not equal the empty
  // one.
  EXPECT_EQ(DecodeRenewalInfo(EncodeRenewalInfo(bare).value()).value(), bare);

  Certificate cert;
  cert.URL = "https://ca.example/cert/1";
  // Set only to prove that it stays out of the JSON, both here and in the fuller text below.
  cert.ChainPEM = "-----BEGIN CERTIFICATE-----\n";
  EXPECT_EQ(EncodeCertificate(cert).value(), R"({"url":"https://ca.example/cert/1"})");
  cert.CA = "https://ca.example/dir";
  cert.Account = "https://ca.example/acct/7";
  cert.RenewalInfo = full;
  const std::string ctext = EncodeCertificate(cert).value();
  // The nested object must be the same text that EncodeRenewalInfo gives by itself.
  EXPECT_EQ(ctext, R"({"url":"https://ca.example/cert/1","ca":"https://ca.example/dir",)"
                   R"("account":"https://ca.example/acct/7","renewal_info":)" +
                       text + "}");
  Certificate back = DecodeCertificate(ctext).value();
  EXPECT_TRUE(back.ChainPEM.empty());
  // The chain is put back by hand, so the comparison covers all the other members.
  back.ChainPEM = cert.ChainPEM;
  EXPECT_EQ(back, cert);
}

// Each bad text breaks one thing: a time that is no date, a number for a time, a string for the
// window, month 13, a number for the URL, and an array at the top level.
TEST(RenewalInfoTest, DecodingRejectsBadTimesAndKeepsCAMembers) {
  for (const char* bad : {
           R"({"suggestedWindow":{"start":"yesterday","end":"2026-01-01T10:00:00Z"}})",
           R"({"suggestedWindow":{"start":12,"end":"2026-01-01T10:00:00Z"}})",
           R"({"suggestedWindow":"soon"})",
           R"({"_retryAfter":"2026-13-01T00:00:00Z"})",
           R"({"explanationURL":7})",
           R"([1])",
       }) {
    EXPECT_FALSE(DecodeRenewalInfo(bad).has_value()) << bad;
  }
  // An unknown member holding an object must not make decoding fail, and the absent retry time
  // must stay unset.
  auto ri = DecodeRenewalInfo(
      R"({"suggestedWindow":{"start":"2026-01-01T10:00:00Z","end":"2026-01-02T10:00:00Z"},"extra":{"a":1}})");
  ASSERT_TRUE(ri.has_value()) << ri.error();
  EXPECT_TRUE(ri->SuggestedWindow.Valid());
  EXPECT_FALSE(ri->RetryAfter.has_value());
}

}  // namespace
}  // namespace orvak::bexor::acme
