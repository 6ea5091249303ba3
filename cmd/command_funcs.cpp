#include "cmd/command_funcs.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "core/version.h"
#include "platform/cli/completion.h"
#include "platform/cli/man.h"

namespace orvak::orvakcmd {

namespace {

std::string TrimSpace(std::string_view s) {
  const char* ws = " \t\n\r\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Creates `dir` and any missing parents with `mode` (less the umask); an
// existing directory is fine.
Error MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Errorf("mkdir {}: not a directory", dir);
  }
  size_t end = dir.size();
  while (end > 1 && dir[end - 1] == '/') --end;
  size_t slash = dir.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Error e = MkdirAll(dir.substr(0, slash), mode)) return e;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Errorf("mkdir {}: {}", dir, std::strerror(errno));
  }
  return {};
}

}  // namespace

std::pair<int, Error> cmdVersion(const Flags& flags) {
  flags.Parser().Out() << Version().full << "\n";
  return {0, Error()};
}

std::pair<int, Error> cmdManpage(const Flags& flags, cli::Command& root) {
  const std::string dir = TrimSpace(flags.String("directory"));
  if (dir.empty()) return {3, Errorf("designated output directory and specified section are required")};
  if (Error e = MkdirAll(dir, 0755)) return {3, e};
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
