#include "platform/net/asio_internal.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

#include <array>

#include "platform/net/addr.h"

namespace orvak::net::internal {

IoDeadlines::IoDeadlines(Executor ex, std::function<void()> on_expire) : inner_(std::make_shared<Inner>(ex)) {
  inner_->on_expire = std::move(on_expire);
}

IoDeadlines::~IoDeadlines() { Stop(); }

void IoDeadlines::Stop() {
  inner_->on_expire = nullptr;
  if (inner_->armed) {
    inner_->armed = false;
    ++inner_->generation;
    inner_->timer.cancel();
  }
}

void IoDeadlines::SetRead(Deadline d) {
  inner_->read = d;
  // The common case, a later deadline with the timer armed earlier, needs no
  // clock reading.
  if (DeadlineSet(d) && !(inner_->armed && inner_->armed_at <= d)) Update(inner_);
}

void IoDeadlines::SetWrite(Deadline d) {
  inner_->write = d;
  if (DeadlineSet(d) && !(inner_->armed && inner_->armed_at <= d)) Update(inner_);
}

void IoDeadlines::Update(const std::shared_ptr<Inner>& inner) {
  if (!inner->on_expire) return;
  const auto now = std::chrono::steady_clock::now();
  Deadline next{};
  // A deadline already passed still matters to an operation pending in its
  // direction: the timer fires at once and ends it.
  const std::pair<Deadline, bool> dirs[] = {{inner->read, inner->reading}, {inner->write, inner->writing}};
  for (auto [d, pending] : dirs) {
    if (DeadlineSet(d) && (d > now || pending) && (!DeadlineSet(next) || d < next)) next = d;
  }
  if (!DeadlineSet(next)) return;
  // An armed timer that fires no later than needed re-evaluates when it does.
  if (inner->armed && inner->armed_at <= next) return;
  Arm(inner, next);
}

void IoDeadlines::Arm(const std::shared_ptr<Inner>& inner, Deadline at) {
  inner->armed = true;
  inner->armed_at = at;
  uint64_t gen = ++inner->generation;
  inner->timer.expires_at(at);
  inner->timer.async_wait([inner, gen](const ErrorCode&) {
    if (gen != inner->generation) return;  // superseded or stopped
    inner->armed = false;
    if (!inner->on_expire) return;
    const auto now = std::chrono::steady_clock::now();
    bool read_expired = inner->reading && DeadlineSet(inner->read) && now >= inner->read;
    bool write_expired = inner->writing && DeadlineSet(inner->write) && now >= inner->write;
    if (read_expired || write_expired) {
      inner->on_expire();
      if (!inner->on_expire) return;
    }
    Update(inner);
  });
}

namespace {

// Reaches the implementation state Asio keeps of a socket (its protected
// member), to record what accept4 already settled.
struct SocketAccess : AsioSocket {
  static auto& Impl(AsioSocket& s) { return (s.*(&SocketAccess::impl_)).get_implementation(); }
  static auto& State(AsioSocket& s) { return Impl(s).state_; }
};

#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
// The reactor's per-descriptor "try the operation before waiting" flags are
// private; an explicit instantiation may name them (access is not checked
// there), and the friend function it defines hands out the member pointer.
using DescriptorState = asio::detail::epoll_reactor::descriptor_state;
using SpeculativeFlags = bool (DescriptorState::*)[asio::detail::epoll_reactor::max_ops];
struct SpeculativeTag {};
SpeculativeFlags MemberOf(SpeculativeTag);
template <SpeculativeFlags M>
struct ExposeSpeculative {
  friend SpeculativeFlags MemberOf(SpeculativeTag) { return M; }
};
template struct ExposeSpeculative<&DescriptorState::try_speculative_>;
#endif

}  // namespace

void MarkReadDrained(Socket& s) {
  if (s.OnRing()) return s.MarkReadDrained();
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  // Touched only on the socket's own worker, as the reactor does for it.
  if (DescriptorState* d = SocketAccess::Impl(s.asio_socket()).reactor_data_) {
    (d->*MemberOf(SpeculativeTag{}))[asio::detail::epoll_reactor::read_op] = false;
  }
#endif
}

bool ReadMayBeReady(Socket& s) {
  if (s.OnRing()) return !s.ReadDrained();
#if defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
  if (DescriptorState* d = SocketAccess::Impl(s.asio_socket()).reactor_data_) {
    return (d->*MemberOf(SpeculativeTag{}))[asio::detail::epoll_reactor::read_op];
  }
#endif
  return true;
}

namespace {

// What accept4 or socket() already settled: non-blocking, and held by
// nobody else.
void MarkOwnedNonBlocking(AsioSocket& s) {
  namespace ops = asio::detail::socket_ops;
  auto& state = SocketAccess::State(s);
  state |= ops::user_set_non_blocking | ops::internal_non_blocking;
  state &= ~ops::possible_dup;
}

}  // namespace

void Socket::AssignToRing(const protocol_type& p, int fd, Ring* ring) {
  // What assign sets, less the reactor's registration: Asio's operations on
  // a socket without one fail, and its cancel and close skip the reactor.
  auto& impl = SocketAccess::Impl(sock_);
  impl.socket_ = fd;
  impl.state_ = asio::detail::socket_ops::stream_oriented | asio::detail::socket_ops::possible_dup;
  impl.protocol_ = p;
  ring_ = ring;
}

Socket AdoptAccepted(Executor ex, int family, int fd, ErrorCode& ec) {
  Socket s(ex);
  const asio::generic::stream_protocol protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP);
  if (Ring* ring = Ring::For(ex.context())) {
    s.AssignToRing(protocol, fd, ring);
    ec.clear();
  } else {
    s.assign(protocol, fd, ec);
  }
  if (ec) {
    ::close(fd);
    return s;
  }
  MarkOwnedNonBlocking(s.asio_socket());
  return s;
}

AsioSocket AdoptDialed(Executor ex, int family, int fd, ErrorCode& ec) {
  AsioSocket s(ex);
  s.assign(asio::generic::stream_protocol(family, family == AF_UNIX ? 0 : IPPROTO_TCP), fd, ec);
  if (ec) {
    ::close(fd);
    return s;
  }
  MarkOwnedNonBlocking(s);
  return s;
}

Error IoError(const ErrorCode& ec) {
  if (ec == asio::error::eof) return Error::Of(kEOF);
  if (ec == asio::error::timed_out) return Error::Of(kTimeout);
  if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) return Error::Of(kConnClosed);
  return Error::New(ec.message());
}

std::string RemoteAddrOf(Socket& s) {
  ErrorCode ec;
  auto ep = s.remote_endpoint(ec);
  if (ec) return "";
  return SockaddrString(ep.data(), static_cast<socklen_t>(ep.size()));
}

std::string LocalAddrOf(Socket& s) {
  ErrorCode ec;
  auto ep = s.local_endpoint(ec);
  if (ec) return "";
  return SockaddrString(ep.data(), static_cast<socklen_t>(ep.size()));
}

SocketConn::SocketConn(Socket socket, std::string network, std::string remote_addr, std::string local_addr)
    : socket_(std::move(socket)),
      network_(std::move(network)),
      remote_addr_(std::move(remote_addr)),
      local_addr_(std::move(local_addr)),
      deadlines_(socket_.get_executor(), [this] {
        ErrorCode ec;
        socket_.cancel(ec);
      }) {}

SocketConn::SocketConn(Socket socket, std::string network)
    : SocketConn(std::move(socket), std::move(network), std::string(), std::string()) {
  addrs_known_ = false;
}

SocketConn::~SocketConn() { deadlines_.Stop(); }

void SocketConn::ReadAddrs() const {
  if (addrs_known_) return;
  addrs_known_ = true;
  auto& s = const_cast<Socket&>(socket_);
  remote_addr_ = RemoteAddrOf(s);
  local_addr_ = LocalAddrOf(s);
}

std::string SocketConn::RemoteAddr() const {
  ReadAddrs();
  return remote_addr_;
}

std::string SocketConn::LocalAddr() const {
  ReadAddrs();
  return local_addr_;
}

Task<Result<size_t>> SocketConn::ReadSome(std::span<char> buf) {
  for (;;) {
    if (deadlines_.ReadPassed()) co_return Fail(Error::Of(kTimeout));
    deadlines_.BeginRead();
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kDeferredTuple);
    deadlines_.EndRead();
    // A short read is not taken as drained here: a close that came in the
    // same readiness edge as the last bytes would then never be reported,
    // and a body that ends with the connection would wait forever.
    if (!ec) co_return n;
    // A cancel meant for the write direction: carry on reading.
    if (ec == asio::error::operation_aborted && socket_.is_open() && !deadlines_.ReadPassed()) continue;
    if (ec == asio::error::operation_aborted && deadlines_.ReadPassed()) co_return Fail(Error::Of(kTimeout));
    co_return Fail(IoError(ec));
  }
}

Task<Error> SocketConn::Write(std::string_view data) {
  while (!data.empty()) {
    if (deadlines_.WritePassed()) co_return Error::Of(kTimeout);
    deadlines_.BeginWrite();
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kDeferredTuple);
    deadlines_.EndWrite();
    data.remove_prefix(n);
    if (!ec) continue;
    if (ec == asio::error::operation_aborted && socket_.is_open() && !deadlines_.WritePassed()) continue;
    if (ec == asio::error::operation_aborted && deadlines_.WritePassed()) co_return Error::Of(kTimeout);
    co_return IoError(ec);
  }
  co_return Error();
}

Task<Error> SocketConn::Writev(std::span<const std::string_view> parts) {
  // Callers pass a handful of parts; more go out one by one.
  constexpr size_t kMaxParts = 16;
  if (parts.size() > kMaxParts) co_return co_await Conn::Writev(parts);
  std::array<asio::const_buffer, kMaxParts> bufs;
  size_t count = 0, total = 0;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    bufs[count++] = asio::const_buffer(part.data(), part.size());
    total += part.size();
  }
  size_t done = 0;
  while (done < total) {
    if (deadlines_.WritePassed()) co_return Error::Of(kTimeout);
    std::array<asio::const_buffer, kMaxParts> rest;
    const size_t rc = UnwrittenBuffers(std::span(bufs.data(), count), done, rest);
    deadlines_.BeginWrite();
    auto [ec, n] = co_await asio::async_write(socket_, std::span(rest.data(), rc), kDeferredTuple);
    deadlines_.EndWrite();
    done += n;
    if (!ec) continue;
    if (ec == asio::error::operation_aborted && socket_.is_open() && !deadlines_.WritePassed()) continue;
    if (ec == asio::error::operation_aborted && deadlines_.WritePassed()) co_return Error::Of(kTimeout);
    co_return IoError(ec);
  }
  co_return Error();
}

Error SocketConn::CloseWrite() {
  ErrorCode ec;
  socket_.shutdown(asio::socket_base::shutdown_send, ec);
  return ec ? IoError(ec) : Error();
}

void SocketConn::Close() {
  deadlines_.Stop();
  ErrorCode ec;
  socket_.close(ec);
}

Error SocketConn::SetReadDeadline(Deadline d) {
  deadlines_.SetRead(d);
  return {};
}

Error SocketConn::SetWriteDeadline(Deadline d) {
  deadlines_.SetWrite(d);
  return {};
}

// Only on the ring, whose receive tries the socket before it waits. The
// reactor's readiness is edge-triggered: an answer whose edge came while the
// request was still going out (the peer took the last bytes and answered
// at once) would set nothing off for a read that skips its first try.
void SocketConn::ExpectSilence() {
  if (socket_.OnRing()) MarkReadDrained(socket_);
}

int SocketConn::NativeHandle() const { return socket_.native_handle(); }

}  // namespace orvak::net::internal
