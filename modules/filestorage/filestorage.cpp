#include "modules/filestorage/filestorage.h"

#include <mutex>

#include "tolvane/filestorage.h"

namespace orvak::modules::filestorage {

const json::Record<FileStorage>& FileStorage::JsonFields() {
  static const json::Record<FileStorage> r{
      json::Field("root", &FileStorage::root, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo FileStorage::OrvakModule() const {
  return {"orvak.storage.file_system", [] { return std::make_unique<FileStorage>(); }};
}

Result<std::shared_ptr<tolvane::Storage>> FileStorage::TolvaneStorage() {
  return std::shared_ptr<tolvane::Storage>(std::make_shared<tolvane::FileStorage>(root));
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<FileStorage>(); });
}

}  // namespace orvak::modules::filestorage
