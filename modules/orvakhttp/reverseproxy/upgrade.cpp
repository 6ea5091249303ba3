#include "modules/orvakhttp/reverseproxy/upgrade.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <future>
#include <optional>
#include <thread>
#include <typeinfo>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "modules/orvakhttp/vars.h"
#include "platform/async/random.h"
#include "platform/async/runtime.h"
#include "platform/base/base64.h"
#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "platform/http/extended_connect.h"
#include "platform/http/upgraded_body.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

namespace asio = boost::asio;
using Timer = asio::steady_timer;
using Clock = std::chrono::steady_clock;

constexpr size_t kCopyBufferBytes = 32 << 10;
// How long a close at unload waits for a tunnel's worker, and how long a
// close frame may take before the end is closed without it.
constexpr std::chrono::seconds kCloseWait{5};
constexpr std::chrono::seconds kCloseFrameWait{2};
// After a close frame at unload, what the peer still sends is read and
// dropped, up to these bounds, before the end is closed: closing a socket
// with unread bytes resets the connection, and a peer that gets the reset
// before it read the close frame loses the frame.
constexpr std::chrono::seconds kDrainWait{2};
constexpr size_t kDrainBytes = 1 << 20;

// The client's end of a tunnel over an HTTP/1.x connection taken over from
// the server.
class connEnd final : public tunnelEnd {
 public:
  explicit connEnd(std::unique_ptr<net::Conn> c) : c_(std::move(c)) {}
  Task<Result<size_t>> Read(std::span<char> buf) override { return c_->ReadSome(buf); }
  orvak::Error Close() override {
    c_->Close();
    return {};
  }
  orvak::Error CloseWrite() override { return c_->CloseWrite(); }

 protected:
  Task<orvak::Error> write(std::string_view data) override { return c_->Write(data); }

 private:
  std::unique_ptr<net::Conn> c_;
};

// The upstream's end: the connection that answered 101.
class backendEnd final : public tunnelEnd {
 public:
  explicit backendEnd(std::shared_ptr<http::UpgradedBody> b) : b_(std::move(b)) {}
  Task<Result<size_t>> Read(std::span<char> buf) override { return b_->Read(buf); }
  orvak::Error Close() override { return b_->Close(); }
  orvak::Error CloseWrite() override { return b_->CloseWrite(); }

 protected:
  Task<orvak::Error> write(std::string_view data) override { return b_->Write(data); }

 private:
  std::shared_ptr<http::UpgradedBody> b_;
};

}  // namespace

// ---- request side

std::string upgradeType(const http::Header& h) {
  if (!http::HeaderValuesContainToken(h, "Connection", "Upgrade")) return {};
  return ToLowerASCII(h.Get("Upgrade"));
}

bool isWebsocket(const http::Header& h) {
  return http::HeaderValuesContainToken(h, "Connection", "upgrade") &&
         http::HeaderValuesContainToken(h, "Upgrade", "websocket");
}

void respellWebsocketHeaders(http::Header& h) {
  static constexpr std::pair<std::string_view, std::string_view> kSpellings[] = {
      {"Sec-Websocket-Accept", "Sec-WebSocket-Accept"},
      {"Sec-Websocket-Extensions", "Sec-WebSocket-Extensions"},
      {"Sec-Websocket-Key", "Sec-WebSocket-Key"},
      {"Sec-Websocket-Protocol", "Sec-WebSocket-Protocol"},
      {"Sec-Websocket-Version", "Sec-WebSocket-Version"},
  };
  for (const auto& [canonical, spelled] : kSpellings) {
    if (!h.Has(canonical)) continue;
    std::vector<std::string> values;
    for (std::string_view v : h.Values(canonical)) values.emplace_back(v);
    h.Del(canonical);
    for (std::string& v : values) h.AddCanonical(std::string(spelled), std::move(v));
  }
}

void setUpgradeHeaders(http::Header& h, const std::string& type) {
  h.Set("Connection", "Upgrade");
  h.Set("Upgrade", type);
  respellWebsocketHeaders(h);
}

void convertExtendedConnect(http::Request& r, http::Request& out) {
  if ((r.proto_major != 2 && r.proto_major != 3) || http::ExtendedConnectProtocol(r) != "websocket") return;
  out.header.Del(http::kProtocolPseudoHeader);
  std::shared_ptr<http::Body> body = out.body ? out.body : http::NoBody();
  r.ctx.Set(kExtendedConnectBodyKey, body);
  out.ctx.Set(kExtendedConnectBodyKey, body);
  out.body = http::NoBody();
  out.content_length = 0;
  out.method = "GET";
  out.header.Set("Upgrade", "websocket");
  out.header.Set("Connection", "Upgrade");
  std::byte key[16];
  async::SystemRandom().Fill(key);
  out.header.Del("Sec-WebSocket-Key");
  out.header.AddCanonical(std::string("Sec-WebSocket-Key"),
                          Base64Encode(std::string_view(reinterpret_cast<const char*>(key), sizeof key)));
  SetVar(out.ctx, "reverse_proxy.tls_h1_only", true);
}

// ---- tunnel ends

Task<orvak::Error> tunnelEnd::Write(std::string_view data) {
  while (writing_) {
    if (!idle_) {
      auto t = std::make_shared<Timer>(co_await asio::this_coro::executor);
      t->expires_at(Timer::time_point::max());
      idle_ = t;
    }
    wanted_ = true;
    (void)co_await static_cast<Timer*>(idle_.get())->async_wait(asio::as_tuple(asio::use_awaitable));
  }
  writing_ = true;
  orvak::Error err = co_await write(data);
  writing_ = false;
  if (wanted_) {
    wanted_ = false;
    static_cast<Timer*>(idle_.get())->cancel();
  }
  co_return err;
}

Task<orvak::Error> h2ReadWriteCloser::write(std::string_view data) {
  if (orvak::Error err = co_await w_.Write(data)) co_return err;
  co_return co_await w_.Flush();
}

// ---- close frames

size_t maskBytes(std::array<uint8_t, 4> key, size_t pos, std::span<char> data) {
  for (size_t i = 0; i < data.size(); ++i) {
    data[i] = static_cast<char>(static_cast<uint8_t>(data[i]) ^ key[(pos + i) & 3]);
  }
  return (pos + data.size()) & 3;
}

std::array<uint8_t, 4> newMaskKey() {
  const uint32_t v = static_cast<uint32_t>(async::SystemRandom().Uint64() >> 32);
  return {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
          static_cast<uint8_t>(v >> 24)};
}

std::string closeFrame(bool toBackend) {
  // FIN and opcode 8 (close), payload: status 1001 (going away).
  std::string f{'\x88', '\x02', '\x03', '\xE9'};
  if (!toBackend) return f;
  const std::array<uint8_t, 4> key = newMaskKey();
  f[1] = '\x82';
  f.insert(2, reinterpret_cast<const char*>(key.data()), key.size());
  maskBytes(key, 0, std::span<char>(f.data() + 6, 2));
  return f;
}

Task<orvak::Error> writeCloseControl(tunnelEnd& end, bool toBackend) {
  const std::string frame = closeFrame(toBackend);
  co_return co_await end.Write(frame);
}

// ---- tunnels

// One tunnel's state, on its request's worker. The ends live here while
// anything (the copies, a close at unload) may use them.
struct tunnelState {
  explicit tunnelState(asio::any_io_executor ex) : ex(ex) {}

  asio::any_io_executor ex;
  // The worker's thread, the one thread that touches the tunnel.
  std::thread::id thread = std::this_thread::get_id();
  std::unique_ptr<tunnelEnd> user, backend;
  // What the copies ended with (none: the end of the stream).
  std::vector<orvak::Error> results;
  // The ends whose copy (reading from them) ended.
  std::vector<const tunnelEnd*> readEnded;
  // Copies and closes still running.
  int active = 0;
  // Set by a close at unload that sent a close frame: from then on the
  // copies drop what they read (nothing may follow a close frame) and go on
  // reading until their peer ends or `drainUntil`.
  bool draining = false;
  Clock::time_point drainUntil;
  // The timers of the coroutines in waitFor; each has its own, since
  // setting a timer's expiry cancels every wait on it.
  std::vector<Timer*> waiting;

  bool ended(const tunnelEnd* end) const {
    return std::find(readEnded.begin(), readEnded.end(), end) != readEnded.end();
  }
  // Wakes every waiter: a copy ended, a close finished.
  void notify() {
    for (Timer* w : waiting) w->cancel();
  }
  // Until `done` holds, or `deadline` (when set) passed: false then.
  Task<bool> waitFor(const std::function<bool()>& done, std::optional<Clock::time_point> deadline) {
    Timer wake(ex);
    waiting.push_back(&wake);
    struct leave {
      tunnelState* t;
      Timer* w;
      ~leave() { t->waiting.erase(std::find(t->waiting.begin(), t->waiting.end(), w)); }
    } left{this, &wake};
    while (!done()) {
      if (deadline && Clock::now() >= *deadline) co_return false;
      wake.expires_at(deadline ? *deadline : Clock::time_point::max());
      (void)co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    co_return true;
  }
  // While draining: until both copies ended or the drain's time is up.
  Task<void> drained() {
    while (draining && readEnded.size() < 2 && Clock::now() < drainUntil) {
      (void)co_await waitFor([&] { return readEnded.size() >= 2; }, drainUntil);
    }
  }
};

namespace {

Task<void> copyBetween(std::shared_ptr<tunnelState> t, tunnelEnd* from, tunnelEnd* to) {
  orvak::Error result;
  size_t dropped = 0;
  try {
    std::string buf(kCopyBufferBytes, '\0');
    for (;;) {
      auto n = co_await from->Read(std::span<char>(buf.data(), buf.size()));
      if (!n) {
        if (!n.error().Is(http::kEOF)) result = n.error();
        break;
      }
      if (t->draining) {
        if ((dropped += *n) > kDrainBytes) break;
        continue;
      }
      if (orvak::Error err = co_await to->Write(std::string_view(buf.data(), *n))) {
        // A write that failed because the other end is closing leaves this
        // side to drain.
        if (t->draining) continue;
        result = err;
        break;
      }
    }
  } catch (const std::exception& e) {
    result = orvak::Error::New(e.what());
  }
  t->results.push_back(std::move(result));
  t->readEnded.push_back(from);
  --t->active;
  t->notify();
}

// Starts closing one end at unload, on its worker: a WebSocket gets a close
// frame, bounded in time so that a peer that reads nothing does not keep
// the end open, and then the end of our sending side. True when the end is
// then left to drain (see drainAndClose); otherwise it is closed already.
Task<bool> closeEnd(std::shared_ptr<tunnelState> t, tunnelEnd* end, bool websocket, bool toBackend,
                    orvak::Error& err) {
  if (websocket) {
    // Before the frame: a copy's write under way goes out first, nothing
    // after it.
    if (!t->draining) {
      t->draining = true;
      t->drainUntil = Clock::now() + kDrainWait;
    }
    auto done = std::make_shared<bool>(false);
    auto guard = std::make_shared<Timer>(t->ex, kCloseFrameWait);
    guard->async_wait([weak = std::weak_ptr<tunnelState>(t), end, done](const boost::system::error_code& ec) {
      if (ec || *done) return;
      if (weak.lock()) (void)end->Close();
    });
    try {
      err = co_await writeCloseControl(*end, toBackend);
    } catch (const std::exception& e) {
      err = orvak::Error::New(e.what());
    }
    *done = true;
    guard->cancel();
    if (!err && !end->CloseWrite()) {
      // The drain's time counts from the frame sent, which may have waited.
      t->drainUntil = std::max(t->drainUntil, Clock::now() + kDrainWait);
      co_return true;
    }
  }
  orvak::Error closeErr = end->Close();
  if (!err) err = closeErr;
  co_return false;
}

// Closes an end once its peer ended too (it read our close frame and the
// end of our side) or the drain's time is up.
Task<void> drainAndClose(std::shared_ptr<tunnelState> t, tunnelEnd* end) {
  while (!t->ended(end) && Clock::now() < t->drainUntil) {
    (void)co_await t->waitFor([&] { return t->ended(end); }, t->drainUntil);
  }
  (void)end->Close();
}

}  // namespace

// ---- the registry

struct connectionRegistry::closeTimer {
  std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  bool fired = false;

  // Stops the timer; true when it had not fired yet.
  bool stop() {
    std::lock_guard lk(mu);
    const bool pending = !fired && !stopped;
    stopped = true;
    cv.notify_all();
    return pending;
  }
};

connectionRegistry::~connectionRegistry() {
  if (connectionsCloseTimer) connectionsCloseTimer->stop();
}

size_t connectionRegistry::size() const {
  std::lock_guard lk(connectionsMu);
  return connections.size();
}

std::function<void()> connectionRegistry::registerConnection(std::shared_ptr<tunnelState> owner, tunnelEnd* end,
                                                            bool websocket, bool toBackend) {
  openConnection oc{owner, [ex = owner->ex](std::function<void()> f) { asio::post(ex, std::move(f)); },
                    owner->thread, end, websocket, toBackend};
  {
    std::lock_guard lk(connectionsMu);
    connections[end] = std::move(oc);
  }
  return [self = shared_from_this(), end] { self->remove(end); };
}

void connectionRegistry::remove(tunnelEnd* end) {
  std::lock_guard lk(connectionsMu);
  connections.erase(end);
  if (!connections.empty() || !connectionsCloseTimer) return;
  if (connectionsCloseTimer->stop()) {
    logger_.Debug("stopped streaming connections close timer - all connections are already closed");
  }
  connectionsCloseTimer.reset();
}

orvak::Error connectionRegistry::closeConnections() {
  // Each end is closed on its own worker; the registry's lock is not held
  // while they run, since a tunnel ending there takes it to leave.
  std::vector<openConnection> open;
  {
    std::lock_guard lk(connectionsMu);
    for (const auto& [end, oc] : connections) open.push_back(oc);
  }
  std::vector<std::future<orvak::Error>> pending;
  for (const openConnection& oc : open) {
    auto promise = std::make_shared<std::promise<orvak::Error>>();
    // A close called on the tunnel's own worker cannot wait for it.
    if (oc.thread != std::this_thread::get_id()) pending.push_back(promise->get_future());
    oc.post([weak = oc.owner, oc, promise] {
      std::shared_ptr<tunnelState> t = weak.lock();
      if (!t) return promise->set_value({});
      ++t->active;
      asio::co_spawn(
          t->ex,
          [](std::shared_ptr<tunnelState> t, openConnection oc,
             std::shared_ptr<std::promise<orvak::Error>> promise) -> Task<void> {
            orvak::Error err;
            const bool drain = co_await closeEnd(t, oc.conn, oc.websocket, oc.toBackend, err);
            // The unload waits for the close frame, not for the peer.
            promise->set_value(err);
            if (drain) co_await drainAndClose(t, oc.conn);
            --t->active;
            t->notify();
          }(t, oc, promise),
          asio::detached);
    });
  }
  orvak::Error first;
  const auto until = Clock::now() + kCloseWait;
  for (auto& f : pending) {
    if (f.wait_until(until) != std::future_status::ready) {
      if (!first) first = orvak::Error::New("timed out closing a streaming connection");
      continue;
    }
    orvak::Error err;
    try {
      err = f.get();
    } catch (const std::future_error&) {
      // The worker stopped before it ran the close: nothing is open there.
    }
    if (err && !first) first = err;
  }
  return first;
}

orvak::Error connectionRegistry::cleanupConnections(std::chrono::nanoseconds delay) {
  if (delay.count() <= 0) return closeConnections();
  std::lock_guard lk(connectionsMu);
  if (connections.empty() || connectionsCloseTimer) return {};
  auto timer = std::make_shared<closeTimer>();
  connectionsCloseTimer = timer;
  auto self = shared_from_this();
  // Its own thread: it sleeps for the delay, then waits for the workers.
  // The process's exit ends the wait early and closes the tunnels then.
  async::Go(async::ProcessTasks(), [self, timer, delay] {
    const uint64_t onExit = async::ProcessTasks().OnStop([timer] {
      std::lock_guard lk(timer->mu);
      timer->cv.notify_all();
    });
    bool go = false;
    {
      std::unique_lock lk(timer->mu);
      timer->cv.wait_for(lk, delay, [&] { return timer->stopped || async::ProcessTasks().StopRequested(); });
      go = !timer->stopped;
      if (go) timer->fired = true;
    }
    if (onExit) async::ProcessTasks().RemoveOnStop(onExit);
    if (!go) return;
    self->logger_.Debug("closing streaming connections after delay", {DurationField("delay", delay)});
    if (orvak::Error err = self->closeConnections()) {
      self->logger_.Error("failed to closed connections after delay",
                          {ErrorField(err), DurationField("delay", delay)});
    }
  });
  return {};
}

// ---- the upgrade

Task<void> handleUpgradeResponse(Logger logger, std::shared_ptr<connectionRegistry> registry,
                                 std::chrono::nanoseconds streamTimeout, http::ResponseWriter& w,
                                 const http::Request& req, http::ClientResponse& res) {
  const std::string requested = upgradeType(req.header);
  const std::string granted = upgradeType(res.header);
  auto closeBody = [&] { (void)res.body->Close(); };
  for (char c : granted) {
    if (c < 32 || c > 126) {
      logger.Debug("backend tried to switch to invalid protocol", {String("backend_upgrade", granted)});
      closeBody();
      co_return;
    }
  }
  if (!EqualFoldASCII(requested, granted)) {
    logger.Debug("backend tried to switch to unexpected protocol via Upgrade header",
                 {String("backend_upgrade", granted), String("requested_upgrade", requested)});
    closeBody();
    co_return;
  }
  auto upgraded = std::dynamic_pointer_cast<http::UpgradedBody>(res.body);
  if (!upgraded) {
    logger.Error("internal error: 101 switching protocols response with non-writable body");
    closeBody();
    co_return;
  }

  http::Header& h = w.Header();
  // As for any proxied response: the upstream's Server field, not ours too.
  h.Del("Server");
  for (const auto& f : res.header) h.Add(f.name, f.value);
  respellWebsocketHeaders(h);

  auto t = std::make_shared<tunnelState>(co_await asio::this_coro::executor);
  t->backend = std::make_unique<backendEnd>(upgraded);
  std::string buffered;
  const auto* extBody = req.ctx.Get<std::shared_ptr<http::Body>>(kExtendedConnectBodyKey);
  if (extBody && *extBody && *extBody != http::NoBody()) {
    h.Del("Upgrade");
    h.Del("Connection");
    h.Del("Sec-WebSocket-Accept");
    w.WriteHeader(200);
    logger.Debug("upgrading connection", {Int("http_version", 2)});
    if (orvak::Error err = co_await w.Flush()) {
      logger.Error("failed to flush http2 websocket response", {ErrorField(err)});
      closeBody();
      co_return;
    }
    t->user = std::make_unique<h2ReadWriteCloser>(*extBody, w);
  } else {
    w.WriteHeader(res.status_code);
    logger.Debug("upgrading connection", {Int("http_version", req.proto_major)});
    // Taking the connection over also sends what the server holds of the
    // 101 head.
    Result<http::Hijacked> hj = co_await w.Hijack();
    if (!hj) {
      if (hj.error().Is(http::kNotSupported)) {
        logger.Error("can't switch protocols using non-Hijacker ResponseWriter",
                     {String("type", typeid(w).name())});
      } else {
        logger.Error("hijack failed on protocol switch", {ErrorField(hj.error())});
      }
      closeBody();
      co_return;
    }
    t->user = std::make_unique<connEnd>(std::move(hj->conn));
    buffered = std::move(hj->buffered);
  }

  const auto start = Clock::now();
  auto closeUser = [&] {
    (void)t->user->Close();
    logger.Debug("connection closed", {DurationField("duration", Clock::now() - start)});
  };
  // What the client sent behind its request goes first.
  if (!buffered.empty()) {
    if (orvak::Error err = co_await t->backend->Write(buffered)) {
      logger.Debug("backConn write failed", {ErrorField(err)});
      closeUser();
      closeBody();
      co_return;
    }
  }

  const bool websocket = isWebsocket(req.header);
  auto removeBackend = registry->registerConnection(t, t->backend.get(), websocket, true);
  auto removeUser = registry->registerConnection(t, t->user.get(), websocket, false);

  std::optional<Clock::time_point> deadline;
  if (streamTimeout.count() > 0) deadline = Clock::now() + streamTimeout;
  t->active += 2;
  asio::co_spawn(t->ex, copyBetween(t, t->user.get(), t->backend.get()), asio::detached);
  asio::co_spawn(t->ex, copyBetween(t, t->backend.get(), t->user.get()), asio::detached);
  const bool ended = co_await t->waitFor([&] { return !t->results.empty(); }, deadline);
  if (ended) {
    std::vector<LogField> fields;
    if (orvak::Error& err = t->results.front()) fields.push_back(ErrorField(err));
    logger.Debug("streaming error", std::move(fields));
  } else {
    logger.Debug("stream timed out", {TimeField("timeout", std::chrono::system_clock::now())});
  }
  // Closed at unload: both peers get to read their close frame before
  // their connections close.
  co_await t->drained();

  removeBackend();
  removeUser();
  closeUser();
  closeBody();
  // The other copy fails on its closed end; closes at unload finish too.
  co_await t->waitFor([&] { return t->active == 0; }, std::nullopt);
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
