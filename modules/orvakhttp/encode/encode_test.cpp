#include "modules/orvakhttp/encode/encode.h"

#include <gtest/gtest.h>

#include "modules/orvakhttp/encode/encoders.h"

namespace orvak::modules::orvakhttp::encode {
namespace {

TEST(EncodeTest, AcceptedEncodings) {
  struct Case {
    std::string accept;
    std::vector<std::string> prefer;
    std::vector<std::string> want;
    bool websocket = false;
  } cases[] = {
      {"", {"zstd", "gzip"}, {}},
      {"gzip;q=0, zstd", {}, {"zstd"}},
      {"gzip, zstd", {"zstd", "gzip"}, {"zstd", "gzip"}},
      {"gzip;q=1, zstd;q=0.9", {"zstd", "gzip"}, {"gzip", "zstd"}},
      {"gzip;q=abc, zstd;q=0.5", {}, {"gzip", "zstd"}},
      {"gzip;q=2, zstd;q=0.5", {}, {"gzip", "zstd"}},
      {"zstd;q=0.5, gzip;level=1;q=0.1", {}, {"gzip", "zstd"}},
      {" GZIP ", {}, {"gzip"}},
      {"gzip, identity", {}, {"identity"}, true},
  };
  for (const Case& c : cases) {
    http::Request r;
    if (!c.accept.empty()) r.header.Set("Accept-Encoding", c.accept);
    if (c.websocket) r.header.Set("Sec-WebSocket-Key", "x");
    EXPECT_EQ(AcceptedEncodings(r, c.prefer), c.want) << c.accept;
  }
}

TEST(EncodeTest, GzipLevels) {
  struct Case {
    int level;
    std::string err;
  } cases[] = {{0, ""}, {-3, ""}, {9, ""}, {-4, "quality too low; must be >= -3"}, {10, "quality too high; must be <= 9"}};
  for (const Case& c : cases) {
    Gzip g;
    g.level = c.level;
    Context ctx;
    ASSERT_FALSE(g.Provision(ctx));
    orvak::Error err = g.Validate();
    EXPECT_EQ(err ? err.message() : "", c.err) << c.level;
  }
}

TEST(EncodeTest, ZstdEmptyStreamIsOneFrame) {
  Zstd z;
  z.level = "BEST";
  Context ctx;
  ASSERT_FALSE(z.Provision(ctx));
  EXPECT_EQ(z.level, "BEST");
  auto e = z.NewEncoder();
  std::string out;
  e->Reset(&out);
  ASSERT_FALSE(e->Close());
  ASSERT_GE(out.size(), 4u);
  EXPECT_EQ(out.substr(0, 4), std::string("\x28\xb5\x2f\xfd", 4));  // the frame magic
  Zstd bad;
  bad.level = "fast";
  EXPECT_TRUE(bad.Provision(ctx));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::encode
