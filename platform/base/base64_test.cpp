#include "platform/base/base64.h"

#include <gtest/gtest.h>

namespace orvak {
namespace {

// RFC 4648's test vectors, and bytes that differ between the alphabets.
TEST(Base64Test, EncodesAndDecodes) {
  struct Case {
    std::string_view in, std, url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string_view("\x00\x01", 2), "AAE=", "AAE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std) << c.in;
    EXPECT_EQ(Base64URLEncode(c.in), c.url) << c.in;
    EXPECT_EQ(Base64URLDecode(c.url), std::string(c.in)) << c.url;
    EXPECT_EQ(Base64StdDecode(c.std).value_or("?"), std::string(c.in)) << c.std;
    std::string raw(c.std);
    raw.erase(raw.find_last_not_of('=') + 1);
    EXPECT_EQ(Base64RawStdEncode(c.in), raw);
    EXPECT_EQ(Base64RawStdDecode(raw).value_or("?"), std::string(c.in)) << raw;
  }
}

TEST(Base64Test, URLDecodeRejectsOtherForms) {
  for (std::string_view bad : {"Zg==", "Zm8=", "+/+/", "Z", "Zh", "Zm9v\n", "Zm 9v"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
}

// Each form accepts its own text only: padding exactly where it belongs,
// and no stray bits, so that one hash has one spelling.
TEST(Base64Test, StdDecodeIsStrict) {
  struct Case {
    std::string_view in;
    bool padded_ok, raw_ok;
    std::string_view error;  // of the padded form
  } cases[] = {
      {"Zg==", true, false, ""},
      {"Zg", false, true, "illegal base64 data at input byte 0"},
      {"Zg=", false, false, "illegal base64 data at input byte 0"},
      {"Zh==", false, false, "illegal base64 data at input byte 1"},
      {"Zm9v====", false, false, "illegal base64 data at input byte 4"},
      {"Zm9v\n", false, false, "illegal base64 data at input byte 4"},
      {"-_-_", false, false, "illegal base64 data at input byte 0"},
      {"Zg=a", false, false, "illegal base64 data at input byte 2"},
  };
  for (const Case& c : cases) {
    auto padded = Base64StdDecode(c.in);
    EXPECT_EQ(padded.has_value(), c.padded_ok) << c.in;
    if (!padded) {
      EXPECT_EQ(padded.error().message(), c.error) << c.in;
    }
    EXPECT_EQ(Base64RawStdDecode(c.in).has_value(), c.raw_ok) << c.in;
  }
}

}  // namespace
}  // namespace orvak
