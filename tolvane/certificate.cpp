#include "tolvane/certificate.h"

#include "tolvane/certmanager.h"

namespace orvak::tolvane {

Result<TLSCertificate> X509KeyPair(std::string_view, std::string_view) {
  return Fail(Errorf("not implemented"));
}

}  // namespace orvak::tolvane
