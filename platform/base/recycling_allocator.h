// An allocator for the small objects every request makes and drops (its
// state, its replacer): freed blocks wait in a short per-thread list for the
// next request instead of going back to malloc.
#pragma once

#include <cstddef>
#include <new>

namespace orvak {

namespace recycling {
// Blocks of up to kMaxBytes come from, and go back to, the calling thread's
// lists; larger ones go straight to operator new and delete.
inline constexpr size_t kMaxBytes = 2048;
void* Allocate(size_t bytes);
void Deallocate(void* p, size_t bytes) noexcept;
}  // namespace recycling

template <class T>
struct RecyclingAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types need their own allocator");
  using value_type = T;

  RecyclingAllocator() = default;
  template <class U>
  RecyclingAllocator(const RecyclingAllocator<U>&) noexcept {}

  T* allocate(size_t n) { return static_cast<T*>(recycling::Allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { recycling::Deallocate(p, n * sizeof(T)); }

  template <class U>
  bool operator==(const RecyclingAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace orvak
