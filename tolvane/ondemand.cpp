/*
 * Picks the certificate for a TLS handshake and, where the configuration allows it, loads, obtains
 * or renews one on the way. A lookup begins in getCertDuringHandshake or its coroutine twin: a
 * cache hit is served, after maintenance if it is managed under on-demand, and a miss goes to
 * loadAfterMiss. Process-wide tables keyed by name, for loads, issuances and maintenance, let one
 * handshake do the work while others wait for its signal. Their mutexes are released before slow
 * work starts, and a finished owner must remove its entry, or later handshakes for that name would
 * wait on it. Names a handshake is already working on travel in its context, so that nested calls
 * can recognise them.
 */
#include "tolvane/ondemand.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/async/blocking_pool.h"
#include "platform/base/punycode.h"
#include "platform/base/strings.h"
#include "platform/base/time_text.h"
#include "platform/fs/fs.h"
#include "platform/net/addr.h"
#include "tolvane/cache.h"
#include "tolvane/csr.h"
#include "tolvane/jobs.h"
#include "tolvane/ocsp.h"
#include "tolvane/waitsignal.h"

namespace orvak::tolvane {

namespace {

using Cert = std::shared_ptr<const Certificate>;
using CertResult = Result<Cert>;

// Allocated once and not freed, so a thread still running while the process exits cannot touch a
// destroyed mutex. The other process-wide tables below are made the same way.
std::mutex& limitsMu() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}
// Hands out a bare reference, so limitsMu must be held for as long as the caller reads or writes
// through it.
HandshakeTimeLimits& limitsValue() {
  static HandshakeTimeLimits* l = new HandshakeTimeLimits;
  return *l;
}

// Cancelled with its parent, or once the limit has passed.
class LimitedContext final : public Context {
 public:
  // The parent is kept by reference and must outlive this object. The deadline is fixed here on
  // the steady clock, so changes to the wall clock don't move it.
  LimitedContext(const Context& parent, std::chrono::nanoseconds limit)
      : parent_(parent), deadline_(std::chrono::steady_clock::now() + limit) {}

  bool Done() const override { return parent_.Done() || std::chrono::steady_clock::now() >= deadline_; }
  // The parent's error comes first: a cancelled handshake reports its own cause even if the limit
  // has passed as well.
  Error Err() const override {
    if (parent_.Done()) return parent_.Err();
    if (std::chrono::steady_clock::now() >= deadline_) return Errorf("context deadline exceeded");
    return Error();
  }
  // Returns true if the context ended and false if only the timeout passed. With a timeout of 200
  // ms and 120 ms left before the deadline, it waits on the parent in slices of about 50, 50 and
  // 20 ms; then Done() sees the deadline reached and gives true. With 200 ms left and a timeout of
  // 120 ms, the same slices end in false unless the parent is done.
  bool WaitFor(std::chrono::nanoseconds timeout) const override {
    const auto until = std::min(std::chrono::steady_clock::now() + timeout, deadline_);
    for (;;) {
      const auto now = std::chrono::steady_clock::now();
      if (now >= until) return Done();
      if (parent_.WaitFor(std::min<std::chrono::nanoseconds>(until - now, std::chrono::milliseconds(50)))) return true;
    }
  }
  // Values pass straight through, so the name sets stored by an outer step stay visible beneath a
  // limit.
  const std::any* Value(std::string_view key) const override { return parent_.Value(key); }

 private:
  const Context& parent_;
  const std::chrono::steady_clock::time_point deadline_;
};

// A background operation's context owns its limit and the configuration's
// values it needs; the handshake that started it may be long gone.
struct BackgroundLimit {
  // The limit counts from construction. Background jobs build this inside the job body, so time
  // spent queued does not use it up.
  explicit BackgroundLimit(std::chrono::nanoseconds d) : ctx(BackgroundContext(), d) {}
  LimitedContext ctx;
};

// The names this handshake itself is loading or obtaining, carried in its
// context, so that a nested step never waits for its own operation.
constexpr std::string_view kOwnLoadsKey = "tolvane:handshake_loading";
// Loads and issuances need separate keys: a handshake that is loading a name may go on to obtain
// that same name, and with one shared key the issuance would be refused as its own.
constexpr std::string_view kOwnIssuanceKey = "tolvane:handshake_issuing";
using NameSet = std::shared_ptr<const std::set<std::string>>;

// The pointer form of any_cast gives null on a type mismatch, so a value of another type counts as
// absent instead of throwing.
bool carries(const Context& ctx, std::string_view key, const std::string& name) {
  const std::any* v = ctx.Value(key);
  if (v == nullptr) return false;
  const auto* set = std::any_cast<NameSet>(v);
  return set != nullptr && *set && (*set)->count(name) > 0;
}

// Copies the outer set before adding to it, because the outer context still holds the old one.
// Loading b inside a load of a yields {a, b} for the inner step, while the outer one still sees
// {a}.
NameSet withName(const Context& ctx, std::string_view key, const std::string& name) {
  auto out = std::make_shared<std::set<std::string>>();
  if (const std::any* v = ctx.Value(key)) {
    if (const auto* set = std::any_cast<NameSet>(v); set && *set) *out = **set;
  }
  out->insert(name);
  return out;
}

// The outcome of one load, shared with the handshakes waiting for it. The loader writes cert and
// err before done fires and waiters read them only afterwards, which is what makes access without
// the mutex sound. If both are empty, waiters must do their own lookup.
struct certLoadWaiter {
  WaitSignal done;
  Cert cert;
  Error err;
};

// The mutex guards the map, not the fields of the waiters in it; those are ordered by their
// signal.
struct LoadWaiters {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<certLoadWaiter>> waiters;
};
LoadWaiters& handshakeLoadWaiters() {
  static LoadWaiters* w = new LoadWaiters;
  return *w;
}

// Obtaining and renewing share this table, so the two cannot run side by side for one name through
// it. The cancel context serves purely as a signal: cancelled means that the work has ended, not
// that it succeeded.
struct IssuanceWaits {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<async::CancelContext>> waits;
};
IssuanceWaits& issuanceWaits() {
  static IssuanceWaits* w = new IssuanceWaits;
  return *w;
}

// Signals and erases under one lock, so a newcomer cannot find an entry whose work is already
// over. The entry is erased only if it is still this owner's; waiters hold their own shared
// pointer and are unaffected by the erase.
void releaseIssuance(const std::string& name, const std::shared_ptr<async::CancelContext>& chan) {
  IssuanceWaits& w = issuanceWaits();
  std::lock_guard lock(w.mu);
  chan->Cancel();
  auto it = w.waits.find(name);
  if (it != w.waits.end() && it->second == chan) w.waits.erase(it);
}

std::shared_ptr<const Logger> baseLogger(const Config& cfg) { return cfg.Logger ? cfg.Logger : NopLogger(); }

// An address that cannot be split is logged whole as remote_ip with an empty port, so the entry
// still shows where the connection came from.
std::shared_ptr<const Logger> logWithRemote(std::shared_ptr<const Logger> log, const HelloConn& conn) {
  if (conn.RemoteAddr.empty()) return log;
  auto hp = net::SplitHostPortView(conn.RemoteAddr);
  return WithFields(std::move(log), {{"remote_ip", std::string(hp ? hp->host : std::string_view(conn.RemoteAddr))},
                                     {"remote_port", std::string(hp ? hp->port : std::string_view())}});
}

// Fractions are kept, so 1500 ms gives "1.5". The value is negative for a certificate that has
// already expired.
std::string seconds(std::chrono::nanoseconds d) { return fmt::format("{}", std::chrono::duration<double>(d).count()); }

// Certificate times are compared with the cache's clock, while waits and limits use the steady
// clock. Mixing the two would tie timeouts to a clock that can be set.
Time now(const Config& cfg) { return cfg.certCache->clock().Now(); }

std::vector<LogField> ocspFields(const OCSPResponse& r) {
  return {{"ocsp_status", std::to_string(r.Status)},
          {"this_update", FormatRFC3339Nano(r.ThisUpdate)},
          {"next_update", FormatRFC3339Nano(r.NextUpdate)}};
}

// A certificate without a staple counts as not revoked, as there is no response to say otherwise.
bool revokedByStaple(const Certificate& cert) { return cert.ocsp && cert.ocsp->Status == kOCSPRevoked; }

// The demangled text is allocated with malloc and has to be freed here; free accepts the null
// pointer left by a failed call, in which case the raw name is used.
std::string typeName(const Manager& m) {
  const char* raw = typeid(m).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : raw;
  std::free(demangled);
  return out;
}

// The renewal of one name that a handshake started, in it or behind it.
CertResult renewalStep(const Config& cfg, const Context& ctx, const std::shared_ptr<const Logger>& log,
                       const std::string& name, const std::shared_ptr<async::CancelContext>& chan, const Cert& current) {
  // Permission is asked again because the rules may have changed since the certificate was issued.
  // On refusal the certificate leaves the cache before the waiters are released, so their repeated
  // lookup does not find that entry again.
  if (Error refusal = checkIfCertShouldBeObtained(cfg, ctx, name, true)) {
    {
      auto lock = cfg.certCache->lockForWrite();
      cfg.certCache->removeCertificate(*current);
    }
    releaseIssuance(name, chan);
    log->Error("certificate should not be obtained", {{"error", refusal.message()}});
    return Fail(refusal);
  }
  log->Info("attempting certificate renewal");
  // A result needs some initial state; each branch below replaces this one.
  CertResult out = Fail(Errorf("renewal did not run"));
  // A revoked certificate takes the forceRenew hook instead of the ordinary renewal. The hook is
  // optional, and without it the step ends in an error that callers can recognise by its kind.
  if (revokedByStaple(*current)) {
    if (!cfg.forceRenew) {
      out = Fail(Error::New("forced renewal of a revoked certificate: not implemented", &kErrNotImplemented));
    } else {
      out = cfg.forceRenew(ctx, *log, *current);
    }
  } else if (Error err = cfg.RenewCertAsync(ctx, name, false)) {
    out = Fail(err);
  } else {
    // The renewal call yields just an error or none, so the new certificate has to come from a
    // reload.
    out = cfg.reloadManagedCertificate(ctx, *current);
  }
  // Comes after the reload and on failure too. Released earlier, waiters could repeat their lookup
  // before the reload had finished; not released, they would sit out their whole limit.
  releaseIssuance(name, chan);
  if (!out) log->Error("renewing and reloading certificate", {{"server_name", name}, {"error", out.error().message()}});
  return out;
}

// Step 4 of handshake maintenance: renew or obtain when due.
CertResult renewIfNecessary(const Config& cfg, const Context& ctx, const net::ClientHello& hello,
                            const HelloConn& conn, const Cert& cert, const std::shared_ptr<const Logger>& log) {
  // The checks below read the leaf, so a certificate without one is turned into an error before
  // they run.
  if (!cert->Leaf) {
    return Fail(Errorf(
        "leaf certificate is unexpectedly nil: either the Certificate got replaced by an empty value, or it was not "
        "properly initialized"));
  }
  // When nothing is due the same certificate goes back, so callers can serve whatever a successful
  // result holds.
  if (!cfg.certNeedsRenewal(cert->Leaf.get(), cert->ari, true)) return cert;
  // Renewal builds on resources already in storage. If they are gone, or the certificate has no
  // name to look them up by, a new one is obtained instead. The emptiness test must stay first,
  // since front() on an empty list is undefined.
  if (!cert->Names.empty() && storageHasCertResourcesAnyIssuer(cfg, ctx, cert->Names.front())) {
    return renewDynamicCertificate(cfg, ctx, hello, conn, cert);
  }
  log->Debug("certificate not found on disk; obtaining new certificate");
  return obtainOnDemandCertificate(cfg, ctx, hello, conn);
}

}  // namespace

// Returns a copy, so a caller works with one consistent set of limits even if they are replaced
// meanwhile.
HandshakeTimeLimits handshakeTimeLimits() {
  std::lock_guard lock(limitsMu());
  return limitsValue();
}

void setHandshakeTimeLimitsForTest(HandshakeTimeLimits limits) {
  std::lock_guard lock(limitsMu());
  limitsValue() = limits;
}

// An empty error means permission. With requireOnDemand false, a configuration without on-demand
// still passes any subject that qualifies; with it true, such a configuration is refused outright.
Error checkIfCertShouldBeObtained(const Config& cfg, const Context& ctx, std::string_view name,
                                  bool requireOnDemand) {
  if (requireOnDemand && !cfg.OnDemand) return Errorf("not configured for on-demand certificate issuance");
  if (!SubjectQualifiesForCert(name)) return Errorf("subject name does not qualify for certificate: {}", name);
  if (!cfg.OnDemand) return Error();
  // A decision function replaces the allowlist entirely: once it agrees, the list is not
  // consulted.
  if (cfg.OnDemand->DecisionFunc) {
    if (Error err = cfg.OnDemand->DecisionFunc(ctx, name)) return Wrapf(err, "decision func: {}", err);
    return Error();
  }
  // A missing or empty list restricts nothing. With {a.example} in it, b.example is refused; with
  // no entries, both pass.
  std::shared_ptr<const std::set<std::string>> allow = cfg.OnDemand->hostAllowlist();
  if (allow && !allow->empty() && allow->count(std::string(name)) == 0) {
    return Errorf("certificate for '{}' is not managed", name);
  }
  return Error();
}

// The result is the key for the tables and contexts here, so differing spellings must come out
// equal: " Example.COM " becomes "example.com". The order is the client's server name, the
// configured default, then the local IP. A server name that cannot be converted is an error and
// does not fall through to the default.
Result<std::string> getNameFromClientHello(const Config& cfg, const net::ClientHello& hello, const HelloConn& conn) {
  const std::string sni = ToLowerASCII(TrimSpace(hello.server_name));
  if (!sni.empty()) {
    Result<std::string> ascii = HostToASCII(sni);
    if (!ascii) return Fail(ascii.error());
    if (!ascii->empty()) return ToLowerASCII(*ascii);
  }
  if (!cfg.DefaultServerName.empty()) return normalizedName(cfg.DefaultServerName);
  return localIPFromConn(conn);
}

CertResult loadCertFromStorage(const Config& cfg, const Context& ctx, const std::shared_ptr<const Logger>& logger,
                               const net::ClientHello& hello, const HelloConn& conn) {
  Result<std::string> name = getNameFromClientHello(cfg, hello, conn);
  if (!name) return Fail(name.error());
  CertResult cert = cfg.CacheManagedCertificate(ctx, *name);
  // Only a missing certificate leads to the wildcard attempt. Another storage failure is reported
  // as it is, rather than being hidden by a second lookup.
  if (!cert && cert.error().Is(fs::kNotExist)) {
    // Only the first label: no wider wildcard search.
    const size_t dot = name->find('.');
    // "a.b.example.com" becomes "*.b.example.com", and a name without a dot, such as "localhost",
    // becomes "*".
    const std::string wildcard = dot == std::string::npos ? "*" : "*" + name->substr(dot);
    cert = cfg.CacheManagedCertificate(ctx, wildcard);
  }
  if (!cert) {
    return Fail(Wrapf(cert.error(), "no matching certificate to load for {}: {}", *name, cert.error()));
  }
  const Cert loaded = *cert;
  logger->Debug("loaded certificate from storage", {{"subjects", namesText(loaded->Names)},
                                                    {"managed", loaded->managed ? "true" : "false"},
                                                    {"expiration", FormatRFC3339Nano(expiresAt(loaded->Leaf.get()))},
                                                    {"hash", loaded->hash}});
  // What lies in storage may be stale or due for renewal, so it goes through the same maintenance
  // as a cached certificate before being served.
  CertResult maintained = handshakeMaintenance(cfg, ctx, hello, conn, loaded);
  if (!maintained) {
    logger->Error("maintaining newly-loaded certificate",
                  {{"server_name", *name}, {"error", maintained.error().message()}});
    // As for a cached certificate: one that is still valid is served; an
    // expired one fails the handshake with the reason.
    if (loaded->Expired(now(cfg))) return Fail(maintained.error());
    return loaded;
  }
  // A successful but null result means that maintenance had nothing to put in its place.
  return *maintained ? *maintained : loaded;
}

// Runs one issuance per name at a time. The first handshake registers itself, obtains and loads;
// the others wait and then look up with loadOrObtain false, so a failed issuance does not set off
// a new one from each waiter.
CertResult obtainOnDemandCertificate(const Config& cfg, const Context& ctx, const net::ClientHello& hello,
                                     const HelloConn& conn) {
  std::shared_ptr<const Logger> log = logWithRemote(NamedLogger(baseLogger(cfg), "on_demand"), conn);
  Result<std::string> nameR = getNameFromClientHello(cfg, hello, conn);
  if (!nameR) return Fail(nameR.error());
  const std::string name = *nameR;
  // Maintenance of the certificate just loaded can lead back here. Without this test the handshake
  // would find its own table entry and wait for itself until the limit.
  if (carries(ctx, kOwnIssuanceKey, name)) {
    return Fail(Errorf("certificate for {} is already being obtained by this handshake", name));
  }
  const HandshakeTimeLimits limits = handshakeTimeLimits();

  IssuanceWaits& w = issuanceWaits();
  std::unique_lock lock(w.mu);
  if (auto it = w.waits.find(name); it != w.waits.end()) {
    // The pointer is copied while the lock is held, because the owner may erase the entry as soon
    // as it is released.
    std::shared_ptr<async::CancelContext> chan = it->second;
    lock.unlock();
    log->Debug("new certificate is needed, but is already being obtained; waiting for that issuance to complete",
               {{"subject", name}});
    // True means the owner signalled that it has ended, false that the limit passed first.
    if (chan->WaitFor(limits.waitForOther)) return getCertDuringHandshake(cfg, ctx, hello, conn, false);
    return Fail(Errorf("timed out waiting to obtain certificate for {}", name));
  }
  auto chan = std::make_shared<async::CancelContext>();
  // Registered under the same lock as the search above, so two handshakes cannot both find the
  // name free.
  w.waits[name] = chan;
  lock.unlock();
  log->Info("obtaining new certificate", {{"server_name", name}});

  // One limit covers both the issuance and the load from storage that follows it.
  LimitedContext limited(ctx, limits.obtain);
  async::WithValue own(limited, std::string(kOwnIssuanceKey), withName(ctx, kOwnIssuanceKey, name));
  Error err = cfg.ObtainCertAsync(own, name);
  // Carries the issuance error if there is one; otherwise the load below replaces it.
  CertResult loaded = Fail(err);
  if (!err) {
    loaded = loadCertFromStorage(cfg, own, log, hello, conn);
    if (!loaded) {
      log->Error("loading newly-obtained certificate from storage",
                 {{"server_name", name}, {"error", loaded.error().message()}});
    }
  }
  // After loading: woken waiters find the new certificate in the cache.
  releaseIssuance(name, chan);
  return loaded;
}

// Lets a handshake survive failed maintenance: the error is logged and the current certificate is
// served while it is still valid. Only an expired one turns the failure into a failed handshake.
CertResult optionalMaintenance(const Config& cfg, const Context& ctx, const std::shared_ptr<const Logger>& logger,
                               Cert cert, const net::ClientHello& hello, const HelloConn& conn) {
  CertResult maintained = handshakeMaintenance(cfg, ctx, hello, conn, cert);
  if (maintained) return *maintained ? *maintained : cert;
  logger->Error("renewing certificate on-demand failed",
                {{"subjects", namesText(cert->Names)},
                 {"not_after", FormatRFC3339Nano(expiresAt(cert->Leaf.get()))},
                 {"error", maintained.error().message()}});
  if (cert->Expired(now(cfg))) return Fail(maintained.error());
  return cert;
}

// Works in a fixed order: refresh the staple, start a background refresh of renewal information,
// then renew by force or when due. The certificate is passed by value because the first step may
// swap it for a refreshed copy, and the later steps must judge that copy: a new response that says
// revoked leads to the forced renewal in this same call.
CertResult handshakeMaintenance(const Config& cfg, const Context& ctx, const net::ClientHello& hello,
                                const HelloConn& conn, Cert cert) {
  std::shared_ptr<const Logger> log = WithFields(NamedLogger(baseLogger(cfg), "on_demand"),
                                                 {{"identifiers", namesText(cert->Names)},
                                                  {"server_name", hello.server_name}});
  const Time t = now(cfg);

  // Only an existing staple is refreshed; a certificate without one skips this step.
  if (cert->ocsp && !freshOCSP(*cert->ocsp, t)) {
    log->Debug("OCSP response needs refreshing", ocspFields(*cert->ocsp));
    // Other handshakes may be serving the same object, which is const, so changes go into a copy.
    Certificate copy = *cert;
    Error err = stapleOCSP(ctx, cfg.OCSP, cfg.Storage, copy, "");
    if (err) {
      // Some certificates name no responder, so this case is logged at debug level and not as a
      // warning.
      if (err.Is(kErrNoOCSPServerSpecified)) {
        log->Debug("stapling OCSP", {{"error", err.message()}});
      } else {
        log->Warn("stapling OCSP", {{"error", err.message()}});
      }
    } else if (copy.ocsp) {
      log->Debug("successfully stapled new OCSP response", ocspFields(*copy.ocsp));
    }
    // Must come before the move on the next line, which leaves the copy's contents unspecified.
    cfg.certCache->updateInPlace(copy);
    cert = std::make_shared<const Certificate>(std::move(copy));
  }

  // An expired certificate is left out, as it is due for renewal whatever the renewal information
  // says. The leaf is tested before notAfter reads it.
  if (!cfg.DisableARI && cfg.updateARI && cert->Leaf && cert->ari.NeedsRefresh(t) && t < notAfter(cert->Leaf.get())) {
    // Outlives the handshake: it keeps copies of all it needs.
    auto keep = std::make_shared<const Config>(cfg);
    // The handshake goes on without waiting for this job and decides with the renewal information
    // it already has.
    jobs().Submit(baseLogger(cfg), "", [keep, cert, hello, conn, log]() -> Error {
      BackgroundLimit limit(handshakeTimeLimits().ariBackground);
      Config::ARIUpdate up = keep->updateARI(limit.ctx, *cert, *log);
      if (up.err) log->Error("updating ARI", {{"error", up.err.message()}});
      // Without an updated certificate the existing one is checked. Renewal is judged again here
      // because new information can move it to an earlier time.
      const Cert next = up.updated ? up.updated : cert;
      CertResult renewed = renewIfNecessary(*keep, limit.ctx, hello, conn, next, log);
      if (!renewed) log->Error("renewing certificate based on updated ARI", {{"error", renewed.error().message()}});
      return Error();
    });
  }

  if (certShouldBeForceRenewed(*cert)) {
    // Reads the staple without a null check, so certShouldBeForceRenewed must be true only for a
    // certificate that has one.
    std::vector<LogField> f = ocspFields(*cert->ocsp);
    f.insert(f.begin() + 1, LogField{"revoked_at", FormatRFC3339Nano(cert->ocsp->RevokedAt)});
    log->Warn("on-demand certificate's OCSP status is REVOKED; will try to forcefully renew", f);
    return renewDynamicCertificate(cfg, ctx, hello, conn, cert);
  }
  return renewIfNecessary(cfg, ctx, hello, conn, cert, log);
}

// Decides whether the handshake waits. If the name is already being worked on, an expired or
// revoked certificate waits for the outcome and any other is served as it is. If not, this call
// takes the entry: a certificate five minutes past expiry is renewed while the client waits, and
// one with three days left is served while a job renews it.
CertResult renewDynamicCertificate(const Config& cfg, const Context& ctx, const net::ClientHello& hello,
                                   const HelloConn& conn, Cert current) {
  std::shared_ptr<const Logger> log = logWithRemote(NamedLogger(baseLogger(cfg), "on_demand"), conn);
  Result<std::string> nameR = getNameFromClientHello(cfg, hello, conn);
  if (!nameR) return Fail(nameR.error());
  const std::string name = *nameR;
  // Zero or negative once the certificate has expired.
  const std::chrono::nanoseconds timeLeft = expiresAt(current->Leaf.get()) - now(cfg);
  const bool revoked = revokedByStaple(*current);
  // This handshake's own obtaining just made the certificate: nothing to
  // renew, and nobody else to wait for.
  if (carries(ctx, kOwnIssuanceKey, name)) return current;
  const HandshakeTimeLimits limits = handshakeTimeLimits();

  IssuanceWaits& w = issuanceWaits();
  std::unique_lock lock(w.mu);
  if (auto it = w.waits.find(name); it != w.waits.end()) {
    std::shared_ptr<async::CancelContext> chan = it->second;
    lock.unlock();
    if (timeLeft <= std::chrono::nanoseconds::zero() || revoked) {
      log->Debug("certificate has expired, but is already being renewed; waiting for renewal to complete",
                 {{"subjects", namesText(current->Names)},
                  {"expired", FormatRFC3339Nano(expiresAt(current->Leaf.get()))},
                  {"revoked", revoked ? "true" : "false"}});
      if (chan->WaitFor(limits.waitForOther)) return getCertDuringHandshake(cfg, ctx, hello, conn, false);
      return Fail(Errorf("timed out waiting for certificate renewal of {}", name));
    }
    log->Debug("certificate expires soon but is already being renewed; serving current certificate",
               {{"subjects", namesText(current->Names)}, {"remaining", seconds(timeLeft)}});
    return current;
  }
  // The entry is added under the lock that covered the search. From here on renewalStep owns the
  // release, whether it runs inline or in the job.
  auto chan = std::make_shared<async::CancelContext>();
  w.waits[name] = chan;
  lock.unlock();
  log = WithFields(log, {{"server_name", name},
                         {"subjects", namesText(current->Names)},
                         {"expiration", FormatRFC3339Nano(expiresAt(current->Leaf.get()))},
                         {"remaining", seconds(timeLeft)},
                         {"revoked", revoked ? "true" : "false"}});

  if (timeLeft <= std::chrono::nanoseconds::zero()) {
    LimitedContext limited(ctx, limits.renewExpired);
    // Marks the name as this handshake's own issuance, so that a nested renewal returns the
    // current certificate instead of waiting for the entry just added.
    async::WithValue own(limited, std::string(kOwnIssuanceKey), withName(ctx, kOwnIssuanceKey, name));
    return renewalStep(cfg, own, log, name, chan, current);
  }
  // Still valid: served now, renewed behind the handshake.
  auto keep = std::make_shared<const Config>(cfg);
  // Everything is captured by value and the handshake's context is left out, since both it and the
  // configuration reference may be gone when the job runs. The table entry stays until then, so
  // other handshakes don't submit a second renewal.
  jobs().Submit(baseLogger(cfg), "", [keep, log, name, chan, current]() -> Error {
    BackgroundLimit limit(handshakeTimeLimits().renewBackground);
    (void)renewalStep(*keep, limit.ctx, log, name, chan, current);
    return Error();
  });
  return current;
}

// Has three outcomes: a certificate, a null success when no manager has one, or an error. Managers
// are asked in configured order and the first certificate ends the search.
CertResult getCertFromAnyCertManager(const Config& cfg, const Context& ctx, const net::ClientHello& hello,
                                     const std::shared_ptr<const Logger>& logger) {
  if (!cfg.OnDemand || cfg.OnDemand->Managers.empty()) return Cert();
  std::shared_ptr<const TLSCertificate> got;
  Error lastErr;
  for (size_t i = 0; i < cfg.OnDemand->Managers.size(); ++i) {
    const std::shared_ptr<Manager>& m = cfg.OnDemand->Managers[i];
    Result<std::shared_ptr<const TLSCertificate>> r = m->GetCertificate(ctx, hello);
    if (!r) {
      logger->Error("external certificate manager", {{"sni", hello.server_name},
                                                     {"cert_manager", typeName(*m)},
                                                     {"cert_manager_idx", std::to_string(i)},
                                                     {"error", r.error().message()}});
      lastErr = r.error();
      continue;
    }
    // An answer without error clears an earlier failure, so the last manager asked decides. An
    // error followed by an empty answer ends as "no certificate"; an empty answer followed by an
    // error ends as a failure.
    lastErr = Error();
    if (*r) {
      got = *r;
      break;
    }
  }
  if (!got && lastErr) {
    return Fail(Wrapf(lastErr, "external certificate manager indicated that it is unable to yield certificate: {}",
                      lastErr));
  }
  if (!got) {
    logger->Debug("all external certificate managers yielded no certificates and no errors",
                  {{"sni", hello.server_name}});
    return Cert();
  }
  // The result is not put in the cache here, which is why loadAfterMiss hands it to waiters
  // directly.
  Certificate cert;
  if (Error err = fillCertFromLeaf(cert, *got)) {
    return Fail(Errorf("external certificate manager: {}: filling cert from leaf: {}", hello.server_name, err));
  }
  logger->Debug("using externally-managed certificate",
                {{"sni", hello.server_name},
                 {"names", namesText(cert.Names)},
                 {"expiration", FormatRFC3339Nano(expiresAt(cert.Leaf.get()))}});
  return std::make_shared<const Certificate>(std::move(cert));
}

namespace {

std::vector<LogField> certFields(const Certificate& c) {
  return {{"subjects", namesText(c.Names)},
          {"managed", c.managed ? "true" : "false"},
          {"expiration", FormatRFC3339Nano(expiresAt(c.Leaf.get()))},
          {"hash", c.hash}};
}

std::shared_ptr<const Logger> handshakeLogger(const Config& cfg, const HelloConn& conn) {
  return logWithRemote(NamedLogger(baseLogger(cfg), "handshake"), conn);
}

// Every handshake served from the cache comes here: the logger with the
// remote's fields is made only for an entry that is written.
void logCacheMatch(const Config& cfg, const HelloConn& conn, const Certificate& cert) {
  std::shared_ptr<const Logger> named = NamedLogger(baseLogger(cfg), "handshake");
  if (!named->Enabled(LogLevel::kDebug)) return;
  logWithRemote(std::move(named), conn)->Debug("matched certificate in cache", certFields(cert));
}

// Steps of the lookup after a cache miss, by the loader of the name:
// external managers, the permission check, storage and obtaining, and the
// default certificates. `ctx` carries the name as this handshake's own load.
CertResult loadAfterMiss(const Config& cfg, const Context& ctx, const net::ClientHello& hello, const HelloConn& conn,
                         bool loadOrObtain, const std::string& name, const CacheLookup& hit, certLoadWaiter* mine) {
  std::shared_ptr<const Logger> log = handshakeLogger(cfg, conn);
  // Managers come before the permission check, so a certificate they supply needs no approval by
  // the on-demand rules. An error from them ends the lookup, even if a default certificate would
  // match.
  CertResult external = getCertFromAnyCertManager(cfg, ctx, hello, log);
  if (!external) {
    // Recorded so that waiters fail with the same error instead of asking the managers again. The
    // pointer is null when a nested lookup runs inside its own load.
    if (mine) mine->err = external.error();
    return Fail(external.error());
  }
  if (*external) {
    // Only the managers' outcome is recorded. After any other ending both fields stay empty and
    // each waiter repeats its lookup.
    if (mine) mine->cert = *external;
    return *external;
  }

  // A handshake without any name has nothing to ask permission for.
  if (!name.empty()) {
    if (Error refusal = checkIfCertShouldBeObtained(cfg, ctx, name, false)) {
      return Fail(Wrapf(refusal, "certificate is not allowed for server name {}: {}", name, refusal));
    }
  }

  const double cached = static_cast<double>(cfg.certCache->size());
  int capacity;
  {
    // The options can be changed while handshakes run, so the capacity is copied under their lock.
    auto lock = cfg.certCache->optionsReadLock();
    capacity = cfg.certCache->unsyncedOptions().Capacity;
  }
  // With a capacity of 1000, 900 cached certificates count as nearly full and 899 do not; zero or
  // less never does. A nearly full cache makes storage worth trying without on-demand, since a
  // managed certificate may be stored but not cached.
  const bool nearlyFull = capacity > 0 && cached >= 0.9 * static_cast<double>(capacity);
  if ((cfg.OnDemand || nearlyFull) && loadOrObtain && !name.empty()) {
    CertResult loaded = loadCertFromStorage(cfg, ctx, log, hello, conn);
    if (loaded && *loaded) return *loaded;
    log->Debug("did not load cert from storage",
               {{"server_name", hello.server_name}, {"error", loaded ? "" : loaded.error().message()}});
    if (cfg.OnDemand) return obtainOnDemandCertificate(cfg, ctx, hello, conn);
    // Without on-demand issuance the default certificates still apply.
  }

  // The default was found by the cache lookup at the start but is used only now, so that a
  // certificate for the actual name has precedence.
  if (hit.defaulted) {
    if (log->Enabled(LogLevel::kDebug)) log->Debug("fell back to default certificate", certFields(*hit.cert));
    return hit.cert;
  }
  std::string suites;
  // Suites 4865 and 4866 appear in the log as "[4865 4866]".
  for (uint16_t s : hello.cipher_suites) suites += (suites.empty() ? "" : " ") + std::to_string(s);
  log->Debug("no certificate matching TLS ClientHello",
             {{"server_name", hello.server_name},
              {"remote", conn.RemoteAddr},
              {"identifier", name},
              {"cipher_suites", "[" + suites + "]"},
              {"cert_cache_fill", fmt::format("{}", cached / static_cast<double>(capacity))},
              {"load_or_obtain_if_necessary", loadOrObtain ? "true" : "false"},
              {"on_demand", cfg.OnDemand ? "true" : "false"}});
  return Fail(Error::New(fmt::format("no certificate available for '{}'", name), &kNoCertificateAvailable));
}

// Ends a load: waiters wake and the name can be loaded again.
struct LoadRelease {
  // Both references point at the caller's objects, so the guard must be declared after the name it
  // refers to and be destroyed before it.
  LoadWaiters& lw;
  const std::string& name;
  std::shared_ptr<certLoadWaiter> w;
  ~LoadRelease() {
    // Null when a nested lookup registered nothing; the entry then belongs to an outer call and
    // must stay.
    if (!w) return;
    std::lock_guard lock(lw.mu);
    // Being a destructor, this runs on every return from the lookup, after the result fields were
    // written. Firing and erasing share one lock, so a newcomer either joined before the end or
    // starts a fresh load.
    w->done.Fire();
    auto it = lw.waiters.find(name);
    if (it != lw.waiters.end() && it->second == w) lw.waiters.erase(it);
  }
};

// Whether serving a cached managed certificate of an on-demand
// configuration has work that may wait: a stale or revoked staple, or a
// renewal due. Renewal information is refreshed behind the handshake anyway.
bool maintenanceMayWait(const Config& cfg, const Certificate& cert) {
  // Has to cover each slow step of handshakeMaintenance. A step added there but not here would run
  // on the thread that drives the coroutine and hold up its other work.
  if (cert.ocsp && !freshOCSP(*cert.ocsp, now(cfg))) return true;
  if (certShouldBeForceRenewed(cert)) return true;
  return cert.Leaf && cfg.certNeedsRenewal(cert.Leaf.get(), cert.ari, false);
}

// The threads of handshake work that may wait. Loads after a cache miss
// and maintenance of cached certificates have bounds of their own, apart
// from the process's blocking pool: a handshake for a cached name or a
// validation handshake never queues behind them, nor maintenance behind
// loads. Past a bound, the work of further names queues in order.
struct HandshakePools {
  std::mutex mu;
  async::BlockingPool* loads = nullptr;
  async::BlockingPool* maintenance = nullptr;
};
HandshakePools& handshakePools() {
  static HandshakePools* p = new HandshakePools;
  return *p;
}
// The reference stays valid after the lock is released because pools are not deleted, even when
// the test setter swaps in others.
async::BlockingPool& loadPool() {
  HandshakePools& p = handshakePools();
  std::lock_guard lock(p.mu);
  if (!p.loads) p.loads = new async::BlockingPool(kHandshakeLoadThreads);
  return *p.loads;
}
async::BlockingPool& maintenancePool() {
  HandshakePools& p = handshakePools();
  std::lock_guard lock(p.mu);
  if (!p.maintenance) p.maintenance = new async::BlockingPool(kHandshakeMaintenanceThreads);
  return *p.maintenance;
}

// One maintenance of a cached certificate per name at a time; the other
// handshakes for it await the signal.
struct MaintenanceFlights {
  // The signal carries no result; a waiter learns the outcome by looking in the cache again.
  std::mutex mu;
  std::map<std::string, std::shared_ptr<WaitSignal>> flights;
};
MaintenanceFlights& maintenanceFlights() {
  static MaintenanceFlights* f = new MaintenanceFlights;
  return *f;
}

// The configuration, context, hello and connection are references, so the caller must keep them
// alive until this task has finished, as a caller awaiting it directly does.
async::Task<CertResult> maintainAsync(const Config& cfg, const Context& ctx, const net::ClientHello& hello,
                                      const HelloConn& conn, Cert cert) {
  Result<std::string> nameR = getNameFromClientHello(cfg, hello, conn);
  if (!nameR) co_return Fail(nameR.error());
  const std::string name = *nameR;
  MaintenanceFlights& mf = maintenanceFlights();
  std::shared_ptr<WaitSignal> other, mine;
  {
    // The block ends the lock before any co_await. A coroutine may resume on another thread, and a
    // std::mutex must be unlocked by the thread that locked it.
    std::lock_guard lock(mf.mu);
    if (auto it = mf.flights.find(name); it != mf.flights.end()) {
      other = it->second;
    } else {
      mine = std::make_shared<WaitSignal>();
      mf.flights[name] = mine;
    }
  }
  if (other) {
    // False stands for either a timeout or a cancelled handshake; the checks further down tell
    // them apart.
    const bool fired = co_await other->AsyncWaitFor(handshakeTimeLimits().waitForOther, ctx);
    if (fired) {
      // Passing false takes what the cache now holds without another round of maintenance, so
      // waiters cannot start the work over one after another.
      CertResult again = co_await getCertDuringHandshakeAsync(cfg, ctx, hello, conn, false);
      co_return again;
    }
    if (ctx.Done()) co_return Fail(ctx.Err());
    // After a timeout a certificate that is still valid is served as it is; only an expired one
    // fails the handshake.
    if (cert->Expired(now(cfg))) co_return Fail(Errorf("timed out waiting for certificate renewal of {}", name));
    co_return cert;
  }
  std::shared_ptr<const Logger> onDemandLog = NamedLogger(baseLogger(cfg), "on_demand");
  // Capturing by reference works because the coroutine frame stays suspended, with its locals
  // alive, until Run has delivered the result.
  auto job = [&] { return optionalMaintenance(cfg, ctx, onDemandLog, cert, hello, conn); };
  CertResult out = co_await maintenancePool().Run(job);
  {
    std::lock_guard lock(mf.mu);
    // Fires only once maintenance has returned, so the waiters' new lookup comes after any change
    // it made to the cache.
    mine->Fire();
    auto it = mf.flights.find(name);
    if (it != mf.flights.end() && it->second == mine) mf.flights.erase(it);
  }
  co_return out;
}

}  // namespace

void setHandshakeThreadsForTest(size_t loads, size_t maintenance) {
  HandshakePools& p = handshakePools();
  std::lock_guard lock(p.mu);
  // The old pools may still run jobs: they are left to idle.
  p.loads = new async::BlockingPool(loads);
  p.maintenance = new async::BlockingPool(maintenance);
}

// The blocking form of the lookup. With loadOrObtain false, maintenance, storage and issuance are
// skipped, while external managers and the default certificate still apply; handshakes that waited
// for another one's work come back this way.
CertResult getCertDuringHandshake(const Config& cfg, const Context& ctx, const net::ClientHello& hello,
                                  const HelloConn& conn, bool loadOrObtain) {
  CacheLookup hit = getCertificateFromCache(cfg, hello, conn);
  if (hit.matched) {
    logCacheMatch(cfg, conn, *hit.cert);
    if (hit.cert->managed && cfg.OnDemand && loadOrObtain) {
      return optionalMaintenance(cfg, ctx, NamedLogger(baseLogger(cfg), "on_demand"), hit.cert, hello, conn);
    }
    return hit.cert;
  }

  Result<std::string> nameR = getNameFromClientHello(cfg, hello, conn);
  if (!nameR) return Fail(nameR.error());
  const std::string name = *nameR;

  // One load per name in the process; a re-run inside this handshake's own
  // load passes its own entry by.
  LoadWaiters& lw = handshakeLoadWaiters();
  std::shared_ptr<certLoadWaiter> mine;
  if (!carries(ctx, kOwnLoadsKey, name)) {
    std::unique_lock lock(lw.mu);
    if (auto it = lw.waiters.find(name); it != lw.waiters.end()) {
      std::shared_ptr<certLoadWaiter> other = it->second;
      lock.unlock();
      // Waits in steps of 10 ms up to the limit, so that a cancelled handshake is noticed between
      // steps and does not hold its thread for the whole wait.
      const auto deadline = std::chrono::steady_clock::now() + handshakeTimeLimits().waitForOther;
      for (;;) {
        if (other->done.WaitFor(std::chrono::milliseconds(10))) break;
        if (ctx.Done()) return Fail(ctx.Err());
        if (std::chrono::steady_clock::now() >= deadline) {
          return Fail(Errorf("timed out waiting to load certificate for {}", name));
        }
      }
      if (other->err) return Fail(other->err);
      if (other->cert) return other->cert;
      // The loader left neither error nor certificate, so anything it found should be looked for
      // in the cache.
      return getCertDuringHandshake(cfg, ctx, hello, conn, false);
    }
    mine = std::make_shared<certLoadWaiter>();
    lw.waiters[name] = mine;
  }
  LoadRelease release{lw, name, mine};
  // Everything below sees this name as its own load, so a nested lookup for it does not wait on
  // the entry just registered.
  async::WithValue own(ctx, std::string(kOwnLoadsKey), withName(ctx, kOwnLoadsKey, name));
  return loadAfterMiss(cfg, own, hello, conn, loadOrObtain, name, hit, mine.get());
}

// The coroutine form of the same lookup, which gives slow work to bounded pools. It does not test
// for the handshake's own load, because work inside a load uses the blocking form; calling it with
// such a context would make it wait for itself.
async::Task<CertResult> getCertDuringHandshakeAsync(const Config& cfg, const Context& ctx,
                                                    const net::ClientHello& hello, const HelloConn& conn,
                                                    bool loadOrObtain) {
  CacheLookup hit = getCertificateFromCache(cfg, hello, conn);
  if (hit.matched) {
    logCacheMatch(cfg, conn, *hit.cert);
    if (hit.cert->managed && cfg.OnDemand && loadOrObtain) {
      // Nothing due: served here, without waiting for a thread.
      if (!maintenanceMayWait(cfg, *hit.cert)) {
        // Still called although nothing slow is due, because it may submit the background refresh
        // of renewal information.
        co_return optionalMaintenance(cfg, ctx, NamedLogger(baseLogger(cfg), "on_demand"), hit.cert, hello, conn);
      }
      CertResult maintained = co_await maintainAsync(cfg, ctx, hello, conn, hit.cert);
      co_return maintained;
    }
    co_return hit.cert;
  }

  Result<std::string> nameR = getNameFromClientHello(cfg, hello, conn);
  if (!nameR) co_return Fail(nameR.error());
  const std::string name = *nameR;

  LoadWaiters& lw = handshakeLoadWaiters();
  std::shared_ptr<certLoadWaiter> other, mine;
  {
    // The lock must end before the co_await below, as in maintainAsync.
    std::lock_guard lock(lw.mu);
    if (auto it = lw.waiters.find(name); it != lw.waiters.end()) {
      other = it->second;
    } else {
      mine = std::make_shared<certLoadWaiter>();
      lw.waiters[name] = mine;
    }
  }
  if (other) {
    // The context is passed along, so this wait also ends on cancellation and needs no polling
    // loop like that of the blocking form.
    const bool fired = co_await other->done.AsyncWaitFor(handshakeTimeLimits().waitForOther, ctx);
    if (!fired) {
      if (ctx.Done()) co_return Fail(ctx.Err());
      co_return Fail(Errorf("timed out waiting to load certificate for {}", name));
    }
    if (other->err) co_return Fail(other->err);
    if (other->cert) co_return other->cert;
    CertResult again = co_await getCertDuringHandshakeAsync(cfg, ctx, hello, conn, false);
    co_return again;
  }
  // Lives in the coroutine frame, so it is not triggered by the suspension below but when the
  // coroutine returns, after the job has filled in the shared result.
  LoadRelease release{lw, name, mine};
  async::WithValue own(ctx, std::string(kOwnLoadsKey), withName(ctx, kOwnLoadsKey, name));
  // The job borrows locals of this frame, including the raw pointer owned by mine; they stay alive
  // because the coroutine does not go on until the job has finished.
  auto job = [&] { return loadAfterMiss(cfg, own, hello, conn, loadOrObtain, name, hit, mine.get()); };
  CertResult out = co_await loadPool().Run(job);
  co_return out;
}

}  // namespace orvak::tolvane
