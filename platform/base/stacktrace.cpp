/*
 * Captures at most 128 frames and joins their symbol lines; a null symbol table gives an empty
 * string.
 */
#include "platform/base/stacktrace.h"

#include <execinfo.h>

#include <cstdlib>

namespace orvak {

std::string StackTrace() {
  constexpr size_t kMax = 128 << 10;
  void* frames[128];
  const int n = ::backtrace(frames, 128);
  char** symbols = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; symbols && i < n && out.size() < kMax; ++i) {
    out += symbols[i];
    out += '\n';
  }
  std::free(symbols);
  // The loop checks the size before appending, so the last line can overshoot.
  if (out.size() > kMax) out.resize(kMax);
  return out;
}

}  // namespace orvak
