/*
 * Turns a command tree into completion scripts for bash, zsh, fish and PowerShell. Each generator
 * has Tree add the default flags and commands and flatten the tree into nodes keyed by command
 * path, then writes the nodes into the script as quoted literals. At completion time the script
 * replays the words before the cursor, extending a path that starts at the program's name, and
 * offers what the node of that path holds. The scripts are therefore snapshots and must be
 * generated again when commands change. Each text is built in memory, written in one go and
 * checked by Finish.
 */
#include "platform/cli/completion.h"

#include <cctype>
#include <ostream>

namespace orvak::cli {

namespace {

// The description may be empty; each generator that writes descriptions then leaves it out or puts
// the word in its place.
struct Entry {
  std::string word;
  std::string description;
};

// One spelling of a flag: a flag with a shorthand yields two of these, so that scripts can match a
// typed word directly.
struct FlagWord {
  std::string word;  // "--config" or "-c"
  std::string description;
  bool takes_value = false;
  // For fish, which declares both forms at once.
  std::string long_name;
  std::string shorthand;
};

// One command as the scripts see it. The path must equal the parent's path, a blank and the
// command's name, since that is how the scripts build their lookup key. The strings are copies,
// but flag_defs points at flags of the tree, which must outlive the node.
struct Node {
  std::string path;  // command path from the root, blank-separated
  std::vector<Entry> commands;
  std::vector<FlagWord> flags;
  std::vector<const Flag*> flag_defs;
  std::vector<std::string> valid_args;
};

// Descriptions go into line-based lists, so line breaks and tabs become blanks and trailing blanks
// are cut: "Runs it\n" gives "Runs it". Text made up of nothing else ends up empty and counts as
// no description.
std::string OneLine(std::string s) {
  for (char& c : s) {
    if (c == '\n' || c == '\r' || c == '\t') c = ' ';
  }
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// Appends the command's node and then those of its children, depth first. A hidden or deprecated
// command is skipped together with everything below it.
void Collect(Command& cmd, std::vector<Node>& nodes) {
  Node node;
  node.path = cmd.CommandPath();
  std::vector<Command*> children;
  for (Command* c : cmd.Commands()) {
    // IsAvailable is false for the help command, so that one is let in explicitly.
    if (!c->IsAvailable() && !c->IsHelpCommand()) continue;
    children.push_back(c);
    node.commands.push_back({c->Name(), OneLine(c->short_text)});
  }
  // "help" takes a command name: offer the root's commands.
  if (cmd.IsHelpCommand() && cmd.Parent()) {
    // These words are added as candidates but not as children. Recursing into them from here would
    // produce their nodes a second time.
    for (Command* c : cmd.Parent()->Commands()) {
      if (c->IsAvailable()) node.commands.push_back({c->Name(), OneLine(c->short_text)});
    }
  }
  // Inherited flags are repeated in each node, so a script needs to look at one node alone and
  // never has to climb the tree.
  std::vector<const Flag*> flags;
  for (const Flag* f : cmd.LocalFlags()) flags.push_back(f);
  for (const Flag* f : cmd.InheritedFlags()) flags.push_back(f);
  for (const Flag* f : flags) {
    std::string usage = OneLine(f->usage);
    node.flags.push_back({"--" + f->name, usage, f->TakesValue(), f->name, f->shorthand});
    if (!f->shorthand.empty()) node.flags.push_back({"-" + f->shorthand, usage, f->TakesValue(), f->name, f->shorthand});
  }
  node.flag_defs = flags;
  node.valid_args = cmd.valid_args;
  // The node is moved away here, which is why the children to visit are kept in a vector of their
  // own.
  nodes.push_back(std::move(node));
  for (Command* c : children) Collect(*c, nodes);
}

std::vector<Node> Tree(Command& root) {
  // Without this call, a tree that has not been executed yet would lack --help, --version and the
  // help command in its scripts.
  root.Root().InitDefaults();
  std::vector<Node> nodes;
  Collect(root, nodes);
  return nodes;
}

// A name usable inside shell function names.
std::string Ident(std::string_view name) {
  std::string out;
  for (char c : name) {
    // A name such as "my-app" becomes "my_app". The cast is needed because isalnum is undefined
    // for negative char values.
    out += (std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  }
  return out;
}

// POSIX single quoting (bash, zsh).
std::string ShQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Nothing can be escaped inside single quotes, so the string is closed, an escaped quote added
    // and the string reopened: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

std::string FishQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    // Fish does accept backslash escapes for these two characters inside single quotes: it's
    // becomes 'it\'s'.
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// PowerShell single quoting; the typographic single quotes also close a
// string there, so they are doubled too.
std::string PsQuote(std::string_view s) {
  std::string out = "'";
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\'') {
      out += "''";
      continue;
    }
    // The bytes E2 80 98 to E2 80 9B are the UTF-8 forms of U+2018 to U+201B. The length test
    // comes first, so a sequence cut off at the end of the text is copied byte by byte instead of
    // being read past its end.
    if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
      const unsigned char d = static_cast<unsigned char>(s[i + 2]);
      if (d >= 0x98 && d <= 0x9B) {
        std::string q(s.substr(i, 3));
        out += q + q;
        // Together with the loop's own increment this steps over all three bytes.
        i += 2;
        continue;
      }
    }
    out += static_cast<char>(c);
  }
  return out + "'";
}

// Joins the items with blanks, as shell array literals want them. The items are not quoted here,
// so quote_of must do it unless they already are.
template <class T, class F>
std::string List(const std::vector<T>& items, F quote_of) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += quote_of(items[i]);
  }
  return out;
}

// An empty list gives "@()" and a single item still gives an array, so the script can search and
// join the lists without special cases.
std::string PsList(const std::vector<std::string>& items) {
  std::string out = "@(";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += PsQuote(items[i]);
  }
  return out + ")";
}

// A buffered stream may not report a failed write until it is flushed, so the flush has to precede
// the test.
Error Finish(std::ostream& out) {
  out.flush();
  if (!out) return Errorf("writing completion script failed");
  return {};
}

}  // namespace

Error GenBashCompletion(Command& root, std::ostream& out) {
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  // Prefix for the script's helper functions and arrays, which share one namespace with the user's
  // shell: "app" gives "__app_node" and "__app_cmds".
  const std::string p = "__" + Ident(name);

  std::string s = fmt::format("# bash completion for {0}\n# Load it with: source <({0} completion bash)\n\n", name);
  s += p + "_node() {\n";
  // All four arrays are emptied before the lookup. A path without a case, such as "app help run",
  // then offers nothing instead of keeping the lists of the command before it.
  s += "    " + p + "_cmds=()\n    " + p + "_flags=()\n    " + p + "_vflags=()\n    " + p + "_args=()\n";
  s += "    case \"$1\" in\n";
  for (const Node& n : nodes) {
    s += "    " + ShQuote(n.path) + ")\n";
    std::vector<std::string> cmds, flags, vflags;
    for (const Entry& e : n.commands) cmds.push_back(e.word);
    for (const FlagWord& f : n.flags) {
      flags.push_back(f.word);
      if (f.takes_value) vflags.push_back(f.word);
    }
    auto q = [](const std::string& w) { return ShQuote(w); };
    // Empty lists need no line, as the arrays have just been cleared.
    if (!cmds.empty()) s += "        " + p + "_cmds=(" + List(cmds, q) + ")\n";
    if (!flags.empty()) s += "        " + p + "_flags=(" + List(flags, q) + ")\n";
    if (!vflags.empty()) s += "        " + p + "_vflags=(" + List(vflags, q) + ")\n";
    if (!n.valid_args.empty()) s += "        " + p + "_args=(" + List(n.valid_args, q) + ")\n";
    s += "        ;;\n";
  }
  s += "    esac\n}\n\n";

  s += p + "_contains() {\n"
       "    local word=\"$1\" item\n"
       "    shift\n"
       "    for item in \"$@\"; do\n"
       "        [[ \"$item\" == \"$word\" ]] && return 0\n"
       "    done\n"
       "    return 1\n"
       "}\n\n";

  // Walks the words before the cursor to find the command being completed,
  // skipping flags and the values of flags that take one ("--config x",
  // "--config=x", which bash splits at "=").
  s += "_" + Ident(name) + "() {\n";
  s += "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev node=" + ShQuote(name) + " word i\n";
  // Bash scoping is dynamic, so the node function fills these local arrays. They must be declared
  // before its first call, or the lists would end up as globals in the user's shell.
  s += "    local -a " + p + "_cmds " + p + "_flags " + p + "_vflags " + p + "_args\n";
  s += "    COMPREPLY=()\n";
  s += "    " + p + "_node \"$node\"\n";
  // For "app run --config x y", "run" moves the node to "app run" and loads its flags; "--config"
  // then takes a value, so "x" is passed over and "y" is looked at next. If the value was attached
  // with "=", the words are "--config", "=" and "x", and the second step skips the "=" too. A lone
  // "-" does not count as a flag.
  s += "    for (( i = 1; i < COMP_CWORD; i++ )); do\n"
       "        word=\"${COMP_WORDS[i]}\"\n"
       "        if [[ \"$word\" == -?* ]]; then\n"
       "            if " + p + "_contains \"$word\" \"${" + p + "_vflags[@]}\"; then\n"
       "                i=$((i + 1))\n"
       "                [[ \"${COMP_WORDS[i]}\" == \"=\" ]] && i=$((i + 1))\n"
       "            fi\n"
       "        elif " + p + "_contains \"$word\" \"${" + p + "_cmds[@]}\"; then\n"
       "            node=\"$node $word\"\n"
       "            " + p + "_node \"$node\"\n"
       "        fi\n"
       "    done\n";
  // Undoes the split at "=" for the word being typed. Right after "--config=" the current word is
  // "=" itself, so it is emptied to offer every file; in "--config=x" the previous word is "=", so
  // the flag is fetched from two places back.
  s += "    prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
       "    if [[ \"$cur\" == \"=\" ]]; then\n"
       "        cur=\"\"\n"
       "    elif [[ \"$prev\" == \"=\" ]] && (( COMP_CWORD > 1 )); then\n"
       "        prev=\"${COMP_WORDS[COMP_CWORD-2]}\"\n"
       "    fi\n";
  // This comes before the test for a leading "-", because whatever follows such a flag is its
  // value. Reading one name per line keeps file names with blanks whole.
  s += "    if (( COMP_CWORD > 1 )) && " + p + "_contains \"$prev\" \"${" + p + "_vflags[@]}\"; then\n"
       "        mapfile -t COMPREPLY < <(compgen -f -- \"$cur\")\n"
       "        return 0\n"
       "    fi\n";
  s += "    if [[ \"$cur\" == -* ]]; then\n"
       "        mapfile -t COMPREPLY < <(compgen -W \"${" + p + "_flags[*]}\" -- \"$cur\")\n"
       "        return 0\n"
       "    fi\n";
  s += "    mapfile -t COMPREPLY < <(compgen -W \"${" + p + "_cmds[*]} ${" + p + "_args[*]}\" -- \"$cur\")\n";
  s += "}\n\n";
  // With "-o default", the shell falls back to its file name completion when the function finds no
  // candidates.
  s += "complete -o default -F _" + Ident(name) + " " + ShQuote(name) + "\n";
  out << s;
  return Finish(out);
}

Error GenZshCompletion(Command& root, std::ostream& out) {
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  const std::string fn = "_" + Ident(name);
  const std::string p = "__" + Ident(name);
  // _describe takes "word:description"; a colon in the word must be escaped.
  auto zsh_item = [](const std::string& word, const std::string& desc) {
    std::string w;
    // The first unescaped colon ends the word, so "a:b" with the text "Does x" becomes 'a\:b:Does
    // x'. Colons in the description need no escape.
    for (char c : word) {
      if (c == ':') w += '\\';
      w += c;
    }
    return ShQuote(desc.empty() ? w : w + ":" + desc);
  };

  // The "#compdef" tag has to stay on the very first line, where zsh's completion system looks for
  // it.
  std::string s = fmt::format("#compdef {0}\n# zsh completion for {0}\n\n", name);
  s += p + "_node() {\n";
  s += "  cmds=() names=() flags=() vflags=() vargs=()\n";
  s += "  case \"$1\" in\n";
  for (const Node& n : nodes) {
    s += "    " + ShQuote(n.path) + ")\n";
    // The names list repeats the commands without descriptions, because typed words are compared
    // with whole array elements.
    std::vector<std::string> cmds, names, flags, vflags;
    for (const Entry& e : n.commands) {
      cmds.push_back(zsh_item(e.word, e.description));
      names.push_back(ShQuote(e.word));
    }
    for (const FlagWord& f : n.flags) {
      flags.push_back(zsh_item(f.word, f.description));
      if (f.takes_value) vflags.push_back(ShQuote(f.word));
    }
    // The items were quoted when they were collected; quoting them again would make the quotes
    // part of the words.
    auto raw = [](const std::string& w) { return w; };
    if (!cmds.empty()) s += "      cmds=(" + List(cmds, raw) + ")\n";
    if (!names.empty()) s += "      names=(" + List(names, raw) + ")\n";
    if (!flags.empty()) s += "      flags=(" + List(flags, raw) + ")\n";
    if (!vflags.empty()) s += "      vflags=(" + List(vflags, raw) + ")\n";
    if (!n.valid_args.empty()) {
      s += "      vargs=(" + List(n.valid_args, [&zsh_item](const std::string& a) { return zsh_item(a, ""); }) + ")\n";
    }
    s += "      ;;\n";
  }
  s += "  esac\n}\n\n";

  s += fn + "() {\n";
  s += "  local -a cmds names flags vflags vargs candidates\n";
  s += "  local node=" + ShQuote(name) + " word prev\n";
  s += "  local -i i\n";
  s += "  " + p + "_node \"$node\"\n";
  // Zsh counts words from 1 and the first is the program, so the walk starts at 2. The (Ie)
  // subscript looks for an exact element and yields 0, which is false, when there is none.
  // "--config=x" stays one word here and carries its own value, so the word after it is not
  // skipped.
  s += "  for (( i = 2; i < CURRENT; i++ )); do\n"
       "    word=${words[i]}\n"
       "    if [[ $word == -?* ]]; then\n"
       "      if [[ $word != *=* ]] && (( ${vflags[(Ie)$word]} )); then\n"
       "        (( i++ ))\n"
       "      fi\n"
       "    elif (( ${names[(Ie)$word]} )); then\n"
       "      node=\"$node $word\"\n"
       "      " + p + "_node \"$node\"\n"
       "    fi\n"
       "  done\n";
  // A flag waiting for its value is handled first, so files are offered even if the value starts
  // with "-". Files are also the fallback for commands that have neither sub-commands nor fixed
  // arguments.
  s += "  prev=${words[CURRENT-1]}\n"
       "  if (( CURRENT > 2 )) && (( ${vflags[(Ie)$prev]} )); then\n"
       "    _files\n"
       "    return\n"
       "  fi\n"
       "  if [[ ${words[CURRENT]} == -* ]]; then\n"
       "    _describe -t options 'option' flags\n"
       "    return\n"
       "  fi\n"
       "  candidates=($cmds $vargs)\n"
       "  if (( ${#candidates} )); then\n"
       "    _describe -t commands 'command' candidates\n"
       "  else\n"
       "    _files\n"
       "  fi\n"
       "}\n\n";
  // Autoloaded from the function path the file is the function's body;
  // sourced, it registers itself.
  s += "if [[ \"${funcstack[1]}\" == " + fn + " ]]; then\n  " + fn + " \"$@\"\nelse\n  compdef " + fn + " " +
       ShQuote(name) + "\nfi\n";
  out << s;
  return Finish(out);
}

Error GenFishCompletion(Command& root, std::ostream& out) {
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();
  const std::string p = "__" + Ident(name);
  auto q = [](const std::string& w) { return FishQuote(w); };

  std::string s = fmt::format("# fish completion for {0}\n# Load it with: {0} completion fish | source\n\n", name);
  s += "function " + p + "_subcommands\n    switch $argv[1]\n";
  for (const Node& n : nodes) {
    // Without a case the function prints nothing, which the membership tests take as an empty
    // list. A printf without words would print an empty line instead.
    if (n.commands.empty()) continue;
    std::vector<std::string> cmds;
    for (const Entry& e : n.commands) cmds.push_back(e.word);
    s += "        case " + FishQuote(n.path) + "\n            printf '%s\\n' " + List(cmds, q) + "\n";
  }
  s += "    end\nend\n\n";
  s += "function " + p + "_value_flags\n    switch $argv[1]\n";
  for (const Node& n : nodes) {
    std::vector<std::string> vflags;
    for (const FlagWord& f : n.flags) {
      if (f.takes_value) vflags.push_back(f.word);
    }
    if (vflags.empty()) continue;
    s += "        case " + FishQuote(n.path) + "\n            printf '%s\\n' " + List(vflags, q) + "\n";
  }
  s += "    end\nend\n\n";
  // The command path named by the tokens before the cursor.
  s += "function " + p + "_path\n"
       "    set -l tokens (commandline -opc)\n"
       "    set -e tokens[1]\n"
       "    set -l node " + FishQuote(name) + "\n"
       "    set -l skip 0\n"
       "    for word in $tokens\n"
       "        if test $skip -eq 1\n"
       "            set skip 0\n"
       "            continue\n"
       "        end\n"
       "        if string match -q -- '-?*' $word\n"
       "            if not string match -q -- '*=*' $word; and contains -- $word (" + p + "_value_flags $node)\n"
       "                set skip 1\n"
       "            end\n"
       "        else if contains -- $word (" + p + "_subcommands $node)\n"
       "            set node \"$node $word\"\n"
       "        end\n"
       "    end\n"
       "    echo $node\n"
       "end\n\n";
  // Fish splits command output at line breaks and not at blanks, so a path such as "app group sub"
  // reaches the test as one argument.
  s += "function " + p + "_at\n    test (" + p + "_path) = $argv[1]\nend\n\n";

  // Turns off file names for the whole command; flags that take a value turn them on again below.
  s += "complete -c " + FishQuote(name) + " -f\n";
  for (const Node& n : nodes) {
    // Quoted twice: the inner quotes keep the path one argument when fish evaluates the condition,
    // the outer ones pass the condition as one string. For "app run" the result is '__app_at \'app
    // run\''.
    const std::string cond = FishQuote(p + "_at " + FishQuote(n.path));
    for (const Entry& e : n.commands) {
      s += "complete -c " + FishQuote(name) + " -n " + cond + " -a " + FishQuote(e.word);
      if (!e.description.empty()) s += " -d " + FishQuote(e.description);
      s += "\n";
    }
    // This walks the flag definitions instead of the spellings, so that a flag and its shorthand
    // share one line.
    for (const Flag* f : n.flag_defs) {
      s += "complete -c " + FishQuote(name) + " -n " + cond;
      if (!f->shorthand.empty()) s += " -s " + FishQuote(f->shorthand);
      s += " -l " + FishQuote(f->name);
      // "-r" says that the flag needs a value, and "-F" allows file names for it despite the "-f"
      // above.
      if (f->TakesValue()) s += " -r -F";
      if (std::string d = OneLine(f->usage); !d.empty()) s += " -d " + FishQuote(d);
      s += "\n";
    }
    for (const std::string& a : n.valid_args) {
      s += "complete -c " + FishQuote(name) + " -n " + cond + " -a " + FishQuote(a) + "\n";
    }
  }
  out << s;
  return Finish(out);
}

Error GenPowerShellCompletion(Command& root, std::ostream& out) {
  const std::vector<Node> nodes = Tree(root);
  const std::string name = root.Name();

  std::string s = fmt::format(
      "# powershell completion for {0}\n"
      "# Load it with: {0} completion powershell | Out-String | Invoke-Expression\n\n",
      name);
  s += "Register-ArgumentCompleter -Native -CommandName " + PsQuote(name) + " -ScriptBlock {\n";
  s += "    param($WordToComplete, $CommandAst, $CursorPosition)\n\n";
  s += "    $nodes = @{\n";
  for (const Node& n : nodes) {
    // Names and Shorts are parallel lists, as are FlagWords and FlagUsages: the script pairs them
    // by index, so each word needs an entry in both.
    std::vector<std::string> names, shorts, words, usages, vflags;
    for (const Entry& e : n.commands) {
      names.push_back(e.word);
      // The word stands in for a missing description, because a CompletionResult refuses an empty
      // tooltip.
      shorts.push_back(e.description.empty() ? e.word : e.description);
    }
    for (const FlagWord& f : n.flags) {
      words.push_back(f.word);
      usages.push_back(f.description.empty() ? f.word : f.description);
      if (f.takes_value) vflags.push_back(f.word);
    }
    s += "        " + PsQuote(n.path) + " = @{\n";
    s += "            Names = " + PsList(names) + "\n";
    s += "            Shorts = " + PsList(shorts) + "\n";
    s += "            FlagWords = " + PsList(words) + "\n";
    s += "            FlagUsages = " + PsList(usages) + "\n";
    s += "            ValueFlags = " + PsList(vflags) + "\n";
    s += "            Args = " + PsList(n.valid_args) + "\n";
    s += "        }\n";
  }
  s += "    }\n\n";
  // Keeps the words that start before the cursor and drops the one being typed: "app run --co"
  // leaves "app" and "run", while "app run " drops nothing. A single word is handled apart, since
  // the range 0..-1 would count down and select elements instead of none.
  s += "    $WordToComplete = [string]$WordToComplete\n"
       "    $words = @()\n"
       "    foreach ($element in $CommandAst.CommandElements) {\n"
       "        if ($element.Extent.StartOffset -ge $CursorPosition) { break }\n"
       "        $words += $element.Extent.Text\n"
       "    }\n"
       "    if ($WordToComplete -ne '') {\n"
       "        if ($words.Count -gt 1) { $words = @($words[0..($words.Count - 2)]) } else { $words = @() }\n"
       "    }\n\n";
  s += "    $node = " + PsQuote(name) + "\n";
  // For "app run --config " the walk ends with a value still expected and returns no candidates.
  // Matching is case-sensitive, so "-v" and "-V" stay distinct. The null test covers paths without
  // a node, such as "app help run". Fixed arguments serve as their own descriptions, which keeps
  // the two joined lists aligned.
  s += "    $expectValue = $false\n"
       "    for ($i = 1; $i -lt $words.Count; $i++) {\n"
       "        $word = [string]$words[$i]\n"
       "        if ($expectValue) { $expectValue = $false; continue }\n"
       "        if ($word.StartsWith('-') -and $word.Length -gt 1) {\n"
       "            if (-not $word.Contains('=') -and ($nodes[$node].ValueFlags -ccontains $word)) { $expectValue = $true }\n"
       "            continue\n"
       "        }\n"
       "        if ($nodes[$node].Names -ccontains $word) { $node = \"$node $word\" }\n"
       "    }\n"
       "    # A flag's value: let PowerShell complete paths.\n"
       "    if ($expectValue) { return }\n\n"
       "    $entry = $nodes[$node]\n"
       "    if ($null -eq $entry) { return }\n"
       "    if ($WordToComplete.StartsWith('-')) {\n"
       "        $candidates = @($entry.FlagWords)\n"
       "        $descriptions = @($entry.FlagUsages)\n"
       "    } else {\n"
       "        $candidates = @($entry.Names) + @($entry.Args)\n"
       "        $descriptions = @($entry.Shorts) + @($entry.Args)\n"
       "    }\n"
       "    for ($i = 0; $i -lt $candidates.Count; $i++) {\n"
       "        $candidate = [string]$candidates[$i]\n"
       "        if ($candidate.StartsWith($WordToComplete, [System.StringComparison]::Ordinal)) {\n"
       "            [System.Management.Automation.CompletionResult]::new($candidate, $candidate, 'ParameterValue', [string]$descriptions[$i])\n"
       "        }\n"
       "    }\n"
       "}\n";
  out << s;
  return Finish(out);
}

}  // namespace orvak::cli
