// What `environ` and `run --environ` print: the directories and version the
// process works with, its runtime facts, and every environment variable.
#pragma once

#include <ostream>

namespace orvak::orvakcmd {

void printEnvironment(std::ostream& out);

}  // namespace orvak::orvakcmd
