// The PROXY-header policy as configurations write it: a name, upper case on
// output and in any case on input.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/writer.h"
#include "platform/proxyproto/conn.h"

namespace orvak::modules::orvakhttp::proxyprotocol {

// The cause of every unknown policy name.
inline constexpr ErrorKind kInvalidPolicy{"invalid policy"};

class Policy {
 public:
  // The numbers are part of the configuration format; the reader's own
  // enumeration orders them differently.
  enum Value : uint8_t { IGNORE = 0, USE = 1, REJECT = 2, REQUIRE = 3, SKIP = 4 };

  constexpr Policy() = default;
  constexpr Policy(Value v) : v_(v) {}
  constexpr operator Value() const { return v_; }

  std::string MarshalText() const;
  // "<text> is invalid policy" (kInvalidPolicy) for a name outside the table.
  Error UnmarshalText(std::string_view text);
  // A JSON string, read as by UnmarshalText; null leaves the value as it is.
  Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(json::Writer& w) const;

  // The PROXY-protocol reader's policy of the same name.
  proxyproto::Policy ToReader() const;

 private:
  Value v_ = IGNORE;
};

}  // namespace orvak::modules::orvakhttp::proxyprotocol
