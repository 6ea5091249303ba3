// Server state shared by the accept loops and the HTTP/1.1 and HTTP/2
// connections (internal to this layer).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/http/asio_internal.h"
#include "platform/http/server.h"

namespace orvak::http::internal {

// What the server can ask of a connection it tracks; called on the
// connection's worker.
class TrackedConns;

class TrackedConn {
 public:
  virtual ~TrackedConn() = default;
  // Closes the connection when it waits for a request with nothing received.
  virtual void CloseIfIdle() = 0;
  // Closes it whatever it is doing.
  virtual void ForceClose() = 0;

 private:
  friend class TrackedConns;
  // Its place among its worker's connections, while tracked.
  TrackedConns* tracked_in_ = nullptr;
  TrackedConn* tracked_prev_ = nullptr;
  TrackedConn* tracked_next_ = nullptr;
};

// The connections tracked on one worker: a list through the connections
// themselves, so that tracking one allocates nothing. Adding one already
// there and removing one that is not change nothing.
class TrackedConns {
 public:
  void insert(TrackedConn* c) {
    if (c->tracked_in_) return;
    c->tracked_in_ = this;
    c->tracked_prev_ = nullptr;
    c->tracked_next_ = head_;
    if (head_) head_->tracked_prev_ = c;
    head_ = c;
    ++size_;
  }
  void erase(TrackedConn* c) {
    if (c->tracked_in_ != this) return;
    if (c->tracked_prev_) c->tracked_prev_->tracked_next_ = c->tracked_next_;
    else head_ = c->tracked_next_;
    if (c->tracked_next_) c->tracked_next_->tracked_prev_ = c->tracked_prev_;
    c->tracked_in_ = nullptr;
    c->tracked_prev_ = c->tracked_next_ = nullptr;
    --size_;
  }
  size_t size() const { return size_; }
  // A copy: closing one may untrack it, or others, at once.
  std::vector<TrackedConn*> Snapshot() const {
    std::vector<TrackedConn*> out;
    out.reserve(size_);
    for (TrackedConn* c = head_; c; c = c->tracked_next_) out.push_back(c);
    return out;
  }

 private:
  TrackedConn* head_ = nullptr;
  size_t size_ = 0;
};

// What the accept loops of one Serve share: the listener, its report of
// running out of descriptors, and the end, told once the last loop ends.
struct AcceptGroup {
  std::shared_ptr<Listener> listener;
  std::string network;  // "tcp" or "unix"
  int family = 0;
  // The local address of every connection when the listener is bound to
  // one (empty for a wildcard address: each connection then asks).
  std::string local_addr;
  std::function<void(Error)> done;

  std::mutex mu;
  size_t running = 0;  // guarded by mu
  Error final;         // guarded by mu
  // The last report of running out of descriptors, and the failures since
  // that went unreported.
  std::optional<std::chrono::steady_clock::time_point> shortage_reported;  // guarded by mu
  uint64_t shortages_unreported = 0;                                       // guarded by mu
};

// One worker's accept loop: every worker accepts on its own duplicate of the
// listening descriptor and serves what it accepts itself, so new
// connections never wait for one busy thread or cross threads.
struct AcceptLoop {
  AcceptLoop(Executor ex, std::shared_ptr<AcceptGroup> g, size_t w) : group(std::move(g)), acceptor(ex), worker(w) {}
  std::shared_ptr<AcceptGroup> group;
  Socket acceptor;
  size_t worker;
};

struct ServerState {
  explicit ServerState(ServerOptions o, async::IoPool* pool);

  ServerOptions opts;
  async::IoPool* io;
  // Resolved settings.
  std::chrono::nanoseconds read_header_timeout;
  std::chrono::nanoseconds idle_timeout;
  size_t max_header_bytes;

  std::atomic<bool> shutting_down{false};
  std::atomic<bool> closed{false};
  std::atomic<uint64_t> next_worker{0};
  // One set per worker, each touched only on its worker.
  std::vector<TrackedConns> conns;

  std::mutex mu;
  std::condition_variable cv;
  // Connections from their accept until they end or are hijacked: one
  // accepted but not yet tracked must hold up Shutdown as a tracked one does.
  // Counted without the lock, which only the last one to end takes, to
  // wake whoever waits on cv for none to be left.
  std::atomic<int64_t> active{0};
  std::vector<std::shared_ptr<AcceptLoop>> loops;   // guarded by mu
  std::vector<std::function<void()>> on_shutdown;   // guarded by mu

  // Counts a connection an accept loop took, before it is handed to its worker.
  void Accepted();
  // Uncounts an accepted connection given up before it was tracked.
  void Dropped();
  // Track registers a connection counted at its accept; Untrack uncounts it.
  void Track(size_t worker, TrackedConn* c);
  void Untrack(size_t worker, TrackedConn* c);
  // Puts `c` in the place of `old`, which hands its connection over.
  void Replace(size_t worker, TrackedConn* old, TrackedConn* c) {
    conns[worker].erase(old);
    conns[worker].insert(c);
  }
  void Log(std::string_view line) const;
  void StateChanged(const ConnInfo& info, ConnState s) const {
    if (opts.conn_state) opts.conn_state(info, s);
  }
};

// The current time as a Date field value, formatted once per second per thread.
std::string_view HttpDateNow();

// Counts memory a connection held and freed when it ended. glibc keeps what
// its thread arenas free for reuse, so a burst of connections that held much
// would leave the process at its peak size: once enough was freed, the free
// pages go back to the system. One trim per so many bytes freed keeps its
// cost small next to the work of having held them.
void NoteFreedMemory(size_t bytes);

// Serves one accepted socket on its worker until the connection ends; `info`
// holds its network and addresses.
Task<void> ServeSocket(std::shared_ptr<ServerState> st, size_t worker, Socket socket, ConnInfo info);
// Serves an established connection, counted as accepted, on its worker.
Task<void> ServeConn(std::shared_ptr<ServerState> st, size_t worker, std::unique_ptr<net::Conn> conn);

}  // namespace orvak::http::internal
