// Text templates: actions between delimiters ("{{" and "}}" unless set)
// with pipelines, variables, conditionals, loops, named templates and a
// function map. A Template owns a set of named templates that share one
// function map and one pair of delimiters; Parse adds to the set.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/base/error.h"
#include "platform/template/value.h"

namespace orvak::tmpl {

using FuncMap = std::unordered_map<std::string, Func>;

// How deep `template` calls may nest before execution stops.
inline constexpr int kMaxTemplateDepth = 200;

// How deep control actions (if, range, with, block, each else-if of a
// chain) and parenthesized pipelines may nest in one text. The parser, the
// evaluator and the parsed tree's destructor recurse once per level, so a
// bound keeps a hostile page from exhausting the stack; real pages nest a
// few levels.
inline constexpr int kMaxParseDepth = 100;

// How deep one thread's execution may recurse in all: nested actions,
// parenthesized pipelines and template calls, of this template and of the
// templates its functions run (include), which each start below the
// bound's reach otherwise.
inline constexpr int kMaxExecDepth = 500;

struct Set;

class Template {
 public:
  explicit Template(std::string name);
  ~Template();
  Template(Template&&) noexcept;
  Template& operator=(Template&&) noexcept;

  const std::string& name() const { return name_; }

  // Before Parse. Empty strings keep the defaults.
  Template& Delims(std::string left, std::string right);
  // Adds or replaces functions; before Parse, since the parser rejects calls
  // of unknown functions.
  Template& Funcs(const FuncMap& funcs);

  // Parses `text` as this template's body; its `define`s join the set. A
  // body of only white space and definitions leaves an existing body as is.
  Error Parse(std::string_view text);

  // Runs this template with `data` as dot, appending to `out`. On error the
  // output holds what was written before it.
  Error Execute(std::string& out, const Value& data) const;
  // Runs the named template of the set.
  Error ExecuteTemplate(std::string& out, std::string_view name, const Value& data) const;

  bool Has(std::string_view name) const;

 private:
  std::string name_;
  std::shared_ptr<Set> set_;
};

// The escaping functions behind `html`, `js` and `urlquery`.
std::string HTMLEscape(std::string_view s);
std::string JSEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

// The formatting behind `printf`: verbs %v %s %q %d %b %o %x %X %c %e %f %g
// %t %% with flags, width and precision.
std::string Sprintf(std::string_view format, std::span<const Value> args);

}  // namespace orvak::tmpl
