#include "tolvane/ocsp.h"

#include "tolvane/cache.h"

namespace orvak::tolvane {

// Fetching and storing responses comes with the OCSP maintenance; until
// then a record is served without a staple.
Error stapleOCSP(const Context&, const OCSPConfig&, const std::shared_ptr<Storage>&, Certificate&, std::string_view) {
  return Error();
}

// Refreshing staples comes with fetching them.
void Cache::updateOCSPStaples(const Context&) {}

}  // namespace orvak::tolvane
