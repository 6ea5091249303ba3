#include "cmd/packagesfuncs.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>

#include "core/logging.h"
#include "core/replacer.h"
#include "platform/fs/atomic_file.h"
#include "platform/fs/fs.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"

extern char** environ;

namespace orvak::orvakcmd {

namespace {

// The download server's error body.
struct downloadErrorDetail {
  std::string message;
  std::string id;
  static const json::Record<downloadErrorDetail>& JsonFields() {
    static const json::Record<downloadErrorDetail> r{
        json::Field("message", &downloadErrorDetail::message, json::kOmitEmpty),
        json::Field("id", &downloadErrorDetail::id, json::kOmitEmpty),
    };
    return r;
  }
};
struct downloadError {
  int64_t status_code = 0;
  downloadErrorDetail error;
  static const json::Record<downloadError>& JsonFields() {
    static const json::Record<downloadError> r{
        json::Field("status_code", &downloadError::status_code, json::kOmitEmpty),
        json::Field("error", &downloadError::error, json::kOmitEmpty),
    };
    return r;
  }
};

// A build is an executable: far larger than what other commands fetch.
constexpr uint64_t kMaxBuildBytes = uint64_t{1} << 30;
constexpr int kMaxRedirects = 10;

Error ErrnoAt(std::string_view op, std::string_view path) { return fs::ErrnoError(op, path, errno); }

// Runs `path` with `args`, stdin from /dev/null and this process's stdout
// and stderr; a child that does not start or exits non-zero is a failure.
Error runChild(const std::string& path, std::vector<std::string> args) {
  std::cout.flush();
  std::fflush(stdout);
  std::vector<char*> argv;
  std::string arg0 = path;
  argv.push_back(arg0.data());
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return fs::ErrnoError("fork/exec", path, rc);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return ErrnoAt("wait", path);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  if (WIFEXITED(status)) return Errorf("exit status {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return Errorf("signal: {}", strsignal(WTERMSIG(status)));
  return Errorf("child ended abnormally");
}

Result<std::string> currentExecutable() {
  std::string buf(PATH_MAX, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return Fail(ErrnoAt("readlink", "/proc/self/exe"));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The package set of the running build, for the three commands alike.
Result<PackageSet> installedPackages() {
  auto groups = getModules();
  if (!groups) return Fail(Wrapf(groups.error(), "unable to enumerate installed plugins: {}", groups.error()));
  return getPluginPackages(groups->nonstandard);
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The Location of a redirect, against the URL that gave it.
Result<http::URL> redirectTarget(const http::URL& from, std::string_view location) {
  auto to = http::ParseURL(location);
  if (!to) return Fail(to.error());
  if (to->IsAbs()) return *to;
  http::URL out = from;
  out.raw_query = to->raw_query;
  out.fragment.clear();
  out.raw_fragment.clear();
  std::string path = to->EscapedPath();
  if (!path.starts_with("/")) {
    std::string base = from.EscapedPath();
    base.erase(base.rfind('/') + 1);
    path = base + path;
  }
  if (Error err = out.SetPath(path)) return Fail(err);
  return out;
}

}  // namespace

Result<splitResult> splitModule(std::string_view arg) {
  splitResult out;
  const size_t at = arg.rfind('@');
  if (at == std::string_view::npos) {
    out.path = std::string(arg);
  } else {
    out.path = std::string(arg.substr(0, at));
    out.version = std::string(arg.substr(at + 1));
  }
  if (out.path.empty()) return Fail(Errorf("module name is required"));
  return out;
}

Result<PackageSet> getPluginPackages(const std::vector<moduleInfo>& modules) {
  PackageSet set;
  for (const moduleInfo& m : modules) {
    // A module without a record comes from the main module, which a
    // download server cannot build from anything but its own copy.
    if (!m.moduleRecord) {
      return Fail(Errorf("module {} belongs to no dependency of this build; it cannot be requested from the "
                         "download server",
                         m.orvakModuleID));
    }
    const BuildModule& r = *m.moduleRecord;
    if (r.replace) {
      return Fail(Errorf("cannot upgrade automatically when a source module has been replaced: {} => {}", r.path, r.replace->path));
    }
    set[r.path] = pluginPackage{r.version, r.path};
  }
  return set;
}

Error addPackages(PackageSet& set, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    auto m = splitModule(arg);
    if (!m) return Wrapf(m.error(), "invalid module name: {}", m.error());
    auto it = set.find(m->path);
    if (it != set.end() && (m->version.empty() || m->version == it->second.Version)) {
      return Errorf("package is already added");
    }
    set[m->path] = pluginPackage{m->version, m->path};
  }
  return {};
}

Error removePackages(PackageSet& set, const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    auto m = splitModule(arg);
    if (!m) return Wrapf(m.error(), "invalid module name: {}", m.error());
    if (!set.contains(m->path)) return Errorf("package is not added");
    set.erase(m->path);
  }
  return {};
}

http::Values buildQuery(const PackageSet& set) {
  http::Values q;
  q.Set("os", NewReplacer()->GetString("system.os").first);
  q.Set("arch", std::string(SystemArch()));
  for (const auto& [path, pkg] : set) q.Add("p", pkg.Version.empty() ? path : path + "@" + pkg.Version);
  return q;
}

Result<http::URL> downloadServer() {
  const char* env = std::getenv(std::string(kDownloadServerEnv).c_str());
  const std::string_view text = env && *env ? std::string_view(env) : kDefaultDownloadServer;
  auto u = http::ParseURL(text);
  // Builds are executables: they come over verified HTTPS or not at all.
  if (!u || u->scheme != "https" || u->host.empty()) {
    return Fail(Errorf("{} must be an https:// URL with a host, not {:?}", kDownloadServerEnv, text));
  }
  u->raw_query.clear();
  u->fragment.clear();
  u->raw_fragment.clear();
  if (Error err = u->SetPath(kDownloadPath)) return Fail(err);
  return *u;
}

Result<http::Response> downloadBuild(const http::Values& query) {
  std::vector<std::string> packages;
  if (const auto* p = query.All("p")) packages = *p;
  Log().Info("requesting build", {String("os", std::string(query.Get("os"))),
                                  String("arch", std::string(query.Get("arch"))), Strings("packages", packages)});
  auto server = downloadServer();
  if (!server) return Fail(server.error());
  http::URL url = std::move(*server);
  url.raw_query = query.Encode();

  http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(0);
  opts.max_body_bytes = kMaxBuildBytes;
  const http::Client client(opts);
  Result<http::Response> resp = Fail(Error());
  for (int redirects = 0;; ++redirects) {
    http::ClientRequest req;
    req.url = url.String();
    resp = client.Do(req);
    if (!resp) return Fail(Wrapf(resp.error(), "secure request failed: {}", resp.error()));
    if (!isRedirect(resp->status_code)) break;
    if (redirects == kMaxRedirects) {
      return Fail(Errorf("secure request failed: stopped after {} redirects", kMaxRedirects));
    }
    auto next = redirectTarget(url, resp->header.Get("Location"));
    if (!next) return Fail(Wrapf(next.error(), "secure request failed: {}", next.error()));
    // A redirect must not take the download off verified HTTPS.
    if (next->scheme != "https") {
      return Fail(Errorf("secure request failed: redirect to {:?} leaves HTTPS", next->String()));
    }
    url = std::move(*next);
  }
  if (resp->status_code < 400) return resp;

  downloadError body;
  auto v = json::Parse(resp->body);
  Error derr = v ? json::Decode(*v, body, json::DecodeOptions{.disallow_unknown_fields = false}) : v.error();
  if (derr) {
    return Fail(Wrapf(derr, "download and error decoding failed: HTTP {}: {}", resp->status_code, derr));
  }
  return Fail(Errorf("download failed: HTTP {}: {} (id={})", resp->status_code, body.error.message, body.error.id));
}

Error writeOrvakBinary(const std::string& path, std::string_view body, mode_t mode) {
  auto f = fs::CreateAtomic(path, mode & 07777);
  if (!f) return Wrapf(f.error(), "unable to open destination file: {}", f.error());
  Log().Info("downloading binary", {String("destination", path)});
  // Destroying the temporary file without Close discards it: a failure
  // below leaves nothing behind and `path` as it was.
  if (auto n = (*f)->Write(body); !n) return Wrapf(n.error(), "unable to download file: {}", n.error());
  if (Error err = (*f)->Close()) return Wrapf(err, "syncing downloaded file to device: {}", err);
  return {};
}

Error listModules(const std::string& path) { return runChild(path, {"list-modules", "--versions", "--skip-standard"}); }

Error showVersion(const std::string& path) { return runChild(path, {"version"}); }

Error removeOrvakBinary(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return ErrnoAt("remove", path);
  return {};
}

std::pair<int, Error> upgradeBuild(const PackageSet& set, const Flags& flags) {
  auto exe = currentExecutable();
  if (!exe) return {1, Wrapf(exe.error(), "determining current executable path: {}", exe.error())};
  return upgradeBuildAt(*exe, set, flags.Bool("keep-backup"));
}

std::pair<int, Error> upgradeBuildAt(const std::string& exe_in, const PackageSet& set, bool keep_backup) {
  std::string exe = exe_in;
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0) {
    Error e = ErrnoAt("stat", exe);
    return {1, Wrapf(e, "retrieving current executable permission bits: {}", e)};
  }
  struct stat lst {};
  if (::lstat(exe.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    std::unique_ptr<char, decltype(&std::free)> target(::realpath(exe.c_str(), nullptr), std::free);
    if (!target) {
      Error e = ErrnoAt("realpath", exe);
      return {1, Wrapf(e, "resolving current executable symlink: {}", e)};
    }
    Log().Info("this executable is a symlink", {String("source", exe), String("target", target.get())});
    exe = target.get();
  }
  Log().Info("this executable will be replaced", {String("path", exe)});

  // The whole build is read before anything on disk changes: a transfer
  // cut short fails here and leaves the executable alone.
  auto resp = downloadBuild(buildQuery(set));
  if (!resp) return {1, Wrapf(resp.error(), "download failed: {}", resp.error())};

  const std::string backup = exe + ".tmp";
  Log().Info("build acquired; backing up current executable",
             {String("current_path", exe), String("backup_path", backup)});
  // A hard link keeps the executable in place while the new one is written;
  // where links are refused, the executable moves aside as a backup.
  if (::unlink(backup.c_str()) != 0 && errno != ENOENT) {
    Error e = ErrnoAt("remove", backup);
    return {1, Wrapf(e, "backing up current binary: {}", e)};
  }
  if (::link(exe.c_str(), backup.c_str()) != 0 && ::rename(exe.c_str(), backup.c_str()) != 0) {
    Error e = ErrnoAt("rename", exe + " " + backup);
    return {1, Wrapf(e, "backing up current binary: {}", e)};
  }
  auto restore = [&](Error err) -> std::pair<int, Error> {
    // Still the same file (nothing was put in place): the link goes, as a
    // rename between two links of one file would keep both.
    struct stat a {}, b {};
    if (::stat(backup.c_str(), &a) == 0 && ::stat(exe.c_str(), &b) == 0 && a.st_dev == b.st_dev &&
        a.st_ino == b.st_ino) {
      ::unlink(backup.c_str());
      return {1, err};
    }
    if (::rename(backup.c_str(), exe.c_str()) != 0) {
      Error rerr = ErrnoAt("rename", backup + " " + exe);
      Log().Error("restoring original executable failed; will need to be restored manually",
                  {String("backup_path", backup), String("original_path", exe), ErrorField(rerr)});
    }
    return {1, err};
  };

  if (Error err = writeOrvakBinary(exe, resp->body, st.st_mode)) return restore(err);

  Log().Info("download successful; displaying new binary details", {String("location", exe)});
  std::cout << "\nModule versions:\n\n";
  if (Error err = listModules(exe)) {
    return restore(Wrapf(err, "download succeeded, but unable to execute 'orvak list-modules': {}", err));
  }
  std::cout << "\nVersion:\n";
  if (Error err = showVersion(exe)) {
    return restore(Wrapf(err, "download succeeded, but unable to execute 'orvak version': {}", err));
  }
  std::cout << "\n";
  std::cout.flush();
  if (keep_backup) {
    Log().Info("skipped cleaning up the backup file", {String("backup_path", backup)});
  } else if (Error err = removeOrvakBinary(backup)) {
    return restore(Wrapf(err, "download succeeded, but unable to clean up backup binary: {}", err));
  }
  Log().Info("upgrade successful; please restart any running Orvak instances", {String("executable", exe)});
  return {0, Error()};
}

std::pair<int, Error> cmdUpgrade(const Flags& flags) {
  auto set = installedPackages();
  if (!set) return {1, set.error()};
  return upgradeBuild(*set, flags);
}

std::pair<int, Error> cmdAddPackage(const Flags& flags) {
  if (flags.NArg() == 0) return {1, Errorf("at least one package name must be specified")};
  auto set = installedPackages();
  if (!set) return {1, set.error()};
  if (Error err = addPackages(*set, flags.Args())) return {1, err};
  return upgradeBuild(*set, flags);
}

std::pair<int, Error> cmdRemovePackage(const Flags& flags) {
  if (flags.NArg() == 0) return {1, Errorf("at least one package name must be specified")};
  auto set = installedPackages();
  if (!set) return {1, set.error()};
  if (Error err = removePackages(*set, flags.Args())) return {1, err};
  return upgradeBuild(*set, flags);
}

namespace {

Command packageCommand(std::string name, std::string usage, std::string short_text, std::string long_text,
                       CommandFunc fn) {
  return Command{
      .Name = std::move(name),
      .Usage = std::move(usage),
      .Short = std::move(short_text),
      .Long = std::move(long_text),
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [fn](cli::Command& cmd) {
            cmd.Flags().Bool("keep-backup", "k", false, "Keep the backed up binary, instead of deleting it");
            cmd.run = WrapCommandFunc(fn);
          },
  };
}

}  // namespace

Command UpgradeCommand() {
  return packageCommand("upgrade", "", "Upgrade Orvak (EXPERIMENTAL)",
                        "Downloads an updated Orvak executable with the same modules as this one,\n"
                        "each at its latest version, and puts it in the place of this one.\n"
                        "\n"
                        "This command is EXPERIMENTAL and may be changed or removed.\n",
                        cmdUpgrade);
}

Command AddPackageCommand() {
  return packageCommand("add-package", "<package[@version]...>", "Adds Orvak packages (EXPERIMENTAL)",
                        "Downloads an updated Orvak executable with the given packages added,\n"
                        "each optionally pinned with @version, keeping the packages this one has.\n"
                        "Adding a package that is already included is an error.\n"
                        "\n"
                        "This command is EXPERIMENTAL and may be changed or removed.\n",
                        cmdAddPackage);
}

Command RemovePackageCommand() {
  Command c = packageCommand("remove-package", "<packages...>", "Removes Orvak packages (EXPERIMENTAL)",
                             "Downloads an updated Orvak executable without the given packages.\n"
                             "Removing a package that is not included is an error.\n"
                             "\n"
                             "This command is EXPERIMENTAL and may be changed or removed.\n",
                             cmdRemovePackage);
  c.Func = cmdRemovePackage;  // declared as well; the setup installs the run hook
  return c;
}

}  // namespace orvak::orvakcmd
