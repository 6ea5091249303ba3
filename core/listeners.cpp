#include "core/listeners.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/basic_socket_acceptor.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/generic/datagram_protocol.hpp>
#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/context.h"
#include "core/logging.h"
#include "internal/sockets/sockets.h"

namespace orvak {

namespace asio = boost::asio;
namespace sockets = internal::sockets;
using StreamProto = asio::generic::stream_protocol;
using DgramProto = asio::generic::datagram_protocol;
// The generic protocols name no acceptor of their own.
using StreamAcceptor = asio::basic_socket_acceptor<StreamProto>;

const Error& ErrFakeClosed() {
  static const Error err = Error::Of(kFakeClosed);
  return err;
}

namespace {

// ---- waking blocked calls ----

// One eventfd per thread, reused by every blocking call the thread makes.
// Stale wake-ups only cost an extra turn of the caller's loop.
int ThreadWakeFd() {
  thread_local struct Holder {
    int fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    ~Holder() {
      if (fd >= 0) ::close(fd);
    }
  } holder;
  return holder.fd;
}

// The blocked calls on one object, woken together when it closes or its
// deadlines change.
class WakeSet {
 public:
  void Add(int efd) {
    std::lock_guard lock(mu_);
    fds_.push_back(efd);
  }
  void Remove(int efd) {
    std::lock_guard lock(mu_);
    if (auto it = std::find(fds_.begin(), fds_.end(), efd); it != fds_.end()) fds_.erase(it);
  }
  void Notify() {
    std::lock_guard lock(mu_);
    const uint64_t one = 1;
    for (int fd : fds_) [[maybe_unused]] auto n = ::write(fd, &one, sizeof(one));
  }

 private:
  std::mutex mu_;
  std::vector<int> fds_;
};

// One blocking call's registration with the wake sets that may end it. It
// registers before the caller checks its state, so no wake-up is lost.
class Waiter {
 public:
  explicit Waiter(std::initializer_list<WakeSet*> sets) : efd_(ThreadWakeFd()) {
    Drain();
    for (WakeSet* s : sets) {
      if (!s) continue;
      if (efd_ >= 0) s->Add(efd_);
      sets_.push_back(s);
    }
  }
  ~Waiter() {
    if (efd_ < 0) return;
    for (WakeSet* s : sets_) s->Remove(efd_);
  }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Waits until `fd` has `events`, the deadline passes or a wake-up comes.
  void Wait(int fd, short events, Deadline deadline) {
    int timeout = -1;
    if (deadline) {
      const auto left = *deadline - std::chrono::steady_clock::now();
      timeout =
          static_cast<int>(std::clamp<int64_t>(std::chrono::ceil<std::chrono::milliseconds>(left).count(), 0, INT_MAX));
    }
    // Without an eventfd, look again now and then instead.
    if (efd_ < 0 && (timeout < 0 || timeout > 50)) timeout = 50;
    pollfd fds[2] = {{fd, events, 0}, {efd_, POLLIN, 0}};
    ::poll(fds, efd_ >= 0 ? 2 : 1, timeout);
    if (efd_ >= 0 && (fds[1].revents & POLLIN)) Drain();
  }

 private:
  void Drain() {
    uint64_t v;
    if (efd_ >= 0) [[maybe_unused]]
      auto n = ::read(efd_, &v, sizeof(v));
  }

  int efd_;
  std::vector<WakeSet*> sets_;
};

// ---- the real sockets ----

// An owned socket that blocking calls may wait on. Close wakes them and
// waits for them to leave before the descriptor goes, so none of them ever
// polls a number the process has reused.
class SocketCore {
 public:
  SocketCore(sockets::UniqueFd fd, std::string unlink_path)
      : fd_(std::move(fd)), addr_(SockAddr::Local(fd_.get())), unlink_path_(std::move(unlink_path)) {}
  ~SocketCore() { Close(); }

  int fd() const { return fd_.get(); }
  const SockAddr& addr() const { return addr_; }
  WakeSet& wakes() { return wakes_; }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // Marks a blocking call in progress; false once closed.
  bool Enter() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++active_;
    return true;
  }
  void Leave() {
    std::lock_guard lock(mu_);
    if (--active_ == 0) cv_.notify_all();
  }

  void Close() {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      closed_ = true;
    }
    wakes_.Notify();
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return active_ == 0; });
    }
    fd_.Reset();
    // The file of a socket this process bound goes with it.
    if (!unlink_path_.empty()) ::unlink(unlink_path_.c_str());
  }

  Error ClosedError(std::string op) const {
    return sockets::NewOpError(std::move(op), addr_.Network(), addr_.String(), Error::Of(sockets::kClosed));
  }

 private:
  sockets::UniqueFd fd_;
  const SockAddr addr_;
  const std::string unlink_path_;
  std::mutex mu_;
  std::condition_variable cv_;
  int active_ = 0;
  bool closed_ = false;
  WakeSet wakes_;
};

struct EnterGuard {
  SocketCore& s;
  ~EnterGuard() { s.Leave(); }
};

bool TemporaryErrno(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM || err == EAGAIN || err == ECONNABORTED ||
         err == EINTR;
}

Error OpFailure(std::string op, const SockAddr& addr, std::string_view call, int err) {
  return sockets::NewOpError(std::move(op), addr.Network(), addr.String(), sockets::SyscallError(call, err), false,
                             TemporaryErrno(err));
}

Error AsioFailure(std::string op, const SockAddr& addr, std::string_view call, const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category()) return OpFailure(std::move(op), addr, call, ec.value());
  return sockets::NewOpError(std::move(op), addr.Network(), addr.String(), Error::New(ec.message()));
}

Error FakeClosedError(std::string op, const SockAddr& addr) {
  return sockets::NewOpError(std::move(op), addr.Network(), addr.String(), ErrFakeClosed());
}

// ---- sockets bound to an io_context ----

// A duplicate of a shared descriptor registered with one io_context. Each
// wrapper has its own, so closing one configuration's wrapper cancels only
// its own pending operations; the other configurations' go on.
template <class Socket>
struct IoSocket {
  explicit IoSocket(asio::io_context& ioc) : strand(asio::make_strand(ioc)), sock(strand) {}
  asio::strand<asio::io_context::executor_type> strand;
  Socket sock;
  bool closed = false;  // on the strand
};

template <class Socket>
class IoBindings {
 public:
  using Ptr = std::shared_ptr<IoSocket<Socket>>;
  using Protocol = typename Socket::protocol_type;

  // The socket for `ioc`, made on first use; null once closed. Only pending
  // operations keep it alive, so an io_context that goes away takes its
  // sockets with it and nothing here outlives it.
  Result<Ptr> Get(asio::io_context& ioc, int fd, const Protocol& protocol) {
    std::lock_guard lock(mu_);
    if (closed_) return Ptr();
    std::erase_if(entries_, [](const auto& e) { return e.second.expired(); });
    for (const auto& [ctx, weak] : entries_) {
      if (ctx != &ioc) continue;
      if (auto p = weak.lock()) return p;
    }
    const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return Fail(sockets::SyscallError("dup", errno));
    auto p = std::make_shared<IoSocket<Socket>>(ioc);
    boost::system::error_code ec;
    p->sock.assign(protocol, dup, ec);
    if (ec) {
      ::close(dup);
      return Fail(Error::New(ec.message()));
    }
    entries_.emplace_back(&ioc, p);
    return p;
  }

  // Cancels every pending operation (they complete with an error) and
  // closes the duplicates, each on its own strand.
  void CloseAll() {
    std::vector<Ptr> live;
    {
      std::lock_guard lock(mu_);
      closed_ = true;
      for (const auto& e : entries_) {
        if (auto p = e.second.lock()) live.push_back(std::move(p));
      }
      entries_.clear();
    }
    for (auto& p : live) {
      asio::post(p->strand, [p] {
        p->closed = true;
        boost::system::error_code ec;
        p->sock.close(ec);
      });
    }
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
  std::vector<std::pair<asio::io_context*, std::weak_ptr<IoSocket<Socket>>>> entries_;
};

template <class Protocol>
Protocol ProtocolOf(int fd, int family) {
  int proto = 0;
  socklen_t len = sizeof(proto);
  if (::getsockopt(fd, SOL_SOCKET, SO_PROTOCOL, &proto, &len) != 0) proto = 0;
  return Protocol(family, proto);
}

template <class Handler, class Value>
void PostResult(asio::io_context& ioc, Handler handler, Result<Value> result) {
  asio::post(ioc, [h = std::move(handler), r = std::move(result)]() mutable { h(std::move(r)); });
}

// ---- stream listeners ----

// The pooled value of a stream socket: the real listener, closed at the
// last release.
class sharedListener final : public Destructor {
 public:
  sharedListener(std::string key, sockets::UniqueFd fd, ListenConfig config, std::string unlink_path)
      : key_(std::move(key)),
        socket_(std::move(fd), std::move(unlink_path)),
        config_(std::move(config)),
        protocol_(ProtocolOf<StreamProto>(socket_.fd(), socket_.addr().family())) {}

  const std::string& key() const { return key_; }
  SocketCore& socket() { return socket_; }
  const ListenConfig& config() const { return config_; }
  const StreamProto& protocol() const { return protocol_; }

  Error Destruct() override {
    socket_.Close();
    return Error();
  }

  // A connection, or none while the backlog is empty.
  Result<std::optional<Conn>> TryAccept() {
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      const int fd = ::accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (fd >= 0) {
        return Conn{sockets::UniqueFd(fd), SockAddr::Local(fd),
                    SockAddr(reinterpret_cast<sockaddr*>(&ss), len, socket_.addr().socktype())};
      }
      const int err = errno;
      // A connection reset before it was taken is not the listener's fault.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (err == EAGAIN || err == EWOULDBLOCK) return std::optional<Conn>();
      return Fail(OpFailure("accept", socket_.addr(), "accept", err));
    }
  }

 private:
  const std::string key_;
  SocketCore socket_;
  // The settings of the Listen that opened the socket.
  const ListenConfig config_;
  const StreamProto protocol_;
};

struct ListenerState {
  std::atomic<int32_t> closed{0};
  std::shared_ptr<sharedListener> shared;
  KeepAliveConfig keepAliveConfig;
  WakeSet wakes;
  IoBindings<StreamAcceptor> acceptors;

  // Keep-alive for an accepted TCP connection: this wrapper's own settings
  // when enabled, else those of the Listen that opened the socket.
  void Configure(Conn& conn) {
    if (!sockets::CanSetKeepAliveConfig(conn.local)) return;
    if (!keepAliveConfig.enable) {
      sockets::ApplyListenKeepAlive(conn.fd.get(), shared->config());
      return;
    }
    if (Error err = sockets::SetKeepAliveConfig(conn.fd.get(), keepAliveConfig)) {
      Log().Warn("unable to set keepalive for new connection:", {String("server", shared->key()), ErrorField(err)});
    }
  }
};

// What Listen returns for a stream network: one configuration's handle on a
// shared listener. Close gives back this handle's reference only.
class fakeCloseListener final : public Listener {
 public:
  fakeCloseListener(std::shared_ptr<sharedListener> shared, KeepAliveConfig keep_alive)
      : state_(std::make_shared<ListenerState>()) {
    state_->shared = std::move(shared);
    state_->keepAliveConfig = keep_alive;
  }
  ~fakeCloseListener() override { Close(); }

  Result<Conn> Accept() override {
    ListenerState& st = *state_;
    SocketCore& sock = st.shared->socket();
    if (st.closed.load() != 0) return Fail(FakeClosedError("accept", sock.addr()));
    if (!sock.Enter()) return Fail(sock.ClosedError("accept"));
    EnterGuard leave{sock};
    Waiter waiter({&st.wakes, &sock.wakes()});
    for (;;) {
      if (st.closed.load() != 0) return Fail(FakeClosedError("accept", sock.addr()));
      if (sock.closed()) return Fail(sock.ClosedError("accept"));
      auto got = st.shared->TryAccept();
      if (!got) return Fail(got.error());
      if (*got) {
        st.Configure(**got);
        return std::move(**got);
      }
      waiter.Wait(sock.fd(), POLLIN, std::nullopt);
    }
  }

  void AsyncAccept(asio::io_context& ioc, AcceptHandler handler) override {
    auto st = state_;
    const SockAddr& addr = st->shared->socket().addr();
    if (st->closed.load() != 0)
      return PostResult<AcceptHandler, Conn>(ioc, std::move(handler), Fail(FakeClosedError("accept", addr)));
    auto bound = st->acceptors.Get(ioc, st->shared->socket().fd(), st->shared->protocol());
    if (!bound) {
      return PostResult<AcceptHandler, Conn>(
          ioc, std::move(handler), Fail(sockets::NewOpError("accept", addr.Network(), addr.String(), bound.error())));
    }
    if (!*bound) return PostResult<AcceptHandler, Conn>(ioc, std::move(handler), Fail(FakeClosedError("accept", addr)));
    auto io = std::move(*bound);
    asio::post(io->strand, [st, io, handler = std::move(handler)]() mutable {
      const SockAddr& addr = st->shared->socket().addr();
      if (io->closed) return handler(Fail(FakeClosedError("accept", addr)));
      auto peer = std::make_shared<StreamProto::endpoint>();
      io->sock.async_accept(
          *peer, asio::bind_executor(io->strand, [st, io, peer, handler = std::move(handler)](
                                                     const boost::system::error_code& ec, auto socket) mutable {
            const SockAddr& addr = st->shared->socket().addr();
            // A connection taken just before the close is still handed over:
            // dropping it would reset a client during a reload.
            if (ec) {
              if (io->closed) return handler(Fail(FakeClosedError("accept", addr)));
              return handler(Fail(AsioFailure("accept", addr, "accept", ec)));
            }
            boost::system::error_code release_ec;
            const int fd = socket.release(release_ec);
            if (release_ec) return handler(Fail(AsioFailure("accept", addr, "accept", release_ec)));
            ::fcntl(fd, F_SETFD, FD_CLOEXEC);
            Conn conn{sockets::UniqueFd(fd), SockAddr::Local(fd),
                      SockAddr(static_cast<const sockaddr*>(peer->data()), static_cast<socklen_t>(peer->size()),
                               addr.socktype())};
            st->Configure(conn);
            handler(std::move(conn));
          }));
    });
  }

  SockAddr Addr() const override { return state_->shared->socket().addr(); }
  int NativeHandle() const override { return state_->shared->socket().fd(); }

  Error Close() override {
    ListenerState& st = *state_;
    int32_t open = 0;
    if (!st.closed.compare_exchange_strong(open, 1)) return Error();
    st.wakes.Notify();
    st.acceptors.CloseAll();
    ListenerPool().Delete(st.shared->key());
    return Error();
  }

 private:
  std::shared_ptr<ListenerState> state_;
};

// ---- datagram sockets ----

using DgramSocket = DgramProto::socket;

// How a read ends once its bindings are closed: the real socket's closed
// error, or a wrapper's fake-closed one.
enum class ClosedAs { kClosed, kFakeClosed };

Error ReadClosedError(ClosedAs as, const SockAddr& local) {
  if (as == ClosedAs::kFakeClosed) return FakeClosedError("readfrom", local);
  return sockets::NewOpError("read", local.Network(), local.String(), Error::Of(sockets::kClosed));
}

// Reads one datagram on `ioc` through `bindings`.
void AsyncRead(IoBindings<DgramSocket>& bindings, asio::io_context& ioc, int fd, const DgramProto& protocol,
               const SockAddr& local, std::span<std::byte> buf, PacketConn::ReadHandler handler, ClosedAs as) {
  using Packet = PacketConn::Packet;
  auto bound = bindings.Get(ioc, fd, protocol);
  if (!bound) {
    return PostResult<PacketConn::ReadHandler, Packet>(
        ioc, std::move(handler), Fail(sockets::NewOpError("read", local.Network(), local.String(), bound.error())));
  }
  if (!*bound)
    return PostResult<PacketConn::ReadHandler, Packet>(ioc, std::move(handler), Fail(ReadClosedError(as, local)));
  auto io = std::move(*bound);
  asio::post(io->strand, [io, local, buf, as, handler = std::move(handler)]() mutable {
    if (io->closed) return handler(Fail(ReadClosedError(as, local)));
    auto from = std::make_shared<DgramProto::endpoint>();
    io->sock.async_receive_from(
        asio::buffer(buf.data(), buf.size()), *from,
        asio::bind_executor(io->strand, [io, local, from, as, handler = std::move(handler)](
                                            const boost::system::error_code& ec, size_t n) mutable {
          if (ec) {
            if (io->closed) return handler(Fail(ReadClosedError(as, local)));
            return handler(Fail(AsioFailure("read", local, "recvfrom", ec)));
          }
          handler(Packet{n, SockAddr(static_cast<const sockaddr*>(from->data()), static_cast<socklen_t>(from->size()),
                                     local.socktype())});
        }));
  });
}

// The real datagram socket.
class DatagramConn final : public PacketConn {
 public:
  DatagramConn(sockets::UniqueFd fd, std::string unlink_path)
      : socket_(std::move(fd), std::move(unlink_path)),
        protocol_(ProtocolOf<DgramProto>(socket_.fd(), socket_.addr().family())) {}
  ~DatagramConn() override { Close(); }

  Result<Packet> ReadFrom(std::span<std::byte> buf) override { return Read(buf, nullptr, nullptr, nullptr); }

  // A blocking read that also ends, with *stopped set, once *stop turns 1;
  // `extra` carries the wake-ups of whoever owns `stop`.
  Result<Packet> Read(std::span<std::byte> buf, WakeSet* extra, const std::atomic<int32_t>* stop, bool* stopped) {
    if (!socket_.Enter()) return Fail(socket_.ClosedError("read"));
    EnterGuard leave{socket_};
    Waiter waiter({&socket_.wakes(), extra});
    for (;;) {
      if (stop && stop->load() != 0) {
        *stopped = true;
        return Fail(ErrFakeClosed());
      }
      if (socket_.closed()) return Fail(socket_.ClosedError("read"));
      const Deadline deadline = ReadDeadline();
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(Timeout("read"));
      sockaddr_storage ss{};
      socklen_t len = sizeof(ss);
      const ssize_t n =
          ::recvfrom(socket_.fd(), buf.data(), buf.size(), MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&ss), &len);
      if (n >= 0) {
        return Packet{static_cast<size_t>(n),
                      SockAddr(reinterpret_cast<sockaddr*>(&ss), len, socket_.addr().socktype())};
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return Fail(OpFailure("read", socket_.addr(), "recvfrom", err));
      waiter.Wait(socket_.fd(), POLLIN, deadline);
    }
  }

  void AsyncReadFrom(asio::io_context& ioc, std::span<std::byte> buf, ReadHandler handler) override {
    AsyncRead(reads_, ioc, socket_.fd(), protocol_, socket_.addr(), buf, std::move(handler), ClosedAs::kClosed);
  }

  Result<size_t> WriteTo(std::span<const std::byte> data, const SockAddr& to) override {
    if (!socket_.Enter()) return Fail(socket_.ClosedError("write"));
    EnterGuard leave{socket_};
    Waiter waiter({&socket_.wakes()});
    for (;;) {
      if (socket_.closed()) return Fail(socket_.ClosedError("write"));
      const Deadline deadline = WriteDeadline();
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return Fail(Timeout("write"));
      const ssize_t n =
          ::sendto(socket_.fd(), data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL, to.data(), to.size());
      if (n >= 0) return static_cast<size_t>(n);
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) {
        return Fail(sockets::NewOpError("write", socket_.addr().Network(), to.String(),
                                        sockets::SyscallError("sendto", err), false, TemporaryErrno(err)));
      }
      waiter.Wait(socket_.fd(), POLLOUT, deadline);
    }
  }

  SockAddr LocalAddr() const override { return socket_.addr(); }

  Error SetDeadline(Deadline t) override {
    {
      std::lock_guard lock(deadline_mu_);
      read_deadline_ = write_deadline_ = t;
    }
    socket_.wakes().Notify();
    return Error();
  }
  Error SetReadDeadline(Deadline t) override {
    {
      std::lock_guard lock(deadline_mu_);
      read_deadline_ = t;
    }
    socket_.wakes().Notify();
    return Error();
  }
  Error SetWriteDeadline(Deadline t) override {
    {
      std::lock_guard lock(deadline_mu_);
      write_deadline_ = t;
    }
    socket_.wakes().Notify();
    return Error();
  }

  int NativeHandle() const override { return socket_.fd(); }

  Error Close() override {
    reads_.CloseAll();
    socket_.Close();
    return Error();
  }

  SocketCore& socket() { return socket_; }
  const DgramProto& protocol() const { return protocol_; }

 private:
  Deadline ReadDeadline() {
    std::lock_guard lock(deadline_mu_);
    return read_deadline_;
  }
  Deadline WriteDeadline() {
    std::lock_guard lock(deadline_mu_);
    return write_deadline_;
  }
  Error Timeout(std::string op) const {
    const SockAddr& a = socket_.addr();
    return sockets::NewOpError(std::move(op), a.Network(), a.String(), Error::Of(sockets::kTimeout), true, true);
  }

  SocketCore socket_;
  const DgramProto protocol_;
  std::mutex deadline_mu_;
  Deadline read_deadline_;
  Deadline write_deadline_;
  IoBindings<DgramSocket> reads_;
};

// The pooled value of a datagram socket.
class sharedPacketConn final : public Destructor {
 public:
  sharedPacketConn(std::string key, std::shared_ptr<DatagramConn> conn)
      : key_(std::move(key)), conn_(std::move(conn)) {}

  const std::string& key() const { return key_; }
  DatagramConn& conn() { return *conn_; }
  std::shared_ptr<PacketConn> Unwrap() const { return conn_; }

  Error Destruct() override { return conn_->Close(); }

 private:
  const std::string key_;
  const std::shared_ptr<DatagramConn> conn_;
};

struct PacketState {
  std::atomic<int32_t> closed{0};
  std::shared_ptr<sharedPacketConn> shared;
  WakeSet wakes;
  IoBindings<DgramSocket> reads;
};

// What Listen returns for a datagram network. Reads end with the fake-closed
// error once this handle is closed; writes and deadlines pass through.
class fakeClosePacketConn final : public PacketConn {
 public:
  explicit fakeClosePacketConn(std::shared_ptr<sharedPacketConn> shared) : state_(std::make_shared<PacketState>()) {
    state_->shared = std::move(shared);
  }
  ~fakeClosePacketConn() override { Close(); }

  Result<Packet> ReadFrom(std::span<std::byte> buf) override {
    PacketState& st = *state_;
    DatagramConn& conn = st.shared->conn();
    if (st.closed.load() != 0) return Fail(FakeClosedError("readfrom", conn.LocalAddr()));
    bool stopped = false;
    auto got = conn.Read(buf, &st.wakes, &st.closed, &stopped);
    if (stopped) return Fail(FakeClosedError("readfrom", conn.LocalAddr()));
    return got;
  }

  void AsyncReadFrom(asio::io_context& ioc, std::span<std::byte> buf, ReadHandler handler) override {
    PacketState& st = *state_;
    DatagramConn& conn = st.shared->conn();
    // Closing this handle cancels its reads through its own bindings.
    AsyncRead(st.reads, ioc, conn.NativeHandle(), conn.protocol(), conn.LocalAddr(), buf, std::move(handler),
              ClosedAs::kFakeClosed);
  }

  Result<size_t> WriteTo(std::span<const std::byte> data, const SockAddr& to) override {
    return state_->shared->conn().WriteTo(data, to);
  }
  SockAddr LocalAddr() const override { return state_->shared->conn().LocalAddr(); }
  Error SetDeadline(Deadline t) override { return state_->shared->conn().SetDeadline(t); }
  Error SetReadDeadline(Deadline t) override { return state_->shared->conn().SetReadDeadline(t); }
  Error SetWriteDeadline(Deadline t) override { return state_->shared->conn().SetWriteDeadline(t); }
  int NativeHandle() const override { return state_->shared->conn().NativeHandle(); }
  std::shared_ptr<PacketConn> Unwrap() const override { return state_->shared->Unwrap(); }

  Error Close() override {
    PacketState& st = *state_;
    int32_t open = 0;
    if (!st.closed.compare_exchange_strong(open, 1)) return Error();
    st.wakes.Notify();
    st.reads.CloseAll();
    ListenerPool().Delete(st.shared->key());
    return Error();
  }

 private:
  std::shared_ptr<PacketState> state_;
};

// ---- inherited descriptors ----

struct DescriptorFile {
  int fd = -1;
  std::string name;
};

// Descriptors passed in by the parent process, by number. An entry stays
// for the life of the process, so the descriptor is never closed and a later
// configuration can open it again.
Result<DescriptorFile> FileForDescriptor(uint64_t number, std::string_view key) {
  static std::mutex mu;
  static std::unordered_map<uint64_t, DescriptorFile> files;
  std::lock_guard lock(mu);
  if (auto it = files.find(number); it != files.end()) return it->second;
  if (number > static_cast<uint64_t>(INT_MAX)) return Fail(Errorf("invalid socket file descriptor: {}", number));
  DescriptorFile file{static_cast<int>(number), std::string(key)};
  files.emplace(number, file);
  return file;
}

bool IsDatagramNetwork(std::string_view network) {
  return network == "udp" || network == "udp4" || network == "udp6" || network == "unixgram" || network == "fdgram";
}

// A socket file to remove when the socket closes: a path this process binds
// itself (not an abstract name, not an inherited descriptor).
std::string UnlinkPath(std::string_view network, std::string_view address) {
  if (!network.starts_with("unix") || address.starts_with('@')) return "";
  return std::string(address);
}

// ---- plugins ----

struct Plugins {
  std::shared_mutex mu;
  std::map<std::string, ListenerFunc, std::less<>> funcs;
};

Plugins& NetworkPlugins() {
  static Plugins plugins;
  return plugins;
}

bool IsBuiltinNetwork(std::string_view n) {
  static constexpr std::string_view kBuiltin[] = {"tcp",      "tcp4",       "tcp6", "udp", "udp4", "udp6", "unix",
                                                  "unixgram", "unixpacket", "ip",   "ip4", "ip6",  "fd",   "fdgram"};
  if (std::find(std::begin(kBuiltin), std::end(kBuiltin), n) != std::end(kBuiltin)) return true;
  return n.starts_with("ip:") || n.starts_with("ip4:") || n.starts_with("ip6:");
}

}  // namespace

UsagePool& ListenerPool() {
  // Never destroyed: a server drain that outlives main may still release
  // its listeners while static objects are being destroyed.
  static auto* pool = new UsagePool();
  return *pool;
}

std::string listenerKey(std::string_view network, std::string_view addr) { return fmt::format("{}/{}", network, addr); }

int32_t ListenerUsage(std::string_view network, std::string_view addr) {
  auto [refs, found] = ListenerPool().References(listenerKey(network, addr));
  return found ? refs : 0;
}

Result<std::shared_ptr<Closer>> ListenReusable(std::string_view key, std::string_view network, std::string_view address,
                                               const ListenConfig& config) {
  std::optional<DescriptorFile> file;
  if (network == "fd" || network == "fdgram") {
    auto number = sockets::ParseUint(address, 0, 64);
    if (!number) return Fail(Errorf("invalid file descriptor: {}", number.error()));
    auto f = FileForDescriptor(*number, key);
    if (!f) return Fail(f.error());
    file = std::move(*f);
  }

  if (IsDatagramNetwork(network)) {
    auto got = ListenerPool().LoadOrNew(key, [&]() -> Result<std::shared_ptr<PoolValue>> {
      auto fd = file ? sockets::FilePacketConn(file->fd, file->name) : sockets::ListenPacket(config, network, address);
      if (!fd) return Fail(fd.error());
      auto conn = std::make_shared<DatagramConn>(std::move(*fd), file ? "" : UnlinkPath(network, address));
      return std::make_shared<sharedPacketConn>(std::string(key), std::move(conn));
    });
    if (got.err) return Fail(got.err);
    auto shared = std::dynamic_pointer_cast<sharedPacketConn>(got.value);
    if (!shared) {
      ListenerPool().Delete(key);
      return Fail(Errorf("{} is pooled, but not as a packet connection", key));
    }
    return std::shared_ptr<Closer>(std::make_shared<fakeClosePacketConn>(std::move(shared)));
  }

  auto got = ListenerPool().LoadOrNew(key, [&]() -> Result<std::shared_ptr<PoolValue>> {
    auto fd = file ? sockets::FileListener(file->fd, file->name) : sockets::ListenStream(config, network, address);
    if (!fd) return Fail(fd.error());
    return std::make_shared<sharedListener>(std::string(key), std::move(*fd), config,
                                            file ? "" : UnlinkPath(network, address));
  });
  if (got.err) return Fail(got.err);
  auto shared = std::dynamic_pointer_cast<sharedListener>(got.value);
  if (!shared) {
    ListenerPool().Delete(key);
    return Fail(Errorf("{} is pooled, but not as a listener", key));
  }
  return std::shared_ptr<Closer>(std::make_shared<fakeCloseListener>(std::move(shared), config.keep_alive_config));
}

Result<std::shared_ptr<PacketConn>> ListenRawPacket(std::string_view network, std::string_view address,
                                                    const ListenConfig& config) {
  auto fd = sockets::ListenPacket(config, network, address);
  if (!fd) return Fail(fd.error());
  return std::shared_ptr<PacketConn>(std::make_shared<DatagramConn>(std::move(*fd), ""));
}

Error RegisterNetwork(std::string network, ListenerFunc fn) {
  if (network.empty()) return Errorf("network name must not be empty");
  if (!fn) return Errorf("network {}: no listener function", network);
  if (IsBuiltinNetwork(network)) return Errorf("network {} is built in", network);
  Plugins& p = NetworkPlugins();
  std::unique_lock lock(p.mu);
  if (p.funcs.contains(network)) return Errorf("network {} is already registered", network);
  p.funcs.emplace(std::move(network), std::move(fn));
  return Error();
}

std::optional<ListenerFunc> NetworkPlugin(std::string_view network) {
  Plugins& p = NetworkPlugins();
  std::shared_lock lock(p.mu);
  auto it = p.funcs.find(network);
  if (it == p.funcs.end()) return std::nullopt;
  return it->second;
}

}  // namespace orvak

// ---- QUIC listeners ----

namespace orvak {

namespace {

struct contextAndCancelFunc {
  Context context;
  CancelCauseFunc cancel;
};

// Which TLS configuration serves the handshakes of a shared QUIC listener.
class sharedQUICState : public std::enable_shared_from_this<sharedQUICState> {
 public:
  explicit sharedQUICState(std::shared_ptr<const quic::TlsConfig> active) : activeTlsConf(std::move(active)) {}

  std::shared_ptr<const quic::TlsConfig> getConfigForClient() const {
    std::shared_lock lock(rmu);
    return activeTlsConf;
  }

  contextAndCancelFunc addState(const std::shared_ptr<const quic::TlsConfig>& tls) {
    std::unique_lock lock(rmu);
    if (auto it = tlsConfs.find(tls.get()); it != tlsConfs.end()) return it->second.second;
    auto [ctx, cancel] = NewContextWithCause(Context());
    std::weak_ptr<sharedQUICState> weak = weak_from_this();
    const quic::TlsConfig* key = tls.get();
    contextAndCancelFunc pair{ctx, [weak, key, cancel](Error cause) {
                                cancel(cause);
                                auto self = weak.lock();
                                if (!self) return;
                                std::unique_lock lock(self->rmu);
                                self->tlsConfs.erase(key);
                                if (self->activeTlsConf.get() == key && !self->tlsConfs.empty()) {
                                  self->activeTlsConf = self->tlsConfs.begin()->second.first;
                                }
                              }};
    tlsConfs.emplace(key, std::make_pair(tls, pair));
    if (tlsConfs.size() > 2) {
      Log().Warn("quic listener tls configs are more than 2",
                 {Int("number of configs", static_cast<int64_t>(tlsConfs.size()))});
    }
    return pair;
  }

  mutable std::shared_mutex rmu;
  std::map<const quic::TlsConfig*, std::pair<std::shared_ptr<const quic::TlsConfig>, contextAndCancelFunc>> tlsConfs;
  std::shared_ptr<const quic::TlsConfig> activeTlsConf;
};

// The pooled value: the endpoint over the UDP socket, and the one pool
// reference to that socket it holds.
class sharedQuicListener final : public Destructor {
 public:
  sharedQuicListener(std::shared_ptr<quic::Endpoint> early, std::shared_ptr<Closer> packet_conn,
                     std::shared_ptr<sharedQUICState> sqs, std::string key)
      : EarlyListener(std::move(early)), packetConn(std::move(packet_conn)), sqs(std::move(sqs)), key(std::move(key)) {}

  Error Destruct() override {
    EarlyListener->Close();
    return packetConn->Close();
  }

  const std::shared_ptr<quic::Endpoint> EarlyListener;
  const std::shared_ptr<Closer> packetConn;
  const std::shared_ptr<sharedQUICState> sqs;
  const std::string key;
};

class fakeCloseQuicListener final : public QuicListener {
 public:
  fakeCloseQuicListener(std::shared_ptr<sharedQuicListener> l, contextAndCancelFunc cc)
      : shared_(std::move(l)), context_(cc.context), contextCancel_(std::move(cc.cancel)) {}
  ~fakeCloseQuicListener() override {
    Close();
    Close();
  }

  Error Accept(quic::Acceptor accept) override {
    const SockAddr addr = Local();
    std::optional<uint64_t> id;
    {
      std::lock_guard lock(acceptor_mu_);
      if (!context_.Done() && closed_.load() == 0) {
        id = shared_->EarlyListener->AddAcceptor(std::move(accept));
        acceptor_ = id;
      }
    }
    if (id) {
      while (!context_.WaitFor(std::chrono::hours(1))) {
      }
      std::lock_guard lock(acceptor_mu_);
      if (acceptor_) shared_->EarlyListener->RemoveAcceptor(*acceptor_);
      acceptor_.reset();
    }
    if (closed_.load() == 1) return FakeClosedError("accept", addr);
    Error cause = context_.Err();
    return sockets::NewOpError("accept", addr.Network(), addr.String(), cause ? cause : Error::Of(sockets::kClosed));
  }

  quic::Addr LocalAddr() const override { return shared_->EarlyListener->LocalAddr(); }

  Error Close() override {
    int32_t open = 0;
    if (closed_.compare_exchange_strong(open, 1)) {
      // The acceptor goes before Close returns: a connection that arrives
      // after a reload has stopped this configuration is never its own.
      {
        std::lock_guard lock(acceptor_mu_);
        if (acceptor_) shared_->EarlyListener->RemoveAcceptor(*acceptor_);
        acceptor_.reset();
      }
      contextCancel_(ErrFakeClosed());
      return Error();
    }
    int32_t fake = 1;
    if (closed_.compare_exchange_strong(fake, 2)) ListenerPool().Delete(shared_->key);
    return Error();
  }

  bool Serves(const quic::TlsConfig* tls) const override { return shared_->sqs->getConfigForClient().get() == tls; }

 private:
  SockAddr Local() const {
    const quic::Addr a = shared_->EarlyListener->LocalAddr();
    return SockAddr(a.sa(), a.len, SOCK_DGRAM);
  }

  std::atomic<int32_t> closed_{0};
  std::mutex acceptor_mu_;
  std::optional<uint64_t> acceptor_;  // guarded by acceptor_mu_
  std::shared_ptr<sharedQuicListener> shared_;
  Context context_;
  CancelCauseFunc contextCancel_;
};

}  // namespace

Result<std::shared_ptr<QuicListener>> ListenQUICReusable(std::string_view quic_key, std::string_view udp_key,
                                                         std::string_view network, std::string_view address,
                                                         const ListenConfig& config,
                                                         std::shared_ptr<const quic::TlsConfig> tls,
                                                         std::optional<bool> allow_0rtt) {
  if (!tls || !tls->configure) return Fail(Errorf("the TLS configuration has no per-handshake callback"));
  auto got = ListenerPool().LoadOrNew(quic_key, [&]() -> Result<std::shared_ptr<PoolValue>> {
    auto ln = ListenReusable(udp_key, network, address, config);
    if (!ln) return Fail(ln.error());
    auto pc = std::dynamic_pointer_cast<PacketConn>(*ln);
    if (!pc) {
      (*ln)->Close();
      return Fail(Errorf("{} is not a packet connection", udp_key));
    }
    // The QUIC stack reads the real socket.
    std::shared_ptr<PacketConn> real = pc;
    while (auto inner = real->Unwrap()) real = inner;
    auto sqs = std::make_shared<sharedQUICState>(tls);
    sqs->addState(tls);
    quic::EndpointOptions opts;
    opts.allow_0rtt = !(allow_0rtt && !*allow_0rtt);
    auto ep = quic::Endpoint::Start(real->NativeHandle(), opts,
                                    [weak = std::weak_ptr<sharedQUICState>(sqs)]() -> std::shared_ptr<const quic::TlsConfig> {
                                      auto s = weak.lock();
                                      return s ? s->getConfigForClient() : nullptr;
                                    });
    if (!ep) {
      pc->Close();
      return Fail(ep.error());
    }
    return std::make_shared<sharedQuicListener>(std::move(*ep), pc, std::move(sqs), std::string(quic_key));
  });
  if (got.err) return Fail(got.err);
  auto shared = std::dynamic_pointer_cast<sharedQuicListener>(got.value);
  if (!shared) {
    ListenerPool().Delete(quic_key);
    return Fail(Errorf("{} is pooled, but not as a QUIC listener", quic_key));
  }
  auto cc = shared->sqs->addState(tls);
  return std::shared_ptr<QuicListener>(std::make_shared<fakeCloseQuicListener>(std::move(shared), std::move(cc)));
}

}  // namespace orvak
