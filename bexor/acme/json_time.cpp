#include "bexor/acme/json_time.h"

#include "platform/base/time_text.h"

namespace orvak::bexor::acme {

void WriteJSONTime(json::Writer& w, Time t) {
  if (t == Time{}) {
    w.String(kUnsetTimeText);
  } else {
    w.String(FormatRFC3339NanoUTC(t));
  }
}

Error ReadJSONTime(const json::Value& v, std::string_view key, Time& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Errorf("{}: time must be a string, not {}", key, json::KindName(v.kind()));
  if (v.AsString() == kUnsetTimeText) {
    out = Time{};
    return {};
  }
  auto t = ParseRFC3339(v.AsString());
  if (!t) return Errorf("{}: invalid RFC 3339 time {}", key, json::Quote(v.AsString()));
  out = *t;
  return {};
}

Error JSONTime::UnmarshalJSON(std::string_view raw) {
  auto v = json::Parse(raw);
  if (!v) return v.error();
  return ReadJSONTime(*v, "time", time);
}

}  // namespace orvak::bexor::acme
