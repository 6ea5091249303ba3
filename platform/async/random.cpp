#include "platform/async/random.h"

#include <sys/random.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <cstdio>
#include <cstdlib>

namespace orvak::async {

namespace {

class systemRandom final : public Random {
 public:
  void Fill(std::span<std::byte> out) override {
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Without the kernel's source nothing secret can be made safely.
        std::fprintf(stderr, "getrandom: %s\n", std::strerror(errno));
        std::abort();
      }
      done += static_cast<size_t>(n);
    }
  }
};

}  // namespace

uint64_t Random::Uint64() {
  uint64_t v;
  Fill(std::as_writable_bytes(std::span(&v, 1)));
  return v;
}

uint64_t Random::Below(uint64_t n) {
  if (n == 0) return 0;
  // Rejects the top of the range that would favour small values.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    const uint64_t v = Uint64();
    if (v < limit) return v % n;
  }
}

double Random::Float() { return static_cast<double>(Uint64() >> 11) * 0x1.0p-53; }

Random& SystemRandom() {
  static systemRandom r;
  return r;
}

void SeededRandom::Fill(std::span<std::byte> out) {
  std::lock_guard lock(mu_);
  for (size_t i = 0; i < out.size(); i += 8) {
    // splitmix64
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, out.size() - i));
  }
}

}  // namespace orvak::async
