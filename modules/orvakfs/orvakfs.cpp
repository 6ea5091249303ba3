#include "modules/orvakfs/orvakfs.h"

#include <mutex>

#include "core/logging.h"
#include "internal/filesystems/filesystems.h"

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
      Result<std::shared_ptr<Module>> mod = ctx.LoadModule(f, &Filesystem::file_system);
      if (!mod) return Wrapf(mod.error(), "loading file system module: {}", mod.error());
      auto* fsys = dynamic_cast<const fs::FS*>(mod->get());
      if (!fsys) {
        return Errorf("loading file system module: module {} is not a file system", (*mod)->OrvakModule().ID.str());
      }
      // Shares ownership with the module.
      f.fileSystem = std::shared_ptr<const fs::FS>(*mod, fsys);
    }
    logger.Debug("registering fs", {String("fs", f.name)});
    registry.Register(f.name, f.fileSystem);
    defers_.push_back([&registry, logger, name = f.name] {
      logger.Debug("unregistering fs", {String("fs", name)});
      registry.Unregister(name);
    });
  }
  return {};
}

Error Filesystems::Cleanup() {
  for (auto& undo : defers_) undo();
  defers_.clear();
  return {};
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<Filesystems>(); });
}

}  // namespace orvak::modules::orvakfs
