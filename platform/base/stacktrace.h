// The calling thread's stack as text, for logs of crashes that were caught.
#pragma once

#include <string>

namespace orvak {

// One frame a line, at most 128 KiB.
std::string StackTrace();

}  // namespace orvak
