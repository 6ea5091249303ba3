/*
 * Builds the table of challenge solvers for an ACME client and answers http-01 requests for an
 * issuer. HTTPChallengeHandler wraps a next handler, and each request goes to HandleHTTPChallenge
 * first. That looks for the challenge in this process's registry, then through the configuration,
 * and, with distributed solving off, may fall back to an answer made from the issuer's own
 * account. A result of false means that the request is left to the next handler. The http-01
 * solver built here uses the same hand-off with a 404 handler behind it.
 */
#include "tolvane/solvers.h"

#include <algorithm>
#include <string>

#include "platform/async/runtime.h"
#include "platform/http/handler.h"
#include "platform/net/addr.h"
#include "tolvane/acmeissuer.h"

namespace orvak::tolvane {

namespace acme = bexor::acme;

// ---- the solver table of a client ----

Result<std::map<std::string, std::shared_ptr<bexor::Solver>>> ChallengeSolvers(
    const ACMEIssuer& iss, const ChallengeSolverSettings& settings) {
  std::map<std::string, std::shared_ptr<bexor::Solver>> solvers;
  // A DNS solver excludes the others: even with HTTP01 and TLSALPN01 set, the table then holds
  // dns-01 alone.
  if (settings.DNS01Solver) {
    solvers["dns-01"] = settings.DNS01Solver;
  } else {
    std::shared_ptr<const Config> cfg = iss.configRef();
    // Puts the storage layer around a solver when distributed solving is on and returns the solver
    // unchanged otherwise. Storage is demanded only in the first case, so a plain http-01 solver
    // can be built without a configuration.
    auto distribute = [&](std::shared_ptr<bexor::Solver> s) -> Result<std::shared_ptr<bexor::Solver>> {
      if (!settings.Distributed) return s;
      if (!cfg || !cfg->Storage) return Fail(Errorf("distributed solving needs the configuration's storage"));
      return std::shared_ptr<bexor::Solver>(
          std::make_shared<distributedSolver>(cfg->Storage, settings.StoragePrefix, std::move(s)));
    };
    if (settings.HTTP01) {
      auto s = distribute(std::make_shared<httpSolver>(iss.HTTPChallengeHandler(notFoundHandler()),
                                                       settings.HTTPAddress));
      if (!s) return Fail(s.error());
      solvers["http-01"] = *s;
    }
    if (settings.TLSALPN01) {
      // Unlike http-01, this solver takes the configuration itself, so it is required even without
      // distributed solving.
      if (!cfg) return Fail(Errorf("tls-alpn-01 solver without a configuration"));
      auto s = distribute(std::make_shared<tlsALPNSolver>(cfg, settings.TLSALPNAddress));
      if (!s) return Fail(s.error());
      solvers["tls-alpn-01"] = *s;
    }
  }
  // The wrapper goes on last and is therefore the outermost layer, as in wrapper, distributed,
  // http. Each map entry is moved into its wrapper and then replaced by it.
  for (auto& [type, solver] : solvers) solver = std::make_shared<solverWrapper>(std::move(solver));
  return solvers;
}

namespace {

// Answers an unknown token with this issuer's account: without distributed
// solving, another instance may have started the challenge with the same
// account. Writes nothing for a token outside the token alphabet.
async::Task<Error> solveHTTPChallengeBlindly(const ACMEIssuer& iss, const Logger& logger, http::ResponseWriter& w,
                                             http::Request& r) {
  const std::string& path = r.url.path;
  // Takes what follows the last slash: "/.well-known/acme-challenge/abc" gives "abc". Without a
  // slash, npos + 1 wraps to 0 and the whole path is taken.
  const std::string token = path.substr(path.rfind('/') + 1);
  if (!isChallengeTokenText(token)) co_return Error();
  // Run on the blocking pool to keep the connection's worker free. Capturing by reference works
  // because this coroutine, and with it the references, waits until the call is done.
  Result<acme::Account> account =
      co_await async::Blocking().Run([&] { return iss.getAccountToUse(BackgroundContext(), iss.CA); });
  if (!account) co_return Errorf("getting an account to use: {}", account.error());
  Result<std::string> thumbprint = account->Thumbprint();
  if (!thumbprint) co_return Errorf("could not encode account thumbprint: {}", thumbprint.error());
  // Headers have to be set before WriteHeader, and so does closeAfterResponse, which works on the
  // same response.
  w.Header().Add("Content-Type", "text/plain");
  closeAfterResponse(w, r);
  w.WriteHeader(200);
  // The body is the ACME key authorization: the token, a dot and the thumbprint of the account
  // key.
  co_await w.Write(token + "." + *thumbprint);
  logger.Info("served key authentication", {{"identifier", std::string(hostOnly(r.host))},
                                            {"challenge", "http-01"},
                                            {"remote", r.remote_addr},
                                            {"distributed", "false"},
                                            {"blind", "true"},
                                            {"ca", iss.CA}});
  co_return Error();
}

// A path a blind answer may take: "/.well-known/acme-challenge/<token>".
bool blindCandidate(const http::Request& r) {
  const std::string& path = r.url.path;
  if (r.method != "GET" || !path.starts_with("/.well-known/acme-challenge")) return false;
  // The prefix has two slashes and the one before the token is the third.
  // "/.well-known/acme-challenge/x/y" has four and is refused, although "y" alone would pass as a
  // token.
  if (std::count(path.begin(), path.end(), '/') != 3) return false;
  return isChallengeTokenText(std::string_view(path).substr(path.rfind('/') + 1));
}

// Offers each request to the issuer and calls the next handler only when the issuer returns false,
// so two handlers do not both answer one request.
class challengeHandler final : public http::Handler {
 public:
  challengeHandler(std::shared_ptr<const ACMEIssuer> iss, std::shared_ptr<http::Handler> next)
      : iss_(std::move(iss)), next_(std::move(next)) {}

  http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const bool answered = co_await iss_->HandleHTTPChallenge(w, r);
    if (answered) co_return Error();
    co_return co_await next_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<const ACMEIssuer> iss_;
  std::shared_ptr<http::Handler> next_;
};

}  // namespace

// The handler keeps the settings as they are at this call. A later change to a field such as
// DisableHTTPChallenge on the original issuer does not reach it.
std::shared_ptr<http::Handler> ACMEIssuer::HTTPChallengeHandler(std::shared_ptr<http::Handler> next) const {
  // A copy: a challenge server may outlive the configuration of the issuer
  // that opened it while other issuers' challenges still use it.
  return std::make_shared<challengeHandler>(std::make_shared<const ACMEIssuer>(*this), std::move(next));
}

async::Task<bool> ACMEIssuer::HandleHTTPChallenge(http::ResponseWriter& w, http::Request& r) const {
  if (DisableHTTPChallenge) co_return false;
  if (!LooksLikeHTTPChallenge(r)) co_return false;
  const std::string host(hostOnly(r.host));
  std::shared_ptr<const tolvane::Logger> log = logger();
  // The issuer holds its configuration weakly. This strong pointer keeps it alive across the
  // suspended storage read below.
  std::shared_ptr<const Config> cfg = config.lock();
  // This error stands when the registry has no entry and the configuration is gone. It then ends
  // up in the warning below.
  Result<std::pair<Challenge, bool>> info = Fail(Errorf("no configuration for the issuer"));
  // The registry is asked first, as that needs no storage access. The host has lost its port but
  // keeps its case, and the false in the pair marks the challenge as not distributed.
  if (std::optional<Challenge> found = GetACMEChallenge(host)) {
    info = std::pair{std::move(*found), false};
  } else if (cfg) {
    const bool distributed = !DisableDistributedSolvers;
    // Storage reads block: not on the connection's worker.
    info = co_await async::Blocking().Run(
        [&] { return cfg->getACMEChallengeInfo(BackgroundContext(), host, distributed); });
  }
  // Once a challenge is found for the host, its result is final. A token that does not match is
  // not answered blindly; the request goes on to the next handler.
  if (info) co_return co_await solveHTTPChallenge(*log, w, r, info->first, info->second);
  if (DisableDistributedSolvers && blindCandidate(r)) {
    const Error err = co_await solveHTTPChallengeBlindly(*this, *log, w, r);
    if (err) {
      log->Error("solving http-01 challenge blindly", {{"identifier", host}, {"error", err.message()}});
    }
    co_return true;
  }
  // Reached only when the lookup failed and no blind answer was due. The request may be meant for
  // the next handler, so this is a warning and not an error.
  log->Warn("looking up info for HTTP challenge", {{"uri", r.request_uri},
                                                   {"identifier", host},
                                                   {"remote_addr", r.remote_addr},
                                                   {"user_agent", std::string(r.header.Get("User-Agent"))},
                                                   {"error", info.error().message()}});
  co_return false;
}

}  // namespace orvak::tolvane
