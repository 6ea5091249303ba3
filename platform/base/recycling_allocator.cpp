#include "platform/base/recycling_allocator.h"

#include <cstdint>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace orvak::recycling {

namespace {

constexpr size_t kGranule = 64;
constexpr size_t kClasses = kMaxBytes / kGranule;
// Enough for the requests one worker has in flight at once; a burst beyond
// it goes back to malloc.
constexpr uint32_t kMaxCached = 256;

struct Block {
  Block* next;
};

// Under AddressSanitizer a kept block is poisoned, so that a use after free
// is still caught.
#if defined(__SANITIZE_ADDRESS__)
void Poison(void* p, size_t n) { ASAN_POISON_MEMORY_REGION(p, n); }
void Unpoison(void* p, size_t n) { ASAN_UNPOISON_MEMORY_REGION(p, n); }
#else
void Poison(void*, size_t) {}
void Unpoison(void*, size_t) {}
#endif
size_t BlockBytes(size_t c) { return (c + 1) * kGranule; }

// Trivially destructible, so that it stays usable while other thread-local
// objects are destroyed; Drain empties it when the thread ends.
struct Lists {
  Block* head[kClasses];
  uint32_t count[kClasses];
  bool drain_registered;
  bool closed;
};

thread_local Lists tl_lists{};

struct Drain {
  ~Drain() {
    Lists& l = tl_lists;
    l.closed = true;
    for (size_t c = 0; c < kClasses; ++c) {
      while (Block* b = l.head[c]) {
        Unpoison(b, BlockBytes(c));
        l.head[c] = b->next;
        ::operator delete(b);
      }
      l.count[c] = 0;
    }
  }
};

thread_local Drain tl_drain;

size_t ClassOf(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kGranule; }


}  // namespace

void* Allocate(size_t bytes) {
  if (bytes > kMaxBytes) return ::operator new(bytes);
  const size_t c = ClassOf(bytes);
  Lists& l = tl_lists;
  if (Block* b = l.head[c]) {
    Unpoison(b, BlockBytes(c));
    l.head[c] = b->next;
    --l.count[c];
    return b;
  }
  return ::operator new(BlockBytes(c));
}

void Deallocate(void* p, size_t bytes) noexcept {
  if (bytes > kMaxBytes) {
    ::operator delete(p);
    return;
  }
  const size_t c = ClassOf(bytes);
  Lists& l = tl_lists;
  if (l.count[c] >= kMaxCached || l.closed) {
    ::operator delete(p);
    return;
  }
  if (!l.drain_registered) {
    // The first use of a thread-local with a destructor registers it.
    Drain* volatile drain = &tl_drain;
    static_cast<void>(drain);
    l.drain_registered = true;
  }
  auto* b = static_cast<Block*>(p);
  b->next = l.head[c];
  l.head[c] = b;
  ++l.count[c];
  // The link stays readable, so that the leak checker can follow the list
  // of a thread that never ends (it does not scan poisoned bytes).
  Poison(reinterpret_cast<char*>(b) + sizeof(Block), BlockBytes(c) - sizeof(Block));
}

}  // namespace orvak::recycling
