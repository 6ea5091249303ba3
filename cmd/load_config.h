// Obtaining a configuration from the command line's sources (a file,
// standard input or an adjacent Orvakfile), adapting it to JSON, watching a
// config file for changes, and loading environment files named by flags.
#pragma once

#include <string>
#include <string_view>

#include "cmd/main.h"
#include "core/logging.h"
#include "platform/base/error.h"

namespace orvak::orvakcmd {

// A configuration as read from its source.
struct LoadedConfig {
  std::string config;       // JSON after adaptation; empty when no source was found
  std::string config_file;  // the path, "-" for standard input, "Orvakfile" when found adjacent
  std::string adapter;      // the adapter applied; empty for JSON input
};

// loadConfigWithLogger with the default logger of the moment.
Result<LoadedConfig> LoadConfig(std::string_view config_file, std::string_view adapter);

// Reads the configuration from `config_file` ("-": standard input; empty:
// an Orvakfile in the working directory when that adapter exists), adapts it
// when an adapter is named or the file name marks an Orvakfile, and checks
// that anything else is JSON. A null logger logs nothing.
Result<LoadedConfig> loadConfigWithLogger(const Logger* logger, std::string_view config_file,
                                          std::string_view adapter);

// Whether the orvakfile adapter applies: it is named, or no adapter is named
// and the file's base name starts with "orvakfile" or ends in ".orvakfile"
// (case-insensitively), unless its extension is ".json".
bool isOrvakfile(std::string_view config_file, std::string_view adapter);

// Polls the configuration once a second and applies it when its adapted
// JSON changes. Returns after the first failed load; run it as a task of
// its own.
void watchConfigFile(std::string config_file, std::string adapter);

// Loads every file named by --envfile, in order, into the environment.
Error handleEnvFileFlag(const Flags& flags);

// `config_file` when set; else "Orvakfile" when that adapter exists and the
// file is in the working directory; else empty. The logger may be null.
Result<std::string> configFileWithRespectToDefault(const Logger* logger, std::string_view config_file);

// The whole content of a file, or the failed call's error (kind
// fs::kNotExist when there is no such file).
Result<std::string> ReadWholeFile(const std::string& path);
// Standard input to its end.
Result<std::string> ReadAllStdin();

}  // namespace orvak::orvakcmd
