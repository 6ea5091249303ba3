// Asio types and helpers of the connection layer: socket and timer types,
// per-connection deadlines, and the Conn over a socket. Included only by .cpp
// files (of this layer and of the engines above it): it pulls in Asio's
// socket machinery.
#pragma once

#include <time.h>

#include <chrono>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <tuple>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/basic_stream_socket.hpp>
#include <boost/asio/basic_waitable_timer.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "platform/net/conn.h"
#include "platform/net/task.h"

namespace orvak::net::internal {

namespace asio = boost::asio;
using ErrorCode = boost::system::error_code;
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<asio::generic::stream_protocol, Executor>;
using Acceptor = asio::basic_socket_acceptor<asio::generic::stream_protocol, Executor>;
using Timer = asio::basic_waitable_timer<std::chrono::steady_clock, asio::wait_traits<std::chrono::steady_clock>,
                                         Executor>;
using IoResult = std::tuple<ErrorCode, size_t>;

inline constexpr auto kUseTuple = asio::as_tuple(asio::use_awaitable);
// For co_await inside an awaitable: the operation runs as part of the
// awaiting coroutine, without a frame of its own.
inline constexpr auto kDeferredTuple = asio::as_tuple(asio::deferred);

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
  ~SocketConn() override;

  Task<Result<size_t>> ReadSome(std::span<char> buf) override;
  Task<Error> Write(std::string_view data) override;
  // One sendmsg for all parts where the socket takes them at once.
  Task<Error> Writev(std::span<const std::string_view> parts) override;
  Error CloseWrite() override;
  void Close() override;
  std::string RemoteAddr() const override { return remote_addr_; }
  std::string LocalAddr() const override { return local_addr_; }
  std::string_view Network() const override { return network_; }
  Error SetReadDeadline(Deadline d) override;
  Error SetWriteDeadline(Deadline d) override;
  int NativeHandle() const override;

  Socket& socket() { return socket_; }

 private:
  Socket socket_;
  std::string network_;
  std::string remote_addr_;
  std::string local_addr_;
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

// Tells the reactor that a read on `s` came back short, which on a stream
// socket means it is drained: the next read then waits for readability
// instead of first trying a recv that can only fail with EAGAIN. (Asio
// gives up that try only after a read of nothing.) A no-op on a back end
// other than epoll.
void MarkReadDrained(Socket& s);

// An Error for a failed socket operation.
Error IoError(const ErrorCode& ec);

// Text addresses of a connected socket.
std::string RemoteAddrOf(Socket& s);
std::string LocalAddrOf(Socket& s);

}  // namespace orvak::net::internal
