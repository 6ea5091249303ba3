// Address ranges: the prefix type the IP matchers and the trusted-proxy
// check share, the address text helpers they rest on, the interface of the
// http.ip_sources modules (which supply trusted ranges per request), and
// the source with a fixed list.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "internal/sockets/sockets.h"
#include "modules/orvakhttp/matchers.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp {

using internal::sockets::IPAddr;

// An address with a prefix length; the bits past the length are ignored.
struct IPPrefix {
  IPAddr addr;  // never with a zone
  int bits = 0;

  // Only addresses of the prefix's family belong to it (an IPv4-mapped IPv6
  // address is IPv6), and never one with a zone.
  bool Contains(const IPAddr& ip) const;
  std::string String() const;
  bool operator==(const IPPrefix& o) const;
};

// An address literal without a zone: IPv4 in dotted decimal (four parts, no
// leading zeros) or IPv6 (an embedded IPv4 tail allowed). Never allocates.
std::optional<IPAddr> ParseAddr(std::string_view s);
// The canonical text: dotted decimal, or IPv6 in its shortest form (the
// longest run of zero groups as "::", lower-case hex) with IPv4-mapped
// addresses as ::ffff:a.b.c.d; a zone follows after "%".
std::string AddrString(const IPAddr& ip);
// "<address>/<bits>"; the address may not carry a zone and the bits are
// plain decimal within the family's width.
Result<IPPrefix> ParsePrefix(std::string_view s);
// The prefix of full length (32 or 128 bits) holding just `ip`, zone dropped.
IPPrefix PrefixFrom(const IPAddr& ip);

// The host of "host:port" by the usual rules (brackets of an IPv6 host
// removed), as a view into `hostport`; nullopt when the text is not of that
// form. The same answers as http::SplitHostPort, without building an error.
std::optional<std::string_view> SplitHostView(std::string_view hostport);

// What `private_ranges` stands for in the config language.
const std::vector<std::string>& PrivateRangesCIDR();

using IPRanges = std::shared_ptr<const std::vector<IPPrefix>>;

// The interface of http.ip_sources modules: the ranges that count as
// trusted for a request. Called concurrently by many requests; a source
// whose ranges change swaps in a new list, so a list once returned stays
// valid and unchanged.
class IPRangeSource {
 public:
  virtual ~IPRangeSource() = default;
  // Never null.
  virtual IPRanges GetIPRanges(const http::Request& r) const = 0;
};

// One entry of a static list: an address (a zone is dropped) or a CIDR
// prefix; no placeholders.
Result<IPPrefix> CIDRExpressionToPrefix(std::string_view expr);

// http.ip_sources.static: the same ranges for every request.
class StaticIPRange final : public Module,
                            public JSONModule<StaticIPRange>,
                            public Provisioner,
                            public IPRangeSource,
                            public orvakconfig::orvakfile::Unmarshaler,
                            public JSONMarshaler {
 public:
  std::vector<std::string> ranges;
  static const json::Record<StaticIPRange>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  IPRanges GetIPRanges(const http::Request& r) const override;
  // static <range>... (the first token names the source; no block)
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  void MarshalJSON(json::Writer& w) const override;

 private:
  IPRanges ranges_ = std::make_shared<const std::vector<IPPrefix>>();
};

}  // namespace orvak::modules::orvakhttp
