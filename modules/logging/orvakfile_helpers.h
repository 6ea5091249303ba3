// What the logging modules' Orvakfile parsers share: decimal integers with
// their parse errors, and nested modules turned into their JSON form with
// the namespace's inline key.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/modules.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/base/error.h"

namespace orvak::modules::logging {

namespace orvakfile = orvakconfig::orvakfile;

// A decimal integer with an optional sign and nothing else.
Result<int64_t> ParseDecimal(std::string_view text);

// The module's configuration as a JSON object with `key` set to `name`
// first, e.g. {"format":"json","time_local":true}.
Result<std::string> ModuleJSONWithName(const orvakfile::Unmarshaler& mod, std::string_view key, std::string_view name);

// The name of the value's dynamic type, for messages.
std::string TypeName(const orvakfile::Unmarshaler& mod);

}  // namespace orvak::modules::logging
