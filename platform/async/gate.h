// A gate: a group of tasks that can be closed. Once it closes no task joins,
// the members are asked to stop, and Close returns when the last has left,
// so whoever started background work can wait for it to end.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>

namespace orvak::async {

class Gate {
 public:
  Gate() = default;
  // Closes the gate: a gate is never destroyed under its members.
  ~Gate();
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  // Joins the gate unless it is closing or closed.
  bool TryEnter();
  // Ends a membership begun with TryEnter.
  void Leave();

  // Refuses new members and runs the stop callbacks; does not wait.
  void RequestStop();
  // RequestStop, then waits until every member has left. A member that
  // closes its own gate (from inside a Membership scope on its thread) is not
  // waited for. With a timeout, returns false if members remain when it runs
  // out.
  bool Close(std::chrono::nanoseconds timeout = std::chrono::nanoseconds::max());

  bool StopRequested() const;
  // Waits up to `timeout` for a stop request: true once stop is requested.
  bool WaitForStop(std::chrono::nanoseconds timeout) const;
  size_t Members() const;

  // Runs `f` when stop is requested, at once when it already was. The id
  // removes the callback; 0 means it ran already.
  uint64_t OnStop(std::function<void()> f);
  void RemoveOnStop(uint64_t id);

  // Marks the calling thread as doing a member's work while it lives, so a
  // Close made from that work does not wait for the member itself.
  class Membership {
   public:
    explicit Membership(Gate& g);
    ~Membership();
    Membership(const Membership&) = delete;
    Membership& operator=(const Membership&) = delete;

   private:
    friend class Gate;
    Gate* gate_;
    Membership* outer_;
  };

 private:
  size_t OwnMemberships() const;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  size_t members_ = 0;
  bool stopping_ = false;
  uint64_t next_id_ = 1;
  std::map<uint64_t, std::function<void()>> on_stop_;
};

// A membership for the lifetime of the guard (when `entered`).
class GateGuard {
 public:
  explicit GateGuard(Gate& g) : gate_(&g), entered_(g.TryEnter()) {}
  ~GateGuard() {
    if (entered_) gate_->Leave();
  }
  GateGuard(const GateGuard&) = delete;
  GateGuard& operator=(const GateGuard&) = delete;
  explicit operator bool() const { return entered_; }

 private:
  Gate* gate_;
  bool entered_;
};

}  // namespace orvak::async
