// The events app (`events`): hands each emitted event to the handler
// modules subscribed to its name and origin. A handler can abort the event;
// the emitter sees that in the event Emit returns.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/event.h"
#include "core/logging.h"
#include "core/modules.h"
#include "core/orvak.h"
#include "core/replacer.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakevents {

// The interface of modules in namespace `events.handlers`.
class Handler {
 public:
  static constexpr std::string_view kInterfaceName = "an event handler";
  virtual ~Handler() = default;
  // `ctx` is the emitter's, carrying the event's Replacer.
  virtual Error Handle(const Context& ctx, const Event& e) = 0;
};

struct Subscription {
  // Event names to receive; empty means every event.
  std::vector<std::string> events;
  // Origins to receive from: module IDs, or namespaces covering the IDs
  // below them in whole labels; empty means any origin.
  std::vector<std::string> modules;
  // Handler modules (namespace events.handlers, name in `handler`); absent
  // and empty are told apart.
  std::optional<std::vector<json::RawMessage>> handlers;
  static const json::Record<Subscription>& JsonFields();

  // The loaded handlers.
  std::vector<std::shared_ptr<Handler>> Handlers;
};

class App : public Module,
            public JSONModule<App>,
            public Provisioner,
            public orvak::App,
            public EventEmitter {
 public:
  std::vector<Subscription> subscriptions;
  static const json::Record<App>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error Start() override;
  Error Stop() override;

  // Adds a subscription with its handlers loaded; closed once started.
  Error Subscribe(const Subscription& s);
  // Subscribes one handler to one event name from any origin.
  Error On(std::string_view event_name, std::shared_ptr<Handler> handler);

  // A Replacer carried by `ctx` under kReplacerCtxKey (as a
  // std::shared_ptr<Replacer>) still answers in the handlers, but is not
  // changed: the event's placeholders live in a Replacer of their own.
  Event Emit(const Context& ctx, std::string_view event_name, std::optional<EventData> data) override;
  bool Observes(std::string_view event_name) const override;

 private:
  using Handlers = std::vector<std::shared_ptr<Handler>>;
  Handlers HandlersFor(const std::string& name, const std::string& origin) const;

  // Event name, then origin module ID or namespace, to handlers in
  // subscription order; "" is the wildcard of both. Emit reads it from any
  // thread while Start may still be filling it.
  mutable std::shared_mutex mu_;
  std::map<std::string, std::map<std::string, Handlers>> subscriptions_;
  bool started_ = false;
  orvak::Logger logger_;
};

// The placeholders of one event: event, event.id, event.name, event.time,
// event.time_unix (milliseconds), event.module, event.data and
// event.data.<key>.
ReplacerFunc EventPlaceholders(std::shared_ptr<const Event> e);

void Register();

}  // namespace orvak::modules::orvakevents
