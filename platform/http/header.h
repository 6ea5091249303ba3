// Header fields of requests and responses: a multimap keyed by the canonical
// form of field names ("content-type" is stored as "Content-Type"), kept in
// insertion order in one flat vector. Requests carry a dozen fields or so; a
// linear scan over a contiguous vector beats any hashed map at that size.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvak::http {

// The canonical form of a field name: the first letter and every letter after
// a hyphen upper case, all others lower case. A name holding a character that
// is not valid in a field name (a space, a colon) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// Whether `name` is a valid field name (a non-empty token).
bool ValidHeaderFieldName(std::string_view name);
// Whether `value` may appear as a field value on the wire (no CR, LF or NUL).
bool ValidHeaderFieldValue(std::string_view value);

// ASCII case-insensitive equality.
bool EqualFold(std::string_view a, std::string_view b);

struct HeaderField {
  std::string name;  // canonical form
  std::string value;
};

class Header {
 public:
  using const_iterator = std::vector<HeaderField>::const_iterator;

  Header() = default;

  // The first value of the field, empty when absent.
  std::string_view Get(std::string_view name) const;
  // All values of the field in order; views into this header, valid until it
  // changes.
  std::vector<std::string_view> Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of the field with `value`; the field keeps the place
  // of its first occurrence.
  void Set(std::string_view name, std::string_view value);
  // Appends one value.
  void Add(std::string_view name, std::string_view value);
  // Removes every value of the field.
  void Del(std::string_view name);

  // Appends a field whose name is already canonical (the parsers' path).
  void AddCanonical(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // The same for a name held elsewhere (a constant): the field is built in
  // place from a copy of the name and the value moved in.
  void AddCanonical(std::string_view name, std::string&& value) {
    fields_.emplace_back(std::string(name), std::move(value));
  }
  // A literal name; preferred over the conversions to either form above.
  template <size_t N>
  void AddCanonical(const char (&name)[N], std::string value) {
    AddCanonical(std::string_view(name), std::move(value));
  }

  Header Clone() const { return *this; }

  // Number of field lines (a field with two values counts twice).
  size_t Len() const { return fields_.size(); }
  bool Empty() const { return fields_.empty(); }
  void Clear() { fields_.clear(); }
  void Reserve(size_t n) { fields_.reserve(n); }

  const_iterator begin() const { return fields_.begin(); }
  const_iterator end() const { return fields_.end(); }

  bool operator==(const Header&) const = default;

 private:
  std::vector<HeaderField> fields_;
};

// Whether a comma-separated header value list holds `token`, ignoring case
// ("keep-alive, Upgrade" holds "upgrade").
bool HeaderValuesContainToken(const Header& h, std::string_view name, std::string_view token);

}  // namespace orvak::http
