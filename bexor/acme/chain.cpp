// Certificate chains, revocation and renewal information.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <fmt/format.h>

#include "bexor/acme/client.h"
#include "bexor/acme/openssl.h"
#include "platform/async/random.h"
#include "platform/base/base64.h"
#include "platform/base/time_text.h"
#include "platform/http/client.h"

namespace orvak::bexor::acme {

namespace {

using namespace std::chrono_literals;

// "up" links are an intermediate or two in practice; a CA that keeps
// sending them is not building a chain.
constexpr int kMaxUpDepth = 8;

struct RevocationRequest {
  std::string Certificate;
  int Reason = 0;
  static const json::Record<RevocationRequest>& JsonFields() {
    static const json::Record<RevocationRequest> r{
        json::Field("certificate", &RevocationRequest::Certificate),
        json::Field("reason", &RevocationRequest::Reason),
    };
    return r;
  }
};

std::string DNSNames(X509* cert) {
  std::vector<std::string> names;
  auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (sans) {
    for (int i = 0; i < sk_GENERAL_NAME_num(sans); ++i) {
      const GENERAL_NAME* gn = sk_GENERAL_NAME_value(sans, i);
      if (gn->type != GEN_DNS) continue;
      const ASN1_IA5STRING* s = gn->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
    }
    GENERAL_NAMES_free(sans);
  }
  return json::Marshal(names).value_or("[]");
}

std::string TimeText(Time t) { return t == Time{} ? std::string(kUnsetTimeText) : FormatRFC3339NanoUTC(t); }

}  // namespace

Result<std::string> ARIUniqueIdentifier(X509* cert) {
  const ASN1_INTEGER* serial = cert ? X509_get0_serialNumber(cert) : nullptr;
  if (!serial) return Fail(Error::New("no serial number"));
  unsigned char* der = nullptr;
  const int len = i2d_ASN1_INTEGER(serial, &der);
  if (len <= 0) return Fail(OpenSSLError("encoding serial number"));
  const std::string bytes(reinterpret_cast<const char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  if (bytes.size() <= 2) {
    std::string hex;
    for (unsigned char c : bytes) hex += fmt::format("{:02x}", c);
    return Fail(Errorf("serial number DER too short: {} ({})", bytes.size(), hex));
  }
  std::string aki;
  if (const ASN1_OCTET_STRING* keyid = X509_get0_authority_key_id(cert)) {
    aki.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(keyid)), ASN1_STRING_length(keyid));
  }
  return Base64URLEncode(aki) + "." + Base64URLEncode(std::string_view(bytes).substr(2));
}

std::pair<RenewalInfo, Error> Client::GetRenewalInfo(const async::Context& ctx, X509* cert) {
  if (auto err = provision(ctx)) return {RenewalInfo(), err};
  if (dir_.RenewalInfo.empty()) {
    return {RenewalInfo(), Wrapf(ErrUnsupportedByServer, "{}: directory does not indicate ARI support (missing renewalInfo)",
                                 ErrUnsupportedByServer)};
  }
  const std::string names = Logger ? DNSNames(cert) : "";
  log(LogLevel::kDebug, "getting renewal info", {{"names", names}});
  auto id = ARIUniqueIdentifier(cert);
  if (!id) return {RenewalInfo(), id.error()};

  RenewalInfo ari;
  Response resp;
  Error last;
  constexpr int kAttempts = 3;
  for (int i = 0; i < kAttempts; ++i) {
    if (i > 0) {
      if (auto err = wait(ctx, std::chrono::seconds(i * i + 1))) return {RenewalInfo(), err};
    }
    resp = Response();
    last = httpReq(ctx, "GET", dir_.RenewalInfo + "/" + *id, Target::JSON(&ari), nullptr, &resp);
    if (last) {
      log(LogLevel::kWarn, "error getting ARI response",
          {{"error", last.message()}, {"attempt", std::to_string(i)}, {"cert_id", *id}, {"names", names}});
      continue;
    }
    if (!ari.SuggestedWindow.Valid()) {
      log(LogLevel::kDebug, "invalid ARI window",
          {{"start", TimeText(ari.SuggestedWindow.Start)}, {"end", TimeText(ari.SuggestedWindow.End)}, {"names", names}});
      continue;
    }
    ari.UniqueIdentifier = *id;
    break;
  }
  if (last) return {RenewalInfo(), Errorf("could not get a valid ARI response; last error: {}", last)};

  if (auto ra = retryAfterTime(&resp); !ra) {
    log(LogLevel::kError, "invalid Retry-After value", {{"error", ra.error().message()}});
  } else if (*ra != Time{}) {
    ari.RetryAfter = *ra;
  }

  // A uniformly random whole second strictly inside the window.
  using std::chrono::floor;
  using std::chrono::seconds;
  const auto s = floor<seconds>(ari.SuggestedWindow.Start) + 1s;
  const auto e = floor<seconds>(ari.SuggestedWindow.End);
  if (ari.SuggestedWindow.Start != Time{} && ari.SuggestedWindow.End != Time{} && e > s) {
    async::Random& rnd = Random ? *Random : async::SystemRandom();
    ari.SelectedTime = s + seconds(rnd.Below(static_cast<uint64_t>((e - s).count())));
  } else if (ari.SuggestedWindow.Start != Time{}) {
    ari.SelectedTime = s;
  }
  log(LogLevel::kInfo, "got renewal info",
      {{"names", names},
       {"window_start", TimeText(ari.SuggestedWindow.Start)},
       {"window_end", TimeText(ari.SuggestedWindow.End)},
       {"selected_time", TimeText(ari.SelectedTime)},
       {"recheck_after", ari.RetryAfter ? TimeText(*ari.RetryAfter) : std::string(kUnsetTimeText)},
       {"explanation_url", ari.ExplanationURL}});
  return {ari, {}};
}

Error Client::fetchChain(const async::Context& ctx, const Account& account, std::string_view url,
                         std::vector<Certificate>& out, std::vector<std::string>& visited, int depth,
                         std::vector<std::string>* alternates) {
  std::string body;
  Response resp;
  if (auto err = httpPostJWS(ctx, account.PrivateKey.get(), account.Location, url, nullptr, Target::Sink(&body),
                             &resp)) {
    return err;
  }
  if (const std::string media = parseMediaType(&resp); media != "application/pem-certificate-chain") {
    return Errorf("unrecognized Content-Type from server: {}", media);
  }
  Certificate cert;
  cert.URL = std::string(url);
  cert.ChainPEM = std::move(body);
  cert.CA = Directory;
  cert.Account = account.Location;
  if (!dir_.RenewalInfo.empty()) {
    OpenSSLPtr<BIO> bio(BIO_new_mem_buf(cert.ChainPEM.data(), static_cast<int>(cert.ChainPEM.size())));
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) == 1) {
      const bool is_cert = std::string_view(name) == "CERTIFICATE";
      const unsigned char* p = data;
      OpenSSLPtr<X509> x509(is_cert ? d2i_X509(nullptr, &p, len) : nullptr);
      OPENSSL_free(name);
      OPENSSL_free(header);
      OPENSSL_free(data);
      if (is_cert) {
        if (!x509) return Errorf("invalid first PEM block of chain: {}", OpenSSLError("parsing certificate"));
        auto [ari, err] = GetRenewalInfo(ctx, x509.get());
        if (err) log(LogLevel::kError, "failed getting renewal information", {{"error", err.message()}});
        cert.RenewalInfo = err ? RenewalInfo() : ari;
      }
    }
  }
  if (alternates) *alternates = extractLinks(&resp, "alternate");
  const size_t index = out.size();
  out.push_back(std::move(cert));
  for (const std::string& up : extractLinks(&resp, "up")) {
    // A CA pointing back at a certificate of this chain: it is in already.
    if (std::find(visited.begin(), visited.end(), up) != visited.end()) continue;
    if (depth >= kMaxUpDepth) {
      return Errorf("retrieving next certificate in chain: {}: more than {} \"up\" links", up, kMaxUpDepth);
    }
    visited.push_back(up);
    std::vector<Certificate> next;
    std::vector<std::string> next_alternates;
    Error err = fetchChain(ctx, account, up, next, visited, depth + 1, &next_alternates);
    for (size_t i = 0; !err && i < next_alternates.size(); ++i) {
      std::vector<Certificate> alt;
      if (auto aerr = fetchChain(ctx, account, next_alternates[i], alt, visited, depth + 1, nullptr)) {
        err = Wrapf(aerr, "retrieving alternate certificate chain at {}: {}", next_alternates[i], aerr);
      }
      for (Certificate& c : alt) next.push_back(std::move(c));
    }
    if (err) return Wrapf(err, "retrieving next certificate in chain: {}: {}", up, err);
    for (const Certificate& c : next) out[index].ChainPEM += c.ChainPEM;
  }
  return {};
}

std::pair<std::vector<Certificate>, Error> Client::GetCertificateChain(const async::Context& ctx,
                                                                       const Account& account,
                                                                       std::string_view cert_url) {
  if (auto err = provision(ctx)) return {{}, err};
  std::vector<Certificate> chains;
  std::vector<std::string> visited{std::string(cert_url)};
  std::vector<std::string> alternates;
  if (auto err = fetchChain(ctx, account, cert_url, chains, visited, 0, &alternates)) return {chains, err};
  for (const std::string& alt : alternates) {
    std::vector<std::string> alt_visited{alt};
    if (auto err = fetchChain(ctx, account, alt, chains, alt_visited, 0, nullptr)) {
      return {{}, Wrapf(err, "retrieving alternate certificate chain at {}: {}", alt, err)};
    }
  }
  return {chains, {}};
}

Error Client::RevokeCertificate(const async::Context& ctx, const Account& account, X509* cert, EVP_PKEY* key,
                                int reason) {
  if (auto err = provision(ctx)) return err;
  if (!cert || !key) return Error::New("revoking a certificate needs the certificate and a signing key");
  unsigned char* der = nullptr;
  const int len = i2d_X509(cert, &der);
  if (len <= 0) return OpenSSLError("encoding certificate");
  RevocationRequest req{Base64URLEncode(std::string_view(reinterpret_cast<const char*>(der), len)), reason};
  OPENSSL_free(der);
  // The account's key signs as the account; any other key (the
  // certificate's own) signs with its JWK.
  const bool account_key = account.PrivateKey && EVP_PKEY_eq(key, account.PrivateKey.get()) == 1;
  return httpPostJWS(ctx, key, account_key ? account.Location : "", dir_.RevokeCert, JWSPayload(req), Target(),
                     nullptr);
}

}  // namespace orvak::bexor::acme
