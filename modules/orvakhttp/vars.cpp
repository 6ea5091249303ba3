/*
 * Keeps a request's variables in a vector whose first live_ entries count and whose later entries
 * are spare slots. Lookups scan just the live part, additions take a spare slot before growing the
 * vector, and removals turn an entry back into a spare. The free functions reach the map or the
 * Replacer through the request's context, and accept a context that holds neither.
 */
#include "modules/orvakhttp/vars.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

namespace orvak::modules::orvakhttp {

VarMap::iterator VarMap::find(std::string_view name) {
  return std::find_if(begin(), end(), [name](const value_type& e) { return e.first == name; });
}

VarMap::const_iterator VarMap::find(std::string_view name) const { return const_cast<VarMap*>(this)->find(name); }

const ReplacerValue& VarMap::at(std::string_view name) const {
  auto it = find(name);
  if (it == end()) throw std::out_of_range("VarMap::at");
  return it->second;
}

ReplacerValue& VarMap::operator[](std::string_view name) {
  auto it = find(name);
  if (it == end()) return add(name, ReplacerValue())->second;
  return it->second;
}

std::pair<VarMap::iterator, bool> VarMap::emplace(std::string_view name, ReplacerValue value) {
  auto it = find(name);
  if (it != end()) return {it, false};
  return {add(name, std::move(value)), true};
}

std::pair<VarMap::iterator, bool> VarMap::insert_or_assign(std::string_view name, ReplacerValue value) {
  auto it = find(name);
  if (it != end()) {
    it->second = std::move(value);
    return {it, false};
  }
  return {add(name, std::move(value)), true};
}

VarMap::iterator VarMap::add(std::string_view name, ReplacerValue value) {
  // Growing the vector may move its entries, so iterators and references taken before an addition
  // must not be used after it. The returned iterator is computed last for that reason.
  if (live_ == items_.size()) items_.emplace_back();
  value_type& e = items_[live_++];
  e.first.assign(name);
  e.second = std::move(value);
  return end() - 1;
}

VarMap::iterator VarMap::erase(const_iterator it) {
  auto pos = begin() + (it - items_.cbegin());
  // The value goes now; the entry moves behind the live ones, order kept.
  pos->second = ReplacerValue();
  // end() must still count the erased entry here, so live_ drops afterwards. Erasing a from a, b,
  // c leaves b, c, a with live_ at 2, and pos now names b.
  std::rotate(pos, pos + 1, end());
  --live_;
  return pos;
}

void VarMap::clear() {
  for (auto it = begin(); it != end(); ++it) it->second = ReplacerValue();
  // Reset after the loop, because end() depends on it.
  live_ = 0;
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
    vars->append_new(name, std::move(value));  // found absent above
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
