// Threads for work that must not run on an I/O worker (file I/O, storage
// locks, password hashing, child processes): a coroutine awaits the result
// while its worker serves other connections.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/async/task.h"

namespace orvak::async {

class BlockingPool {
 public:
  // Starts `threads` threads; 0 means four per CPU, at least eight.
  explicit BlockingPool(size_t threads = 0);
  // Runs the jobs already queued, then joins the threads.
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `fn` on a pool thread and resumes the awaiting coroutine on its own
  // executor with fn's result. An exception thrown by fn is rethrown here.
  template <class F>
  auto Run(F fn) -> Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    std::exception_ptr thrown;
    if constexpr (std::is_void_v<R>) {
      co_await RunErased([&] {
        try {
          fn();
        } catch (...) {
          thrown = std::current_exception();
        }
      });
      if (thrown) std::rethrow_exception(thrown);
    } else {
      std::optional<R> out;
      co_await RunErased([&] {
        try {
          out.emplace(fn());
        } catch (...) {
          thrown = std::current_exception();
        }
      });
      if (thrown) std::rethrow_exception(thrown);
      co_return std::move(*out);
    }
  }

  size_t Size() const;

 private:
  Task<void> RunErased(std::function<void()> job);

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvak::async
