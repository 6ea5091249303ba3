#include "platform/async/gate.h"

#include <vector>

namespace orvak::async {

namespace {

thread_local Gate::Membership* tl_membership = nullptr;

}  // namespace

Gate::~Gate() { Close(); }

bool Gate::TryEnter() {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  ++members_;
  return true;
}

void Gate::Leave() {
  std::lock_guard lock(mu_);
  if (members_ > 0) --members_;
  cv_.notify_all();
}

void Gate::RequestStop() {
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
    callbacks.swap(on_stop_);
    cv_.notify_all();
  }
  // Outside the lock: a callback may leave the gate or start other work.
  for (auto& [id, f] : callbacks) f();
}

bool Gate::Close(std::chrono::nanoseconds timeout) {
  RequestStop();
  const size_t own = OwnMemberships();
  std::unique_lock lock(mu_);
  auto done = [&] { return members_ <= own; };
  if (timeout == std::chrono::nanoseconds::max()) {
    cv_.wait(lock, done);
    return true;
  }
  return cv_.wait_for(lock, timeout, done);
}

bool Gate::StopRequested() const {
  std::lock_guard lock(mu_);
  return stopping_;
}

bool Gate::WaitForStop(std::chrono::nanoseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return stopping_; });
}

size_t Gate::Members() const {
  std::lock_guard lock(mu_);
  return members_;
}

uint64_t Gate::OnStop(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      const uint64_t id = next_id_++;
      on_stop_.emplace(id, std::move(f));
      return id;
    }
  }
  f();
  return 0;
}

void Gate::RemoveOnStop(uint64_t id) {
  std::lock_guard lock(mu_);
  on_stop_.erase(id);
}

size_t Gate::OwnMemberships() const {
  size_t n = 0;
  for (const Membership* m = tl_membership; m; m = m->outer_) {
    if (m->gate_ == this) ++n;
  }
  return n;
}

Gate::Membership::Membership(Gate& g) : gate_(&g), outer_(tl_membership) { tl_membership = this; }

Gate::Membership::~Membership() { tl_membership = outer_; }

}  // namespace orvak::async
