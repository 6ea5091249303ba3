// The parser: Orvakfile text to server blocks. It knows no directive; it
// groups tokens by lines and braces, defines snippets and named routes,
// refuses malformed layouts with precise messages and expands imports.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/importgraph.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/base/error.h"

namespace orvak::orvakconfig::orvakfile {

// One block of an Orvakfile as parsed.
struct ServerBlock {
  // The contents were enclosed in "{" and "}".
  bool HasBraces = false;
  // Site addresses in the order written, trailing commas removed; none for
  // the global options block; the route's name for a named route.
  std::vector<Token> Keys;
  std::vector<Segment> Segments;
  bool IsNamedRoute = false;

  std::vector<std::string> GetKeysText() const;
  // A dispenser over every segment whose directive is `name`, in order.
  Dispenser DispenseDirective(std::string_view name) const;
};

// Parses one Orvakfile. `filename` names the text in tokens and errors and
// anchors relative imports. The first error ends parsing.
Result<std::vector<ServerBlock>> Parse(std::string_view filename, std::string_view input);

// Environment substitution and lexing of one file's bytes.
Result<std::vector<Token>> allTokens(std::string_view filename, std::string_view input);

// Replaces every "{$NAME}" and "{$NAME:default}" by the variable's value (the
// default, or nothing, when it is not set). Works on raw bytes: inside
// quotes, heredocs and comments alike; inserted text is not scanned again.
void replaceEnvVars(std::string& input);

// One parse: the token list (rewritten in place by imports), the snippets
// defined so far and the import graph.
class parser {
 public:
  explicit parser(std::vector<Token> tokens) : d_(std::move(tokens)) {}

  Result<std::vector<ServerBlock>> parseAll();

 private:
  Error begin();
  Error addresses();
  Error blockContents();
  Error directives();
  Error directive();
  Error openCurlyBrace() const;
  Error closeCurlyBrace() const;
  // The name of a named route ("&(name)") or a snippet ("(name)") when the
  // block's only key is one; empty otherwise.
  std::pair<std::string, bool> isNamedRoute() const;
  std::pair<std::string, bool> isSnippet() const;
  Result<std::vector<Token>> blockTokens(bool retain_curly_braces);

  // Replaces the import line at the cursor by what it imports; the cursor
  // is left where "import" stood.
  Error doImport(int nesting);
  Result<std::vector<Token>> doSingleImport(const std::string& import_file);

  Dispenser d_;
  ServerBlock block_;
  bool eof_ = false;
  std::map<std::string, std::vector<Token>, std::less<>> defined_snippets_;
  int nesting_ = 0;
  importGraph import_graph_;
};

}  // namespace orvak::orvakconfig::orvakfile
