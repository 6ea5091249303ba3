// The certificate manager's issuer for the commercial CA: certificates come
// through its REST API, with control of the names proven by an HTTP file
// the CA fetches or by CNAME records, and the CA's file requests answered
// here and, through storage, by every process sharing it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <openssl/x509.h>

#include "alvora/client.h"
#include "bexor/acme/resources.h"
#include "platform/async/task.h"
#include "platform/base/error.h"
#include "tolvane/certmanager.h"
#include "tolvane/logger.h"

namespace orvak::http {
class Handler;
class ResponseWriter;
struct Request;
}  // namespace orvak::http

namespace orvak::tolvane {

class DNSManager;
class Storage;

inline constexpr std::string_view kAlvoraIssuerKey = "alvora";

// Holds settings only: one issuer serves concurrent issuances.
class AlvoraIssuer final : public Issuer, public Revoker {
 public:
  std::string APIKey;
  std::shared_ptr<tolvane::Storage> Storage;  // none: validation records are not shared
  int ValidityDays = 0;
  std::string ListenHost;  // empty: all interfaces
  int AltHTTPPort = 0;
  std::shared_ptr<DNSManager> CNAMEValidation;  // set: CNAME validation; none: HTTP file
  std::chrono::nanoseconds PollInterval{0};     // 0: 5 s
  std::shared_ptr<const tolvane::Logger> Logger;
  // The API's base URL; empty: the client's default. Tests point it at a
  // fake.
  std::string BaseURL;

  Result<std::shared_ptr<IssuedCertificate>> Issue(const Context& ctx, const std::shared_ptr<X509_REQ>& csr) override;
  Error Revoke(const Context& ctx, const CertificateResource& cert, int reason) override;
  std::string IssuerKey() const override { return std::string(kAlvoraIssuerKey); }

  // Answers the CA's file requests and passes every other request to next.
  std::shared_ptr<http::Handler> HTTPValidationHandler(std::shared_ptr<http::Handler> next) const;
  // True when the request was a file request and was answered.
  async::Task<bool> HandleAlvoraHTTPValidation(http::ResponseWriter& w, http::Request& r) const;

  // ---- the issuer's own machinery, public for its tests
  alvora::Client getClient() const;
  int getHTTPPort() const;
  Result<alvora::CertificateObject> waitForCertToBeIssued(const Context& ctx, const alvora::Client& client,
                                                          alvora::CertificateObject cert) const;
  // The stored record of `identifier`: found false without storage.
  Result<std::pair<bexor::acme::Challenge, bool>> getDistributedValidationInfo(const Context& ctx,
                                                                               std::string_view identifier) const;
  async::Task<bool> distributedHTTPValidationAnswer(http::ResponseWriter& w, http::Request& r) const;

 private:
  std::shared_ptr<const tolvane::Logger> logger() const;
};

// A GET of a path under "/.well-known/pki-validation/".
bool LooksLikeAlvoraHTTPValidation(const http::Request& r);

// Answers with the record's file when the request asks for its path, else
// 404; true either way.
async::Task<bool> answerHTTPValidation(const Logger& logger, http::ResponseWriter& w, http::Request& r,
                                       const bexor::acme::Challenge& record, bool distributed);

}  // namespace orvak::tolvane
