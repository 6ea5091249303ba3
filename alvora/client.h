// A client for Alvora's REST API: create a certificate from a CSR, have its
// domains verified, poll it, download it, cancel or revoke it. Every call
// authenticates with the access key as the query parameter `access_key`;
// every answer is one JSON object whose "success" member tells success from
// failure, whatever the HTTP status.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bexor/csr.h"
#include "platform/base/error.h"
#include "platform/http/url.h"
#include "platform/json/fields.h"

namespace orvak::async {
class Context;
}
namespace orvak::http {
class Client;
}

namespace orvak::alvora {

// The public API's base, used when a Client has none.
inline constexpr std::string_view kDefaultBaseURL = "https://api.alvora.com";
// The most of an answer's body that is read; the rest is dropped.
inline constexpr size_t kMaxResponseBytes = 5 << 20;

// A boolean the API writes in many ways: 1, "1", "y", true, "yes" and "true"
// (in any letter case) read as true, anything else as false.
struct anyBool {
  bool value = false;

  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(json::Writer& w) const { w.Bool(value); }
  bool operator==(const anyBool&) const = default;
};

using VerificationMethod = std::string;
inline constexpr std::string_view kVerificationEmail = "EMAIL";
inline constexpr std::string_view kVerificationHTTPCSRHash = "HTTP_CSR_HASH";
inline constexpr std::string_view kVerificationCNAMECSRHash = "CNAME_CSR_HASH";

struct ValidationObject {
  std::string FileValidationURLHTTP;
  std::string FileValidationURLHTTPS;
  std::vector<std::string> FileValidationContent;
  std::string CnameValidationP1;
  std::string CnameValidationP2;

  static const json::Record<ValidationObject>& JsonFields();
};

struct CertificateValidation {
  std::map<std::string, std::vector<std::string>> EmailValidation;
  std::map<std::string, ValidationObject> OtherMethods;

  static const json::Record<CertificateValidation>& JsonFields();
};

// A certificate as the CA describes it. The issuer stores it as JSON beside
// the certificate, so the written form is part of what is kept.
struct CertificateObject {
  std::string ID;
  std::string Type;
  std::string CommonName;
  std::string AdditionalDomains;
  std::string Created;
  std::string Expires;
  std::string Status;
  std::optional<std::string> ValidationType;
  std::optional<std::string> ValidationEmails;
  std::string ReplacementFor;
  std::optional<std::string> FingerprintSHA1;
  json::RawMessage BrandValidation;
  std::optional<CertificateValidation> Validation;
  json::Value SignatureAlgorithmProperties;

  static const json::Record<CertificateObject>& JsonFields();
};

struct CertificateBundle {
  std::string CertificateCrt;
  std::string CABundleCrt;

  static const json::Record<CertificateBundle>& JsonFields();
};

struct CNAMEValidationError {
  int64_t CNAMEFound = 0;
  int64_t RecordCorrect = 0;
  std::string TargetHost;
  std::string TargetRecord;
  std::string ActualRecord;

  static const json::Record<CNAMEValidationError>& JsonFields();
};

struct HTTPValidationError {
  int64_t FileFound = 0;
  bool Error = false;
  std::string ErrorSlug;
  std::string ErrorInfo;

  static const json::Record<HTTPValidationError>& JsonFields();
};

// Both kinds of validation failure, as one JSON object.
struct ValidationError {
  CNAMEValidationError CNAME;
  HTTPValidationError HTTP;

  static const json::Record<ValidationError>& JsonFields();
};

struct APIErrorInfo {
  int64_t Code = 0;
  std::string Type;
  std::map<std::string, std::map<std::string, ValidationError>> Details;

  static const json::Record<APIErrorInfo>& JsonFields();
};

// A failure the CA reported. Errors of this kind carry it as their detail:
// err.As<APIError>().
struct APIError : ErrorDetail {
  std::optional<anyBool> Success;
  APIErrorInfo ErrorInfo;
  std::string URL;  // the request's, access key masked; never written

  std::string Message() const;
  orvak::Error ToError() const;

  static const json::Record<APIError>& JsonFields();
};

inline constexpr ErrorKind kAPIError{"alvora: API error"};

// Passed and copied by value; holds no mutable state.
struct Client {
  std::string AccessKey;
  std::string BaseURL;  // empty: kDefaultBaseURL
  std::shared_ptr<const http::Client> HTTPClient;  // none: a shared client with a 2-minute limit per request

  Result<CertificateObject> CreateCertificate(const async::Context& ctx, const bexor::CertificateRequest& csr,
                                              int validity_days) const;
  Result<CertificateObject> VerifyIdentifiers(const async::Context& ctx, std::string_view certificate_id,
                                              std::string_view method, const std::vector<std::string>& emails) const;
  Result<CertificateBundle> DownloadCertificate(const async::Context& ctx, std::string_view certificate_id,
                                                bool include_cross_signed) const;
  Result<CertificateObject> GetCertificate(const async::Context& ctx, std::string_view certificate_id) const;
  Error RevokeCertificate(const async::Context& ctx, std::string_view certificate_id, std::string_view reason) const;
  Error CancelCertificate(const async::Context& ctx, std::string_view certificate_id) const;

  // The request URL for `path`: base, path, "?" and the query with the access
  // key, keys sorted.
  std::string url(std::string_view path, const http::Values* query = nullptr) const;
  // The same with the access key's value reading "redacted".
  std::string maskedURL(std::string_view path, const http::Values* query = nullptr) const;

 private:
  struct Target {
    std::string path;
    http::Values query;
  };
  // Sends one request and checks the answer; on success hands back the body
  // (cut to kMaxResponseBytes) through `success_body` for decoding.
  Error httpRequest(const async::Context& ctx, std::string_view method, const Target& target,
                    const std::optional<std::string>& body, std::string* success_body) const;
  template <class T>
  Result<T> call(const async::Context& ctx, std::string_view method, const Target& target,
                 const std::optional<std::string>& body) const;
  Error mask(const Error& err) const;
};

// The CSR's identifiers as the API takes them: the common name (when set),
// DNS names, e-mail addresses, IP addresses and URIs, nothing de-duplicated.
std::vector<std::string> identifiersFromCSR(const bexor::CertificateRequest& csr);
// The CSR's DER as a PEM block with its Base64 on one line and no line break
// after the end line.
std::string csr2pem(std::string_view der);

}  // namespace orvak::alvora
