/*
 * Formats lists and type names for messages and forwards log entries, dropping them when the
 * logger is null.
 */
#include "bexor/driver_internal.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>


namespace orvak::bexor {

void logAt(const acme::Logger* log, acme::LogLevel level, std::string_view message,
           const std::vector<acme::LogField>& fields) {
  if (log) log->Log(level, message, fields);
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

// The demangler returns a malloc'd buffer, hence std::free as deleter. If demangling fails, the
// raw mangled name is used.
std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace orvak::bexor
