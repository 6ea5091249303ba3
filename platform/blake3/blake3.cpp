/*
 * Computes 32-byte BLAKE3 hashes. Input fills 64-byte blocks, blocks chain into 1024-byte chunks,
 * and chunk results are joined pairwise into a binary tree. Update keeps the open chunk in chunk_
 * and the values of finished subtrees in stack_, always holding back the latest block, since the
 * final one needs different flags. Finalize folds both into the root without changing them, so
 * more input can follow.
 */
#include "platform/blake3/blake3.h"

#include <algorithm>
#include <cstring>

namespace orvak::blake3 {

namespace {

constexpr std::array<uint32_t, 8> kIV = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                         0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
constexpr std::array<size_t, 16> kPermutation = {2, 6, 3, 10, 7, 0, 4, 13, 1, 11, 12, 5, 9, 14, 15, 8};

// Single bits, combined with OR, that keep compressions in different roles from giving the same
// result.
constexpr uint32_t kChunkStart = 1;
constexpr uint32_t kChunkEnd = 2;
constexpr uint32_t kParent = 4;
constexpr uint32_t kRoot = 8;

constexpr size_t kBlockLen = 64;
constexpr size_t kChunkLen = 1024;

// n must be 1 to 31; 0 would shift by the full 32 bits, which is undefined.
constexpr uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void G(std::array<uint32_t, 16>& s, size_t a, size_t b, size_t c, size_t d, uint32_t mx, uint32_t my) {
  s[a] = s[a] + s[b] + mx;
  s[d] = Rotr(s[d] ^ s[a], 16);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 12);
  s[a] = s[a] + s[b] + my;
  s[d] = Rotr(s[d] ^ s[a], 8);
  s[c] = s[c] + s[d];
  s[b] = Rotr(s[b] ^ s[c], 7);
}

// The first four calls mix the columns of the 4x4 state, the last four its diagonals; the 16
// message words are used once a round.
void Round(std::array<uint32_t, 16>& s, const std::array<uint32_t, 16>& m) {
  G(s, 0, 4, 8, 12, m[0], m[1]);
  G(s, 1, 5, 9, 13, m[2], m[3]);
  G(s, 2, 6, 10, 14, m[4], m[5]);
  G(s, 3, 7, 11, 15, m[6], m[7]);
  G(s, 0, 5, 10, 15, m[8], m[9]);
  G(s, 1, 6, 11, 12, m[10], m[11]);
  G(s, 2, 7, 8, 13, m[12], m[13]);
  G(s, 3, 4, 9, 14, m[14], m[15]);
}

std::array<uint32_t, 16> Compress(const std::array<uint32_t, 8>& cv, const std::array<uint32_t, 16>& block,
                                  uint64_t counter, uint32_t block_len, uint32_t flags) {
  std::array<uint32_t, 16> s = {cv[0], cv[1], cv[2], cv[3], cv[4], cv[5], cv[6], cv[7],
                                kIV[0], kIV[1], kIV[2], kIV[3], static_cast<uint32_t>(counter),
                                static_cast<uint32_t>(counter >> 32), block_len, flags};
  std::array<uint32_t, 16> m = block;
  for (int r = 0; r < 7; ++r) {
    Round(s, m);
    // The words are not used after the seventh round, so no permutation follows it.
    if (r == 6) break;
    std::array<uint32_t, 16> next;
    for (size_t i = 0; i < 16; ++i) next[i] = m[kPermutation[i]];
    m = next;
  }
  for (size_t i = 0; i < 8; ++i) {
    // Must come before the next line, which overwrites s[i + 8]. The first eight words then form
    // the chaining value.
    s[i] ^= s[i + 8];
    s[i + 8] ^= cv[i];
  }
  return s;
}

// Reads little-endian whatever the host's byte order: 01 02 03 04 becomes 0x04030201.
std::array<uint32_t, 16> Words(const std::array<uint8_t, 64>& bytes) {
  std::array<uint32_t, 16> w;
  for (size_t i = 0; i < 16; ++i) {
    w[i] = static_cast<uint32_t>(bytes[4 * i]) | static_cast<uint32_t>(bytes[4 * i + 1]) << 8 |
           static_cast<uint32_t>(bytes[4 * i + 2]) << 16 | static_cast<uint32_t>(bytes[4 * i + 3]) << 24;
  }
  return w;
}

std::array<uint32_t, 8> First8(const std::array<uint32_t, 16>& w) {
  std::array<uint32_t, 8> out;
  std::copy_n(w.begin(), 8, out.begin());
  return out;
}

// What the last compression of a node takes; compressed with the root flag
// it gives the hash, without it the node's chaining value.
struct Output {
  std::array<uint32_t, 8> cv;
  std::array<uint32_t, 16> block;
  uint64_t counter;
  uint32_t block_len;
  uint32_t flags;

  std::array<uint32_t, 8> ChainingValue() const { return First8(Compress(cv, block, counter, block_len, flags)); }
};

// Left fills the first eight words and right the last eight, so swapping them changes the hash.
// Parents start from kIV with counter 0.
Output ParentOutput(const std::array<uint32_t, 8>& left, const std::array<uint32_t, 8>& right) {
  Output o{kIV, {}, 0, kBlockLen, kParent};
  std::copy(left.begin(), left.end(), o.block.begin());
  std::copy(right.begin(), right.end(), o.block.begin() + 8);
  return o;
}

}  // namespace

Hasher::Hasher() { chunk_.cv = kIV; }

// total_chunks includes the chunk being added and must be at least 1, as zero has no set bit to
// stop the loop. With 4 chunks, binary 100, the new value merges with chunk 2, then with the pair
// 0-1, leaving one entry.
void Hasher::AddChunkCV(std::array<uint32_t, 8> cv, uint64_t total_chunks) {
  // Merge completed subtrees: one merge per trailing zero bit of the count.
  while ((total_chunks & 1) == 0) {
    cv = ParentOutput(stack_.back(), cv).ChainingValue();
    stack_.pop_back();
    total_chunks >>= 1;
  }
  stack_.push_back(cv);
}

void Hasher::Update(std::string_view data) {
  const auto* in = reinterpret_cast<const uint8_t*>(data.data());
  size_t left = data.size();
  while (left > 0) {
    // Must come before the block test below, which would compress the chunk's last block without
    // kChunkEnd.
    if (chunk_.Len() == kChunkLen) {
      // A full chunk is only finished once more input shows it is not the
      // last (the last one is the root when it is alone).
      Output o{chunk_.cv, Words(chunk_.block), chunk_.counter, static_cast<uint32_t>(chunk_.block_len), kChunkEnd};
      const uint64_t total = chunk_.counter + 1;
      AddChunkCV(o.ChainingValue(), total);
      chunk_ = Chunk{};
      chunk_.cv = kIV;
      chunk_.counter = total;
    }
    // A full block is compressed once more input arrives, for the same reason: it might have been
    // the chunk's last.
    if (chunk_.block_len == kBlockLen) {
      const uint32_t flags = chunk_.blocks_compressed == 0 ? kChunkStart : 0;
      chunk_.cv = First8(Compress(chunk_.cv, Words(chunk_.block), chunk_.counter, kBlockLen, flags));
      ++chunk_.blocks_compressed;
      // A short last block is hashed with zeros after its data, so old bytes must go; block_len
      // tells padding from real zeros.
      chunk_.block.fill(0);
      chunk_.block_len = 0;
    }
    const size_t take = std::min(left, kBlockLen - chunk_.block_len);
    std::memcpy(chunk_.block.data() + chunk_.block_len, in, take);
    chunk_.block_len += take;
    in += take;
    left -= take;
  }
}

std::array<uint8_t, 32> Hasher::Finalize() const {
  Output o{chunk_.cv, Words(chunk_.block), chunk_.counter, static_cast<uint32_t>(chunk_.block_len),
           (chunk_.blocks_compressed == 0 ? kChunkStart : 0) | kChunkEnd};
  // The top of the stack is the most recent subtree, so folding from there down makes each entry
  // the left sibling of everything after it.
  for (size_t i = stack_.size(); i > 0; --i) o = ParentOutput(stack_[i - 1], o.ChainingValue());
  // The root flag goes on this compression alone. An input of a single chunk skips the loop, and
  // its chunk output is the root.
  const std::array<uint32_t, 16> w = Compress(o.cv, o.block, 0, o.block_len, o.flags | kRoot);
  std::array<uint8_t, 32> out;
  for (size_t i = 0; i < 8; ++i) {
    // Low byte first, matching the way the input words are read.
    for (size_t b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(w[i] >> (8 * b));
  }
  return out;
}

std::string HexHash(std::string_view data) {
  Hasher h;
  h.Update(data);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : h.Finalize()) {
    // High nibble first, giving 64 lower-case digits.
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

}  // namespace orvak::blake3
