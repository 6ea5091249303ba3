#include "cmd/parser_glue.h"

#include <algorithm>
#include <vector>

#include "cmd/command_funcs.h"
#include "core/version.h"

namespace orvak::orvakcmd {

namespace {

constexpr std::string_view kRootIntro = R"(Orvak is a server platform built to be extended. Its core does one thing:
it manages configuration. Everything else (serving HTTP, automating TLS
certificates, proxying, and more) comes from modules that are compiled
into this executable.

Run Orvak in one of two ways:

  - 'orvak run' runs it in the foreground (recommended).
  - 'orvak start' runs it in the background; use it only when the
    terminal stays open until 'orvak stop' has stopped the server.

Once running, Orvak listens on a local administration socket; post a
configuration document to it to change what the server does, while it
keeps running.

The native configuration format is JSON. Config adapters turn other
formats into JSON as the configuration is loaded. The Orvakfile adapter is
built in and is the usual choice for configurations written by hand. Run
'orvak adapt' to see the JSON that an adapter produces for a file.

When the working directory holds a file named Orvakfile, it is used
without any flag; otherwise name the configuration file with --config.
)";

constexpr std::string_view kRootPermissions = R"(Listening on ports below 1024 may need extra permission. On Linux, grant
the executable the capability to bind them:

  $ sudo setcap cap_net_bind_service=+ep $(which orvak)

and grant it again each time the executable is replaced.

Documentation:   https://orvak.dev/docs/
Downloads:       https://orvak.dev/download
Custom builds:   https://orvak.dev/docs/build
Installing:      https://orvak.dev/docs/install
In production:   https://orvak.dev/docs/running
)";

// The commands that build a configuration from their flags alone, with an
// example where one is worth showing; other packages register them, so the
// text names only those this executable has.
struct QuickCommand {
  std::string_view name;
  std::string_view example;  // may be empty
};
constexpr QuickCommand kQuickCommands[] = {
    {"file-server", "orvak file-server --listen :8080"},
    {"reverse-proxy", ""},
    {"respond", "orvak respond --listen :8080 \"Hello, world\""},
};

// Joins words into lines of at most `width` columns.
std::string WrapText(std::string_view text, size_t width) {
  std::string out;
  size_t line = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = std::min(text.find(' ', pos), text.size());
    const std::string_view word = text.substr(pos, end - pos);
    if (line > 0 && line + 1 + word.size() > width) {
      out += '\n';
      line = 0;
    } else if (line > 0) {
      out += ' ';
      ++line;
    }
    out += word;
    line += word.size();
    pos = end + 1;
  }
  return out;
}

std::string RootLong(const std::function<bool(std::string_view)>& registered) {
  std::vector<const QuickCommand*> quick;
  for (const QuickCommand& q : kQuickCommands) {
    if (registered(q.name)) quick.push_back(&q);
  }
  std::string text(kRootIntro);
  if (!quick.empty()) {
    std::string names;
    for (size_t i = 0; i < quick.size(); ++i) {
      if (i > 0) names += i + 1 == quick.size() ? " and " : ", ";
      names += fmt::format("'{}'", quick[i]->name);
    }
    const bool one = quick.size() == 1;
    text += "\n" +
            WrapText(fmt::format("The {} {} a configuration from {} command-line flags alone, for quick jobs; {} "
                             "the administration endpoint off.",
                             names, one ? "command builds" : "commands build", one ? "its" : "their",
                             one ? "it turns" : "they turn"),
                 74) +
            "\n";
  }
  text += "\nExamples:\n\n  $ orvak run\n  $ orvak run --config orvak.json\n";
  for (const QuickCommand* q : quick) {
    if (!q->example.empty()) text += fmt::format("  $ {}\n", q->example);
  }
  text += "\n";
  text += kRootPermissions;
  return text;
}

constexpr std::string_view kRootExamples =
    "  $ orvak run\n"
    "  $ orvak run --config orvak.json\n"
    "  $ orvak reload --config orvak.json\n"
    "  $ orvak stop";

std::string CompletionLong(std::string_view name) {
  return fmt::format(R"(Writes a script that completes {0}'s commands, flags and arguments.

Bash:

  Load it into the current shell:
  $ source <({0} completion bash)

  Load it for every new shell (Linux; with the bash-completion package):
  $ {0} completion bash > /etc/bash_completion.d/{0}

Zsh:

  Completion must be enabled once, if it is not already:
  $ echo "autoload -U compinit; compinit" >> ~/.zshrc

  Install it into the first directory of your function path:
  $ {0} completion zsh > "${{fpath[1]}}/_{0}"

  Then start a new shell.

Fish:

  Load it into the current shell:
  $ {0} completion fish | source

  Load it for every new shell:
  $ {0} completion fish > ~/.config/fish/completions/{0}.fish

PowerShell:

  Load it into the current shell:
  PS> {0} completion powershell | Out-String | Invoke-Expression

  Load it for every new shell: write it to a file and source that file
  from your PowerShell profile:
  PS> {0} completion powershell > {0}.ps1
)",
                     name);
}

}  // namespace

std::unique_ptr<cli::Command> NewRootCommand(const std::function<bool(std::string_view)>& registered) {
  auto root = std::make_unique<cli::Command>("orvak");
  root->short_text = "An extensible server platform";
  root->long_text = RootLong(registered);
  root->example = std::string(kRootExamples);
  root->silence_usage = true;
  root->version = Version().full;
  return root;
}

std::unique_ptr<cli::Command> NewParserCommand(const Command& cmd) {
  // The parser takes the first word of the use line as the name.
  auto pc = std::make_unique<cli::Command>(cmd.Name + " " + cmd.Usage);
  pc->short_text = cmd.Short;
  pc->long_text = cmd.Long;
  if (cmd.SetupFunc) {
    cmd.SetupFunc(*pc);
    return pc;
  }
  pc->run = WrapCommandFunc(cmd.Func);
  for (const cli::Flag& f : cmd.Flags) pc->Flags().Add(f);
  return pc;
}

void ApplyTemplates(cli::Command& root) {
  root.SetVersionFunc([](cli::Command& c) { return c.Root().version + "\n"; });
  root.SetHelpFunc([](cli::Command& c) {
    return c.DefaultHelp() + fmt::format("\nFull documentation is available at:\n{}\n", kDocumentationURL);
  });
}

Command ManpageCommand(cli::Command& root) {
  cli::Command* r = &root;
  return Command{
      .Name = "manpage",
      .Usage = "--directory <path>",
      .Short = "Generates the manual pages for Orvak commands",
      .Long = "Generates the manual pages of all Orvak commands into the directory given\n"
              "with --directory, in section 8 (System Administration). The directory is\n"
              "created when it does not exist.\n",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [r](cli::Command& cmd) {
            cmd.Flags().String("directory", "o", "", "The output directory where the manpages are generated");
            cmd.run = WrapCommandFunc([r](const Flags& flags) { return cmdManpage(flags, *r); });
          },
  };
}

Command CompletionCommand(cli::Command& root) {
  cli::Command* r = &root;
  return Command{
      .Name = "completion",
      .Usage = "[bash|zsh|fish|powershell]",
      .Short = "Generate completion script",
      .Long = CompletionLong(root.Name()),
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [r](cli::Command& cmd) {
            cmd.disable_flags_in_use_line = true;
            cmd.valid_args = {"bash", "zsh", "fish", "powershell"};
            cmd.args = cli::MatchAll({cli::ExactArgs(1), cli::OnlyValidArgs()});
            cmd.run = [r](cli::Command& self, std::vector<std::string> args) {
              return cmdCompletion(self, args, *r);
            };
          },
  };
}

}  // namespace orvak::orvakcmd
