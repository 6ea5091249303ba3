// The executable's entry, and read access to a running command's flags.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cli/command.h"

namespace orvak::orvakcmd {

// The parsed flags (and positional arguments) of the running command, read
// by name. Reading a flag the command does not define is a programming
// error and stops the process.
class Flags {
 public:
  explicit Flags(cli::Command& cmd) : cmd_(&cmd) {}

  // The flag's value as text, its default when not given. A string list
  // reads as its items joined with commas.
  std::string String(std::string_view name) const;
  // 1 t T TRUE true True are true; anything else is false.
  bool Bool(std::string_view name) const;
  // Sign, decimal or 0x/0o/0b/leading-0 prefixes, underscores between
  // digits; 0 for junk, the nearest 64-bit limit beyond the range.
  int64_t Int(std::string_view name) const;
  // A decimal floating-point number; 0 for junk.
  double Float64(std::string_view name) const;
  // A duration text ("1h30m", "250ms", "2d"); 0 for junk.
  std::chrono::nanoseconds Duration(std::string_view name) const;
  // A string-list flag's items (every occurrence, commas split).
  std::vector<std::string> StringSlice(std::string_view name) const;

  // Positional arguments after the flags.
  const std::vector<std::string>& Args() const { return cmd_->Args(); }
  // The i-th positional argument, empty when there is none.
  std::string Arg(size_t i) const;
  size_t NArg() const { return cmd_->Args().size(); }

  // The parser's own command, for operations not covered above.
  cli::Command& Parser() const { return *cmd_; }

 private:
  const cli::Flag& Lookup(std::string_view name) const;

  cli::Command* cmd_;
};

// Runs the command named by the process arguments and returns the process
// exit status.
int Main(int argc, char** argv);

// Sets the certificate manager's user-agent prefix and ACME agreement from
// the version and the USERAGENT environment variable.
void SetCertificateManagerDefaults();

// "Orvak/" and the simple version without one leading "v", preceded by
// `useragent_env` and a blank when that is set (null: unset).
std::string UserAgentPrefixFor(std::string_view simple_version, const char* useragent_env);

}  // namespace orvak::orvakcmd
