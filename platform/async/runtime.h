// Background work of the process: tasks that outlive the call that started
// them (lock refreshers, config loaders, server drains) run here, each a
// member of a gate, so that whoever started them can stop them and wait.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>

#include "platform/async/blocking_pool.h"
#include "platform/async/gate.h"
#include "platform/async/task.h"

namespace orvak::async {

// The thread that runs background coroutines: timers and short steps only;
// blocking steps go to Blocking().
boost::asio::io_context& Background();
// The blocking pool shared by background work.
BlockingPool& Blocking();

// The gate of every background task of the process: closed at exit, so the
// exit waits for them.
Gate& ProcessTasks();

// What a background task does with an exception that escaped it (logs it):
// the task ends, the process goes on.
using CrashHandler = std::function<void(std::exception_ptr)>;

// Runs `task` on the background thread as a member of `gate` and, when not
// the same, of ProcessTasks(). A stop request of either cancels what the task
// awaits (Sleep ends early, I/O fails with operation_aborted). False, and the
// task never runs, when a gate is closed. A coroutine lambda's captures live
// in the lambda object: it must outlive the task (or take its state as
// parameters, which the coroutine frame copies).
bool Spawn(Gate& gate, Task<void> task, CrashHandler on_crash = nullptr);
// The same with a gate the task keeps alive until it has left it.
bool Spawn(std::shared_ptr<Gate> gate, Task<void> task, CrashHandler on_crash = nullptr);
inline bool Spawn(Task<void> task, CrashHandler on_crash = nullptr) {
  return Spawn(ProcessTasks(), std::move(task), std::move(on_crash));
}

// Runs `fn` on a thread of its own as a member of `gate` (and of
// ProcessTasks()), for work that blocks from start to end.
bool Go(Gate& gate, std::function<void()> fn, CrashHandler on_crash = nullptr);

// Waits `d` on the awaiting coroutine's executor: true when the time passed,
// false when the wait was cancelled.
Task<bool> Sleep(std::chrono::nanoseconds d);

}  // namespace orvak::async
