#include "platform/http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <boost/asio/error.hpp>

#include "platform/async/runtime.h"
#include "platform/http/server_internal.h"

namespace orvak::http {

namespace internal {

namespace {

constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;
// Connections taken from the backlog at once after an accept completes.
constexpr size_t kAcceptBatch = 64;

bool TemporaryAcceptError(const ErrorCode& ec) {
  // Out of descriptors or memory, or a peer that gave up before the accept:
  // worth another try after a pause.
  switch (ec.value()) {
    case EMFILE: case ENFILE: case ENOBUFS: case ENOMEM: case ECONNABORTED: case EPROTO: case EINTR:
    case EAGAIN: case ECONNRESET:
      return true;
    default:
      return false;
  }
}

bool OutOfDescriptors(const ErrorCode& ec) { return ec.value() == EMFILE || ec.value() == ENFILE; }

constexpr auto kShortageReportInterval = std::chrono::seconds(1);

// A listener short of descriptors fails every retry: one report a second,
// with the count of those it stands for.
void ReportShortage(const ServerState& st, AcceptLoop& loop, const ErrorCode& ec) {
  const auto now = std::chrono::steady_clock::now();
  if (loop.shortage_reported && now - *loop.shortage_reported < kShortageReportInterval) {
    ++loop.shortages_unreported;
    return;
  }
  DescriptorShortage report{loop.listener->Addr(), ec.message(), loop.shortages_unreported};
  loop.shortage_reported = now;
  loop.shortages_unreported = 0;
  if (st.opts.out_of_descriptors) return st.opts.out_of_descriptors(report);
  st.Log(fmt::format("http: accept {}: {}; retrying (suppressed since the last report: {})", report.address,
                     report.error, report.suppressed));
}

void ConfigureAccepted(Socket& s, const ServerOptions& o, bool tcp) {
  if (!tcp) return;
  int fd = s.native_handle();
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (!o.tcp_keepalive) return;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  if (int v = static_cast<int>(o.tcp_keepalive_idle.count()); v > 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &v, sizeof v);
  }
  if (int v = static_cast<int>(o.tcp_keepalive_interval.count()); v > 0) {
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &v, sizeof v);
  }
  if (int v = o.tcp_keepalive_count; v > 0) ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &v, sizeof v);
}

void StopLoop(const std::shared_ptr<AcceptLoop>& loop) {
  asio::post(loop->acceptor.get_executor(), [loop] {
    ErrorCode ec;
    loop->acceptor.close(ec);
  });
}

Task<void> RunAcceptLoop(std::shared_ptr<ServerState> st, std::shared_ptr<AcceptLoop> loop) {
  const bool tcp = loop->network == "tcp";
  Timer backoff_timer(loop->acceptor.get_executor());
  std::chrono::milliseconds backoff{0};
  Error final;
  for (;;) {
    // Once shutting down, what the backlog holds is left to the servers that
    // share the socket (a reloaded configuration's).
    if (st->shutting_down.load()) {
      final = Error::Of(kServerClosed);
      break;
    }
    size_t w = st->next_worker.fetch_add(1, std::memory_order_relaxed) % st->io->Size();
    auto [ec, sock] = co_await loop->acceptor.async_accept(st->io->Context(w), kDeferredTuple);
    if (ec) {
      if (st->shutting_down.load() || ec == asio::error::operation_aborted || !loop->acceptor.is_open()) {
        final = Error::Of(kServerClosed);
        break;
      }
      if (TemporaryAcceptError(ec)) {
        using std::chrono::milliseconds;
        backoff = std::min(std::max(backoff * 2, milliseconds(5)), milliseconds(1000));
        if (OutOfDescriptors(ec)) {
          ReportShortage(*st, *loop, ec);
        } else {
          st->Log(fmt::format("http: accept error: {}; retrying in {}ms", ec.message(), backoff.count()));
        }
        backoff_timer.expires_after(backoff);
        co_await backoff_timer.async_wait(kDeferredTuple);
        continue;
      }
      final = Errorf("accept {}: {}", loop->listener->Addr(), ec.message());
      break;
    }
    backoff = std::chrono::milliseconds(0);
    // Each completed accept waits its turn behind every handler ready on
    // this worker: one connection per turn would leave a burst of new
    // connections waiting for seconds behind busy ones. What the backlog
    // holds now is taken at once; errors show on the next async accept.
    for (size_t taken = 1;; ++taken) {
      ConfigureAccepted(sock, st->opts, tcp);
      st->Accepted();
      auto ex = sock.get_executor();
      asio::co_spawn(ex, ServeSocket(st, w, std::move(sock), loop->network), asio::detached);
      if (taken == kAcceptBatch || st->shutting_down.load()) break;
      // The worker turn is only used up by a connection actually taken.
      const size_t next = st->next_worker.load(std::memory_order_relaxed) % st->io->Size();
      ErrorCode more_ec;
      Socket more = loop->acceptor.accept(st->io->Context(next), more_ec);
      if (more_ec) break;
      st->next_worker.fetch_add(1, std::memory_order_relaxed);
      w = next;
      sock = std::move(more);
    }
  }
  {
    std::lock_guard lk(st->mu);
    std::erase(st->loops, loop);
    st->cv.notify_all();
  }
  ErrorCode ec;
  loop->acceptor.close(ec);
  if (loop->done) loop->done(final);
}


}  // namespace

void NoteFreedMemory(size_t bytes) {
  constexpr size_t kTrimEvery = 16 << 20;
  static std::atomic<size_t> freed{0};
  static std::atomic<bool> trimming{false};
  if (freed.fetch_add(bytes, std::memory_order_relaxed) + bytes < kTrimEvery) return;
  if (freed.exchange(0, std::memory_order_relaxed) < kTrimEvery) return;  // another thread asked
  // A trim of a large heap takes milliseconds, too long for an I/O worker;
  // one at a time is enough.
  if (trimming.exchange(true)) return;
  if (!async::Go(async::ProcessTasks(), [] {
        ::malloc_trim(0);
        trimming = false;
      })) {
    trimming = false;
  }
}

ServerState::ServerState(ServerOptions o, async::IoPool* pool) : opts(std::move(o)), io(pool) {
  read_header_timeout = opts.read_header_timeout.count() > 0 ? opts.read_header_timeout : opts.read_timeout;
  idle_timeout = opts.idle_timeout.count() > 0 ? opts.idle_timeout : opts.read_timeout;
  max_header_bytes = opts.max_header_bytes > 0 ? static_cast<size_t>(opts.max_header_bytes) : kDefaultMaxHeaderBytes;
  conns.resize(io->Size());
}

void ServerState::Accepted() {
  std::lock_guard lk(mu);
  ++active;
}

void ServerState::Dropped() {
  std::lock_guard lk(mu);
  if (--active == 0) cv.notify_all();
}

void ServerState::Track(size_t worker, TrackedConn* c) { conns[worker].insert(c); }

void ServerState::Untrack(size_t worker, TrackedConn* c) {
  conns[worker].erase(c);
  Dropped();
}

void ServerState::Log(std::string_view line) const {
  if (opts.error_log) opts.error_log(line);
}

}  // namespace internal

Server::Server(ServerOptions opts) {
  if (!opts.handler) Fatal("http server without a handler");
  // The state must not own the pool: connections on the pool hold the state.
  io_ = std::move(opts.io);
  if (!io_) {
    io_ = std::make_shared<async::IoPool>();
    own_io_ = true;
  }
  state_ = std::make_shared<internal::ServerState>(std::move(opts), io_.get());
}

Server::~Server() {
  Close();
  if (!own_io_) return;
  // Our own pool goes down with us: give the connections that Close cut a
  // moment to unwind, then stop the workers, which destroys what is left.
  {
    auto st = state_;
    std::unique_lock lk(st->mu);
    st->cv.wait_for(lk, std::chrono::seconds(1), [&] { return st->active == 0 && st->loops.empty(); });
  }
  state_.reset();
  io_.reset();
}

Error Server::Serve(std::shared_ptr<Listener> listener, std::function<void(Error)> done) {
  namespace asio = internal::asio;
  auto st = state_;
  if (st->shutting_down.load()) return Error::Of(kServerClosed);
  if (!listener) return Errorf("serve: no listener");
  int fd = ::fcntl(listener->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return Errorf("serve {}: {}", listener->Addr(), std::strerror(errno));
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    int err = errno;
    ::close(fd);
    return Errorf("serve {}: {}", listener->Addr(), std::strerror(err));
  }
  const bool unix_socket = ss.ss_family == AF_UNIX;
  asio::generic::stream_protocol protocol(ss.ss_family, unix_socket ? 0 : IPPROTO_TCP);
  size_t worker = st->next_worker.fetch_add(1, std::memory_order_relaxed) % st->io->Size();
  auto loop = std::make_shared<internal::AcceptLoop>(st->io->Context(worker).get_executor(), listener, worker);
  loop->network = unix_socket ? "unix" : "tcp";
  loop->done = std::move(done);
  internal::ErrorCode ec;
  loop->acceptor.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return Errorf("serve {}: {}", listener->Addr(), ec.message());
  }
  // The accept loop drains the backlog with synchronous accepts, which
  // must fail rather than wait once it is empty.
  loop->acceptor.non_blocking(true, ec);
  if (ec) return Errorf("serve {}: {}", listener->Addr(), ec.message());
  {
    std::lock_guard lk(st->mu);
    if (st->shutting_down.load()) return Error::Of(kServerClosed);
    st->loops.push_back(loop);
  }
  asio::co_spawn(loop->acceptor.get_executor(), internal::RunAcceptLoop(st, loop), asio::detached);
  return {};
}

Error Server::ServeConn(std::unique_ptr<net::Conn> conn, std::function<void()> done) {
  namespace asio = internal::asio;
  auto st = state_;
  if (!conn) return Errorf("serve: no connection");
  {
    std::lock_guard lk(st->mu);
    if (st->shutting_down.load()) return Error::Of(kServerClosed);
    ++st->active;
  }
  size_t worker = st->next_worker.fetch_add(1, std::memory_order_relaxed) % st->io->Size();
  asio::co_spawn(st->io->Context(worker).get_executor(), internal::ServeConn(st, worker, std::move(conn)),
                 [done = std::move(done)](std::exception_ptr) {
                   if (done) done();
                 });
  return {};
}

Error Server::Shutdown(Deadline deadline) {
  auto st = state_;
  if (st->io->InWorker()) return Errorf("http server shutdown called on one of its own I/O workers");
  std::vector<std::function<void()>> hooks;
  std::vector<std::shared_ptr<internal::AcceptLoop>> loops;
  {
    std::lock_guard lk(st->mu);
    st->shutting_down.store(true);
    hooks = st->on_shutdown;
    loops = st->loops;
  }
  for (auto& f : hooks) f();
  for (auto& loop : loops) internal::StopLoop(loop);
  for (size_t i = 0; i < st->io->Size(); ++i) {
    st->io->Post(i, [st, i] {
      // Copy: closing may untrack synchronously.
      std::vector<internal::TrackedConn*> conns(st->conns[i].begin(), st->conns[i].end());
      for (auto* c : conns) c->CloseIfIdle();
    });
  }
  std::unique_lock lk(st->mu);
  auto done = [&] { return st->active == 0 && st->loops.empty(); };
  if (deadline == Deadline{}) {
    st->cv.wait(lk, done);
    return {};
  }
  // Loops and connections signal as they end; poll too, so a loop that ended
  // without a connection to signal is noticed.
  while (!done()) {
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      lk.unlock();
      Close();
      return Error::Of(kShutdownTimeout);
    }
    st->cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  }
  return {};
}

void Server::Close() {
  auto st = state_;
  std::vector<std::shared_ptr<internal::AcceptLoop>> loops;
  {
    std::lock_guard lk(st->mu);
    st->shutting_down.store(true);
    if (st->closed.exchange(true) && st->loops.empty() && st->active == 0) return;
    loops = st->loops;
  }
  for (auto& loop : loops) internal::StopLoop(loop);
  for (size_t i = 0; i < st->io->Size(); ++i) {
    st->io->Post(i, [st, i] {
      std::vector<internal::TrackedConn*> conns(st->conns[i].begin(), st->conns[i].end());
      for (auto* c : conns) c->ForceClose();
    });
  }
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  std::lock_guard lk(state_->mu);
  state_->on_shutdown.push_back(std::move(f));
}

int64_t Server::ActiveConnections() const {
  std::lock_guard lk(state_->mu);
  return state_->active;
}

}  // namespace orvak::http
