/*
 * Loads, replaces and stops the process's configuration, which is kept as a raw JSON tree, as its
 * encoded text and as a running Context. A change edits the tree under the configuration lock,
 * encodes it, provisions and starts a new Config, makes its Context current and only then stops
 * the old one; a failed load puts the tree back from the stored text. State().mu is taken before
 * g_current_mu wherever both are held. The first exit request, from a signal or a caller, stops
 * the configuration, cleans up and ends the process.
 */
#include "core/orvak.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cxxabi.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <xxhash.h>

#include "core/admin.h"
#include "core/metrics.h"
#include "core/storage.h"
#include "internal/filesystems/filesystems.h"
#include "platform/fs/os_fs.h"
#include "platform/json/writer.h"
#include "tolvane/config.h"
#include "tolvane/logger.h"
#include "tolvane/storage.h"
#include "platform/fs/atomic_file.h"
#include "platform/async/runtime.h"

namespace orvak {

// ---- records ----

const json::Record<ConfigSettings>& ConfigSettings::JsonFields() {
  static const json::Record<ConfigSettings> r{
      json::Field("persist", &ConfigSettings::persist, json::kOmitEmpty),
      json::Field("load", &ConfigSettings::load, json::kOmitEmpty, "namespace=orvak.config_loaders inline_key=module"),
      json::Field("load_delay", &ConfigSettings::load_delay, json::kOmitEmpty),
  };
  return r;
}

const json::Record<AdminConfig>& AdminConfig::JsonFields() {
  static const json::Record<AdminConfig> r{
      json::Field("disabled", &AdminConfig::disabled, json::kOmitEmpty),
      json::Field("listen", &AdminConfig::listen, json::kOmitEmpty),
      json::Field("enforce_origin", &AdminConfig::enforce_origin, json::kOmitEmpty),
      json::Field("origins", &AdminConfig::origins, json::kOmitEmpty),
      json::Field("config", &AdminConfig::config, json::kOmitEmpty),
      json::Field("identity", &AdminConfig::identity, json::kOmitEmpty),
      json::Field("remote", &AdminConfig::remote, json::kOmitEmpty),
  };
  return r;
}

const json::Record<Config>& Config::JsonFields() {
  static const json::Record<Config> r{
      json::Field("admin", &Config::admin, json::kOmitEmpty),
      json::Field("logging", &Config::logging, json::kOmitEmpty),
      json::Field("storage", &Config::storage, json::kOmitEmpty, "namespace=orvak.storage inline_key=module"),
      json::Field("apps", &Config::apps, json::kOmitEmpty, "namespace="),
  };
  return r;
}

Config::Config() = default;
Config::~Config() = default;

Error NewAPIError(int status, Error err, std::string message) {
  auto d = std::make_shared<APIError>();
  d->HTTPStatus = status;
  // Without a message of its own the API error repeats the text of the wrapped one; both texts are
  // taken here, before err is moved from below.
  d->Message = message.empty() && err ? err.message() : message;
  std::string text = err ? err.message() : d->Message;
  return Error::Wrap(std::move(err), std::move(text), nullptr, std::move(d));
}

Error NewAPIError(int status, std::string message) { return NewAPIError(status, Error::New(message), message); }

// ---- process-wide state ----

namespace {

struct ConfigState {
  std::shared_mutex mu;  // the configuration lock
  // The root is an object with one member, "config", so the first part of a path such as
  // /config/apps is looked up like any other key. null stands for no configuration.
  json::Value raw = [] {
    json::Value v = json::Value::Object();
    v.Set("config", json::Value());
    return v;
  }();
  // The encoding of the last configuration that loaded. It decides whether a change alters
  // anything, and a failed load is restored from it. Empty until a load succeeds and again after
  // Stop.
  std::string stored_json;
  // Maps each @id to the path of the object holding it; unset while nothing is loaded.
  std::optional<std::map<std::string, std::string>> id_index;
};
ConfigState& State() {
  static ConfigState* s = new ConfigState();
  return *s;
}

// Separate from the configuration lock, because a load that holds that lock still calls
// ActiveContext, for instance to restore the default storage; with a single std::shared_mutex it
// would lock against itself.
std::shared_mutex g_current_mu;
Context& CurrentContext() {
  static Context* c = new Context();
  return *c;
}

struct LastConfig {
  std::shared_mutex mu;
  std::string file, adapter;
  std::function<Error()> reload;
};
LastConfig& Last() {
  static LastConfig* l = new LastConfig();
  return *l;
}

std::mutex g_hooks_mu;
LoadHooks& Hooks() {
  static LoadHooks* h = new LoadHooks{
      .replaceLocalAdminServer = replaceLocalAdminServer,
      .finishSettingUp = finishAdminSetup,
      .stopAdminServers = stopAdminServers,
  };
  return *h;
}
LoadHooks GetHooks() {
  std::lock_guard lock(g_hooks_mu);
  return Hooks();
}

std::string CleanPath(std::string_view p) {
  std::string out = std::filesystem::path(std::string(p)).lexically_normal().generic_string();
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

void SetLoadHooks(LoadHooks hooks) {
  std::lock_guard lock(g_hooks_mu);
  Hooks() = std::move(hooks);
}

Context ActiveContext() {
  std::shared_lock lock(g_current_mu);
  return CurrentContext();
}

// ---- the raw tree ----

namespace {

// The body of a change as a value of its own (no span into the body); an
// empty body is null.
Result<json::Value> decodeRequestBody(std::string_view body) {
  if (body.empty()) return json::Value();
  auto parsed = json::Parse(body);
  if (!parsed) {
    Error e = parsed.error();
    if (const auto* se = e.As<json::SyntaxError>(); se && e.kind() == &json::kSyntaxError) {
      return Fail(Wrapf(e, "decoding request body: {}, at offset {}", e, se->offset));
    }
    return Fail(Wrapf(e, "decoding request body: {}", e));
  }
  parsed->Detach();
  return parsed;
}

// The method at the path on the raw tree, with the decoded body. The body
// moves into the tree: a whole configuration is never held twice.
Error accessTree(std::string_view method, std::string_view path, json::Value val, std::string* out) {
  // Outer slashes do not matter: "/config/apps/" is walked as "config", "apps". An empty part
  // between two inner slashes is kept.
  std::string_view trimmed = path;
  while (!trimmed.empty() && trimmed.front() == '/') trimmed.remove_prefix(1);
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
  if (trimmed.empty()) return Errorf("no traversable path");
  std::vector<std::string> parts;
  for (size_t pos = 0;;) {
    size_t slash = trimmed.find('/', pos);
    parts.emplace_back(trimmed.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  bool expand = false;
  // A final "..." is not a key: it asks for the elements of a posted array to be appended one by
  // one, and is taken off before the walk.
  if (parts.back() == "...") {
    expand = true;
    parts.pop_back();
  }
  auto joined = [&](size_t upto) {
    std::string s;
    for (size_t k = 0; k <= upto && k < parts.size(); ++k) {
      if (k) s += '/';
      s += parts[k];
    }
    return s;
  };
  // The whole text has to be a number: "1x" stops from_chars early and "" gives it nothing to
  // read, so both are invalid syntax. "-1" parses and is left to the callers' range checks.
  auto parse_index = [](const std::string& s, int64_t& idx) -> Error {
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), idx);
    if (ec != std::errc() || p != s.data() + s.size() || s.empty()) {
      return Errorf("strconv.Atoi: parsing \"{}\": {}", s,
                    ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    }
    return Error();
  };
  // Appends instead of assigning, and ends the text with a newline; a hash over a read result
  // therefore covers that newline as well.
  auto encode = [&](const json::Value& v) -> Error {
    if (out) {
      *out += json::Encode(v);
      *out += '\n';
    }
    return Error();
  };
  // Posting [1,2] to an array [0] gives [0,[1,2]], and with the "..." ending [0,1,2]. The type
  // check comes first, so a rejected value leaves the array untouched.
  auto append = [&](json::Value& arr) -> Error {
    if (expand) {
      if (!val.is_array()) return Errorf("final element is not an array");
      json::Value::Elements& items = val.array();
      arr.array().insert(arr.array().end(), std::make_move_iterator(items.begin()),
                         std::make_move_iterator(items.end()));
    } else {
      arr.array().push_back(std::move(val));
    }
    return Error();
  };

  json::Value* cur = &State().raw;
  for (size_t i = 0; i < parts.size(); ++i) {
    const std::string& e = parts[i];
    if (cur->is_object()) {
      json::Value* member = cur->Find(e);
      // An array is handled one step before the end of the path, because inserting and erasing
      // need the array itself and not the element. For DELETE config/list/2 this is reached at i =
      // 1, with "2" still unread.
      if (member && member->is_array() && i + 2 == parts.size()) {
        const std::string& idx_text = parts[i + 1];
        json::Value& arr = *member;
        int64_t idx = 0;
        // POST appends wherever the index points, so the index text is not parsed.
        if (method != "POST") {
          if (Error err = parse_index(idx_text, idx)) {
            return Wrapf(err, "[{}] invalid array index '{}': {}", path, idx_text, err);
          }
          const int64_t len = static_cast<int64_t>(arr.array().size());
          // PUT inserts before idx and may therefore name the end: with three elements it accepts
          // 0 to 3, the other methods 0 to 2.
          if (idx < 0 || (method == "PUT" ? idx > len : idx >= len)) {
            return Errorf("[{}] array index out of bounds: {}", path, idx_text);
          }
        }
        if (method == "GET") return encode(arr.array()[static_cast<size_t>(idx)]);
        if (method == "POST") return append(arr);
        if (method == "PUT") {
          arr.array().insert(arr.array().begin() + idx, std::move(val));
          return Error();
        }
        if (method == "PATCH") {
          arr.array()[static_cast<size_t>(idx)] = std::move(val);
          return Error();
        }
        if (method == "DELETE") {
          arr.array().erase(arr.array().begin() + idx);
          return Error();
        }
        return Errorf("unrecognized method {}", method);
      }
      if (i + 1 == parts.size()) {
        if (method == "GET") return encode(member ? *member : json::Value());
        if (method == "POST") {
          // POST adds to an existing array and sets or replaces anything else, which is how Load
          // installs a whole configuration at /config.
          if (member && member->is_array()) return append(*member);
          cur->Set(e, std::move(val));
          return Error();
        }
        if (method == "PUT") {
          // PUT only creates and PATCH only replaces; the refusals differ in status, 409 for a key
          // that is there and 404 for one that is not.
          if (member) return NewAPIError(409, Errorf("[{}] key already exists: {}", path, e));
          cur->Set(e, std::move(val));
          return Error();
        }
        if (method == "PATCH") {
          if (!member) return NewAPIError(404, Errorf("[{}] key does not exist: {}", path, e));
          *member = std::move(val);
          return Error();
        }
        if (method == "DELETE") {
          if (!member) return NewAPIError(404, Errorf("[{}] key does not exist: {}", path, e));
          cur->Erase(e);
          return Error();
        }
        return Errorf("unrecognized method {}", method);
      }
      if ((!member || member->is_null()) && method == "PUT") {
        // PUT creates missing parents on the way and treats null like a missing one. member has to
        // be looked up again, since it pointed at nothing or at the replaced null.
        cur->Set(e, json::Value::Object());
        member = cur->Find(e);
      }
      if (!member) return Errorf("invalid traversal path at: {}", joined(i));
      cur = member;
      continue;
    }
    if (cur->is_array()) {
      int64_t idx = 0;
      // An array element in mid-path has to exist already; no method, PUT included, creates one.
      if (Error err = parse_index(e, idx)) return Wrapf(err, "[/{}] invalid array index '{}': {}", joined(i), e, err);
      if (idx < 0 || idx >= static_cast<int64_t>(cur->array().size())) {
        return Errorf("[/{}] array index out of bounds: {}", joined(i), e);
      }
      cur = &cur->array()[static_cast<size_t>(idx)];
      continue;
    }
    return Errorf("invalid traversal path at: {}", joined(i));
  }
  return Error();
}

}  // namespace

// The caller holds State().mu, shared for GET and exclusive for the methods that write. An empty
// body counts as null.
Error unsyncedConfigAccess(std::string_view method, std::string_view path, std::string_view body, std::string* out) {
  auto val = decodeRequestBody(body);
  if (!val) return val.error();
  return accessTree(method, path, std::move(*val), out);
}

Error readConfig(std::string_view path, std::string& out) {
  std::shared_lock lock(State().mu);
  out.clear();
  return unsyncedConfigAccess("GET", path, {}, &out);
}

// ---- @id ----

std::optional<std::string> LookupConfigObjectID(std::string_view id) {
  std::shared_lock lock(State().mu);
  if (!State().id_index) return std::nullopt;
  auto it = State().id_index->find(std::string(id));
  if (it == State().id_index->end()) return std::nullopt;
  return it->second;
}

// Walks the tree depth first and records, for each @id, the path of the object that holds it:
// {"apps":{"x":{"@id":"a"}}} under /config maps "a" to "/config/apps/x". On an error index is left
// partly filled, so the caller should pass a map it can throw away.
Error indexConfigObjects(const json::Value& v, const std::string& path, std::map<std::string, std::string>& index) {
  if (v.is_object()) {
    for (const auto& [key, member] : v.object()) {
      if (key == "@id") {
        std::string id;
        if (member.is_string()) {
          id = member.AsString();
        } else if (member.is_number()) {
          id = FormatG(member.AsNumber());
        } else {
          return Errorf("{}: {} field must be a string or number", path, "@id");
        }
        if (auto it = index.find(id); it != index.end()) {
          return Errorf("duplicate ID '{}' found at {} and {}", id, it->second, path);
        }
        index[id] = path;
        continue;
      }
      if (Error err = indexConfigObjects(member, CleanPath(path + "/" + key), index)) return err;
    }
  } else if (v.is_array()) {
    for (size_t i = 0; i < v.array().size(); ++i) {
      if (Error err = indexConfigObjects(v.array()[i], fmt::format("{}/{}", path, i), index)) return err;
    }
  }
  return Error();
}

namespace {

// Strips `@id` members anywhere in the tree.
void StripIDs(json::Value& v) {
  if (v.is_object()) {
    v.Erase("@id");
    for (auto& [k, m] : v.object()) StripIDs(m);
  } else if (v.is_array()) {
    for (auto& e : v.array()) StripIDs(e);
  }
}

}  // namespace

Result<std::string> RemoveMetaFields(std::string_view json_text) {
  // Removed from the parsed tree rather than the text, so strings holding
  // escaped quotes and numbers with exponents come through intact.
  if (json_text.find("\"@id\"") == std::string_view::npos) return std::string(json_text);
  auto parsed = json::Parse(json_text);
  if (!parsed) return Fail(parsed.error());
  StripIDs(*parsed);
  return json::Encode(*parsed);
}

std::string ConfigEtagHash(std::string_view json_text) {
  return fmt::format("{:016x}", XXH64(json_text.data(), json_text.size(), 0));
}

// ---- load ----

namespace {

void unsyncedStop(const Context& ctx) {
  Config* c = ctx.cfg();
  if (!c) return;
  if (c->eventEmitter) c->eventEmitter->Emit(ctx, "stopping", std::nullopt);
  for (auto& [name, app] : c->running_apps) {
    if (auto* a = dynamic_cast<orvak::App*>(app.get())) {
      // A failing Stop is logged and the loop goes on, so one app cannot keep the others running.
      if (Error err = a->Stop()) PlainLog(fmt::format("[ERROR] stop {}: {}", name, err));
    }
  }
  // Comes last, because cancelling first would end the Context while apps may still be using it to
  // stop.
  if (c->cancelFunc) c->cancelFunc(Error::New("stopping apps"));
}

Error changeConfigIf(std::string_view method, std::string_view path, std::string_view body, std::string_view if_match,
                     bool force, const Context* owner);

// Applies a pulled configuration unless `owner`, the configuration that
// pulled it, has been stopped or replaced meanwhile.
Error applyPulledConfig(const std::string& bytes, const Logger& logger, const Context& owner) {
  logger.Info("applying dynamically-loaded config");
  // Passing owner makes changeConfigIf test it under the configuration lock, so a stop that got in
  // first wins over this pull.
  Error err = changeConfigIf("POST", "/config", bytes, {}, false, &owner);
  if (err.Is(kConfigUnchanged)) return err;
  if (err.Is(kCanceled)) {
    logger.Info("stopping dynamic config loading");
    return err;
  }
  if (err) {
    logger.Error("failed to run dynamically-loaded config", {ErrorField(err)});
    return err;
  }
  logger.Info("successfully applied dynamically-loaded config");
  return Error();
}

// Pulls the next configuration every `delay` until this configuration's
// Context is cancelled or a pulled one is applied (or fails to apply).
// Parameters by value: the coroutine frame keeps them. Loading and applying
// block, so they run on the blocking pool; the wait between pulls is a timer
// that the Context's cancellation ends.
async::Task<void> dynamicLoaderTask(Context ctx, std::shared_ptr<Module> mod, Logger logger, Duration delay) {
  auto* loader = dynamic_cast<ConfigLoader*>(mod.get());
  for (;;) {
    const bool slept = co_await async::Sleep(std::chrono::nanoseconds(delay.Nanoseconds()));
    if (!slept || ctx.Done()) {
      logger.Info("stopping dynamic config loading");
      co_return;
    }
    // Capturing by reference relies on the coroutine staying suspended until the call is done, so
    // that its locals outlive it.
    auto bytes = co_await async::Blocking().Run([&] { return loader->LoadConfig(ctx); });
    if (!bytes) {
      logger.Error("failed loading dynamic config; will retry", {ErrorField(bytes.error())});
      continue;
    }
    if (!*bytes) {
      logger.Info("dynamically-loaded config was nil; will retry");
      continue;
    }
    // Replaced or stopped while pulling: the pull belongs to a configuration
    // that is gone.
    if (ctx.Done()) {
      logger.Info("stopping dynamic config loading");
      co_return;
    }
    const std::string pulled = **bytes;
    Error err = co_await async::Blocking().Run([&] { return applyPulledConfig(pulled, logger, ctx); });
    if (err.Is(kConfigUnchanged)) {
      logger.Info("dynamically-loaded config was unchanged; will retry");
      continue;
    }
    // Once applied, the new configuration brings its own loader, if it has one. A failure other
    // than "unchanged" ends the pulling here too.
    co_return;
  }
}

std::string DemangledTypeName(const Module& m) {
  int status = 0;
  const char* mangled = typeid(m).name();
  // The demangled name is allocated with malloc, hence std::free below, which accepts the null of
  // a failed call; the mangled name is used in that case.
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : mangled;
  std::free(d);
  return out;
}

struct Provisioned {
  Context ctx;
  Error err;
};

// After a failed load the certificate manager goes back to the running
// configuration's storage; with none running it keeps the failed one's.
void RestoreDefaultStorage() {
  Context current = ActiveContext();
  if (Config* c = current.cfg(); c && c->storage_in_use) tolvane::SetDefaultStorage(c->storage_in_use);
}

// Builds a Config up to the point where its apps could be started: logs, storage, admin endpoint,
// then apps. A step may use what the ones before it set up, so the order matters. A null cfg
// becomes an empty configuration. On failure the Context is cancelled here, and the caller has
// only to pass the error on.
Provisioned provisionContext(std::shared_ptr<Config> cfg, bool replace_admin_server) {
  if (!cfg) cfg = std::make_shared<Config>();
  auto [ctx, cancel] = NewContextForConfig(Context(), cfg);
  cfg->cancelFunc = cancel;

  // Cancelling lets the modules provisioned so far clean up, and the storage is put back
  // afterwards because the code below may already have installed the new one.
  auto fail = [&, cancel = cancel](Error err) -> Provisioned {
    SetReloadGauge(false);
    cancel(Wrapf(err, "configuration error: {}", err));
    RestoreDefaultStorage();
    return {ctx, err};
  };

  if (!cfg->logging) cfg->logging = std::make_shared<Logging>();
  if (Error err = cfg->logging->openLogs(ctx)) return fail(err);

  cfg->fileSystems = std::make_shared<internal::filesystems::FileSystemMap>();
  cfg->running_apps.clear();
  cfg->failed_apps.clear();

  // Cleared before the module is loaded, so the test below tells whether this configuration chose
  // a storage of its own; without one the default is used.
  cfg->storage_in_use.reset();
  if (!cfg->storage.empty()) {
    auto converter = ctx.LoadModuleAs<StorageConverter>(*cfg, &Config::storage);
    if (!converter) return fail(Wrapf(converter.error(), "loading storage module: {}", converter.error()));
    auto storage = (*converter)->TolvaneStorage();
    if (!storage) return fail(Wrapf(storage.error(), "creating storage value: {}", storage.error()));
    cfg->storage_in_use = std::move(*storage);
  }
  if (!cfg->storage_in_use) cfg->storage_in_use = DefaultStorage();
  // Set before the admin endpoint and the apps come up, so that certificate work they start uses
  // this configuration's storage.
  tolvane::SetDefaultStorage(cfg->storage_in_use);

  // Off when a configuration is only validated, so the admin endpoint in use stays as it is.
  if (replace_admin_server) {
    if (auto hook = GetHooks().replaceLocalAdminServer) {
      if (Error err = hook(ctx, *cfg)) return fail(Wrapf(err, "starting orvak administration endpoint: {}", err));
    }
  }

  // The names are copied out first, so the loop keeps no iterator into cfg->apps while ctx.App
  // works for the same Config. One app that fails to load fails the whole configuration.
  std::vector<std::string> names;
  for (const auto& [name, raw] : cfg->apps) names.push_back(name);
  for (const auto& name : names) {
    auto app = ctx.App(name);
    if (!app) return fail(app.error());
  }
  return {ctx, Error()};
}

// With start false this ends after provisioning, and the caller has to cancel the returned
// Context. With start true it also starts the apps, but making the configuration current is still
// the caller's part. On an error the Context has already been cancelled.
Provisioned run(std::shared_ptr<Config> cfg, bool start) {
  Provisioned p = provisionContext(cfg, start);
  if (p.err || !start) return p;
  Config* c = p.ctx.cfg();

  auto fail = [&](Error err) -> Provisioned {
    SetReloadGauge(false);
    if (c->cancelFunc) c->cancelFunc(Wrapf(err, "configuration start error: {}", err));
    RestoreDefaultStorage();
    return {p.ctx, err};
  };

  std::vector<std::string> started;
  // Folds each stop failure into the error behind the first cause, which therefore stays at the
  // front of the message.
  auto stop_started = [&](Error err) {
    for (const auto& name : started) {
      auto* a = dynamic_cast<orvak::App*>(c->running_apps[name].get());
      if (!a) continue;
      if (Error serr = a->Stop()) err = Wrapf(err, "{}; additionally, aborting app {}: {}", err, name, serr);
    }
    return err;
  };
  // Starts every loaded app not started yet, in name order.
  auto start_new = [&]() -> Error {
    for (auto& [name, app] : c->running_apps) {
      auto* a = dynamic_cast<orvak::App*>(app.get());
      // Skipping the names in started is what lets this run a second time after the set-up hook
      // without starting an app twice.
      if (!a || std::find(started.begin(), started.end(), name) != started.end()) continue;
      if (Error err = a->Start()) {
        err = stop_started(err);
        return Wrapf(err, "{} app module: start: {}", name, err);
      }
      started.push_back(name);
    }
    c->started_order = started;
    return {};
  };
  if (Error err = start_new()) return fail(err);
  SetReloadGauge(true);

  if (c->eventEmitter) c->eventEmitter->Emit(p.ctx, "started", std::nullopt);

  if (auto hook = GetHooks().finishSettingUp) {
    if (Error err = hook(p.ctx, *c)) {
      // The apps of a configuration that never became current must not keep
      // running beside the old one.
      err = stop_started(err);
      return fail(err);
    }
    // The set-up may have brought in apps of its own (the identity's
    // internal issuer creates the pki app): they run like the others.
    if (Error err = start_new()) return fail(err);
  }
  if (c->admin && c->admin->config && !c->admin->config->load.empty()) {
    const Duration delay = c->admin->config->load_delay;
    auto loaded = p.ctx.LoadModuleAs<ConfigLoader>(*c->admin->config, &ConfigSettings::load);
    if (!loaded) {
      Error err = Wrapf(loaded.error(), "loading config loader module: {}", loaded.error());
      return fail(stop_started(err));
    }
    std::shared_ptr<ConfigLoader> loader = *loaded;
    std::shared_ptr<Module> loader_mod = std::dynamic_pointer_cast<Module>(loader);
    Logger logger = Log().Named("config_loader").With(
        {String("module", loader_mod->OrvakModule().ID.Name()), Int("load_delay", delay.Nanoseconds())});
    // A positive delay means pulling repeatedly in the background; otherwise one pull is made
    // right here, with the load waiting for it, and a failure to pull fails the load.
    if (delay.Nanoseconds() > 0) {
      p.ctx.Spawn(dynamicLoaderTask(p.ctx, loader_mod, logger, delay));
    } else {
      Context lctx = p.ctx;
      auto bytes = loader->LoadConfig(lctx);
      if (!bytes) {
        Error err = Wrapf(bytes.error(), "loading dynamic config from {}: {}", DemangledTypeName(*loader_mod),
                          bytes.error());
        return fail(stop_started(err));
      }
      // Applied once this load has released the configuration lock.
      async::Go(async::ProcessTasks(), [b = std::move(*bytes), logger, owner = p.ctx] {
        if (b) applyPulledConfig(*b, logger, owner);
      });
    }
  }
  return p;
}

// Runs with the configuration lock held. Errors are returned only before the Context is switched,
// so on failure the old configuration is still the current one and its apps have not been stopped.
Error unsyncedDecodeAndRun(const std::string& json_text) {
  std::shared_ptr<Config> cfg;
  {
    auto stripped = RemoveMetaFields(json_text);
    if (!stripped) return stripped.error();
    // One parse serves the null test and the strict decode, and it is gone
    // before the configuration is provisioned.
    auto parsed = json::Parse(*stripped);
    if (!parsed) return WrapSyntaxOffset(parsed.error());
    // JSON null leaves cfg null, and run then starts an empty configuration, which is how deleting
    // the configuration replaces the running one.
    if (!parsed->is_null()) {
      cfg = std::make_shared<Config>();
      if (Error err = json::Decode(*parsed, *cfg)) return err;
    }
  }
  const bool had_config = cfg != nullptr;
  Provisioned p = run(cfg, true);
  if (p.err) return p.err;

  // The Context is swapped inside the lock and the old one stopped outside it, so ActiveContext
  // does not wait for apps to stop and already gives the new configuration.
  Context old;
  {
    std::unique_lock lock(g_current_mu);
    old = CurrentContext();
    CurrentContext() = p.ctx;
  }
  unsyncedStop(old);

  Config* c = p.ctx.cfg();
  // Saving is on unless persist is present and false; an absent admin or config section does not
  // turn it off.
  const bool persist =
      !(c && c->admin && c->admin->config && c->admin->config->persist.has_value() && !*c->admin->config->persist);
  if (had_config && persist) {
    // What is saved is json_text, with its @id members, not the stripped form. A failure to save
    // is only logged, since the new configuration is already running.
    const std::string file = ConfigAutosavePath();
    const std::string dir = std::filesystem::path(file).parent_path().string();
    if (Error err = fs::MkdirAll(dir, 0700)) {
      Log().Error("unable to create folder for config autosave", {String("dir", dir), String("error", err.message())});
    } else {
      if (Error err = fs::WriteFileAtomic(file, json_text, 0600)) {
        Log().Error("unable to autosave config", {String("file", file), ErrorField(err)});
      } else {
        Log().Info("autosaved config (load with --resume flag)", {String("file", file)});
      }
    }
  }
  return Error();
}

}  // namespace

Error changeConfig(std::string_view method, std::string_view path, std::string_view body, std::string_view if_match,
                   bool force) {
  return changeConfigIf(method, path, body, if_match, force, nullptr);
}

namespace {

// Carries one change from start to end under the exclusive configuration lock: check If-Match,
// edit the tree, encode, index, run. Holding the lock throughout means that no other change can
// slip in between the hash check and the edit. stored_json and id_index are replaced only after
// the new configuration runs, so they describe one that loaded.
Error changeConfigIf(std::string_view method, std::string_view path, std::string_view body, std::string_view if_match,
                     bool force, const Context* owner) {
  if (method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "CONNECT" || method == "TRACE") {
    return Errorf("method not allowed");
  }
  // Decoded before the lock is taken, so that a large body does not hold up
  // readers; its error still comes after the If-Match checks.
  auto val = decodeRequestBody(body);
  ConfigState& st = State();
  std::unique_lock lock(st.mu);
  // A change made on behalf of a configuration (its config loader) is void
  // once that configuration is gone: applied after a stop, it would start
  // the configuration again.
  if (owner && owner->Done()) return Error::Of(kCanceled);

  if (!if_match.empty()) {
    // The size test comes first so that a lone quote, which is both first and last character, is
    // refused.
    if (if_match.size() < 2 || if_match.front() != '"' || if_match.back() != '"') {
      return NewAPIError(400, "malformed If-Match header; expect quoted string");
    }
    std::string_view inner = if_match.substr(1, if_match.size() - 2);
    std::vector<std::string_view> fields;
    size_t i = 0;
    // Splits at runs of white space: "/config/apps ab" gives the path "/config/apps" and the hash
    // "ab". More or fewer than two fields are refused.
    while (i < inner.size()) {
      while (i < inner.size() && std::isspace(static_cast<unsigned char>(inner[i]))) ++i;
      size_t j = i;
      while (j < inner.size() && !std::isspace(static_cast<unsigned char>(inner[j]))) ++j;
      if (j > i) fields.push_back(inner.substr(i, j - i));
      i = j;
    }
    if (fields.size() != 2) return NewAPIError(400, "malformed If-Match header; expect format \"<path> <hash>\"");
    std::string current;
    // Reads the value the same way as readConfig, trailing newline included, so the hash matches
    // one computed over a read.
    if (Error err = unsyncedConfigAccess("GET", fields[0], {}, &current)) return err;
    if (fields[1] != ConfigEtagHash(current)) {
      return NewAPIError(412, "If-Match header did not match current config hash");
    }
  }

  if (!val) return val.error();
  if (Error err = accessTree(method, path, std::move(*val), nullptr)) return err;

  // Rebuilds the tree from the stored text, since the edit was made in place. With nothing stored,
  // or if the text does not parse, the configuration becomes null; the error passed in is returned
  // either way, extended in the second case.
  auto restore = [&](Error err) -> Error {
    if (!st.stored_json.empty()) {
      auto old = json::Parse(st.stored_json);
      if (!old) {
        err = Wrapf(err, "{}; additionally, restoring old config: {}", err, old.error());
        st.raw.Set("config", json::Value());
      } else {
        old->Detach();
        st.raw.Set("config", std::move(*old));
      }
    } else {
      st.raw.Set("config", json::Value());
    }
    return err;
  };

  const json::Value* cfg_val = st.raw.Find("config");
  // After DELETE /config the member is gone, and its absence is run as null.
  std::string new_json = "null";
  if (cfg_val) {
    json::Writer w;
    json::Encode(w, *cfg_val);
    if (!w.ok()) return restore(NewAPIError(400, Wrapf(w.error(), "encoding new config: {}", w.error())));
    new_json = w.Take();
  }

  // The edited tree encodes to the same text as before, so there is nothing to restore. force
  // skips the test and reloads an identical configuration.
  if (!force && new_json == st.stored_json) {
    Log().Info("config is unchanged");
    return Error::Of(kConfigUnchanged);
  }

  std::map<std::string, std::string> index;
  // Indexed from the full tree, because the @id members are stripped before decoding, and before
  // anything is started, so a duplicate ID leaves the running apps alone.
  if (cfg_val) {
    if (Error err = indexConfigObjects(*cfg_val, "/config", index)) {
      Error api = NewAPIError(400, Wrapf(err, "indexing config: {}", err));
      return restore(api);
    }
  }

  // The tree is given up while the configuration is decoded and started,
  // and read back from its JSON afterwards: a large configuration is then
  // held as a tree once at a time, not as this tree, the decode's and each
  // module's at once. Readers wait for the lock meanwhile.
  const bool tree_dropped = cfg_val != nullptr;
  if (tree_dropped) st.raw.Set("config", json::Value());
  if (Error err = unsyncedDecodeAndRun(new_json)) {
    return restore(Wrapf(err, "loading new config: {}", err));
  }
  if (tree_dropped) {
    auto again = json::Parse(new_json);
    if (!again) {
      // Our own encoding: it always reads back.
      Fatal(fmt::format("reading back the config just encoded: {}", again.error()));
    }
    // Has to come before new_json is moved from below: a parsed value may hold spans into the text
    // it came from.
    again->Detach();
    st.raw.Set("config", std::move(*again));
  }
  st.stored_json = std::move(new_json);
  st.id_index = std::move(index);
  return Error();
}

}  // namespace

Error Load(std::string_view json_text, bool force) {
  // An unchanged configuration counts as loaded, so callers that need to tell the two apart have
  // to use changeConfig.
  Error err = changeConfig("POST", "/config", json_text, {}, force);
  if (err.Is(kConfigUnchanged)) return Error();
  return err;
}

Error Validate(std::shared_ptr<Config> cfg) {
  // Provisions without starting an app or replacing the admin endpoint, then cancels so that the
  // modules clean up. On failure run has cancelled already.
  Provisioned p = run(std::move(cfg), false);
  if (p.err) return p.err;
  if (Config* c = p.ctx.cfg(); c && c->cancelFunc) c->cancelFunc(Error::New("validation complete"));
  return Error();
}

Error Stop() {
  Context ctx = ActiveContext();
  ConfigState& st = State();
  std::unique_lock lock(st.mu);
  unsyncedStop(ctx);
  {
    std::unique_lock clock(g_current_mu);
    CurrentContext() = Context();
  }
  // Without clearing the stored text, loading the same configuration after a stop would be taken
  // for unchanged and start nothing.
  st.stored_json.clear();
  st.id_index.reset();
  st.raw.Set("config", json::Value());
  return Error();
}

// ---- last config ----

void SetLastConfig(std::string file, std::string adapter, std::function<Error()> reload) {
  LastConfig& l = Last();
  std::unique_lock lock(l.mu);
  l.file = std::move(file);
  l.adapter = std::move(adapter);
  l.reload = std::move(reload);
}

std::tuple<std::string, std::string, std::function<Error()>> getLastConfig() {
  LastConfig& l = Last();
  std::shared_lock lock(l.mu);
  // Copies leave the lock, so reload can be called without holding it and may itself call
  // SetLastConfig.
  return {l.file, l.adapter, l.reload};
}

bool lastConfigMatches(std::string_view file, std::string_view adapter) {
  auto [lf, la, reload] = getLastConfig();
  if (!adapter.empty() && adapter != la) return false;
  if (file == lf) return true;
  auto a = FastAbs(file);
  auto b = FastAbs(lf);
  if (a && b) {
    if (*a == *b) return true;
  }
  // The last resort goes by file name alone: /a/x.json and /b/x.json count as the same.
  return std::filesystem::path(std::string(file)).filename() == std::filesystem::path(lf).filename();
}

void ClearLastConfigIfDifferent(std::string_view file, std::string_view adapter) {
  if ((file.empty() && adapter.empty()) || !lastConfigMatches(file, adapter)) SetLastConfig("", "", nullptr);
}

// ---- exit ----

namespace {

std::atomic<int> g_exiting{0};
std::atomic<int> g_exit_code{0};
// Ends the process at once: other threads may still run, so static
// destructors and atexit handlers must not (a second interrupt and the
// shutdown thread can both get here).
void ExitNow(int code) {
  // std::_Exit flushes neither the logs nor the stdio buffers, so both are flushed by hand first.
  Log().core()->Sync();
  std::fflush(nullptr);
  std::_Exit(code);
}
std::atomic<void (*)(int)> g_exit_func{ExitNow};

std::mutex g_pid_mu;
std::string& PIDPath() {
  static std::string* p = new std::string();
  return *p;
}

}  // namespace

void SetProcessExitFuncForTest(void (*f)(int code)) { g_exit_func.store(f ? f : ExitNow); }

namespace {

// Hands the certificate manager's log lines to one of our loggers.
class TolvaneLogger final : public tolvane::Logger {
 public:
  explicit TolvaneLogger(const orvak::Logger& logger) : logger_(logger) {}

  void Log(tolvane::LogLevel level, std::string_view message,
           const std::vector<tolvane::LogField>& fields) const override {
    std::vector<orvak::LogField> out;
    out.reserve(fields.size());
    for (const auto& f : fields) out.push_back(orvak::String(f.key, f.value));
    switch (level) {
      case tolvane::LogLevel::kDebug: logger_.Debug(message, std::move(out)); break;
      case tolvane::LogLevel::kInfo: logger_.Info(message, std::move(out)); break;
      case tolvane::LogLevel::kWarn: logger_.Warn(message, std::move(out)); break;
      case tolvane::LogLevel::kError: logger_.Error(message, std::move(out)); break;
    }
  }
  bool Enabled(tolvane::LogLevel level) const override {
    switch (level) {
      case tolvane::LogLevel::kDebug: return logger_.Enabled(Level::kDebug);
      case tolvane::LogLevel::kInfo: return logger_.Enabled(Level::kInfo);
      case tolvane::LogLevel::kWarn: return logger_.Enabled(Level::kWarn);
      case tolvane::LogLevel::kError: return logger_.Enabled(Level::kError);
    }
    return true;
  }

 private:
  // Held by reference, so the logger has to outlive this adapter.
  const orvak::Logger& logger_;
};

}  // namespace

bool Exiting() { return g_exiting.load() == 1; }

Error PIDFile(const std::string& path) {
  const std::string pid = std::to_string(::getpid()) + "\n";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  ssize_t n = ::write(fd, pid.data(), pid.size());
  // Saved before close, which may overwrite errno.
  int e = errno;
  ::close(fd);
  if (n != static_cast<ssize_t>(pid.size())) return Errorf("write {}: {}", path, std::strerror(e));
  std::lock_guard lock(g_pid_mu);
  // Recorded only once the file is complete; exitProcess removes whichever path is recorded here.
  PIDPath() = path;
  return Error();
}

const std::string& PIDFilePath() {
  std::lock_guard lock(g_pid_mu);
  return PIDPath();
}

constexpr std::chrono::seconds kBackgroundExitWait{10};

void exitProcess(const Context& ctx, const Logger* logger) {
  int expected = 0;
  // Only the caller that moves the flag from 0 to 1 goes on; later ones return at once, leaving
  // the shutdown to the first.
  if (!g_exiting.compare_exchange_strong(expected, 1)) return;
  // Copied, because the detached thread below still logs after the caller's logger may be gone.
  Logger log = logger ? *logger : Log();
  log.Warn("exiting; byeee!! \xF0\x9F\x91\x8B");
  g_exit_code.store(0);
  // Taken before Stop, which puts an empty Context in its place; the exit functions below are
  // looked up on the old one.
  Context active = ActiveContext();
  Stop();
  tolvane::CleanUpOwnLocks(ctx, TolvaneLogger(log));
  // Background work (config loaders, lock refreshers, drains of replaced
  // servers) was asked to stop with the apps' contexts; give it a bounded
  // time to end.
  if (!async::ProcessTasks().Close(kBackgroundExitWait)) {
    log.Warn("background tasks still running at exit", {Int("tasks", static_cast<int64_t>(async::ProcessTasks().Members()))});
  }
  std::string pidfile;
  {
    std::lock_guard lock(g_pid_mu);
    pidfile = PIDPath();
  }
  if (!pidfile.empty()) {
    if (::unlink(pidfile.c_str()) != 0) {
      log.Error("cleaning up PID file:", {String("pidfile", pidfile), String("error", std::strerror(errno))});
      g_exit_code.store(3);
    }
  }
  for (auto& f : ContextExitFuncs(active)) f(ctx);

  // Runs on a thread of its own, so exitProcess returns to its caller while the admin servers are
  // being stopped.
  std::thread([log] {
    if (auto hook = GetHooks().stopAdminServers) {
      if (!hook(log)) g_exit_code.store(3);
    }
    const int code = g_exit_code.load();
    Logger l = log.With({Int("exit_code", code)});
    if (code != 0) {
      l.Error("unclean shutdown");
    } else {
      l.Info("shutdown complete");
    }
    g_exit_func.load()(code);
  }).detach();
}

void exitProcessFromSignal(std::string_view signal_name) {
  Logger l = Log().With({String("signal", std::string(signal_name))});
  exitProcess(Context(), &l);
}

namespace {

int g_signal_pipe[2] = {-1, -1};

void OnSignal(int sig) {
  // The handler can interrupt code that is about to read errno, and write may change it.
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  // Async-signal-safe hand-off to the signal thread.
  [[maybe_unused]] ssize_t n = ::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

void TrapSignals() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A handler plus a pipe rather than sigwait: it works whatever signal
    // mask the process's other threads have.
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) {
      Log().Error("trapping signals", {String("error", std::strerror(errno))});
      return;
    }
    // The pipe exists before the handlers are installed, so OnSignal has a descriptor to write to
    // from the first signal on; a signal that comes before the thread reads waits in the pipe.
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    std::thread([] {
      int count = 0;
      for (;;) {
        unsigned char b = 0;
        ssize_t n = ::read(g_signal_pipe[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        const std::string name = b == SIGTERM ? "SIGTERM" : "SIGINT";
        if (count++ == 0) {
          Log().Info("shutting down", {String("signal", name)});
          // Shutdown runs on another thread so that this one keeps reading; a second signal can
          // then end the process with code 2 even if the shutdown is stuck.
          std::thread([name] { exitProcessFromSignal(name); }).detach();
        } else {
          Log().Warn("force quit", {String("signal", name)});
          g_exit_func.load()(2);
        }
      }
    }).detach();
  });
}

}  // namespace orvak
