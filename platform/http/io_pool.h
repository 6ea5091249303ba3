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

namespace orvak::http {

class IoPool {
 public:
  // Starts `threads` workers; 0 means one per CPU the process may run on.
  // With `pin`, worker i stays on the i-th of those CPUs (cache locality;
  // worth it when the workers own the machine).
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

}  // namespace orvak::http
