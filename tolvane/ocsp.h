// OCSP stapling of certificate records.
#pragma once

#include <memory>
#include <string_view>

#include "platform/base/error.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"

namespace orvak::tolvane {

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
