// The file matcher (`file`): matches when one of a list of candidate paths
// exists below a site root, chosen by a try policy, and publishes the pick
// as the http.matchers.file.* placeholders for the handlers after it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "internal/filesystems/filesystems.h"
#include "modules/orvakhttp/matcher_expression.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/routes.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/fs/fs.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::fileserver {

inline constexpr std::string_view tryPolicyFirstExist = "first_exist";
inline constexpr std::string_view tryPolicyFirstExistFallback = "first_exist_fallback";
inline constexpr std::string_view tryPolicyLargestSize = "largest_size";
inline constexpr std::string_view tryPolicySmallestSize = "smallest_size";
inline constexpr std::string_view tryPolicyMostRecentlyMod = "most_recently_modified";

// Module `http.matchers.file`.
class MatchFile final : public Module,
                        public JSONModule<MatchFile>,
                        public Provisioner,
                        public Validator,
                        public RequestMatcherWithError,
                        public RequestMatcher,
                        public CELLibraryProducer,
                        public orvakconfig::orvakfile::Unmarshaler,
                        public JSONMarshaler {
 public:
  std::string FileSystem;
  std::string Root;
  std::vector<std::string> TryFiles;
  std::string TryPolicy;
  std::vector<std::string> SplitPath;
  static const json::Record<MatchFile>& JsonFields();

  ModuleInfo OrvakModule() const override;
  void MarshalJSON(json::Writer& w) const override;
  // Builds the runtime with the defaults of fs, root and try_files; never fails.
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Validate() override;
  Result<bool> MatchWithError(const http::Request& r) const override;
  bool Match(const http::Request& r) const override;
  // The expression function `file(...)`.
  Result<matcherCELLibrary> CELLibrary(Context& ctx) const override;
  // file [<try_files...>] { root <path>; try_files <entries...>; try_policy <policy>; split_path <delims...> }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // The path before the first delimiter of SplitPath that ends the path or
  // is followed by "/", and the rest; the whole path and "" when none does.
  std::pair<std::string, std::string> firstSplit(std::string_view path) const;
  // The same as views into `path`.
  static std::pair<std::string_view, std::string_view> firstSplit(std::string_view path,
                                                                  const std::vector<std::string>& delims);

 private:
  struct matchCandidate {
    std::string fullpath;
    size_t relativeFrom = 0;  // the path relative to the root: fullpath from here
    std::string splitRemainder;
    std::string_view relative() const { return std::string_view(fullpath).substr(relativeFrom); }
  };
  // What Provision builds from the members above, defaults applied; those
  // members keep what was decoded.
  struct Runtime {
    std::string siteRoot;                 // Root, or the request's root variable
    std::string fsName;                   // FileSystem, or the request's fs variable
    std::vector<std::string> candidates;  // TryFiles, or the request path
    std::string policy;
    std::vector<std::string> splitDelims;
    internal::filesystems::FileSystems* fsmap = nullptr;
    std::shared_ptr<internal::filesystems::FileSystems> ownFsmap;
    Logger logger;

    Result<bool> selectFile(const http::Request& r) const;
    // Fills `c`, reusing its room.
    void candidate(const Replacer& repl, std::string_view root, const std::string& entry, matchCandidate& c) const;
  };
  Runtime runtime_;
};

// The byte offset of the first occurrence of `needle` in `haystack` under
// Unicode simple case folding, or -1.
int64_t indexFold(std::string_view haystack, std::string_view needle);

// A status entry ("=404"): the handler error it stands for; a null error
// for any other entry.
orvak::Error parseErrorCode(std::string_view entry);

// Whether a map literal of the expression function `file` has only the keys
// try_files and split_path (string lists) and try_policy and root (strings).
bool isCELTryFilesLiteral(const cel::Expr& e);

}  // namespace orvak::modules::orvakhttp::fileserver
