/*
 * Renders a command tree as roff manual pages and writes them to disk. GenManTree walks the tree
 * and, for each command it reaches, hands the text built by ManPage to WriteFile. ManPage joins
 * the sections in a fixed order; the free text of a command passes through an escaping helper
 * before it meets the markup, so a stray dot or backslash in it is not taken for a request.
 * PageName supplies both the file names and the SEE ALSO entries, which keeps the references and
 * the files in step.
 */
#include "platform/cli/man.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace orvak::cli {

namespace {

// Escapes one line of text for roff: backslashes print as themselves, a
// leading control character is neutralised, and every hyphen becomes a real
// minus (a plain one may render as a typographic hyphen), so commands and
// options can be copied from the page.
std::string EscapeLine(std::string_view line) {
  std::string out;
  // "\&" is a zero-width character: it takes the first column, where roff would read a dot or an
  // apostrophe as the start of a request. The line ".x -y" comes out as "\&.x \-y".
  if (!line.empty() && (line[0] == '.' || line[0] == '\'')) out = "\\&";
  for (char c : line) {
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
  }
  return out;
}

// Goes line by line because a control character counts at the start of every line, not just of the
// text. Newlines stay where they were; after a final one the split yields an empty last piece,
// which adds nothing.
std::string Escape(std::string_view text) {
  std::string out;
  size_t start = 0;
  while (true) {
    size_t nl = text.find('\n', start);
    out += EscapeLine(text.substr(start, nl == std::string_view::npos ? text.npos : nl - start));
    if (nl == std::string_view::npos) break;
    out += '\n';
    start = nl + 1;
  }
  return out;
}

// A quoted macro argument: a double quote inside is written twice.
std::string Quote(std::string_view s) {
  // The argument has to stay on the line of its macro, hence a newline turns into a blank. Hyphens
  // are left alone here, unlike in EscapeLine.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "\"\"";
    else if (c == '\\') out += "\\e";
    else if (c == '\n') out += ' ';
    else out += c;
  }
  return out + "\"";
}

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Prose: blank lines become paragraph breaks, and lines laid out by hand
// (indented, or with aligned columns) keep their own line; the rest is
// filled.
std::string Paragraphs(std::string_view text) {
  std::string out;
  // Holds the break back until another non-empty line turns up. A run of blank lines thus gives a
  // single .PP, and blank lines at either end of the text give none.
  bool pending_break = false;
  bool any = false;
  bool prev_prose = false;
  size_t start = 0;
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? text.npos : nl - start);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) line.remove_suffix(1);
    if (line.empty()) {
      pending_break = any;
    } else {
      const size_t first = line.find_first_not_of(" \t");
      // A line with a leading blank or two spaces in a row further on counts as laid out: "a  b"
      // does, "a b" does not.
      const bool laid_out = first != 0 || line.find("  ", first) != std::string_view::npos;
      // A laid-out line needs a .br on both sides, so the prose line after it gets one too. The
      // lines "a", "  b", "c", "d" give a, .br, b, .br, c, d, and roff fills only c and d
      // together.
      if (pending_break) {
        out += ".PP\n";
      } else if (any && (laid_out || !prev_prose)) {
        out += ".br\n";
      }
      pending_break = false;
      any = true;
      out += EscapeLine(line) + "\n";
      prev_prose = !laid_out;
    }
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return out;
}

// "orvak storage export" becomes "orvak-storage-export". The hyphens stay plain because the result
// is also a file name; callers escape it for the page.
std::string PageName(const Command& cmd) {
  std::string name = cmd.CommandPath();
  for (char& c : name) {
    if (c == ' ') c = '-';
  }
  return name;
}

std::string DefaultDate() {
  std::time_t t = std::time(nullptr);
  // SOURCE_DATE_EPOCH, in seconds, makes the output reproducible. It counts only if the whole
  // value parses: "0" gives "Jan 1970", while "12x" leaves the current time in force.
  if (const char* epoch = std::getenv("SOURCE_DATE_EPOCH"); epoch && *epoch) {
    char* end = nullptr;
    long long v = std::strtoll(epoch, &end, 10);
    if (end && *end == '\0') t = static_cast<std::time_t>(v);
  }
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %Y", &tm);
  return buf;
}

std::string FlagItems(const std::vector<const Flag*>& flags) {
  std::string out;
  for (const Flag* f : flags) {
    // The line after .TP is the tag, and the text that follows is its indented body.
    out += ".TP\n";
    if (!f->shorthand.empty()) out += "\\fB\\-" + Escape(f->shorthand) + "\\fR, ";
    out += "\\fB\\-\\-" + Escape(f->name) + "\\fR";
    if (std::string t = f->TypeName(); !t.empty()) out += " \\fI" + t + "\\fR";
    out += "\n";
    std::string usage = TrimRight(f->usage);
    // Keeps a body line under the tag for a flag without usage text.
    if (usage.empty()) usage = " ";
    out += Escape(usage);
    // A default is printed only where it tells something: a non-empty string, an integer other
    // than 0, a boolean that is true. Flags of other types show none.
    if (f->type == FlagType::kString && !f->default_value.empty()) {
      out += " (default \"" + Escape(f->default_value) + "\")";
    } else if (f->type == FlagType::kInt64 && f->default_value != "0") {
      out += " (default " + f->default_value + ")";
    } else if (f->type == FlagType::kBool && f->default_value == "true") {
      out += " (default true)";
    }
    out += "\n";
  }
  return out;
}

// Replaces the content of an existing file. After a failed write, the part already written stays
// on disk.
Error WriteFile(const std::string& path, const std::string& content) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  size_t done = 0;
  while (done < content.size()) {
    // write may take fewer bytes than offered. If it takes 4 of 10, the next round starts at
    // offset 4 with 6 left.
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close, which could overwrite errno.
      Error e = Errorf("write {}: {}", path, std::strerror(errno));
      ::close(fd);
      return e;
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only here, so the result of close counts as well.
  if (::close(fd) != 0) return Errorf("close {}: {}", path, std::strerror(errno));
  return {};
}

}  // namespace

std::string ManPage(Command& cmd, const ManHeader& header) {
  cmd.Root().InitDefaults();
  const std::string section = header.section.empty() ? "1" : header.section;
  std::string page = ".TH " + Quote(header.title) + " " + Quote(section) + " " +
                     Quote(header.date.empty() ? DefaultDate() : header.date) + " " + Quote(header.source) + " " +
                     Quote(header.manual) + "\n";
  // No hyphenation and a ragged right edge: option names and addresses
  // stay whole and copyable.
  page += ".nh\n.ad l\n";

  // "name \- description" is the form from which whatis and apropos build their index.
  page += ".SH NAME\n" + Escape(PageName(cmd)) + " \\- " + Escape(TrimRight(cmd.short_text)) + "\n";

  std::vector<std::string> synopsis;
  if (cmd.Runnable()) synopsis.push_back(cmd.UseLine());
  if (cmd.HasAvailableSubCommands()) synopsis.push_back(cmd.CommandPath() + " [command]");
  // A command that neither runs nor has available sub-commands still gets its use line, so the
  // section is not left empty.
  if (synopsis.empty()) synopsis.push_back(cmd.UseLine());
  page += ".SH SYNOPSIS\n.PP\n";
  for (size_t i = 0; i < synopsis.size(); ++i) {
    if (i) page += ".br\n";
    page += "\\fB" + Escape(synopsis[i]) + "\\fR\n";
  }

  page += ".SH DESCRIPTION\n.PP\n";
  // The text falls back from long to short, and then to the page name if both come out empty.
  std::string desc = Paragraphs(cmd.long_text.empty() ? cmd.short_text : cmd.long_text);
  page += desc.empty() ? Escape(PageName(cmd)) + "\n" : desc;

  if (auto local = cmd.LocalFlags(); !local.empty()) page += ".SH OPTIONS\n" + FlagItems(local);
  if (auto inherited = cmd.InheritedFlags(); !inherited.empty()) {
    page += ".SH OPTIONS INHERITED FROM PARENT COMMANDS\n" + FlagItems(inherited);
  }

  if (std::string example = TrimRight(cmd.example); !example.empty()) {
    // .nf switches filling off, so the example keeps its line breaks and indentation; only
    // trailing blanks were trimmed.
    page += ".SH EXAMPLE\n.PP\n.RS\n.nf\n" + Escape(example) + "\n.fi\n.RE\n";
  }

  std::vector<std::string> see;
  // Lists direct neighbours only: the parent and the available children, not deeper descendants.
  if (const Command* parent = cmd.Parent()) see.push_back(PageName(*parent));
  for (const Command* c : cmd.Commands()) {
    if (c->IsAvailable()) see.push_back(PageName(*c));
  }
  if (!see.empty()) {
    page += ".SH SEE ALSO\n.PP\n";
    for (size_t i = 0; i < see.size(); ++i) {
      page += "\\fB" + Escape(see[i]) + "(" + Escape(section) + ")\\fR";
      page += i + 1 < see.size() ? ",\n" : "\n";
    }
  }
  return page;
}

Error GenManTree(Command& cmd, const ManHeader& header, const std::string& dir) {
  cmd.Root().InitDefaults();
  for (Command* c : cmd.Commands()) {
    // Skipping a command here skips its whole subtree as well. The command first passed in is not
    // tested.
    if (!c->IsAvailable()) continue;
    // The first error ends the walk; pages written before it remain.
    if (Error e = GenManTree(*c, header, dir)) return e;
  }
  const std::string section = header.section.empty() ? "1" : header.section;
  std::string path = dir;
  // An empty `dir` stays empty, which makes the path relative to the working directory.
  if (!path.empty() && path.back() != '/') path += '/';
  path += PageName(cmd) + "." + section;
  return WriteFile(path, ManPage(cmd, header));
}

}  // namespace orvak::cli
