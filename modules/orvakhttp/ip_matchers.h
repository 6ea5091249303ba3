// The matchers on the client's address: remote_ip (the connection's peer)
// and client_ip (the address the server settled on for the request, which
// a trusted proxy may have supplied), and the range parsing and matching
// they share. Ranges may carry an IPv6 zone ("fe80::/10%eth0") that the
// request's address must then have too.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/ip_sources.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/routes.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp {

// Parsed range entries: one prefix and one zone (empty: any) per entry.
struct CidrsZones {
  std::vector<IPPrefix> cidrs;
  std::vector<std::string> zones;
};

// Parses matcher range entries after expanding the global placeholders
// (env., system., time., file.) once, now; "%" separates a zone.
Result<CidrsZones> provisionCidrsZonesFromRanges(const std::vector<std::string>& ranges);

// An address as a request carries it: "host:port" or a bare host, with an
// optional zone after "%". The zone is a view into `address`.
struct IPZone {
  IPAddr addr;  // without the zone
  std::string_view zone;
};
Result<IPZone> parseIPZoneFromString(std::string_view address);

// Whether some prefix holds `addr` with its zone empty or equal to `zone`;
// the second answer is false when a prefix held the address but its zone
// differed.
std::pair<bool, bool> matchIPByCidrZones(const IPAddr& addr, std::string_view zone,
                                         const std::vector<IPPrefix>& cidrs, const std::vector<std::string>& zones);

// What the two matchers share: the entries, their parsed form, and the walk.
// Both refuse to decide on a request whose TLS handshake is not complete
// (early data): its peer is not verified yet.
class ipMatcher {
 public:
  std::vector<std::string> ranges;

  const std::vector<IPPrefix>& cidrs() const { return cidrs_; }
  const std::vector<std::string>& zones() const { return zones_; }

 protected:
  orvak::Error provision(Context& ctx, const Module* self);
  // `address`: the request's address text; `what`: "remote " or "client IP",
  // for the log messages.
  Result<bool> match(const http::Request& r, std::string_view address, std::string_view what,
                     std::string_view zone_what) const;
  // <name> <range>... (private_ranges expands); `forwarded_error` refuses
  // the entry "forwarded" when given.
  orvak::Error unmarshal(orvakconfig::orvakfile::Dispenser& d, const char* block_error, const char* forwarded_error);

  std::vector<IPPrefix> cidrs_;
  std::vector<std::string> zones_;
  Logger logger_;
};

// http.matchers.remote_ip
class MatchRemoteIP final : public ipMatcher,
                            public Module,
                            public JSONModule<MatchRemoteIP>,
                            public Provisioner,
                            public RequestMatcherWithError,
                            public RequestMatcher,
                            public orvakconfig::orvakfile::Unmarshaler,
                            public JSONMarshaler {
 public:
  static const json::Record<MatchRemoteIP>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override { return provision(ctx, this); }
  Result<bool> MatchWithError(const http::Request& r) const override;
  bool Match(const http::Request& r) const override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  void MarshalJSON(json::Writer& w) const override;
};

// http.matchers.client_ip: reads the request variable client_ip.
class MatchClientIP final : public ipMatcher,
                            public Module,
                            public JSONModule<MatchClientIP>,
                            public Provisioner,
                            public RequestMatcherWithError,
                            public RequestMatcher,
                            public orvakconfig::orvakfile::Unmarshaler,
                            public JSONMarshaler {
 public:
  static const json::Record<MatchClientIP>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override { return provision(ctx, this); }
  Result<bool> MatchWithError(const http::Request& r) const override;
  bool Match(const http::Request& r) const override;
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  void MarshalJSON(json::Writer& w) const override;
};

}  // namespace orvak::modules::orvakhttp
