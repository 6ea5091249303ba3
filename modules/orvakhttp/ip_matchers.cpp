#include "modules/orvakhttp/ip_matchers.h"

#include "core/replacer.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/vars.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp {

namespace {

// Whether the request came as TLS early data, its handshake still running.
// No engine accepts early data yet: a TLS request has always completed its
// handshake by the time it is served.
bool HandshakeIncomplete(const http::Request& r) { return r.tls && !r.tls->handshake_complete; }

}  // namespace

Result<CidrsZones> provisionCidrsZonesFromRanges(const std::vector<std::string>& ranges) {
  const std::shared_ptr<Replacer> repl = NewReplacer();
  CidrsZones out;
  out.cidrs.reserve(ranges.size());
  out.zones.reserve(ranges.size());
  for (const std::string& entry : ranges) {
    std::string expanded = repl->ReplaceAll(entry, "");
    std::string_view range = expanded;
    std::string zone;
    if (const size_t pct = range.find('%'); pct != std::string_view::npos) {
      std::string_view rest = range.substr(pct + 1);
      zone = std::string(rest.substr(0, rest.find('%')));
      range = range.substr(0, pct);
    }
    if (range.find('/') != std::string_view::npos) {
      Result<IPPrefix> p = net::ParsePrefix(range);
      if (!p) return Fail(Wrapf(p.error(), "parsing CIDR expression '{}': {}", range, p.error()));
      out.cidrs.push_back(std::move(*p));
    } else {
      std::optional<IPAddr> ip = net::ParseAddr(range);
      if (!ip) return Fail(Errorf("invalid IP address: '{}': unable to parse IP", range));
      out.cidrs.push_back(net::PrefixFrom(*ip));
    }
    out.zones.push_back(std::move(zone));
  }
  return out;
}

Result<IPZone> parseIPZoneFromString(std::string_view address) {
  std::string_view ip_text = net::SplitHostView(address).value_or(address);
  std::string_view zone;
  if (const size_t pct = ip_text.find('%'); pct != std::string_view::npos) {
    zone = ip_text.substr(pct + 1);
    zone = zone.substr(0, zone.find('%'));
    ip_text = ip_text.substr(0, pct);
  }
  std::optional<IPAddr> ip = net::ParseAddr(ip_text);
  if (!ip) return Fail(Errorf("parsing IP address '{}': unable to parse IP", ip_text));
  return IPZone{std::move(*ip), zone};
}

std::pair<bool, bool> matchIPByCidrZones(const IPAddr& addr, std::string_view zone,
                                         const std::vector<IPPrefix>& cidrs, const std::vector<std::string>& zones) {
  bool zone_ok = true;
  for (size_t i = 0; i < cidrs.size(); ++i) {
    if (!cidrs[i].Contains(addr)) continue;
    const std::string_view want = i < zones.size() ? std::string_view(zones[i]) : std::string_view();
    if (want.empty() || want == zone) return {true, zone_ok};
    zone_ok = false;
  }
  return {false, zone_ok};
}

// ---- ipMatcher ----

orvak::Error ipMatcher::provision(Context& ctx, const Module* self) {
  logger_ = ctx.Logger(self);
  Result<CidrsZones> parsed = provisionCidrsZonesFromRanges(ranges);
  if (!parsed) return parsed.error();
  cidrs_ = std::move(parsed->cidrs);
  zones_ = std::move(parsed->zones);
  return {};
}

Result<bool> ipMatcher::match(const http::Request& r, std::string_view address, std::string_view what,
                              std::string_view zone_what) const {
  if (r.tls && HandshakeIncomplete(r)) {
    return Fail(StatusError(425, orvak::Error::New("TLS handshake not complete, remote IP cannot be verified")));
  }
  Result<IPZone> ip = parseIPZoneFromString(address);
  if (!ip) {
    logger_.Error(what, {ErrorField(ip.error())});
    return false;
  }
  auto [matched, zone_ok] = matchIPByCidrZones(ip->addr, ip->zone, cidrs_, zones_);
  if (!matched && !zone_ok && logger_.Enabled(Level::kDebug)) {
    logger_.Debug(zone_what, {String("zone", std::string(ip->zone))});
  }
  return matched;
}

orvak::Error ipMatcher::unmarshal(orvakconfig::orvakfile::Dispenser& d, const char* block_error,
                                  const char* forwarded_error) {
  while (d.Next()) {
    while (d.NextArg()) {
      if (forwarded_error && d.Val() == "forwarded") return d.Err(forwarded_error);
      if (d.Val() == "private_ranges") {
        ranges.insert(ranges.end(), PrivateRangesCIDR().begin(), PrivateRangesCIDR().end());
        continue;
      }
      ranges.push_back(d.Val());
    }
    if (d.NextBlock(d.Nesting())) return d.Err(block_error);
  }
  return {};
}

namespace {

// A matcher's result through the older interface: an error goes into the
// variable matchers.error.
bool MatchOrRecord(const http::Request& r, Result<bool> res) {
  if (!res) {
    SetVar(r.ctx, "matchers.error", res.error());
    return false;
  }
  return *res;
}

}  // namespace

// ---- MatchRemoteIP ----

const json::Record<MatchRemoteIP>& MatchRemoteIP::JsonFields() {
  static const json::Record<MatchRemoteIP> r{json::Field("ranges", &MatchRemoteIP::ranges, json::kOmitEmpty)};
  return r;
}

ModuleInfo MatchRemoteIP::OrvakModule() const {
  return {"http.matchers.remote_ip", [] { return std::make_unique<MatchRemoteIP>(); }};
}

Result<bool> MatchRemoteIP::MatchWithError(const http::Request& r) const {
  return match(r, r.remote_addr, "getting remote ", "zone ID from remote IP did not match");
}

bool MatchRemoteIP::Match(const http::Request& r) const { return MatchOrRecord(r, MatchWithError(r)); }

orvak::Error MatchRemoteIP::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  return unmarshal(d, "malformed remote_ip matcher: blocks are not supported",
                   "the 'forwarded' option is no longer supported; use the 'client_ip' matcher instead");
}

void MatchRemoteIP::MarshalJSON(json::Writer& w) const { json::detail::EncodeRecord(w, this, JsonFields()); }

// ---- MatchClientIP ----

const json::Record<MatchClientIP>& MatchClientIP::JsonFields() {
  static const json::Record<MatchClientIP> r{json::Field("ranges", &MatchClientIP::ranges, json::kOmitEmpty)};
  return r;
}

ModuleInfo MatchClientIP::OrvakModule() const {
  return {"http.matchers.client_ip", [] { return std::make_unique<MatchClientIP>(); }};
}

Result<bool> MatchClientIP::MatchWithError(const http::Request& r) const {
  // The server always sets client_ip; anything else reads as no address.
  std::string_view address;
  if (const VarMap* vars = VarsOf(r.ctx)) {
    if (auto it = vars->find(std::string_view("client_ip")); it != vars->end()) {
      if (const auto* s = it->second.Get<std::string>()) address = *s;
    }
  }
  return match(r, address, "getting client IP", "zone ID from client IP did not match");
}

bool MatchClientIP::Match(const http::Request& r) const { return MatchOrRecord(r, MatchWithError(r)); }

orvak::Error MatchClientIP::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  return unmarshal(d, "malformed client_ip matcher: blocks are not supported", nullptr);
}

void MatchClientIP::MarshalJSON(json::Writer& w) const { json::detail::EncodeRecord(w, this, JsonFields()); }

}  // namespace orvak::modules::orvakhttp
