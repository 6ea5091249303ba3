#include "modules/orvakhttp/vars.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvak::modules::orvakhttp {

VarMap::iterator VarMap::find(std::string_view name) {
  return std::find_if(items_.begin(), items_.end(), [name](const value_type& e) { return e.first == name; });
}

VarMap::const_iterator VarMap::find(std::string_view name) const { return const_cast<VarMap*>(this)->find(name); }

const ReplacerValue& VarMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("VarMap::at");
  return it->second;
}

ReplacerValue& VarMap::operator[](std::string_view name) {
  auto it = find(name);
  if (it == items_.end()) return items_.emplace_back(std::string(name), ReplacerValue()).second;
  return it->second;
}

std::pair<VarMap::iterator, bool> VarMap::emplace(std::string name, ReplacerValue value) {
  auto it = find(name);
  if (it != items_.end()) return {it, false};
  items_.emplace_back(std::move(name), std::move(value));
  return {items_.end() - 1, true};
}

std::pair<VarMap::iterator, bool> VarMap::insert_or_assign(std::string name, ReplacerValue value) {
  auto it = find(name);
  if (it != items_.end()) {
    it->second = std::move(value);
    return {it, false};
  }
  items_.emplace_back(std::move(name), std::move(value));
  return {items_.end() - 1, true};
}

VarMap* VarsOf(const http::RequestContext& ctx) {
  const auto* vars = ctx.Get<std::shared_ptr<VarMap>>(VarsCtxKey);
  return vars ? vars->get() : nullptr;
}

void SetVar(const http::RequestContext& ctx, std::string_view name, ReplacerValue value) {
  VarMap* vars = VarsOf(ctx);
  if (!vars) return;
  auto it = vars->find(name);
  if (value.IsNil() && it != vars->end()) {
    vars->erase(it);
    return;
  }
  if (it != vars->end()) {
    it->second = std::move(value);
  } else {
    vars->emplace(std::string(name), std::move(value));
  }
}

ReplacerValue GetVar(const http::RequestContext& ctx, std::string_view name) {
  const VarMap* vars = VarsOf(ctx);
  if (!vars) return {};
  auto it = vars->find(name);
  return it == vars->end() ? ReplacerValue() : it->second;
}

std::shared_ptr<Replacer> ReplacerOf(const http::Request& r) {
  const auto* repl = r.ctx.Get<std::shared_ptr<Replacer>>(kReplacerCtxKey);
  return repl ? *repl : nullptr;
}

}  // namespace orvak::modules::orvakhttp
