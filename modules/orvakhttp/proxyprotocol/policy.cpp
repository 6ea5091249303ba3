#include "modules/orvakhttp/proxyprotocol/policy.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::proxyprotocol {

namespace {

constexpr std::array<std::pair<Policy::Value, std::string_view>, 5> kNames = {{
    {Policy::IGNORE, "IGNORE"},
    {Policy::USE, "USE"},
    {Policy::REJECT, "REJECT"},
    {Policy::REQUIRE, "REQUIRE"},
    {Policy::SKIP, "SKIP"},
}};

bool EqualFoldASCII(std::string_view a, std::string_view b) {
  auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [&](char x, char y) { return upper(x) == upper(y); });
}

}  // namespace

std::string Policy::MarshalText() const {
  for (const auto& [v, name] : kNames) {
    if (v == v_) return std::string(name);
  }
  return std::to_string(static_cast<int>(v_));
}

Error Policy::UnmarshalText(std::string_view text) {
  for (const auto& [v, name] : kNames) {
    if (EqualFoldASCII(text, name)) {
      v_ = v;
      return {};
    }
  }
  return Error::Wrap(Error::Of(kInvalidPolicy), fmt::format("{} is {}", text, kInvalidPolicy.name));
}

Error Policy::UnmarshalJSON(std::string_view raw) {
  std::string text;
  if (Error err = json::Unmarshal(raw, text)) return err;
  if (raw == "null") return {};
  return UnmarshalText(text);
}

void Policy::MarshalJSON(json::Writer& w) const { w.String(MarshalText()); }

proxyproto::Policy Policy::ToReader() const {
  switch (v_) {
    case USE:
      return proxyproto::Policy::kUse;
    case REJECT:
      return proxyproto::Policy::kReject;
    case REQUIRE:
      return proxyproto::Policy::kRequire;
    case SKIP:
      return proxyproto::Policy::kSkip;
    case IGNORE:
      break;
  }
  return proxyproto::Policy::kIgnore;
}

}  // namespace orvak::modules::orvakhttp::proxyprotocol
