// The storage module `orvak.storage.file_system`: a configuration names it
// in its `storage` member to keep its state in a directory of its choice.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/modules.h"
#include "core/orvak.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::filestorage {

class FileStorage : public Module,
                    public JSONModule<FileStorage>,
                    public StorageConverter,
                    public orvakconfig::orvakfile::Unmarshaler {
 public:
  // The root directory, used as given: empty means the working directory.
  std::string root;
  static const json::Record<FileStorage>& JsonFields();

  ModuleInfo OrvakModule() const override;
  // A file storage at `root`; never fails.
  Result<std::shared_ptr<tolvane::Storage>> TolvaneStorage() override;
  // file_system <root>, or file_system { root <root> }
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

void Register();

}  // namespace orvak::modules::filestorage
