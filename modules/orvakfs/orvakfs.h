// The `orvak.filesystems` app: named file systems, each backed by a module
// of namespace `orvak.fs`, registered in the configuration's file-system map
// while the configuration is loaded, so that handlers taking a file-system
// name find them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "platform/fs/fs.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakfs {

struct Filesystem {
  std::string name;
  json::RawMessage file_system;  // orvak.fs, inline key backend
  static const json::Record<Filesystem>& JsonFields();

  // Set by provisioning.
  std::shared_ptr<const fs::FS> fileSystem;
};

class Filesystems final : public Module,
                          public JSONModule<Filesystems>,
                          public Provisioner,
                          public CleanerUpper,
                          public orvak::App {
 public:
  std::vector<Filesystem> filesystems;
  static const json::Record<Filesystems>& JsonFields();

  ModuleInfo OrvakModule() const override;
  // Registers each entry under its name; entries registered before a
  // failing one stay until Cleanup.
  Error Provision(Context& ctx) override;
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
  // Unregisters the names in registration order.
  Error Cleanup() override;

 private:
  std::vector<std::function<void()>> defers_;
};

void Register();

}  // namespace orvak::modules::orvakfs
