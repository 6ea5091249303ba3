#include "platform/base/recycling_allocator.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <future>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

namespace orvak {
namespace {

TEST(RecyclingAllocator, ReusesAFreedBlockOfTheSameSize) {
  void* a = recycling::Allocate(200);
  recycling::Deallocate(a, 200);
  // 200 and 250 bytes share a size class: the block comes back.
  void* b = recycling::Allocate(250);
  EXPECT_EQ(a, b);
  recycling::Deallocate(b, 250);
  // Another class gets another block.
  void* c = recycling::Allocate(20);
  EXPECT_NE(c, b);
  recycling::Deallocate(c, 20);
}

TEST(RecyclingAllocator, LargeBlocksAndSharedObjects) {
  void* big = recycling::Allocate(recycling::kMaxBytes + 1);
  ASSERT_NE(big, nullptr);
  recycling::Deallocate(big, recycling::kMaxBytes + 1);

  auto p = std::allocate_shared<std::string>(RecyclingAllocator<std::string>(), 100, 'x');
  std::weak_ptr<std::string> w = p;
  EXPECT_EQ(*p, std::string(100, 'x'));
  p.reset();
  EXPECT_TRUE(w.expired());
}

#if defined(__SANITIZE_ADDRESS__)
// A kept block is poisoned: touching it after its release is caught.
TEST(RecyclingAllocatorDeathTest, UseAfterReleaseIsCaught) {
  EXPECT_DEATH(
      {
        auto* p = static_cast<char*>(recycling::Allocate(100));
        recycling::Deallocate(p, 100);
        p[50] = 1;
      },
      "use-after-poison");
}

// Leaves three blocks of one class in the calling thread's lists, and no
// other pointer to them on the stack.
[[gnu::noinline]] void KeepThree() {
  void* volatile blocks[3];
  for (auto& b : blocks) b = recycling::Allocate(100);
  for (auto& b : blocks) {
    recycling::Deallocate(b, 100);
    b = nullptr;
  }
}

// The blocks kept by a thread that is still running (a background thread
// that lives as long as the process) are no leak: the checker must be able
// to follow their list.
TEST(RecyclingAllocator, BlocksOfARunningThreadStayReachable) {
  std::promise<void> kept, done;
  std::thread t([&] {
    KeepThree();
    kept.set_value();
    done.get_future().wait();
  });
  kept.get_future().wait();
  EXPECT_EQ(__lsan_do_recoverable_leak_check(), 0);
  done.set_value();
  t.join();
}
#endif

// Blocks kept by a thread go back to the heap when it ends (LeakSanitizer
// reports them otherwise), also blocks it freed but never allocated.
TEST(RecyclingAllocator, ThreadsReleaseTheirBlocks) {
  std::vector<void*> made;
  for (int i = 0; i < 50; ++i) made.push_back(recycling::Allocate(64 * (1 + i % 8)));
  std::thread t([&] {
    for (size_t i = 0; i < made.size(); ++i) recycling::Deallocate(made[i], 64 * (1 + i % 8));
    for (int i = 0; i < 10; ++i) recycling::Deallocate(recycling::Allocate(1000), 1000);
  });
  t.join();
}

}  // namespace
}  // namespace orvak
