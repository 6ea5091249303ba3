// Import arguments: the placeholders through which an imported text receives
// the arguments of its import line.
//
//   {args[N]}      the argument at index N, anywhere inside a token
//   {args.N}       the same, deprecated (warns)
//   {args[S:E]}    a whole token: one token per argument from S up to E
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/replacer.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::orvakconfig::orvakfile {

struct VariadicRange {
  bool valid = false;
  int64_t start = 0;
  int64_t end = 0;  // exclusive
};

// Whether `token` is a whole-token argument range over `arg_count`
// arguments, and its bounds. Malformed or out-of-range ranges warn through
// the "orvakfile" logger, naming the token's place and import chain.
VariadicRange parseVariadic(const Token& token, int64_t arg_count);

// A replacer that knows only the index placeholders of `args`; every other
// placeholder is left for ReplaceKnown to keep as written.
std::shared_ptr<Replacer> makeArgsReplacer(std::vector<std::string> args);

}  // namespace orvak::orvakconfig::orvakfile
