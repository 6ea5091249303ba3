/*
 * Resolves the placeholders that stand for import arguments, in two ways. parseVariadic recognises
 * a whole token such as {args[1:3]} and turns it into a checked range of argument positions, while
 * makeArgsReplacer builds a replacer that looks up one argument by its index inside a text. Both
 * read numbers through ParseIndex and then do their own bounds checks. Bad input never throws
 * here: it is logged as a warning or passed over silently, and the result says that nothing was
 * resolved.
 */
#include "orvakconfig/orvakfile/importargs.h"

#include <charconv>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/logging.h"

namespace orvak::orvakconfig::orvakfile {

namespace {

// Reads a whole decimal number with an optional sign. std::from_chars accepts no plus, so it is
// removed first, and "+-3" is refused because the rest would otherwise read as -3. Trailing text
// and overflow fail too. Negative values are returned, so callers must check the range.
std::optional<int64_t> ParseIndex(std::string_view s) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s[0] == '-') return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

Logger ArgsLog() { return Log().Named("orvakfile"); }

// The key as "args." and an index: whether "args." followed by at least one
// character (not a line break) occurs anywhere, and whether that occurrence
// is the whole key. The index is what follows "args.".
struct DotMatch {
  bool found = false;
  bool whole = false;
};

// For example, "args.0" is found and whole, "xargs.0" is found but not whole, and a bare "args."
// is not found because no character follows it.
DotMatch MatchDotForm(std::string_view key) {
  for (size_t p = key.find("args."); p != std::string_view::npos; p = key.find("args.", p + 1)) {
    if (p + 5 < key.size() && key[p + 5] != '\n') {
      return {true, p == 0 && key.find('\n', 5) == std::string_view::npos};
    }
  }
  return {};
}

}  // namespace

// The end is exclusive: with three arguments, {args[1:]} gives 1 to 3, which covers positions 1
// and 2. An invalid range without a warning means that the token is not a variadic placeholder.
VariadicRange parseVariadic(const Token& token, int64_t arg_count) {
  const std::string& text = token.Text;
  if (!text.starts_with("{args[") || !text.ends_with("]}")) return {};
  auto warn = [&](const std::string& message) {
    ArgsLog().Warn(message, {String("file", fmt::format("{}:{}", token.File, token.Line)),
                             Strings("import_chain", token.Imports())});
  };
  // Prefix and suffix cannot overlap, so the text has at least eight characters and the length
  // does not wrap below zero.
  const std::string_view inside = std::string_view(text).substr(6, text.size() - 8);
  if (inside.empty()) {
    warn("Placeholder " + text + " cannot have an empty index");
    return {};
  }
  const size_t colon = inside.find(':');
  if (colon == std::string_view::npos) return {};  // a single index: the replacer's
  const std::string_view start_part = inside.substr(0, colon);
  const std::string_view end_part = inside.substr(colon + 1);
  // Two placeholders in one token can pass the prefix and suffix test: in {args[0]}:{args[1]} the
  // part before the colon is "0]}", and its brace gives it away.
  if (start_part.find('}') != std::string_view::npos || end_part.find('{') != std::string_view::npos) return {};

  VariadicRange r;
  if (!start_part.empty()) {
    auto v = ParseIndex(start_part);
    if (!v) {
      warn("Variadic placeholder " + text + " has an invalid start index");
      return {};
    }
    r.start = *v;
  }
  r.end = arg_count;
  if (!end_part.empty()) {
    auto v = ParseIndex(end_part);
    if (!v) {
      warn("Variadic placeholder " + text + " has an invalid end index");
      return {};
    }
    r.end = *v;
  }
  // Together these checks give 0 <= start <= end <= arg_count. Equal bounds are allowed, so
  // {args[:]} without arguments is a valid empty range.
  if (r.start < 0 || r.start > r.end || r.end > arg_count) {
    warn(fmt::format("Variadic placeholder {} indices are out of bounds, only {} argument(s) exist", text,
                     arg_count));
    return {};
  }
  r.valid = true;
  return r;
}

// The arguments move into the callback, which keeps them for as long as it exists. The bool it
// returns tells whether the key was resolved.
std::shared_ptr<Replacer> makeArgsReplacer(std::vector<std::string> args) {
  auto repl = NewEmptyReplacer();
  repl->Map([args = std::move(args)](std::string_view key) -> std::pair<ReplacerValue, bool> {
    const auto count = static_cast<int64_t>(args.size());
    const DotMatch dot = MatchDotForm(key);
    if (dot.found) {
      // Declines at once instead of trying the bracket form, so a key like "args[args.0]" is not
      // resolved.
      if (!dot.whole) return {{}, false};
      const std::string_view index = key.substr(5);
      auto i = ParseIndex(index);
      if (!i) {
        ArgsLog().Warn(fmt::format("Placeholder {{args.{}}} has an invalid index", index));
        return {{}, false};
      }
      // This check must come before the lookup below, because the vector's index operator does not
      // check bounds.
      if (*i < 0 || *i >= count) {
        ArgsLog().Warn(fmt::format("Placeholder {{args.{}}} index is out of bounds, only {} argument(s) exist",
                                   index, count));
        return {{}, false};
      }
      ArgsLog().Warn(fmt::format("Placeholder {{args.{}}} deprecated, use {{args[{}]}} instead", index, index));
      return {ReplacerValue(args[*i]), true};
    }
    // "args[" index "]" as the whole key; the index holds no line break.
    if (key.size() < 7 || !key.starts_with("args[") || !key.ends_with(']')) return {{}, false};
    // Drops the five characters of "args[" and the final bracket: "args[2]" has seven characters,
    // which leaves one, "2".
    const std::string_view index = key.substr(5, key.size() - 6);
    if (index.find('\n') != std::string_view::npos) return {{}, false};
    // A range can stand for several arguments, but a key yields a single value here, so it is
    // refused inside longer text.
    if (index.find(':') != std::string_view::npos) {
      ArgsLog().Warn(fmt::format("Variadic placeholder {{args[{}]}} must be a token on its own", index));
      return {{}, false};
    }
    auto i = ParseIndex(index);
    if (!i) {
      ArgsLog().Warn(fmt::format("Placeholder {{args[{}]}} has an invalid index", index));
      return {{}, false};
    }
    if (*i < 0 || *i >= count) {
      ArgsLog().Warn(fmt::format("Placeholder {{args[{}]}} index is out of bounds, only {} argument(s) exist",
                                 index, count));
      return {{}, false};
    }
    return {ReplacerValue(args[*i]), true};
  });
  return repl;
}

}  // namespace orvak::orvakconfig::orvakfile
