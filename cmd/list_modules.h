// The registered modules classified by the source module their code comes
// from, and the outputs of `list-modules` and `build-info` built on that.
#pragma once

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "core/modules.h"
#include "core/version.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::orvakcmd {

// One registered module as the listing sees it.
struct moduleInfo {
  std::string orvakModuleID;
  // The build record's entry of the source module holding the module's code;
  // absent when none matches.
  std::optional<BuildModule> moduleRecord;
  // Why the module's registration lookup failed; success normally.
  Error err;
};

// One entry of `list-modules --json`.
struct jsonModuleInfo {
  std::string ModuleName;
  std::string ModuleType;  // "standard", "non-standard" or "unknown"
  std::string Version;
  std::string PackageURL;
  static const json::Record<jsonModuleInfo>& JsonFields();
};

// The three groups, each in ascending ID order.
struct ModuleGroups {
  std::vector<moduleInfo> standard;
  std::vector<moduleInfo> nonstandard;
  std::vector<moduleInfo> unknown;
};

// Classifies every registered module: reads the build record ("no build
// info" without one), instantiates each module and places it by the package
// path of its concrete type.
Result<ModuleGroups> getModules();

// A registered module before classification: the package path of its type,
// or the error of its lookup.
struct RegisteredModule {
  std::string id;
  std::string package_path;
  Error err;
};

// The classification behind getModules, over any build record. A module is
// standard when its package lies under kCoreModulePath; its record is the
// module (a dependency, or the main module) whose path is the longest
// path-wise prefix of the package path. Input order is kept.
ModuleGroups ClassifyModules(const BuildInfo& info, const std::vector<RegisteredModule>& modules);

// The package path of a module type, from its qualified C++ name: the
// namespaces below `orvak` map under kCoreModulePath (orvak::modules::foo::T
// is orvak.dev/orvak/modules/foo); other namespaces map to a path of their
// own (acme::storage::T is acme/storage). Anonymous namespaces and template
// arguments do not count; a type at global scope has an empty path.
std::string PackagePathFromTypeName(std::string_view qualified_name);
// The same for the dynamic type of `instance`.
std::string PackagePathOf(const Module& instance);

struct ListModulesOptions {
  bool packages = false;
  bool versions = false;
  bool skip_standard = false;
};

// The text listing: one line per module, each group followed by its count.
void PrintModuleGroups(std::ostream& out, const ModuleGroups& groups, const ListModulesOptions& options);

// The JSON listing, indented by two spaces; an empty result is "[]".
Result<std::string> ModuleGroupsJSON(const ModuleGroups& groups, bool skip_standard);

// The build record as text, one item per line: the toolchain, the main
// package path, the main module, the dependencies (a replacement on a line
// of its own after its module) and the settings as key=value.
std::string FormatBuildInfo(const BuildInfo& info, std::string_view toolchain, std::string_view main_package);

// The path of the package that holds the executable's entry.
inline constexpr std::string_view kMainPackagePath = "orvak.dev/orvak/cmd/orvak";

// The compiler that built this executable, e.g. "gcc 12.2.0".
std::string ToolchainVersion();

}  // namespace orvak::orvakcmd
