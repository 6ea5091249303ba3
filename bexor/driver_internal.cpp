#include "bexor/driver_internal.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>

#include "platform/json/writer.h"

namespace orvak::bexor {

void logAt(const tolvane::Logger* log, tolvane::LogLevel level, std::string_view message,
           const std::vector<tolvane::LogField>& fields) {
  if (log) log->Log(level, message, fields);
}

std::string problemLogValue(const acme::Problem& p) {
  json::Writer w;
  w.BeginObject();
  w.Key("type");
  w.String(p.Type);
  w.Key("title");
  w.String(p.Title);
  w.Key("detail");
  w.String(p.Detail);
  w.Key("instance");
  w.String(p.Instance);
  w.EndObject();
  return w.Take();
}

std::string listText(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out + "]";
}

std::string typeName(const std::type_info& type) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  return status == 0 && name ? std::string(name.get()) : std::string(type.name());
}

}  // namespace orvak::bexor
