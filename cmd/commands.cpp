#include "cmd/commands.h"

#include <map>
#include <mutex>
#include <cstdio>
#include <shared_mutex>

#include <re2/re2.h>
#include <unistd.h>

#include "cmd/command_factory.h"
#include "cmd/command_funcs.h"
#include "cmd/config_tools.h"
#include "cmd/trust.h"
#include "modules/orvakhttp/fileserver/command.h"
#include "cmd/fmt.h"
#include "cmd/packagesfuncs.h"
#include "cmd/parser_glue.h"
#include "cmd/start_stop.h"
#include "cmd/storage_funcs.h"
#include "modules/orvakhttp/orvakauth/command.h"
#include "modules/orvakhttp/respond_command.h"
#include "modules/orvakhttp/reverseproxy/command.h"

namespace orvak::orvakcmd {

namespace {

// The package's start-up state: the root factory with the templates as its
// first option, the registry and the compiled name rule.
struct State {
  State() : name_rule("^[a-z0-9]$|^([a-z0-9]+-?[a-z0-9]*)+[a-z0-9]$") {
    // The root is built after every registration, so its help can say
    // which commands exist.
    factory.constructor = [this] {
      return NewRootCommand([this](std::string_view name) {
        std::shared_lock lock(mu);
        return commands.contains(std::string(name));
      });
    };
    factory.Use(ApplyTemplates);
  }

  rootCommandFactory factory;
  std::shared_mutex mu;
  std::map<std::string, Command> commands;
  const RE2 name_rule;  // linear-time matching, whatever the name
};

State& Package() {
  static State state;
  return state;
}

// Adds `manpage` and `completion` below the root and stores both
// declarations, bypassing the checks of RegisterCommand.
void AddManpageAndCompletion(cli::Command& root) {
  State& st = Package();
  Command manpage = ManpageCommand(root);
  Command completion = CompletionCommand(root);
  root.AddCommand(NewParserCommand(manpage));
  root.AddCommand(NewParserCommand(completion));
  std::unique_lock lock(st.mu);
  st.commands[manpage.Name] = std::move(manpage);
  st.commands[completion.Name] = std::move(completion);
}

Command RunCommand() {
  return Command{
      .Name = "run",
      .Usage = "[--config <path> [--adapter <name>]] [--envfile <path>] [--environ] [--resume] [--watch] [--pidfile "
               "<file>]",
      .Short = "Starts the Orvak process and blocks indefinitely",
      .Long = R"(Starts the Orvak process, optionally bootstrapped with an initial config
file, and blocks until the process is stopped, for example with Ctrl+C
(this is the foreground, "daemon" mode). The given config file is applied
as soon as the process runs.

A config file that is not in Orvak's native JSON format needs --adapter
with the name of a registered config adapter. The adapter's warnings go to
the log; when it reports no errors, its output is used at once, so review
it first with 'orvak adapt'.

As a special case, when the working directory holds a file named
Orvakfile and the orvakfile adapter is present, that file is loaded
without any flag.

--envfile loads a file of KEY=VALUE environment variables into the
process before anything else; variables already set keep their values.

--environ prints the environment before starting, as 'orvak environ'
does, but without quitting.

--resume uses the last autosaved configuration instead of --config when
one exists; when none does, it is no error.

--watch reloads the config file whenever it changes.
WARNING: this makes unintended changes to a running server easier; it is
meant for local development only.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cli::FlagSet& f = cmd.Flags();
            f.String("config", "c", "", "Configuration file");
            f.String("adapter", "a", "", "Name of config adapter to apply");
            f.StringList("envfile", "", {}, "Environment file(s) to load");
            f.Bool("environ", "e", false, "Print environment");
            f.Bool("resume", "r", false, "Use saved config, if any (and prefer over --config file)");
            f.Bool("watch", "w", false, "Watch config file for changes and reload it automatically");
            f.String("pidfile", "", "", "Path of file to which to write process ID");
            f.String("pingback", "", "", "Echo confirmation bytes to this address on success");
            cmd.run = WrapCommandFunc(cmdRun);
          },
  };
}

// Declared by the HTTP app's package; the command line owns the registry
// and the run hook, so the declaration is assembled here.
Command RespondCommand() {
  namespace orvakhttp = modules::orvakhttp;
  orvakhttp::RespondCommandText text = orvakhttp::RespondText();
  return Command{
      .Name = std::move(text.Name),
      .Usage = std::move(text.Usage),
      .Short = std::move(text.Short),
      .Long = std::move(text.Long),
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            orvakhttp::DefineRespondFlags(cmd.Flags());
            cmd.run = WrapCommandFunc([](const Flags& flags) { return orvakhttp::cmdRespond(flags.Parser()); });
          },
  };
}

// Declared by the authentication package, assembled here like respond.
Command HashPasswordCommand() {
  namespace orvakauth = modules::orvakhttp::orvakauth;
  orvakauth::HashPasswordCommandText text = orvakauth::HashPasswordText();
  return Command{
      .Name = std::move(text.Name),
      .Usage = std::move(text.Usage),
      .Short = std::move(text.Short),
      .Long = std::move(text.Long),
      .Flags = std::move(text.Flags),
      .Func =
          [](const Flags& flags) {
            return orvakauth::cmdHashPassword(flags.Parser().Flags(), STDIN_FILENO, stdout, stderr);
          },
      .SetupFunc = nullptr,
  };
}

Command FileServerCommand() {
  namespace fileserver = modules::orvakhttp::fileserver;
  fileserver::FileServerCommandText text = fileserver::FileServerText();
  return Command{
      .Name = std::move(text.Name),
      .Usage = std::move(text.Usage),
      .Short = std::move(text.Short),
      .Long = std::move(text.Long),
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            fileserver::DefineFileServerFlags(cmd.Flags());
            cmd.run = WrapCommandFunc([](const Flags& flags) { return fileserver::cmdFileServer(flags.Parser()); });
            cmd.AddCommand(fileserver::ExportTemplateCommand());
          },
  };
}

Command ReverseProxyCommand() {
  namespace reverseproxy = modules::orvakhttp::reverseproxy;
  reverseproxy::ReverseProxyCommandText text = reverseproxy::ReverseProxyText();
  return Command{
      .Name = std::move(text.Name),
      .Usage = std::move(text.Usage),
      .Short = std::move(text.Short),
      .Long = std::move(text.Long),
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            reverseproxy::DefineReverseProxyFlags(cmd.Flags());
            cmd.run =
                WrapCommandFunc([](const Flags& flags) { return reverseproxy::cmdReverseProxy(flags.Parser()); });
          },
  };
}

}  // namespace

std::string exitError::Error() const {
  return Err ? Err.message() : fmt::format("exiting with status {}", ExitCode);
}

::orvak::Error NewExitError(int code, ::orvak::Error err) {
  auto detail = std::make_shared<exitError>();
  detail->ExitCode = code;
  detail->Err = err;
  std::string text = detail->Error();
  if (err) return ::orvak::Error::Wrap(std::move(err), std::move(text), nullptr, std::move(detail));
  return ::orvak::Error::New(std::move(text), nullptr, std::move(detail));
}

bool ValidCommandName(const std::string& name) { return RE2::PartialMatch(name, Package().name_rule); }

void RegisterCommand(Command cmd) {
  State& st = Package();
  std::unique_lock lock(st.mu);
  if (cmd.Name.empty()) Fatal("command name is required");
  if (!cmd.Func && !cmd.SetupFunc) Fatal("command function missing");
  if (cmd.Short.empty()) Fatal("command short string is required");
  if (st.commands.contains(cmd.Name)) Fatal("command already registered: " + cmd.Name);
  if (!RE2::PartialMatch(cmd.Name, st.name_rule)) Fatal("invalid command name");
  st.factory.Use([cmd](cli::Command& root) { root.AddCommand(NewParserCommand(cmd)); });
  st.commands[cmd.Name] = std::move(cmd);
}

cli::Command::RunFunc WrapCommandFunc(CommandFunc fn) {
  return [fn = std::move(fn)](cli::Command& cmd, std::vector<std::string>) -> ::orvak::Error {
    auto [status, err] = fn(Flags(cmd));
    if (status < 2) return err;
    // The status is the message: the parser stays quiet and Main exits with it.
    cmd.silence_errors = true;
    return NewExitError(status, std::move(err));
  };
}

void RegisterBuiltinCommands() {
  static std::once_flag once;
  std::call_once(once, [] {
    // In table order: start, run, stop, reload, version, list-modules,
    // build-info, environ, adapt, validate, storage, fmt, upgrade,
    // add-package, remove-package; each one registration.
    RegisterCommand(StartCommand());
    RegisterCommand(RunCommand());
    RegisterCommand(StopCommand());
    RegisterCommand(ReloadCommand());
    RegisterCommand({
        .Name = "version",
        .Usage = "",
        .Short = "Prints the version",
        .Long = "Prints the version of this Orvak executable.\n"
                "\n"
                "The version is embedded when the executable is built. A build from a\n"
                "version-control checkout includes the revision it was built from; a build\n"
                "from published module versions gives fuller version information.\n",
        .Flags = {},
        .Func = cmdVersion,
        .SetupFunc = nullptr,
    });
    RegisterCommand(ListModulesCommand());
    RegisterCommand(BuildInfoCommand());
    RegisterCommand(EnvironCommand());
    RegisterCommand(AdaptCommand());
    RegisterCommand(ValidateCommand());
    RegisterCommand(StorageCommand());
    RegisterCommand(FmtCommand());
    RegisterCommand(UpgradeCommand());
    RegisterCommand(AddPackageCommand());
    RegisterCommand(RemovePackageCommand());
    Package().factory.Use(AddManpageAndCompletion);
    // Commands of other subsystems follow the built-in ones.
    RegisterCommand(RespondCommand());
    RegisterCommand(HashPasswordCommand());
    RegisterCommand(FileServerCommand());
    RegisterCommand(ReverseProxyCommand());
    RegisterCommand(TrustCommand());
    RegisterCommand(UntrustCommand());
  });
}

std::unique_ptr<cli::Command> BuildRootCommand() {
  State& st = Package();
  rootCommandFactory factory;
  {
    std::shared_lock lock(st.mu);
    factory = st.factory;
  }
  // Options run unlocked: the manpage/completion option takes the lock itself.
  return factory.Build();
}

}  // namespace orvak::orvakcmd
