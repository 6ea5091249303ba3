// The pieces of the dns-01 solver that tests reach directly.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/async/context.h"
#include "platform/base/error.h"
#include "ranlow/records.h"
#include "tolvane/logger.h"

namespace orvak::tolvane::detail {

// Whether a name server serves `fqdn` with `value`: the zone's
// authoritative servers (on `ns_port`) when `authoritative`, else `resolvers`.
Result<bool> checkDNSPropagation(const async::Context& ctx, const std::shared_ptr<const Logger>& logger,
                                 std::string_view fqdn, uint16_t qtype, std::string_view value, bool authoritative,
                                 const std::vector<std::string>& resolvers, int ns_port = 53);

// The lower-case targets of the NS records of `fqdn`'s zone.
Result<std::vector<std::string>> lookupNameservers(const async::Context& ctx, const std::shared_ptr<const Logger>& logger,
                                                   std::string_view fqdn, const std::vector<std::string>& resolvers);

// RecursiveNameservers with `resolv_conf` in place of the system's file.
std::vector<std::string> recursiveNameservers(const std::vector<std::string>& custom, const std::string& resolv_conf);

void clearSOACache();
size_t soaCacheSize();

// The text of a record list as errors show it.
std::string recordsText(const std::vector<ranlow::RR>& rrs);

}  // namespace orvak::tolvane::detail
