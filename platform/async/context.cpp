#include "platform/async/context.h"

#include <thread>

namespace orvak::async {

namespace {

class NeverCancelled final : public Context {
 public:
  bool Done() const override { return false; }
  Error Err() const override { return Error(); }
  bool WaitFor(std::chrono::nanoseconds timeout) const override {
    std::this_thread::sleep_for(timeout);
    return false;
  }
  const std::any* Value(std::string_view) const override { return nullptr; }
};

}  // namespace

const Context& BackgroundContext() {
  static const NeverCancelled* c = new NeverCancelled();
  return *c;
}

bool WithoutCancel::WaitFor(std::chrono::nanoseconds timeout) const {
  std::this_thread::sleep_for(timeout);
  return false;
}

void CancelContext::Cancel() {
  {
    std::lock_guard lock(mu_);
    done_ = true;
  }
  cv_.notify_all();
}

bool CancelContext::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

bool CancelContext::WaitFor(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [this] { return done_; });
}

Error Sleep(const Context& ctx, std::chrono::nanoseconds d) {
  if (ctx.Done()) return ctx.Err();
  if (ctx.WaitFor(d)) return ctx.Err();
  return Error();
}

}  // namespace orvak::async
