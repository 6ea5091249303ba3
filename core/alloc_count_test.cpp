/*
 * Replaces the global operator new and delete so that each block comes from malloc with its
 * requested size stored in front, which lets a delete that is given no size subtract the right
 * amount. Allocate raises the live count and then the peak, and Release lowers the live count. The
 * counters are atomics because allocations may come from several threads at once.
 */
#include "core/alloc_count_test.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace orvak::testing_alloc {
namespace {

std::atomic<size_t> g_live{0};
std::atomic<size_t> g_peak{0};

// Each block carries its size in front, aligned for any scalar type.
constexpr size_t kHeader = alignof(std::max_align_t);

void* Allocate(size_t n) {
  void* p = std::malloc(n + kHeader);
  if (!p) return nullptr;
  *static_cast<size_t*>(p) = n;
  const size_t live = g_live.fetch_add(n, std::memory_order_relaxed) + n;
  size_t peak = g_peak.load(std::memory_order_relaxed);
  // A failed exchange reloads peak, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  while (live > peak && !g_peak.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return static_cast<char*>(p) + kHeader;
}

void Release(void* p) {
  if (!p) return;
  // p must have come from Allocate, since the size is read from the kHeader bytes before it.
  void* block = static_cast<char*>(p) - kHeader;
  g_live.fetch_sub(*static_cast<size_t*>(block), std::memory_order_relaxed);
  std::free(block);
}

}  // namespace

size_t LiveBytes() { return g_live.load(); }
void ResetPeak() { g_peak.store(g_live.load()); }
size_t PeakBytes() { return g_peak.load(); }

}  // namespace orvak::testing_alloc

using orvak::testing_alloc::Allocate;
using orvak::testing_alloc::Release;

void* operator new(size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t n) {
  if (void* p = Allocate(n)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return Allocate(n); }
void operator delete(void* p) noexcept { Release(p); }
void operator delete[](void* p) noexcept { Release(p); }
void operator delete(void* p, size_t) noexcept { Release(p); }
void operator delete[](void* p, size_t) noexcept { Release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Release(p); }
