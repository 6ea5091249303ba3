// The random source, injectable so that jitter, backoff and choices are
// repeatable in tests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>

namespace orvak::async {

class Random {
 public:
  virtual ~Random() = default;
  // Fills `out`; the system source is cryptographically secure.
  virtual void Fill(std::span<std::byte> out) = 0;

  uint64_t Uint64();
  // Uniform in [0, n); 0 for n == 0.
  uint64_t Below(uint64_t n);
  // Uniform in [0, 1).
  double Float();
};

// The kernel's random source.
Random& SystemRandom();

// A repeatable sequence from a seed, for tests.
class SeededRandom final : public Random {
 public:
  explicit SeededRandom(uint64_t seed) : state_(seed) {}
  void Fill(std::span<std::byte> out) override;

 private:
  std::mutex mu_;
  uint64_t state_;
};

}  // namespace orvak::async
