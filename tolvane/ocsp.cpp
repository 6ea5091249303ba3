#include "tolvane/ocsp.h"

namespace orvak::tolvane {

// Fetching and storing responses comes with the OCSP maintenance; until
// then a record is served without a staple.
Error stapleOCSP(const Context&, const OCSPConfig&, const std::shared_ptr<Storage>&, Certificate&, std::string_view) {
  return Error();
}

}  // namespace orvak::tolvane
