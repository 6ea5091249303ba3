#include "platform/async/runtime.h"

#include <memory>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/async/io_pool.h"

namespace orvak::async {

namespace asio = boost::asio;

namespace {

// Leaves its gates and drops its stop callbacks once, whichever way the task
// ends.
struct Membership {
  Membership(Gate& g, Gate* p) : gate(g), process(p) {}
  ~Membership() {
    if (gate_cb) gate.RemoveOnStop(gate_cb);
    if (process && process_cb) process->RemoveOnStop(process_cb);
    gate.Leave();
    if (process) process->Leave();
  }
  Gate& gate;
  Gate* process;  // null when the task's gate is the process's
  std::shared_ptr<Gate> keep;  // released only after the task left
  uint64_t gate_cb = 0;
  uint64_t process_cb = 0;
};

// Enters `gate` and, unless it is the same, the process gate.
std::unique_ptr<Membership> Enter(Gate& gate) {
  Gate& process = ProcessTasks();
  if (!gate.TryEnter()) return nullptr;
  if (&gate != &process && !process.TryEnter()) {
    gate.Leave();
    return nullptr;
  }
  return std::make_unique<Membership>(gate, &gate == &process ? nullptr : &process);
}

}  // namespace

asio::io_context& Background() {
  // Never destroyed: tasks may still be queued on it while the process exits.
  static auto* pool = new IoPool(1);
  return pool->Context(0);
}

BlockingPool& Blocking() {
  static auto* pool = new BlockingPool();
  return *pool;
}

Gate& ProcessTasks() {
  static auto* gate = new Gate();
  return *gate;
}

namespace {
bool SpawnMember(Gate& gate, std::shared_ptr<Gate> keep, Task<void> task, CrashHandler on_crash);
}  // namespace

bool Spawn(std::shared_ptr<Gate> gate, Task<void> task, CrashHandler on_crash) {
  return SpawnMember(*gate, gate, std::move(task), std::move(on_crash));
}

bool Spawn(Gate& gate, Task<void> task, CrashHandler on_crash) {
  return SpawnMember(gate, nullptr, std::move(task), std::move(on_crash));
}

namespace {

bool SpawnMember(Gate& gate, std::shared_ptr<Gate> keep, Task<void> task, CrashHandler on_crash) {
  std::shared_ptr<Membership> member = Enter(gate);
  if (!member) return false;
  member->keep = std::move(keep);
  asio::io_context& ctx = Background();
  // The signal lives on the background thread: a stop request posts its emit
  // there, after the task's start, which co_spawn has queued already.
  auto signal = std::make_shared<asio::cancellation_signal>();
  asio::co_spawn(ctx, std::move(task),
                 asio::bind_cancellation_slot(signal->slot(), [member, signal, on_crash = std::move(on_crash)](
                                                                  std::exception_ptr e) mutable {
                   if (e && on_crash) on_crash(e);
                   member.reset();
                 }));
  auto cancel = [&ctx, signal] {
    asio::post(ctx, [signal] { signal->emit(asio::cancellation_type::terminal); });
  };
  member->gate_cb = gate.OnStop(cancel);
  if (member->process) member->process_cb = member->process->OnStop(cancel);
  return true;
}

}  // namespace

bool Go(Gate& gate, std::function<void()> fn, CrashHandler on_crash) {
  std::shared_ptr<Membership> member = Enter(gate);
  if (!member) return false;
  // A thread of its own, not a pool's: such work may block for as long as a
  // grace period, and must not hold back the short jobs behind it.
  std::thread([member = std::move(member), fn = std::move(fn), on_crash = std::move(on_crash)]() mutable {
    {
      Gate::Membership own(member->gate);
      std::optional<Gate::Membership> own_process;
      if (member->process) own_process.emplace(*member->process);
      try {
        fn();
      } catch (...) {
        if (on_crash) on_crash(std::current_exception());
      }
    }
    member.reset();
  }).detach();
  return true;
}

Task<bool> Sleep(std::chrono::nanoseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  try {
    auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return !ec;
  } catch (const boost::system::system_error&) {
    // Cancelled before the wait began.
    co_return false;
  }
}

}  // namespace orvak::async
