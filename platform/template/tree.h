// The parsed form of templates, shared by the parser and the evaluator.
// Internal to platform/template.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/template/template.h"

namespace orvak::tmpl {

struct Pipe;

enum class ArgType { kField, kVariable, kDot, kNil, kLiteral, kIdent, kPipe, kChain };

struct Arg {
  ArgType type = ArgType::kNil;
  size_t pos = 0;
  std::string text;                 // source text, for error context
  std::vector<std::string> fields;  // kField, kVariable (after the name), kChain
  std::string name;                 // kVariable ("$x"), kIdent (function name)
  Value literal;                    // kLiteral
  std::shared_ptr<Pipe> pipe;       // kPipe
  std::shared_ptr<Arg> base;        // kChain
};

struct Command {
  size_t pos = 0;
  std::vector<Arg> args;
};

struct Pipe {
  size_t pos = 0;
  bool is_assign = false;         // `=` rather than `:=`
  std::vector<std::string> decl;  // declared or assigned variables
  std::vector<Command> cmds;
};

enum class NodeType { kText, kAction, kIf, kRange, kWith, kTemplate, kBreak, kContinue };

struct Node {
  NodeType type = NodeType::kText;
  size_t pos = 0;
  std::string text;            // kText: the text; kTemplate: the invoked name
  std::shared_ptr<Pipe> pipe;  // may be null for kTemplate
  std::vector<Node> list;
  std::vector<Node> else_list;
};

struct Tree {
  std::string name;
  std::shared_ptr<const std::string> src;  // for line and column of errors
  std::vector<Node> root;
};

struct Set {
  std::string left = "{{";
  std::string right = "}}";
  FuncMap funcs;
  std::unordered_map<std::string, std::shared_ptr<const Tree>> trees;
};

// Parses `text` into the body of `name` plus its definitions, all added to
// `set` (an empty body or definition keeps an existing one).
Error ParseInto(Set& set, const std::string& name, std::string_view text);

// "name:line:col" of a byte offset of a tree's source.
std::string Location(const Tree& tree, size_t pos);

// The names the evaluator implements itself.
bool IsBuiltin(std::string_view name);

// Runs a tree with `data` as dot.
Error ExecuteTree(const Set& set, std::shared_ptr<const Tree> tree, std::string& out, const Value& data);

}  // namespace orvak::tmpl
