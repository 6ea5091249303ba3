#include "modules/standard/standard.h"

#include "core/logging.h"
#include "modules/filestorage/filestorage.h"
#include "modules/logging/encoders.h"
#include "modules/orvakevents/app.h"
#include "orvakconfig/load.h"

namespace orvak::modules::standard {

void Register() {
  static bool done = false;
  if (done) return;
  done = true;
  RegisterLoggingModules();
  logging::Register();
  filestorage::Register();
  orvakevents::Register();
  orvakconfig::Register();
}

}  // namespace orvak::modules::standard
