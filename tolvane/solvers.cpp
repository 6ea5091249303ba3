/*
 * Makes ACME challenges answerable and takes them down again. A challenge goes into an in-memory
 * registry, and for distributed solving also into storage as JSON, before a solver opens a
 * listener. Listeners are shared per address and counted, so each Present needs its CleanUp; the
 * last CleanUp closes the server and waits for it to finish. An incoming request or handshake is
 * matched by looking in the registry first and then in storage under each issuer's prefix. The
 * registry lock is released before a solver is called or the listener table is locked.
 */
#include "tolvane/solvers.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <openssl/x509.h>

#include "bexor/acme/openssl.h"
#include "bexor/tlsalpn01.h"
#include "platform/async/io_pool.h"
#include "platform/base/strings.h"
#include "platform/fs/fs.h"
#include "platform/http/handler.h"
#include "platform/http/listener.h"
#include "platform/http/server.h"
#include "platform/json/fields.h"
#include "platform/net/addr.h"
#include "platform/net/dialer.h"
#include "platform/net/tls_conn.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/handshake.h"
#include "tolvane/plainlog.h"

namespace orvak::tolvane {

namespace acme = bexor::acme;

namespace {

// ---- the challenge registry ----

struct Registry {
  // Held for one lookup or change at a time. The TLS-ALPN solver takes it again inside Present, so
  // holding it across a call to a solver would deadlock.
  std::mutex mu;
  // The transparent comparison lets a string_view be looked up without building a string.
  std::map<std::string, Challenge, std::less<>> challenges;
};

Registry& registry() {
  // Created on first use and not destroyed, so threads still running at process exit can go on
  // using it.
  static auto* r = new Registry();
  return *r;
}

// ---- the challenge-listener table ----

struct ListenerTable {
  std::mutex mu;  // held for whole Present and CleanUp calls
  // Keyed by listen address. An entry lasts from the first Present on the address to the CleanUp
  // that brings its count to zero.
  std::map<std::string, std::shared_ptr<solverInfo>, std::less<>> entries;
};

ListenerTable& listenerTable() {
  static auto* t = new ListenerTable();
  return *t;
}

// The caller holds the table's lock.
std::shared_ptr<solverInfo> getSolverInfo(std::string_view address) {
  auto& entries = listenerTable().entries;
  auto it = entries.find(address);
  if (it == entries.end()) it = entries.emplace(std::string(address), std::make_shared<solverInfo>()).first;
  return it->second;
}

// The workers of every challenge server: challenge traffic is a handful
// of requests, never worth a thread per CPU.
std::shared_ptr<async::IoPool> challengeIO() {
  // The static keeps a reference of its own, so the pool outlives any single server and is there
  // for the next one.
  static auto* pool = new std::shared_ptr<async::IoPool>(std::make_shared<async::IoPool>(1));
  return *pool;
}

// CleanUp of both solvers. The last one on the address closes the listener
// and waits for its serving task; `closing` is the flag that says so, the
// solver value's own (HTTP-01) or the entry's (TLS-ALPN-01, null here).
void releaseListener(std::string_view address, std::atomic<int32_t>* closing) {
  // Stays locked through the wait below, so the servers' done callbacks must not take this lock.
  std::lock_guard lk(listenerTable().mu);
  std::shared_ptr<solverInfo> si = getSolverInfo(address);
  // The old count decides: after two Presents the first CleanUp sees 2 and leaves the listener
  // open, the second sees 1 and goes on to close it.
  if (si->count-- != 1) return;
  (closing ? *closing : si->closed).store(1);
  // There is no listener when another process holds the address or when starting failed. Waiting
  // then would hang, because no serving task would signal.
  if (si->listener) {
    // The closing flag is already set, so an error caused by this close is not logged as a
    // failure.
    si->server->Close();
    // The server must not be destroyed while its serving task may still use it.
    si->done->Wait();
    si->server.reset();
    si->listener.reset();
  }
  // The done signal cannot be reset, so the next Present on this address has to start with a fresh
  // entry.
  listenerTable().entries.erase(listenerTable().entries.find(address));
}

// A listen address for dialing: an empty host is this machine.
std::string dialAddress(std::string_view address) {
  auto hp = net::SplitHostPortView(address);
  // ":80" is dialed on loopback port 80; an address that does not split, or that names a host, is
  // passed on as it is.
  if (hp && hp->host.empty()) return net::JoinHostPort("127.0.0.1", hp->port);
  return std::string(address);
}

// The TLS-ALPN challenge server's whole work on a connection: the
// handshake, in which the certificate callback serves the challenge
// certificate, then the close. Nothing is left for the HTTP server.
net::Task<Result<std::unique_ptr<net::Conn>>> answerTLSALPN(std::shared_ptr<const Config> cfg,
                                                             net::TlsServerOptions opts,
                                                             std::unique_ptr<net::Conn> conn) {
  try {
    // Read before conn is moved into the handshake; afterwards there is no connection here to ask.
    HelloConn addrs{conn->LocalAddr(), conn->RemoteAddr()};
    // opts is this connection's own copy, so the callback does not affect others. It holds the
    // configuration by shared pointer, which keeps it alive for the handshake.
    opts.on_client_hello = [cfg, addrs](net::TlsHandshake& hs) { return serveHandshake(cfg.get(), hs, addrs); };
    auto tls = co_await net::TlsConn::Accept(std::move(conn), opts);
    if (!tls) {
      PlainLog(fmt::format("[ERROR] TLS-ALPN challenge server: handshake: {}", tls.error()));
    } else {
      (*tls)->Close();
    }
  } catch (...) {
    LogPanic("tls-alpn solver handler", std::current_exception());
  }
  // Reached after a good handshake, a failed one and an exception alike.
  co_return std::unique_ptr<net::Conn>();
}

// Starts serving the entry's new listener; on failure the listener is
// given up and the entry stays without one.
Error startServing(solverInfo& si, std::shared_ptr<http::Listener> ln, http::ServerOptions opts,
                   std::function<void(Error)> done) {
  opts.io = challengeIO();
  auto server = std::make_unique<http::Server>(std::move(opts));
  // The entry is filled in only after Serve succeeds. Otherwise CleanUp would find a listener and
  // wait for a done signal that might not come.
  if (Error err = server->Serve(ln, std::move(done))) return err;
  si.listener = std::move(ln);
  si.server = std::move(server);
  return Error();
}

}  // namespace

// ---- records and keys ----

namespace {

class notFound final : public http::Handler {
 public:
  http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    w.WriteHeader(404);
    co_return Error();
  }
};

}  // namespace

std::shared_ptr<http::Handler> notFoundHandler() { return std::make_shared<notFound>(); }

// Accepts the base64url alphabet without padding, so "a-b_9" passes while "a+b" and "ab=" do not.
// An empty string passes too, as it holds no character to refuse.
bool isChallengeTokenText(std::string_view s) {
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) {
      return false;
    }
  }
  return true;
}

// Must run before the status is written, because the header has to be in place when the response
// head goes out.
void closeAfterResponse(http::ResponseWriter& w, http::Request& r) {
  r.close = true;
  // HTTP/2 has no such header; its engine drops it anyway.
  if (!r.ProtoAtLeast(2, 0)) w.Header().Set("Connection", "close");
}


std::optional<std::string> reverseLookupName(std::string_view ip) {
  std::optional<net::IPAddr> addr = net::ParseAddr(ip);
  if (!addr) return std::nullopt;
  if (addr->is4 || addr->Is4In6()) {
    // An IPv4 address mapped into IPv6 keeps its four bytes at the end, at offset 12, and gets the
    // same name as the plain form. Bytes a, b, c, d come out as d.c.b.a.in-addr.arpa.
    const uint8_t* b = addr->is4 ? addr->bytes.data() : addr->bytes.data() + 12;
    return fmt::format("{}.{}.{}.{}.in-addr.arpa", b[3], b[2], b[1], b[0]);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // Runs from the last byte to the first, low half before high: byte 0x2f gives "f.2.". The 16
  // bytes make 32 digits, each with its dot, so the suffix needs none in front.
  for (int i = 15; i >= 0; --i) {
    out += kHex[addr->bytes[i] & 0xf];
    out += '.';
    out += kHex[addr->bytes[i] >> 4];
    out += '.';
  }
  return out + "ip6.arpa";
}

// In a TLS-ALPN handshake for an IP address the client sends the reverse-lookup name as server
// name, so the challenge is filed under that. HTTP-01 for the same address keeps the plain text.
// Storing, finding and removing must agree on this key.
std::string challengeKey(const acme::Challenge& chal) {
  if (chal.Type == "tls-alpn-01" && chal.Identifier.Type == "ip") {
    if (auto name = reverseLookupName(chal.Identifier.Value)) return *name;
  }
  return chal.Identifier.Value;
}

// The solver that writes a record and the lookup that reads it both build the key here, so a
// change keeps them in step but loses sight of records already stored.
std::string challengeTokensKey(std::string_view issuerPrefix, std::string_view identifier) {
  return JoinKey({issuerPrefix, "challenge_tokens", StorageKeys.Safe(identifier) + ".json"});
}

std::optional<Challenge> GetACMEChallenge(std::string_view identifier) {
  Registry& reg = registry();
  std::lock_guard lk(reg.mu);
  auto it = reg.challenges.find(identifier);
  if (it == reg.challenges.end()) return std::nullopt;
  // Returned as a copy made under the lock, so it stays valid when the challenge is removed
  // meanwhile.
  return it->second;
}

// Turns the generated X.509 certificate into the form the handshake serves: each certificate of
// the chain as DER bytes, plus the leaf and its private key.
Result<std::shared_ptr<const Certificate>> challengeCertificate(const acme::Challenge& chal) {
  Result<bexor::TLSCertificate> made = bexor::TLSALPN01ChallengeCert(chal);
  if (!made) return Fail(made.error());
  // The first certificate becomes the leaf below, so an empty list or a null first entry must be
  // refused here.
  if (made->Certificate.empty() || !made->Certificate.front()) return Fail(Errorf("challenge certificate is empty"));
  TLSCertificate tls;
  for (const auto& x : made->Certificate) {
    // Has to be null on every pass: i2d_X509 allocates a buffer only then, and otherwise writes to
    // where the pointer leads.
    unsigned char* der = nullptr;
    const int n = i2d_X509(x.get(), &der);
    if (n <= 0) return Fail(acme::OpenSSLError("encoding challenge certificate"));
    tls.Chain.emplace_back(reinterpret_cast<const char*>(der), static_cast<size_t>(n));
    // The bytes were copied into the chain, and OpenSSL's buffer is ours to free.
    OPENSSL_free(der);
  }
  tls.Leaf = made->Certificate.front();
  tls.PrivateKey = made->PrivateKey;
  auto cert = std::make_shared<Certificate>();
  if (Error err = fillCertFromLeaf(*cert, tls)) return Fail(err);
  return std::shared_ptr<const Certificate>(std::move(cert));
}

// ---- the listener table ----

void doneSignal::Close() {
  std::lock_guard lk(mu_);
  // Stays set for good, so a Wait that begins after the close returns at once.
  closed_ = true;
  cv_.notify_all();
}

void doneSignal::Wait() {
  std::unique_lock lk(mu_);
  // The condition covers both a spurious wakeup and a signal given before the wait began.
  cv_.wait(lk, [&] { return closed_; });
}

solverInfo::~solverInfo() = default;

// Unlike getSolverInfo it creates nothing and takes the table lock itself, so it must not be
// called with that lock held. It blocks while a Present or CleanUp is running.
std::shared_ptr<const solverInfo> lookupSolverInfo(std::string_view address) {
  std::lock_guard lk(listenerTable().mu);
  auto& entries = listenerTable().entries;
  auto it = entries.find(address);
  return it == entries.end() ? nullptr : it->second;
}

// Tells whether something accepts connections at the address; an empty error means yes. The socket
// is closed at once, since nothing is sent over it.
Error dialTCPSocket(std::string_view address) {
  net::DialOptions opts;
  opts.timeout = std::chrono::milliseconds(250);
  net::Dialer dialer(std::move(opts));
  Result<int> fd = dialer.DialBlocking("tcp", dialAddress(address));
  if (!fd) return fd.error();
  ::close(*fd);
  return Error();
}

// Has three outcomes: a listener, an error, or success with a null listener, which means that
// another server owns the address and is left to answer. Callers must test for the null.
Result<std::shared_ptr<http::Listener>> robustTryListen(std::string_view address) {
  Error listen_err;
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Gives a listener that is just closing a moment to release the port before the second and
    // last try.
    if (attempt > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto ln = http::Listener::Listen("tcp", address);
    if (ln) return *ln;
    listen_err = ln.error();
    // Another server accepting there answers the challenge itself.
    if (!dialTCPSocket(address)) return std::shared_ptr<http::Listener>();
    // The address can be taken even though the dial failed. The two texts are the Unix and the
    // Windows wording, compared in lower case.
    const std::string text = ToLowerASCII(listen_err.message());
    if (text.find("address already in use") != std::string::npos ||
        text.find("one usage of each socket address") != std::string::npos) {
      PlainLog(fmt::format(
          "[WARNING] {} - be sure to set the ACMEIssuer.ListenHost field; assuming conflicting listener is "
          "correctly configured and continuing",
          listen_err));
      return std::shared_ptr<http::Listener>();
    }
  }
  return Fail(Errorf("could not start listener for challenge server at {}: {}", address, listen_err));
}

// ---- httpSolver ----

Error httpSolver::Present(const Context&, const acme::Challenge&) {
  std::lock_guard lk(listenerTable().mu);
  std::shared_ptr<solverInfo> si = getSolverInfo(address);
  // Counted before anything can fail, so a Present that returns an error from here on still needs
  // its CleanUp to lower the count.
  ++si->count;
  if (si->listener) return Error();
  Result<std::shared_ptr<http::Listener>> ln = robustTryListen(address);
  if (!ln) return ln.error();
  // Another server has the address; the entry stays without a listener, and CleanUp only drops the
  // count.
  if (!*ln) return Error();

  http::ServerOptions opts;
  opts.handler = handler;
  opts.disable_keep_alives = true;
  opts.error_log = [](std::string_view line) { PlainLog(fmt::format("[ERROR] key auth HTTP server: {}", line)); };
  // Captures the flag and the signal by value rather than the solver, so the callback does not
  // depend on the solver still existing.
  auto done = [closed = closed, signal = si->done](Error err) {
    try {
      if (err && closed->load() != 1) PlainLog(fmt::format("[ERROR] key auth HTTP server: {}", err));
    } catch (...) {
      LogPanic("http solver server", std::current_exception());
    }
    // Placed after the catch so that an exception while logging cannot skip it; CleanUp would
    // otherwise wait forever with the table locked.
    signal->Close();
  };
  return startServing(*si, std::move(*ln), std::move(opts), std::move(done));
}

Error httpSolver::CleanUp(const Context&, const acme::Challenge&) {
  releaseListener(address, closed.get());
  return Error();
}

// ---- tlsALPNSolver ----

Error tlsALPNSolver::Present(const Context&, const acme::Challenge& chal) {
  // Made before any shared state changes, so a failure here leaves neither a registry entry nor a
  // count behind.
  Result<std::shared_ptr<const Certificate>> cert = challengeCertificate(chal);
  if (!cert) return cert.error();
  {
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    // Sets just the certificate and keeps the challenge that solverWrapper filed under this key;
    // without a wrapper a new entry is created. It is in place before the listener opens, so the
    // first handshake can find it.
    reg.challenges[challengeKey(chal)].data = *cert;
  }

  std::lock_guard lk(listenerTable().mu);
  std::shared_ptr<solverInfo> si = getSolverInfo(address);
  ++si->count;
  if (si->listener) return Error();
  Result<std::shared_ptr<http::Listener>> ln = robustTryListen(address);
  if (!ln) return ln.error();
  if (!*ln) return Error();

  Result<net::TlsServerOptions> tls = config->TLSConfig();
  if (!tls) return tls.error();
  http::ServerOptions opts;
  opts.handler = notFoundHandler();
  // Each connection gets its own copy of the options, which answerTLSALPN then changes.
  opts.wrap_conn = [cfg = config, tls = *tls](std::unique_ptr<net::Conn> conn) {
    return answerTLSALPN(cfg, tls, std::move(conn));
  };
  // With every connection taken by the wrapper, what the server reports
  // are its accept failures.
  std::weak_ptr<solverInfo> entry = si;
  opts.error_log = [entry](std::string_view line) {
    auto e = entry.lock();
    // Once the last CleanUp has begun, accept errors are the expected effect of closing.
    if (e && e->closed.load() == 1) return;
    PlainLog(fmt::format("[ERROR] TLS-ALPN challenge server: accept: {}", line));
  };
  auto done = [entry, signal = si->done](Error err) {
    try {
      auto e = entry.lock();
      if (err && !(e && e->closed.load() == 1)) {
        PlainLog(fmt::format("[ERROR] TLS-ALPN challenge server: accept: {}", err));
      }
    } catch (...) {
      LogPanic("tls-alpn solver server", std::current_exception());
    }
    signal->Close();
  };
  return startServing(*si, std::move(*ln), std::move(opts), std::move(done));
}

Error tlsALPNSolver::CleanUp(const Context&, const acme::Challenge&) {
  // Null selects the flag in the shared entry, the one the callbacks above read.
  releaseListener(address, nullptr);
  return Error();
}

// ---- distributedSolver ----

std::string distributedSolver::challengeTokensKey(std::string_view identifier) const {
  // The qualifier is needed: inside the class the plain name finds this one-argument member and
  // hides the free function.
  return tolvane::challengeTokensKey(storageKeyIssuerPrefix, identifier);
}

Error distributedSolver::Present(const Context& ctx, const acme::Challenge& chal) {
  Result<std::string> record = json::Marshal(chal);
  if (!record) return record.error();
  // Stored before the solver presents, so other instances sharing the storage can already find it
  // when validation requests arrive.
  if (Error err = storage->Store(ctx, challengeTokensKey(challengeKey(chal)), *record)) return err;
  if (Error err = solver->Present(ctx, chal)) return Wrapf(err, "presenting with embedded solver: {}", err);
  return Error();
}

Error distributedSolver::Wait(const Context& ctx, const acme::Challenge& chal) {
  // Waiting is optional for a solver; one that does not implement Waiter is taken as ready at
  // once.
  if (auto* w = dynamic_cast<bexor::Waiter*>(solver.get())) return w->Wait(ctx, chal);
  return Error();
}

Error distributedSolver::CleanUp(const Context& ctx, const acme::Challenge& chal) {
  if (Error err = storage->Delete(ctx, challengeTokensKey(challengeKey(chal)))) return err;
  if (Error err = solver->CleanUp(ctx, chal)) return Wrapf(err, "cleaning up embedded provider: {}", err);
  return Error();
}

// ---- solverWrapper ----

Error solverWrapper::Present(const Context& ctx, const acme::Challenge& chal) {
  {
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    // A fresh entry replaces the old one under this key, which also drops a certificate left from
    // an earlier challenge.
    Challenge entry;
    static_cast<acme::Challenge&>(entry) = chal;
    reg.challenges[challengeKey(chal)] = std::move(entry);
  }
  // Must follow the registration: the TLS-ALPN solver adds its certificate to that entry, and the
  // reverse order would overwrite it with an empty one.
  return solver->Present(ctx, chal);
}

Error solverWrapper::Wait(const Context& ctx, const acme::Challenge& chal) {
  if (auto* w = dynamic_cast<bexor::Waiter*>(solver.get())) return w->Wait(ctx, chal);
  return Error();
}

Error solverWrapper::CleanUp(const Context& ctx, const acme::Challenge& chal) {
  {
    Registry& reg = registry();
    std::lock_guard lk(reg.mu);
    // A challenge that is no longer registered is fine; the embedded solver is still cleaned up.
    if (auto it = reg.challenges.find(challengeKey(chal)); it != reg.challenges.end()) reg.challenges.erase(it);
  }
  return solver->CleanUp(ctx, chal);
}

// ---- looking challenges up ----

Result<std::pair<Challenge, bool>> Config::getACMEChallengeInfo(const Context& ctx, std::string_view identifier,
                                                                bool allowDistributed) const {
  // The flag in the result says where the challenge came from: false for this process's registry,
  // true for storage.
  if (std::optional<Challenge> found = GetACMEChallenge(identifier)) return std::pair{std::move(*found), false};
  if (!allowDistributed) {
    return Fail(
        Errorf("distributed solving disabled and no challenge information found internally for identifier: {}",
               identifier));
  }
  if (!Storage) {
    return Fail(Errorf("challenge was not initiated internally and no storage is configured for distributed solving"));
  }
  std::string token_key;
  std::string record;
  for (const auto& issuer : Issuers.value_or(std::vector<std::shared_ptr<Issuer>>{})) {
    if (!issuer) continue;
    // The prefix depends on the issuer, and the identifier alone does not tell which one began the
    // challenge, so each is tried in order and the first record found wins.
    token_key = challengeTokensKey(storageKeyACMECAPrefix(issuer->IssuerKey()), identifier);
    Result<std::string> loaded = Storage->Load(ctx, token_key);
    if (loaded) {
      record = std::move(*loaded);
      break;
    }
    // A missing record just means trying the next issuer; another storage error ends the search,
    // as it says nothing about whether the record exists.
    if (loaded.error().Is(fs::kNotExist)) continue;
    return Fail(Errorf("opening distributed challenge token file {}: {}", token_key, loaded.error()));
  }
  // Covers an unset issuer list, no match under any issuer, and a stored record that is empty.
  if (record.empty()) return Fail(Errorf("no information found to solve challenge for identifier: {}", identifier));
  Challenge chal;
  // Fields this code does not know are ignored, so a record with extra ones still decodes. Only
  // the ACME part is filled; the certificate data stays unset.
  if (Error err = json::Unmarshal(record, static_cast<acme::Challenge&>(chal),
                                  json::DecodeOptions{.disallow_unknown_fields = false})) {
    return Fail(Errorf("decoding challenge token file {} (corrupted?): {}", token_key, err));
  }
  return std::pair{std::move(chal), true};
}

// ---- the HTTP hand-off ----

bool LooksLikeHTTPChallenge(const http::Request& r) {
  // A coarse filter on method and path prefix; solveHTTPChallenge checks the exact path and the
  // host.
  return r.method == "GET" && r.url.path.starts_with("/.well-known/acme-challenge");
}

// Holds its arguments by reference across the write, so the caller must keep them alive until the
// task has finished.
async::Task<bool> solveHTTPChallenge(const Logger& logger, http::ResponseWriter& w, http::Request& r,
                                     const acme::Challenge& chal, bool distributed) {
  const std::string host = std::string(hostOnly(r.host));
  // A mismatch returns false with the response untouched, so the caller can still answer the
  // request some other way. Host names are compared without regard to case.
  if (r.url.path != chal.HTTP01ResourcePath() || !EqualFoldASCII(host, chal.Identifier.Value) || r.method != "GET") {
    co_return false;
  }
  w.Header().Add("Content-Type", "text/plain");
  closeAfterResponse(w, r);
  // Headers have to be complete by this point, which is why the type and the close mark are set
  // first.
  w.WriteHeader(200);
  co_await w.Write(chal.KeyAuthorization);
  logger.Info("served key authentication", {{"identifier", chal.Identifier.Value},
                                            {"challenge", "http-01"},
                                            {"remote", r.remote_addr},
                                            {"distributed", distributed ? "true" : "false"}});
  // True means that the response has been written and the caller must not add to it.
  co_return true;
}

async::Task<bool> SolveHTTPChallenge(const Logger& logger, http::ResponseWriter& w, http::Request& r,
                                     const acme::Challenge& chal) {
  // The challenge comes straight from the caller rather than from shared storage, so it is logged
  // as not distributed.
  co_return co_await solveHTTPChallenge(logger, w, r, chal, false);
}

}  // namespace orvak::tolvane
