// Session ticket encryption keys: the service that hands one rotating key
// list to every server TLS context the connection policies build, the
// interface of the key providers (`tls.stek`), and the OpenSSL ticket
// callback that encrypts with the newest key and accepts all of them.
#pragma once

#include <openssl/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/modules.h"
#include "platform/async/random.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvaktls {

using STEK = std::array<uint8_t, 32>;
// Newest first. Passed by value: a list once handed out never changes.
using STEKs = std::vector<STEK>;

inline constexpr std::chrono::hours kDefaultSTEKRotationInterval{12};
inline constexpr int kDefaultMaxSTEKs = 4;

// A stop signal that is given once, and the tasks that run until it is.
// Waits on it take its lock and condition, so a channel built on it wakes
// when it is given.
class StopSignal {
 public:
  ~StopSignal();
  void Close();
  bool Closed() const;
  // Runs `body` on a thread of its own.
  void Go(std::function<void()> body);
  // Calls `f` when the signal is given (at once if it was).
  void OnClose(std::function<void()> f);
  // Gives the signal and waits for every task Go started; not from one of
  // them.
  void CloseAndWait();

 private:
  std::mutex tasks_mu_;
  std::vector<std::thread> tasks_;
  std::vector<std::function<void()>> on_close_;  // under mu_

  friend class STEKChannel;
  friend class SystemSTEKClockImpl;
  friend class ManualSTEKClock;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// An unbuffered channel of key lists: a send waits for its receiver.
// Both ends give way when the stop signal is given.
class STEKChannel {
 public:
  explicit STEKChannel(std::shared_ptr<StopSignal> stop) : stop_(std::move(stop)) {}
  // False when stopped before the list was taken.
  bool Send(STEKs keys);
  // Nothing once stopped.
  std::optional<STEKs> Receive();

 private:
  std::shared_ptr<StopSignal> stop_;
  std::optional<STEKs> pending_;
  uint64_t sent_ = 0, taken_ = 0;
};

// The clock the rotations read and wait on, injectable for tests.
class STEKClock {
 public:
  virtual ~STEKClock() = default;
  virtual std::chrono::system_clock::time_point Now() const = 0;
  // Waits until Now() reaches `at`; false when `stop` was given first.
  virtual bool WaitUntil(StopSignal& stop, std::chrono::system_clock::time_point at) = 0;
};
STEKClock& SystemSTEKClock();

// A clock that moves only when advanced, for tests.
class ManualSTEKClock final : public STEKClock {
 public:
  explicit ManualSTEKClock(std::chrono::system_clock::time_point start) : now_(start) {}
  std::chrono::system_clock::time_point Now() const override;
  bool WaitUntil(StopSignal& stop, std::chrono::system_clock::time_point at) override;
  void Advance(std::chrono::nanoseconds d);
  // How many waits are under way.
  int Waiters() const;

 private:
  mutable std::mutex mu_;
  std::chrono::system_clock::time_point now_;
  int waiters_ = 0;
};

class SessionTicketService;

// The interface of the `tls.stek` modules.
class STEKProvider {
 public:
  static constexpr std::string_view kInterfaceName = "a STEK provider";
  virtual ~STEKProvider() = default;
  // Prepares and returns the first key list.
  virtual Result<STEKs> Initialize(SessionTicketService& service) = 0;
  // Starts the rotation; each new list comes on the channel until `stop`.
  virtual std::shared_ptr<STEKChannel> Next(std::shared_ptr<StopSignal> stop) = 0;
};

// `session_tickets` of the tls app.
class SessionTicketService : public std::enable_shared_from_this<SessionTicketService> {
 public:
  json::RawMessage key_source;  // tls.stek, named in `provider`
  Duration rotation_interval;
  int max_keys = 0;
  bool disable_rotation = false;
  bool disabled = false;
  static const json::Record<SessionTicketService>& JsonFields();

  SessionTicketService() = default;
  SessionTicketService(const SessionTicketService&) = delete;
  SessionTicketService& operator=(const SessionTicketService&) = delete;
  ~SessionTicketService();

  Error provision(Context& ctx);
  Error start();
  void stop();
  // Installs the current keys in the context and keeps it up to date.
  void register_(const std::shared_ptr<SSL_CTX>& ctx);
  void unregister(SSL_CTX* ctx);

  // The next list: a new key, then at most max_keys - 1 of `keys`.
  Result<STEKs> RotateSTEKs(const STEKs& keys);
  Result<STEK> generateSTEK();

  STEKs currentKeys() const;
  bool started() const { return stopChan_ != nullptr; }
  bool stopped() const { return stopChan_ && stopChan_->Closed(); }
  STEKProvider* provider() const { return provider_; }

  // Test seams; set before provision.
  STEKClock* clock = &SystemSTEKClock();
  async::Random* random = &async::SystemRandom();

 private:
  void updateLoop(std::shared_ptr<STEKChannel> ch);

  std::shared_ptr<Module> providerModule_;
  STEKProvider* provider_ = nullptr;
  mutable std::mutex mu_;  // guards currentKeys_ and configs_
  STEKs currentKeys_;
  std::map<SSL_CTX*, std::shared_ptr<SSL_CTX>> configs_;
  std::shared_ptr<StopSignal> stopChan_;
};

// Sets the keys a server context encrypts session tickets with (the first)
// and accepts them with (any); the context takes OpenSSL's ticket callback.
// An empty list issues no tickets and accepts none.
Error SetSessionTicketKeys(SSL_CTX* ctx, const STEKs& keys);
// Turns session resumption off for the context.
void DisableSessionTickets(SSL_CTX* ctx);

// Puts a server context a connection policy built under the service: no
// tickets when it disables them, else its keys from now on, until the
// configuration's context is cancelled.
void ConnectSessionTickets(Context& ctx, const std::shared_ptr<SessionTicketService>& service,
                           const std::shared_ptr<SSL_CTX>& tls_ctx);

// Runs `body`, writing what escapes it to the plain-text log as
// "[PANIC] <what>: <error>\n<stack>".
void RunCatchingPanics(std::string_view what, const std::function<void()>& body);

}  // namespace orvak::modules::orvaktls
