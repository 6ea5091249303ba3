// upgrade, add-package and remove-package: the executable is replaced with
// a build from the download server holding the wanted plug-in packages,
// with a backup that comes back whenever the new build does not run.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cmd/commands.h"
#include "cmd/list_modules.h"
#include "cmd/main.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace orvak::orvakcmd {

struct pluginPackage {
  std::string Version;  // empty: no particular version
  std::string Path;
};

// By module path.
using PackageSet = std::map<std::string, pluginPackage>;

// Where builds come from unless ORVAK_DOWNLOAD_SERVER names another
// server (an https:// URL; its path is replaced by /api/download).
inline constexpr std::string_view kDefaultDownloadServer = "https://orvak.dev";
inline constexpr std::string_view kDownloadServerEnv = "ORVAK_DOWNLOAD_SERVER";
inline constexpr std::string_view kDownloadPath = "/api/download";

std::pair<int, Error> cmdUpgrade(const Flags& flags);
std::pair<int, Error> cmdAddPackage(const Flags& flags);
std::pair<int, Error> cmdRemovePackage(const Flags& flags);

Command UpgradeCommand();
Command AddPackageCommand();
Command RemovePackageCommand();

// "path@version" split at the last at sign; no at sign: all path.
struct splitResult {
  std::string path;
  std::string version;
};
Result<splitResult> splitModule(std::string_view arg);

Result<PackageSet> getPluginPackages(const std::vector<moduleInfo>& modules);

// The package-set changes of add-package and remove-package.
Error addPackages(PackageSet& set, const std::vector<std::string>& args);
Error removePackages(PackageSet& set, const std::vector<std::string>& args);

// os, arch and one p per package, in the set's order.
http::Values buildQuery(const PackageSet& set);

// The download server's address, from the environment or the default.
Result<http::URL> downloadServer();

// The build: a response with a status below 400, its body the executable.
Result<http::Response> downloadBuild(const http::Values& query);

// Writes `body` beside `path` with permission bits `mode`, flushes it to the
// device and only then puts it in place of `path`.
Error writeOrvakBinary(const std::string& path, std::string_view body, mode_t mode);

// Run the new executable, with this process's output and no input.
Error listModules(const std::string& path);
Error showVersion(const std::string& path);

Error removeOrvakBinary(const std::string& path);

std::pair<int, Error> upgradeBuild(const PackageSet& set, const Flags& flags);
// The steps of upgradeBuild from a known executable path.
std::pair<int, Error> upgradeBuildAt(const std::string& exe, const PackageSet& set, bool keep_backup);

}  // namespace orvak::orvakcmd
