// Helpers the driver and the challenge solving share.
#pragma once

#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "bexor/acme/logger.h"

namespace orvak::bexor {

// Logs when there is a logger.
void logAt(const acme::Logger* log, acme::LogLevel level, std::string_view message,
           const std::vector<acme::LogField>& fields);

// "[a b c]".
std::string listText(const std::vector<std::string>& items);

// The demangled name of a dynamic type, for error texts.
std::string typeName(const std::type_info& type);

}  // namespace orvak::bexor
