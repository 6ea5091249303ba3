#include "platform/base/error.h"

#include <gtest/gtest.h>

namespace orvak {
namespace {

inline constexpr ErrorKind kNotFound{"not found"};
inline constexpr ErrorKind kOther{"other"};

struct Status : ErrorDetail {
  explicit Status(int c) : code(c) {}
  int code;
};

TEST(Error, SuccessIsNull) {
  Error e;
  EXPECT_FALSE(e);
  EXPECT_TRUE(e.ok());
  EXPECT_EQ(e.message(), "");
  EXPECT_FALSE(e.Is(kNotFound));
  EXPECT_EQ(e.As<Status>(), nullptr);
}

TEST(Error, WrapKeepsKindAndDetailReachable) {
  Error base = Error::New("no such key", &kNotFound, std::make_shared<Status>(404));
  Error mid = Wrapf(base, "loading {}: {}", "storage", base);
  Error top = Wrapf(mid, "provision {}: {}", "tls", mid);
  EXPECT_EQ(top.message(), "provision tls: loading storage: no such key");
  EXPECT_TRUE(top.Is(kNotFound));
  EXPECT_FALSE(top.Is(kOther));
  ASSERT_NE(top.As<Status>(), nullptr);
  EXPECT_EQ(top.As<Status>()->code, 404);
  EXPECT_EQ(top.cause(), mid);
  EXPECT_EQ(fmt::format("{}", top), top.message());
}

TEST(Error, OfUsesKindName) {
  Error e = Error::Of(kNotFound);
  EXPECT_EQ(e.message(), "not found");
  EXPECT_EQ(e.kind(), &kNotFound);
}

TEST(Error, ResultCarriesError) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Fail(Errorf("bad {}", 1));
    return 7;
  };
  EXPECT_EQ(*f(true), 7);
  EXPECT_EQ(f(false).error().message(), "bad 1");
}

}  // namespace
}  // namespace orvak
