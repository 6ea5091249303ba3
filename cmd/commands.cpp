#include "cmd/commands.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include <re2/re2.h>

#include "cmd/command_factory.h"
#include "cmd/command_funcs.h"
#include "cmd/parser_glue.h"

namespace orvak::orvakcmd {

namespace {

// The package's start-up state: the root factory with the templates as its
// first option, the registry and the compiled name rule.
struct State {
  State() : name_rule("^[a-z0-9]$|^([a-z0-9]+-?[a-z0-9]*)+[a-z0-9]$") {
    factory.constructor = NewRootCommand;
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
    Package().factory.Use(AddManpageAndCompletion);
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
