#include "platform/truststore/truststore.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509_vfy.h>

#include "platform/fs/atomic_file.h"

extern char** environ;

namespace orvak::truststore {

namespace fs = std::filesystem;

namespace {

constexpr const char* kStorePassVar = "ORVAK_TRUST_JAVA_STOREPASS";

std::optional<fs::path> TrustRoot() {
  const char* r = std::getenv("ORVAK_TRUST_ROOT");
  if (r == nullptr || *r == '\0') return std::nullopt;
  return fs::path(r);
}

// Collects the steps and the tools' output of one operation and hands
// them over once, when the operation ends.
class Journal {
 public:
  explicit Journal(const Options& opts) : opts_(opts) {}
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  ~Journal() {
    if (!opts_.debug) return;
    if (opts_.report) {
      opts_.report(t_);
      return;
    }
    for (const auto& step : t_.steps) fmt::print(stderr, "trust store: {}\n", step);
    for (const auto& [tool, out] : t_.output) fmt::print(stderr, "trust store: {}:\n{}\n", tool, out);
  }

  void Step(std::string line) { t_.steps.push_back(std::move(line)); }
  void Output(const std::string& tool, std::string_view out) {
    if (out.empty()) return;
    for (auto& [name, text] : t_.output) {
      if (name == tool) {
        text += "\n";
        text += out;
        return;
      }
    }
    t_.output.emplace_back(tool, std::string(out));
  }

 private:
  const Options& opts_;
  Transcript t_;
};

// A program on PATH, or in the system directories that a non-root PATH
// often lacks; empty when there is none.
std::string FindProgram(std::string_view name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/sbin:/sbin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string_view dir(dirs.data() + start, end - start);
    if (!dir.empty()) {
      fs::path p = fs::path(dir) / name;
      if (::access(p.c_str(), X_OK) == 0) return p.string();
    }
    start = end + 1;
  }
  return {};
}

struct RunResult {
  int status = -1;  // exit status; -1 when it did not exit normally
  std::string output;
};

// Runs a program with its arguments as given (no shell), standard output
// and error captured together, and `extra_env` added to the environment.
Result<RunResult> Run(const std::vector<std::string>& args, const std::vector<std::string>& extra_env = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail(Errorf("pipe: {}", std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDERR_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_store;
  for (char** e = environ; *e != nullptr; ++e) env_store.emplace_back(*e);
  for (const auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return Fail(Errorf("running {}: {}", args[0], std::strerror(rc)));
  }
  RunResult res;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      res.output.append(buf, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  ::close(fds[0]);
  int wstatus = 0;
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) res.status = WEXITSTATUS(wstatus);
  return res;
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

Result<std::string> PEM(X509* cert) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509(bio.get(), cert) != 1) return Fail(Errorf("encoding certificate as PEM"));
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<size_t>(n));
}

Error WriteFile(const fs::path& path, std::string_view data) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return Errorf("creating {}: {}", path.parent_path().string(), ec.message());
  return orvak::fs::WriteFileAtomic(path.string(), data, 0644);
}

// The system store's locations: the host's, or the same layout below the
// trust root (created on first use).
struct SystemStore {
  fs::path local_dir = "/usr/local/share/ca-certificates";
  fs::path etc_dir = "/etc/ssl/certs";
  std::vector<std::string> tool_args;  // update-ca-certificates' location flags
};

Result<SystemStore> LocateSystemStore() {
  SystemStore s;
  auto root = TrustRoot();
  if (!root) return s;
  s.local_dir = *root / "usr/local/share/ca-certificates";
  const fs::path conf = *root / "etc/ca-certificates.conf";
  const fs::path certs = *root / "usr/share/ca-certificates";
  const fs::path etc = *root / "etc/ssl/certs";
  s.etc_dir = etc;
  const fs::path hooks = *root / "etc/ca-certificates/update.d";
  std::error_code ec;
  for (const fs::path& d : {s.local_dir, certs, etc, hooks}) {
    fs::create_directories(d, ec);
    if (ec) return Fail(Errorf("creating {}: {}", d.string(), ec.message()));
  }
  if (!fs::exists(conf)) {
    if (Error err = WriteFile(conf, "")) return Fail(err);
  }
  s.tool_args = {"--certsconf",     conf.string(), "--certsdir",    certs.string(),
                 "--localcertsdir", s.local_dir.string(), "--etccertsdir", etc.string(),
                 "--hooksdir",      hooks.string()};
  return s;
}

// An incremental run: it links what is new and rebuilds the bundle, and
// leaves every other link (and the hooks' stores) alone.
Error UpdateSystemStore(const SystemStore& store, Journal& j) {
  std::string tool = FindProgram("update-ca-certificates");
  if (tool.empty()) return Errorf("no system trust store tool: update-ca-certificates not found");
  std::vector<std::string> args{tool};
  args.insert(args.end(), store.tool_args.begin(), store.tool_args.end());
  auto res = Run(args);
  if (!res) return res.error();
  j.Output("update-ca-certificates", Trimmed(res->output));
  if (res->status != 0) return Errorf("update-ca-certificates failed: {}", Trimmed(res->output));
  return {};
}

// The tool never notices that a local certificate went away: drop the
// certificate's link and the hash links made to it, which would dangle.
void UnlinkSystemStore(const SystemStore& store, const std::string& nick, Journal& j) {
  const std::string pem = nick + ".pem";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(store.etc_dir, ec)) {
    if (!entry.is_symlink(ec)) continue;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (ec) continue;
    if (entry.path().filename() == pem || target == pem || target == store.etc_dir / pem) {
      if (fs::remove(entry.path(), ec)) j.Step(fmt::format("removed link {}", entry.path().string()));
    }
  }
}

// NSS databases in the new (sql) format.
std::vector<fs::path> NSSDatabases() {
  std::vector<fs::path> dbs;
  std::error_code ec;
  auto add_if_db = [&](const fs::path& dir) {
    if (fs::exists(dir / "cert9.db", ec)) dbs.push_back(dir);
  };
  if (auto root = TrustRoot()) {
    add_if_db(*root / "nssdb");
    return dbs;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return dbs;
  add_if_db(fs::path(home) / ".pki/nssdb");
  for (const fs::path& profiles : {fs::path(home) / ".mozilla/firefox",
                                  fs::path(home) / "snap/firefox/common/.mozilla/firefox"}) {
    if (!fs::is_directory(profiles, ec)) continue;
    for (const auto& entry : fs::directory_iterator(profiles, ec)) {
      if (entry.is_directory(ec)) add_if_db(entry.path());
    }
  }
  return dbs;
}

// The Java key store arguments; empty when there is no store to change.
std::vector<std::string> JavaStoreArgs() {
  if (auto root = TrustRoot()) {
    const fs::path store = *root / "java/cacerts";
    std::error_code ec;
    if (!fs::exists(store, ec)) return {};
    return {"-keystore", store.string()};
  }
  return {"-cacerts"};
}

std::vector<std::string> JavaEnv() {
  if (std::getenv(kStorePassVar) != nullptr) return {};
  // The Java runtime's well-known default; ORVAK_TRUST_JAVA_STOREPASS
  // replaces it. Passed through the environment, never on the command line.
  return {std::string(kStorePassVar) + "=changeit"};
}

// The NSS databases to change and, through `certutil`, the tool; none
// when there are no databases or no tool.
std::vector<fs::path> NSSTargets(Journal& j, std::string& certutil) {
  auto dbs = NSSDatabases();
  if (dbs.empty()) return {};
  certutil = FindProgram("certutil");
  if (certutil.empty()) {
    j.Step("certutil not found; skipping the NSS databases");
    return {};
  }
  return dbs;
}

Error InstallNSS(const std::string& nick, const fs::path& pem_file, Journal& j) {
  std::string certutil;
  for (const auto& db : NSSTargets(j, certutil)) {
    const std::string dbarg = "sql:" + db.string();
    auto res = Run({certutil, "-A", "-d", dbarg, "-t", "C,,", "-n", nick, "-i", pem_file.string()});
    if (!res) return res.error();
    j.Output("certutil", Trimmed(res->output));
    if (res->status != 0) return Errorf("certutil adding to {}: {}", db.string(), Trimmed(res->output));
    j.Step(fmt::format("added {} to NSS database {}", nick, db.string()));
  }
  return {};
}

Error UninstallNSS(const std::string& nick, Journal& j) {
  std::string certutil;
  for (const auto& db : NSSTargets(j, certutil)) {
    const std::string dbarg = "sql:" + db.string();
    auto listed = Run({certutil, "-L", "-d", dbarg, "-n", nick});
    if (!listed) return listed.error();
    if (listed->status != 0) continue;  // not in this database
    auto res = Run({certutil, "-D", "-d", dbarg, "-n", nick});
    if (!res) return res.error();
    j.Output("certutil", Trimmed(res->output));
    if (res->status != 0) return Errorf("certutil removing from {}: {}", db.string(), Trimmed(res->output));
    j.Step(fmt::format("removed {} from NSS database {}", nick, db.string()));
  }
  return {};
}

Result<bool> JavaHasAlias(const std::string& keytool, const std::vector<std::string>& store,
                          const std::string& nick) {
  std::vector<std::string> args{keytool, "-list", "-alias", nick};
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-storepass:env", kStorePassVar});
  auto res = Run(args, JavaEnv());
  if (!res) return Fail(res.error());
  return res->status == 0;
}

Error InstallJava(const std::string& nick, const fs::path& pem_file, Journal& j) {
  auto store = JavaStoreArgs();
  std::string keytool = FindProgram("keytool");
  if (store.empty() || keytool.empty()) {
    j.Step("no Java key store or keytool; skipping the Java runtime");
    return {};
  }
  auto has = JavaHasAlias(keytool, store, nick);
  if (!has) return has.error();
  if (*has) return {};
  std::vector<std::string> args{keytool, "-importcert", "-noprompt", "-alias", nick, "-file", pem_file.string()};
  args.insert(args.end(), store.begin(), store.end());
  args.insert(args.end(), {"-storepass:env", kStorePassVar});
  auto res = Run(args, JavaEnv());
  if (!res) return res.error();
  j.Output("keytool", Trimmed(res->output));
  if (res->status != 0) return Errorf("keytool importing: {}", Trimmed(res->output));
  j.Step(fmt::format("added {} to the Java key store", nick));
  return {};
}

// Both names the certificate can have there: ours, and the one Debian's
// hook gives what the system store links.
Error UninstallJava(const std::string& nick, Journal& j) {
  auto store = JavaStoreArgs();
  std::string keytool = FindProgram("keytool");
  if (store.empty() || keytool.empty()) return {};
  for (const std::string& alias : {nick, "debian:" + nick + ".pem"}) {
    auto has = JavaHasAlias(keytool, store, alias);
    if (!has) return has.error();
    if (!*has) continue;
    std::vector<std::string> args{keytool, "-delete", "-alias", alias};
    args.insert(args.end(), store.begin(), store.end());
    args.insert(args.end(), {"-storepass:env", kStorePassVar});
    auto res = Run(args, JavaEnv());
    if (!res) return res.error();
    j.Output("keytool", Trimmed(res->output));
    if (res->status != 0) return Errorf("keytool deleting {}: {}", alias, Trimmed(res->output));
    j.Step(fmt::format("removed {} from the Java key store", alias));
  }
  return {};
}

}  // namespace

std::string Nickname(X509* cert) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha256(), md, &n);
  std::string hex;
  for (unsigned int i = 0; i < n && hex.size() < 16; ++i) hex += fmt::format("{:02x}", md[i]);
  return "orvak-" + hex;
}

Error Install(X509* cert, const Options& opts) {
  if (cert == nullptr) return Errorf("no certificate to install");
  auto pem = PEM(cert);
  if (!pem) return pem.error();
  auto store = LocateSystemStore();
  if (!store) return store.error();
  Journal j(opts);
  const std::string nick = Nickname(cert);
  const fs::path file = store->local_dir / (nick + ".crt");
  if (Error err = WriteFile(file, *pem)) return err;
  j.Step(fmt::format("wrote {}", file.string()));
  if (Error err = UpdateSystemStore(*store, j)) {
    // Leave no certificate behind that the store's bundle does not hold.
    std::error_code ec;
    fs::remove(file, ec);
    UnlinkSystemStore(*store, nick, j);
    return err;
  }
  if (opts.firefox) {
    if (Error err = InstallNSS(nick, file, j)) return err;
  }
  if (opts.java) {
    if (Error err = InstallJava(nick, file, j)) return err;
  }
  return {};
}

Error Uninstall(X509* cert, const Options& opts) {
  if (cert == nullptr) return Errorf("no certificate to uninstall");
  auto store = LocateSystemStore();
  if (!store) return store.error();
  Journal j(opts);
  const std::string nick = Nickname(cert);
  const fs::path file = store->local_dir / (nick + ".crt");
  std::error_code ec;
  if (fs::exists(file, ec)) {
    if (!fs::remove(file, ec) || ec) return Errorf("removing {}: {}", file.string(), ec.message());
    j.Step(fmt::format("removed {}", file.string()));
    UnlinkSystemStore(*store, nick, j);
    if (Error err = UpdateSystemStore(*store, j)) return err;
  } else {
    j.Step(fmt::format("{} is not in the system store", nick));
  }
  if (opts.firefox) {
    if (Error err = UninstallNSS(nick, j)) return err;
  }
  if (opts.java) {
    if (Error err = UninstallJava(nick, j)) return err;
  }
  return {};
}

bool IsTrusted(X509* cert) {
  if (cert == nullptr) return false;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> st(X509_STORE_new(), X509_STORE_free);
  if (!st) return false;
  if (auto root = TrustRoot()) {
    const fs::path etc = *root / "etc/ssl/certs";
    const fs::path bundle = etc / "ca-certificates.crt";
    std::error_code ec;
    if (fs::exists(bundle, ec)) X509_STORE_load_file(st.get(), bundle.c_str());
    if (fs::is_directory(etc, ec)) X509_STORE_load_path(st.get(), etc.c_str());
  } else {
    X509_STORE_set_default_paths(st.get());
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> vctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  bool ok = vctx && X509_STORE_CTX_init(vctx.get(), st.get(), cert, nullptr) == 1 && X509_verify_cert(vctx.get()) == 1;
  ERR_clear_error();
  return ok;
}

Error UninstallFile(const std::string& path, const Options& opts) {
  std::unique_ptr<FILE, decltype(&std::fclose)> f(std::fopen(path.c_str(), "rb"), std::fclose);
  if (!f) return Errorf("opening {}: {}", path, std::strerror(errno));
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(f.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) return Errorf("{}: no PEM certificate", path);
  return Uninstall(cert.get(), opts);
}

}  // namespace orvak::truststore
