#include "cmd/fmt.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <iostream>

#include "cmd/load_config.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "orvakconfig/orvakfile/formatter.h"
#include "platform/cli/command.h"

namespace orvak::orvakcmd {

namespace {

std::vector<std::string_view> SplitLines(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

Error WriteFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      Error err = Errorf("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      return err;
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) return Errorf("close {}: {}", path, std::strerror(errno));
  return Error();
}

}  // namespace

std::string LineDiff(std::string_view a, std::string_view b) {
  const std::vector<std::string_view> x = SplitLines(a);
  const std::vector<std::string_view> y = SplitLines(b);
  // Longest common subsequence over lines; config files are small.
  const size_t n = x.size(), m = y.size();
  std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      lcs[i][j] = x[i] == y[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
    }
  }
  std::string out;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && x[i] == y[j]) {
      out += "  ";
      out += x[i++];
      ++j;
    } else if (j < m && (i == n || lcs[i][j + 1] > lcs[i + 1][j])) {
      out += "+ ";
      out += y[j++];
    } else {
      out += "- ";
      out += x[i++];
    }
    out += '\n';
  }
  return out;
}

std::pair<int, Error> cmdFmt(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::vector<std::string>& args = flags.Args();
  if (args.size() > 1 || (!args.empty() && !config.empty())) {
    std::string joined;
    for (size_t i = 0; i < args.size(); ++i) joined += (i ? " " : "") + args[i];
    return {1, Errorf("fmt does not support multiple files {} {}", config, joined)};
  }
  std::string path = !args.empty() ? args[0] : config;
  if (path.empty()) path = "Orvakfile";
  std::ostream& out = flags.Parser().Out();

  if (path == "-") {
    Result<std::string> in = ReadAllStdin();
    if (!in) return {1, Wrapf(in.error(), "reading stdin: {}", in.error())};
    out << orvakconfig::orvakfile::Format(*in);
    return {0, Error()};
  }

  Result<std::string> in = ReadWholeFile(path);
  if (!in) return {1, Wrapf(in.error(), "reading input file: {}", in.error())};
  const std::string formatted = orvakconfig::orvakfile::Format(*in);

  if (flags.Bool("overwrite")) {
    if (Error err = WriteFile(path, formatted)) return {1, Wrapf(err, "overwriting formatted file: {}", err)};
    return {0, Error()};
  }
  if (flags.Bool("diff")) {
    out << LineDiff(*in, formatted);
  } else {
    out << formatted;
  }
  out.flush();
  if (auto w = orvakconfig::orvakfile::FormattingDifference(path, *in)) {
    return {1, Errorf("{}:{}: Orvakfile input is not formatted; Tip: use '--overwrite' to update your Orvakfile "
                      "in-place instead of previewing it. Consult '--help' for more options",
                      path, w->Line)};
  }
  return {0, Error()};
}

Command FmtCommand() {
  return Command{
      .Name = "fmt",
      .Usage = "[--overwrite] [--diff] [<path>]",
      .Short = "Formats a Orvakfile",
      .Long = R"(Formats the Orvakfile by adding proper indentation and spaces to improve
human readability. It prints the result to stdout.

If --overwrite is specified, the output will be written to the config file
directly instead of printing it.

If --diff is specified, the output will be compared against the input, and
lines will be prefixed with '-' and '+' where they differ. Note that
unchanged lines are prefixed with two spaces for alignment, and that this
is not a valid patch format.

If you wish you use stdin instead of a regular file, use - as the path.
When reading from stdin, the --overwrite flag has no effect: the result
is sent to stdout.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cmd.Flags().String("config", "c", "", "Configuration file");
            cmd.Flags().Bool("overwrite", "w", false, "Overwrite the input file with the results");
            cmd.Flags().Bool("diff", "d", false,
                             "Print the differences between the input file and the formatted output");
            cmd.run = WrapCommandFunc(cmdFmt);
          },
  };
}

}  // namespace orvak::orvakcmd
