/*
 * Turns configured address entries into prefixes and serves them as one fixed list. Config text is
 * only collected into `ranges`, with private_ranges expanded on the way; Provision then parses the
 * entries into `ranges_`, which requests share through a pointer. Provision must therefore run
 * before the list has any effect.
 */
#include "modules/orvakhttp/ip_sources.h"

#include <arpa/inet.h>

#include <cstring>

#include <fmt/format.h>

namespace orvak::modules::orvakhttp {

const std::vector<std::string>& PrivateRangesCIDR() {
  static const std::vector<std::string> ranges{
      "192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8", "127.0.0.1/8", "fd00::/8", "::1",
  };
  return ranges;
}

Result<IPPrefix> CIDRExpressionToPrefix(std::string_view expr) {
  // The slash alone picks the branch. A prefix with a zone, such as fe80::/10%eth0, goes to the
  // prefix parser whole, so its zone is not dropped.
  if (expr.find('/') != std::string_view::npos) {
    Result<IPPrefix> p = net::ParsePrefix(expr);
    if (!p) return Fail(Wrapf(p.error(), "parsing CIDR expression: '{}': {}", expr, p.error()));
    return p;
  }
  std::string_view addr = expr;
  // The colon limits this to IPv6: an IPv4 text with a percent sign reaches ParseAddr uncut.
  if (const size_t pct = addr.find('%'); pct != std::string_view::npos && addr.find(':') != std::string_view::npos) {
    // A zone is accepted here and dropped: ranges have none.
    if (pct + 1 == addr.size()) return Fail(Errorf("invalid IP address: '{}': empty zone", expr));
    addr = addr.substr(0, pct);
  }
  std::optional<IPAddr> ip = net::ParseAddr(addr);
  if (!ip) return Fail(Errorf("invalid IP address: '{}': unable to parse IP", expr));
  return net::PrefixFrom(*ip);
}

// ---- StaticIPRange ----

const json::Record<StaticIPRange>& StaticIPRange::JsonFields() {
  static const json::Record<StaticIPRange> r{
      json::Field("ranges", &StaticIPRange::ranges, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo StaticIPRange::OrvakModule() const {
  return {"http.ip_sources.static", [] { return std::make_unique<StaticIPRange>(); }};
}

orvak::Error StaticIPRange::Provision(Context&) {
  auto parsed = std::make_shared<std::vector<IPPrefix>>();
  parsed->reserve(ranges.size());
  for (const std::string& entry : ranges) {
    Result<IPPrefix> p = CIDRExpressionToPrefix(entry);
    if (!p) return p.error();
    parsed->push_back(std::move(*p));
  }
  // Assigned only after every entry has parsed, so a failure leaves the former list in place,
  // which is at first empty but not null.
  ranges_ = std::move(parsed);
  return {};
}

IPRanges StaticIPRange::GetIPRanges(const http::Request&) const { return ranges_; }

orvak::Error StaticIPRange::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the source's name
  while (d.NextArg()) {
    if (d.Val() == "private_ranges") {
      ranges.insert(ranges.end(), PrivateRangesCIDR().begin(), PrivateRangesCIDR().end());
      continue;
    }
    // Stored unparsed: a malformed entry is reported by Provision, not here.
    ranges.push_back(d.Val());
  }
  return {};
}

void StaticIPRange::MarshalJSON(json::Writer& w) const { json::detail::EncodeRecord(w, this, JsonFields()); }

}  // namespace orvak::modules::orvakhttp
