#include "platform/blake3/blake3.h"

#include <gtest/gtest.h>

namespace orvak::blake3 {
namespace {

// The published vectors' input: byte i is i mod 251.
std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i % 251);
  return s;
}

TEST(Blake3, KnownAnswers) {
  EXPECT_EQ(HexHash(""), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(HexHash(Pattern(1)), "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213");
  EXPECT_EQ(HexHash("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
  // Two chunks under one parent node.
  EXPECT_EQ(HexHash(Pattern(1025)).substr(0, 14), "d00278ae47eb27");
}

// Feeding the input in pieces gives the one-shot hash, across block and
// chunk boundaries and with subtrees of several levels.
TEST(Blake3, IncrementalMatchesOneShot) {
  for (size_t n : {63u, 64u, 65u, 1023u, 1024u, 1025u, 2048u, 3073u, 8193u}) {
    const std::string in = Pattern(n);
    for (size_t piece : {1u, 7u, 64u, 1000u}) {
      Hasher h;
      for (size_t off = 0; off < n; off += piece) h.Update(std::string_view(in).substr(off, piece));
      Hasher whole;
      whole.Update(in);
      EXPECT_EQ(h.Finalize(), whole.Finalize()) << "n=" << n << " piece=" << piece;
    }
  }
}

}  // namespace
}  // namespace orvak::blake3
