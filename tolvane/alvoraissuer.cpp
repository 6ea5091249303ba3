#include "tolvane/alvoraissuer.h"

#include <functional>
#include <map>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/async/runtime.h"
#include "platform/http/handler.h"
#include "platform/http/url.h"
#include "platform/json/value.h"
#include "platform/net/addr.h"
#include "tolvane/csr.h"
#include "tolvane/dns01.h"
#include "tolvane/keys.h"
#include "tolvane/resource.h"
#include "tolvane/solvers.h"
#include "tolvane/storage.h"

namespace orvak::tolvane {

namespace {

constexpr std::string_view kStatusIssued = "issued";
constexpr std::string_view kStatusPendingValidation = "pending_validation";
constexpr std::chrono::nanoseconds kDefaultPollInterval = std::chrono::seconds(5);

class validationHandler final : public http::Handler {
 public:
  validationHandler(std::shared_ptr<const AlvoraIssuer> iss, std::shared_ptr<http::Handler> next)
      : iss_(std::move(iss)), next_(std::move(next)) {}

  http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    const bool answered = co_await iss_->HandleAlvoraHTTPValidation(w, r);
    if (answered) co_return Error();
    co_return co_await next_->ServeHTTP(w, r);
  }

 private:
  std::shared_ptr<const AlvoraIssuer> iss_;
  std::shared_ptr<http::Handler> next_;
};

}  // namespace

std::shared_ptr<const tolvane::Logger> AlvoraIssuer::logger() const { return Logger ? Logger : NopLogger(); }

alvora::Client AlvoraIssuer::getClient() const { return alvora::Client{APIKey, BaseURL, nullptr}; }

int AlvoraIssuer::getHTTPPort() const {
  if (AltHTTPPort > 0) return AltHTTPPort;
  if (StandardHTTPPort() > 0) return StandardHTTPPort();
  return 80;
}

Result<std::shared_ptr<IssuedCertificate>> AlvoraIssuer::Issue(const Context& ctx,
                                                               const std::shared_ptr<X509_REQ>& csr) {
  auto request = parseCSR(csr.get());
  if (!request) return Fail(request.error());
  const std::vector<std::string> names = namesFromCSR(**request);
  if (names.empty()) return Fail(Errorf("no identifiers on CSR"));

  std::shared_ptr<const tolvane::Logger> log =
      WithFields(logger(), {{"identifiers", fmt::format("{}", fmt::join(names, ","))}});
  log->Info("creating certificate");
  const alvora::Client client = getClient();
  auto created = client.CreateCertificate(ctx, **request, ValidityDays);
  if (!created) return Fail(Wrapf(created.error(), "creating certificate: {}", created.error()));
  alvora::CertificateObject cert = std::move(*created);
  const std::string certID = cert.ID;
  log = WithFields(log, {{"cert_id", certID}});
  log->Info("created certificate");

  // From here on a failure may leave an unusable certificate at the CA; the
  // failures that do set `cancel`. Clean-ups run newest first.
  bool cancel = false;
  std::vector<std::function<void()>> cleanups;
  const async::WithoutCancel detached(ctx);

  auto issue = [&]() -> Result<std::shared_ptr<IssuedCertificate>> {
    alvora::VerificationMethod method;
    if (CNAMEValidation) {
      method = std::string(alvora::kVerificationCNAMECSRHash);
      log = WithFields(log, {{"verification_method", method}});
      std::vector<std::pair<std::string, zoneRecord>> made;
      if (cert.Validation) {
        for (const auto& [domain, obj] : cert.Validation->OtherMethods) {
          auto rec = CNAMEValidation->createRecord(ctx, obj.CnameValidationP1, "CNAME", obj.CnameValidationP2 + ".");
          if (!rec) return Fail(Wrapf(rec.error(), "creating CNAME record: {}", rec.error()));
          cleanups.push_back([this, log, domain = domain, zrec = *rec, &detached] {
            if (Error err = CNAMEValidation->cleanUpRecord(detached, zrec)) {
              log->Warn("cleaning up temporary validation record failed",
                        {{"dns_name", domain}, {"error", err.message()}});
            }
          });
          made.emplace_back(domain, std::move(*rec));
        }
      }
      // A record not yet visible is left for the CA to judge.
      for (const auto& [domain, zrec] : made) {
        if (Error err = CNAMEValidation->wait(ctx, zrec)) {
          log->Warn("failed CNAME record propagation check", {{"domain", domain}, {"error", err.message()}});
        }
      }
    } else {
      method = std::string(alvora::kVerificationHTTPCSRHash);
      log = WithFields(log, {{"verification_method", method}});
      std::shared_ptr<bexor::Solver> solver = std::make_shared<httpSolver>(
          HTTPValidationHandler(notFoundHandler()), net::JoinHostPort(ListenHost, std::to_string(getHTTPPort())));
      if (Storage) solver = std::make_shared<distributedSolver>(Storage, std::string(kAlvoraIssuerKey), solver);
      bexor::acme::Challenge record;
      record.Identifier.Value = names.front();
      if (cert.Validation) {
        if (auto it = cert.Validation->OtherMethods.find(names.front()); it != cert.Validation->OtherMethods.end()) {
          record.URL = it->second.FileValidationURLHTTP;
          record.Token = fmt::format("{}", fmt::join(it->second.FileValidationContent, "\n"));
        }
      }
      if (Error err = solver->Present(ctx, record)) {
        // A record stored before the listener failed must not stay behind.
        if (Storage) (void)Storage->Delete(detached, challengeTokensKey(kAlvoraIssuerKey, names.front()));
        cancel = true;
        return Fail(Wrapf(err, "presenting validation file for verification: {}", err));
      }
      cleanups.push_back([solver, record, log, &detached] {
        if (Error err = solver->CleanUp(detached, record)) {
          log->Warn("cleaning up validation file failed", {{"error", err.message()}});
        }
      });
    }

    log->Info("validating identifiers");
    auto verified = client.VerifyIdentifiers(ctx, certID, method, {});
    if (!verified) {
      cancel = true;
      return Fail(Wrapf(verified.error(), "verifying identifiers: {}", verified.error()));
    }
    cert = std::move(*verified);
    if (cert.Status == kStatusIssued) {
      log->Info("validations succeeded; downloading certificate bundle");
    } else if (cert.Status == kStatusPendingValidation) {
      log->Info("validations initiated; waiting for certificate to be issued");
      auto waited = waitForCertToBeIssued(ctx, client, cert);
      if (!waited) {
        cancel = true;
        return Fail(Wrapf(waited.error(), "waiting for certificate to be issued: {}", waited.error()));
      }
      cert = std::move(*waited);
    } else {
      return Fail(Errorf("unexpected certificate status: {}", cert.Status));
    }

    auto bundle = client.DownloadCertificate(ctx, certID, false);
    if (!bundle) {
      cancel = true;
      return Fail(Wrapf(bundle.error(), "downloading certificate: {}", bundle.error()));
    }
    log->Info("successfully downloaded issued certificate");
    auto meta = json::Marshal(cert);
    if (!meta) return Fail(meta.error());
    auto value = json::Parse(*meta);
    if (!value) return Fail(value.error());
    auto out = std::make_shared<IssuedCertificate>();
    out->Certificate = bundle->CertificateCrt + bundle->CABundleCrt;
    out->Metadata = std::move(*value);
    return out;
  };

  Result<std::shared_ptr<IssuedCertificate>> result = issue();
  for (auto it = cleanups.rbegin(); it != cleanups.rend(); ++it) (*it)();
  if (!result && cancel) {
    // Also when the caller's context ended: the certificate must not stay
    // pending at the CA.
    if (Error err = client.CancelCertificate(detached, certID)) {
      log->Error("unable to cancel certificate", {{"error", err.message()}});
    } else {
      log->Info("canceled certificate");
    }
  }
  return result;
}

Result<alvora::CertificateObject> AlvoraIssuer::waitForCertToBeIssued(const Context& ctx,
                                                                      const alvora::Client& client,
                                                                      alvora::CertificateObject cert) const {
  const std::chrono::nanoseconds interval = PollInterval > std::chrono::nanoseconds(0) ? PollInterval
                                                                                        : kDefaultPollInterval;
  auto next = std::chrono::steady_clock::now() + interval;
  for (;;) {
    const auto left = next - std::chrono::steady_clock::now();
    if (ctx.WaitFor(left > std::chrono::nanoseconds(0) ? left : std::chrono::nanoseconds(0)) || ctx.Done()) {
      return Fail(ctx.Err());
    }
    next += interval;
    auto got = client.GetCertificate(ctx, cert.ID);
    if (!got) return Fail(got.error());
    cert = std::move(*got);
    if (cert.Status == kStatusIssued) return cert;
    if (cert.Status != kStatusPendingValidation) return Fail(Errorf("unexpected certificate status: {}", cert.Status));
  }
}

Error AlvoraIssuer::Revoke(const Context& ctx, const CertificateResource& cert, int reason) {
  static const std::map<int, std::string_view> kReasons = {
      {0, "unspecified"},        {1, "keyCompromise"},        {3, "affiliationChanged"},
      {4, "Superseded"},         {5, "cessationOfOperation"},
  };
  auto it = kReasons.find(reason);
  if (it == kReasons.end()) return Errorf("unsupported reason: {}", reason);
  alvora::CertificateObject obj;
  if (Error err = json::Unmarshal(cert.IssuerData, obj, json::DecodeOptions{.disallow_unknown_fields = false})) {
    return err;
  }
  return getClient().RevokeCertificate(ctx, obj.ID, it->second);
}

std::shared_ptr<http::Handler> AlvoraIssuer::HTTPValidationHandler(std::shared_ptr<http::Handler> next) const {
  // A copy: the listener may outlive this issuer's configuration.
  return std::make_shared<validationHandler>(std::make_shared<const AlvoraIssuer>(*this), std::move(next));
}

bool LooksLikeAlvoraHTTPValidation(const http::Request& r) {
  return r.method == "GET" && r.url.path.starts_with("/.well-known/pki-validation/");
}

async::Task<bool> AlvoraIssuer::HandleAlvoraHTTPValidation(http::ResponseWriter& w, http::Request& r) const {
  if (!LooksLikeAlvoraHTTPValidation(r)) co_return false;
  co_return co_await distributedHTTPValidationAnswer(w, r);
}

async::Task<bool> AlvoraIssuer::distributedHTTPValidationAnswer(http::ResponseWriter& w, http::Request& r) const {
  std::string host = r.host;
  if (auto hp = net::SplitHostPort(r.host)) host = hp->host;
  // Storage reads block: not on the connection's worker.
  Result<std::pair<bexor::acme::Challenge, bool>> info =
      co_await async::Blocking().Run([&] { return getDistributedValidationInfo(BackgroundContext(), host); });
  if (!info) {
    logger()->Warn("looking up info for HTTP validation", {{"host", host},
                                                           {"remote_addr", r.remote_addr},
                                                           {"user_agent", std::string(r.header.Get("User-Agent"))},
                                                           {"error", info.error().message()}});
    co_return false;
  }
  co_return co_await answerHTTPValidation(*logger(), w, r, info->first, info->second);
}

Result<std::pair<bexor::acme::Challenge, bool>> AlvoraIssuer::getDistributedValidationInfo(
    const Context& ctx, std::string_view identifier) const {
  if (!Storage) return std::pair{bexor::acme::Challenge{}, false};
  const std::string key = challengeTokensKey(kAlvoraIssuerKey, identifier);
  Result<std::string> loaded = Storage->Load(ctx, key);
  if (!loaded) return Fail(Errorf("opening distributed challenge token file {}: {}", key, loaded.error()));
  if (loaded->empty()) return Fail(Errorf("no information found to solve challenge for identifier: {}", identifier));
  bexor::acme::Challenge record;
  if (Error err = json::Unmarshal(*loaded, record, json::DecodeOptions{.disallow_unknown_fields = false})) {
    return Fail(Errorf("decoding HTTP validation token file {} (corrupted?): {}", key, err));
  }
  return std::pair{std::move(record), true};
}

async::Task<bool> answerHTTPValidation(const Logger& logger, http::ResponseWriter& w, http::Request& r,
                                       const bexor::acme::Challenge& record, bool distributed) {
  Result<http::URL> url = http::ParseURL(record.URL);
  if (!url) {
    logger.Error("got invalid URL from CA", {{"file_validation_url", record.URL}, {"error", url.error().message()}});
    w.WriteHeader(500);
    co_return true;
  }
  if (r.url.path != url->path) {
    w.WriteHeader(404);
    co_return true;
  }
  w.Header().Add("Content-Type", "text/plain");
  closeAfterResponse(w, r);
  w.WriteHeader(200);
  co_await w.Write(record.Token);
  logger.Info("served HTTP validation credential", {{"validation_path", record.URL},
                                                    {"challenge", "http-01"},
                                                    {"remote", r.remote_addr},
                                                    {"distributed", distributed ? "true" : "false"}});
  co_return true;
}

}  // namespace orvak::tolvane
