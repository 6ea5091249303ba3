// The dns-01 challenge: a TXT record published through a DNS provider,
// waited for until the zone's name servers serve it, and removed after;
// and the DNS lookups it needs (the zone of a name, the resolvers to ask).
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "bexor/client.h"
#include "platform/async/context.h"
#include "platform/base/error.h"
#include "ranlow/providers.h"
#include "ranlow/records.h"
#include "tolvane/logger.h"
#include "tolvane/waitclock.h"

namespace orvak::tolvane {

// What the DNS challenge needs of a provider: adding and removing records.
class DNSProvider : public ranlow::RecordAppender, public ranlow::RecordDeleter {};

// A DNSProvider over the two interfaces of a provider plug-in; `owner` keeps
// the plug-in alive.
std::shared_ptr<DNSProvider> NewDNSProvider(std::shared_ptr<void> owner, ranlow::RecordAppender* appender,
                                            ranlow::RecordDeleter* deleter);

struct zoneRecord {
  std::string zone;  // as found, with its trailing dot
  ranlow::RR record;
};

struct dnsPresentMemory {
  std::string dnsName;
  zoneRecord zoneRec;
};

// Creates records, waits for them, deletes them, and remembers what it made.
class DNSManager {
 public:
  std::shared_ptr<tolvane::DNSProvider> DNSProvider;
  std::chrono::nanoseconds TTL{0};
  // Waited before the first propagation check; 0 or less: none.
  std::chrono::nanoseconds PropagationDelay{0};
  // How long to check: 0 is 2 minutes, -1 no check. Also the time limit of a
  // deletion (2 minutes when 0 or less).
  std::chrono::nanoseconds PropagationTimeout{0};
  // Each a host or host and port; empty: the system's or the fallbacks.
  std::vector<std::string> Resolvers;
  // When set, the record name of every challenge.
  std::string OverrideDomain;
  std::shared_ptr<const tolvane::Logger> Logger;
  // What the propagation wait reads and sleeps on; null: the system's.
  WaitClock* waitClock = nullptr;

  DNSManager() = default;
  DNSManager(const DNSManager& o)
      : DNSProvider(o.DNSProvider),
        TTL(o.TTL),
        PropagationDelay(o.PropagationDelay),
        PropagationTimeout(o.PropagationTimeout),
        Resolvers(o.Resolvers),
        OverrideDomain(o.OverrideDomain),
        Logger(o.Logger),
        waitClock(o.waitClock) {}

  Result<zoneRecord> createRecord(const async::Context& ctx, std::string_view dnsName, std::string_view recordType,
                                  std::string_view recordValue) const;
  Error wait(const async::Context& ctx, const zoneRecord& zrec) const;
  // Runs on a fresh context of its own: `ctx` is not used.
  Error cleanUpRecord(const async::Context& ctx, const zoneRecord& zrec) const;

  // The memory of presented records.
  void remember(std::string dnsName, zoneRecord zrec);
  Result<dnsPresentMemory> getDNSPresentMemory(std::string_view dnsName, std::string_view recType,
                                               std::string_view value) const;
  void deleteDNSPresentMemory(std::string_view dnsName, std::string_view value);

  std::shared_ptr<const tolvane::Logger> logger() const;

 private:
  std::map<std::string, std::vector<dnsPresentMemory>, std::less<>> records;
  mutable std::mutex recordsMu;
};

// The "dns-01" solver.
class DNS01Solver : public bexor::Solver, public bexor::Waiter {
 public:
  tolvane::DNSManager DNSManager;

  Error Present(const async::Context& ctx, const bexor::acme::Challenge& chal) override;
  Error Wait(const async::Context& ctx, const bexor::acme::Challenge& chal) override;
  Error CleanUp(const async::Context& ctx, const bexor::acme::Challenge& chal) override;

 private:
  std::string dnsName(const bexor::acme::Challenge& chal) const;
};

// The zone of `fqdn`, with its trailing dot, found by walking its labels for
// an SOA record; cached for the SOA's REFRESH interval.
Result<std::string> FindZoneByFQDN(const async::Context& ctx, const std::shared_ptr<const Logger>& logger,
                                   std::string_view fqdn, const std::vector<std::string>& nameservers);

// `custom`, or the system's name servers, or the fallback resolvers; each
// with port 53 unless it has one.
std::vector<std::string> RecursiveNameservers(const std::vector<std::string>& custom);

}  // namespace orvak::tolvane
