// Events: named occurrences with an ID, a time, an origin module and data,
// handed out by the configuration's event emitter (the events app).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/instance_id.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"

namespace orvak {

class Context;
class Module;

// A handler aborts an event by returning EventAbortedError or an error
// that wraps it (test with err.Is(kEventAborted)).
inline constexpr ErrorKind kEventAborted{"event aborted"};
inline const Error EventAbortedError = Error::Of(kEventAborted);

// Name to value: the emitter's data, handed on unchanged.
using EventData = std::map<std::string, json::Value>;

// An event in CloudEvents 1.0 form.
struct CloudEvent {
  std::string id;
  std::string source;
  std::string specversion;
  std::string type;
  std::string time;
  std::string datacontenttype;
  json::RawMessage data;
  static const json::Record<CloudEvent>& JsonFields();
};

class Event {
 public:
  // Set by the emitter to the error of the handler that aborted the event.
  Error Aborted;
  std::optional<EventData> Data;

  const UUID& ID() const { return id_; }
  const Time& Timestamp() const { return ts_; }
  // Lower case.
  const std::string& Name() const { return name_; }
  // The module being provisioned in the emitter's Context; may be null.
  // Valid while that module lives: an event can outlive it, its ID cannot.
  const Module* Origin() const { return origin_; }
  // The origin's module ID, or empty; taken when the event was made.
  const std::string& OriginID() const { return origin_id_; }

  orvak::CloudEvent CloudEvent() const;
  // The generic text form of the whole event.
  std::string String() const;

 private:
  friend Result<Event> NewEvent(const Context& ctx, std::string_view name, std::optional<EventData> data);

  UUID id_;
  Time ts_;
  std::string name_;
  const Module* origin_ = nullptr;
  std::string origin_id_;
};

// A new event with a random (version 4) ID, the lower-cased name, the
// current time and the Context's current module as its origin; "generating
// new event ID: ..." when the random source fails.
Result<Event> NewEvent(const Context& ctx, std::string_view name, std::optional<EventData> data);

// RFC 3339 with up to nine fractional digits (trailing zeros dropped) and
// the local zone offset ("Z" for UTC).
std::string FormatRFC3339Nano(const Time& t);

}  // namespace orvak
