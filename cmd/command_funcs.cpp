#include "cmd/command_funcs.h"

#include <netdb.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "cmd/environment.h"
#include "cmd/list_modules.h"
#include "cmd/load_config.h"
#include "cmd/resource_limits.h"
#include "cmd/startup_log.h"
#include "core/orvak.h"
#include "core/storage.h"
#include "core/version.h"
#include "platform/fs/fs.h"
#include "platform/fs/os_fs.h"
#include "platform/cli/completion.h"
#include "platform/cli/man.h"
#include "platform/base/strings.h"
#include "platform/net/addr.h"
#include "platform/net/dialer.h"
#include "platform/net/io_backend.h"

namespace orvak::orvakcmd {

namespace {

bool EnvEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr || *v == '\0';
}

// A connected TCP socket to `address`; an empty host means this machine.
Result<int> DialTCP(const std::string& address) { return net::Dialer().DialBlocking("tcp", address); }

Error WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Tells a waiting `start` that the server runs: the bytes it wrote to our
// standard input go back to the address it listens on.
std::pair<int, Error> ConfirmStart(const std::string& address) {
  Result<std::string> confirmation = ReadAllStdin();
  if (!confirmation) {
    return {1, Wrapf(confirmation.error(), "reading confirmation bytes from stdin: {}", confirmation.error())};
  }
  Result<int> conn = DialTCP(address);
  if (!conn) return {1, Wrapf(conn.error(), "dialing confirmation address: {}", conn.error())};
  Error err = WriteAll(*conn, *confirmation);
  ::close(*conn);
  if (err) return {1, Wrapf(err, "writing confirmation bytes to {}: {}", address, err)};
  return {0, Error()};
}

}  // namespace

std::pair<int, Error> cmdRun(const Flags& flags) {
  TrapSignals();

  // Until the first configuration is loaded, entries are buffered; every
  // failure below flushes them first so that none is lost.
  StartupLogBuffer startup_log;
  const Logger& log = startup_log.logger();

  // The limits are restored on every way out of this function.
  struct Restore {
    std::function<void()> undo;
    ~Restore() {
      if (undo) undo();
    }
  } restore_limits{setResourceLimits(log)};
  auto fail = [&](Error err) {
    startup_log.Flush();
    return std::pair<int, Error>{1, std::move(err)};
  };

  const std::string config_flag = flags.String("config");
  const std::string adapter_flag = flags.String("adapter");
  const bool resume = flags.Bool("resume");
  const bool print_env = flags.Bool("environ");
  const bool watch = flags.Bool("watch");
  const std::string pidfile = flags.String("pidfile");
  const std::string pingback = flags.String("pingback");

  if (Error err = handleEnvFileFlag(flags)) return fail(err);

  if (print_env) printEnvironment(flags.Parser().Out());

  LoadedConfig loaded;
  bool resumed = false;
  if (resume) {
    // Read after the environment files, which may have moved it.
    const std::string autosave = ConfigAutosavePath();
    Result<std::string> saved = ReadWholeFile(autosave);
    if (!saved) {
      if (!saved.error().Is(fs::kNotExist)) return fail(saved.error());
      log.Info("no autosave file exists", {String("autosave_file", autosave)});
    } else {
      if (!config_flag.empty()) {
        log.Warn("--config and --resume flags were used together; ignoring --config and resuming from last "
                 "configuration",
                 {String("autosave_file", autosave)});
      } else {
        log.Info("resuming from last configuration", {String("autosave_file", autosave)});
      }
      loaded.config = std::move(*saved);
      resumed = true;
    }
  }
  if (!resumed) {
    Result<LoadedConfig> from_flags = LoadConfig(config_flag, adapter_flag);
    if (!from_flags) return fail(from_flags.error());
    loaded = std::move(*from_flags);
  }

  if (!pidfile.empty()) {
    if (Error err = PIDFile(pidfile)) {
      log.Error("unable to write PID file", {String("pidfile", pidfile), ErrorField(err)});
    }
  }

  if (!loaded.config_file.empty()) {
    SetLastConfig(loaded.config_file, loaded.adapter, [file = loaded.config_file, adapter = loaded.adapter]() {
      Result<LoadedConfig> r = LoadConfig(file, adapter);
      if (!r) return r.error();
      return Load(r->config, true);
    });
  }

  // Chosen before the first server starts, after the environment files,
  // which may set it.
  const net::IoBackendChoice& io_backend = net::ChosenIoBackend();
  log.Info("using I/O back end",
           {String("backend", std::string(net::IoBackendName(io_backend.backend))), String("reason", io_backend.reason)});

  if (Error err = Load(loaded.config, true)) return fail(Wrapf(err, "loading initial config: {}", err));

  Log().Info("serving initial configuration");

  if (!pingback.empty()) {
    if (auto [status, err] = ConfirmStart(pingback); err) return {status, err};
  }

  if (watch) std::thread(watchConfigFile, loaded.config_file, loaded.adapter).detach();

  if (EnvEmpty("HOME") && EnvEmpty("USERPROFILE") &&
      (EnvEmpty("XDG_DATA_HOME") || EnvEmpty("XDG_CONFIG_HOME") || EnvEmpty("XDG_CACHE_HOME"))) {
    Log().Warn("neither HOME nor USERPROFILE environment variables are set - please fix; some assets might be "
               "stored in ./orvak");
  }

  // The process ends through the core's exit routine (an interrupt, the
  // admin API's stop, a service manager's request), never by returning.
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

std::pair<int, Error> cmdVersion(const Flags& flags) {
  flags.Parser().Out() << Version().full << "\n";
  return {0, Error()};
}

std::pair<int, Error> cmdBuildInfo(const Flags& flags) {
  const BuildInfo* info = ReadBuildInfo();
  if (!info) return {1, Errorf("no build information")};
  flags.Parser().Out() << FormatBuildInfo(*info, ToolchainVersion(), kMainPackagePath) << "\n";
  return {0, Error()};
}

std::pair<int, Error> cmdListModules(const Flags& flags) {
  std::ostream& out = flags.Parser().Out();
  Result<ModuleGroups> groups = getModules();
  if (!groups) {
    // Without a build record nothing can be classified: the bare IDs.
    for (const std::string& id : Modules()) out << id << "\n";
    return {0, Error()};
  }
  if (flags.Bool("json")) {
    Result<std::string> text = ModuleGroupsJSON(*groups, flags.Bool("skip-standard"));
    if (!text) return {3, text.error()};
    out << *text << "\n";
    return {0, Error()};
  }
  PrintModuleGroups(out, *groups,
                    ListModulesOptions{.packages = flags.Bool("packages"),
                                       .versions = flags.Bool("versions"),
                                       .skip_standard = flags.Bool("skip-standard")});
  return {0, Error()};
}

std::pair<int, Error> cmdEnviron(const Flags& flags) {
  if (Error err = handleEnvFileFlag(flags)) return {1, err};
  printEnvironment(flags.Parser().Out());
  return {0, Error()};
}

Command ListModulesCommand() {
  return Command{
      .Name = "list-modules",
      .Usage = "[--packages] [--versions] [--skip-standard] [--json]",
      .Short = "Lists the installed Orvak modules",
      .Long = "",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cli::FlagSet& f = cmd.Flags();
            f.Bool("packages", "", false, "Print package paths");
            f.Bool("versions", "", false, "Print version information");
            f.Bool("skip-standard", "s", false, "Skip printing standard modules");
            f.Bool("json", "", false, "Print modules in JSON format");
            cmd.run = WrapCommandFunc(cmdListModules);
          },
  };
}

Command BuildInfoCommand() {
  return Command{
      .Name = "build-info",
      .Usage = "",
      .Short = "Prints information about this build",
      .Long = "",
      .Flags = {},
      .Func = cmdBuildInfo,
      .SetupFunc = nullptr,
  };
}

Command EnvironCommand() {
  return Command{
      .Name = "environ",
      .Usage = "[--envfile <path>]",
      .Short = "Prints the environment",
      .Long = R"(Prints the environment as seen by this process.

The environment includes the variables set in the system; use it to check
the values used through {env.VARIABLE} placeholders in a configuration.

--envfile loads a file of KEY=VALUE environment variables into the
process first; variables already set keep their values.

The environment of a process run by a service manager often differs from
that of a shell: run this command the same way to see what the server
sees. 'orvak run --environ' prints the same before starting.

Be aware that the environment may hold sensitive data.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cmd.Flags().StringList("envfile", "", {}, "Environment file(s) to load");
            cmd.run = WrapCommandFunc(cmdEnviron);
          },
  };
}

std::pair<int, Error> cmdManpage(const Flags& flags, cli::Command& root) {
  const std::string dir(TrimSpace(flags.String("directory")));
  if (dir.empty()) return {3, Errorf("designated output directory and specified section are required")};
  if (Error e = fs::MkdirAll(dir, 0755)) return {3, e};
  if (Error e = cli::GenManTree(root, cli::ManHeader{.title = "Orvak", .section = "8", .date = "", .source = "",
                                                     .manual = ""},
                                dir)) {
    return {3, e};
  }
  return {0, Error()};
}

Error cmdCompletion(cli::Command& cmd, const std::vector<std::string>& args, cli::Command& root) {
  const std::string shell = args.empty() ? "" : args[0];
  if (shell == "bash") return cli::GenBashCompletion(root, cmd.Out());
  if (shell == "zsh") return cli::GenZshCompletion(root, cmd.Out());
  if (shell == "fish") return cli::GenFishCompletion(root, cmd.Out());
  if (shell == "powershell") return cli::GenPowerShellCompletion(root, cmd.Out());
  return Errorf("unrecognized shell: {}", shell);
}

}  // namespace orvak::orvakcmd
