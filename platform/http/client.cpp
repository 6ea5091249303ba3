#include "platform/http/client.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <unordered_set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "platform/base/base64.h"
#include "platform/http/asio_internal.h"
#include "platform/http/client_h2.h"
#include "platform/http/waiter_internal.h"
#include "platform/http/http1_wire.h"
#include "platform/http/upgraded_body.h"
#include "platform/http/url.h"
#include "platform/net/addr.h"
#include "platform/net/tls_conn.h"

namespace orvak::http {

namespace {

namespace asio = boost::asio;
using internal::ErrorCode;
using internal::Executor;
using internal::ResponseParser;
using internal::Timer;
using Clock = std::chrono::steady_clock;
using namespace std::string_view_literals;

constexpr size_t kReadChunk = 16384;
// Bounds a TLS handshake when the dial has no timeout of its own.
constexpr std::chrono::milliseconds kDefaultTlsHandshakeTimeout{10000};
// Request bodies up to this size go out in one write with the head.
constexpr size_t kInlineBodyBytes = 16384;
// A failure of the request body itself (its source, its length), not of the
// connection.
constexpr ErrorKind kRequestBody{"request body"};
// How often a blocking request looks whether its context ended.
constexpr std::chrono::milliseconds kContextPoll{10};
// An idle plain connection is looked at for the peer's close (one system
// call) only once it sat idle this long: one taken straight back, as under
// load, was fit a moment ago, and a close the look could catch that soon
// is as likely to come just after it.
constexpr std::chrono::milliseconds kStaleCheckIdle{10};

// A buffer of the size asked for, within bounds; 0 asks for the default.
size_t BufferSize(size_t asked) { return asked == 0 ? kReadChunk : std::min(asked, kMaxIoBufferBytes); }

// Read buffers of the default size, kept per worker for the next read: a
// response head or body is read into one without allocating (or zeroing)
// it. A worker keeps at most this many spare.
constexpr size_t kMaxSpareReadBuffers = 64;

// A read buffer of `size` bytes, taken from the worker's spares when it is
// of the default size, and given back when the handle ends.
class ReadBuf {
 public:
  explicit ReadBuf(size_t size) : size_(size) {
    auto* spares = Spares();
    if (spares && size == kReadChunk && !spares->empty()) {
      buf_ = std::move(spares->back());
      spares->pop_back();
    } else {
      buf_.reset(new char[size]);
    }
  }
  ~ReadBuf() {
    auto* spares = Spares();
    if (spares && buf_ && size_ == kReadChunk && spares->size() < kMaxSpareReadBuffers) {
      spares->push_back(std::move(buf_));
    }
  }
  ReadBuf(const ReadBuf&) = delete;
  ReadBuf& operator=(const ReadBuf&) = delete;
  std::span<char> span() { return {buf_.get(), size_}; }
  const char* data() const { return buf_.get(); }

 private:
  // Null once the thread's list is gone: a buffer of a coroutine frame torn
  // down later in the thread's exit is simply freed.
  static std::vector<std::unique_ptr<char[]>>* Spares() {
    struct owner {
      std::vector<std::unique_ptr<char[]>> list;
      ~owner() { gone = true; }
    };
    if (gone) return nullptr;
    thread_local owner o;
    return &o.list;
  }
  static inline thread_local bool gone = false;
  std::unique_ptr<char[]> buf_;
  size_t size_;
};

// A body's usual ends, made once per worker: they go with every response.
// In the thread's exit, once they are gone, each is made anew.
struct BodyEnds {
  Error eof = Error::Of(kEOF);
  Error closed = Error::Of(kBodyClosed);
  ~BodyEnds() { gone = true; }
  static const BodyEnds* Get() {
    if (gone) return nullptr;
    thread_local const BodyEnds ends;
    return &ends;
  }
  static inline thread_local bool gone = false;
};
Error EOFError() {
  const BodyEnds* e = BodyEnds::Get();
  return e ? e->eof : Error::Of(kEOF);
}
Error BodyClosedError() {
  const BodyEnds* e = BodyEnds::Get();
  return e ? e->closed : Error::Of(kBodyClosed);
}

Deadline Earliest(Deadline a, Deadline b) {
  if (a == Deadline{}) return b;
  if (b == Deadline{}) return a;
  return std::min(a, b);
}

bool Idempotent(const ClientRequest& req) {
  const std::string& m = req.method;
  return m == "GET" || m == "HEAD" || m == "OPTIONS" || m == "TRACE" || req.header.Has("Idempotency-Key") ||
         req.header.Has("X-Idempotency-Key");
}

struct WorkerPool;

// What the limits per destination count over every worker: connections
// (dialing, in use and idle) under max_conns_per_host, idle ones under the
// idle limits, and the requests waiting for a place. A worker that waits
// is woken on its own executor; nothing here blocks one.
struct SharedHosts {
  // A request waiting for a place. `timer` is set and used on `ex` only;
  // the rest is guarded by `mu`.
  struct Waiter {
    explicit Waiter(Executor e) : ex(e) {}
    Executor ex;
    Timer* timer = nullptr;
    bool granted = false;  // a place was handed over to it
    bool gone = false;     // it stopped waiting
  };
  struct Host {
    size_t conns = 0;
    size_t idle = 0;
    std::deque<std::shared_ptr<Waiter>> waiters;
  };

  std::mutex mu;
  std::unordered_map<std::string, Host> hosts;
  size_t idle_total = 0;
  // The workers' pools, asked to close an idle connection for a waiter.
  std::vector<std::weak_ptr<WorkerPool>> pools;

  void Forget(std::unordered_map<std::string, Host>::iterator it) {
    if (it->second.conns == 0 && it->second.idle == 0 && it->second.waiters.empty()) hosts.erase(it);
  }

  // Gives a place back: to the first request still waiting, or to the count.
  void Release(const std::string& key) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lk(mu);
      auto it = hosts.find(key);
      if (it == hosts.end()) return;
      auto& waiters = it->second.waiters;
      while (!waiters.empty() && !next) {
        if (!waiters.front()->gone) next = waiters.front();
        waiters.pop_front();
      }
      if (next) {
        next->granted = true;
      } else {
        --it->second.conns;
        Forget(it);
      }
    }
    if (next) Wake(next);
  }

  static void Wake(const std::shared_ptr<Waiter>& w) {
    asio::post(w->ex, [w] {
      if (w->timer) w->timer->cancel();
    });
  }

  // Counts an idle connection of `key` in, unless that goes past a limit.
  // `evict` is set when room over all destinations needs one gone first.
  bool AddIdle(const std::string& key, const TransportOptions& o, bool& evict) {
    std::lock_guard lk(mu);
    Host& h = hosts[key];
    if (o.disable_keep_alives || h.idle >= o.max_idle_conns_per_host) {
      Forget(hosts.find(key));
      return false;
    }
    evict = o.max_idle_conns > 0 && idle_total >= o.max_idle_conns;
    ++h.idle;
    ++idle_total;
    return true;
  }
  void RemoveIdle(const std::string& key) {
    std::lock_guard lk(mu);
    auto it = hosts.find(key);
    if (it == hosts.end() || it->second.idle == 0) return;
    --it->second.idle;
    --idle_total;
    Forget(it);
  }
  // Whether a request of `key` waits, and whether one of them waits on `ex`.
  std::pair<bool, bool> Waiting(const std::string& key, const Executor& ex) {
    std::lock_guard lk(mu);
    auto it = hosts.find(key);
    if (it == hosts.end()) return {false, false};
    bool any = false, here = false;
    for (const auto& w : it->second.waiters) {
      if (w->gone) continue;
      any = true;
      here = here || w->ex == ex;
    }
    return {any, here};
  }
};

// One connection's place under max_conns_per_host, given back when it goes.
struct HostSlot {
  HostSlot() = default;
  HostSlot(const HostSlot&) = delete;
  HostSlot& operator=(const HostSlot&) = delete;
  ~HostSlot() {
    if (shared) shared->Release(key);
  }
  std::shared_ptr<SharedHosts> shared;
  std::string key;
};

// A connection that holds a place under max_conns_per_host while it lives.
class CountedConn final : public net::ForwardingConn {
 public:
  CountedConn(std::unique_ptr<net::Conn> inner, std::unique_ptr<HostSlot> slot)
      : ForwardingConn(std::move(inner)), slot_(std::move(slot)) {}
  ~CountedConn() override {
    // Closed before the place is given back, so the next one never finds
    // more connections open than the limit.
    inner_.reset();
  }

 private:
  std::unique_ptr<HostSlot> slot_;
};

// Whether an idle connection is unfit for another request: the peer closed
// it (readable with EOF) or sent bytes no request asked for; a plain one is
// looked at once idle for kStaleCheckIdle. Over TLS the
// peer may send records after the handshake (session tickets) that leave
// the connection fit: the TLS stream tells.
bool Stale(net::Conn& c, Clock::duration idle_for) {
  if (auto* counted = dynamic_cast<CountedConn*>(&c)) return Stale(counted->inner(), idle_for);
  if (auto* tls = dynamic_cast<net::TlsConn*>(&c)) return !tls->Usable();
  if (idle_for < kStaleCheckIdle) return false;
  const int fd = c.NativeHandle();
  if (fd < 0) return false;
  char b;
  const ssize_t n = ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n >= 0) return true;
  return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
}

// The idle connections of one worker, used on that worker only; the limits
// count over every worker (SharedHosts).
struct WorkerPool : std::enable_shared_from_this<WorkerPool> {
  WorkerPool(Executor ex, const TransportOptions& o, std::shared_ptr<SharedHosts> s)
      : executor(ex), opts(o), shared(std::move(s)), sweeper(ex) {}
  ~WorkerPool() { CloseAll(); }

  struct Idle {
    std::unique_ptr<net::Conn> conn;
    Deadline since;
  };

  Executor executor;
  const TransportOptions& opts;
  std::shared_ptr<SharedHosts> shared;
  std::map<std::string, std::deque<Idle>, std::less<>> idle;  // newest last
  size_t total = 0;
  Timer sweeper;
  bool sweeping = false;

  std::unique_ptr<HostSlot> NewSlot(const std::string& key) const {
    auto slot = std::make_unique<HostSlot>();
    slot->shared = shared;
    slot->key = key;
    return slot;
  }

  // A place for a new connection to `key`, or with `may_reuse` an idle one
  // (in `idle`, with no place returned), waiting while the destination is
  // at its limit over all workers. Fails with kTimeout at `deadline`; a
  // terminal cancellation of the caller ends the wait too.
  Task<Result<std::unique_ptr<HostSlot>>> Acquire(const std::string& key, Deadline deadline, bool may_reuse,
                                                  std::unique_ptr<net::Conn>& idle_conn) {
    auto self = shared_from_this();
    for (;;) {
      if (may_reuse) {
        idle_conn = Take(key);
        if (idle_conn) co_return nullptr;
      }
      auto waiter = std::make_shared<SharedHosts::Waiter>(executor);
      std::vector<std::weak_ptr<WorkerPool>> others;
      {
        std::lock_guard lk(shared->mu);
        SharedHosts::Host& h = shared->hosts[key];
        if (h.conns < opts.max_conns_per_host) {
          ++h.conns;
          co_return NewSlot(key);
        }
        h.waiters.push_back(waiter);
        if (h.idle > 0) others = shared->pools;
      }
      Timer wake(executor);
      wake.expires_at(deadline == Deadline{} ? Deadline::max() : deadline);
      waiter->timer = &wake;
      // Places held by idle connections of other workers serve no one
      // there: one of them is closed for this request.
      for (const auto& weak : others) {
        auto pool = weak.lock();
        if (!pool || pool.get() == this) continue;
        asio::post(pool->executor, [pool, key] { pool->ShedIdle(key); });
      }
      auto [ec] = co_await wake.async_wait(internal::kDeferredTuple);
      waiter->timer = nullptr;
      bool granted;
      {
        std::lock_guard lk(shared->mu);
        granted = waiter->granted;
        waiter->gone = true;
        if (auto it = shared->hosts.find(key); it != shared->hosts.end()) {
          std::erase(it->second.waiters, waiter);
          if (!granted) shared->Forget(it);
        }
      }
      // A place handed over is this request's now, to use or give on.
      std::unique_ptr<HostSlot> slot = granted ? NewSlot(key) : nullptr;
      const auto cs = co_await asio::this_coro::cancellation_state;
      if (cs.cancelled() != asio::cancellation_type::none) {
        co_return Fail(Error::New("request canceled while waiting for a connection"));
      }
      if (slot) co_return slot;
      if (!ec) co_return Fail(Error::Of(kTimeout));
      may_reuse = true;
    }
  }

  // For a request waiting elsewhere: closes this worker's oldest idle
  // connection to `key` (an idle HTTP/2 session too), which gives its
  // place over.
  void ShedIdle(const std::string& key) {
    if (!shared->Waiting(key, executor).first) return;
    if (auto it = idle.find(key); it != idle.end() && !it->second.empty()) {
      Idle i = std::move(it->second.front());
      it->second.pop_front();
      --total;
      if (it->second.empty()) idle.erase(it);
      shared->RemoveIdle(key);
      i.conn->Close();
      return;
    }
    if (auto it = h2.find(key); it != h2.end() && it->second->ActiveStreams() == 0) {
      auto session = std::move(it->second);
      h2.erase(it);
      session->Close();
    }
  }

  std::unique_ptr<net::Conn> Take(const std::string& key) {
    auto it = idle.find(key);
    if (it == idle.end()) return nullptr;
    std::unique_ptr<net::Conn> out;
    while (!it->second.empty() && !out) {
      Idle i = std::move(it->second.back());
      it->second.pop_back();
      --total;
      shared->RemoveIdle(key);
      const Clock::duration idle_for = Clock::now() - i.since;
      if (Expired(idle_for) || Stale(*i.conn, idle_for)) {
        i.conn->Close();
        continue;
      }
      out = std::move(i.conn);
    }
    if (it->second.empty()) idle.erase(it);
    return out;
  }

  void Put(const std::string& key, std::unique_ptr<net::Conn> c) {
    // A request waiting on another worker could not use it: its place
    // goes there instead.
    if (opts.max_conns_per_host > 0) {
      auto [waiting, here] = shared->Waiting(key, executor);
      if (waiting && !here) {
        c->Close();
        return;
      }
    }
    bool evict = false;
    if (!shared->AddIdle(key, opts, evict)) {
      c->Close();
      return;
    }
    if (evict && !EvictOldest()) {
      // The oldest are on other workers: this one is not kept instead.
      shared->RemoveIdle(key);
      c->Close();
      return;
    }
    idle[key].push_back({std::move(c), Clock::now()});
    ++total;
    Arm();
    WakeHere(key);
  }

  // A request of this worker waiting for `key` looks again: the connection
  // just made idle may serve it.
  void WakeHere(const std::string& key) {
    std::shared_ptr<SharedHosts::Waiter> w;
    {
      std::lock_guard lk(shared->mu);
      auto it = shared->hosts.find(key);
      if (it == shared->hosts.end()) return;
      for (const auto& x : it->second.waiters) {
        if (!x->gone && !x->granted && x->ex == executor) {
          w = x;
          break;
        }
      }
    }
    if (w && w->timer) w->timer->cancel();
  }

  bool Expired(const Idle& i) const { return Expired(Clock::now() - i.since); }
  bool Expired(Clock::duration idle_for) const {
    return opts.idle_conn_timeout.count() > 0 && idle_for >= opts.idle_conn_timeout;
  }

  // Closes this worker's oldest idle connection; false when it has none.
  bool EvictOldest() {
    auto oldest = idle.end();
    for (auto it = idle.begin(); it != idle.end(); ++it) {
      if (!it->second.empty() && (oldest == idle.end() || it->second.front().since < oldest->second.front().since)) {
        oldest = it;
      }
    }
    if (oldest == idle.end()) return false;
    shared->RemoveIdle(oldest->first);
    oldest->second.front().conn->Close();
    oldest->second.pop_front();
    --total;
    if (oldest->second.empty()) idle.erase(oldest);
    return true;
  }

  // Closes the connections past their idle time, then waits for the next.
  void Arm() {
    if (sweeping || total == 0 || opts.idle_conn_timeout.count() <= 0) return;
    Deadline next = Deadline::max();
    for (auto& [k, list] : idle) {
      if (!list.empty()) next = std::min(next, list.front().since + opts.idle_conn_timeout);
    }
    sweeping = true;
    sweeper.expires_at(next);
    sweeper.async_wait([weak = weak_from_this()](const ErrorCode& ec) {
      auto self = weak.lock();
      if (!self) return;
      self->sweeping = false;
      if (ec) return;
      for (auto it = self->idle.begin(); it != self->idle.end();) {
        auto& list = it->second;
        while (!list.empty() && self->Expired(list.front())) {
          self->shared->RemoveIdle(it->first);
          list.front().conn->Close();
          list.pop_front();
          --self->total;
        }
        it = list.empty() ? self->idle.erase(it) : std::next(it);
      }
      self->Arm();
    });
  }

  // HTTP/2 sessions by destination, one each, shared by its requests.
  std::unordered_map<std::string, std::shared_ptr<internal::H2ClientSession>> h2;
  // Destinations being dialed that may answer in HTTP/2, with the requests
  // waiting for them; and those whose servers chose HTTP/1.1.
  std::unordered_map<std::string, std::shared_ptr<std::vector<internal::Waiter*>>> h2_dialing;
  std::unordered_set<std::string> h1_only;

  void CloseAll() {
    for (auto& [k, list] : idle) {
      for (auto& i : list) {
        shared->RemoveIdle(k);
        i.conn->Close();
      }
    }
    idle.clear();
    for (auto it = h2.begin(); it != h2.end();) {
      if (it->second->ActiveStreams() == 0) {
        it->second->Close();
        it = h2.erase(it);
      } else {
        ++it;
      }
    }
    total = 0;
    ErrorCode ignored;
    sweeper.cancel();
  }
};

// Marks a destination as being dialed while it lives; the requests waiting
// on it look again when it goes.
class H2DialGuard {
 public:
  H2DialGuard(std::shared_ptr<WorkerPool> pool, std::string key)
      : pool_(std::move(pool)), key_(std::move(key)), waiters_(std::make_shared<std::vector<internal::Waiter*>>()) {
    pool_->h2_dialing[key_] = waiters_;
  }
  ~H2DialGuard() {
    if (auto it = pool_->h2_dialing.find(key_); it != pool_->h2_dialing.end() && it->second == waiters_) {
      pool_->h2_dialing.erase(it);
    }
    for (internal::Waiter* w : *waiters_) w->Notify();
  }
  H2DialGuard(const H2DialGuard&) = delete;
  H2DialGuard& operator=(const H2DialGuard&) = delete;

 private:
  std::shared_ptr<WorkerPool> pool_;
  std::string key_;
  std::shared_ptr<std::vector<internal::Waiter*>> waiters_;
};

// A URL's text with any user information masked, for messages: a proxy's
// password must not reach an error, even of a URL that does not parse.
std::string WithoutUserinfo(std::string_view url) {
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  const size_t authority_end = std::min(url.size(), url.find_first_of("/?#", start));
  const size_t at = url.substr(0, authority_end).rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(url);
  return fmt::format("{}xxxxx{}", url.substr(0, start), url.substr(at));
}

Error TimeoutError(std::string text) { return Error::Wrap(Error::Of(kTimeout), std::move(text)); }

// A response body read from its connection as the caller reads it; at its
// end the connection goes back to the pool when it can carry more.
class ConnBody final : public Body {
 public:
  ConnBody(std::unique_ptr<net::Conn> conn, std::unique_ptr<ResponseParser> parser, std::string in, std::string decoded,
           std::weak_ptr<WorkerPool> pool, std::string key, bool reusable, std::shared_ptr<Header> trailer,
           std::chrono::milliseconds timeout, async::CancelSignal* cancel, size_t read_size)
      : conn_(std::move(conn)),
        parser_(std::move(parser)),
        in_(std::move(in)),
        decoded_(std::move(decoded)),
        pool_(std::move(pool)),
        key_(std::move(key)),
        reusable_(reusable),
        trailer_(std::move(trailer)),
        timeout_(timeout),
        cancel_(cancel),
        read_size_(read_size) {
    Advance();
  }
  ~ConnBody() override { Drop(); }

  Task<Result<size_t>> Read(std::span<char> buf) override {
    for (;;) {
      if (failed_) co_return orvak::Fail(failed_);
      if (pos_ < decoded_.size()) {
        size_t n = std::min(buf.size(), decoded_.size() - pos_);
        std::memcpy(buf.data(), decoded_.data() + pos_, n);
        pos_ += n;
        co_return n;
      }
      if (done_) co_return orvak::Fail(EOFError());
      if (!conn_) co_return orvak::Fail(BodyClosedError());
      // Only now, with nothing decoded left, is the connection read.
      ReadBuf tmp(read_size_);
      // Cancelled, the connection closes under the read, which then fails.
      struct closer final : async::CancelSignal::Listener {
        net::Conn* conn = nullptr;
        void Cancelled() override { conn->Close(); }
      } on_cancel;
      on_cancel.conn = conn_.get();
      if (cancel_) cancel_->Listen(on_cancel);
      auto r = co_await conn_->ReadSome(tmp.span());
      on_cancel.Unlisten();
      if (!r && cancel_ && cancel_->Fired()) {
        Abandon(Error::New("reading response body: request canceled"));
        continue;
      }
      if (!r) {
        if (r.error().Is(kEOF)) {
          if (Error err = parser_->PutEOF()) {
            Abandon(Wrapf(err, "reading response body: {}", err));
            continue;
          }
          reusable_ = false;
          Advance();
          continue;
        }
        if (r.error().Is(kTimeout)) {
          Abandon(TimeoutError(fmt::format("reading response body: timeout after {}ms", timeout_.count())));
        } else {
          Abandon(Wrapf(r.error(), "reading response body: {}", r.error()));
        }
        continue;
      }
      in_.append(tmp.data(), *r);
      Advance();
    }
  }

  Error Close() override {
    if (!done_) Drop();
    failed_ = failed_ ? failed_ : BodyClosedError();
    return {};
  }

 private:
  // Decodes what is buffered, and finishes once the message ended.
  void Advance() {
    if (done_ || failed_) return;
    if (!in_.empty()) {
      if (pos_ == decoded_.size()) {
        decoded_.clear();
        pos_ = 0;
      }
      auto n = parser_->Put(in_, decoded_);
      if (!n) {
        Abandon(Wrapf(n.error(), "reading response body: {}", n.error()));
        return;
      }
      in_.erase(0, *n);
    }
    if (!parser_->Done()) return;
    done_ = true;
    *trailer_ = std::move(parser_->trailer());
    // Bytes past the response were never asked for: the connection is spent.
    if (reusable_ && parser_->KeepAlive() && in_.empty()) {
      if (auto pool = pool_.lock()) {
        conn_->SetReadDeadline({});
        conn_->SetWriteDeadline({});
        pool->Put(key_, std::move(conn_));
        return;
      }
    }
    Drop();
  }

  void Abandon(Error e) {
    failed_ = std::move(e);
    Drop();
  }

  void Drop() {
    if (conn_) conn_->Close();
    conn_.reset();
  }

  std::unique_ptr<net::Conn> conn_;
  std::unique_ptr<ResponseParser> parser_;
  std::string in_;
  std::string decoded_;
  size_t pos_ = 0;
  std::weak_ptr<WorkerPool> pool_;
  std::string key_;
  bool reusable_;
  std::shared_ptr<Header> trailer_;
  std::chrono::milliseconds timeout_;
  async::CancelSignal* cancel_;
  size_t read_size_;
  bool done_ = false;
  Error failed_;
};

struct Destination {
  std::string scheme;
  std::string host_port;  // of the URL, with its port
  std::string server_name;
  std::string network;  // what is dialed
  std::string address;
  bool via_proxy = false;
  // "Basic ..." from the proxy URL's user information, for every request to
  // the proxy (CONNECT included); never part of an error or a log line.
  std::string proxy_auth;
  DialFunc dial_func;  // the request's own, when it has one
  bool http1_only = false;
  std::string key;
};

struct ParsedProxy {
  URL url;
  std::string auth;
};

Result<ParsedProxy> ParseProxy(std::string_view text) {
  auto p = ParseURL(text);
  if (!p || p->scheme != "http" || p->host.empty()) {
    return Fail(Errorf("invalid proxy address {:?}: want http://host:port", WithoutUserinfo(text)));
  }
  ParsedProxy out{std::move(*p), {}};
  if (out.url.user) out.auth = "Basic " + Base64Encode(out.url.user->username + ":" + out.url.user->password);
  return out;
}

void UseProxy(Destination& d, const ParsedProxy* p) {
  d.via_proxy = p != nullptr;
  d.proxy_auth = p ? p->auth : std::string();
  if (!p) return;
  d.network = "tcp";
  std::string pport(p->url.Port());
  d.address = net::JoinHostPort(p->url.Hostname(), pport.empty() ? "80" : pport);
}

// The request's own choices win over the transport's; connections made
// for them are pooled apart.
Error ApplyRequestChoices(Destination& d, const ClientRequest& req) {
  if (req.proxy) {
    std::optional<ParsedProxy> p;
    if (!req.proxy->empty()) {
      auto parsed = ParseProxy(*req.proxy);
      if (!parsed) return parsed.error();
      p = std::move(*parsed);
    }
    d.network = "tcp";
    d.address = d.host_port;
    UseProxy(d, p ? &*p : nullptr);
    d.key.append("|proxy:").append(d.address).append(1, ':');
    if (p) d.key.append(p->auth);
    if (d.via_proxy && d.scheme == "https") d.key += "|" + d.host_port;
  }
  if (!req.tls_server_name.empty() && d.scheme == "https") {
    d.server_name = req.tls_server_name;
    d.key += fmt::format("|sni:{}:{}", d.server_name.size(), d.server_name);
  }
  if (!req.dial_address.empty()) {
    d.network = req.dial_network.empty() ? "tcp" : req.dial_network;
    d.address = req.dial_address;
    d.via_proxy = false;
    d.key.append("|dial:").append(d.network).append(1, '|').append(d.address);
  }
  d.dial_func = req.dial_func;
  // A protocol upgrade lives on HTTP/1.1 only.
  d.http1_only = req.http1_only || req.header.Has("Upgrade");
  if (d.http1_only) d.key += "|h1";
  if (!req.pool_key.empty()) d.key += fmt::format("|own:{}:{}", req.pool_key.size(), req.pool_key);
  return Error();
}

}  // namespace

std::string ClientTlsSettings::Key() const {
  // Each field with its length, so no two settings run together alike.
  std::string k;
  auto add = [&k](std::string_view v) { k += fmt::format("{}:{}|", v.size(), v); };
  add(server_name);
  add(ca_file);
  add(ca_pem);
  // The certificate fixes the key it works with: the key text stays out.
  add(cert_pem);
  add(insecure_skip_verify ? "insecure" : "verify");
  for (const auto& p : alpn) add(p);
  return k;
}

namespace {

// The TLS stream, as the transport's TLS unless another is given.
Task<Result<std::unique_ptr<net::Conn>>> DefaultTlsUpgrade(std::unique_ptr<net::Conn> conn, std::string server_name,
                                                           const ClientTlsSettings& settings) {
  net::TlsClientOptions o;
  o.server_name = std::move(server_name);
  o.alpn = settings.alpn.empty() ? std::vector<std::string>{"http/1.1"} : settings.alpn;
  o.ca_file = settings.ca_file;
  o.ca_pem = settings.ca_pem;
  o.cert_pem = settings.cert_pem;
  o.key_pem = settings.key_pem;
  o.insecure_skip_verify = settings.insecure_skip_verify;
  auto tls = co_await net::TlsConn::Connect(std::move(conn), o);
  if (!tls) co_return Fail(tls.error());
  co_return std::unique_ptr<net::Conn>(std::move(*tls));
}

}  // namespace

struct Transport::Impl : std::enable_shared_from_this<Impl> {
  explicit Impl(TransportOptions o) : opts(std::move(o)), dialer(opts.dial) {
    if (!opts.tls_upgrade) opts.tls_upgrade = DefaultTlsUpgrade;
  }

  TransportOptions opts;
  net::Dialer dialer;
  std::optional<ParsedProxy> proxy;
  Error proxy_error;
  std::shared_ptr<SharedHosts> shared = std::make_shared<SharedHosts>();
  std::mutex mu;
  std::unordered_map<const void*, std::shared_ptr<WorkerPool>> pools;

  std::shared_ptr<WorkerPool> PoolFor(const Executor& ex) {
    std::lock_guard lk(mu);
    auto& p = pools[&ex.context()];
    if (!p) {
      p = std::make_shared<WorkerPool>(ex, opts, shared);
      std::lock_guard slk(shared->mu);
      shared->pools.push_back(p);
    }
    return p;
  }

  // What every attempt of one request goes by.
  struct Trip {
    URL url;
    Destination dest;
    std::shared_ptr<WorkerPool> pool;
    Deadline deadline;
    const Executor* ex = nullptr;
    // The request may go to an HTTP/2 session (or one being dialed).
    bool h2 = false;
    bool h2c = false;
  };

  Result<Destination> DestinationOf(const URL& url) const;
  Task<Result<std::unique_ptr<net::Conn>>> Connect(const Destination& d, Deadline deadline);
  Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req);
  // The checks, the destination and the pool of a request on worker `ex`.
  Result<Trip> Begin(const ClientRequest& req, const Executor* ex);
  // The attempts from `first_attempt` on (1: a fresh connection only).
  Task<Result<ClientResponse>> Attempts(const ClientRequest& req, Trip& trip, int first_attempt);
  // Whether an attempt that failed on a reused connection gets one more on
  // a fresh one: it failed before any response byte, and repeating the
  // request is harmless.
  static bool RetryOnFresh(const Result<ClientResponse>& r, const ClientRequest& req, bool reused, int attempt,
                           bool body_started, bool got_bytes) {
    if (r || !reused || got_bytes || attempt > 0 || r.error().Is(kTimeout)) return false;
    const bool body_replayable = !req.body_source || !body_started;
    return (Idempotent(req) || !body_started) && body_replayable;
  }
  Task<Result<ClientResponse>> Exchange(std::unique_ptr<net::Conn> conn, const ClientRequest& req, const URL& url,
                                        const Destination& d, Deadline deadline,
                                        const std::shared_ptr<WorkerPool>& pool, bool& body_started,
                                        bool& got_bytes);
  std::string Head(const ClientRequest& req, const URL& url, const Destination& d, int64_t& length) const;
  Task<Error> WriteBody(net::Conn& conn, const ClientRequest& req, int64_t length, bool& body_started);
  Error DeadlineError(Deadline deadline, bool awaiting_head) const {
    if (deadline != Deadline{} && Clock::now() >= deadline) {
      return TimeoutError(fmt::format("timeout after {}ms", opts.timeout.count()));
    }
    return TimeoutError(awaiting_head ? "timeout awaiting response headers" : "i/o timeout");
  }
};

Result<Destination> Transport::Impl::DestinationOf(const URL& url) const {
  Destination d;
  d.scheme = url.scheme;
  if (d.scheme != "http" && d.scheme != "https") return Fail(Errorf("unsupported protocol scheme \"{}\"", d.scheme));
  if (url.host.empty() && opts.address.empty()) return Fail(Error::New("no host in request URL"));
  std::string port(url.Port());
  std::string host(url.Hostname());
  d.host_port = net::JoinHostPort(host, port.empty() ? (d.scheme == "https" ? "443" : "80") : port);
  d.server_name = opts.tls.server_name.empty() ? host : opts.tls.server_name;
  if (!opts.address.empty()) {
    d.network = opts.network;
    d.address = opts.address;
  } else if (proxy) {
    UseProxy(d, &*proxy);
  } else {
    d.network = opts.network;
    d.address = d.host_port;
  }
  // Room for what the request's own choices usually add.
  d.key.reserve(d.scheme.size() + 2 * (d.network.size() + d.address.size()) + 32);
  d.key.append(d.scheme).append(1, '|').append(d.network).append(1, '|').append(d.address);
  if (d.via_proxy && d.scheme == "https") d.key += "|" + d.host_port;
  if (d.scheme == "https") d.key += "|" + d.server_name + "|" + opts.tls.Key();
  return d;
}

Task<Result<std::unique_ptr<net::Conn>>> Transport::Impl::Connect(const Destination& d, Deadline deadline) {
  Result<std::unique_ptr<net::Conn>> conn = Fail(Error());
  if (d.dial_func) {
    conn = co_await d.dial_func(d.network, d.address, deadline);
  } else if (opts.dial_func) {
    conn = co_await opts.dial_func(d.network, d.address, deadline);
  } else {
    conn = co_await dialer.Dial(d.network, d.address, deadline);
  }
  if (!conn) co_return Fail(conn.error());
  if (d.scheme != "https") co_return conn;
  // The tunnel and the handshake run within the dial's time (or a bound of
  // their own) and the whole exchange's.
  const auto bound = opts.dial.timeout.count() > 0 ? opts.dial.timeout : kDefaultTlsHandshakeTimeout;
  const Deadline handshake_deadline = Earliest(deadline, Clock::now() + bound);
  (*conn)->SetWriteDeadline(handshake_deadline);
  (*conn)->SetReadDeadline(handshake_deadline);
  if (d.via_proxy) {
    // A tunnel to the origin through the proxy.
    std::string head = fmt::format("CONNECT {} HTTP/1.1\r\nHost: {}\r\n", d.host_port, d.host_port);
    if (!d.proxy_auth.empty()) internal::AppendField(head, "Proxy-Authorization", d.proxy_auth);
    head += "\r\n";
    if (Error err = co_await (*conn)->Write(head)) co_return Fail(Wrapf(err, "proxy CONNECT: {}", err));
    // Bytes are taken only up to the head: the tunnel's first ones follow.
    ResponseParser parser(true, opts.max_response_header_bytes, 0);
    std::string in, ignored;
    while (!parser.HeadDone()) {
      char c;
      auto r = co_await (*conn)->ReadSome(std::span<char>(&c, 1));
      if (!r) co_return Fail(Wrapf(r.error(), "proxy CONNECT: {}", r.error()));
      in.push_back(c);
      if (in.size() < 4 || !in.ends_with("\r\n\r\n")) continue;
      auto n = parser.Put(in, ignored);
      if (!n) co_return Fail(Wrapf(n.error(), "proxy CONNECT: {}", n.error()));
    }
    int code = parser.head().status_code;
    if (code < 200 || code > 299) co_return Fail(Errorf("proxy refused CONNECT: {}", parser.head().status));
  }
  ClientTlsSettings settings = opts.tls;
  if (d.http1_only) {
    settings.alpn = {"http/1.1"};
  } else if (opts.http2 && settings.alpn.empty()) {
    settings.alpn = {"h2", "http/1.1"};
  }
  auto tls = co_await opts.tls_upgrade(std::move(*conn), d.server_name, settings);
  if (!tls) co_return Fail(Wrapf(tls.error(), "TLS handshake with {}: {}", d.server_name, tls.error()));
  if (const std::string_view p = (*tls)->Protocol(); !p.empty() && p != "http/1.1" && !(opts.http2 && p == "h2")) {
    (*tls)->Close();
    co_return Fail(Errorf("TLS handshake with {}: the server chose protocol {:?}, not http/1.1", d.server_name, p));
  }
  (*tls)->SetWriteDeadline({});
  (*tls)->SetReadDeadline({});
  co_return std::move(*tls);
}

std::string Transport::Impl::Head(const ClientRequest& req, const URL& url, const Destination& d,
                                  int64_t& length) const {
  // One allocation for the head: its fields' size and room for the rest.
  size_t size = req.method.size() + url.host.size() + url.path.size() + url.raw_path.size() + url.raw_query.size() + 96;
  for (const auto& f : req.header) size += f.name.size() + f.value.size() + 4;
  std::string out;
  out.reserve(size);
  out += req.method;
  out += ' ';
  if (d.via_proxy && d.scheme == "http") {
    out += url.scheme + "://" + url.host + url.RequestURI();
  } else {
    out += url.RequestURI();
  }
  out += " HTTP/1.1\r\n";
  std::string_view host = req.header.Get("Host");
  internal::AppendField(out, "Host", host.empty() ? std::string_view(url.host) : host);
  for (const auto& f : req.header) {
    // The framing is ours to write.
    if (internal::IsField(f.name, "Host") || internal::IsField(f.name, "Content-Length") ||
        internal::IsField(f.name, "Transfer-Encoding") || !ValidHeaderFieldName(f.name)) {
      continue;
    }
    internal::AppendField(out, f.name, f.value);
  }
  if (d.via_proxy && d.scheme == "http" && !d.proxy_auth.empty() && !req.header.Has("Proxy-Authorization")) {
    internal::AppendField(out, "Proxy-Authorization", d.proxy_auth);
  }
  length = req.body_source ? req.content_length : static_cast<int64_t>(req.body.size());
  const bool body_expected = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (length > 0 || (length == 0 && body_expected)) {
    out += "Content-Length: ";
    internal::AppendUint(out, static_cast<uint64_t>(length));
    out += "\r\n";
  } else if (length < 0) {
    out += "Transfer-Encoding: chunked\r\n";
  }
  if (opts.disable_keep_alives && !req.header.Has("Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  return out;
}

namespace {

// A deadline passed already: setting it ends the direction's pending
// operation (a read or write ends with kTimeout) without closing anything.
Deadline Interrupt() { return Clock::now(); }

// Reads response heads off a connection, interim ones included.
struct HeadReader {
  enum class Got { kFinal, kContinue };

  net::Conn& conn;
  const TransportOptions& opts;
  const std::function<void(int, const Header&)>& on_informational;
  bool is_head;
  // The interim heads so far: their number, and their bytes, which the
  // final head's limit counts too.
  size_t interim = 0;
  size_t interim_bytes = 0;
  std::unique_ptr<ResponseParser> parser = NewParser();
  std::string in, decoded;
  bool got_bytes = false;

  std::unique_ptr<ResponseParser> NewParser() const {
    return std::make_unique<ResponseParser>(is_head, opts.max_response_header_bytes - interim_bytes,
                                            opts.max_response_body_bytes);
  }

  // Up to the final head, or with `until_continue` up to a 100 Continue.
  // A passed read deadline is a plain kTimeout: what it means is the
  // caller's to say.
  Task<Result<Got>> Read(bool until_continue) {
    ReadBuf tmp(BufferSize(opts.read_buffer_size));
    for (;;) {
      size_t taken = 0;
      if (!in.empty()) {
        auto n = parser->Put(in, decoded);
        if (!n) co_return Fail(Wrapf(n.error(), "reading response: {}", n.error()));
        in.erase(0, *n);
        taken = *n;
      }
      if (parser->HeadDone()) {
        const int code = parser->head().status_code;
        if (code < 100 || code >= 200 || code == 101) co_return Got::kFinal;
        // An upstream must not keep the exchange (and the client it is
        // relayed to) busy with interim responses.
        if (++interim > kMaxInterimResponses) {
          co_return Fail(Errorf("reading response: more than {} interim (1xx) responses", kMaxInterimResponses));
        }
        interim_bytes += taken;
        if (interim_bytes >= opts.max_response_header_bytes) {
          co_return Fail(Errorf("reading response: interim (1xx) responses exceed the {}-byte limit of the head",
                                opts.max_response_header_bytes));
        }
        if (code != 100 && on_informational) on_informational(code, parser->head().header);
        parser = NewParser();
        decoded.clear();
        if (code == 100 && until_continue) co_return Got::kContinue;
        continue;
      }
      auto r = co_await conn.ReadSome(tmp.span());
      if (!r) {
        if (r.error().Is(kEOF)) {
          Error err = parser->PutEOF();
          if (!err) err = Error::New("connection closed before the response head ended");
          co_return Fail(Wrapf(err, "reading response: {}", err));
        }
        if (r.error().Is(kTimeout)) co_return Fail(r.error());
        co_return Fail(Wrapf(r.error(), "reading response: {}", r.error()));
      }
      got_bytes = true;
      in.append(tmp.data(), *r);
    }
  }
};

// What the body writer and the head reader tell each other while both run.
struct Duplex {
  bool reading_done = false;
  bool writing_done = false;
  bool stop_writing = false;  // the final head came first
  bool body_whole = false;    // every byte of the body went out
  Error body_error;           // the request body failed: the exchange ends
  Error write_error;          // the peer stopped taking it: its answer may still come
};

bool IsBodyError(const Error& e) { return e.Is(kRequestBody); }

}  // namespace

Task<Error> Transport::Impl::WriteBody(net::Conn& conn, const ClientRequest& req, int64_t length, bool& body_started) {
  if (!req.body_source) {
    body_started = true;
    co_return co_await conn.Write(req.body);
  }
  std::string buf(BufferSize(opts.write_buffer_size), '\0');
  uint64_t sent = 0;
  for (;;) {
    auto n = co_await req.body_source->Read(std::span<char>(buf.data(), buf.size()));
    if (!n) {
      if (!n.error().Is(kEOF)) {
        co_return Error::Wrap(n.error(), fmt::format("reading request body: {}", n.error()), &kRequestBody);
      }
      break;
    }
    body_started = true;
    sent += *n;
    if (length >= 0 && sent > static_cast<uint64_t>(length)) {
      co_return Error::New(fmt::format("request body longer than its Content-Length {}", length), &kRequestBody);
    }
    std::string chunk;
    if (length < 0) {
      internal::AppendHex(chunk, *n);
      chunk += "\r\n";
    }
    chunk.append(buf.data(), *n);
    if (length < 0) chunk += "\r\n";
    if (Error err = co_await conn.Write(chunk)) co_return err;
  }
  if (length >= 0 && sent != static_cast<uint64_t>(length)) {
    co_return Error::New(fmt::format("request body of {} bytes, not its Content-Length {}", sent, length),
                         &kRequestBody);
  }
  if (length < 0) co_return co_await conn.Write("0\r\n\r\n");
  co_return Error();
}

Task<Result<ClientResponse>> Transport::Impl::Exchange(std::unique_ptr<net::Conn> conn, const ClientRequest& req,
                                                       const URL& url, const Destination& d, Deadline deadline,
                                                       const std::shared_ptr<WorkerPool>& pool, bool& body_started,
                                                       bool& got_bytes) {
  conn->SetWriteDeadline(deadline);
  conn->SetReadDeadline(deadline);
  int64_t length = 0;
  std::string out = Head(req, url, d, length);
  auto write_error = [&](const Error& err) {
    return err.Is(kTimeout) ? DeadlineError(deadline, false) : Wrapf(err, "writing request: {}", err);
  };
  auto head_timeout = [&] {
    if (opts.response_header_timeout.count() > 0) {
      conn->SetReadDeadline(Earliest(deadline, Clock::now() + opts.response_header_timeout));
    }
  };
  const bool has_body = req.body_source ? length != 0 : !req.body.empty();
  const bool expect_continue = has_body && opts.expect_continue_timeout.count() > 0 &&
                               HeaderValuesContainToken(req.header, "Expect", "100-continue");
  // A small body goes out with the head: the kernel takes it whatever the
  // peer answers. Anything else is written while the response is read.
  const bool inline_body = !req.body_source && !expect_continue && req.body.size() <= kInlineBodyBytes;
  if (inline_body) {
    body_started = has_body;
    out += req.body;
  }
  if (Error err = co_await conn->Write(out)) co_return Fail(write_error(err));

  HeadReader reader{*conn, opts, req.on_informational ? req.on_informational : opts.on_informational,
                    req.method == "HEAD"};
  bool reusable = !opts.disable_keep_alives && !HeaderValuesContainToken(req.header, "Connection", "close");
  bool send_body = has_body && !inline_body;
  bool have_final = false;
  if (expect_continue) {
    // The body waits for 100 Continue, or for the time to run out.
    conn->SetReadDeadline(Earliest(deadline, Clock::now() + opts.expect_continue_timeout));
    auto got = co_await reader.Read(true);
    got_bytes = reader.got_bytes;
    if (!got) {
      const bool overall = deadline != Deadline{} && Clock::now() >= deadline;
      if (!got.error().Is(kTimeout) || overall) {
        co_return Fail(got.error().Is(kTimeout) ? DeadlineError(deadline, true) : got.error());
      }
    } else if (*got == HeadReader::Got::kFinal) {
      // Answered without the body: the peer may still expect it, so the
      // connection carries nothing more.
      have_final = true;
      send_body = false;
      reusable = false;
    }
    conn->SetReadDeadline(deadline);
  }

  if (send_body) {
    Duplex dx;
    net::Conn& c = *conn;
    auto write = [&]() -> Task<Error> {
      Error err = co_await WriteBody(c, req, length, body_started);
      dx.writing_done = true;
      dx.body_whole = !err;
      if (dx.stop_writing) co_return Error();
      if (err && IsBodyError(err)) {
        dx.body_error = err;
        if (!dx.reading_done) c.SetReadDeadline(Interrupt());
      } else if (err) {
        dx.write_error = err;
      } else if (!dx.reading_done) {
        head_timeout();
      }
      co_return Error();
    };
    // A failed head read ends the body writer wherever it waits: on the
    // request body's source too (a client that pauses), which only a
    // cancellation ends. Thrown, the failure makes the pair cancel the
    // writer; the result itself is kept here.
    struct readerFailed {};
    std::optional<Result<HeadReader::Got>> failed_read;
    auto read = [&]() -> Task<Result<HeadReader::Got>> {
      auto got = co_await reader.Read(false);
      dx.reading_done = true;
      if (!dx.writing_done) {
        dx.stop_writing = true;
        c.SetWriteDeadline(Interrupt());
        if (!got) {
          failed_read.emplace(std::move(got));
          throw readerFailed{};
        }
      }
      co_return got;
    };
    using namespace asio::experimental::awaitable_operators;
    Result<HeadReader::Got> got = HeadReader::Got::kFinal;
    try {
      auto [ignored, both] = co_await (write() && read());
      got = std::move(both);
    } catch (...) {
      if (!failed_read) throw;
      got = std::move(*failed_read);
    }
    got_bytes = reader.got_bytes;
    if (dx.body_error) co_return Fail(dx.body_error);
    if (!got) {
      if (dx.write_error) co_return Fail(write_error(dx.write_error));
      co_return Fail(got.error().Is(kTimeout) ? DeadlineError(deadline, true) : got.error());
    }
    // An answer before the whole body went out: the rest of it would be
    // read as the next request.
    if (!dx.body_whole) reusable = false;
    conn->SetWriteDeadline(deadline);
  } else if (!have_final) {
    head_timeout();
    auto got = co_await reader.Read(false);
    got_bytes = reader.got_bytes;
    if (!got) co_return Fail(got.error().Is(kTimeout) ? DeadlineError(deadline, true) : got.error());
  }
  conn->SetReadDeadline(deadline);

  ClientResponse resp;
  auto& head = reader.parser->head();
  resp.status_code = head.status_code;
  resp.status = std::move(head.status);
  resp.proto = std::move(head.proto);
  resp.header = std::move(head.header);
  resp.content_length = head.content_length;
  resp.trailer = std::make_shared<Header>();
  if (resp.status_code == 101) {
    // The connection now speaks another protocol: the body is the
    // connection, never pooled again.
    resp.body = std::make_shared<UpgradedBody>(std::move(conn), std::move(reader.decoded) + std::move(reader.in));
    co_return resp;
  }
  resp.body = std::make_shared<ConnBody>(std::move(conn), std::move(reader.parser), std::move(reader.in),
                                         std::move(reader.decoded), pool, d.key, reusable, resp.trailer, opts.timeout,
                                         req.cancel, BufferSize(opts.read_buffer_size));
  co_return resp;
}

Result<Transport::Impl::Trip> Transport::Impl::Begin(const ClientRequest& req, const Executor* ex) {
  if (proxy_error && !req.proxy) return Fail(proxy_error);
  Trip trip;
  auto url = ParseURL(req.url);
  if (!url) return Fail(url.error());
  trip.url = std::move(*url);
  if (req.method.empty() || !ValidHeaderFieldName(req.method)) return Fail(Errorf("invalid method {:?}", req.method));
  auto dest = DestinationOf(trip.url);
  if (!dest) return Fail(dest.error());
  trip.dest = std::move(*dest);
  if (Error err = ApplyRequestChoices(trip.dest, req)) return Fail(err);
  if (!ex) return Fail(Error::New("the client needs an io_context executor"));
  trip.ex = ex;
  trip.pool = PoolFor(*ex);
  trip.deadline = opts.timeout.count() > 0 ? Clock::now() + opts.timeout : Deadline{};
  const Destination& d = trip.dest;
  trip.h2c = opts.h2c && d.scheme == "http" && !d.via_proxy && !d.http1_only;
  trip.h2 = ((opts.http2 && d.scheme == "https" && !d.http1_only) || trip.h2c) && !opts.disable_keep_alives;
  return trip;
}

Task<Result<ClientResponse>> Transport::Impl::RoundTrip(const ClientRequest& req) {
  auto any = co_await asio::this_coro::executor;
  Result<Trip> trip = Begin(req, any.target<Executor>());
  if (!trip) co_return Fail(trip.error());
  co_return co_await Attempts(req, *trip, 0);
}

Task<Result<ClientResponse>> Transport::Impl::Attempts(const ClientRequest& req, Trip& trip, int first_attempt) {
  const URL& url = trip.url;
  const Destination* dest = &trip.dest;
  const Executor* ex = trip.ex;
  const std::shared_ptr<WorkerPool>& pool = trip.pool;
  const Deadline deadline = trip.deadline;
  // A reused connection may have been closed by the peer as the request
  // went out; one that fails before any response byte gets one more try on
  // a fresh connection, when repeating the request is harmless.
  const bool h2c = trip.h2c;
  // While a connection that may become HTTP/2 is being made, the requests
  // behind it wait to share it rather than each dial their own.
  std::optional<H2DialGuard> dialing;
  if (trip.h2) {
    for (;;) {
      if (auto it = pool->h2.find(dest->key); it != pool->h2.end()) {
        if (it->second->Usable()) co_return co_await it->second->RoundTrip(req, url, deadline);
        pool->h2.erase(it);
      }
      if (pool->h1_only.contains(dest->key)) break;
      auto pit = pool->h2_dialing.find(dest->key);
      if (pit == pool->h2_dialing.end()) {
        dialing.emplace(pool, dest->key);
        break;
      }
      internal::Waiter w(*ex);
      std::shared_ptr<std::vector<internal::Waiter*>> waiters = pit->second;
      waiters->push_back(&w);
      const bool woke = co_await w.Wait(deadline);
      std::erase(*waiters, &w);
      if (!woke) co_return Fail(DeadlineError(deadline, false));
    }
  }
  for (int attempt = first_attempt;; ++attempt) {
    std::unique_ptr<net::Conn> conn;
    std::unique_ptr<HostSlot> slot;
    if (opts.max_conns_per_host > 0) {
      auto s = co_await pool->Acquire(dest->key, deadline, attempt == 0, conn);
      if (!s) co_return Fail(s.error().Is(kTimeout) ? DeadlineError(deadline, false) : s.error());
      slot = std::move(*s);
    } else if (attempt == 0) {
      conn = pool->Take(dest->key);
    }
    const bool reused = conn != nullptr;
    if (reused) dialing.reset();
    if (!conn) {
      auto c = co_await Connect(*dest, deadline);
      if (!c) {
        if (c.error().Is(kTimeout) && deadline != Deadline{} && Clock::now() >= deadline) {
          co_return Fail(Error::Wrap(c.error(), fmt::format("{} (timeout after {}ms)", c.error(), opts.timeout.count())));
        }
        co_return Fail(c.error());
      }
      conn = std::move(*c);
      if (slot) conn = std::make_unique<CountedConn>(std::move(conn), std::move(slot));
      const bool is_h2 = h2c || (dest->scheme == "https" && !dest->http1_only && conn->Protocol() == "h2");
      if (dialing && !is_h2 && dest->scheme == "https") pool->h1_only.insert(dest->key);
      if (is_h2) {
        internal::H2ClientOptions ho;
        ho.response_header_timeout = opts.response_header_timeout;
        ho.idle_timeout = opts.idle_conn_timeout;
        ho.max_response_header_bytes = opts.max_response_header_bytes;
        ho.read_buffer_size = opts.read_buffer_size;
        ho.write_buffer_size = opts.write_buffer_size;
        auto session = internal::StartH2ClientSession(*ex, std::move(conn), ho);
        if (!session) co_return Fail(session.error());
        if (!opts.disable_keep_alives) {
          auto& kept = pool->h2[dest->key];
          if (!kept || !kept->Usable()) kept = *session;
        }
        dialing.reset();
        co_return co_await (*session)->RoundTrip(req, url, deadline);
      }
      dialing.reset();
    }
    bool body_started = false, got_bytes = false;
    auto r = co_await Exchange(std::move(conn), req, url, *dest, deadline, pool, body_started, got_bytes);
    if (!RetryOnFresh(r, req, reused, attempt, body_started, got_bytes)) co_return r;
  }
}

Transport::Transport(TransportOptions opts) : impl_(std::make_shared<Impl>(std::move(opts))) {
  if (!impl_->opts.proxy.empty()) {
    auto p = ParseProxy(impl_->opts.proxy);
    if (!p) {
      impl_->proxy_error = p.error();
    } else {
      impl_->proxy = std::move(*p);
    }
  }
}

Transport::~Transport() = default;

const TransportOptions& Transport::options() const { return impl_->opts; }

Task<Result<ClientResponse>> Transport::RoundTrip(const ClientRequest& req) {
  auto impl = impl_;
  // A terminal cancellation surfaces inside as Asio's exception at the next
  // wait; the caller gets it as an error value.
  std::optional<Result<ClientResponse>> r;
  try {
    if (!req.cancel) {
      r.emplace(co_await impl->RoundTrip(req));
    } else if (req.cancel->Fired()) {
      r.emplace(Fail(Error::New("request canceled")));
    } else {
      auto ex = co_await asio::this_coro::executor;
      Result<Impl::Trip> trip = impl->Begin(req, ex.target<Executor>());
      // The usual request, without a body to stream, on an idle HTTP/1
      // connection waits on that connection alone: closing it ends every
      // wait, and the exchange runs here.
      std::unique_ptr<net::Conn> idle;
      if (trip && !trip->h2 && !req.body_source && impl->opts.max_conns_per_host == 0) {
        idle = trip->pool->Take(trip->dest.key);
      }
      int first_attempt = 0;
      if (!trip) {
        r.emplace(Fail(trip.error()));
      } else if (idle) {
        struct closer final : async::CancelSignal::Listener {
          net::Conn* conn = nullptr;
          bool fired = false;
          void Cancelled() override {
            fired = true;
            conn->Close();
          }
        } on_close;
        on_close.conn = idle.get();
        req.cancel->Listen(on_close);
        bool body_started = false, got_bytes = false;
        Result<ClientResponse> got = co_await impl->Exchange(std::move(idle), req, trip->url, trip->dest,
                                                             trip->deadline, trip->pool, body_started, got_bytes);
        on_close.Unlisten();
        if (on_close.fired) {
          r.emplace(Fail(Error::New("request canceled")));
        } else if (!Impl::RetryOnFresh(got, req, true, 0, body_started, got_bytes)) {
          r.emplace(std::move(got));
        } else {
          first_attempt = 1;
        }
      }
      if (!r) {
        // Anything else (a dial, a wait for a place or a session) runs as a
        // coroutine of its own, whose cancellation slot the signal drives.
        struct emitter final : async::CancelSignal::Listener {
          asio::cancellation_signal signal;
          void Cancelled() override { signal.emit(asio::cancellation_type::terminal); }
        } on_cancel;
        req.cancel->Listen(on_cancel);
        r.emplace(co_await asio::co_spawn(
            ex, impl->Attempts(req, *trip, first_attempt),
            asio::bind_cancellation_slot(on_cancel.signal.slot(), asio::use_awaitable)));
      }
    }
  } catch (const boost::system::system_error& e) {
    if (e.code() != asio::error::operation_aborted) throw;
    r.emplace(Fail(Error::New("request canceled")));
  }
  if (!*r) co_return Fail(Wrapf(r->error(), "{} {}: {}", req.method, req.url, r->error()));
  co_return std::move(*r);
}

void Transport::CloseIdleConnections() {
  std::lock_guard lk(impl_->mu);
  for (auto& [ctx, pool] : impl_->pools) {
    asio::post(pool->executor, [pool = pool] { pool->CloseAll(); });
  }
}

size_t Transport::IdleConnections() const {
  // Read on the caller's worker: only its own pool is safe to look at.
  std::lock_guard lk(impl_->mu);
  size_t n = 0;
  for (auto& [ctx, pool] : impl_->pools) {
    if (pool->executor.running_in_this_thread()) n += pool->total;
  }
  return n;
}

namespace {

TransportOptions clientTransportOptions(const ClientOptions& opts) {
  TransportOptions to;
  to.network = opts.network;
  to.address = opts.address;
  to.timeout = opts.timeout;
  to.max_response_body_bytes = opts.max_body_bytes;
  to.dial.timeout = opts.connect_timeout;
  to.tls = opts.tls;
  to.tls_upgrade = opts.tls_upgrade;
  to.http2 = opts.http2;
  to.h2c = opts.h2c;
  return to;
}

// The whole response of a round trip, body read.
Task<Result<Response>> exchangeWhole(Transport& transport, const ClientRequest& req) {
  auto r = co_await transport.RoundTrip(req);
  if (!r) co_return Fail(r.error());
  auto body = co_await ReadAll(*r->body);
  if (!body) co_return Fail(Wrapf(body.error(), "{} {}: {}", req.method, req.url, body.error()));
  Response resp;
  resp.status_code = r->status_code;
  resp.status = std::move(r->status);
  resp.proto = std::move(r->proto);
  resp.header = std::move(r->header);
  resp.trailer = std::move(*r->trailer);
  resp.content_length = r->content_length;
  resp.body = std::move(*body);
  co_return resp;
}

}  // namespace

// The kept connections of a keep-alive client: a transport on a thread of
// its own, where every request of the client runs.
struct Client::Pool {
  explicit Pool(TransportOptions to) : options(std::move(to)) {}
  ~Pool() {
    std::lock_guard lk(mu);
    if (!thread.joinable()) return;
    asio::post(io, [this] {
      transport->CloseIdleConnections();
      guard.reset();
      io.stop();
    });
    thread.join();
  }
  void Start() {
    std::lock_guard lk(mu);
    if (thread.joinable()) return;
    transport = std::make_unique<Transport>(options);
    thread = std::thread([this] { io.run(); });
  }

  TransportOptions options;
  std::mutex mu;
  asio::io_context io{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{io.get_executor()};
  std::unique_ptr<Transport> transport;
  std::thread thread;
};

Client::Client(ClientOptions opts) : opts_(std::move(opts)) {
  if (opts_.keep_alive) pool_ = std::make_shared<Pool>(clientTransportOptions(opts_));
}

namespace {

// One request of a keep-alive client, shared with the pool's thread; the
// caller waits for its end, so its request and context outlive every use.
struct PooledExchange {
  explicit PooledExchange(asio::io_context& io) : watch(io) {}
  Timer watch;
  asio::cancellation_signal abort;
  bool finished = false;  // on the pool's thread only
  bool cancelled = false;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Result<Response>> out;
};

// The context offers no callback: a timer looks at it, and a terminal
// cancellation ends what the exchange waits on, closing its connection.
void watchContext(std::shared_ptr<PooledExchange> ex, const async::Context& cancel) {
  ex->watch.expires_after(kContextPoll);
  ex->watch.async_wait([ex, &cancel](const ErrorCode& ec) {
    if (ec || ex->finished) return;
    if (!cancel.Done()) return watchContext(ex, cancel);
    ex->cancelled = true;
    ex->abort.emit(asio::cancellation_type::terminal);
  });
}

Task<void> runPooled(Transport& transport, const ClientRequest& req, std::shared_ptr<PooledExchange> ex) {
  Result<Response> got = co_await exchangeWhole(transport, req);
  std::lock_guard lk(ex->mu);
  ex->out = std::move(got);
}

}  // namespace

Result<Response> Client::DoPooled(const async::Context& cancel, const ClientRequest& req) const {
  Pool& pool = *pool_;
  pool.Start();
  auto ex = std::make_shared<PooledExchange>(pool.io);
  const bool watch = &cancel != &async::BackgroundContext();
  asio::post(pool.io, [&pool, ex, &req, &cancel, watch] {
    asio::co_spawn(pool.io, runPooled(*pool.transport, req, ex),
                   asio::bind_cancellation_slot(ex->abort.slot(), [ex, &req](std::exception_ptr e) {
                     ex->finished = true;
                     ex->watch.cancel();
                     std::lock_guard lk(ex->mu);
                     if (e && !ex->out) {
                       try {
                         std::rethrow_exception(e);
                       } catch (const std::exception& what) {
                         ex->out = Fail(Errorf("{} {}: {}", req.method, req.url, what.what()));
                       } catch (...) {
                         ex->out = Fail(Errorf("{} {}: unknown exception", req.method, req.url));
                       }
                     }
                     ex->done = true;
                     ex->cv.notify_all();
                   }));
    if (watch) watchContext(ex, cancel);
  });
  std::unique_lock lk(ex->mu);
  ex->cv.wait(lk, [&] { return ex->done; });
  if (ex->cancelled) return Fail(cancel.Err());
  if (!ex->out) return Fail(Errorf("{} {}: no result", req.method, req.url));
  return std::move(*ex->out);
}

Result<Response> Client::Do(const ClientRequest& req) const { return Do(async::BackgroundContext(), req); }

Result<Response> Client::Do(const async::Context& cancel, const ClientRequest& req) const {
  if (cancel.Done()) return Fail(cancel.Err());
  if (pool_) return DoPooled(cancel, req);
  TransportOptions to = clientTransportOptions(opts_);
  // An HTTP/2 session is pooled so that it can be closed below; left to
  // itself it would keep the loop running until its idle timeout.
  to.disable_keep_alives = !opts_.http2 && !opts_.h2c;

  asio::io_context ctx(1);
  std::optional<Result<Response>> out;
  bool cancelled = false;
  {
    Transport transport(std::move(to));
    // The context offers no callback: a timer on this loop looks at it, and
    // a terminal cancellation ends what the exchange is waiting on (every
    // later wait throws), which closes its connection.
    asio::cancellation_signal abort;
    Timer watch(ctx);
    std::function<void()> look = [&] {
      watch.expires_after(kContextPoll);
      watch.async_wait([&](const ErrorCode& ec) {
        if (ec || out) return;
        if (!cancel.Done()) return look();
        cancelled = true;
        abort.emit(asio::cancellation_type::terminal);
      });
    };
    auto exchange = [&]() -> Task<void> {
      Result<Response> got = co_await exchangeWhole(transport, req);
      out = std::move(got);
    };
    auto run = [&]() -> Task<void> {
      co_await exchange();
      transport.CloseIdleConnections();
    };
    asio::co_spawn(ctx, run(), asio::bind_cancellation_slot(abort.slot(), [&](std::exception_ptr e) {
                     ErrorCode ignored;
                     watch.cancel();
                     if (!e || out) return;
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       out = Fail(Errorf("{} {}: {}", req.method, req.url, ex.what()));
                     }
                   }));
    if (&cancel != &async::BackgroundContext()) look();
    ctx.run();
  }
  // What the aborted waits returned is beside the point: the context ended.
  if (cancelled) return Fail(cancel.Err());
  if (!out) return Fail(Errorf("{} {}: no result", req.method, req.url));
  return std::move(*out);
}

}  // namespace orvak::http
