// The `events` and `filesystem` global options: the configuration of the
// events app and of the `orvak.filesystems` app.
#include "modules/orvakfs/orvakfs.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"
#include "platform/fs/fs.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

// The events app's configuration as the option writes it.
struct eventSubscription {
  std::vector<std::string> events;
  std::vector<json::RawMessage> handlers;  // events.handlers, inline key handler
  static const json::Record<eventSubscription>& JsonFields() {
    static const json::Record<eventSubscription> r{
        json::Field("events", &eventSubscription::events, json::kOmitEmpty),
        json::Field("handlers", &eventSubscription::handlers, json::kOmitEmpty),
    };
    return r;
  }
};

struct eventsApp {
  std::vector<eventSubscription> subscriptions;
  static const json::Record<eventsApp>& JsonFields() {
    static const json::Record<eventsApp> r{
        json::Field("subscriptions", &eventsApp::subscriptions, json::kOmitEmpty),
    };
    return r;
  }
};

}  // namespace

// events { on <event> <handler> ... }
Result<std::any> parseApp(Dispenser& d, const std::any&) {
  d.Next();  // "events"
  eventsApp app;
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "on") return Fail(d.ArgErr());
    if (!d.NextArg()) return Fail(d.ArgErr());
    std::string event = d.Val();
    if (event == "*") event.clear();  // every event
    if (!d.NextArg()) return Fail(d.ArgErr());
    const std::string handlerName = d.Val();
    Result<std::shared_ptr<Module>> handler = UnmarshalModuleValue(d, "events.handlers." + handlerName);
    if (!handler) return Fail(handler.error());
    app.subscriptions.push_back(eventSubscription{
        .events = {std::move(event)},
        .handlers = {ModuleObject(**handler, "handler", nullptr)},
    });
  }
  return std::any(App{.Name = "events", .Value = JSON(app)});
}

// filesystem <name> <module> ...
Result<std::any> parseFilesystems(Dispenser& d, const std::any& existing) {
  std::shared_ptr<modules::orvakfs::Filesystems> fsApp;
  if (const auto* prev = std::any_cast<std::shared_ptr<Module>>(&existing)) {
    fsApp = std::dynamic_pointer_cast<modules::orvakfs::Filesystems>(*prev);
  }
  if (!fsApp) fsApp = std::make_shared<modules::orvakfs::Filesystems>();

  d.Next();  // "filesystem"
  if (!d.NextArg()) return Fail(d.ArgErr());
  modules::orvakfs::Filesystem entry;
  entry.name = d.Val();
  if (!d.NextArg()) return Fail(d.ArgErr());
  const std::string id = "orvak.fs." + d.Val();
  Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(d, id);
  if (!mod) return Fail(mod.error());
  if (!dynamic_cast<const fs::FS*>(mod->get())) {
    return Fail(d.Errf("module {} ({}) is not a supported file system implementation", id, ModuleTypeName(**mod)));
  }
  entry.file_system = ModuleObject(**mod, "backend", nullptr);
  fsApp->filesystems.push_back(std::move(entry));
  return std::any(std::shared_ptr<Module>(std::move(fsApp)));
}

}  // namespace orvak::orvakconfig::httporvakfile
