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
  }
}

TEST(Base64Test, URLDecodeRejectsOtherForms) {
  for (std::string_view bad : {"Zg==", "Zm8=", "+/+/", "Z", "Zh", "Zm9v\n", "Zm 9v"}) {
    EXPECT_FALSE(Base64URLDecode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace orvak
