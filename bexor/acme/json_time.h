// Times in ACME JSON: RFC 3339 text in UTC. An unset time is the clock's
// epoch (`Time{}`); it is written as the zero time of the CA's side,
// "0001-01-01T00:00:00Z", and that text reads back as unset.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/base/error.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"

namespace orvak::bexor::acme {

using Time = std::chrono::system_clock::time_point;

inline constexpr std::string_view kUnsetTimeText = "0001-01-01T00:00:00Z";

void WriteJSONTime(json::Writer& w, Time t);
// Null leaves `out` as it is; `key` names the member in errors.
Error ReadJSONTime(const json::Value& v, std::string_view key, Time& out);

// A time member of a field-table record.
struct JSONTime {
  Time time{};

  bool operator==(const JSONTime&) const = default;
  void MarshalJSON(json::Writer& w) const { WriteJSONTime(w, time); }
  Error UnmarshalJSON(std::string_view raw);
};

}  // namespace orvak::bexor::acme
