/*
 * Parses Orvakfile text into server blocks. Parse replaces environment placeholders, tokenizes the
 * text and hands the tokens to a parser, which reads them through the dispenser d_: parseAll calls
 * begin once per block, which reads the addresses and then a named route, a snippet or directives.
 * Imports are expanded by doImport, which puts the imported tokens into the list in place of the
 * import line, so the methods read them as if written there. defined_snippets_ and import_graph_
 * last for the whole parse, so a snippet must be defined before the line that imports it.
 */
#include "orvakconfig/orvakfile/parse.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <utility>

#include <fmt/format.h>

#include "core/context.h"
#include "core/logging.h"
#include "orvakconfig/orvakfile/importargs.h"
#include "orvakconfig/orvakfile/runes.h"
#include "platform/fs/fs.h"
#include "platform/fs/os_fs.h"

namespace orvak::orvakconfig::orvakfile {

namespace {

// `dir` joined with a relative `pattern`, cleaned lexically (".", ".." and
// repeated slashes resolved, no trailing slash); wildcards are kept as text.
std::string JoinPattern(const std::string& dir, const std::string& pattern) {
  std::string out = (std::filesystem::path(dir) / pattern).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::string_view LastElement(std::string_view path) {
  const size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::vector<std::string> ServerBlock::GetKeysText() const {
  std::vector<std::string> keys;
  keys.reserve(Keys.size());
  for (const Token& k : Keys) keys.push_back(k.Text);
  return keys;
}

// A directive written several times has one segment for each; they are joined in order, so the
// dispenser meets the name again at the start of each. No match gives a dispenser without tokens.
Dispenser ServerBlock::DispenseDirective(std::string_view name) const {
  std::vector<Token> tokens;
  for (const Segment& seg : Segments) {
    if (!seg.empty() && seg.front().Text == name) tokens.insert(tokens.end(), seg.begin(), seg.end());
  }
  return Dispenser(std::move(tokens));
}

// Replaces "{$NAME}" and "{$NAME:default}" in one pass over the raw text. This runs before lexing,
// so a value may bring several tokens. A variable that is set wins over the default even when it
// is empty: "{$HOST:localhost}:80" becomes "localhost:80" with HOST unset and ":80" with HOST
// empty. Unset and without a default, the placeholder disappears. Values go straight to `out` and
// are not searched for further placeholders.
void replaceEnvVars(std::string& input) {
  size_t pos = input.find("{$");
  if (pos == std::string::npos) return;
  std::string out;
  out.reserve(input.size());
  size_t copied = 0;  // input before this is in `out`
  for (; pos != std::string::npos; pos = input.find("{$", pos)) {
    const size_t end = input.find('}', pos + 2);
    // Without a closing brace the rest of the text stays as written.
    if (end == std::string::npos) break;
    const std::string_view var = std::string_view(input).substr(pos + 2, end - pos - 2);
    if (var.empty()) {
      pos = end + 1;  // "{$}" stays as written
      continue;
    }
    const size_t colon = var.find(':');
    const std::string name(var.substr(0, colon));
    // getenv reads up to the first NUL, so a name holding one would look up a shorter name; it
    // counts as unset instead.
    const char* value = name.find('\0') == std::string::npos ? std::getenv(name.c_str()) : nullptr;
    out.append(input, copied, pos - copied);
    if (value) {
      out.append(value);
    } else if (colon != std::string_view::npos) {
      out.append(var.substr(colon + 1));
    }
    copied = end + 1;
    pos = end + 1;
  }
  out.append(input, copied, std::string::npos);
  input = std::move(out);
}

// Used for the main text and for each imported file, so environment placeholders work in both.
// Empty text gives the lexer's EOF error.
Result<std::vector<Token>> allTokens(std::string_view filename, std::string_view input) {
  std::string text(input);
  replaceEnvVars(text);
  return Tokenize(text, filename);
}

Result<std::vector<ServerBlock>> Parse(std::string_view filename, std::string_view input) {
  auto tokens = allTokens(filename, input);
  if (!tokens) return Fail(std::move(tokens.error()));
  parser p(std::move(*tokens));
  return p.parseAll();
}

// begin() must leave the cursor on the last token it used, since Next() here moves on to the first
// token of the following block.
Result<std::vector<ServerBlock>> parser::parseAll() {
  std::vector<ServerBlock> blocks;
  while (d_.Next()) {
    block_ = ServerBlock{};
    if (Error err = begin()) return Fail(std::move(err));
    // Snippet definitions and empty blocks leave nothing.
    if (!block_.Keys.empty() || !block_.Segments.empty()) blocks.push_back(std::move(block_));
    if (nesting_ > 0) return Fail(d_.EOFErr());
  }
  return blocks;
}

Error parser::begin() {
  if (d_.tokens_.empty()) return Error();
  if (Error err = addresses()) return err;
  if (eof_) return Error();  // the block is its keys alone

  if (auto [name, ok] = isNamedRoute(); ok) {
    // The key and the segment's first token are the bare name: "&(api)" becomes "api". The braces
    // are kept, so the segment reads like a directive with a block.
    Token name_token = d_.Token();
    name_token.Text = name;
    block_.Keys = {name_token};
    block_.IsNamedRoute = true;
    auto body = blockTokens(true);
    if (!body) return body.error();
    Segment seg;
    seg.reserve(body->size() + 1);
    seg.push_back(std::move(name_token));
    seg.insert(seg.end(), body->begin(), body->end());
    block_.Segments.push_back(std::move(seg));
    return Error();
  }

  if (auto [name, ok] = isSnippet(); ok) {
    // Tested before the body is read, so the first definition stays as it was.
    if (defined_snippets_.contains(name)) return d_.Errf("redeclaration of previously declared snippet {}", name);
    auto body = blockTokens(false);
    if (!body) return body.error();
    // The tag gives the snippet's own import lines a graph node of their own, and puts the name
    // into the chain entries of its tokens.
    for (Token& t : *body) t.snippetName = name;
    defined_snippets_[name] = std::move(*body);
    // With neither keys nor segments, parseAll drops the block.
    block_.Keys.clear();
    return Error();
  }

  return blockContents();
}

// Reads the addresses up to "{", the end of the line or the end of the input. A trailing comma
// asks for another address and lets the list go on to the next line; a comma inside a token is an
// error. "a.com, b.com {" gives the keys "a.com" and "b.com". It returns with the cursor on "{" or
// on the first token of the next line, which blockContents relies on.
Error parser::addresses() {
  bool expecting_another = false;
  for (;;) {
    const std::string tkn = d_.Val();
    if (tkn.starts_with("@")) {
      return d_.Errf("request matchers may not be defined globally, they must be in a site block; found {}", tkn);
    }
    if (tkn == "import" && d_.isNewLine()) {
      // Nesting 0 tells doImport that the text lands at the top level, where it may define
      // snippets.
      if (Error err = doImport(0)) return err;
      continue;  // on the first imported token
    }
    // Must come before the test for a trailing "{", which a lone brace would also meet.
    if (tkn == "{") {
      if (expecting_another) {
        return d_.Errf("Expected another address but had '{}' - check for extra comma", tkn);
      }
      block_.HasBraces = true;
      return Error();
    }
    if (tkn.ends_with("{")) {
      return d_.Errf("Site addresses cannot end with a curly brace: '{}' - put a space between the token and the brace",
                     tkn);
    }
    if (!tkn.empty()) {
      std::string rest = tkn;
      const bool had_comma = rest.ends_with(",");
      if (had_comma) rest.pop_back();
      if (rest.find(',') != std::string::npos) {
        return d_.Errf(
            "Site addresses cannot contain a comma ',': '{}' - put a space after the comma to separate site addresses",
            rest);
      }
      // A lone "," adds no key but still asks for another address.
      if (!rest.empty()) {
        Token key = d_.Token();
        key.Text = std::move(rest);
        block_.Keys.push_back(std::move(key));
      }
      expecting_another = had_comma;
    }
    if (!d_.Next()) {
      if (expecting_another) return d_.EOFErr();
      // Tells begin() that there is no body to read.
      eof_ = true;
      return Error();
    }
    // Without braces, the directives begin on the next line.
    if (!expecting_another && d_.isNewLine()) return Error();
  }
}

Error parser::blockContents() {
  const bool braced = d_.Val() == "{";
  if (!braced) d_.Prev();  // the first directive is read again
  if (Error err = directives()) return err;
  if (braced && d_.Val() != "}") return d_.SyntaxErr("}");
  return Error();
}

Error parser::directives() {
  while (d_.Next()) {
    if (d_.Val() == "}") break;
    if (d_.Val() == "import") {
      // Nesting 1 marks the imported tokens as lying inside a block, so a line such as "(x) {" at
      // their outer level is not taken for a snippet definition.
      if (Error err = doImport(1)) return err;
      d_.Prev();  // the next advance lands on the first imported token
      continue;
    }
    if (Error err = directive()) return err;
  }
  return Error();
}

// Collects one directive, with its arguments and nested blocks, into a segment. nesting_ counts
// the open braces: at 0 a new line ends the directive, above 0 it belongs to it. The order of the
// tests matters: a "}" on a new line at nesting 0 closes the surrounding block, so it is handed
// back to directives() by the new-line test before the "}" tests can see it.
Error parser::directive() {
  Segment seg;
  seg.push_back(d_.Token());
  while (d_.Next()) {
    const Token& t = d_.current();
    if (t.Text == "{") {
      ++nesting_;
      if (!d_.isNextOnNewLine() && t.wasQuoted == 0) return d_.Err("Unexpected next token after '{' on same line");
      if (d_.isNewLine()) {
        return d_.Err("Unexpected '{' on a new line; did you mean to place the '{' on the previous line?");
      }
      seg.push_back(t);
    } else if (t.Text == "{}") {
      if (d_.isNextOnNewLine() && t.wasQuoted == 0) return d_.Err("Unexpected '{}' at end of line");
      seg.push_back(t);
    } else if (d_.isNewLine() && nesting_ == 0) {
      d_.Prev();  // the next directive's first token
      break;
    } else if (t.Text == "}" && nesting_ > 0) {
      --nesting_;
      seg.push_back(t);
    } else if (t.Text == "}") {
      // Reached just for a "}" on the directive's own line with no brace open.
      return d_.Err("Unexpected '}' because no matching opening brace");
    } else if (t.Text == "import" && d_.isNewLine()) {
      // `t` may refer into the token list that doImport rewrites, so it must not be used after
      // this call.
      if (Error err = doImport(1)) return err;
      d_.Prev();
    } else {
      seg.push_back(t);
    }
  }
  block_.Segments.push_back(std::move(seg));
  if (nesting_ > 0) return d_.EOFErr();
  return Error();
}

Error parser::openCurlyBrace() const { return d_.Val() == "{" ? Error() : d_.SyntaxErr("{"); }

Error parser::closeCurlyBrace() const { return d_.Val() == "}" ? Error() : d_.SyntaxErr("}"); }

std::pair<std::string, bool> parser::isNamedRoute() const {
  if (block_.Keys.size() != 1) return {};
  const std::string& k = block_.Keys[0].Text;
  // Three characters is the shortest form, "&()", and keeps the length below from wrapping.
  // "&(api)" has six, so three are taken from position 2.
  if (k.size() < 3 || !k.starts_with("&(") || !k.ends_with(")")) return {};
  return {k.substr(2, k.size() - 3), true};
}

std::pair<std::string, bool> parser::isSnippet() const {
  if (block_.Keys.size() != 1) return {};
  const std::string& k = block_.Keys[0].Text;
  if (k.size() < 2 || !k.starts_with("(") || !k.ends_with(")")) return {};
  return {k.substr(1, k.size() - 2), true};
}

// Import lines inside the body are not expanded here: a snippet's are
// expanded where the snippet is imported, a named route's stay as tokens.
Result<std::vector<Token>> parser::blockTokens(bool retain_curly_braces) {
  if (Error err = openCurlyBrace()) return Fail(std::move(err));
  std::vector<Token> body;
  // The opening brace is already counted, so the "}" that brings the depth to 0 is the block's
  // own. The cursor stays on it when the body is returned.
  int depth = 1;
  if (retain_curly_braces) body.push_back(d_.Token());
  while (d_.Next()) {
    const Token& t = d_.current();
    if (t.Text == "}") {
      if (--depth == 0) {
        if (retain_curly_braces) body.push_back(t);
        return body;
      }
    } else if (t.Text == "{") {
      ++depth;
    }
    body.push_back(t);
  }
  return Fail(d_.SyntaxErr("}"));
}

// Replaces one import line by the tokens it stands for, in five steps: read the pattern, arguments
// and block; gather tokens from a snippet or from files; record the import in the graph; fill in
// the placeholders; put the result into the list. Import lines among the new tokens are not
// followed here. They are expanded when the cursor reaches them, so the graph, not the call depth,
// is what notices a cycle. `nesting` is 0 at the top level and 1 inside a block.
Error parser::doImport(int nesting) {
  const int64_t import_pos = d_.cursor_;
  if (!d_.NextArg()) return d_.ArgErr();
  const std::string import_pattern = d_.Val();
  if (import_pattern.empty()) return d_.Err("Import requires a non-empty filepath");

  std::vector<std::string> args = d_.RemainingArgs();
  const auto arg_count = static_cast<int64_t>(args.size());
  // The replacer gets its own copy of the arguments; `args` is still needed for the ranges below.
  std::shared_ptr<Replacer> repl = makeArgsReplacer(args);

  // The import's own block: "{" and the final "}" left out, nested braces kept.
  std::vector<Token> block_tokens;
  for (const int64_t level = d_.Nesting(); d_.NextBlock(level);) block_tokens.push_back(d_.Token());

  // Each line of the block, by its first token: its arguments and the
  // contents of its own braces.
  std::map<std::string, std::vector<Token>, std::less<>> block_mapping;
  if (!block_tokens.empty()) {
    Dispenser bd(block_tokens);
    while (bd.Next()) {
      if (bd.Val() == "{") return d_.Err("anonymous blocks are not supported");
      std::string name = bd.Val();
      std::vector<Token> list = bd.RemainingArgsAsTokens();
      for (const int64_t level = bd.Nesting(); bd.NextBlock(level);) list.push_back(bd.Token());
      // For a line "header a b", the placeholder {blocks.header} later yields "a" and "b". When
      // two lines start with the same word, the later one replaces the earlier.
      block_mapping[std::move(name)] = std::move(list);
    }
  }

  const Token last = d_.Token();  // the import's last token
  std::vector<Token> imported;
  std::vector<std::string> nodes;
  // A snippet takes precedence over a file of the same name. Its tokens are copied because the
  // loop below moves them out, and the definition must survive for further imports.
  if (auto snip = defined_snippets_.find(import_pattern); snip != defined_snippets_.end()) {
    imported = snip->second;
    if (!imported.empty()) nodes.push_back(fmt::format("{}:{}", imported[0].File, imported[0].snippetName));
  } else {
    // A relative pattern is resolved against the directory of the file holding the import line,
    // not the working directory.
    auto importing_file = FastAbs(last.File);
    if (!importing_file) {
      return d_.Errf("Failed to get absolute path of file: {}: {}", last.File, importing_file.error());
    }
    const std::string glob_pattern =
        import_pattern.starts_with('/')
            ? import_pattern
            : JoinPattern(std::filesystem::path(*importing_file).parent_path().string(), import_pattern);
    if (std::count(glob_pattern.begin(), glob_pattern.end(), '*') > 1 ||
        std::count(glob_pattern.begin(), glob_pattern.end(), '?') > 1 ||
        (glob_pattern.find('[') != std::string::npos && glob_pattern.find(']') != std::string::npos)) {
      return d_.Errf("Glob pattern may only contain one wildcard (*), but has others: {}", glob_pattern);
    }
    auto matches = fs::Glob(fs::OsFS(), glob_pattern);
    if (!matches) return d_.Errf("Failed to use import pattern {}: {}", import_pattern, matches.error());
    if (matches->empty()) {
      // A plain path that matches nothing is an error, while a wildcard that matches nothing
      // imports nothing and just warns.
      if (glob_pattern.find_first_of("*?[]") == std::string::npos) {
        return d_.Errf("File to import not found: {}", import_pattern);
      }
      Log().Warn("No files matching import glob pattern", {String("pattern", import_pattern)});
    }
    // "*" and "*.conf" skip names that begin with a dot; a pattern such as "site*" is not
    // filtered, as it cannot match them.
    if (LastElement(glob_pattern).starts_with('*')) {
      std::erase_if(*matches, [](const std::string& m) { return LastElement(m).starts_with('.'); });
    }
    for (const std::string& m : *matches) {
      auto tokens = doSingleImport(m);
      if (!tokens) return tokens.error();
      imported.insert(imported.end(), std::make_move_iterator(tokens->begin()),
                      std::make_move_iterator(tokens->end()));
      // Named as the file's tokens name it, so a file met again through
      // another spelling of its path is still the same node.
      auto abs = FastAbs(m);
      nodes.push_back(abs ? *abs : m);
    }
  }

  // Spelled like the nodes above, a file's path or "file:snippet". The two spellings must agree,
  // or an import leading back here would look like a new node.
  std::string importing_node = last.File;
  if (!last.snippetName.empty()) importing_node += ":" + last.snippetName;
  // The nodes go in first because addEdge refuses names it does not know.
  import_graph_.addNode(importing_node);
  import_graph_.addNodes(nodes);
  if (Error err = import_graph_.addEdges(importing_node, nodes)) {
    import_graph_.removeNodes(nodes);
    return err;
  }

  // Copy the imported tokens with their chain entry and the arguments
  // applied. The placeholders of a snippet defined at the top level of the
  // imported text are left for the time that snippet is itself imported.
  const std::string entry_plain = fmt::format("{}:{} (import)", last.File, last.Line);
  std::vector<Token> expanded;
  expanded.reserve(imported.size());
  int64_t depth = nesting;
  int64_t line_pos = 0;
  bool name_seen = false;
  bool in_snippet = false;
  for (size_t i = 0; i < imported.size(); ++i) {
    Token token = std::move(imported[i]);
    // Done before the line test below, which treats differing chains as differing lines: against
    // tokens that already carry the new entry, one without it would seem to start a line.
    token.AppendImport(token.snippetName.empty()
                           ? entry_plain
                           : fmt::format("{}:{} (import {})", last.File, last.Line, token.snippetName));

    if (!in_snippet && depth == 0) {
      if (i == 0 || expanded.empty() || orvakfile::isNextOnNewLine(expanded.back(), token)) {
        line_pos = 0;
      } else {
        ++line_pos;
      }
      // A snippet definition is recognised by two tokens at depth 0: "(name)" first on its line,
      // then "{" at position 1. From there to the matching "}", argument placeholders are kept.
      if (line_pos == 0 && token.Text.size() >= 3 && token.Text.starts_with('(') && token.Text.ends_with(')')) {
        name_seen = true;
      }
    }
    if (token.Text == "{") {
      if (line_pos == 1 && name_seen && depth == 0) {
        in_snippet = true;
        name_seen = false;
      }
      ++depth;
    }
    if (token.Text == "}") {
      if (depth == 1 && in_snippet) in_snippet = false;
      --depth;
    }

    if (token.Text == "{block}") {
      expanded.insert(expanded.end(), block_tokens.begin(), block_tokens.end());
    } else if (token.Text.starts_with("{blocks.") && token.Text.ends_with("}")) {
      // The prefix has 8 characters and the brace 1: "{blocks.header}" has 15, so 6 are taken,
      // "header". A name the import's block does not have makes the token disappear.
      const std::string_view name = std::string_view(token.Text).substr(8, token.Text.size() - 9);
      if (auto it = block_mapping.find(name); it != block_mapping.end()) {
        expanded.insert(expanded.end(), it->second.begin(), it->second.end());
      }
    } else if (in_snippet) {
      expanded.push_back(std::move(token));
    } else if (VariadicRange range = parseVariadic(token, arg_count); range.valid) {
      // With the arguments a, b and c, "{args[1:3]}" gives the tokens b and c. Each is a copy of
      // the placeholder token, so it keeps that token's line and chain.
      for (int64_t a = range.start; a < range.end; ++a) {
        Token copy = token;
        copy.Text = args[a];
        expanded.push_back(std::move(copy));
      }
    } else {
      token.Text = repl->ReplaceKnown(std::move(token.Text), "");
      expanded.push_back(std::move(token));
    }
  }

  // The import line, through its last argument or the end of its block.
  auto& tokens = d_.tokens_;
  const auto first = tokens.begin() + import_pos;
  // The end is held to the list's size in case the cursor has moved past the last token. With
  // "import" at 1 and its last argument at 3, tokens 1 to 3 are erased and the new ones go in
  // before the old token 4.
  const auto end = tokens.begin() + std::min<int64_t>(d_.cursor_ + 1, static_cast<int64_t>(tokens.size()));
  const auto at = tokens.erase(first, end);
  tokens.insert(at, std::make_move_iterator(expanded.begin()), std::make_move_iterator(expanded.end()));
  // The cursor now stands on the first imported token, or on what followed the import if it gave
  // none. Callers whose loop starts with Next() must step back once, or they would skip that
  // token.
  d_.cursor_ = import_pos;
  return Error();
}

Result<std::vector<Token>> parser::doSingleImport(const std::string& import_file) {
  const fs::OsFS osfs;
  auto file = osfs.Open(import_file);
  if (!file) return Fail(d_.Errf("Could not import {}: {}", import_file, file.error()));
  auto info = (*file)->Stat();
  if (!info) {
    (*file)->Close();
    return Fail(d_.Errf("Could not import {}: {}", import_file, info.error()));
  }
  // A wildcard can match a directory too; this fails the whole import rather than skipping the
  // entry.
  if (info->IsDir()) {
    (*file)->Close();
    return Fail(d_.Errf("Could not import {}: is a directory", import_file));
  }
  auto content = fs::ReadAll(**file);
  (*file)->Close();
  if (!content) return Fail(d_.Errf("Could not read imported file {}: {}", import_file, content.error()));

  // Must come before tokenizing, which reports an input of zero bytes as an error; an empty file
  // is allowed here.
  if (IsBlank(*content)) {
    Log().Warn("Import file is empty", {String("file", import_file)});
    return std::vector<Token>();
  }

  auto tokens = allTokens(import_file, *content);
  if (!tokens) return Fail(d_.Errf("Could not read tokens while importing {}: {}", import_file, tokens.error()));

  auto abs = FastAbs(import_file);
  if (!abs) return Fail(d_.Errf("Failed to get absolute path of file: {}: {}", import_file, abs.error()));
  // The absolute path lets relative imports inside this file resolve against its own directory and
  // makes its tokens name the same graph node that doImport adds.
  for (Token& t : *tokens) t.File = *abs;
  return std::move(*tokens);
}

}  // namespace orvak::orvakconfig::orvakfile
