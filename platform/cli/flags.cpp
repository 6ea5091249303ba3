/*
 * Turns command-line text into typed flag values and flags into help text. The builder functions
 * describe a flag with its default, FlagSet::Add checks it against those already in the set and
 * resets it to that default, and Flag::Set validates and stores each occurrence. Booleans and
 * integers are kept as canonical text, which the typed getters convert back; lists are kept as
 * items. The changed mark ties this together: it decides whether a list value replaces the default
 * or is appended, and Reset clears it.
 */
#include "platform/cli/flags.h"

#include <algorithm>
#include <limits>

namespace orvak::cli {

namespace {

// Letters continue after 9, so 'f' is 15 and 'z' is 35. The 99 for other characters exceeds each
// base ParseInt uses, so one comparison with the base rejects both foreign characters and digits
// that are too large.
int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

// Gives an empty string for defaults not worth showing (empty text, false, 0, an empty list);
// FlagUsages then omits the "(default ...)" part.
std::string DefaultText(const Flag& f) {
  switch (f.type) {
    case FlagType::kString:
      return f.default_value.empty() ? "" : fmt::format("\"{}\"", f.default_value);
    case FlagType::kBool:
      return f.default_value == "true" ? "true" : "";
    case FlagType::kInt64:
      return f.default_value == "0" ? "" : f.default_value;
    case FlagType::kStringList:
    case FlagType::kStringArray:
      return f.default_list.empty() ? "" : "[" + Join(f.default_list, ",") + "]";
  }
  return "";
}

}  // namespace

// Works in two passes: the first checks the whole text, the second computes the value. A syntax
// error therefore wins over an overflow, and "99999999999999999999x" reports kSyntax, not kRange.
ParsedInt ParseInt(std::string_view s) {
  const ParsedInt syntax{0, IntStatus::kSyntax};
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return syntax;
  int base = 10;
  bool prefixed = false;
  // A lone "0" stays decimal. In "010" only the leading zero is dropped and "10" is read in base
  // 8, giving 8; "0_7" leaves "_7", which is valid because the zero counts as a prefix.
  if (s.size() > 1 && s[0] == '0') {
    prefixed = true;
    switch (s[1]) {
      case 'x': case 'X': base = 16; s.remove_prefix(2); break;
      case 'o': case 'O': base = 8; s.remove_prefix(2); break;
      case 'b': case 'B': base = 2; s.remove_prefix(2); break;
      default: base = 8; s.remove_prefix(1); break;
    }
  }
  // An underscore must follow a digit or the prefix, and a digit must end the text.
  bool after_separator_ok = prefixed;
  bool last_digit = false;
  for (char c : s) {
    if (c == '_') {
      if (!after_separator_ok) return syntax;
      after_separator_ok = false;
      last_digit = false;
    } else if (DigitValue(c) < base) {
      after_separator_ok = true;
      last_digit = true;
    } else {
      return syntax;
    }
  }
  // Catches a trailing underscore as in "1_" and a prefix without digits as in "0x", where the
  // loop never ran.
  if (!last_digit) return syntax;

  // The negative side reaches one further than the positive: 2^63 against 2^63 - 1.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t n = 0;
  for (char c : s) {
    if (c == '_') continue;
    const uint64_t d = static_cast<uint64_t>(DigitValue(c));
    // Tests n * base + d > limit without computing it, since the product could wrap. For
    // 9223372036854775808, n is 922337203685477580 before the last digit and (limit - 8) / 10 is
    // 922337203685477579, so it is out of range; with a last digit of 7 the quotient equals n and
    // the value fits.
    if (n > (limit - d) / static_cast<uint64_t>(base)) {
      return {negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max(),
              IntStatus::kRange};
    }
    n = n * static_cast<uint64_t>(base) + d;
  }
  if (negative) {
    // A magnitude of 2^63 has no positive int64_t counterpart to negate, so the minimum is
    // returned directly.
    return {n == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(n), IntStatus::kOk};
  }
  return {static_cast<int64_t>(n), IntStatus::kOk};
}

std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return false;
  return std::nullopt;
}

// Bools have no type word because they need no value; FlagUsages then prints the bare name, and
// Typed substitutes "bool" in its error.
std::string Flag::TypeName() const {
  switch (type) {
    case FlagType::kString: return "string";
    case FlagType::kBool: return "";
    case FlagType::kInt64: return "int";
    case FlagType::kStringList: return "strings";
    case FlagType::kStringArray: return "stringArray";
  }
  return "";
}

// The joined text cannot be split back reliably: the one item "a,b" and the two items "a" and "b"
// look the same.
std::string Flag::ValueText() const {
  return IsList() ? Join(list, ",") : value;
}

std::string Flag::Display() const {
  return shorthand.empty() ? "--" + name : fmt::format("-{}, --{}", shorthand, name);
}

// Bad text returns before anything is assigned, so the earlier value and the changed mark survive
// an error.
Error Flag::Set(std::string_view text) {
  switch (type) {
    case FlagType::kString:
      value = std::string(text);
      break;
    case FlagType::kBool: {
      auto b = ParseBool(text);
      if (!b) return Errorf("invalid argument \"{}\" for \"{}\" flag: not a boolean", text, Display());
      // Stores one spelling for all accepted forms, since GetBool compares with "true" only.
      value = *b ? "true" : "false";
      break;
    }
    case FlagType::kInt64: {
      ParsedInt p = ParseInt(text);
      if (p.status == IntStatus::kSyntax) {
        return Errorf("invalid argument \"{}\" for \"{}\" flag: not an integer", text, Display());
      }
      if (p.status == IntStatus::kRange) {
        return Errorf("invalid argument \"{}\" for \"{}\" flag: value out of range", text, Display());
      }
      // Stores decimal whatever the input base, so "0x10" becomes "16".
      value = std::to_string(p.value);
      break;
    }
    case FlagType::kStringList: {
      // Only the first occurrence finds changed still false, so it drops the default items and
      // later ones append.
      if (!changed) list.clear();
      // An empty value adds nothing, so "--envfile=" clears the default.
      if (!text.empty()) {
        // For "a,b" the first round adds "a" and moves start to 2; the second finds no comma, adds
        // "b" and ends. A trailing comma yields an empty last item.
        size_t start = 0;
        while (true) {
          size_t comma = text.find(',', start);
          list.emplace_back(text.substr(start, comma == std::string_view::npos ? text.npos : comma - start));
          if (comma == std::string_view::npos) break;
          start = comma + 1;
        }
      }
      break;
    }
    case FlagType::kStringArray:
      if (!changed) list.clear();
      list.emplace_back(text);
      break;
  }
  // Must come after the list cases, which read the old mark to tell a first occurrence from a
  // repeated one.
  changed = true;
  return {};
}

void Flag::Reset() {
  value = default_value;
  list = default_list;
  changed = false;
}

// The flag is compared with all existing ones before it is stored. Each flag has its own heap
// allocation, so the returned reference and pointers from lookups stay valid when the vector
// grows.
Flag& FlagSet::Add(Flag f) {
  if (f.name.empty()) Fatal("flag name is required");
  if (f.shorthand.size() > 1) Fatal(fmt::format("flag --{}: shorthand must be one character", f.name));
  for (const auto& g : flags_) {
    if (g->name == f.name) Fatal(fmt::format("flag redefined: {}", f.name));
    if (!f.shorthand.empty() && g->shorthand == f.shorthand) {
      Fatal(fmt::format("unable to redefine '{}' shorthand for --{}: in use by --{}", f.shorthand, f.name,
                        g->name));
    }
  }
  // Copies the default into the current value; the builders fill in only the default.
  f.Reset();
  flags_.push_back(std::make_unique<Flag>(std::move(f)));
  return *flags_.back();
}

Flag StringFlag(std::string name, std::string_view shorthand, std::string def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = std::string(shorthand);
  f.type = FlagType::kString;
  f.usage = std::move(usage);
  f.default_value = std::move(def);
  return f;
}

Flag BoolFlag(std::string name, std::string_view shorthand, bool def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = std::string(shorthand);
  f.type = FlagType::kBool;
  f.usage = std::move(usage);
  f.default_value = def ? "true" : "false";
  return f;
}

Flag Int64Flag(std::string name, std::string_view shorthand, int64_t def, std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = std::string(shorthand);
  f.type = FlagType::kInt64;
  f.usage = std::move(usage);
  f.default_value = std::to_string(def);
  return f;
}

// List defaults go into default_list; default_value stays empty and is not used for them.
Flag StringListFlag(std::string name, std::string_view shorthand, std::vector<std::string> def,
                    std::string usage) {
  Flag f;
  f.name = std::move(name);
  f.shorthand = std::string(shorthand);
  f.type = FlagType::kStringList;
  f.usage = std::move(usage);
  f.default_list = std::move(def);
  return f;
}

Flag StringArrayFlag(std::string name, std::string_view shorthand, std::vector<std::string> def,
                     std::string usage) {
  Flag f = StringListFlag(std::move(name), shorthand, std::move(def), std::move(usage));
  f.type = FlagType::kStringArray;
  return f;
}

Flag& FlagSet::String(std::string name, std::string_view shorthand, std::string def, std::string usage) {
  return Add(StringFlag(std::move(name), shorthand, std::move(def), std::move(usage)));
}

Flag& FlagSet::Bool(std::string name, std::string_view shorthand, bool def, std::string usage) {
  return Add(BoolFlag(std::move(name), shorthand, def, std::move(usage)));
}

Flag& FlagSet::Int64(std::string name, std::string_view shorthand, int64_t def, std::string usage) {
  return Add(Int64Flag(std::move(name), shorthand, def, std::move(usage)));
}

Flag& FlagSet::StringList(std::string name, std::string_view shorthand, std::vector<std::string> def,
                          std::string usage) {
  return Add(StringListFlag(std::move(name), shorthand, std::move(def), std::move(usage)));
}

Flag& FlagSet::StringArray(std::string name, std::string_view shorthand, std::vector<std::string> def,
                           std::string usage) {
  return Add(StringArrayFlag(std::move(name), shorthand, std::move(def), std::move(usage)));
}

Flag* FlagSet::Lookup(std::string_view name) {
  for (auto& f : flags_) {
    if (f->name == name) return f.get();
  }
  return nullptr;
}

// Reuses the non-const scan, which changes nothing in the set, and hands the result back as const.
const Flag* FlagSet::Lookup(std::string_view name) const {
  return const_cast<FlagSet*>(this)->Lookup(name);
}

// The size check keeps flags without a shorthand from being indexed.
Flag* FlagSet::LookupShorthand(char c) {
  for (auto& f : flags_) {
    if (f->shorthand.size() == 1 && f->shorthand[0] == c) return f.get();
  }
  return nullptr;
}

// The type must match exactly: a string array read through GetStringList is an error, although
// both keep their items in list.
Result<const Flag*> FlagSet::Typed(std::string_view name, FlagType type) const {
  const Flag* f = Lookup(name);
  if (!f) return Fail(Errorf("flag accessed but not defined: {}", name));
  if (f->type != type) return Fail(Errorf("flag --{} has type {}", name, f->TypeName().empty() ? "bool" : f->TypeName()));
  return f;
}

Result<std::string> FlagSet::GetString(std::string_view name) const {
  auto f = Typed(name, FlagType::kString);
  if (!f) return Fail(f.error());
  return (*f)->value;
}

Result<bool> FlagSet::GetBool(std::string_view name) const {
  auto f = Typed(name, FlagType::kBool);
  if (!f) return Fail(f.error());
  return (*f)->value == "true";
}

Result<int64_t> FlagSet::GetInt64(std::string_view name) const {
  auto f = Typed(name, FlagType::kInt64);
  if (!f) return Fail(f.error());
  // The status is not checked: Int64Flag and Set both store std::to_string output, which ParseInt
  // reads back unchanged.
  return ParseInt((*f)->value).value;
}

Result<std::vector<std::string>> FlagSet::GetStringList(std::string_view name) const {
  auto f = Typed(name, FlagType::kStringList);
  if (!f) return Fail(f.error());
  return (*f)->list;
}

Result<std::vector<std::string>> FlagSet::GetStringArray(std::string_view name) const {
  auto f = Typed(name, FlagType::kStringArray);
  if (!f) return Fail(f.error());
  return (*f)->list;
}

// An unknown name counts as unchanged, unlike in the typed getters, which report an error.
bool FlagSet::Changed(std::string_view name) const {
  const Flag* f = Lookup(name);
  return f && f->changed;
}

// The set keeps ownership; the pointers allow changes to the flags even when the set is const.
std::vector<Flag*> FlagSet::All() const {
  std::vector<Flag*> out;
  for (const auto& f : flags_) out.push_back(f.get());
  return out;
}

std::vector<const Flag*> FlagSet::Visible() const {
  std::vector<const Flag*> out;
  for (const auto& f : flags_) {
    if (!f->hidden && f->deprecated.empty()) out.push_back(f.get());
  }
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->name < b->name; });
  return out;
}

// First builds all left columns to find the widest, then appends the usage texts. Six spaces stand
// in for "  -c, " where there is no shorthand, so the long names line up.
std::string FlagUsages(const std::vector<const Flag*>& flags) {
  std::vector<std::string> left;
  size_t width = 0;
  for (const Flag* f : flags) {
    std::string l = f->shorthand.empty() ? "      --" + f->name : fmt::format("  -{}, --{}", f->shorthand, f->name);
    if (std::string t = f->TypeName(); !t.empty()) l += " " + t;
    width = std::max(width, l.size());
    left.push_back(std::move(l));
  }
  std::string out;
  // Continuation lines of a usage text start where its first line does: after the widest left
  // column and a gap of three.
  const std::string indent(width + 3, ' ');
  for (size_t i = 0; i < flags.size(); ++i) {
    const Flag* f = flags[i];
    std::string usage;
    for (char c : f->usage) {
      usage += c;
      if (c == '\n') usage += indent;
    }
    std::string line = left[i] + std::string(width - left[i].size() + 3, ' ') + usage;
    if (std::string d = DefaultText(*f); !d.empty()) line += " (default " + d + ")";
    while (!line.empty() && line.back() == ' ') line.pop_back();
    if (i) out += '\n';
    out += line;
  }
  return out;
}

}  // namespace orvak::cli
