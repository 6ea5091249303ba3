// The program's version, in a short and a full form, worked out from the
// build record embedded in the executable.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvak {

// The module path under which the core is published.
inline constexpr std::string_view kCoreModulePath = "orvak.dev/orvak";

struct BuildModule {
  struct Replacement {
    std::string path;
    std::string version;
    std::string sum;
  };
  std::string path;
  std::string version;
  std::string sum;  // checksum; may be empty
  std::optional<Replacement> replace;
};

// What the build recorded: the main module, the modules it was built with,
// and settings such as "vcs.revision", "vcs.time" (RFC 3339) and
// "vcs.modified" ("true"/"false").
struct BuildInfo {
  BuildModule main;
  std::vector<BuildModule> deps;
  std::map<std::string, std::string> settings;
};

struct VersionInfo {
  std::string simple, full;
};

// The version from the executable's build record and the build's custom
// version. Never fails: missing information gives "unknown".
VersionInfo Version();

// The rules behind Version, over any build record (null: none) and custom
// version (empty: none).
VersionInfo VersionFrom(const BuildInfo* info, std::string_view custom_version);

// The executable's embedded build record, or null when it carries none.
const BuildInfo* ReadBuildInfo();

// The custom version set at build time; empty unless set.
std::string_view CustomVersion();

// Supplied by the generated build record that the executable links; a
// default returning null stands in wherever that record is absent (tests).
const BuildInfo* EmbeddedBuildInfo();

}  // namespace orvak
