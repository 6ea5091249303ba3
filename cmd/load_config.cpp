#include "cmd/load_config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include "cmd/env_file.h"
#include "core/orvak.h"
#include "orvakconfig/configadapters.h"
#include "platform/fs/fs.h"
#include "platform/json/value.h"
#include "platform/base/stacktrace.h"

namespace orvak::orvakcmd {

namespace {

constexpr std::string_view kDefaultOrvakfile = "Orvakfile";

Result<std::string> ReadAllFrom(int fd, std::string_view op, std::string_view name) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fs::ErrnoError(op, name, errno));
    }
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// What the platform's plain text logger prints goes into the default log,
// one info entry per line.
void PrintPlain(std::string_view text) {
  Logger log = Log();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    log.Info(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
}

void LogAdapterWarnings(const Logger& log, const std::string& adapter,
                        const std::vector<orvakconfig::Warning>& warnings) {
  for (const orvakconfig::Warning& w : warnings) {
    std::string msg = w.Directive.empty() ? w.Message : fmt::format("{}: {}", w.Directive, w.Message);
    log.Warn(msg, {String("adapter", adapter), String("file", w.File), Int("line", w.Line)});
  }
}

void WatchLoop(const std::string& config_file, const std::string& adapter) {
  // The default logger changes as configurations load: take it afresh.
  auto log = [&] { return Log().Named("watcher").With({String("config_file", config_file)}); };

  Result<LoadedConfig> first = loadConfigWithLogger(nullptr, config_file, adapter);
  if (!first) {
    log().Error("unable to load latest config", {ErrorField(first.error())});
    return;
  }
  std::string last = std::move(first->config);
  log().Info("watching config file for changes");

  for (;;) {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (Exiting()) return;
    Result<LoadedConfig> next = loadConfigWithLogger(nullptr, config_file, adapter);
    if (!next) {
      log().Error("unable to load latest config", {ErrorField(next.error())});
      return;
    }
    if (next->config == last) continue;
    log().Info("config file changed; reloading");
    if (Error err = Load(next->config, false)) log().Error("applying latest config", {ErrorField(err)});
    // Remembered even when it failed to apply: it is tried again only once
    // it changes.
    last = std::move(next->config);
  }
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(fs::ErrnoError("open", path, errno));
  Result<std::string> out = ReadAllFrom(fd, "read", path);
  ::close(fd);
  return out;
}

Result<std::string> ReadAllStdin() { return ReadAllFrom(STDIN_FILENO, "read", "/dev/stdin"); }

bool isOrvakfile(std::string_view config_file, std::string_view adapter) {
  if (adapter == "orvakfile") return true;
  std::string_view base = config_file;
  if (base.size() >= 2 && base[1] == ':' && std::isalpha(static_cast<unsigned char>(base[0]))) base.remove_prefix(2);
  if (size_t slash = base.find_last_of("/\\"); slash != std::string_view::npos) base.remove_prefix(slash + 1);
  std::string name(base);
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (size_t dot = name.rfind('.'); dot != std::string::npos && name.substr(dot) == ".json") return false;
  return adapter.empty() && (name.starts_with("orvakfile") || name.ends_with(".orvakfile"));
}

Result<LoadedConfig> loadConfigWithLogger(const Logger* logger, std::string_view config_file,
                                          std::string_view adapter) {
  const Logger discard;
  const Logger& log = logger ? *logger : discard;
  LoadedConfig out{.config = {}, .config_file = std::string(config_file), .adapter = std::string(adapter)};

  if (!adapter.empty() && config_file.empty()) {
    return Fail(Errorf("cannot adapt config without config file (use --config)"));
  }
  if (config_file == "-") {
    Result<std::string> in = ReadAllStdin();
    if (!in) return Fail(Wrapf(in.error(), "reading config from stdin: {}", in.error()));
    out.config = std::move(*in);
    log.Info("using config from stdin");
  } else if (!config_file.empty()) {
    Result<std::string> in = ReadWholeFile(out.config_file);
    if (!in) return Fail(Wrapf(in.error(), "reading config from file: {}", in.error()));
    out.config = std::move(*in);
    log.Info("using config from file", {String("file", out.config_file)});
  } else if (orvakconfig::GetAdapter("orvakfile")) {
    Result<std::string> in = ReadWholeFile(std::string(kDefaultOrvakfile));
    if (!in) {
      if (in.error().Is(fs::kNotExist)) return LoadedConfig{};
      return Fail(Wrapf(in.error(), "reading default Orvakfile: {}", in.error()));
    }
    out.config = std::move(*in);
    out.config_file = kDefaultOrvakfile;
    log.Info("using adjacent Orvakfile");
  }

  if (isOrvakfile(out.config_file, out.adapter)) out.adapter = "orvakfile";

  if (!out.adapter.empty()) {
    std::shared_ptr<orvakconfig::Adapter> cfg_adapter = orvakconfig::GetAdapter(out.adapter);
    if (!cfg_adapter) return Fail(Errorf("unrecognized config adapter: {}", out.adapter));
    orvakconfig::AdapterOptions options{{"filename", out.config_file}};
    orvakconfig::AdaptResult adapted = cfg_adapter->Adapt(out.config, &options);
    if (adapted.err) {
      return Fail(Wrapf(adapted.err, "adapting config using {}: {}", out.adapter, adapted.err));
    }
    log.Info("adapted config to JSON", {String("adapter", out.adapter)});
    LogAdapterWarnings(log, out.adapter, adapted.warnings);
    out.config = std::move(adapted.json);
  } else if (!out.config.empty()) {
    // Only the syntax matters here; the core decodes it for real.
    Result<json::Value> parsed = json::ParseAll(out.config);
    if (!parsed) {
      const Error& err = parsed.error();
      if (const auto* syntax = err.As<json::SyntaxError>()) {
        return Fail(Wrapf(err,
                          "config is not valid JSON: {}, at offset {}; did you mean to use a config adapter "
                          "(the --adapter flag)?",
                          err, syntax->offset));
      }
      return Fail(
          Wrapf(err, "config is not valid JSON: {}; did you mean to use a config adapter (the --adapter flag)?", err));
    }
  }
  return out;
}

Result<LoadedConfig> LoadConfig(std::string_view config_file, std::string_view adapter) {
  const Logger log = Log();
  return loadConfigWithLogger(&log, config_file, adapter);
}

void watchConfigFile(std::string config_file, std::string adapter) {
  // A crash ends the watch, not the server.
  try {
    WatchLoop(config_file, adapter);
  } catch (const std::exception& e) {
    PrintPlain(fmt::format("[PANIC] watching config file: {}\n{}", e.what(), StackTrace()));
  } catch (...) {
    PrintPlain(fmt::format("[PANIC] watching config file: {}\n{}", "unknown exception", StackTrace()));
  }
}

Error handleEnvFileFlag(const Flags& flags) {
  Result<std::vector<std::string>> paths = flags.Parser().Flags().GetStringList("envfile");
  if (!paths) return Wrapf(paths.error(), "reading envfile flag: {}", paths.error());
  for (const std::string& path : *paths) {
    if (Error err = loadEnvFromFile(path)) {
      return Wrapf(err, "loading additional environment variables: {}", err);
    }
  }
  return {};
}

Result<std::string> configFileWithRespectToDefault(const Logger* logger, std::string_view config_file) {
  if (!config_file.empty()) return std::string(config_file);
  if (!orvakconfig::GetAdapter("orvakfile")) return std::string();
  struct stat st;
  if (::stat(std::string(kDefaultOrvakfile).c_str(), &st) == 0) {
    if (logger) logger->Info("using adjacent Orvakfile");
    return std::string(kDefaultOrvakfile);
  }
  if (errno == ENOENT) return std::string();
  Error err = fs::ErrnoError("stat", kDefaultOrvakfile, errno);
  return Fail(Wrapf(err, "checking if default Orvakfile exists: {}", err));
}

}  // namespace orvak::orvakcmd
