// OCSP stapling of certificate records.
#pragma once

#include <memory>
#include <optional>
#include <utility>
#include <string_view>

#include "platform/base/error.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane {

inline constexpr int kOCSPGood = 0;
inline constexpr int kOCSPRevoked = 1;
inline constexpr int kOCSPUnknown = 2;

// A parsed OCSP response for one certificate.
struct OCSPResponse {
  int Status = kOCSPGood;
  Time ThisUpdate{};
  Time NextUpdate{};  // zero when absent
  Time RevokedAt{};
  int RevocationReason = 0;  // 1: key compromise
  // NotAfter of the responder's own certificate, when the response has one.
  std::optional<Time> ResponderNotAfter;
};

// Fresh until half of the response's validity (cut at the responder
// certificate's expiry) has passed; never without NextUpdate.
bool freshOCSP(const OCSPResponse& resp, Time now);

// Parses a DER response, for the leaf's serial when a leaf is given (else
// the first), verified against the issuer when one is given.
Result<OCSPResponse> parseOCSPResponse(std::string_view der, X509* leaf, X509* issuer);

// Asks the leaf's responder (the bundle's first certificate) about it: the
// raw response and its parsed form. The issuer is the bundle's second
// certificate, or downloaded from the leaf's issuer URL.
Result<std::pair<std::string, OCSPResponse>> getOCSPForCert(const OCSPConfig& ocsp, std::string_view bundle);

// Managed, named and revoked by its attached response.
bool certShouldBeForceRenewed(const Certificate& cert);

// The certificate names no OCSP responder: nothing to staple, and nothing
// wrong with the certificate.
inline constexpr ErrorKind kErrNoOCSPServerSpecified{"no OCSP server specified in certificate"};

// Staples a current OCSP response to `cert` (from storage, or fetched and
// stored), given its PEM bundle; an empty bundle is made from the chain.
Error stapleOCSP(const Context& ctx, const OCSPConfig& ocsp, const std::shared_ptr<Storage>& storage, Certificate& cert,
                 std::string_view pemBundle);

// Whether the record's stapled response says its leaf is revoked; false
// without a staple or with one that does not parse.
bool stapleSaysRevoked(const Certificate& cert);

}  // namespace orvak::tolvane
