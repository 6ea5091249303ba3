#include "tolvane/ocsp.h"

#include "tolvane/cache.h"

namespace orvak::tolvane {

// Fetching and storing responses comes with the OCSP maintenance; until
// then a record is served without a staple.
Error stapleOCSP(const Context&, const OCSPConfig&, const std::shared_ptr<Storage>&, Certificate&, std::string_view) {
  return Error();
}

bool freshOCSP(const OCSPResponse& resp, Time now) {
  Time end = resp.NextUpdate;
  if (resp.ResponderNotAfter && *resp.ResponderNotAfter < end) end = *resp.ResponderNotAfter;
  const Time refreshAt = resp.ThisUpdate + (end - resp.ThisUpdate) / 2;
  return now < refreshAt;
}

bool certShouldBeForceRenewed(const Certificate& cert) {
  return cert.managed && !cert.Names.empty() && cert.ocsp && cert.ocsp->Status == kOCSPRevoked;
}

// Refreshing staples comes with fetching them.
void Cache::updateOCSPStaples(const Context&) {}

}  // namespace orvak::tolvane
