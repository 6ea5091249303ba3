// The config-language forms of the handshake matchers: the lines of a
// policy's `match` block that name the matcher.
#include <string>
#include <string_view>
#include <vector>

#include "modules/orvaktls/policies.h"
#include "orvakconfig/orvakfile/dispenser.h"

namespace orvak::modules::orvaktls {

namespace {

using orvakconfig::orvakfile::Dispenser;

constexpr std::string_view kPrivateRanges[] = {"192.168.0.0/16", "172.16.0.0/12", "10.0.0.0/8",
                                               "127.0.0.1/8",    "fd00::/8",      "::1"};

// Reads every line of the matcher, handing each argument to `take`.
template <class F>
Error eachArgument(Dispenser& d, std::string_view matcher, F take) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    if (args.empty()) return d.ArgErr();
    for (std::string& a : args) take(std::move(a));
    if (d.NextBlock(d.Nesting())) {
      return Errorf("malformed TLS handshake matcher '{}': blocks are not supported", matcher);
    }
  }
  return {};
}

void appendRange(std::vector<std::string>& out, std::string range) {
  if (range == "private_ranges") {
    out.insert(out.end(), std::begin(kPrivateRanges), std::end(kPrivateRanges));
  } else {
    out.push_back(std::move(range));
  }
}

}  // namespace

Error MatchServerName::UnmarshalOrvakfile(Dispenser& d) {
  return eachArgument(d, "sni", [&](std::string name) { push_back(std::move(name)); });
}

Error MatchRemoteIP::UnmarshalOrvakfile(Dispenser& d) {
  return eachArgument(d, "remote_ip", [&](std::string range) {
    if (range.size() > 1 && range.front() == '!') {
      appendRange(not_ranges, range.substr(1));
    } else {
      appendRange(ranges, std::move(range));
    }
  });
}

Error MatchLocalIP::UnmarshalOrvakfile(Dispenser& d) {
  return eachArgument(d, "local_ip", [&](std::string range) { appendRange(ranges, std::move(range)); });
}

}  // namespace orvak::modules::orvaktls
