// The DNS lookups of the dynamic upstream sources: against the servers of
// a `resolver` setting or the system's, asynchronous either way.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/listen.h"
#include "platform/async/random.h"
#include "platform/async/task.h"
#include "platform/base/error.h"

namespace orvak::modules::orvakhttp::reverseproxy {

struct UpstreamResolver;

struct SRVRecord {
  std::string Target;
  uint16_t Port = 0;
  uint16_t Priority = 0;
  uint16_t Weight = 0;
};

// The records found, and an error; both when malformed records were left
// out.
struct SRVAnswer {
  std::vector<SRVRecord> records;
  orvak::Error err;
};

// How a source asks DNS; tests put a scripted one in its place.
class upstreamLookup {
 public:
  virtual ~upstreamLookup() = default;
  // The SRV records of "_service._proto.name", or of `name` alone when
  // both are empty, ordered by priority and, within one, by weight at
  // random.
  virtual async::Task<SRVAnswer> LookupSRV(std::string service, std::string proto, std::string name) = 0;
  // The addresses of `host` for `network`: "ip4", "ip6" or "ip" (both).
  virtual async::Task<Result<std::vector<std::string>>> LookupIPAddr(std::string network, std::string host) = 0;
};

// The parsed `addresses` of a resolver setting: the network defaults to udp
// and the port to 53; each must name exactly one port.
Result<std::vector<NetworkAddress>> ParseAddresses(const UpstreamResolver& resolver);

// Lookups through the system's resolver: its name servers for SRV, its
// host lookup (hosts file included) for addresses.
std::shared_ptr<upstreamLookup> systemUpstreamLookup();

// Lookups that ask `servers`, one after another in a random order chosen
// afresh for each lookup, each over the network it names (udp or tcp).
// `timeout` bounds each exchange; 0 leaves the DNS client's default. With
// no servers every lookup fails.
Result<std::shared_ptr<upstreamLookup>> serverUpstreamLookup(std::vector<NetworkAddress> servers,
                                                             std::chrono::nanoseconds timeout);

// Orders SRV records by priority and, within one priority, at random with
// the chances their weights give.
void orderSRV(std::vector<SRVRecord>& records, async::Random& random);

}  // namespace orvak::modules::orvakhttp::reverseproxy
