// The maintenance loop of a cache: renewal passes (renewal information,
// reloading what another instance renewed, queueing renewals, dropping
// broken records) and OCSP passes, each on its own timer.
#include <algorithm>
#include <exception>

#include <fmt/format.h>

#include "platform/base/stacktrace.h"
#include "platform/base/time_text.h"
#include "tolvane/cache.h"
#include "tolvane/jobs.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {

namespace {

// Fractions are kept: 1500 ms gives "1.5".
std::string secondsText(std::chrono::nanoseconds d) {
  return fmt::format("{}", std::chrono::duration<double>(d).count());
}

// A periodic timer in the manner of a ticker with room for one tick: ticks
// that fall due while a pass runs collapse into one that fires at once.
struct Ticker {
  std::chrono::steady_clock::time_point next;
  std::chrono::nanoseconds period;
  bool pending = false;

  // Moves next past now in whole periods, which keeps the phase. With a period of 10 and next at
  // 70, a call at 95 gives 25 / 10 + 1 = 3, so next becomes 100 and one pass is pending. The
  // period must not be zero, as it is the divisor.
  void catchUp(std::chrono::steady_clock::time_point now) {
    if (now < next) return;
    pending = true;
    const auto behind = (now - next) / period + 1;
    next += behind * period;
  }
};

// The records of a pass, each certificate at most once.
struct certList {
  std::vector<Certificate> certs;
  // Compares by hash and keeps the first copy; a later record with the same hash is ignored.
  void insert(const Certificate& c) {
    for (const Certificate& have : certs) {
      if (have.hash == c.hash) return;
    }
    certs.push_back(c);
  }
};

// Measured on the cache's clock; the number is negative once the certificate has expired.
std::string remainingText(const Cache& cache, const Certificate& cert) {
  return secondsText(expiresAt(cert.Leaf.get()) - cache.clock().Now());
}

}  // namespace

// Runs the loop and starts it again after an exception. A normal return means the loop was stopped
// and ends here. Counts 0 to 10 are allowed, so the loop runs at most eleven times before
// maintenance ends for good.
void Cache::maintainAssets(int restartCount) {
  std::shared_ptr<const Logger> log =
      WithFields(NamedLogger(logger_, "maintenance"), {{"cache", fmt::format("{}", fmt::ptr(this))}});
  try {
    runMaintenance(restartCount);
    return;
  } catch (const std::exception& e) {
    log->Error("panic", {{"error", e.what()}, {"stack", StackTrace()}});
  } catch (...) {
    log->Error("panic", {{"error", "unknown exception"}, {"stack", StackTrace()}});
  }
  // Outside the try block, so the exception has been handled and released before the next run
  // begins.
  if (restartCount < 10) maintainAssets(restartCount + 1);
}

void Cache::runMaintenance(int restartCount) {
  (void)restartCount;
  std::shared_ptr<const Logger> log =
      WithFields(NamedLogger(logger_, "maintenance"), {{"cache", fmt::format("{}", fmt::ptr(this))}});
  const auto start = timers_->Now();
  Ticker renew, ocsp;
  {
    // The intervals are read once per run: changed options take effect only when the loop is
    // started again. The first ticks lie one full period after the start, so no pass runs at once.
    std::shared_lock lock(optionsMu_);
    renew = Ticker{start + options_.RenewCheckInterval, options_.RenewCheckInterval};
    ocsp = Ticker{start + options_.OCSPCheckInterval, options_.OCSPCheckInterval};
  }
  log->Info("started background certificate maintenance");

  // Ends with this invocation, crash or not, so the renewal jobs it queued
  // stop retrying.
  auto passCtx = std::make_shared<async::CancelContext>();
  {
    // Storing the context and testing stopped_ happen under one lock, so a stop recorded before
    // this context was stored still cancels it.
    std::lock_guard lock(stopMu_);
    passCtx_ = passCtx;
    if (stopped_) passCtx->Cancel();
  }
  // A destructor does this because a pass may throw: unwinding then cancels the context before
  // maintainAssets starts another run.
  struct CancelOnExit {
    async::CancelContext& c;
    ~CancelOnExit() { c.Cancel(); }
  } cancel{*passCtx};

  for (;;) {
    if (stopping()) break;
    const auto now = timers_->Now();
    renew.catchUp(now);
    ocsp.catchUp(now);
    // OCSP goes first when both are due. Each pass ends in continue, so the stop flag and the
    // clock are read again before the next one; a pending renewal keeps its flag and runs on the
    // following turn.
    if (ocsp.pending) {
      ocsp.pending = false;
      if (beforePass_) beforePass_("ocsp", *passCtx);
      updateOCSPStaples(*passCtx);
      continue;
    }
    if (renew.pending) {
      renew.pending = false;
      if (beforePass_) beforePass_("renew", *passCtx);
      if (Error err = RenewManagedCertificates(passCtx)) {
        log->Error("renewing managed certificates", {{"error", err.message()}});
      }
      continue;
    }
    // After catchUp both times lie after now, so the wait is positive. Sleep returns true when the
    // stop signal ended it.
    const auto wake = std::min(renew.next, ocsp.next);
    if (timers_->Sleep(stopSignal_, wake - now)) break;
  }
  log->Info("stopped background certificate maintenance");
}

// Sorts the cached records into queues under a shared lock, then works through the queues without
// it. The queues hold copies, so later changes to the cache do not touch them. Failures for single
// certificates are logged and the others go on; the returned error is empty.
Error Cache::RenewManagedCertificates(std::shared_ptr<const Context> ctxp) {
  const Context& ctx = *ctxp;
  std::shared_ptr<const Logger> log = NamedLogger(logger_, "maintenance");
  std::unordered_map<std::string, std::shared_ptr<Config>> configs;
  certList renewQueue, ariQueue;
  std::vector<Certificate> reloadQueue, deleteQueue;

  {
    std::shared_lock lock(mu_);
    for (const auto& [key, rec] : cache_) {
      if (!rec->managed) continue;
      if (rec->Names.empty()) {
        log->Warn("certificate has no names; removing from cache", {{"cert_key", key}});
        deleteQueue.push_back(*rec);
        continue;
      }
      Result<std::shared_ptr<Config>> cfg = getConfig(*rec);
      if (!cfg) {
        log->Error("unable to get configuration to manage certificate; unable to renew",
                   {{"identifiers", namesText(rec->Names)}, {"error", cfg.error().message()}});
        continue;
      }
      if ((*cfg)->OnDemand) continue;
      // Independent of the expiry check below: one record can be in both queues, and the hash
      // check in renewQueue keeps it from being queued twice.
      if (!(*cfg)->DisableARI && rec->ari.NeedsRefresh(clock_->Now())) {
        // The later steps look the configuration up by hash with operator[], which would yield a
        // null pointer for a hash not recorded here.
        configs[rec->hash] = *cfg;
        ariQueue.certs.push_back(*rec);
      }
      if (rec->NeedsRenewal(**cfg)) {
        configs[rec->hash] = *cfg;
        // Storage decides between the queues: a stored certificate that is not due only needs a
        // reload, one that is due needs a renewal. If storage can't be read, the certificate is
        // renewed, so an unreadable copy does not hold renewal back.
        Result<bool> storedDue = (*cfg)->managedCertInStorageNeedsRenewal(ctx, *rec);
        if (!storedDue) {
          log->Warn("error while checking if stored certificate is also expiring soon",
                    {{"identifiers", namesText(rec->Names)}, {"error", storedDue.error().message()}});
          renewQueue.insert(*rec);
        } else if (!*storedDue) {
          reloadQueue.push_back(*rec);
        } else {
          renewQueue.insert(*rec);
        }
      }
    }
  }

  for (const Certificate& cert : ariQueue.certs) {
    const std::shared_ptr<Config>& cfg = configs[cert.hash];
    if (!cfg->updateARI) continue;
    Config::ARIUpdate up = cfg->updateARI(ctx, cert, *log);
    if (up.err) log->Error("updating ARI", {{"error", up.err.message()}});
    // Only changed renewal information can add a certificate here, and only if it is now due. The
    // updated record must keep its hash, because the configuration is found by it when the renewal
    // is queued.
    if (up.changed && up.updated && cfg->certNeedsRenewal(up.updated->Leaf.get(), up.updated->ari, true)) {
      renewQueue.insert(*up.updated);
    }
  }

  for (const Certificate& cert : reloadQueue) {
    log->Info("certificate expires soon, but is already renewed in storage; reloading stored certificate",
              {{"identifiers", namesText(cert.Names)}, {"remaining", remainingText(*this, cert)}});
    Result<std::shared_ptr<const Certificate>> reloaded = configs[cert.hash]->reloadManagedCertificate(ctx, cert);
    if (!reloaded) {
      log->Error("loading renewed certificate",
                 {{"identifiers", namesText(cert.Names)}, {"error", reloaded.error().message()}});
    }
  }

  for (const Certificate& cert : renewQueue.certs) queueRenewalTask(ctxp, cert, configs[cert.hash]);

  if (!deleteQueue.empty()) {
    // Removal changes the cache, so it needs the exclusive lock and could not be done while
    // iterating under the shared one.
    std::unique_lock lock(mu_);
    for (const Certificate& cert : deleteQueue) removeCertificate(cert);
  }
  return Error();
}

// Names must not be empty, since the first one names the job; the pass sets nameless records aside
// beforehand. The log line comes before Submit, so a second pass during a running renewal logs it
// again although no second job starts.
void Cache::queueRenewalTask(std::shared_ptr<const Context> ctx, const Certificate& oldCert,
                             std::shared_ptr<Config> cfg) {
  std::shared_ptr<const Logger> log = NamedLogger(logger_, "maintenance");
  log->Info("certificate expires soon; queuing for renewal",
            {{"identifiers", namesText(oldCert.Names)}, {"remaining", remainingText(*this, oldCert)}});
  const std::string renewName = oldCert.Names.front();
  std::shared_ptr<const Logger> cfgLog = cfg->Logger ? cfg->Logger : NopLogger();
  // The job keeps the configuration, and through it the cache.
  jobs().Submit(cfgLog, "renew_" + renewName, [ctx, oldCert, cfg, log, renewName]() -> Error {
    // The lambda holds the context by shared pointer, because the job may still run after the pass
    // that queued it has returned.
    const Context* jobCtx = ctx.get();
    log->Info("attempting certificate renewal",
              {{"identifiers", namesText(oldCert.Names)}, {"remaining", remainingText(*cfg->certCache, oldCert)}});
    if (Error err = cfg->RenewCertAsync(*jobCtx, renewName, false)) {
      return Wrapf(err, "{} {}", namesText(oldCert.Names), err);
    }
    Result<std::shared_ptr<const Certificate>> reloaded = cfg->reloadManagedCertificate(*jobCtx, oldCert);
    // By now the renewal itself has succeeded. A retry would start the lambda from the top and
    // renew again, so a failed reload is marked as not to be retried, unlike a failed renewal
    // above.
    if (!reloaded) return ErrNoRetry(Errorf("{} {}", namesText(oldCert.Names), reloaded.error()));
    return Error();
  });
}

}  // namespace orvak::tolvane
