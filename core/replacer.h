// Placeholders: `{name}` inside a configuration string, replaced by a value
// when the string is used. A Replacer asks an ordered chain of providers for
// each name; the first that knows the name supplies its value.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/clock.h"
#include "platform/base/error.h"

namespace orvak {

// A single byte; its text form is the character with that code.
struct Byte {
  uint8_t value = 0;
  bool operator==(const Byte&) const = default;
};

// A value with its own text form.
class Stringer {
 public:
  virtual ~Stringer() = default;
  virtual std::string String() const = 0;
};

// The value of a placeholder. Text converts implicitly; so do numbers, bools
// and the other alternatives below.
class ReplacerValue {
 public:
  using Rep = std::variant<std::monostate,  // nothing
                           std::string, int, long, long long, unsigned, unsigned long, unsigned long long,
                           float, double, bool, Byte,
                           std::vector<uint8_t>,  // bytes
                           std::u32string,        // code points
                           Error, Time, std::shared_ptr<const Stringer>,
                           // generic values: lists and maps of text
                           std::vector<std::string>, std::map<std::string, std::string>>;

  ReplacerValue() = default;
  ReplacerValue(std::string v) : rep_(std::in_place_type<std::string>, std::move(v)) {}
  ReplacerValue(std::string_view v) : rep_(std::in_place_type<std::string>, v) {}
  ReplacerValue(const char* v) : rep_(std::in_place_type<std::string>, v) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, ReplacerValue> &&
             !std::is_convertible_v<T &&, std::string_view> && std::is_constructible_v<Rep, T &&>)
  ReplacerValue(T&& v) : rep_(std::forward<T>(v)) {}

  // Whether this is "nothing" (a known name without a value).
  bool IsNil() const { return std::holds_alternative<std::monostate>(rep_); }
  // The alternative of type T, or null.
  template <class T>
  const T* Get() const {
    return std::get_if<T>(&rep_);
  }
  const Rep& rep() const { return rep_; }

  bool operator==(const ReplacerValue&) const = default;

 private:
  Rep rep_;
};

// The text form of a value: numbers in decimal (floating point as the
// shortest text that reads back to the same number, never in exponent
// form), errors as their message, bytes and code points as text, lists as
// "[a b]" and maps as "map[k:v]".
std::string ToString(const ReplacerValue& value);

// A provider added with Map: returns the value of a name and whether it
// knows the name.
using ReplacerFunc = std::function<std::pair<ReplacerValue, bool>(std::string_view name)>;

// Passes every found value through; used by ReplaceFunc. Unrecognized names
// arrive with no value.
using ReplacementFunc = std::function<Result<ReplacerValue>(std::string_view name, const ReplacerValue& value)>;

// Shared by pointer (modules keep them); see NewReplacer.
class Replacer : public std::enable_shared_from_this<Replacer> {
 public:
  // A copy would share the static values unnoticed; WithoutFile says so.
  Replacer(const Replacer&) = delete;
  Replacer& operator=(const Replacer&) = delete;

  // Stores a static value under the write lock.
  void Set(std::string_view name, ReplacerValue value);
  void Delete(std::string_view name);

  // The value from the first provider that knows the name; (nothing, false)
  // when none does.
  std::pair<ReplacerValue, bool> Get(std::string_view name) const;
  std::pair<std::string, bool> GetString(std::string_view name) const;
  // Whether a static value was ever set (here or in the Replacer whose
  // values this one shares); false means no name is answered by them.
  bool HasStaticValues() const { return values().any.load(std::memory_order_acquire); }

  // Appends a provider after every existing one. Not synchronized: call it
  // before the Replacer is shared, or on the one thread that uses it.
  void Map(ReplacerFunc func);

  // A Replacer without the "file." provider that shares this one's static
  // values and their lock.
  std::shared_ptr<Replacer> WithoutFile() const;

  // The replace operations. An input holding no brace comes back as it came
  // in: the rvalue overloads hand the input string back without copying it
  // (the const& ones have to copy it into the result). Otherwise the output
  // is built in one buffer reserved at the input's length.
  //
  // Replaces every placeholder; unrecognized ones and empty values become
  // `empty`. Returns empty text if the input has too many unclosed braces.
  std::string ReplaceAll(const std::string& input, std::string_view empty) const;
  std::string ReplaceAll(std::string&& input, std::string_view empty) const;
  // Replaces recognized placeholders (empty values become `empty`) and
  // leaves unrecognized ones as written.
  std::string ReplaceKnown(const std::string& input, std::string_view empty) const;
  std::string ReplaceKnown(std::string&& input, std::string_view empty) const;
  // Like ReplaceKnown with empty text for empty values, failing instead when
  // asked to on empty or on unrecognized placeholders.
  Result<std::string> ReplaceOrErr(const std::string& input, bool error_on_empty, bool error_on_unknown) const;
  Result<std::string> ReplaceOrErr(std::string&& input, bool error_on_empty, bool error_on_unknown) const;
  // Passes every value (no value for unrecognized names) through `func`;
  // its first error ends the replacement.
  Result<std::string> ReplaceFunc(const std::string& input, const ReplacementFunc& func) const;
  Result<std::string> ReplaceFunc(std::string&& input, const ReplacementFunc& func) const;

  // The static values and their lock; shared by the Replacers that
  // WithoutFile derives.
  struct StaticValues {
    // Names with their values, in the order first set. A cleared entry
    // keeps its name's storage: a request replacer, reused by its thread,
    // sets the same names request after request without allocating them.
    struct Entry {
      std::string name;
      ReplacerValue value;
      bool live = false;
    };
    // The live entry of `name`, or null.
    ReplacerValue* Find(std::string_view name);
    const ReplacerValue* Find(std::string_view name) const {
      return const_cast<StaticValues*>(this)->Find(name);
    }
    void Put(std::string_view name, ReplacerValue value);
    void Erase(std::string_view name);
    // Every entry dead; their names' storage stays for the next ones.
    void Clear();

    mutable std::shared_mutex mu;
    std::vector<Entry> entries;
    size_t live = 0;
    // Whether a value was ever set: most request replacers never get one,
    // and their lookups skip the lock and the hash.
    std::atomic<bool> any{false};
  };

 private:
  friend std::shared_ptr<Replacer> NewReplacer();
  friend std::shared_ptr<Replacer> NewRequestReplacer();
  friend std::shared_ptr<Replacer> NewEmptyReplacer();
  struct Private {};

  struct Settings {
    std::string_view empty;
    bool treat_unknown_as_empty = false;
    bool error_on_empty = false;
    bool error_on_unknown = false;
    const ReplacementFunc* func = nullptr;
  };

 public:
  // Use NewReplacer or NewEmptyReplacer.
  Replacer(Private, bool defaults, bool file) : globals_(defaults), file_(file) {}

 private:
  // The engine. Returns false, leaving `out` untouched, when the input holds
  // no brace; else builds the output in `out`.
  Result<bool> replace(std::string_view input, std::string& out, const Settings& settings) const;
  template <class S>
  Result<std::string> Run(S&& input, const Settings& settings) const;

  // The providers, in the order they are asked: the environment, system and
  // time names, the files, the static values, then the Map functions.
  // Requests make one Replacer each, so all of it lives in the one object
  // and nothing is allocated until a value is set or a second function mapped.
  bool globals_ = false;
  bool file_ = false;
  StaticValues own_;
  // The Replacer whose static values this one uses (null: its own).
  std::shared_ptr<const Replacer> values_owner_;
  ReplacerFunc first_func_;
  std::vector<ReplacerFunc> more_funcs_;

  StaticValues& values() const {
    return const_cast<StaticValues&>(values_owner_ ? values_owner_->own_ : own_);
  }
};

// A Replacer with the environment, system, time and file placeholders,
// followed by the static values.
std::shared_ptr<Replacer> NewReplacer();
// The same for a server's request, which makes one each: the thread reuses
// one of its recent ones that nothing refers to any more (requests in
// flight together each hold their own). What was set or mapped into it is
// let go when it is reused, so it must hold nothing that needs to go with
// the request.
std::shared_ptr<Replacer> NewRequestReplacer();
// A Replacer with only the static values.
std::shared_ptr<Replacer> NewEmptyReplacer();

// Reads a file with one read of at most `size` bytes; a longer file is cut.
Result<std::string> readFileIntoBuffer(std::string_view filename, size_t size);

// The processor architecture as `system.arch` gives it ("amd64", "arm64").
std::string_view SystemArch();

}  // namespace orvak
