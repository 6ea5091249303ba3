/*
 * Turns a list of arguments into a call on one node of a command tree, and renders the help, usage
 * and version text for that tree. Execute works from the root: it adds the default entries, lets
 * FindImpl walk the words down to a command, has ParseFlags store flag values and positional
 * arguments, then calls ExecuteFound. FindImpl and ParseFlags read the same words in turn, so they
 * must agree on which flags swallow the next word. Streams, persistent flags and help functions
 * are looked up from a command towards the root, the nearest one winning.
 */
#include "platform/cli/command.h"

#include <algorithm>
#include <iostream>
#include <optional>

namespace orvak::cli {

namespace {

std::string TrimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A lone "-" is not a flag, so it passes through as a positional argument.
bool IsFlagWord(std::string_view a) { return a.size() > 1 && a[0] == '-'; }

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Whether a flag word without "=" takes the next argument as its value.
bool ConsumesNext(const Command& cmd, std::string_view a) {
  // A value given after "=" is already part of this word, for long flags and shorthands alike.
  if (a.find('=') != std::string_view::npos) return false;
  if (a.starts_with("--")) {
    const Flag* f = cmd.LookupFlag(a.substr(2));
    return f && f->TakesValue();
  }
  // Mirrors the shorthand loop in ParseFlags. If c takes a value and w does not, "-wc" needs the
  // next word, while "-cw" does not, since "w" is then the value of c. An unknown letter claims
  // nothing and is left for ParseFlags to report.
  for (size_t j = 1; j < a.size(); ++j) {
    const Flag* f = cmd.LookupShorthand(a[j]);
    if (!f) return false;
    if (f->TakesValue()) return j + 1 == a.size();
  }
  return false;
}

}  // namespace

ArgsFunc NoArgs() { return ExactArgs(0); }

ArgsFunc ExactArgs(int n) {
  return [n](const Command&, const std::vector<std::string>& args) -> Error {
    if (static_cast<int>(args.size()) != n) return Errorf("accepts {} arg(s), received {}", n, args.size());
    return {};
  };
}

ArgsFunc OnlyValidArgs() {
  return [](const Command& cmd, const std::vector<std::string>& args) -> Error {
    // An empty valid_args means no restriction. The list is read when the check runs, so it may be
    // filled in after this function was called.
    if (cmd.valid_args.empty()) return {};
    for (const auto& a : args) {
      if (std::find(cmd.valid_args.begin(), cmd.valid_args.end(), a) == cmd.valid_args.end()) {
        return Errorf("invalid argument \"{}\" for \"{}\"", a, cmd.CommandPath());
      }
    }
    return {};
  };
}

// Runs the checks in the order given and returns the first error, so later checks may rely on
// earlier ones having passed. No checks at all accepts everything.
ArgsFunc MatchAll(std::vector<ArgsFunc> checks) {
  return [checks = std::move(checks)](const Command& cmd, const std::vector<std::string>& args) -> Error {
    for (const auto& c : checks) {
      if (Error e = c(cmd, args)) return e;
    }
    return {};
  };
}

Command::Command(std::string u) : use(std::move(u)) {}

// The name is the first word of `use`, worked out on each call: "help [command]" gives "help".
// Child lookup, sorting and command paths all depend on it.
std::string Command::Name() const {
  size_t b = 0;
  while (b < use.size() && IsSpace(use[b])) ++b;
  size_t e = b;
  while (e < use.size() && !IsSpace(use[e])) ++e;
  return use.substr(b, e - b);
}

std::string Command::CommandPath() const {
  return parent_ ? parent_->CommandPath() + " " + Name() : Name();
}

// Replaces the first word of `use` with the full path and keeps the rest, so "add <name>" under
// "app remote" gives "app remote add <name>". Then "[flags]" is appended, unless it is already
// there, is disabled, or no flag is both visible and not deprecated.
std::string Command::UseLine() const {
  std::string line = CommandPath();
  size_t b = 0;
  while (b < use.size() && IsSpace(use[b])) ++b;
  while (b < use.size() && !IsSpace(use[b])) ++b;
  std::string tail = TrimRight(use.substr(b));
  tail.erase(0, tail.find_first_not_of(" \t"));
  if (!tail.empty()) line += " " + tail;
  bool has_flags = false;
  for (const Flag* f : AllFlags()) has_flags = has_flags || (!f->hidden && f->deprecated.empty());
  if (!disable_flags_in_use_line && has_flags && line.find("[flags]") == std::string::npos) line += " [flags]";
  return line;
}

// Takes ownership and returns a reference to the child, which stays valid as more children are
// added because the vector holds pointers. The child keeps a plain pointer to this command, so the
// parent must stay at its address.
Command& Command::AddCommand(std::unique_ptr<Command> child) {
  if (child.get() == this) Fatal("command cannot be a child of itself");
  child->parent_ = this;
  children_.push_back(std::move(child));
  return *children_.back();
}

Command& Command::Root() { return parent_ ? parent_->Root() : *this; }
const Command& Command::Root() const { return parent_ ? parent_->Root() : *this; }

std::vector<Command*> Command::Commands() const {
  std::vector<Command*> out;
  for (const auto& c : children_) out.push_back(c.get());
  std::stable_sort(out.begin(), out.end(), [](Command* a, Command* b) { return a->Name() < b->Name(); });
  return out;
}

// Names are searched in full before aliases, so an alias cannot hide a sibling's real name. Among
// equal matches the one added first wins.
Command* Command::Child(std::string_view name) const {
  for (const auto& c : children_) {
    if (c->Name() == name) return c.get();
  }
  for (const auto& c : children_) {
    if (std::find(c->aliases.begin(), c->aliases.end(), name) != c->aliases.end()) return c.get();
  }
  return nullptr;
}

bool Command::IsHelpCommand() const { return is_help_command_; }

// Works together with HasAvailableSubCommands: a command that cannot run itself still counts if
// something below it does. A hidden or deprecated command takes its whole subtree out of that
// count.
bool Command::IsAvailable() const {
  if (hidden || !deprecated.empty() || is_help_command_) return false;
  return Runnable() || HasAvailableSubCommands();
}

bool Command::HasAvailableSubCommands() const {
  return std::any_of(children_.begin(), children_.end(), [](const auto& c) { return c->IsAvailable(); });
}

// Searches this command's own flags, then persistent flags from here up to the root, so the
// nearest definition wins. An ancestor's non-persistent flags are not seen. The casts let a const
// command hand out flags that ParseFlags can set.
Flag* Command::LookupFlag(std::string_view name) const {
  if (Flag* f = const_cast<FlagSet&>(flags_).Lookup(name)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = const_cast<FlagSet&>(c->persistent_flags_).Lookup(name)) return f;
  }
  return nullptr;
}

Flag* Command::LookupShorthand(char ch) const {
  if (Flag* f = const_cast<FlagSet&>(flags_).LookupShorthand(ch)) return f;
  for (const Command* c = this; c; c = c->parent_) {
    if (Flag* f = const_cast<FlagSet&>(c->persistent_flags_).LookupShorthand(ch)) return f;
  }
  return nullptr;
}

// Visits the sets in the same order as LookupFlag and keeps the first flag of each name, so a
// shadowed flag is left out.
std::vector<Flag*> Command::AllFlags() const {
  std::vector<Flag*> out;
  auto add = [&out](const FlagSet& set) {
    for (Flag* f : set.All()) {
      if (std::none_of(out.begin(), out.end(), [f](Flag* g) { return g->name == f->name; })) out.push_back(f);
    }
  };
  add(flags_);
  for (const Command* c = this; c; c = c->parent_) add(c->persistent_flags_);
  return out;
}

std::vector<const Flag*> Command::LocalFlags() const {
  std::vector<const Flag*> out = flags_.Visible();
  for (const Flag* f : persistent_flags_.Visible()) {
    if (!flags_.Lookup(f->name)) out.push_back(f);
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

std::vector<const Flag*> Command::InheritedFlags() const {
  std::vector<const Flag*> out;
  for (const Command* c = parent_; c; c = c->parent_) {
    for (const Flag* f : c->persistent_flags_.Visible()) {
      // Comparing pointers keeps only the flag that a lookup from this command would really reach.
      if (LookupFlag(f->name) != f) continue;  // shadowed nearer down
      if (std::none_of(out.begin(), out.end(), [f](const Flag* g) { return g->name == f->name; })) out.push_back(f);
    }
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// A stream set on the root serves the whole tree unless a command nearer down sets its own.
std::ostream& Command::Out() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->out_) return *c->out_;
  }
  return std::cout;
}

std::ostream& Command::Err() const {
  for (const Command* c = this; c; c = c->parent_) {
    if (c->err_) return *c->err_;
  }
  return std::cerr;
}

std::string Command::DefaultHelp() {
  std::string desc = TrimRight(long_text.empty() ? short_text : long_text);
  std::string out;
  if (!desc.empty()) out = desc + "\n\n";
  if (Runnable() || HasSubCommands()) out += UsageString();
  return out;
}

std::string Command::HelpString() {
  // The defaults are added here as well as in Execute, so help text asked for directly still lists
  // them.
  Root().InitDefaults();
  for (Command* c = this; c; c = c->parent_) {
    // The function gets the command that was asked about, not the one that holds the function, so
    // one set on the root can render help for the whole tree.
    if (c->help_func_) return c->help_func_(*this);
  }
  return DefaultHelp();
}

std::string Command::UsageString() {
  Root().InitDefaults();
  std::string out = "Usage:";
  if (Runnable()) out += "\n  " + UseLine();
  const bool subs = HasAvailableSubCommands();
  if (subs) out += "\n  " + CommandPath() + " [command]";
  if (!aliases.empty()) out += "\n\nAliases:\n  " + Name() + ", " + Join(aliases, ", ");
  if (!example.empty()) out += "\n\nExamples:\n" + TrimRight(example);
  if (subs) {
    std::vector<Command*> listed;
    size_t width = 0;
    for (Command* c : Commands()) {
      // The help command is never "available", so it has to be let in by name. It does not count
      // towards `subs`, so on its own it does not bring up this section.
      if (!c->IsAvailable() && !c->is_help_command_) continue;
      listed.push_back(c);
      width = std::max(width, c->Name().size());
    }
    out += "\n\nAvailable Commands:";
    for (Command* c : listed) {
      std::string name = c->Name();
      // Pads names to a common column: with "get" and "status" the width is 6, so "get" gets 5
      // spaces and "status" gets 2. The subtraction cannot wrap, as width is the largest listed
      // name.
      out += "\n  " + name + std::string(width - name.size() + 2, ' ') + c->short_text;
    }
  }
  if (auto local = LocalFlags(); !local.empty()) out += "\n\nFlags:\n" + FlagUsages(local);
  if (auto inherited = InheritedFlags(); !inherited.empty()) out += "\n\nGlobal Flags:\n" + FlagUsages(inherited);
  if (subs) out += "\n\nUse \"" + CommandPath() + " [command] --help\" for more information about a command.";
  out += "\n";
  return out;
}

std::string Command::VersionString() {
  for (Command* c = this; c; c = c->parent_) {
    if (c->version_func_) return c->version_func_(*this);
  }
  // Both name and version come from the root, whichever command was asked.
  return Root().Name() + " version " + Root().version + "\n";
}

// Safe to repeat, as each default is added only if a lookup does not find it; Execute, HelpString
// and UsageString all rely on this. A flag or help command already defined by the program is kept,
// and if it uses 'h' or 'v', the default flag goes without a shorthand.
void Command::InitDefaults() {
  if (!LookupFlag("help")) {
    flags_.Bool("help", LookupShorthand('h') ? "" : "h", false, "help for " + Name());
  }
  if (!parent_ && !version.empty() && !LookupFlag("version")) {
    flags_.Bool("version", LookupShorthand('v') ? "" : "v", false, "version for " + Name());
  }
  if (!parent_ && HasSubCommands() && !Child("help")) {
    auto help = std::make_unique<Command>("help [command]");
    help->short_text = "Help about any command";
    help->long_text = fmt::format(
        "Help provides help for any command in the application.\n"
        "Simply type {} help [path to command] for full details.",
        Name());
    help->is_help_command_ = true;
    help->run = [](Command& self, std::vector<std::string> args) -> Error {
      Command& root = self.Root();
      std::vector<std::string> rest;
      // Resolves the topic from the root: for "app help remote add" the args are "remote" and
      // "add", which leaves rest empty. With no topic the target is the root itself, and a word
      // that names no command remains in rest.
      Command* target = root.Find(args, &rest);
      if (!rest.empty()) {
        return Errorf("unknown help topic \"{}\"\nRun '{} --help' for usage.", Join(args, " "), root.CommandPath());
      }
      target->Out() << target->HelpString();
      return {};
    };
    AddCommand(std::move(help));
  }
  // Comes after the help command was added, so that one gets its own help flag too.
  for (auto& c : children_) c->InitDefaults();
}

// The outcome of the walk. `cmd` starts at the command searched from and so is set even when
// nothing matched; `rest` keeps the other words in order, including flags, their values and "--".
struct Command::Found {
  Command* cmd = nullptr;
  std::vector<std::string> rest;
  std::optional<std::string> first_positional;  // the first argument that named no sub-command
};

Command::Found Command::FindImpl(const std::vector<std::string>& args) {
  Found found;
  found.cmd = this;
  bool flags_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (flags_ended) {
      found.rest.push_back(a);
      continue;
    }
    if (a == "--") {
      flags_ended = true;
      // The marker is kept so that ParseFlags also stops reading flags there. Words after it
      // neither select a sub-command nor count as first_positional.
      found.rest.push_back(a);
      continue;
    }
    if (IsFlagWord(a)) {
      found.rest.push_back(a);
      // A flag's value must move along with it, or it could be mistaken for a sub-command. If -c
      // takes a value, "-c build test" keeps "build" as that value and looks up only "test". Flags
      // are judged by the command reached so far.
      if (ConsumesNext(*found.cmd, a) && i + 1 < args.size()) found.rest.push_back(args[++i]);
      continue;
    }
    // Descent ends for good at the first word that names no child, so later arguments that happen
    // to match a command name stay arguments.
    if (!found.first_positional) {
      if (Command* c = found.cmd->Child(a)) {
        found.cmd = c;
        continue;
      }
      found.first_positional = a;
    }
    found.rest.push_back(a);
  }
  return found;
}

Command* Command::Find(const std::vector<std::string>& args, std::vector<std::string>* rest) {
  Found found = FindImpl(args);
  if (rest) *rest = std::move(found.rest);
  return found.cmd;
}

Error Command::ParseFlags(const std::vector<std::string>& args) {
  // Values and positional arguments from an earlier parse are cleared first, so the same tree can
  // be executed again.
  for (Flag* f : AllFlags()) f->Reset();
  args_.clear();
  auto set = [this](Flag* f, std::string_view value) -> Error {
    if (Error e = f->Set(value)) return e;
    if (!f->deprecated.empty()) Err() << fmt::format("Flag --{} has been deprecated, {}\n", f->name, f->deprecated);
    return {};
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      args_.insert(args_.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    if (!IsFlagWord(a)) {
      args_.push_back(a);
      continue;
    }
    if (a[1] == '-') {
      std::string_view body = std::string_view(a).substr(2);
      size_t eq = body.find('=');
      // Without "=", eq is npos and substr takes the whole body. So "--name=x" and "--name" both
      // give "name", while "--=x" has an empty name and is refused.
      std::string_view name = body.substr(0, eq);
      if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", a);
      Flag* f = LookupFlag(name);
      if (!f) return Errorf("unknown flag: --{}", name);
      // An explicit value is passed on even to a flag that normally takes none, so "--flag=false"
      // reaches Set as "false"; "--flag=" passes an empty string.
      if (eq != std::string_view::npos) {
        if (Error e = set(f, body.substr(eq + 1))) return e;
      } else if (!f->TakesValue()) {
        if (Error e = set(f, "true")) return e;
      } else if (i + 1 < args.size()) {
        // The next word is taken whatever it looks like, even with a leading dash, just as
        // FindImpl did.
        if (Error e = set(f, args[++i])) return e;
      } else {
        return Errorf("flag needs an argument: --{}", name);
      }
      continue;
    }
    // One or more shorthands: "-w", "-wd", "-cvalue", "-c=value", "-c value".
    std::string_view group = std::string_view(a).substr(1);
    // Reads letters until one takes a value. If w takes none and c does, "-wc5", "-wc=5" and "-wc
    // 5" all set w to "true" and c to "5".
    for (size_t j = 0; j < group.size(); ++j) {
      const char c = group[j];
      Flag* f = LookupShorthand(c);
      if (!f) return Errorf("unknown shorthand flag: '{}' in -{}", c, group);
      // Tested before TakesValue, so a switch can be given a value too, as in "-w=false".
      if (j + 1 < group.size() && group[j + 1] == '=') {
        if (Error e = set(f, group.substr(j + 2))) return e;
        break;
      }
      if (!f->TakesValue()) {
        if (Error e = set(f, "true")) return e;
        continue;
      }
      if (j + 1 < group.size()) {
        if (Error e = set(f, group.substr(j + 1))) return e;
      } else if (i + 1 < args.size()) {
        if (Error e = set(f, args[++i])) return e;
      } else {
        return Errorf("flag needs an argument: '{}' in -{}", c, group);
      }
      break;
    }
  }
  return {};
}

Error Command::ExecuteFound(Command& cmd) {
  // Help is handled before the argument check and the run function, so it works even with a wrong
  // number of arguments. Flags that fail to parse are reported by Execute before this point.
  if (Flag* help = cmd.LookupFlag("help"); help && help->value == "true") {
    cmd.Out() << cmd.HelpString();
    return {};
  }
  // Only the root answers to the version flag; a sub-command is free to use that name for its own
  // purpose.
  if (!cmd.parent_ && !cmd.version.empty()) {
    if (Flag* v = cmd.LookupFlag("version"); v && v->value == "true") {
      cmd.Out() << cmd.VersionString();
      return {};
    }
  }
  // A command that only groups others prints its help and counts as success.
  if (!cmd.Runnable()) {
    cmd.Out() << cmd.HelpString();
    return {};
  }
  if (!cmd.deprecated.empty()) {
    cmd.Out() << fmt::format("Command \"{}\" is deprecated, {}\n", cmd.Name(), cmd.deprecated);
  }
  if (cmd.args) {
    if (Error e = cmd.args(cmd, cmd.args_)) return e;
  }
  return cmd.run(cmd, cmd.args_);
}

Error Command::Execute(const std::vector<std::string>& args) {
  // Always starts from the root, so args must hold the path from there, even when called on a
  // sub-command.
  if (parent_) return Root().Execute(args);
  InitDefaults();
  Found found = FindImpl(args);
  Command& cmd = *found.cmd;
  Error err;
  // A stray word on a command with children is taken as a mistyped sub-command, unless the command
  // has its own argument check to judge it. This comes before flag parsing, so the unknown name is
  // reported rather than its flags.
  if (found.first_positional && cmd.HasSubCommands() && !cmd.args) {
    err = Errorf("unknown command \"{}\" for \"{}\"\nRun '{} --help' for usage.", *found.first_positional,
                 cmd.CommandPath(), cmd.CommandPath());
  } else if (!(err = cmd.ParseFlags(found.rest))) {
    err = ExecuteFound(cmd);
  }
  if (err) {
    // Either the root or the chosen command can silence each message. That affects only the
    // printing: the error is still returned. Errors from the run function take this path too, so
    // they also print the usage text.
    if (!silence_errors && !cmd.silence_errors) Err() << "Error: " << err.message() << "\n";
    if (!silence_usage && !cmd.silence_usage) cmd.Err() << cmd.UsageString();
  }
  Out().flush();
  Err().flush();
  return err;
}

}  // namespace orvak::cli
