/*
 * Turns a configured root directory into a Tolvane file storage. The root comes from the module's
 * JSON or from an Orvakfile block, and TolvaneStorage builds a new storage from it at each call.
 */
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

Error FileStorage::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  if (!d.Next()) return Errorf("expected tokens");  // no token to locate it by
  if (d.NextArg()) {
    root = d.Val();
    if (d.NextArg()) return d.ArgErr();
  }
  // The nesting level is taken once, before the block opens, so the loop ends at this directive's
  // own closing brace.
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "root") return d.Errf("unrecognized parameter '{}'", d.Val());
    if (!d.NextArg()) return d.ArgErr();
    // Catches a second root line as well as a block after an inline root, as in "file_system /a {
    // root /b }".
    if (!root.empty()) return d.Err("root already set");
    root = d.Val();
    if (d.NextArg()) return d.ArgErr();
  }
  if (root.empty()) return d.Err("missing root path (to use default, omit storage config entirely)");
  return {};
}

void Register() {
  // Repeated calls register the module once.
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<FileStorage>(); });
}

}  // namespace orvak::modules::filestorage
