// Asio types and helpers of the connection layer: socket and timer types,
// per-connection deadlines, and the Conn over a socket. Included only by .cpp
// files (of this layer and of the engines above it): it pulls in Asio's
// socket machinery.
#pragma once

#include <poll.h>
#include <sys/uio.h>
#include <time.h>

#include <cerrno>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/conn.h"
#include "platform/net/ring.h"
#include "platform/net/task.h"

namespace orvak::net::internal {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Executor = asio::io_context::executor_type;
using AsioSocket = asio::basic_stream_socket<asio::generic::stream_protocol, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         Executor>;
using IoResult = std::tuple<ErrorCode, size_t>;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// For co_await inside an awaitable: the operation runs as part of the
// awaiting coroutine, without a frame of its own.
inline constexpr auto kDeferredTuple = asio::as_tuple(asio::deferred);

// What a ring operation is, for the arguments its handler gets.
enum class RingKind { kRead, kWrite, kWait };

inline ErrorCode RingError(int res) {
  return res == -ECANCELED ? ErrorCode(asio::error::operation_aborted)
                           : ErrorCode(-res, asio::error::get_system_category());
}

// A write's gathered buffers, kept with the operation until the kernel has
// taken them.
struct RingWriteParts {
  static constexpr size_t kMax = 16;
  msghdr msg{};
  iovec iov[kMax];
};
struct RingNoParts {};

// A ring operation that completes an Asio handler, as the reactor's
// operations do: posted to the handler's executor (never run inside the
// reaping, so that a handler which runs the loop itself, as ReadNow does,
// finds the ring's wait armed), with a cancellation slot of the handler
// cancelling it.
template <RingKind K, class Handler>
class RingHandlerOp final : public RingOp {
 public:
  RingHandlerOp(Handler h, Executor ex, Ring* ring) : h_(std::move(h)), ex_(ex) {
    auto slot = asio::get_associated_cancellation_slot(h_);
    if (slot.is_connected()) slot.template emplace<CancelOnSignal>(ring, this);
  }

  void Complete(int res) override {
    if constexpr (K == RingKind::kRead) {
      // As the reactor takes a short read of a stream socket.
      if (owner && res > 0) owner->read_drained = static_cast<size_t>(res) < want;
    }
    Unlink();
    if (closed) res = -ECANCELED;
    Handler h = Take();
    const Executor ex = ex_;
    delete this;
    auto hex = asio::get_associated_executor(h, ex);
    if constexpr (K == RingKind::kWait) {
      asio::post(hex, asio::append(std::move(h), res < 0 ? RingError(res) : ErrorCode()));
    } else {
      ErrorCode ec = res < 0 ? RingError(res) : ErrorCode();
      // Reads are never started for nothing: 0 is the end of the stream.
      if (K == RingKind::kRead && res == 0) ec = asio::error::eof;
      asio::post(hex, asio::append(std::move(h), ec, res > 0 ? static_cast<size_t>(res) : size_t{0}));
    }
  }
  void Drop() override {
    (void)Take();
    delete this;
  }

  [[no_unique_address]] std::conditional_t<K == RingKind::kWrite, RingWriteParts, RingNoParts> parts;
  // A read's buffer size.
  size_t want = 0;

 private:
  struct CancelOnSignal {
    Ring* ring;
    RingOp* op;
    void operator()(asio::cancellation_type t) {
      if ((t & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                asio::cancellation_type::total)) != asio::cancellation_type::none) {
        ring->CancelOp(op);
      }
    }
  };
  Handler Take() {
    auto slot = asio::get_associated_cancellation_slot(h_);
    if (slot.is_connected()) slot.clear();
    return std::move(h_);
  }

  Handler h_;
  Executor ex_;
};

// A stream socket of the I/O layer. Its operations go through the worker's
// ring where the process runs on io_uring (sockets made from a descriptor:
// accepted connections, listeners), else through Asio's reactor; either way
// they complete as Asio operations do, so coroutines await them alike and
// asio::async_write composes over them. Use it on its executor's thread.
class Socket {
 public:
  using executor_type = Executor;
  using protocol_type = asio::generic::stream_protocol;

  explicit Socket(Executor ex) : sock_(ex) {}
  // Over `fd`, on the process's back end.
  Socket(Executor ex, const protocol_type& p, int fd) : sock_(ex, p, fd), ring_(Ring::For(ex.context())) {}
  // A socket Asio set up (the dialer's): it stays on the reactor.
  explicit Socket(AsioSocket s) : sock_(std::move(s)) {}
  Socket(Socket&& o) noexcept : sock_(std::move(o.sock_)), ring_(o.ring_) { MoveRingOps(&ops_, &o.ops_); }
  Socket& operator=(Socket&& o) noexcept {
    if (this == &o) return *this;
    ErrorCode ec;
    close(ec);
    DetachRingOps();
    sock_ = std::move(o.sock_);
    ring_ = o.ring_;
    MoveRingOps(&ops_, &o.ops_);
    return *this;
  }
  ~Socket() {
    ErrorCode ec;
    close(ec);
    DetachRingOps();
  }

  executor_type get_executor() { return sock_.get_executor(); }
  bool is_open() const { return sock_.is_open(); }
  int native_handle() const { return const_cast<AsioSocket&>(sock_).native_handle(); }
  // Whether the operations go through a ring.
  bool OnRing() const { return ring_ != nullptr; }
  // A read came back short: the next waits for data without trying first.
  void MarkReadDrained() { ops_.read_drained = true; }
  bool ReadDrained() const { return ops_.read_drained; }
  AsioSocket& asio_socket() { return sock_; }

  void assign(const protocol_type& p, int fd, ErrorCode& ec) {
    sock_.assign(p, fd, ec);
    if (!ec) ring_ = Ring::For(sock_.get_executor().context());
  }
  // Over the stream socket `fd` with every operation on `ring`. The reactor
  // never waits for it, so it is not registered there: no epoll_ctl and no
  // epoll item per connection. The socket must not be open.
  void AssignToRing(const protocol_type& p, int fd, Ring* ring);
  void non_blocking(bool on, ErrorCode& ec) { sock_.non_blocking(on, ec); }
  protocol_type::endpoint remote_endpoint(ErrorCode& ec) const { return sock_.remote_endpoint(ec); }
  protocol_type::endpoint local_endpoint(ErrorCode& ec) const { return sock_.local_endpoint(ec); }
  void shutdown(asio::socket_base::shutdown_type what, ErrorCode& ec) { sock_.shutdown(what, ec); }
  // Sends what the socket takes now, without waiting.
  template <class ConstBuffers>
  size_t write_some(const ConstBuffers& bufs, ErrorCode& ec) {
    return sock_.write_some(bufs, ec);
  }
  // Ends the pending operations of both directions (operation_aborted);
  // those started after it go on.
  void cancel(ErrorCode& ec) {
    for (RingOp* op = ops_.head; op; op = op->next) ring_->CancelOp(op);
    sock_.cancel(ec);
  }
  void close(ErrorCode& ec) {
    // The ring holds the socket open while an operation of it is in flight.
    if (ops_.head) {
      for (RingOp* op = ops_.head; op; op = op->next) {
        ring_->CancelOp(op);
        op->closed = true;
      }
      ring_->SubmitNow();
    }
    sock_.close(ec);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const MutableBuffers& bufs) {
          if (!ring_) {
            sock_.async_read_some(bufs, std::move(handler));
            return;
          }
          const asio::mutable_buffer b = *asio::buffer_sequence_begin(bufs);
          if (!is_open() || b.size() == 0) {
            const ErrorCode ec = is_open() ? ErrorCode() : ErrorCode(asio::error::bad_descriptor);
            asio::post(get_executor(), asio::append(std::move(handler), ec, size_t{0}));
            return;
          }
          // As on the reactor, a socket not known to be drained is read
          // straight away (a new connection's request is often there); one
          // whose last read came back short waits on the ring.
          if (!ops_.read_drained) {
            const ssize_t n = ::recv(native_handle(), b.data(), b.size(), MSG_DONTWAIT);
            if (n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
              if (n > 0) ops_.read_drained = static_cast<size_t>(n) < b.size();
              const ErrorCode ec = n > 0    ? ErrorCode()
                                   : n == 0 ? ErrorCode(asio::error::eof)
                                            : ErrorCode(errno, asio::error::get_system_category());
              asio::post(get_executor(), asio::append(std::move(handler), ec, n > 0 ? size_t(n) : size_t{0}));
              return;
            }
          }
          ops_.read_drained = false;
          auto* op = Make<RingKind::kRead>(std::move(handler));
          op->want = b.size();
          ring_->Recv(op, native_handle(), b.data(), b.size());
        },
        token, bufs);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& bufs, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode, size_t)>(
        [this](auto handler, const ConstBuffers& bufs) {
          if (!ring_) {
            sock_.async_write_some(bufs, std::move(handler));
            return;
          }
          RingWriteParts parts;
          size_t count = 0;
          for (auto it = asio::buffer_sequence_begin(bufs); it != asio::buffer_sequence_end(bufs); ++it) {
            const asio::const_buffer b = *it;
            if (b.size() == 0) continue;
            if (count == RingWriteParts::kMax) break;  // the rest goes with the next write
            parts.iov[count++] = iovec{const_cast<void*>(b.data()), b.size()};
          }
          if (!is_open() || count == 0) {
            const ErrorCode ec = is_open() ? ErrorCode() : ErrorCode(asio::error::bad_descriptor);
            asio::post(get_executor(), asio::append(std::move(handler), ec, size_t{0}));
            return;
          }
          // Through the ring even when the socket has room: the writes of
          // a turn go to the kernel in its one submission, which takes a
          // system call per turn instead of one per write.
          auto* op = Make<RingKind::kWrite>(std::move(handler));
          if (count == 1) {
            ring_->Send(op, native_handle(), parts.iov[0].iov_base, parts.iov[0].iov_len);
            return;
          }
          op->parts = parts;
          op->parts.msg.msg_iov = op->parts.iov;
          op->parts.msg.msg_iovlen = count;
          ring_->SendMsg(op, native_handle(), &op->parts.msg);
        },
        token, bufs);
  }

  template <class Token>
  auto async_wait(asio::socket_base::wait_type w, Token&& token) {
    return asio::async_initiate<Token, void(ErrorCode)>(
        [this](auto handler, asio::socket_base::wait_type w) {
          if (!ring_) {
            sock_.async_wait(w, std::move(handler));
            return;
          }
          if (!is_open()) {
            asio::post(get_executor(), asio::append(std::move(handler), ErrorCode(asio::error::bad_descriptor)));
            return;
          }
          const unsigned events = w == asio::socket_base::wait_read    ? POLLIN
                                  : w == asio::socket_base::wait_write ? POLLOUT
                                                                       : POLLPRI;
          // Once readable, a read finds data: it is tried straight away.
          if (w == asio::socket_base::wait_read) ops_.read_drained = false;
          ring_->Poll(Make<RingKind::kWait>(std::move(handler)), native_handle(), events);
        },
        token, w);
  }

 private:
  template <RingKind K, class Handler>
  RingHandlerOp<K, Handler>* Make(Handler&& h) {
    auto* op = new RingHandlerOp<K, Handler>(std::forward<Handler>(h), get_executor(), ring_);
    op->Link(&ops_);
    return op;
  }
  // The socket goes away before operations of it complete (cancelled by
  // its close): they no longer tell it.
  void DetachRingOps() {
    while (ops_.head) ops_.head->Unlink();
  }

  AsioSocket sock_;
  Ring* ring_ = nullptr;
  // This socket's operations in flight on the ring.
  RingOps ops_;
};

inline bool DeadlineSet(Deadline d) { return d != Deadline{}; }
inline bool DeadlinePassed(Deadline d) { return DeadlineSet(d) && std::chrono::steady_clock::now() >= d; }

// The steady clock at the resolution of the kernel's tick (a few ms at
// most), for timeouts of seconds: a fraction of the cost of a precise
// reading, paid twice per request.
inline Deadline CoarseNow() {
  timespec ts;
  if (::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::steady_clock::now();
  return Deadline(std::chrono::duration_cast<Deadline::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                 std::chrono::nanoseconds(ts.tv_nsec)));
}

// Read and write deadlines of one connection on one timer. The timer is armed
// for the earliest deadline and re-armed lazily when it fires: pushing a
// deadline later, as every request does, costs no timer operation.
class IoDeadlines {
 public:
  // `on_expire` runs on the connection's worker when a deadline passes while
  // an operation of its direction is pending; it cancels the operations.
  IoDeadlines(Executor ex, std::function<void()> on_expire);
  ~IoDeadlines();
  IoDeadlines(const IoDeadlines&) = delete;
  IoDeadlines& operator=(const IoDeadlines&) = delete;

  void SetRead(Deadline d);
  void SetWrite(Deadline d);
  Deadline Read() const { return inner_->read; }
  Deadline Write() const { return inner_->write; }
  bool ReadPassed() const { return DeadlinePassed(inner_->read); }
  bool WritePassed() const { return DeadlinePassed(inner_->write); }

  void BeginRead() { inner_->reading = true; }
  void EndRead() { inner_->reading = false; }
  void BeginWrite() { inner_->writing = true; }
  void EndWrite() { inner_->writing = false; }

  // Detaches the callback and cancels the timer.
  void Stop();

 private:
  struct Inner {
    explicit Inner(Executor ex) : timer(ex) {}
    Timer timer;
    Deadline read{};
    Deadline write{};
    bool reading = false;
    bool writing = false;
    bool armed = false;
    Deadline armed_at{};
    uint64_t generation = 0;
    std::function<void()> on_expire;
  };
  static void Update(const std::shared_ptr<Inner>& inner);
  static void Arm(const std::shared_ptr<Inner>& inner, Deadline at);

  std::shared_ptr<Inner> inner_;
};

// A Conn over a socket, for hijacked connections and as the input of
// listener wrappers. Use it on its socket's worker only.
class SocketConn final : public Conn {
 public:
  SocketConn(Socket socket, std::string network, std::string remote_addr, std::string local_addr);
  // The addresses are read from the socket when first asked for, while it
  // is open (a dialed upstream connection seldom is asked): two system
  // calls fewer per dial.
  SocketConn(Socket socket, std::string network);
  ~SocketConn() override;

  Task<Result<size_t>> ReadSome(std::span<char> buf) override;
  Task<Error> Write(std::string_view data) override;
  // One sendmsg for all parts where the socket takes them at once.
  Task<Error> Writev(std::span<const std::string_view> parts) override;
  Error CloseWrite() override;
  void Close() override;
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;
  std::string_view Network() const override { return network_; }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  void ExpectSilence() override;
  int NativeHandle() const override;

  Socket& socket() { return socket_; }

 private:
  void ReadAddrs() const;

  Socket socket_;
  std::string network_;
  mutable std::string remote_addr_;
  mutable std::string local_addr_;
  mutable bool addrs_known_ = true;
  IoDeadlines deadlines_;
};

// What of `bufs` is still to go once `done` of its bytes went out, placed in
// `rest` (as large as `bufs`); returns how many buffers that is.
inline size_t UnwrittenBuffers(std::span<const asio::const_buffer> bufs, size_t done,
                               std::span<asio::const_buffer> rest) {
  size_t rc = 0;
  for (const asio::const_buffer& b : bufs) {
    if (done >= b.size()) {
      done -= b.size();
      continue;
    }
    rest[rc++] = b + done;
    done = 0;
  }
  return rc;
}

// A socket over `fd`, a connection accept4 made with SOCK_NONBLOCK and
// SOCK_CLOEXEC. Asio is told what it would otherwise find out with system
// calls of its own: the descriptor is non-blocking already (no ioctl before
// the first operation) and nobody else holds it (closing needs no
// epoll_ctl DEL, the close removes it from the epoll set). On failure the
// descriptor is closed.
Socket AdoptAccepted(Executor ex, int family, int fd, ErrorCode& ec);
// The same for a socket the dialer made (socket() with SOCK_NONBLOCK and
// SOCK_CLOEXEC); it stays on Asio's reactor.
AsioSocket AdoptDialed(Executor ex, int family, int fd, ErrorCode& ec);

// Tells the reactor (or the ring) that a read on `s` came back short, which
// on a stream socket means it is drained: the next read then waits for
// readability instead of first trying a recv that can only fail with EAGAIN.
// (Asio gives up that try only after a read of nothing.)
void MarkReadDrained(Socket& s);

// Whether a read on `s` may find data without a wait: false once a read came
// back short (MarkReadDrained) until the socket turned readable again. Only
// then may a wait for readability stand in for a read: on the reactor, whose
// readiness is edge-triggered, a wait started after the edge came would miss
// it.
bool ReadMayBeReady(Socket& s);

// An Error for a failed socket operation.
Error IoError(const ErrorCode& ec);

// Text addresses of a connected socket.
std::string RemoteAddrOf(Socket& s);
std::string LocalAddrOf(Socket& s);

}  // namespace orvak::net::internal
