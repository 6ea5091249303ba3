#include "platform/base/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

namespace orvak {
namespace {

// One gzip member that inflates back to the input, empty input included.
TEST(GzipTest, InflatesBack) {
  for (const std::string& in : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
    Result<std::string> z = Gzip(in);
    ASSERT_TRUE(z);
    ASSERT_GE(z->size(), 18u);
    EXPECT_EQ(z->substr(0, 2), "\x1f\x8b");
    z_stream zs{};
    ASSERT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
    std::string out(in.size() + 16, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(z->data());
    zs.avail_in = static_cast<uInt>(z->size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    inflateEnd(&zs);
    EXPECT_EQ(out, in);
  }
}

}  // namespace
}  // namespace orvak
