// The running configuration: the top-level document, its load and
// replacement with rollback, validation, stop and the process's exit.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/event.h"
#include "core/logging.h"
#include "core/modules.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"

namespace orvak {

namespace internal::filesystems {
class FileSystems;
}
namespace tolvane {
class Storage;
}

class Logging;

// The admin API's error value: an HTTP status, the wrapped error and the
// message written as the member `error`.
struct APIError : ErrorDetail {
  int HTTPStatus = 0;
  std::string Message;
};
// An error carrying an APIError detail; its text is the cause's text when
// there is one, else the message.
Error NewAPIError(int status, Error err, std::string message = {});
Error NewAPIError(int status, std::string message);

// Module interface of `orvak.config_loaders`.
class ConfigLoader {
 public:
  static constexpr std::string_view kInterfaceName = "a config loader";
  virtual ~ConfigLoader() = default;
  virtual Result<std::optional<std::string>> LoadConfig(Context& ctx) = 0;
};

// Emits named events; the events app implements it. The returned event
// tells the emitter whether a handler aborted it.
class EventEmitter {
 public:
  virtual ~EventEmitter() = default;
  virtual Event Emit(const Context& ctx, std::string_view event_name, std::optional<EventData> data) = 0;
  // Whether emitting `event_name` now could have an effect (a handler, a
  // log entry): an emitter may skip making an event that nothing sees.
  virtual bool Observes(std::string_view event_name) const {
    (void)event_name;
    return true;
  }
};

// Module interface of `orvak.storage`: the storage a configuration uses.
class StorageConverter {
 public:
  static constexpr std::string_view kInterfaceName = "a storage module";
  virtual ~StorageConverter() = default;
  virtual Result<std::shared_ptr<tolvane::Storage>> TolvaneStorage() = 0;
};

// The `config` member of `admin`.
struct ConfigSettings {
  std::optional<bool> persist;
  json::RawMessage load;
  Duration load_delay;
  static const json::Record<ConfigSettings>& JsonFields();
};

// The top-level `admin` member.
struct AdminConfig {
  bool disabled = false;
  std::string listen;
  bool enforce_origin = false;
  std::optional<std::vector<std::string>> origins;
  std::shared_ptr<ConfigSettings> config;
  json::RawMessage identity;
  json::RawMessage remote;
  static const json::Record<AdminConfig>& JsonFields();
};

// The decoded configuration document and, once loaded, its runtime state.
struct Config {
  std::shared_ptr<AdminConfig> admin;
  std::shared_ptr<Logging> logging;
  json::RawMessage storage;  // namespace orvak.storage, inline key module
  json::ModuleMap apps;      // app name to raw configuration
  static const json::Record<Config>& JsonFields();

  std::map<std::string, std::shared_ptr<Module>> running_apps;
  std::map<std::string, Error> failed_apps;
  // The storage in use: the `storage` module's, else the default storage.
  std::shared_ptr<tolvane::Storage> storage_in_use;
  EventEmitter* eventEmitter = nullptr;
  CancelCauseFunc cancelFunc;
  std::shared_ptr<internal::filesystems::FileSystems> fileSystems;
  // Names of apps in the order they were started.
  std::vector<std::string> started_order;

  Config();
  ~Config();
};

// "config is unchanged": an unforced change that left the document as it was.
inline constexpr ErrorKind kConfigUnchanged{"config is unchanged"};

// Loads a configuration: the unchanged case counts as success.
Error Load(std::string_view json_text, bool force);
// Changes the raw configuration tree by method and path, then loads it.
Error changeConfig(std::string_view method, std::string_view path, std::string_view body, std::string_view if_match,
                   bool force);
// Writes the JSON of the value at `path` of the raw tree.
Error readConfig(std::string_view path, std::string& out);
// Provisions a configuration without starting it, then cleans it up.
Error Validate(std::shared_ptr<Config> cfg);
// Stops the running configuration and forgets it. Always succeeds.
Error Stop();

// A copy of the running configuration's Context (the zero Context when none).
Context ActiveContext();

// Where the running configuration came from.
void SetLastConfig(std::string file, std::string adapter, std::function<Error()> reload);
void ClearLastConfigIfDifferent(std::string_view file, std::string_view adapter);
bool lastConfigMatches(std::string_view file, std::string_view adapter);
std::tuple<std::string, std::string, std::function<Error()>> getLastConfig();

// The object index of `@id` members, built over a generic JSON tree.
Error indexConfigObjects(const json::Value& v, const std::string& path, std::map<std::string, std::string>& index);
// The path of the object whose `@id` is `id`, under the read lock.
std::optional<std::string> LookupConfigObjectID(std::string_view id);
// The configuration text without its `@id` members.
Result<std::string> RemoveMetaFields(std::string_view json_text);
// The entity-tag hash of config JSON: 64-bit xxHash as 16 lowercase hex digits.
std::string ConfigEtagHash(std::string_view json_text);
// The method at the path on the raw tree (held under the configuration lock).
Error unsyncedConfigAccess(std::string_view method, std::string_view path, std::string_view body, std::string* out);

// Stages of a load that later subsystems fill in: the local admin server,
// the final set-up, and the exit of admin servers. Each is optional.
struct LoadHooks {
  // Replaces the local admin server; runs while provisioning.
  std::function<Error(Context&, Config&)> replaceLocalAdminServer;
  // Identity and remote admin, after the apps started.
  std::function<Error(Context&, Config&)> finishSettingUp;
  // Stops the admin servers at exit; returns false when one did not stop
  // gracefully.
  std::function<bool(const Logger&)> stopAdminServers;
};
void SetLoadHooks(LoadHooks hooks);

// The exit routine: runs once; returns quickly and ends the process from a
// background thread. `logger` may be null (the default logger is used).
void exitProcess(const Context& ctx, const Logger* logger);
void exitProcessFromSignal(std::string_view signal_name);
// Whether the exit routine has begun.
bool Exiting();
// Installs the interrupt and termination handling.
void TrapSignals();

// The PID file written by `run`, removed at exit.
Error PIDFile(const std::string& path);
const std::string& PIDFilePath();

// The exit functions registered through a Context.
std::vector<std::function<void(const Context&)>> ContextExitFuncs(const Context& c);

// Ends the process with `code` (exit codes: 0 success, 1 failed command or
// start-up, 2 forced quit, 3 unclean shutdown). Replaceable in tests.
void SetProcessExitFuncForTest(void (*f)(int code));

}  // namespace orvak
