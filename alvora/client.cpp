/*
 * Turns typed calls into HTTP requests to the certificate API and turns the JSON answers back into
 * typed results. A public method builds a path, a query and sometimes a JSON body, then passes
 * them through call to httpRequest, which adds the access key, picks the proxy and HTTP client,
 * and decodes the answer once as an error object. If that object does not report failure, call
 * decodes the same text a second time as the result type. The JsonFields tables map members to
 * JSON names for both directions. Client methods are const and keep nothing between calls.
 */
#include "alvora/client.h"

#include <openssl/x509.h>

#include <algorithm>
#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "bexor/acme/openssl.h"
#include "platform/async/context.h"
#include "platform/base/base64.h"
#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "platform/http/proxy_env.h"
#include "platform/net/addr.h"

namespace orvak::alvora {

namespace {

constexpr std::string_view kRedacted = "redacted";

// Shared by every Client without one of its own; http::Client is stateless
// between calls, so concurrent use is safe.
const http::Client& DefaultClient() {
  // Built on first use. C++ makes the initialisation of a function-local static thread-safe, so
  // simultaneous first calls still construct one client; the lambda lets the options be filled in
  // before the const object exists.
  static const http::Client client([] {
    http::ClientOptions o;
    o.timeout = std::chrono::minutes(2);
    return o;
  }());
  return client;
}

// Works left to right and resumes after the inserted text, so a replacement that contains the
// search text does not loop: "a" to "aa" in "aba" gives "aabaa".
std::string ReplaceAll(std::string s, std::string_view from, std::string_view to) {
  // An empty search text matches at any position, so the loop would keep inserting without end.
  if (from.empty()) return s;
  for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// The default rendering of the error details: maps as "map[k:v ...]" with
// keys sorted, records as their members in braces.
std::string RenderDetails(const std::map<std::string, std::map<std::string, ValidationError>>& details) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [id, by_key] : details) {
    if (!first) out += ' ';
    first = false;
    out += id + ":map[";
    bool first_key = true;
    for (const auto& [key, v] : by_key) {
      if (!first_key) out += ' ';
      first_key = false;
      // Doubled braces print as single ones, giving key:{{CNAME members} {HTTP members}}. Empty
      // strings keep their separators: a record with only HTTP data starts {{0 0   }, two zeros
      // followed by the three spaces before three empty texts.
      out += fmt::format("{}:{{{{{} {} {} {} {}}} {{{} {} {} {}}}}}", key, v.CNAME.CNAMEFound, v.CNAME.RecordCorrect,
                         v.CNAME.TargetHost, v.CNAME.TargetRecord, v.CNAME.ActualRecord, v.HTTP.FileFound,
                         v.HTTP.Error, v.HTTP.ErrorSlug, v.HTTP.ErrorInfo);
    }
    out += ']';
  }
  return out + "]";
}

// What revoke and cancel expect back.
struct SuccessAnswer {
  // Starts as false and stays false when the answer lacks the member, which is how the two callers
  // notice a missing confirmation.
  anyBool Success;
  static const json::Record<SuccessAnswer>& JsonFields() {
    static const json::Record<SuccessAnswer> r{json::Field("success", &SuccessAnswer::Success)};
    return r;
  }
};

// Body of the create call. A validity of 0 days counts as empty and is left out, while
// strict_domains has no omit flag and is written as 1.
struct CreateCertificateRequest {
  std::string CertificateDomains;
  std::string CertificateCSR;
  int CertificateValidityDays = 0;
  int StrictDomains = 1;
  std::string ReplacementForCertificate;
  static const json::Record<CreateCertificateRequest>& JsonFields() {
    using R = CreateCertificateRequest;
    static const json::Record<R> r{
        json::Field("certificate_domains", &R::CertificateDomains),
        json::Field("certificate_csr", &R::CertificateCSR),
        json::Field("certificate_validity_days", &R::CertificateValidityDays, json::kOmitEmpty),
        json::Field("strict_domains", &R::StrictDomains),
        json::Field("replacement_for_certificate", &R::ReplacementForCertificate, json::kOmitEmpty),
    };
    return r;
  }
};

// Body of the challenge call. The e-mail member disappears when empty, so VerifyIdentifiers only
// has to leave it unset for the methods that take no addresses.
struct VerifyIdentifiersRequest {
  std::string ValidationMethod;
  std::string ValidationEmail;
  static const json::Record<VerifyIdentifiersRequest>& JsonFields() {
    using R = VerifyIdentifiersRequest;
    static const json::Record<R> r{
        json::Field("validation_method", &R::ValidationMethod),
        json::Field("validation_email", &R::ValidationEmail, json::kOmitEmpty),
    };
    return r;
  }
};

// Walks the subject's common names in order and overwrites the result each time, so with several
// the last readable one wins. A null request or a subject without a common name gives an empty
// string.
std::string LastCommonName(X509_REQ* req) {
  std::string cn;
  X509_NAME* name = req ? X509_REQ_get_subject_name(req) : nullptr;
  if (!name) return cn;
  // Passing the previous index makes OpenSSL search from the entry after it; -1 starts at the
  // beginning, and a negative answer ends the loop.
  for (int i = X509_NAME_get_index_by_NID(name, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(name, NID_commonName, i)) {
    unsigned char* utf8 = nullptr;
    // Converts whatever string type the certificate request used to UTF-8 in a buffer OpenSSL
    // allocates and the caller must free. A negative length means the conversion failed, and the
    // name found before it is kept.
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, i)));
    if (n >= 0) cn.assign(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return cn;
}

std::string IPText(std::string_view raw) {
  net::IPAddr ip;
  if (raw.size() != 4 && raw.size() != 16) return {};
  ip.is4 = raw.size() == 4;
  std::copy(raw.begin(), raw.end(), reinterpret_cast<char*>(ip.bytes.data()));
  return net::AddrString(ip);
}

}  // namespace

// Compares the raw JSON text, quotes included, instead of decoding it. "YeS" in quotes is lowered
// and matches, whereas 1.0, null, {} and " yes" with a leading space set the value to false
// without an error.
Error anyBool::UnmarshalJSON(std::string_view raw) {
  // An empty text is not JSON: the reader's own end-of-input error.
  if (raw.empty()) return json::Parse(raw).error();
  const std::string lower = ToLowerASCII(raw);
  value = lower == "1" || lower == "\"1\"" || lower == "\"y\"" || lower == "true" || lower == "\"yes\"" ||
          lower == "\"true\"";
  return {};
}

const json::Record<ValidationObject>& ValidationObject::JsonFields() {
  using R = ValidationObject;
  static const json::Record<R> r{
      json::Field("file_validation_url_http", &R::FileValidationURLHTTP),
      json::Field("file_validation_url_https", &R::FileValidationURLHTTPS),
      json::Field("file_validation_content", &R::FileValidationContent),
      json::Field("cname_validation_p1", &R::CnameValidationP1),
      json::Field("cname_validation_p2", &R::CnameValidationP2),
  };
  return r;
}

const json::Record<CertificateValidation>& CertificateValidation::JsonFields() {
  using R = CertificateValidation;
  static const json::Record<R> r{
      json::Field("email_validation", &R::EmailValidation, json::kOmitEmpty),
      json::Field("other_methods", &R::OtherMethods, json::kOmitEmpty),
  };
  return r;
}

// The entries stand in the order in which the members are written, so moving one changes the
// stored text. Members without the omit flag appear even when unset: a default object still has
// "fingerprint_sha1":null and "brand_validation":null.
const json::Record<CertificateObject>& CertificateObject::JsonFields() {
  using R = CertificateObject;
  static const json::Record<R> r{
      json::Field("id", &R::ID),
      json::Field("type", &R::Type),
      json::Field("common_name", &R::CommonName),
      json::Field("additional_domains", &R::AdditionalDomains),
      json::Field("created", &R::Created),
      json::Field("expires", &R::Expires),
      json::Field("status", &R::Status),
      json::Field("validation_type", &R::ValidationType, json::kOmitEmpty),
      json::Field("validation_emails", &R::ValidationEmails, json::kOmitEmpty),
      json::Field("replacement_for", &R::ReplacementFor, json::kOmitEmpty),
      json::Field("fingerprint_sha1", &R::FingerprintSHA1),
      json::Field("brand_validation", &R::BrandValidation),
      json::Field("validation", &R::Validation, json::kOmitEmpty),
      json::Field("signature_algorithm_properties", &R::SignatureAlgorithmProperties, json::kOmitEmpty),
  };
  return r;
}

// The dots belong to the member names themselves; they do not describe nested objects.
const json::Record<CertificateBundle>& CertificateBundle::JsonFields() {
  using R = CertificateBundle;
  static const json::Record<R> r{
      json::Field("certificate.crt", &R::CertificateCrt),
      json::Field("ca_bundle.crt", &R::CABundleCrt),
  };
  return r;
}

const json::Record<CNAMEValidationError>& CNAMEValidationError::JsonFields() {
  using R = CNAMEValidationError;
  static const json::Record<R> r{
      json::Field("cname_found", &R::CNAMEFound),     json::Field("record_correct", &R::RecordCorrect),
      json::Field("target_host", &R::TargetHost),     json::Field("target_record", &R::TargetRecord),
      json::Field("actual_record", &R::ActualRecord),
  };
  return r;
}

const json::Record<HTTPValidationError>& HTTPValidationError::JsonFields() {
  using R = HTTPValidationError;
  static const json::Record<R> r{
      json::Field("file_found", &R::FileFound),
      json::Field("error", &R::Error),
      json::Field("error_slug", &R::ErrorSlug),
      json::Field("error_info", &R::ErrorInfo),
  };
  return r;
}

// Embedding puts the members of both records side by side in one object, so their JSON names must
// not collide.
const json::Record<ValidationError>& ValidationError::JsonFields() {
  static const json::Record<ValidationError> r{json::Embed(&ValidationError::CNAME),
                                               json::Embed(&ValidationError::HTTP)};
  return r;
}

const json::Record<APIErrorInfo>& APIErrorInfo::JsonFields() {
  using R = APIErrorInfo;
  static const json::Record<R> r{
      json::Field("code", &R::Code),
      json::Field("type", &R::Type),
      json::Field("details", &R::Details),
  };
  return r;
}

// Success is optional so that an absent member can be told from one that reads as false;
// httpRequest treats the two differently. URL has no entry, so it is neither read nor written.
const json::Record<APIError>& APIError::JsonFields() {
  static const json::Record<APIError> r{
      json::Field("success", &APIError::Success, json::kOmitEmpty),
      json::Field("error", &APIError::ErrorInfo),
  };
  return r;
}

// The short text appears only when code, type and details are all empty, as for {"success":"no"}
// or an empty error object. In that case the URL is not mentioned either.
std::string APIError::Message() const {
  if (ErrorInfo.Code == 0 && ErrorInfo.Type.empty() && ErrorInfo.Details.empty()) return "<missing error info>";
  return fmt::format("API error {} ({}): {} (details={})", ErrorInfo.Code, ErrorInfo.Type, URL,
                     RenderDetails(ErrorInfo.Details));
}

// Copies the object to the heap, because the error outlives the local APIError that httpRequest
// fills. Callers get this copy back through As<APIError>().
orvak::Error APIError::ToError() const {
  return orvak::Error::New(Message(), &kAPIError, std::make_shared<APIError>(*this));
}

std::string Client::url(std::string_view path, const http::Values* query) const {
  std::string base = BaseURL.empty() ? std::string(kDefaultBaseURL) : BaseURL;
  if (!base.empty() && base.back() == '/') base.pop_back();
  std::string p(path);
  if (p.empty() || p.front() != '/') p.insert(p.begin(), '/');
  // Works on a copy, so the caller's query does not gain the key. Set replaces an access_key that
  // was already there instead of adding a second.
  http::Values values = query ? *query : http::Values();
  values.Set("access_key", AccessKey);
  return base + p + "?" + values.Encode();
}

std::string Client::maskedURL(std::string_view path, const http::Values* query) const {
  // Building the URL through a second client with a placeholder key keeps both forms identical
  // apart from the key's value.
  Client masked{std::string(kRedacted), BaseURL, nullptr};
  return masked.url(path, query);
}

// The key never leaves in an error: its text is replaced in the message, and
// causes that still hold it are dropped from the chain.
Error Client::mask(const Error& err) const {
  if (!err || AccessKey.empty()) return err;
  // The key can show up in two spellings, escaped inside a URL and plain inside an echoed body, so
  // both are searched for.
  const std::string escaped = http::QueryEscape(AccessKey);
  auto holds_key = [&](const std::string& text) {
    return text.find(AccessKey) != std::string::npos || text.find(escaped) != std::string::npos;
  };
  if (!holds_key(err.message())) return err;
  // The query parameter is replaced first. The wider replacement below runs only if the key also
  // occurs elsewhere, which leaves other text alone when the key is short and happens to match
  // part of a word.
  std::string message = ReplaceAll(err.message(), "access_key=" + escaped, "access_key=" + std::string(kRedacted));
  if (holds_key(message)) {
    // Escaped before plain: with the key "%", whose escaped form is "%25", the other order would
    // turn "%25" into "redacted25".
    message = ReplaceAll(std::move(message), escaped, kRedacted);
    message = ReplaceAll(std::move(message), AccessKey, kRedacted);
  }
  Error cause = err.cause();
  while (cause && holds_key(cause.message())) cause = cause.cause();
  // The kind is passed on so that a caller's test for it still works after the message has been
  // rewritten.
  return Error::Wrap(cause, std::move(message), err.kind());
}

Error Client::httpRequest(const async::Context& ctx, std::string_view method, const Target& target,
                          const std::optional<std::string>& body, std::string* success_body) const {
  // Checked before anything is built, so an ended context sends no request.
  if (Error err = ctx.Err()) return err;
  http::ClientRequest req;
  req.method = std::string(method);
  req.url = url(target.path, &target.query);
  // A request without a body carries no Content-Type either.
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = *body;
  }
  // As every client of the platform's defaults: through the proxy the
  // environment names.
  auto proxy = http::ProxyForURL(http::ProxyEnv::FromProcess(), req.url);
  // Failures from here on may quote the request URL, which contains the key, so they go through
  // mask.
  if (!proxy) return mask(proxy.error());
  req.proxy = *proxy;
  const http::Client& client = HTTPClient ? *HTTPClient : DefaultClient();
  auto resp = client.Do(ctx, req);
  if (!resp) return mask(resp.error());
  // If the context ended while the request was under way, its error takes precedence over the
  // answer that arrived.
  if (Error err = ctx.Err()) return err;

  // A view into the response, valid only while resp lives; the success path therefore copies it
  // out.
  std::string_view raw = resp->body;
  if (raw.size() > kMaxResponseBytes) raw = raw.substr(0, kMaxResponseBytes);

  APIError api_err;
  // Unknown members must be accepted, because a successful answer such as {"id":"c1"} is read as
  // an APIError here too.
  if (Error err = json::Unmarshal(raw, api_err, json::DecodeOptions{.disallow_unknown_fields = false})) {
    return mask(Wrapf(err, "decoding JSON error body failed: {} (raw={})", err, raw));
  }
  // Only a "success" that is present and reads as false is a failure. The HTTP status plays no
  // part, so a 500 with "success":true passes.
  if (!api_err.Success || api_err.Success->value) {
    if (success_body) *success_body = std::string(raw);
    return {};
  }
  api_err.URL = maskedURL(target.path, &target.query);
  return api_err.ToError();
}

// Defined here and not in the header, so only code in this source file can instantiate it for a
// new result type.
template <class T>
Result<T> Client::call(const async::Context& ctx, std::string_view method, const Target& target,
                       const std::optional<std::string>& body) const {
  std::string raw;
  if (Error err = httpRequest(ctx, method, target, body, &raw)) return Fail(err);
  T out;
  if (Error err = json::Unmarshal(raw, out, json::DecodeOptions{.disallow_unknown_fields = false})) {
    // The message quotes the whole answer, and a server may echo the key in it, hence the mask.
    return Fail(mask(Wrapf(err, "request succeeded, but decoding JSON response body failed: {} (raw={})", err, raw)));
  }
  return out;
}

Result<CertificateObject> Client::CreateCertificate(const async::Context& ctx, const bexor::CertificateRequest& csr,
                                                    int validity_days) const {
  CreateCertificateRequest body;
  body.CertificateDomains = fmt::format("{}", fmt::join(identifiersFromCSR(csr), ","));
  // Encodes the request's stored DER rather than rebuilding it, so the signature still covers the
  // bytes that are sent.
  body.CertificateCSR = csr2pem(csr.Raw);
  body.CertificateValidityDays = validity_days;
  auto encoded = json::Marshal(body);
  if (!encoded) return Fail(encoded.error());
  return call<CertificateObject>(ctx, "POST", {"/certificates", {}}, *encoded);
}

Result<CertificateObject> Client::VerifyIdentifiers(const async::Context& ctx, std::string_view certificate_id,
                                                    std::string_view method,
                                                    const std::vector<std::string>& emails) const {
  VerifyIdentifiersRequest body;
  body.ValidationMethod = std::string(method);
  // Addresses given with another method are ignored, and an empty list leaves the member out of
  // the body.
  if (method == kVerificationEmail && !emails.empty()) body.ValidationEmail = fmt::format("{}", fmt::join(emails, ","));
  auto encoded = json::Marshal(body);
  if (!encoded) return Fail(encoded.error());
  return call<CertificateObject>(ctx, "POST",
                                 {fmt::format("/certificates/{}/challenges", http::QueryEscape(certificate_id)), {}},
                                 *encoded);
}

Result<CertificateBundle> Client::DownloadCertificate(const async::Context& ctx, std::string_view certificate_id,
                                                      bool include_cross_signed) const {
  // Escaping keeps the id within one path segment: a slash in it becomes %2F.
  Target target{fmt::format("/certificates/{}/download/return", http::QueryEscape(certificate_id)), {}};
  if (include_cross_signed) target.query.Set("include_cross_signed", "1");
  return call<CertificateBundle>(ctx, "GET", target, std::nullopt);
}

Result<CertificateObject> Client::GetCertificate(const async::Context& ctx, std::string_view certificate_id) const {
  return call<CertificateObject>(ctx, "GET", {fmt::format("/certificates/{}", http::QueryEscape(certificate_id)), {}},
                                 std::nullopt);
}

// The reason travels in the query and the request has no body. Success needs an explicit true: {}
// gets past httpRequest but is turned into an error here, while "success":"false" already fails
// there.
Error Client::RevokeCertificate(const async::Context& ctx, std::string_view certificate_id,
                                std::string_view reason) const {
  Target target{fmt::format("/certificates/{}/revoke", http::QueryEscape(certificate_id)), {}};
  target.query.Set("reason", std::string(reason));
  auto answer = call<SuccessAnswer>(ctx, "POST", target, std::nullopt);
  if (!answer) return answer.error();
  if (!answer->Success.value) return Errorf("got {{{}}} without any error status", answer->Success.value);
  return {};
}

Error Client::CancelCertificate(const async::Context& ctx, std::string_view certificate_id) const {
  auto answer = call<SuccessAnswer>(
      ctx, "POST", {fmt::format("/certificates/{}/cancel", http::QueryEscape(certificate_id)), {}}, std::nullopt);
  if (!answer) return answer.error();
  if (!answer->Success.value) return Errorf("got {{{}}} without any error status", answer->Success.value);
  return {};
}

// A name that is both the common name and a DNS name appears twice, so common name c with DNS
// names c and d gives c, c, d. CreateCertificate joins the list with commas in this order.
std::vector<std::string> identifiersFromCSR(const bexor::CertificateRequest& csr) {
  std::vector<std::string> ids;
  std::string cn = LastCommonName(csr.Request.get());
  if (!cn.empty()) ids.push_back(std::move(cn));
  ids.insert(ids.end(), csr.DNSNames.begin(), csr.DNSNames.end());
  ids.insert(ids.end(), csr.EmailAddresses.begin(), csr.EmailAddresses.end());
  for (const auto& ip : csr.IPAddresses) ids.push_back(IPText(ip));
  ids.insert(ids.end(), csr.URIs.begin(), csr.URIs.end());
  return ids;
}

std::string csr2pem(std::string_view der) {
  return "-----BEGIN CERTIFICATE REQUEST-----\n" + Base64Encode(der) + "\n-----END CERTIFICATE REQUEST-----";
}

}  // namespace orvak::alvora
