// Config adapters: the process-wide registry of the formats that can be
// turned into the core's JSON, the warnings adapters report, and the helpers
// with which adapters build JSON.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::orvakconfig {

// An adapter's note about its input. Every member is left out of the JSON
// when empty or zero.
struct Warning {
  std::string File{};
  int Line = 0;
  std::string Directive{};
  std::string Message{};

  // "file:line (directive): message"; the directive part only when set.
  std::string String() const;

  static const json::Record<Warning>& JsonFields();
  bool operator==(const Warning&) const = default;
};

// Adapter options: names to values whose meaning belongs to the adapter. An
// adapter may add entries, so callers that reuse a map see them afterwards.
using AdapterOptions = std::map<std::string, std::any>;

// What an adaptation gives: the JSON and the warnings, and the error when it
// failed. Warnings may come with an error too.
struct AdaptResult {
  std::string json;
  std::vector<Warning> warnings;
  Error err;
};

// Turns a configuration in some format into JSON.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // `options` may be null (no options).
  virtual AdaptResult Adapt(std::string_view body, AdapterOptions* options) = 0;
};

// Registers an adapter under `name`, and its module "orvak.adapters.<name>"
// so that module listings show it. Start-up only: the registry has no lock.
// A name registered twice stops the process ("<name>: already registered").
void RegisterAdapter(std::string name, std::shared_ptr<Adapter> adapter);

// The adapter registered under exactly `name` (case-sensitive), or null.
std::shared_ptr<Adapter> GetAdapter(std::string_view name);

namespace detail {
void AppendEncodeWarning(const Error& err, std::vector<Warning>* warnings);
json::RawMessage ModuleObjectFromEncoding(std::string_view encoded, std::string_view field_name,
                                          std::string_view field_val, std::vector<Warning>* warnings);
}  // namespace detail

// The JSON encoding of `v`. On failure a warning carrying the encoder's
// message is appended (when a list is given) and the result is empty.
template <class T>
json::RawMessage JSON(const T& v, std::vector<Warning>* warnings = nullptr) {
  Result<std::string> out = json::Marshal(v);
  if (!out) {
    detail::AppendEncodeWarning(out.error(), warnings);
    return {};
  }
  return json::RawMessage{std::move(*out)};
}

// The encoding of `v`, which must encode as an object, with the member
// `field_name` set to the string `field_val`: a module object with its
// inline key. Members come out sorted by name and numbers pass through a
// double. Failures are reported as in JSON().
template <class T>
json::RawMessage JSONModuleObject(const T& v, std::string_view field_name, std::string_view field_val,
                                  std::vector<Warning>* warnings = nullptr) {
  Result<std::string> out = json::Marshal(v);
  if (!out) {
    detail::AppendEncodeWarning(out.error(), warnings);
    return {};
  }
  return detail::ModuleObjectFromEncoding(*out, field_name, field_val, warnings);
}

}  // namespace orvak::orvakconfig
