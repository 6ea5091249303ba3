// Request-scoped values: the context keys every HTTP handler shares and the
// request variables, a per-request map through which the server, matchers
// and handlers pass values to each other.
#pragma once

#include <cstddef>
#include <memory_resource>
#include <utility>
#include <vector>
#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/replacer.h"
#include "platform/http/request.h"

namespace orvak::modules::orvakhttp {

// Keys of a request's context and the types stored under them:
//   VarsCtxKey         std::shared_ptr<VarMap>
//   ServerCtxKey       const RequestServer* (routes.h); in a server's
//                      provisioning Context, Server* (app.h)
//   RouteGroupCtxKey   std::shared_ptr<RouteGroups> (routes.h)
//   ErrorCtxKey        orvak::Error
//   kReplacerCtxKey    std::shared_ptr<Replacer> (core/context.h)
inline constexpr CtxKey VarsCtxKey = "vars";
inline constexpr CtxKey ServerCtxKey = "server";
inline constexpr CtxKey RouteGroupCtxKey = "route_group";
inline constexpr CtxKey ErrorCtxKey = "handler_chain_error";
inline constexpr CtxKey OriginalRequestCtxKey = "original_request";
inline constexpr CtxKey ExtraLogFieldsCtxKey = "extra_log_fields";

// The request variables. A name may be present with no value (a nil
// ReplacerValue), which differs from a missing name only to SetVar.
// A request has a handful of them: an array in the order of insertion,
// searched from the front, whose first entries sit inside the map itself.
class VarMap {
 public:
  using value_type = std::pair<std::string, ReplacerValue>;
  using iterator = std::pmr::vector<value_type>::iterator;
  using const_iterator = std::pmr::vector<value_type>::const_iterator;

  VarMap() { items_.reserve(kInline); }
  VarMap(const VarMap&) = delete;
  VarMap& operator=(const VarMap&) = delete;

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.begin() + static_cast<std::ptrdiff_t>(live_); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.begin() + static_cast<std::ptrdiff_t>(live_); }
  size_t size() const { return live_; }
  bool empty() const { return live_ == 0; }

  iterator find(std::string_view name);
  const_iterator find(std::string_view name) const;
  size_t count(std::string_view name) const { return find(name) != end() ? 1 : 0; }
  bool contains(std::string_view name) const { return find(name) != end(); }
  // The value under `name`; the name must be present.
  const ReplacerValue& at(std::string_view name) const;
  ReplacerValue& operator[](std::string_view name);
  // Adds `name` when absent; the bool says whether it did.
  std::pair<iterator, bool> emplace(std::string_view name, ReplacerValue value);
  std::pair<iterator, bool> insert_or_assign(std::string_view name, ReplacerValue value);
  // Appends `name`, which the caller knows to be absent (the variables the
  // server gives every request).
  void append_new(std::string_view name, ReplacerValue value) { add(name, std::move(value)); }
  iterator erase(const_iterator it);
  void clear();

 private:
  // A new last entry. Entries past the live ones keep their names' room:
  // the map is reused request after request, which set the same names.
  iterator add(std::string_view name, ReplacerValue value);

  static constexpr size_t kInline = 4;

  alignas(std::max_align_t) std::byte buf_[kInline * sizeof(value_type) + alignof(std::max_align_t)];
  std::pmr::monotonic_buffer_resource arena_{buf_, sizeof buf_, std::pmr::new_delete_resource()};
  std::pmr::vector<value_type> items_{&arena_};
  size_t live_ = 0;  // the first live_ entries are the variables
};

// The request's variable map, or null when its context has none.
VarMap* VarsOf(const http::RequestContext& ctx);

// Stores `value` under `name`. A nil value deletes an existing entry, and
// stores the name without a value when there is none. Does nothing when
// the context holds no variable map.
void SetVar(const http::RequestContext& ctx, std::string_view name, ReplacerValue value);

// The value under `name`; nil when absent, stored without a value, or when
// the context holds no variable map.
ReplacerValue GetVar(const http::RequestContext& ctx, std::string_view name);

// The request's Replacer, or null when none was stored.
std::shared_ptr<Replacer> ReplacerOf(const http::Request& r);

}  // namespace orvak::modules::orvakhttp
