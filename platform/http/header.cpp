/*
 * Checks and canonicalises field names, and implements the operations on the flat field vector.
 * Set and Add bring a name into canonical form before storing it; lookups and removals scan the
 * vector and compare names ignoring ASCII case, so a caller may pass any spelling. Neither Set nor
 * Add runs the validity checks, which are separate functions for callers to use.
 */
#include "platform/http/header.h"

#include "platform/base/strings.h"

#include <algorithm>

namespace orvak::http {

namespace {

// tchar of RFC 9110: the characters allowed in tokens and field names.
constexpr bool IsTokenCharSlow(unsigned char c) {
  if (c >= 'a' && c <= 'z') return true;
  if (c >= 'A' && c <= 'Z') return true;
  if (c >= '0' && c <= '9') return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

struct TokenTable {
  bool token[256];
  constexpr TokenTable() : token() {
    for (int c = 0; c < 256; ++c) token[c] = IsTokenCharSlow(static_cast<unsigned char>(c));
  }
};
constexpr TokenTable kTokens;

// The unsigned parameter keeps the index within 0 to 255; a plain char may be negative for bytes
// from 0x80 up.
constexpr bool IsTokenChar(unsigned char c) { return kTokens.token[c]; }

}  // namespace

bool EqualFold(std::string_view a, std::string_view b) { return EqualFoldASCII(a, b); }

bool ValidHeaderFieldName(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(static_cast<unsigned char>(c)); });
}

bool ValidHeaderFieldValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

std::string CanonicalHeaderKey(std::string_view name) {
  // Names mostly come canonical already (from configurations and code):
  // check first, and copy once.
  auto wrong_case = [](unsigned char u, bool upper) {
    return upper ? (u >= 'a' && u <= 'z') : (u >= 'A' && u <= 'Z');
  };
  bool upper = true;
  size_t i = 0;
  // Stops at the first letter in the wrong case, with `i` and `upper` left for the second loop to
  // go on from: "Content-type" stops at index 8 with `upper` true, and the copy gets its 'T'
  // there.
  for (; i < name.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(name[i]);
    if (!IsTokenChar(u)) return std::string(name);  // not a field name: left as it is
    if (wrong_case(u, upper)) break;
    upper = u == '-';
  }
  std::string out(name);
  for (; i < out.size(); ++i) {
    const unsigned char u = static_cast<unsigned char>(out[i]);
    // `out` may already hold changed letters, so the result is a fresh copy of `name`: in
    // "Content-type x" the 't' was raised before the space at index 12 turned up.
    if (!IsTokenChar(u)) return std::string(name);
    if (wrong_case(u, upper)) out[i] = static_cast<char>(upper ? u - ('a' - 'A') : u + ('a' - 'A'));
    upper = u == '-';
  }
  return out;
}

std::string_view Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) return f.value;
  }
  // A field stored with an empty value gives the same result; Has tells the two apart.
  return {};
}

std::vector<std::string_view> Header::Values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (EqualFold(f.name, name)) out.push_back(f.value);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); });
}

void Header::Set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); });
  if (it == fields_.end()) {
    fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
    return;
  }
  it->value.assign(value);
  // Starts behind the field just assigned, so that one stays; the survivors move down in their
  // order.
  auto rest = std::remove_if(it + 1, fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); });
  fields_.erase(rest, fields_.end());
}

void Header::Add(std::string_view name, std::string_view value) {
  fields_.push_back({CanonicalHeaderKey(name), std::string(value)});
}

void Header::Del(std::string_view name) {
  auto rest =
      std::remove_if(fields_.begin(), fields_.end(), [&](const HeaderField& f) { return EqualFold(f.name, name); });
  fields_.erase(rest, fields_.end());
}

bool HeaderValuesContainToken(const Header& h, std::string_view name, std::string_view token) {
  for (const auto& f : h) {
    if (!EqualFold(f.name, name)) continue;
    std::string_view v = f.value;
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view part = v.substr(0, comma);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      if (EqualFold(part, token)) return true;
      // The last element ends the loop here: npos + 1 would wrap to 0, remove nothing and repeat
      // the same element forever.
      if (comma == std::string_view::npos) break;
      v.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace orvak::http
