// Address ranges: the interface of the http.ip_sources modules (which supply
// trusted ranges per request), and the source with a fixed list.
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/matchers.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"
#include "platform/net/addr.h"

namespace orvak::modules::orvakhttp {

// The address types of platform/net, under the names the matchers use.
using net::IPAddr;
using net::IPPrefix;

// What `private_ranges` stands for in the config language.
const std::vector<std::string>& PrivateRangesCIDR();

using IPRanges = std::shared_ptr<const std::vector<IPPrefix>>;

// The interface of http.ip_sources modules: the ranges that count as
// trusted for a request. Called concurrently by many requests; a source
// whose ranges change swaps in a new list, so a list once returned stays
// valid and unchanged.
class IPRangeSource {
 public:
  static constexpr std::string_view kInterfaceName = "an IP range source";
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
