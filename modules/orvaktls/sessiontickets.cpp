#include "modules/orvaktls/sessiontickets.h"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <fmt/format.h>

#include <cstring>
#include <exception>

#include "core/log_encoder.h"
#include "core/logging.h"
#include "platform/base/stacktrace.h"
#include "tolvane/handshake.h"

namespace orvak::modules::orvaktls {

// ---- stop signal, channel, clocks ----

void StopSignal::Close() {
  std::vector<std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    hooks.swap(on_close_);
  }
  cv_.notify_all();
  for (auto& f : hooks) f();
}

void StopSignal::OnClose(std::function<void()> f) {
  {
    std::lock_guard lock(mu_);
    if (!closed_) {
      on_close_.push_back(std::move(f));
      return;
    }
  }
  f();
}

StopSignal::~StopSignal() { CloseAndWait(); }

void StopSignal::Go(std::function<void()> body) {
  std::lock_guard lock(tasks_mu_);
  tasks_.emplace_back(std::move(body));
}

void StopSignal::CloseAndWait() {
  Close();
  // Held while joining, so that a second caller also returns only once
  // every task has ended.
  std::lock_guard lock(tasks_mu_);
  for (std::thread& t : tasks_) {
    if (!t.joinable()) continue;
    // A task that held the last reference ends on its own.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  tasks_.clear();
}

bool StopSignal::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

bool STEKChannel::Send(STEKs keys) {
  std::unique_lock lock(stop_->mu_);
  stop_->cv_.wait(lock, [&] { return !pending_ || stop_->closed_; });
  if (stop_->closed_) return false;
  pending_ = std::move(keys);
  const uint64_t mine = ++sent_;
  stop_->cv_.notify_all();
  stop_->cv_.wait(lock, [&] { return taken_ >= mine || stop_->closed_; });
  if (taken_ >= mine) return true;
  pending_.reset();
  return false;
}

std::optional<STEKs> STEKChannel::Receive() {
  std::unique_lock lock(stop_->mu_);
  stop_->cv_.wait(lock, [&] { return pending_ || stop_->closed_; });
  if (stop_->closed_) return std::nullopt;
  std::optional<STEKs> out = std::move(pending_);
  pending_.reset();
  ++taken_;
  stop_->cv_.notify_all();
  return out;
}

class SystemSTEKClockImpl final : public STEKClock {
 public:
  std::chrono::system_clock::time_point Now() const override { return std::chrono::system_clock::now(); }
  bool WaitUntil(StopSignal& stop, std::chrono::system_clock::time_point at) override {
    std::unique_lock lock(stop.mu_);
    // Short steps, so that a change of the wall clock cannot hold a
    // rotation back for long.
    while (!stop.closed_) {
      const auto left = at - std::chrono::system_clock::now();
      if (left <= std::chrono::nanoseconds::zero()) return true;
      stop.cv_.wait_for(lock, std::min<std::chrono::nanoseconds>(left, std::chrono::seconds(1)));
    }
    return false;
  }
};

STEKClock& SystemSTEKClock() {
  static SystemSTEKClockImpl* c = new SystemSTEKClockImpl();
  return *c;
}

std::chrono::system_clock::time_point ManualSTEKClock::Now() const {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualSTEKClock::WaitUntil(StopSignal& stop, std::chrono::system_clock::time_point at) {
  {
    std::lock_guard lock(mu_);
    ++waiters_;
  }
  bool reached = false;
  {
    std::unique_lock lock(stop.mu_);
    while (!stop.closed_) {
      if (Now() >= at) {
        reached = true;
        break;
      }
      stop.cv_.wait_for(lock, std::chrono::milliseconds(1));
    }
  }
  std::lock_guard lock(mu_);
  --waiters_;
  return reached;
}

void ManualSTEKClock::Advance(std::chrono::nanoseconds d) {
  std::lock_guard lock(mu_);
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(d);
}

int ManualSTEKClock::Waiters() const {
  std::lock_guard lock(mu_);
  return waiters_;
}

void RunCatchingPanics(std::string_view what, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    PlainLog(fmt::format("[PANIC] {}: {}\n{}", what, e.what(), StackTrace()));
  } catch (...) {
    PlainLog(fmt::format("[PANIC] {}: unknown exception\n{}", what, StackTrace()));
  }
}

// ---- the service ----

const json::Record<SessionTicketService>& SessionTicketService::JsonFields() {
  using S = SessionTicketService;
  static const json::Record<S> r{
      json::Field("key_source", &S::key_source, json::kOmitEmpty, "namespace=tls.stek inline_key=provider"),
      json::Field("rotation_interval", &S::rotation_interval, json::kOmitEmpty),
      json::Field("max_keys", &S::max_keys, json::kOmitEmpty),
      json::Field("disable_rotation", &S::disable_rotation, json::kOmitEmpty),
      json::Field("disabled", &S::disabled, json::kOmitEmpty),
  };
  return r;
}

SessionTicketService::~SessionTicketService() {
  // The provider's rotation task uses this service: it has ended before
  // the service goes.
  if (stopChan_) stopChan_->CloseAndWait();
  providerModule_.reset();
}

Error SessionTicketService::provision(Context& ctx) {
  // A negative interval would have the rotation timer fire without pause.
  if (rotation_interval.Nanoseconds() < 0) {
    return Errorf("rotation_interval must not be negative: {}", FormatDurationString(rotation_interval.ToChrono()));
  }
  if (rotation_interval == Duration()) rotation_interval = Duration(kDefaultSTEKRotationInterval);
  if (max_keys <= 0) max_keys = kDefaultMaxSTEKs;
  if (key_source.empty()) key_source = json::RawMessage{R"({"provider":"standard"})"};
  auto mod = ctx.LoadModuleAs<STEKProvider>(*this, &SessionTicketService::key_source);
  if (!mod) return Wrapf(mod.error(), "loading TLS session ticket ephemeral keys provider module: {}", mod.error());
  provider_ = mod->get();
  providerModule_ = std::dynamic_pointer_cast<Module>(*mod);
  if (disabled || disable_rotation) return {};
  return start();
}

Error SessionTicketService::start() {
  if (stopChan_) return {};
  stopChan_ = std::make_shared<StopSignal>();
  auto keys = provider_->Initialize(*this);
  if (!keys) return Wrapf(keys.error(), "setting STEK module configuration: {}", keys.error());
  {
    std::lock_guard lock(mu_);
    currentKeys_ = std::move(*keys);
  }
  std::shared_ptr<STEKChannel> ch = provider_->Next(stopChan_);
  stopChan_->Go([this, ch] { RunCatchingPanics("session ticket service", [&] { updateLoop(ch); }); });
  return {};
}

void SessionTicketService::updateLoop(std::shared_ptr<STEKChannel> ch) {
  for (;;) {
    std::optional<STEKs> keys = ch->Receive();
    if (!keys) return;
    std::lock_guard lock(mu_);
    currentKeys_ = std::move(*keys);
    for (const auto& [raw, ctx] : configs_) (void)SetSessionTicketKeys(raw, currentKeys_);
  }
}

void SessionTicketService::stop() {
  if (stopChan_) stopChan_->Close();
}

void SessionTicketService::register_(const std::shared_ptr<SSL_CTX>& ctx) {
  if (disabled || disable_rotation || !ctx) return;
  std::lock_guard lock(mu_);
  (void)SetSessionTicketKeys(ctx.get(), currentKeys_);
  configs_[ctx.get()] = ctx;
}

void SessionTicketService::unregister(SSL_CTX* ctx) {
  if (disabled || disable_rotation) return;
  std::lock_guard lock(mu_);
  configs_.erase(ctx);
}

STEKs SessionTicketService::currentKeys() const {
  std::lock_guard lock(mu_);
  return currentKeys_;
}

Result<STEK> SessionTicketService::generateSTEK() {
  STEK key{};
  try {
    random->Fill(std::as_writable_bytes(std::span(key)));
  } catch (const std::exception& e) {
    return Fail(Errorf("{}", e.what()));
  }
  return key;
}

Result<STEKs> SessionTicketService::RotateSTEKs(const STEKs& keys) {
  auto key = generateSTEK();
  if (!key) return Fail(Wrapf(key.error(), "generating STEK: {}", key.error()));
  const size_t max = static_cast<size_t>(max_keys > 0 ? max_keys : kDefaultMaxSTEKs);
  const size_t kept = keys.size() >= max ? max - 1 : keys.size();
  STEKs out;
  out.reserve(kept + 1);
  out.push_back(*key);
  out.insert(out.end(), keys.begin(), keys.begin() + static_cast<std::ptrdiff_t>(kept));
  return out;
}

// ---- OpenSSL ----

namespace {

// What one key turns into for the ticket format: a name the ticket carries,
// and the cipher and MAC keys, all from one hash of the key.
struct TicketKey {
  unsigned char name[16];
  unsigned char aes[32];
  unsigned char hmac[16];
};

struct TicketKeyState {
  std::mutex mu;
  std::vector<TicketKey> keys;  // newest first
};

TicketKey deriveTicketKey(const STEK& key) {
  unsigned char hash[64];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), hash, &n, EVP_sha512(), nullptr);
  TicketKey out;
  std::memcpy(out.name, hash, 16);
  std::memcpy(out.aes, hash + 16, 32);
  std::memcpy(out.hmac, hash + 48, 16);
  OPENSSL_cleanse(hash, sizeof hash);
  return out;
}

void freeState(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  auto* state = static_cast<TicketKeyState*>(ptr);
  if (!state) return;
  for (TicketKey& k : state->keys) OPENSSL_cleanse(&k, sizeof k);
  delete state;
}

int stateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeState);
  return index;
}

int ticketKeyCallback(SSL* ssl, unsigned char* key_name, unsigned char* iv, EVP_CIPHER_CTX* cctx,
                      EVP_MAC_CTX* hctx, int enc) {
  // The keys live on the connection's policy context, whichever context
  // its certificate brought.
  auto* state = static_cast<TicketKeyState*>(SSL_CTX_get_ex_data(tolvane::BaseContext(ssl), stateIndex()));
  if (!state) return 0;
  TicketKey key;
  bool newest = false;
  {
    std::lock_guard lock(state->mu);
    if (state->keys.empty()) return 0;
    if (enc) {
      key = state->keys.front();
      newest = true;
    } else {
      bool found = false;
      for (size_t i = 0; i < state->keys.size(); ++i) {
        if (std::memcmp(state->keys[i].name, key_name, 16) == 0) {
          key = state->keys[i];
          newest = i == 0;
          found = true;
          break;
        }
      }
      if (!found) return 0;  // a full handshake instead
    }
  }
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0), OSSL_PARAM_construct_end()};
  int rc = -1;
  if (enc) {
    std::memcpy(key_name, key.name, 16);
    if (RAND_bytes(iv, EVP_CIPHER_get_iv_length(EVP_aes_256_cbc())) == 1 &&
        EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key.aes, iv) == 1 &&
        EVP_MAC_init(hctx, key.hmac, sizeof key.hmac, params) == 1) {
      rc = 1;
    }
  } else if (EVP_MAC_init(hctx, key.hmac, sizeof key.hmac, params) == 1 &&
             EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, key.aes, iv) == 1) {
    // A ticket under an older key is accepted and replaced by one under the
    // newest.
    rc = newest ? 1 : 2;
  }
  OPENSSL_cleanse(&key, sizeof key);
  return rc;
}

}  // namespace

Error SetSessionTicketKeys(SSL_CTX* ctx, const STEKs& keys) {
  auto* state = static_cast<TicketKeyState*>(SSL_CTX_get_ex_data(ctx, stateIndex()));
  if (!state) {
    state = new TicketKeyState();
    if (SSL_CTX_set_ex_data(ctx, stateIndex(), state) != 1) {
      delete state;
      return Errorf("setting session ticket keys: cannot attach them to the TLS context");
    }
    SSL_CTX_set_tlsext_ticket_key_evp_cb(ctx, ticketKeyCallback);
  }
  std::vector<TicketKey> derived;
  derived.reserve(keys.size());
  for (const STEK& k : keys) derived.push_back(deriveTicketKey(k));
  std::lock_guard lock(state->mu);
  for (TicketKey& k : state->keys) OPENSSL_cleanse(&k, sizeof k);
  state->keys = std::move(derived);
  return {};
}

void DisableSessionTickets(SSL_CTX* ctx) {
  SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(ctx, 0);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
}

void ConnectSessionTickets(Context& ctx, const std::shared_ptr<SessionTicketService>& service,
                           const std::shared_ptr<SSL_CTX>& tls_ctx) {
  if (service->disabled) DisableSessionTickets(tls_ctx.get());
  service->register_(tls_ctx);
  ctx.OnCancel([weak = std::weak_ptr<SessionTicketService>(service), raw = tls_ctx.get()] {
    if (auto s = weak.lock()) s->unregister(raw);
  });
}

}  // namespace orvak::modules::orvaktls
