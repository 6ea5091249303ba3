// Keeping storage and the cache free of certificates that must not be used
// any more: cleaning expired certificates and stale staples from storage,
// and replacing revoked certificates at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "platform/async/clock.h"
#include "platform/base/error.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/logger.h"
#include "tolvane/storage.h"

namespace orvak::tolvane {

struct StorageCleaningOptions {
  std::shared_ptr<const tolvane::Logger> Logger;  // null: the package logger named "clean_storage"
  std::string InstanceID;
  // Positive: skip while the last recorded cleaning is younger.
  std::chrono::nanoseconds Interval{0};
  bool CleanOCSPStaples = false;
  bool CleanExpiredCerts = false;
  std::chrono::nanoseconds ExpiredGracePeriod{0};
  // What "now" is; null: the system clock.
  async::Clock* Clock = nullptr;
};

// One cleaning of one storage, exclusive across every instance sharing it.
Error CleanStorage(const Context& ctx, const std::shared_ptr<Storage>& storage, const StorageCleaningOptions& opts);
Error deleteOldOCSPStaples(const Context& ctx, const std::shared_ptr<Storage>& storage, const Logger& logger,
                           Time now);
Error deleteExpiredCerts(const Context& ctx, const std::shared_ptr<Storage>& storage, const Logger& logger,
                         std::chrono::nanoseconds gracePeriod, Time now);

// Replaces the certificate now (obtained anew when its key was compromised);
// the replacement as cached, or the failure. A revoked certificate that
// cannot be replaced leaves the cache.
Result<std::shared_ptr<const Certificate>> forceRenewCertificate(const Config& cfg, const Context& ctx,
                                                                 const Logger& logger, const Certificate& cert);
// Moves the stored key aside to its key + ".compromised".
Error moveCompromisedPrivateKey(const Config& cfg, const Context& ctx, const Certificate& cert, const Logger& logger);

}  // namespace orvak::tolvane
