/*
 * Creates events and renders them as a CloudEvents envelope or as plain text. NewEvent fills in
 * the ID, name, time and origin, and the two renderers read those members back. The origin's ID is
 * copied when the event is made, so rendering uses the origin pointer only to tell whether there
 * is one.
 */
#include "core/event.h"

#include "platform/base/time_text.h"

#include <ctime>

#include <fmt/format.h>

#include "core/context.h"
#include "core/modules.h"
#include "platform/json/writer.h"

namespace orvak {

const json::Record<CloudEvent>& CloudEvent::JsonFields() {
  static const json::Record<CloudEvent> r{
      json::Field("id", &CloudEvent::id),
      json::Field("source", &CloudEvent::source),
      json::Field("specversion", &CloudEvent::specversion),
      json::Field("type", &CloudEvent::type),
      json::Field("time", &CloudEvent::time),
      json::Field("datacontenttype", &CloudEvent::datacontenttype, json::kOmitEmpty),
      json::Field("data", &CloudEvent::data, json::kOmitEmpty),
  };
  return r;
}

std::string FormatRFC3339Nano(const Time& t) { return orvak::FormatRFC3339Nano(t.wall); }

// The type is qualified because inside Event the plain name means this method.
orvak::CloudEvent Event::CloudEvent() const {
  orvak::CloudEvent ce;
  ce.id = id_.String();
  ce.source = origin_ ? origin_id_ : "orvak";
  ce.specversion = "1.0";
  ce.type = name_;
  ce.time = FormatRFC3339Nano(ts_);
  ce.datacontenttype = "application/json";
  if (!Data) {
    ce.data.bytes = "null";
  } else {
    auto encoded = json::Marshal(*Data);
    if (encoded) ce.data.bytes = std::move(*encoded);  // left out when it cannot be written
  }
  return ce;
}

std::string Event::String() const {
  std::string data = "<nil>";
  if (Data) {
    data = "map[";
    bool first = true;
    for (const auto& [k, v] : *Data) {
      if (!first) data += ' ';
      first = false;
      // Strings go in without quotes, so a value x under key a prints as a:x; other kinds are
      // written as JSON.
      data += k + ":" + (v.is_string() ? v.AsString() : json::Encode(v));
    }
    data += "]";
  }
  return fmt::format("{{Aborted:{} Data:{} id:{} ts:{} name:{} origin:{}}}", Aborted, data, id_.String(),
                     ts_.String(), name_, origin_ ? origin_id_ : "<nil>");
}

Result<Event> NewEvent(const Context& ctx, std::string_view name, std::optional<EventData> data) {
  auto id = NewRandomUUID();
  if (!id) return Fail(Errorf("generating new event ID: {}", id.error()));

  Event e;
  e.id_ = *id;
  e.name_.reserve(name.size());
  // Only ASCII capitals change, whatever the locale: MyEvent becomes myevent, and bytes of other
  // scripts stay as they are.
  for (char c : name) e.name_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  e.ts_ = Now();
  e.origin_ = ctx.CurrentModule();
  if (e.origin_) e.origin_id_ = e.origin_->OrvakModule().ID.str();
  e.Data = std::move(data);
  return e;
}

}  // namespace orvak
