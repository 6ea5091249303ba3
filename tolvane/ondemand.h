// Obtaining, loading and renewing certificates during handshakes: the
// permission check, one operation per name in the whole process, time limits
// on every wait, and the maintenance of a certificate as it is served.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "platform/async/context.h"
#include "platform/async/task.h"
#include "platform/base/error.h"
#include "platform/net/client_hello.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/handshake.h"

namespace orvak::tolvane {

// No error: a certificate may be obtained or renewed for the name.
Error checkIfCertShouldBeObtained(const Config& cfg, const Context& ctx, std::string_view name,
                                  bool requireOnDemand);

// The handshake's name: the SNI trimmed and in ASCII, else the default
// server name, else the local address.
Result<std::string> getNameFromClientHello(const Config& cfg, const net::ClientHello& hello, const HelloConn& conn);

Result<std::shared_ptr<const Certificate>> loadCertFromStorage(const Config& cfg, const Context& ctx,
                                                               const std::shared_ptr<const Logger>& logger,
                                                               const net::ClientHello& hello, const HelloConn& conn);
Result<std::shared_ptr<const Certificate>> obtainOnDemandCertificate(const Config& cfg, const Context& ctx,
                                                                     const net::ClientHello& hello,
                                                                     const HelloConn& conn);
Result<std::shared_ptr<const Certificate>> optionalMaintenance(const Config& cfg, const Context& ctx,
                                                               const std::shared_ptr<const Logger>& logger,
                                                               std::shared_ptr<const Certificate> cert,
                                                               const net::ClientHello& hello, const HelloConn& conn);
Result<std::shared_ptr<const Certificate>> handshakeMaintenance(const Config& cfg, const Context& ctx,
                                                                const net::ClientHello& hello, const HelloConn& conn,
                                                                std::shared_ptr<const Certificate> cert);
Result<std::shared_ptr<const Certificate>> renewDynamicCertificate(const Config& cfg, const Context& ctx,
                                                                   const net::ClientHello& hello,
                                                                   const HelloConn& conn,
                                                                   std::shared_ptr<const Certificate> current);

// The handshake lookup: the cache, the external managers, then (with
// `loadOrObtain`) storage and on-demand obtaining.
Result<std::shared_ptr<const Certificate>> getCertDuringHandshake(const Config& cfg, const Context& ctx,
                                                                  const net::ClientHello& hello,
                                                                  const HelloConn& conn, bool loadOrObtain);
// The same for a handshake coroutine: a cache hit with nothing to maintain
// is answered at once; loading, obtaining and maintenance run on threads of
// their own (one operation per name), and the handshakes waiting for them
// hold no thread. The arguments must outlive the awaiting.
async::Task<Result<std::shared_ptr<const Certificate>>> getCertDuringHandshakeAsync(const Config& cfg,
                                                                                   const Context& ctx,
                                                                                   const net::ClientHello& hello,
                                                                                   const HelloConn& conn,
                                                                                   bool loadOrObtain);
// Threads for the handshake work above: loads after a cache miss, and the
// maintenance of cached certificates.
inline constexpr size_t kHandshakeLoadThreads = 64;
inline constexpr size_t kHandshakeMaintenanceThreads = 16;
void setHandshakeThreadsForTest(size_t loads, size_t maintenance);

// An empty record and no error: no manager had a certificate.
Result<std::shared_ptr<const Certificate>> getCertFromAnyCertManager(const Config& cfg, const Context& ctx,
                                                                     const net::ClientHello& hello,
                                                                     const std::shared_ptr<const Logger>& logger);

// What the lookup's context carries under HelloInfoContextKey.
struct ClientHelloInfo {
  net::ClientHello Hello;
  HelloConn Conn;
};

// How long waits and operations of handshakes may take; replaceable so
// tests need not wait minutes.
struct HandshakeTimeLimits {
  std::chrono::nanoseconds waitForOther = std::chrono::minutes(2);
  std::chrono::nanoseconds obtain = std::chrono::minutes(3);
  std::chrono::nanoseconds renewExpired = std::chrono::seconds(90);
  std::chrono::nanoseconds renewBackground = std::chrono::minutes(5);
  std::chrono::nanoseconds ariBackground = std::chrono::minutes(8);
};
HandshakeTimeLimits handshakeTimeLimits();
void setHandshakeTimeLimitsForTest(HandshakeTimeLimits limits);

}  // namespace orvak::tolvane
