// BLAKE3 in its default (unkeyed) mode with the standard 32-byte output:
// the identity of certificate chains. Portable code, no SIMD: the inputs
// are a few kilobytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::blake3 {

class Hasher {
 public:
  Hasher();
  void Update(std::string_view data);
  // The 32-byte hash of everything given so far; the hasher stays usable.
  std::array<uint8_t, 32> Finalize() const;

 private:
  struct Chunk {
    std::array<uint32_t, 8> cv;
    uint64_t counter = 0;
    std::array<uint8_t, 64> block{};
    size_t block_len = 0;
    size_t blocks_compressed = 0;
    size_t Len() const { return 64 * blocks_compressed + block_len; }
  };
  void AddChunkCV(std::array<uint32_t, 8> cv, uint64_t total_chunks);

  Chunk chunk_;
  std::vector<std::array<uint32_t, 8>> stack_;
};

// Lower-case hexadecimal of the 32-byte hash.
std::string HexHash(std::string_view data);

}  // namespace orvak::blake3
