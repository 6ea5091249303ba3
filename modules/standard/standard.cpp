#include "modules/standard/standard.h"

namespace orvak::modules::standard {

void Register() {
  static bool done = false;
  if (done) return;
  done = true;
}

}  // namespace orvak::modules::standard
