// Environment files: KEY=VALUE lines added to the process environment,
// without overriding what the environment already holds.
#pragma once

#include <istream>
#include <map>
#include <string>

#include "platform/base/error.h"

namespace orvak::orvakcmd {

// Adds the variables of the file at `path` that the process does not have
// yet (one set but empty counts as present), then recomputes the directory
// values the core derived from the environment.
Error loadEnvFromFile(const std::string& path);

// Parses environment-file text: blank lines and "#" lines skipped, an
// optional "export " before the key, "#" comments cut from values, quoted
// values that may span lines. A line may hold at most 65,535 bytes.
Result<std::map<std::string, std::string>> parseEnvFile(std::istream& in);

}  // namespace orvak::orvakcmd
