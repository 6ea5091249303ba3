// The I/O worker threads: one io_context each, so that everything on a
// connection runs on one thread without locks. Servers share a pool; their
// accept loops hand connections to its workers in turn.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace orvak::async {

// The worker count of pools started with 0 threads: `n`, or one per CPU the
// process may run on with 0 (the initial setting). Process-wide, so that
// start-up can fit every pool to a container's CPU quota. Returns the
// previous setting (0 when it was the default).
size_t SetDefaultWorkerCount(size_t n);
// The count the setting gives now.
size_t DefaultWorkerCount();
// The CPUs the process may run on (at least 1).
size_t AvailableCPUs();

// The io_context of the pool worker the calling thread is, or null on any
// other thread.
boost::asio::io_context* CurrentWorkerContext();
// Makes the calling thread count as the worker of `ioc`: for a thread that
// runs a loop of its own the way a worker does (a QUIC endpoint's), so that
// code waiting in place on it runs that loop.
void SetCurrentWorkerContext(boost::asio::io_context* ioc);

class IoPool {
 public:
  // Starts `threads` workers; 0 means DefaultWorkerCount().
  // With `pin`, worker i stays on the i-th CPU the process may run on
  // (cache locality; worth it when the workers own the machine).
  explicit IoPool(size_t threads = 0, bool pin = false);
  ~IoPool();
  IoPool(const IoPool&) = delete;
  IoPool& operator=(const IoPool&) = delete;

  size_t Size() const;
  boost::asio::io_context& Context(size_t i);
  // Runs `f` on worker `i`.
  void Post(size_t i, std::function<void()> f);
  // Whether the calling thread is one of this pool's workers.
  bool InWorker() const;
  // Stops the workers and joins them; work still queued is dropped.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace orvak::async
