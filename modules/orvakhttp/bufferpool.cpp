#include "modules/orvakhttp/bufferpool.h"

#include <mutex>
#include <vector>

namespace orvak::modules::orvakhttp {

namespace {

std::mutex pool_mu;
std::vector<std::unique_ptr<std::string>>& PoolFree() {
  static std::vector<std::unique_ptr<std::string>> free;
  return free;
}

// Buffers above this stay out of the pool, so one huge page does not pin
// its memory for good.
constexpr size_t kMaxPooledBuffer = 1 << 20;

}  // namespace

BufferPool::Handle BufferPool::Get() {
  std::unique_ptr<std::string> b;
  {
    std::lock_guard lock(pool_mu);
    auto& free = PoolFree();
    if (!free.empty()) {
      b = std::move(free.back());
      free.pop_back();
    }
  }
  if (!b) b = std::make_unique<std::string>();
  b->clear();
  return Handle(std::move(b));
}

BufferPool::Handle::~Handle() {
  if (!buf_ || buf_->capacity() > kMaxPooledBuffer) return;
  std::lock_guard lock(pool_mu);
  PoolFree().push_back(std::move(buf_));
}

}  // namespace orvak::modules::orvakhttp
