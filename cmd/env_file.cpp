#include "cmd/env_file.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "core/storage.h"
#include "platform/fs/fs.h"
#include "platform/base/strings.h"

namespace orvak::orvakcmd {

namespace {

constexpr size_t kMaxLineBytes = 65535;

void ReplaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

// Whether a quoted value is complete once `s` is reached: it ends with the
// quote, and that quote is not escaped.
bool ClosesQuote(std::string_view s, char quote) {
  return !s.empty() && s.back() == quote && !(s.size() >= 2 && s[s.size() - 2] == '\\');
}

// Reads lines ending at a line feed, dropping a carriage return before it.
class LineReader {
 public:
  explicit LineReader(std::istream& in) : in_(in) {}

  // False at the end of the input or on an error (see err()).
  bool Next(std::string& line) {
    if (!err_.ok() || !std::getline(in_, line)) {
      if (in_.bad() && err_.ok()) err_ = Error::New("read error");
      return false;
    }
    ++number_;
    // The limit counts every byte before the line feed, a carriage return too.
    if (line.size() > kMaxLineBytes) {
      err_ = Errorf("line {} too long: more than {} bytes", number_, kMaxLineBytes);
      return false;
    }
    if (line.ends_with('\r')) line.pop_back();
    return true;
  }

  int number() const { return number_; }
  const Error& err() const { return err_; }

 private:
  std::istream& in_;
  int number_ = 0;
  Error err_;
};

}  // namespace

Result<std::map<std::string, std::string>> parseEnvFile(std::istream& in) {
  std::map<std::string, std::string> vars;
  LineReader lines(in);
  std::string raw;
  while (lines.Next(raw)) {
    const std::string_view line = TrimSpace(raw);
    if (line.empty() || line.front() == '#') continue;

    const size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      return Fail(Errorf("can't parse line {}; line should be in KEY=VALUE format", lines.number()));
    }
    std::string_view key = line.substr(0, eq);
    std::string val(line.substr(eq + 1));
    if (key.starts_with("export ")) key.remove_prefix(7);
    if (key.empty()) return Fail(Errorf("missing or empty key on line {}", lines.number()));
    if (key.find(' ') != std::string_view::npos) {
      return Fail(Errorf("invalid key on line {}: contains whitespace: {}", lines.number(), key));
    }
    if (!val.empty() && (val.front() == ' ' || val.front() == '\t')) {
      return Fail(Errorf("invalid value on line {}: whitespace before value: '{}'", lines.number(), val));
    }

    if (!val.empty() && (val.front() == '"' || val.front() == '\'')) {
      const char quote = val.front();
      const std::string escaped{'\\', quote};
      const std::string plain(1, quote);
      // A '#' inside the quotes belongs to the value; only after the closing
      // quote does a comment begin.
      size_t close = std::string::npos;
      for (size_t i = 1; i < val.size(); ++i) {
        if (val[i] == quote && val[i - 1] != '\\') {
          close = i;
          break;
        }
      }
      if (close != std::string::npos) {
        const std::string_view rest = TrimSpace(std::string_view(val).substr(close + 1));
        if (!rest.empty() && rest.front() != '#') {
          return Fail(Errorf("invalid value on line {}: unexpected text after closing quote: '{}'", lines.number(),
                             rest));
        }
        // Escapes stay as written on a one-line value.
        val = val.substr(1, close - 1);
      } else {
        // The value goes on over the following lines, up to one that ends
        // with the closing quote.
        std::string current(line);
        while (!ClosesQuote(current, quote)) {
          ReplaceAll(val, escaped, plain);
          std::string next;
          if (!lines.Next(next)) break;
          ReplaceAll(next, escaped, plain);
          val += '\n';
          val += next;
          current = std::move(next);
        }
        if (!lines.err().ok()) return Fail(lines.err());
        if (val.starts_with(quote)) val.erase(0, 1);
        if (val.ends_with(quote)) val.pop_back();
      }
    } else if (size_t hash = val.find('#'); hash != std::string::npos) {
      val.erase(hash);
      while (!val.empty() && (val.back() == ' ' || val.back() == '\t')) val.pop_back();
    }
    vars[std::string(key)] = std::move(val);
  }
  if (!lines.err().ok()) return Fail(lines.err());
  return vars;
}

Error loadEnvFromFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) {
    Error err = fs::ErrnoError("open", path, errno ? errno : ENOENT);
    return Wrapf(err, "reading environment file: {}", err);
  }
  Result<std::map<std::string, std::string>> vars = parseEnvFile(in);
  if (!vars) return Wrapf(vars.error(), "parsing environment file: {}", vars.error());

  for (const auto& [key, value] : *vars) {
    if (std::getenv(key.c_str()) != nullptr) continue;
    // The C interface ends names and values at a NUL byte; refuse rather
    // than set something else.
    int rc = key.find('\0') != std::string::npos || value.find('\0') != std::string::npos
                 ? (errno = EINVAL, -1)
                 : ::setenv(key.c_str(), value.c_str(), 1);
    if (rc != 0) {
      Error err = Errorf("setenv {}: {}", key, std::strerror(errno));
      return Wrapf(err, "setting environment variables: {}", err);
    }
  }
  // The file may have set what the configuration directory (and so the
  // autosave path) is derived from.
  ReloadDirectories();
  return {};
}

}  // namespace orvak::orvakcmd
