/*
 * Loads the configured file-system modules, registers them by name in the registry obtained from
 * the Context, and takes the names out again at cleanup. Provision adds one undo step to defers_
 * right after each registration, so a run that fails halfway leaves steps for exactly the entries
 * that were registered.
 */
#include "modules/orvakfs/orvakfs.h"

#include <mutex>

#include "core/logging.h"
#include "internal/filesystems/filesystems.h"

// fs::FS lives below the module layer, so its name is given here.
template <>
inline constexpr std::string_view orvak::kInterfaceName<orvak::fs::FS> = "a file system";

namespace orvak::modules::orvakfs {

const json::Record<Filesystem>& Filesystem::JsonFields() {
  static const json::Record<Filesystem> r{
      json::Field("name", &Filesystem::name, json::kOmitEmpty),
      json::Field("file_system", &Filesystem::file_system, json::kOmitEmpty, "namespace=orvak.fs inline_key=backend"),
  };
  return r;
}

const json::Record<Filesystems>& Filesystems::JsonFields() {
  static const json::Record<Filesystems> r{
      json::Field("filesystems", &Filesystems::filesystems, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Filesystems::OrvakModule() const {
  return {"orvak.filesystems", [] { return std::make_unique<Filesystems>(); }};
}

Error Filesystems::Provision(Context& ctx) {
  internal::filesystems::FileSystems& registry = ctx.FileSystems();
  Logger logger = ctx.Logger(this);
  for (Filesystem& f : filesystems) {
    if (!f.file_system.empty()) {
      auto fsys = ctx.LoadModuleAs<const fs::FS>(f, &Filesystem::file_system);
      if (!fsys) return Wrapf(fsys.error(), "loading file system module: {}", fsys.error());
      f.fileSystem = std::move(*fsys);
    }
    logger.Debug("registering fs", {String("fs", f.name)});
    registry.Register(f.name, f.fileSystem);
    // The name and logger are copied into the step, but the registry is held by reference and has
    // to outlive Cleanup.
    defers_.push_back([&registry, logger, name = f.name] {
      logger.Debug("unregistering fs", {String("fs", name)});
      registry.Unregister(name);
    });
  }
  return {};
}

Error Filesystems::Cleanup() {
  for (auto& undo : defers_) undo();
  // Makes a second Cleanup do nothing, so it cannot remove a name that was registered again in the
  // meantime.
  defers_.clear();
  return {};
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<Filesystems>(); });
}

}  // namespace orvak::modules::orvakfs
