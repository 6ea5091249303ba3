#include "platform/async/blocking_pool.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace orvak::async {

namespace asio = boost::asio;

struct BlockingPool::Impl {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::move_only_function<void()>> queue;
  bool stopping = false;
  std::vector<std::thread> threads;

  void Loop() {
    for (;;) {
      std::move_only_function<void()> job;
      {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return stopping || !queue.empty(); });
        if (queue.empty()) return;
        job = std::move(queue.front());
        queue.pop_front();
      }
      job();
    }
  }
};

BlockingPool::BlockingPool(size_t threads) : impl_(std::make_unique<Impl>()) {
  if (threads == 0) threads = std::max<size_t>(8, 4 * std::thread::hardware_concurrency());
  for (size_t i = 0; i < threads; ++i) impl_->threads.emplace_back([this] { impl_->Loop(); });
}

BlockingPool::~BlockingPool() {
  {
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  for (auto& t : impl_->threads) t.join();
}

size_t BlockingPool::Size() const { return impl_->threads.size(); }

Task<void> BlockingPool::RunErased(std::function<void()> job) {
  // Not a coroutine itself: the awaitable Asio returns suspends the caller
  // until the handler is posted back to the caller's executor.
  Impl* impl = impl_.get();
  auto shared_job = std::make_shared<std::function<void()>>(std::move(job));
  return asio::async_initiate<decltype(asio::use_awaitable), void()>(
      [impl, shared_job](auto handler) {
        // Keeps the awaiting coroutine's context from running out of work
        // while the job runs elsewhere.
        auto ex = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
        std::move_only_function<void()> task = [shared_job, handler = std::move(handler),
                                                ex = std::move(ex)]() mutable {
          (*shared_job)();
          asio::post(ex, std::move(handler));
        };
        {
          std::lock_guard lk(impl->mu);
          impl->queue.push_back(std::move(task));
        }
        impl->cv.notify_one();
      },
      asio::use_awaitable);
}

}  // namespace orvak::async
