// Typed command-line flags: definitions, values kept as text, and the flag
// set a command parses its arguments into.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::cli {

// Integer text: optional sign, then decimal or a 0x/0o/0b/leading-0 prefix,
// with single underscores allowed between digits or after the prefix.
enum class IntStatus { kOk, kSyntax, kRange };
struct ParsedInt {
  int64_t value = 0;  // saturated at the 64-bit limits on kRange, 0 on kSyntax
  IntStatus status = IntStatus::kOk;
};
ParsedInt ParseInt(std::string_view text);

// Exactly 1 t T TRUE true True / 0 f F FALSE false False.
std::optional<bool> ParseBool(std::string_view text);

// kStringList splits each occurrence at commas; kStringArray keeps each
// occurrence whole (values that may hold commas, such as header fields).
enum class FlagType { kString, kBool, kInt64, kStringList, kStringArray };

struct Flag {
  std::string name;
  std::string shorthand;  // empty or one character
  FlagType type = FlagType::kString;
  std::string usage;
  bool hidden = false;
  std::string deprecated;  // non-empty: hidden from help, warned about on use

  // Current value: text for the scalar types (bools as "true"/"false", ints in
  // decimal), the collected items for string lists.
  std::string value;
  std::vector<std::string> list;
  std::string default_value;
  std::vector<std::string> default_list;
  bool changed = false;  // set on the command line

  bool TakesValue() const { return type != FlagType::kBool; }
  bool IsList() const { return type == FlagType::kStringList || type == FlagType::kStringArray; }
  // The word shown after the name in help ("string", "int", "strings"; none for bools).
  std::string TypeName() const;
  // The current value as one text; string lists join their items with commas.
  std::string ValueText() const;
  // "-c, --config" or "--config", as errors name the flag.
  std::string Display() const;
  // Assigns a value given on the command line. A string list splits it at
  // commas; its first occurrence replaces the default, later ones append.
  Error Set(std::string_view text);
  void Reset();
};

// Definitions as values, for declarations that are turned into flags later.
Flag StringFlag(std::string name, std::string_view shorthand, std::string def, std::string usage);
Flag BoolFlag(std::string name, std::string_view shorthand, bool def, std::string usage);
Flag Int64Flag(std::string name, std::string_view shorthand, int64_t def, std::string usage);
Flag StringListFlag(std::string name, std::string_view shorthand, std::vector<std::string> def,
                    std::string usage);
Flag StringArrayFlag(std::string name, std::string_view shorthand, std::vector<std::string> def,
                     std::string usage);

class FlagSet {
 public:
  FlagSet() = default;
  FlagSet(const FlagSet&) = delete;
  FlagSet& operator=(const FlagSet&) = delete;

  // Definitions return the flag so callers can mark it hidden or deprecated.
  // A repeated name or shorthand is a programming error and stops the process.
  // The value starts as the default.
  Flag& Add(Flag f);
  Flag& String(std::string name, std::string_view shorthand, std::string def, std::string usage);
  Flag& Bool(std::string name, std::string_view shorthand, bool def, std::string usage);
  Flag& Int64(std::string name, std::string_view shorthand, int64_t def, std::string usage);
  Flag& StringList(std::string name, std::string_view shorthand, std::vector<std::string> def,
                   std::string usage);
  Flag& StringArray(std::string name, std::string_view shorthand, std::vector<std::string> def,
                    std::string usage);

  Flag* Lookup(std::string_view name);
  const Flag* Lookup(std::string_view name) const;
  Flag* LookupShorthand(char c);

  Result<std::string> GetString(std::string_view name) const;
  Result<bool> GetBool(std::string_view name) const;
  Result<int64_t> GetInt64(std::string_view name) const;
  Result<std::vector<std::string>> GetStringList(std::string_view name) const;
  Result<std::vector<std::string>> GetStringArray(std::string_view name) const;
  bool Changed(std::string_view name) const;

  // In definition order.
  std::vector<Flag*> All() const;
  // Neither hidden nor deprecated, sorted by name.
  std::vector<const Flag*> Visible() const;
  bool empty() const { return flags_.empty(); }

 private:
  Result<const Flag*> Typed(std::string_view name, FlagType type) const;

  std::vector<std::unique_ptr<Flag>> flags_;
};

// The aligned help table for a list of flags, one line per flag, no
// trailing newline.
std::string FlagUsages(const std::vector<const Flag*>& flags);

}  // namespace orvak::cli
