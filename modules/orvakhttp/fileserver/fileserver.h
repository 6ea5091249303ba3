// The static file server (`file_server`): maps request paths into a site
// root, hides configured paths, serves index files, redirects to canonical
// URIs, prefers precompressed sidecars and answers conditional and range
// requests.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "core/replacer.h"
#include "internal/filesystems/filesystems.h"
#include "modules/orvakhttp/encode/encode.h"
#include "modules/orvakhttp/fileserver/browse.h"
#include "modules/orvakhttp/handler.h"
#include "platform/fs/fs.h"
#include "platform/json/fields.h"

namespace orvak::orvakconfig::orvakfile {
class Dispenser;
}
namespace orvak::orvakconfig::httporvakfile {
class Helper;
}

namespace orvak::modules::orvakhttp::fileserver {

// Module `http.handlers.file_server`.
class FileServer final : public Module, public JSONModule<FileServer>, public Provisioner, public MiddlewareHandler {
 public:
  std::string FileSystem;
  std::string Root;
  std::vector<std::string> Hide;
  // Absent: index.html, index.txt; present and empty: no index files.
  std::optional<std::vector<std::string>> IndexNames;
  std::optional<bool> CanonicalURIs;
  WeakString StatusCode;
  bool PassThru = false;
  json::ModuleMap PrecompressedRaw;
  std::vector<std::string> PrecompressedOrder;
  std::vector<std::string> EtagFileExtensions;
  std::shared_ptr<fileserver::Browse> Browse;  // absent: no listings
  static const json::Record<FileServer>& JsonFields();

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) override;
  // file_server [<matcher>] { fs; root; hide; index; precompressed; status; ... }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d);
  // Hides the configuration files the site was read from; never fails.
  orvak::Error FinalizeUnmarshalOrvakfile(const orvakconfig::httporvakfile::Helper& h);

 private:
  // How the file system's name is found for a request: the name as it is,
  // the value of its lone placeholder, or the name replaced.
  enum class NameKind { kStatic, kVar, kReplaced };
  // Everything up to the response's status and fields: kDone when the
  // answer is complete (Prepared::err holds what to return), kNotFound, or
  // kContent when the file is open and its answer is to be written.
  enum class Step { kDone, kNotFound, kContent, kBrowse };
  struct Prepared;

  // What Provision builds from the members above, defaults applied; those
  // members keep what was decoded.
  struct Runtime {
    std::string fsName;  // FileSystem, or the request's fs variable
    NameKind fsKind = NameKind::kReplaced;
    std::string siteRoot;  // Root, or the request's root variable
    std::string configuredRoot;  // Root as configured
    bool staticRoot = false;  // siteRoot holds no placeholders
    bool cleanRoot = false;   // and joins paths by concatenation
    std::vector<std::string> hidden;  // Hide, paths made absolute
    bool staticHide = false;  // hidden holds no placeholders and only absolute paths
    std::vector<std::string> indexFiles;
    bool redirectToCanonical = true;
    WeakString statusOverride;
    bool nextOnNotFound = false;
    std::vector<std::string> encodingPreference;
    std::vector<std::string> etagExtensions;
    std::shared_ptr<const fileserver::Browse> browse;
    std::map<std::string, std::shared_ptr<const encode::Precompressed>, std::less<>> precompressors;
    internal::filesystems::FileSystems* fsmap = nullptr;
    std::shared_ptr<internal::filesystems::FileSystems> ownFsmap;
    Logger logger;

    Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) const;
    Task<orvak::Error> notFound(http::ResponseWriter& w, http::Request& r, Handler& next) const;
    Task<orvak::Error> serveBrowse(const fs::FS& fsys, std::string root, std::string dirPath, http::ResponseWriter& w,
                                   http::Request& r, Handler& next) const;
    Result<std::shared_ptr<browseTemplateContext>> loadDirectoryContents(const http::Request& r, const fs::FS& fsys,
                                                                         fs::File& dir, const std::string& root,
                                                                         const std::string& urlPath,
                                                                         const Replacer& repl) const;
    std::shared_ptr<browseTemplateContext> directoryListing(const http::Request& r, const fs::FS& fsys,
                                                            std::chrono::system_clock::time_point dirModTime,
                                                            std::vector<fs::DirEntry> entries, bool canGoUp,
                                                            const std::string& root, const std::string& urlPath,
                                                            const Replacer& repl) const;
    bool isSymlinkTargetDir(const fs::FS& fsys, const fs::FileInfo& f, const std::string& root,
                            const std::string& urlPath) const;
    Step prepare(http::ResponseWriter& w, http::Request& r, Prepared& p) const;
    std::vector<std::string> transformHidePaths(const Replacer& repl) const;
    Result<std::string> getEtagFromFile(const fs::FS& fsys, const std::string& filename) const;
  };
  Runtime runtime_;
};

// Whether `filename` is hidden by `hide` (names without a separator are
// patterns for single path elements; others are absolute paths or patterns
// over the whole absolute name).
bool fileHidden(std::string_view filename, const std::vector<std::string>& hide);

// A hide list as requests are checked against it: placeholders replaced
// (unknown ones by nothing) and entries with a separator made absolute.
std::vector<std::string> ResolveHidePaths(const std::vector<std::string>& hide, const Replacer& repl);

// Adds the site's own configuration files (those the directive's tokens came
// from) to `hide`, unless an entry hides them already.
void HideSiteConfigFiles(const orvakconfig::httporvakfile::Helper& h, std::vector<std::string>& hide);

// The strong tag of the modification time in nanoseconds and the size, both
// in base 36; empty for files dated at the Unix epoch.
std::string calculateEtag(const fs::FileInfo& info);

// Whether `root` is lexically clean and joins paths below it with a
// separator and nothing else.
bool IsCleanRoot(std::string_view root);
// SanitizedPathJoin(root, path), by plain concatenation where that gives the
// same; `cleanRoot` is IsCleanRoot(root).
std::string JoinRoot(std::string_view root, bool cleanRoot, std::string_view path);

// The MIME type of a file extension (".css"), empty when unknown.
std::string_view TypeByExtension(std::string_view ext);

// Registers `http.handlers.file_server` and `http.matchers.file`, and the
// file_server and try_files directives.
void Register();
// The file server module with its directives (the part of Register that
// lives beside the Orvakfile parsers).
void RegisterModuleAndDirectives();

}  // namespace orvak::modules::orvakhttp::fileserver
