#include "platform/http/server.h"

#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include <boost/asio/error.hpp>

#include "platform/async/runtime.h"
#include "platform/http/server_internal.h"
#include "platform/net/addr.h"

namespace orvak::http {

namespace internal {

namespace {

constexpr size_t kDefaultMaxHeaderBytes = 1 << 20;
// Connections a worker takes from the backlog in one turn: the other
// workers, woken by the same arrivals, take the rest of a burst meanwhile.
constexpr size_t kAcceptBatch = 4;

// Failures of accept4 that end nothing: the connection at the head of the
// backlog was lost (a peer that gave up, a network error pending on it), the
// next one may be fine.
bool LostConnection(int err) {
  switch (err) {
    case ECONNABORTED: case EPROTO: case EINTR: case ECONNRESET: case ENETDOWN: case ENOPROTOOPT:
    case EHOSTDOWN: case ENONET: case EHOSTUNREACH: case EOPNOTSUPP: case ENETUNREACH: case ETIMEDOUT:
      return true;
    default:
      return false;
  }
}

// Out of descriptors or memory: worth another try after a pause.
bool Exhausted(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

bool OutOfDescriptors(int err) { return err == EMFILE || err == ENFILE; }

constexpr auto kShortageReportInterval = std::chrono::seconds(1);

// A listener short of descriptors fails every retry on every worker: one
// report a second, with the count of those it stands for.
void ReportShortage(const ServerState& st, AcceptGroup& g, int err) {
  const auto now = std::chrono::steady_clock::now();
  DescriptorShortage report;
  {
    std::lock_guard lk(g.mu);
    if (g.shortage_reported && now - *g.shortage_reported < kShortageReportInterval) {
      ++g.shortages_unreported;
      return;
    }
    report = {g.listener->Addr(), std::strerror(err), g.shortages_unreported};
    g.shortage_reported = now;
    g.shortages_unreported = 0;
  }
  if (st.opts.out_of_descriptors) return st.opts.out_of_descriptors(report);
  st.Log(fmt::format("http: accept {}: {}; retrying (suppressed since the last report: {})", report.address,
                     report.error, report.suppressed));
}

void SetIntOption(int fd, int level, int name, int v) { ::setsockopt(fd, level, name, &v, sizeof v); }

// The system's keep-alive settings: a listener another server set up
// differently gets them back where this server's options leave them.
int SystemKeepAlive(const char* name) {
  std::FILE* f = std::fopen(fmt::format("/proc/sys/net/ipv4/{}", name).c_str(), "r");
  int v = 0;
  if (f) {
    if (std::fscanf(f, "%d", &v) != 1) v = 0;
    std::fclose(f);
  }
  return v;
}

// Accepted TCP sockets inherit these options from the listening socket, so
// they are set once here rather than on every connection. A listener shared
// with another configuration's server takes the newest server's settings.
void ConfigureListener(int fd, const ServerOptions& o) {
  SetIntOption(fd, IPPROTO_TCP, TCP_NODELAY, 1);
  SetIntOption(fd, SOL_SOCKET, SO_KEEPALIVE, o.tcp_keepalive ? 1 : 0);
  if (!o.tcp_keepalive) return;
  auto pick = [](int64_t v, const char* sysctl) { return v > 0 ? static_cast<int>(v) : SystemKeepAlive(sysctl); };
  if (int v = pick(o.tcp_keepalive_idle.count(), "tcp_keepalive_time"); v > 0) {
    SetIntOption(fd, IPPROTO_TCP, TCP_KEEPIDLE, v);
  }
  if (int v = pick(o.tcp_keepalive_interval.count(), "tcp_keepalive_intvl"); v > 0) {
    SetIntOption(fd, IPPROTO_TCP, TCP_KEEPINTVL, v);
  }
  if (int v = pick(o.tcp_keepalive_count, "tcp_keepalive_probes"); v > 0) SetIntOption(fd, IPPROTO_TCP, TCP_KEEPCNT, v);
}

void StopLoop(const std::shared_ptr<AcceptLoop>& loop) {
  asio::post(loop->acceptor.get_executor(), [loop] {
    ErrorCode ec;
    loop->acceptor.close(ec);
  });
}

// The local address of an accepted socket: the listener's when it is bound
// to one address, else the kernel's answer.
std::string LocalAddrOfAccepted(const AcceptGroup& g, int fd) {
  if (!g.local_addr.empty()) return g.local_addr;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return net::SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
}

Task<void> RunAcceptLoop(std::shared_ptr<ServerState> st, std::shared_ptr<AcceptLoop> loop) {
  AcceptGroup& g = *loop->group;
  const auto ex = loop->acceptor.get_executor();
  const int lfd = loop->acceptor.native_handle();
  Timer backoff_timer(ex);
  std::chrono::milliseconds backoff{0};
  Error final;
  for (;;) {
    // Once shutting down, what the backlog holds is left to the servers that
    // share the socket (a reloaded configuration's).
    if (st->shutting_down.load() || !loop->acceptor.is_open()) {
      final = Error::Of(kServerClosed);
      break;
    }
    // Take what the backlog holds, a bounded batch per turn so that a burst
    // of new connections does not hold up the requests of this worker.
    int err = 0;
    size_t taken = 0;
    for (; taken < kAcceptBatch && !st->shutting_down.load(std::memory_order_relaxed); ++taken) {
      sockaddr_storage peer;
      socklen_t peer_len = sizeof peer;
      const int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        err = errno;
        break;
      }
      ErrorCode ec;
      Socket sock = net::internal::AdoptAccepted(ex, g.family, fd, ec);
      if (ec) continue;
      ConnInfo info;
      info.network = g.network;
      info.remote_addr = net::SockaddrString(reinterpret_cast<sockaddr*>(&peer), peer_len);
      info.local_addr = LocalAddrOfAccepted(g, fd);
      st->Accepted();
      asio::co_spawn(ex, ServeSocket(st, loop->worker, std::move(sock), std::move(info)), asio::detached);
    }
    if (taken > 0) backoff = std::chrono::milliseconds(0);
    if (err == 0) {
      // A full batch: the rest waits behind what is ready on this worker.
      co_await asio::post(ex, kDeferredTuple);
      continue;
    }
    if (err == EAGAIN || err == EWOULDBLOCK) {
      // Drained: wait for the next connection. Every worker waits on the
      // one socket; whichever is free first takes it. (On a ring too, which
      // only waits: an accept on it would be completed by the kernel for a
      // worker held up by a handler, and the connection wait there.)
      auto [ec] = co_await loop->acceptor.async_wait(asio::socket_base::wait_read, kDeferredTuple);
      if (ec && ec != asio::error::interrupted) {
        final = ec == asio::error::operation_aborted || !loop->acceptor.is_open()
                    ? Error::Of(kServerClosed)
                    : Errorf("accept {}: {}", g.listener->Addr(), ec.message());
        if (st->shutting_down.load()) final = Error::Of(kServerClosed);
        break;
      }
      continue;
    }
    if (LostConnection(err)) continue;
    if (Exhausted(err)) {
      using std::chrono::milliseconds;
      backoff = std::min(std::max(backoff * 2, milliseconds(5)), milliseconds(1000));
      if (OutOfDescriptors(err)) {
        ReportShortage(*st, g, err);
      } else {
        st->Log(fmt::format("http: accept error: {}; retrying in {}ms", std::strerror(err), backoff.count()));
      }
      backoff_timer.expires_after(backoff);
      co_await backoff_timer.async_wait(kDeferredTuple);
      continue;
    }
    final = st->shutting_down.load() || !loop->acceptor.is_open()
                ? Error::Of(kServerClosed)
                : Errorf("accept {}: {}", g.listener->Addr(), std::strerror(err));
    break;
  }
  ErrorCode ec;
  loop->acceptor.close(ec);
  // The group ends with its last loop. A loop that failed for good takes the
  // others down with it: they accept on the same socket.
  bool last = false;
  std::vector<std::shared_ptr<AcceptLoop>> siblings;
  {
    std::lock_guard lk(st->mu);
    std::erase(st->loops, loop);
    if (!final.Is(kServerClosed)) {
      for (auto& l : st->loops) {
        if (l->group == loop->group) siblings.push_back(l);
      }
    }
    st->cv.notify_all();
  }
  for (auto& l : siblings) StopLoop(l);
  Error result;
  {
    std::lock_guard lk(g.mu);
    if (!final.Is(kServerClosed) && (!g.final || g.final.Is(kServerClosed))) g.final = final;
    if (!g.final) g.final = final;
    last = --g.running == 0;
    result = g.final;
  }
  if (last && g.done) g.done(result);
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

void ServerState::Accepted() { active.fetch_add(1); }

void ServerState::Dropped() {
  if (active.fetch_sub(1) != 1) return;
  // A waiter checks the count under the lock: taking it before the notify
  // means the waiter either sees none left or is already waiting.
  std::lock_guard lk(mu);
  cv.notify_all();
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
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(listener->Fd(), reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Errorf("serve {}: {}", listener->Addr(), std::strerror(errno));
  }
  const bool unix_socket = ss.ss_family == AF_UNIX;
  auto group = std::make_shared<internal::AcceptGroup>();
  group->listener = listener;
  group->network = unix_socket ? "unix" : "tcp";
  group->family = ss.ss_family;
  group->done = std::move(done);
  if (unix_socket || !net::SockaddrIsUnspecified(reinterpret_cast<sockaddr*>(&ss))) {
    group->local_addr = net::SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
  }
  if (!unix_socket) internal::ConfigureListener(listener->Fd(), st->opts);
  asio::generic::stream_protocol protocol(ss.ss_family, unix_socket ? 0 : IPPROTO_TCP);
  // One loop per worker, each on a duplicate of the descriptor: closing one
  // (Shutdown, Close) leaves the socket to the listener's owner.
  std::vector<std::shared_ptr<internal::AcceptLoop>> loops;
  auto release = [&] {
    for (auto& l : loops) {
      internal::ErrorCode ec;
      l->acceptor.close(ec);
    }
  };
  for (size_t w = 0; w < st->io->Size(); ++w) {
    int fd = ::fcntl(listener->Fd(), F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
      const int err = errno;
      release();
      return Errorf("serve {}: {}", listener->Addr(), std::strerror(err));
    }
    auto loop = std::make_shared<internal::AcceptLoop>(st->io->Context(w).get_executor(), group, w);
    internal::ErrorCode ec;
    loop->acceptor.assign(protocol, fd, ec);
    if (!ec) loop->acceptor.non_blocking(true, ec);
    if (ec) {
      if (!loop->acceptor.is_open()) ::close(fd);
      release();
      return Errorf("serve {}: {}", listener->Addr(), ec.message());
    }
    loops.push_back(std::move(loop));
  }
  {
    std::lock_guard lk(st->mu);
    if (st->shutting_down.load()) {
      release();
      return Error::Of(kServerClosed);
    }
    group->running = loops.size();
    for (auto& l : loops) st->loops.push_back(l);
  }
  for (auto& l : loops) {
    asio::co_spawn(l->acceptor.get_executor(), internal::RunAcceptLoop(st, l), asio::detached);
  }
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
      for (auto* c : st->conns[i].Snapshot()) c->CloseIfIdle();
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
      for (auto* c : st->conns[i].Snapshot()) c->ForceClose();
    });
  }
}

void Server::StopAccepting() {
  auto st = state_;
  std::vector<std::shared_ptr<internal::AcceptLoop>> loops;
  {
    std::lock_guard lk(st->mu);
    st->shutting_down.store(true);
    loops = st->loops;
  }
  for (auto& loop : loops) internal::StopLoop(loop);
  if (st->io->InWorker()) return;
  // A loop ends on its own worker, after any accept it had begun.
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->loops.empty(); });
}

void Server::RegisterOnShutdown(std::function<void()> f) {
  std::lock_guard lk(state_->mu);
  state_->on_shutdown.push_back(std::move(f));
}

int64_t Server::ActiveConnections() const { return state_->active.load(); }

}  // namespace orvak::http
