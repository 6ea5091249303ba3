#include "platform/async/io_pool.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

namespace orvak::async {

namespace asio = boost::asio;

namespace {

thread_local const IoPool* tl_pool = nullptr;
thread_local asio::io_context* tl_context = nullptr;

std::atomic<size_t> g_default_workers{0};

std::vector<int> AllowedCPUs() {
  std::vector<int> cpus;
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
  }
  return cpus;
}

// Objects of one context are often owned by work queued on another (a socket
// accepted on one worker, served on the next). Destroying every context's
// pending work before any context's services keeps those objects' services
// alive while they go.
class WorkerContext : public asio::io_context {
 public:
  WorkerContext() : asio::io_context(1) {}
  void DropPendingWork() { shutdown(); }
};

}  // namespace

struct IoPool::Impl {
  ~Impl() {
    for (auto& c : contexts) c->DropPendingWork();
  }
  std::vector<std::unique_ptr<WorkerContext>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards;
  std::vector<std::thread> threads;
};

asio::io_context* CurrentWorkerContext() { return tl_context; }

void SetCurrentWorkerContext(asio::io_context* ioc) { tl_context = ioc; }

size_t SetDefaultWorkerCount(size_t n) { return g_default_workers.exchange(n); }

size_t DefaultWorkerCount() {
  size_t n = g_default_workers.load();
  return n != 0 ? n : AvailableCPUs();
}

size_t AvailableCPUs() {
  std::vector<int> cpus = AllowedCPUs();
  return cpus.empty() ? std::max(1u, std::thread::hardware_concurrency()) : cpus.size();
}

IoPool::IoPool(size_t threads, bool pin) : impl_(std::make_unique<Impl>()) {
  const std::vector<int> cpus = AllowedCPUs();
  if (threads == 0) threads = DefaultWorkerCount();
  for (size_t i = 0; i < threads; ++i) {
    // One thread runs each context: the hint lets Asio skip some locking.
    impl_->contexts.push_back(std::make_unique<WorkerContext>());
    impl_->guards.push_back(asio::make_work_guard(*impl_->contexts.back()));
    // A context makes its reactor, which takes descriptors, on first use:
    // made later, while the process is out of them, it would throw out of
    // the accept that first hands a connection to this worker.
    asio::steady_timer reactor_made(*impl_->contexts.back());
  }
  for (size_t i = 0; i < threads; ++i) {
    int cpu = pin && !cpus.empty() ? cpus[i % cpus.size()] : -1;
    impl_->threads.emplace_back([this, i, cpu] {
      tl_pool = this;
      // Socket writes here use MSG_NOSIGNAL, but sendfile and TLS writes
      // cannot: a peer that went away must not end the process.
      sigset_t pipe;
      sigemptyset(&pipe);
      sigaddset(&pipe, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        pthread_setaffinity_np(pthread_self(), sizeof one, &one);
      }
      std::string name = fmt::format("orvak-io-{}", i);
      pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
      tl_context = impl_->contexts[i].get();
      impl_->contexts[i]->run();
      tl_context = nullptr;
      tl_pool = nullptr;
    });
  }
}

IoPool::~IoPool() { Stop(); }

size_t IoPool::Size() const { return impl_->contexts.size(); }

asio::io_context& IoPool::Context(size_t i) { return *impl_->contexts[i % impl_->contexts.size()]; }

void IoPool::Post(size_t i, std::function<void()> f) { asio::post(Context(i), std::move(f)); }

bool IoPool::InWorker() const { return tl_pool == this; }

void IoPool::Stop() {
  if (impl_->threads.empty()) return;
  impl_->guards.clear();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->threads) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // stopped from one of its own workers: it ends when it returns
    } else {
      t.join();
    }
  }
  impl_->threads.clear();
}

}  // namespace orvak::async
