#include "modules/orvakhttp/vars.h"

#include <utility>

namespace orvak::modules::orvakhttp {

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
