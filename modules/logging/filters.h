// Log field filters: modules that rewrite one field of an entry on its way
// into an encoder (drop, rename, replace, hash, mask addresses, rewrite query
// strings, cookies, or regular-expression replacements).
#pragma once

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace re2 {
// A forward declaration is enough here because the header holds RE2 only by shared_ptr and
// reference; code that compiles or runs a pattern must include the real RE2 header.
class RE2;
}

namespace orvak::modules::logging {

// Rewrites one field. An empty result leaves the field out of the entry.
// Filters keep no mutable state after provisioning and may run on many
// threads at once. String arrays (header values) are filtered element by
// element.
class LogFieldFilter {
 public:
  static constexpr std::string_view kInterfaceName = "a logging.LogFieldFilter";
  virtual ~LogFieldFilter() = default;
  // The field is taken by value, so an implementation may edit its own copy and return it. The key
  // and the type may change as well as the value.
  virtual std::optional<LogField> Filter(LogField field) const = 0;
};

// Modules configured from Orvakfile tokens parse their own segment, from
// their name on.
using OrvakfileUnmarshaler = orvakconfig::orvakfile::Unmarshaler;
using Dispenser = orvakconfig::orvakfile::Dispenser;

// First 4 bytes of the SHA-256 digest as 8 lowercase hex digits.
std::string hash(std::string_view s);

// `orvak.logging.encoders.filter.delete`
class DeleteFilter final : public Module, public LogFieldFilter, public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  ModuleInfo OrvakModule() const override;
  std::optional<LogField> Filter(LogField field) const override;
};

// `orvak.logging.encoders.filter.hash`
class HashFilter final : public Module, public LogFieldFilter, public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  ModuleInfo OrvakModule() const override;
  // Only text is hashed, so an integer field of 7 comes back as 7.
  std::optional<LogField> Filter(LogField field) const override;
};

// `orvak.logging.encoders.filter.replace`
class ReplaceFilter final : public Module,
                            public JSONModule<ReplaceFilter>,
                            public LogFieldFilter,
                            public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  std::string Value;
  static const json::Record<ReplaceFilter>& JsonFields();
  ModuleInfo OrvakModule() const override;
  // Works on a field of any type: the key stays, but the result is a string field, so an object
  // under "obj" turns into the string in Value.
  std::optional<LogField> Filter(LogField field) const override;
};

// `orvak.logging.encoders.filter.rename`
class RenameFilter final : public Module,
                           public JSONModule<RenameFilter>,
                           public LogFieldFilter,
                           public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  std::string Name;
  static const json::Record<RenameFilter>& JsonFields();
  ModuleInfo OrvakModule() const override;
  // Only the key changes; an integer 3 under "old" is still the integer 3 under the new name.
  std::optional<LogField> Filter(LogField field) const override;
};

// `orvak.logging.encoders.filter.ip_mask`
class IPMaskFilter final : public Module,
                           public JSONModule<IPMaskFilter>,
                           public Provisioner,
                           public LogFieldFilter,
                           public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  int IPv4MaskRaw = 0;
  int IPv6MaskRaw = 0;
  static const json::Record<IPMaskFilter>& JsonFields();
  ModuleInfo OrvakModule() const override;
  // Turns the two raw lengths into the byte masks, so it must run after they are set and before
  // Filter.
  Error Provision(Context& ctx) override;
  std::optional<LogField> Filter(LogField field) const override;
  std::string mask(std::string_view text) const;

 private:
  std::optional<std::array<uint8_t, 4>> v4Mask;
  std::optional<std::array<uint8_t, 16>> v6Mask;
};

// One of "replace", "hash", "delete".
struct filterAction {
  std::string text;
  // Names match by exact case, so "Hash" is refused.
  Error IsValid() const;
  bool operator==(std::string_view s) const { return text == s; }
};

// Type is a plain string, so a misspelled action is caught only by QueryFilter::Validate. Value
// matters only to "replace".
struct queryFilterAction {
  std::string Type;
  std::string Parameter;
  std::string Value;
  static const json::Record<queryFilterAction>& JsonFields();
};

struct cookieFilterAction {
  std::string Type;
  std::string Name;
  std::string Value;
  static const json::Record<cookieFilterAction>& JsonFields();
};

// `orvak.logging.encoders.filter.query`
class QueryFilter final : public Module,
                          public JSONModule<QueryFilter>,
                          public Validator,
                          public LogFieldFilter,
                          public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  std::vector<queryFilterAction> Actions;
  static const json::Record<QueryFilter>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Validate() override;
  std::optional<LogField> Filter(LogField field) const override;
  // Decodes the query, applies the actions and encodes it again, so keys come out sorted even
  // where no action touches them: deleting ref from "/p?b=2&a=1&ref=x" gives "/p?a=1&b=2". An
  // action covers every value of a repeated parameter. Pairs with a broken escape or a semicolon
  // are lost, the fragment is kept, and a URI that does not parse is returned unchanged.
  std::string processQueryString(std::string_view uri) const;
};

// `orvak.logging.encoders.filter.cookie`
class CookieFilter final : public Module,
                           public JSONModule<CookieFilter>,
                           public Validator,
                           public LogFieldFilter,
                           public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  std::vector<cookieFilterAction> Actions;
  static const json::Record<CookieFilter>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Validate() override;
  // Acts on string arrays only; a plain string field passes through untouched. Cookies from all
  // elements are gathered into one header, so "a=1; b=2" and "c=3" without b give the single
  // element "a=1; c=3". When no cookie is left the field stays, with an empty array.
  std::optional<LogField> Filter(LogField field) const override;
};

// `orvak.logging.encoders.filter.regexp`
class RegexpFilter final : public Module,
                           public JSONModule<RegexpFilter>,
                           public Provisioner,
                           public LogFieldFilter,
                           public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  RegexpFilter();
  ~RegexpFilter() override;
  std::string RawRegexp;
  std::string Value;
  static const json::Record<RegexpFilter>& JsonFields();
  ModuleInfo OrvakModule() const override;
  // Compiles RawRegexp; Filter needs the result, so this must come first.
  Error Provision(Context& ctx) override;
  std::optional<LogField> Filter(LogField field) const override;

 private:
  // Matching with a const RE2 is thread-safe, so concurrent Filter calls can share one compiled
  // pattern.
  std::shared_ptr<const re2::RE2> regexp;
};

struct regexpFilterOperation {
  std::string RawRegexp;
  std::string Value;
  // Null until MultiRegexpFilter::Provision compiles RawRegexp.
  std::shared_ptr<const re2::RE2> regexp;
  static const json::Record<regexpFilterOperation>& JsonFields();
};

// `orvak.logging.encoders.filter.multi_regexp`
class MultiRegexpFilter final : public Module,
                                public JSONModule<MultiRegexpFilter>,
                                public Provisioner,
                                public Validator,
                                public LogFieldFilter,
                                public OrvakfileUnmarshaler {
 public:
  Error UnmarshalOrvakfile(Dispenser& d) override;
  // Checked in AddOperation and again in Provision, because Operations is public and can be filled
  // without AddOperation.
  static constexpr size_t kMaxOperations = 50;
  static constexpr size_t kMaxPatternLength = 1000;
  // Also bounds text that grows while operations run, not just the text that comes in.
  static constexpr size_t kMaxInputLength = 1000000;

  // Order matters: each operation works on the output of the one before it.
  std::vector<regexpFilterOperation> Operations;
  static const json::Record<MultiRegexpFilter>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  // An empty list is an error here, not in AddOperation or Provision.
  Error Validate() override;
  std::optional<LogField> Filter(LogField field) const override;
  // Appends an operation without compiling it.
  Error AddOperation(std::string_view raw_regexp, std::string_view value);
  std::string processString(std::string s) const;
};

// Every match of `re` in `s` replaced by `value`, with $1, ${name} and $$
// expanded.
std::string ReplaceAllRegexp(const re2::RE2& re, std::string_view s, std::string_view value);

// Registers the filter modules; a second call does nothing.
void RegisterFilters();

}  // namespace orvak::modules::logging
