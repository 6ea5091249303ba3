/*
 * Parses signed decimal numbers, puts a module's name into its encoded JSON, and gives readable
 * type names for messages. The functions keep no state and do not call each other.
 */
#include "modules/logging/orvakfile_helpers.h"

#include <cxxabi.h>

#include <charconv>
#include <cstdlib>
#include <typeinfo>

#include "core/context.h"
#include "platform/base/quote.h"
#include "platform/json/writer.h"

namespace orvak::modules::logging {

Result<int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  const bool plus = digits.starts_with('+');
  if (plus) digits.remove_prefix(1);
  int64_t v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec == std::errc::result_out_of_range) return Fail(Errorf("parsing {}: value out of range", QuoteText(text)));
  // from_chars takes a minus but no plus, so the plus was stripped above; without the last test
  // +-5 would pass as -5. The empty check comes first, which keeps digits[0] valid.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size() || (plus && digits[0] == '-')) {
    return Fail(Errorf("parsing {}: invalid syntax", QuoteText(text)));
  }
  return v;
}

Result<std::string> ModuleJSONWithName(const orvakfile::Unmarshaler& mod, std::string_view key, std::string_view name) {
  // Modules without configuration members encode as an empty object.
  std::string body = "{}";
  if (const auto* mj = dynamic_cast<const ModuleJSON*>(&mod)) {
    auto enc = mj->EncodeModuleJSON();
    if (!enc) return Fail(enc.error());
    body = std::move(*enc);
  }
  if (body.size() < 2 || body.front() != '{' || body.back() != '}') {
    return Fail(Errorf("module configuration is not a JSON object: {}", body));
  }
  std::string out = "{" + json::Quote(key) + ":" + json::Quote(name);
  // Splices the members in behind the name: {"a":1} with format and json gives
  // {"format":"json","a":1}. An empty object must not leave a trailing comma.
  out += body == "{}" ? "}" : "," + body.substr(1);
  return out;
}

std::string TypeName(const orvakfile::Unmarshaler& mod) {
  const char* mangled = typeid(mod).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  // The demangler allocates its result with malloc, so it is freed here, after out has copied it.
  // On failure the pointer is null, which free accepts.
  std::free(demangled);
  return out;
}

}  // namespace orvak::modules::logging
