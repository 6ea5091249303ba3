/*
 * Keeps a process-wide map from module ID to registration record and answers lookups by exact ID
 * or by scope. RegisterModule checks a record first and then stores it under the exclusive lock,
 * while the lookups hold the shared lock and return copies, so callers keep nothing that points
 * into the map. Records are added but not removed. The rest is text work without shared state:
 * splitting IDs at their dots, parsing a field's module tag and wording the error for a module
 * that lacks an interface.
 */
#include "core/modules.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>

namespace orvak {

namespace {

struct Registry {
  std::shared_mutex mu;
  std::map<std::string, ModuleInfo, std::less<>> modules;
};

// Registration runs from start-up code in any order, so the registry is
// built on first use rather than by a namespace-scope constructor.
Registry& TheRegistry() {
  // Never deleted, so the registry can still be read while static objects are destroyed at exit.
  static Registry* registry = new Registry();
  return *registry;
}

// Splits at every dot; the empty text has no labels at all.
std::vector<std::string_view> Labels(std::string_view s) {
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    // Neighbouring dots give an empty label: "a..b" becomes "a", "", "b", and a trailing dot adds
    // an empty last label.
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

std::string ModuleID::Namespace() const {
  size_t dot = id_.rfind('.');
  return dot == std::string::npos ? std::string() : id_.substr(0, dot);
}

std::string ModuleID::Name() const {
  size_t dot = id_.rfind('.');
  return dot == std::string::npos ? id_ : id_.substr(dot + 1);
}

void RegisterModule(const Module& instance) {
  ModuleInfo info = instance.OrvakModule();
  const std::string& id = info.ID.str();
  if (id.empty()) Fatal("module ID missing");
  if (id == "orvak" || id == "admin") Fatal(fmt::format("module ID '{}' is reserved", id));
  if (!info.New) Fatal("missing ModuleInfo.New");
  // The trial instance is built before the lock is taken, so a module's constructor may itself
  // call the registry.
  if (!info.New()) Fatal("ModuleInfo.New must return a non-nil module instance");

  Registry& r = TheRegistry();
  std::unique_lock lock(r.mu);
  if (r.modules.contains(id)) Fatal(fmt::format("module already registered: {}", id));
  // id refers into info, so it must not be read once info has been moved into the map.
  r.modules.emplace(id, std::move(info));
}

Result<ModuleInfo> GetModule(std::string_view id) {
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  auto it = r.modules.find(id);
  if (it == r.modules.end()) return Fail(Errorf("module not registered: {}", id));
  return it->second;
}

std::vector<ModuleInfo> GetModules(std::string_view scope) {
  const std::vector<std::string_view> scope_labels = Labels(scope);
  std::vector<ModuleInfo> out;
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  for (const auto& [id, info] : r.modules) {
    std::vector<std::string_view> labels = Labels(id);
    // Besides selecting direct children, the size test keeps std::equal below from running past
    // the end of labels. For scope "http" (one label) only two-label IDs such as "http.x" go on.
    if (labels.size() != scope_labels.size() + 1) continue;
    if (std::equal(scope_labels.begin(), scope_labels.end(), labels.begin())) out.push_back(info);
  }
  // The map is already in byte order; sorting keeps the contract explicit
  // should the container ever change.
  std::sort(out.begin(), out.end(), [](const ModuleInfo& a, const ModuleInfo& b) { return a.ID < b.ID; });
  return out;
}

std::vector<std::string> Modules() {
  std::vector<std::string> out;
  Registry& r = TheRegistry();
  std::shared_lock lock(r.mu);
  out.reserve(r.modules.size());
  for (const auto& [id, info] : r.modules) out.push_back(id);
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::map<std::string, std::string>> ParseStructTag(std::string_view tag) {
  std::map<std::string, std::string> out;
  size_t pos = 0;
  for (int i = 0;; ++i) {
    size_t blank = tag.find(' ', pos);
    std::string_view piece = tag.substr(pos, blank == std::string_view::npos ? std::string_view::npos : blank - pos);
    if (!piece.empty()) {
      // Only the first equals sign splits, so a value may contain more of them.
      size_t eq = piece.find('=');
      if (eq == std::string_view::npos) return Fail(Errorf("missing key in '{}' (pair {})", piece, i));
      out[std::string(piece.substr(0, eq))] = std::string(piece.substr(eq + 1));
    }
    if (blank == std::string_view::npos) break;
    pos = blank + 1;
  }
  return out;
}

Error NotAModule(const Module* mod, std::string_view interface_name) {
  return Errorf("module {} is not {}", mod ? mod->OrvakModule().ID.str() : std::string("<nil>"), interface_name);
}

}  // namespace orvak
