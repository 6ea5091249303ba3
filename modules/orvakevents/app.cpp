/*
 * Events travel from Emit to the handlers through one map, subscriptions_, which is filled before
 * the app starts and only read afterwards. Provision turns the raw handler JSON into loaded
 * handlers, Start files them through Subscribe and then closes the map, and Emit looks it up once
 * per pair of name and origin step. Direct calls to Subscribe or On have to come after Provision,
 * which empties the map, and before Start ends. The map and started_ are guarded by mu_, which is
 * released again before a handler runs.
 */
#include "modules/orvakevents/app.h"

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace orvak::modules::orvakevents {

namespace {

// Carries the raw handler list through the module loader, which reads the
// namespace and inline key from the field's tag.
struct HandlerList {
  std::vector<json::RawMessage> handlers;
  static const json::Record<HandlerList>& JsonFields() {
    static const json::Record<HandlerList> r{
        json::Field("handlers", &HandlerList::handlers, "namespace=events.handlers inline_key=handler"),
    };
    return r;
  }
};

// Casts sideways from Handler to Module, which succeeds only for an object deriving from both; a
// bare Handler passed to On gets the fallback text.
std::string HandlerName(const std::shared_ptr<Handler>& h) {
  const auto* m = dynamic_cast<const Module*>(h.get());
  return m ? m->OrvakModule().ID.str() : std::string("<handler>");
}

ReplacerValue ToReplacerValue(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return ReplacerValue();
    case json::Kind::kBool: return v.AsBool();
    case json::Kind::kString: return v.AsString();
    case json::Kind::kNumber: {
      const double d = v.AsNumber();
      // Whole numbers become integers, so 3 is kept as 3, while 2.5 and 1e16 stay doubles. The
      // bound lies just under 2^53 (about 9.007e15), up to which a double holds every integer
      // exactly, and it keeps the cast in range. NaN fails the first test and infinity the second.
      if (std::trunc(d) == d && std::fabs(d) < 9.0e15) return static_cast<long long>(d);
      return d;
    }
    default: return json::Encode(v);
  }
}

// Puts off building the event's text until the placeholder's value is asked for it, and shares
// ownership so that the event lives as long as the value.
class EventText final : public Stringer {
 public:
  explicit EventText(std::shared_ptr<const Event> e) : e_(std::move(e)) {}
  std::string String() const override { return e_->String(); }

 private:
  std::shared_ptr<const Event> e_;
};

}  // namespace

ReplacerFunc EventPlaceholders(std::shared_ptr<const Event> e) {
  return [e](std::string_view key) -> std::pair<ReplacerValue, bool> {
    // A quick way out for foreign keys only; "eventual" gets past it and is turned down at the
    // end.
    if (!key.starts_with("event")) return {ReplacerValue(), false};
    if (key == "event") return {std::shared_ptr<const Stringer>(std::make_shared<EventText>(e)), true};
    if (key == "event.id") return {e->ID().String(), true};
    if (key == "event.name") return {e->Name(), true};
    if (key == "event.time") return {e->Timestamp(), true};
    if (key == "event.time_unix") {
      using namespace std::chrono;
      const long long ms = duration_cast<milliseconds>(e->Timestamp().wall.time_since_epoch()).count();
      return {ms, true};
    }
    if (key == "event.module") return {e->OriginID(), true};
    if (key == "event.data") {
      // An event without data yields an empty map that still counts as found.
      std::map<std::string, std::string> m;
      if (e->Data) {
        for (const auto& [k, v] : *e->Data) m[k] = ToString(ToReplacerValue(v));
      }
      return {std::move(m), true};
    }
    // The rest of the key is taken whole: event.data.a.b looks up "a.b", not a nested member. A
    // missing key is reported as unknown, a null value as known but empty.
    if (key.starts_with("event.data.") && e->Data) {
      auto it = e->Data->find(std::string(key.substr(std::string_view("event.data.").size())));
      if (it != e->Data->end()) return {ToReplacerValue(it->second), true};
    }
    return {ReplacerValue(), false};
  };
}

const json::Record<Subscription>& Subscription::JsonFields() {
  static const json::Record<Subscription> r{
      json::Field("events", &Subscription::events, json::kOmitEmpty),
      json::Field("modules", &Subscription::modules, json::kOmitEmpty),
      json::Field("handlers", &Subscription::handlers, json::kOmitEmpty, "namespace=events.handlers inline_key=handler"),
  };
  return r;
}

const json::Record<App>& App::JsonFields() {
  static const json::Record<App> r{
      json::Field("subscriptions", &App::subscriptions, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo App::OrvakModule() const {
  return {"events", [] { return std::make_unique<App>(); }};
}

Error App::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  {
    std::unique_lock lock(mu_);
    subscriptions_.clear();
  }
  for (Subscription& sub : subscriptions) {
    // An absent list is allowed and leaves the subscription without handlers; a present but empty
    // one goes on to the error below.
    if (!sub.handlers) continue;
    // Moving the raw list out and resetting the member means that a second Provision skips this
    // subscription and keeps the handlers already loaded.
    HandlerList raw{std::move(*sub.handlers)};
    sub.handlers.reset();
    auto mods = ctx.LoadModuleAs<Handler>(raw, &HandlerList::handlers);
    if (!mods) return Errorf("loading event subscriber modules: {}", mods.error());
    for (auto& h : *mods) sub.Handlers.push_back(std::move(h));
    if (sub.Handlers.empty()) return Errorf("no handlers defined");
  }
  return Error();
}

Error App::Start() {
  // Subscribe locks mu_ itself and refuses once started_ is set, so the loop runs without the lock
  // and the flag is set after it.
  for (const Subscription& sub : subscriptions) {
    if (Error err = Subscribe(sub)) return err;
  }
  std::unique_lock lock(mu_);
  started_ = true;
  return Error();
}

Error App::Stop() { return Error(); }

Error App::Subscribe(const Subscription& s) {
  std::unique_lock lock(mu_);
  if (started_) return Errorf("events already started; new subscriptions closed");
  // An empty list becomes the single key "", so that the loops still run: events {a, b} without
  // modules are filed under (a, "") and (b, "").
  const std::vector<std::string> names = s.events.empty() ? std::vector<std::string>{""} : s.events;
  const std::vector<std::string> origins = s.modules.empty() ? std::vector<std::string>{""} : s.modules;
  for (const auto& name : names) {
    for (const auto& origin : origins) {
      Handlers& list = subscriptions_[name][origin];
      // Appending keeps duplicates, so a handler filed under both a name and "" runs twice for
      // that event.
      list.insert(list.end(), s.Handlers.begin(), s.Handlers.end());
    }
  }
  return Error();
}

Error App::On(std::string_view event_name, std::shared_ptr<Handler> handler) {
  Subscription s;
  s.events = {std::string(event_name)};
  s.Handlers = {std::move(handler)};
  return Subscribe(s);
}

// Returns a copy so that the lock is gone when the handlers run, however long they take.
App::Handlers App::HandlersFor(const std::string& name, const std::string& origin) const {
  std::shared_lock lock(mu_);
  auto by_name = subscriptions_.find(name);
  if (by_name == subscriptions_.end()) return {};
  auto by_origin = by_name->second.find(origin);
  if (by_origin == by_name->second.end()) return {};
  return by_origin->second;
}

bool App::Observes(std::string_view event_name) const {
  // At debug level Emit logs the event even if nobody subscribes.
  if (logger_.Enabled(Level::kDebug)) return true;
  std::shared_lock lock(mu_);
  // Subscribed to by name or to every event, from whichever origin.
  auto any = [&](std::string_view name) {
    auto it = subscriptions_.find(std::string(name));
    if (it == subscriptions_.end()) return false;
    // An entry may hold an empty list, because Subscribe creates it even for a subscription
    // without handlers.
    for (const auto& [origin, handlers] : it->second) {
      if (!handlers.empty()) return true;
    }
    return false;
  };
  return any(event_name) || any("");
}

Event App::Emit(const Context& ctx, std::string_view event_name, std::optional<EventData> data) {
  // Lookups use the name as the caller wrote it; e.Name() can differ in letter case.
  const std::string name(event_name);
  orvak::Logger logger = logger_.With({String("name", name)});

  Event e;
  if (auto made = NewEvent(ctx, name, std::move(data))) {
    e = std::move(*made);
  } else {
    logger.Error("failed to create event", {ErrorField(made.error())});
  }
  const std::string origin = e.OriginID();
  logger = logger.With({String("id", e.ID().String()), String("origin", origin)});

  // The event's placeholders go into a Replacer of this event alone: one
  // carried by the Context keeps serving its owner and any later events,
  // so it answers through this one but never gains this event's names.
  auto snapshot = std::make_shared<const Event>(e);
  std::shared_ptr<Replacer> carried;
  if (const std::any* v = ctx.Value(kReplacerCtxKey)) {
    if (const auto* r = std::any_cast<std::shared_ptr<Replacer>>(v)) carried = *r;
  }
  std::shared_ptr<Replacer> repl;
  if (carried) {
    repl = NewEmptyReplacer();
    repl->Map([carried, placeholders = EventPlaceholders(snapshot)](std::string_view key) {
      auto found = carried->Get(key);
      return found.second ? found : placeholders(key);
    });
  } else {
    repl = NewReplacer();
    repl->Map(EventPlaceholders(snapshot));
  }
  const Context handler_ctx = ctx.WithValue(std::string(kReplacerCtxKey), std::shared_ptr<Replacer>(repl));

  if (logger.Enabled(Level::kDebug)) {
    // Stands both for an event without data and for data that fails to encode.
    std::string data_json = "null";
    if (e.Data) {
      if (auto encoded = json::Marshal(*e.Data)) data_json = std::move(*encoded);
    }
    logger.Debug("event", {RawJSON("data", data_json)});
  }

  // Origins from the most specific up: "tls.issuance.acme", "tls.issuance",
  // "tls", then any.
  std::vector<std::string> origins;
  // Cuts one whole label per turn; a name without a dot shrinks to nothing and ends the loop.
  for (std::string m = origin; !m.empty();) {
    origins.push_back(m);
    const size_t dot = m.rfind('.');
    m.resize(dot == std::string::npos ? 0 : dot);
  }
  origins.push_back("");

  std::vector<std::string> passes{name};
  // An empty event name is already the wildcard key, so a second pass would run the same handlers
  // again.
  if (!name.empty()) passes.push_back("");
  for (const std::string& pass : passes) {
    for (const std::string& step : origins) {
      for (const auto& handler : HandlersFor(pass, step)) {
        // Asked before each handler; a cancelled event is returned without Aborted being set.
        if (ctx.Done()) {
          logger.Error("context canceled; event handling stopped");
          return e;
        }
        logger.Debug("invoking subscribed handler", {String("subscribed_to", pass), String("handler", HandlerName(handler))});
        const Event copy = e;
        if (Error err = handler->Handle(handler_ctx, copy)) {
          // Only an abort ends the delivery and reaches the emitter; after other errors the next
          // handler still runs.
          const bool aborted = err.Is(kEventAborted);
          logger.Error("handler error", {ErrorField(err), Bool("aborted", aborted)});
          if (aborted) {
            e.Aborted = err;
            return e;
          }
        }
      }
    }
  }
  return e;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<App>(); });
}

}  // namespace orvak::modules::orvakevents
