// Certificate records as the manager serves and maintains them, and the
// rules about subject names every part of the manager applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "bexor/acme/certificate.h"
#include "platform/base/error.h"
#include "platform/json/value.h"

namespace orvak::tolvane {

struct Config;
// A parsed OCSP response; defined with OCSP stapling.
struct OCSPResponse;

using Time = std::chrono::system_clock::time_point;

// A certificate chain with its key, as a TLS stack serves it.
struct TLSCertificate {
  std::vector<std::string> Chain;  // DER certificates, leaf first
  std::shared_ptr<EVP_PKEY> PrivateKey;
  std::vector<uint16_t> SupportedSignatureAlgorithms;
  std::string OCSPStaple;
  std::vector<std::string> SignedCertificateTimestamps;
  std::shared_ptr<X509> Leaf;  // parsed first certificate; may be null
};

// Loads a chain (every CERTIFICATE block of `certPEM`, in order) and the
// first private key block of `keyPEM`, which must belong to the leaf.
Result<TLSCertificate> X509KeyPair(std::string_view certPEM, std::string_view keyPEM);

// TLS server contexts made for one record, each from one base context (a
// connection policy's) with the record's chain, key and staple set on it
// once: a handshake switches to one instead of setting them up again. A
// copy of a record starts with none, so a changed record never serves what
// its predecessor prepared.
class CertContexts {
 public:
  using Make = std::function<Result<std::shared_ptr<SSL_CTX>>()>;
  CertContexts() = default;
  CertContexts(const CertContexts&) {}
  CertContexts& operator=(const CertContexts&) { return *this; }
  // The context made from `base`; made now by `make` when there is none.
  // Contexts made from bases that are gone are let go then.
  Result<std::shared_ptr<SSL_CTX>> Get(const std::shared_ptr<SSL_CTX>& base, const Make& make) const;
  size_t size() const;

 private:
  struct Made {
    std::weak_ptr<SSL_CTX> base;
    std::shared_ptr<SSL_CTX> ctx;
  };
  mutable std::mutex mu_;
  mutable std::vector<Made> made_;  // guarded by mu_
};

// One certificate the manager serves or maintains. Records in the cache are
// shared and immutable; a change is a new record under the same hash.
struct Certificate : TLSCertificate {
  // Subject names, common name first; never empty in a built record.
  std::vector<std::string> Names;
  std::vector<std::string> Tags;

  std::shared_ptr<const OCSPResponse> ocsp;
  // BLAKE3 of the chain's DER certificates: the record's identity.
  std::string hash;
  // Obtained and renewed by the manager (found in storage), as opposed to
  // supplied by the user.
  bool managed = false;
  std::string issuerKey;
  bexor::acme::RenewalInfo ari;
  // Prepared for handshakes; not part of the record's value.
  CertContexts contexts;

  bool Empty() const;
  const std::string& Hash() const { return hash; }
  bool HasTag(std::string_view tag) const;
  bool Expired(Time now) const;
  bool Expired() const;
  std::chrono::nanoseconds Lifetime() const;
  bool NeedsRenewal(const Config& cfg) const;
};

// A list of names as log lines and messages print it: "[a b c]".
std::string namesText(const std::vector<std::string>& names);
// The same as a JSON array, for event data.
json::Value namesValue(const std::vector<std::string>& names);

// Fills `cert` from the TLS value: the chain, the leaf (parsed when the
// value has none), the names and the hash. The manager's own fields stay
// as they are.
Error fillCertFromLeaf(Certificate& cert, const TLSCertificate& tlsCert);
// A record from a PEM chain and key, through X509KeyPair.
Result<Certificate> makeCertificate(std::string_view certPEM, std::string_view keyPEM);

// The leaf's NotAfter truncated to the second, plus one second; the zero
// time without a leaf.
Time expiresAt(const X509* leaf);
Time notBefore(const X509* leaf);
// The raw NotAfter; the zero time without a leaf.
Time notAfter(const X509* leaf);

// Whether `now` lies past the start of the window that covers the last
// `ratio` of the lifetime (0 means 1/3).
bool currentlyInRenewalWindow(Time notBefore, Time notAfter, double ratio, Time now);

bool SubjectQualifiesForCert(std::string_view subject);
bool SubjectQualifiesForPublicCert(std::string_view subject);
bool SubjectIsIP(std::string_view subject);
bool SubjectIsInternal(std::string_view subject);
bool MatchWildcard(std::string_view subject, std::string_view wildcard);

// The name with its labels replaced by "*" one more at a time from the
// left: a.b.c gives *.b.c, *.*.c, *.*.*.
std::vector<std::string> wildcardForms(std::string_view name, bool skipEmptyLabels);

bool isInternalIP(std::string_view addr);
std::string_view hostOnly(std::string_view hostport);

}  // namespace orvak::tolvane
