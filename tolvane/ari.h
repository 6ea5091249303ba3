// Refreshing the ACME renewal information of a cached certificate.
#pragma once

#include "bexor/acme/certificate.h"
#include "platform/base/error.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/logger.h"

namespace orvak::tolvane {

// The ACME record kept in the certificate's metadata file.
Result<bexor::acme::Certificate> loadStoredACMECertificateMetadata(const Config& cfg, const Context& ctx,
                                                                   const Certificate& cert);

struct NewerARI {
  bool newer = false;
  bexor::acme::RenewalInfo stored;
};
// Whether storage holds renewal information newer than the record's (another
// instance refreshed it).
Result<NewerARI> storageHasNewerARI(const Config& cfg, const Context& ctx, const Certificate& cert);

// Refreshes the record's renewal information, from storage when another
// instance already did, else from the CA that issued it; the cache is
// updated, then the metadata file.
Config::ARIUpdate updateARI(const Config& cfg, const Context& ctx, const Certificate& cert, const Logger& logger);

}  // namespace orvak::tolvane
