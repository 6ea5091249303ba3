#include "cmd/list_modules.h"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <fmt/format.h>

#include "platform/json/writer.h"

namespace orvak::orvakcmd {

namespace {

// Whether `path` is `prefix` or lies below it: "a/b" is under "a", "ab" is not.
bool UnderPath(std::string_view path, std::string_view prefix) {
  if (prefix.empty() || !path.starts_with(prefix)) return false;
  return path.size() == prefix.size() || path[prefix.size()] == '/';
}

std::string Demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> out(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
  return status == 0 && out ? std::string(out.get()) : std::string(mangled);
}

// A build-info field as one token: quoted when it would not read back.
std::string Field(std::string_view s) {
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '"' || c == '`') return json::Quote(s, false);
  }
  return std::string(s);
}

// "path\tversion\tsum", without trailing empty fields.
std::string ModuleFields(std::string_view path, std::string_view version, std::string_view sum) {
  std::string line = Field(path);
  if (!version.empty() || !sum.empty()) line += "\t" + Field(version);
  if (!sum.empty()) line += "\t" + Field(sum);
  return line;
}

void PrintLine(std::ostream& out, const moduleInfo& m, const ListModulesOptions& options) {
  out << m.orvakModuleID;
  if (options.versions && m.moduleRecord) out << ' ' << m.moduleRecord->version;
  if (options.packages && m.moduleRecord) {
    out << ' ' << m.moduleRecord->path;
    if (m.moduleRecord->replace) out << " => " << m.moduleRecord->replace->path;
  }
  if (m.err) out << " [" << m.err.message() << ']';
  out << '\n';
}

}  // namespace

const json::Record<jsonModuleInfo>& jsonModuleInfo::JsonFields() {
  static const json::Record<jsonModuleInfo> r{
      json::Field("module_name", &jsonModuleInfo::ModuleName),
      json::Field("module_type", &jsonModuleInfo::ModuleType),
      json::Field("version", &jsonModuleInfo::Version, json::kOmitEmpty),
      json::Field("package_url", &jsonModuleInfo::PackageURL, json::kOmitEmpty),
  };
  return r;
}

std::string PackagePathFromTypeName(std::string_view name) {
  // Split at "::" outside template arguments and parentheses; template
  // arguments are dropped (they name other types, not this one's package).
  std::vector<std::string> parts;
  std::string part;
  int angles = 0, parens = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<') ++angles;
    if (c == '>') {
      --angles;
      continue;
    }
    if (angles > 0) continue;
    if (c == '(') ++parens;
    if (c == ')') --parens;
    if (parens == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':') {
      parts.push_back(std::move(part));
      part.clear();
      ++i;
      continue;
    }
    part += c;
  }
  // The last part is the type itself, not a package.
  std::vector<std::string> packages;
  for (std::string& p : parts) {
    // "(anonymous namespace)", and the function of a function-local type.
    if (p.empty() || p.find('(') != std::string::npos) continue;
    packages.push_back(std::move(p));
  }
  std::string path;
  size_t first = 0;
  if (!packages.empty() && packages.front() == "orvak") {
    path = std::string(kCoreModulePath);
    first = 1;
  }
  for (size_t i = first; i < packages.size(); ++i) {
    if (!path.empty()) path += '/';
    path += packages[i];
  }
  return path;
}

std::string PackagePathOf(const Module& instance) { return PackagePathFromTypeName(Demangle(typeid(instance).name())); }

ModuleGroups ClassifyModules(const BuildInfo& info, const std::vector<RegisteredModule>& modules) {
  // Every registered module's code may come from the main module too, so it
  // is a candidate beside the dependencies.
  std::vector<const BuildModule*> candidates;
  for (const BuildModule& dep : info.deps) candidates.push_back(&dep);
  candidates.push_back(&info.main);

  ModuleGroups groups;
  for (const RegisteredModule& m : modules) {
    if (m.err) {
      groups.unknown.push_back(moduleInfo{.orvakModuleID = m.id, .moduleRecord = std::nullopt, .err = m.err});
      continue;
    }
    const BuildModule* record = nullptr;
    for (const BuildModule* c : candidates) {
      if (UnderPath(m.package_path, c->path) && (!record || c->path.size() > record->path.size())) record = c;
    }
    moduleInfo mi{.orvakModuleID = m.id,
                  .moduleRecord = record ? std::optional<BuildModule>(*record) : std::nullopt,
                  .err = Error()};
    if (UnderPath(m.package_path, kCoreModulePath)) {
      groups.standard.push_back(std::move(mi));
    } else {
      groups.nonstandard.push_back(std::move(mi));
    }
  }
  return groups;
}

Result<ModuleGroups> getModules() {
  const BuildInfo* info = ReadBuildInfo();
  if (!info) return Fail(Errorf("no build info"));
  std::vector<RegisteredModule> modules;
  for (const std::string& id : Modules()) {
    Result<ModuleInfo> registered = GetModule(id);
    if (!registered) {
      modules.push_back({.id = id, .package_path = {}, .err = registered.error()});
      continue;
    }
    std::unique_ptr<Module> instance = registered->New ? registered->New() : nullptr;
    if (!instance) {
      modules.push_back({.id = id, .package_path = {}, .err = Errorf("module {} has no constructor", id)});
      continue;
    }
    modules.push_back({.id = id, .package_path = PackagePathOf(*instance), .err = Error()});
  }
  return ClassifyModules(*info, modules);
}

void PrintModuleGroups(std::ostream& out, const ModuleGroups& groups, const ListModulesOptions& options) {
  const bool print_standard = !options.skip_standard;
  if (print_standard) {
    for (const moduleInfo& m : groups.standard) PrintLine(out, m, options);
    out << fmt::format("\n  Standard modules: {}\n", groups.standard.size());
  }
  if (!groups.nonstandard.empty()) {
    if (print_standard) out << '\n';
    for (const moduleInfo& m : groups.nonstandard) PrintLine(out, m, options);
    out << fmt::format("\n  Non-standard modules: {}\n", groups.nonstandard.size());
  }
  if (!groups.unknown.empty()) {
    if (print_standard || !groups.nonstandard.empty()) out << '\n';
    for (const moduleInfo& m : groups.unknown) PrintLine(out, m, options);
    out << fmt::format("\n  Unknown modules: {}\n", groups.unknown.size());
  }
}

Result<std::string> ModuleGroupsJSON(const ModuleGroups& groups, bool skip_standard) {
  std::vector<jsonModuleInfo> list;
  auto add = [&list](const std::vector<moduleInfo>& mods, std::string_view type) {
    for (const moduleInfo& m : mods) {
      jsonModuleInfo j{.ModuleName = m.orvakModuleID, .ModuleType = std::string(type), .Version = {},
                       .PackageURL = {}};
      if (m.moduleRecord) {
        j.Version = m.moduleRecord->version;
        j.PackageURL = m.moduleRecord->path;
      }
      list.push_back(std::move(j));
    }
  };
  if (!skip_standard) add(groups.standard, "standard");
  add(groups.nonstandard, "non-standard");
  add(groups.unknown, "unknown");
  // An empty listing is an array, never null.
  if (list.empty()) return std::string("[]");
  return json::Marshal(list, json::WriteOptions{.escape_html = true, .prefix = "", .indent = "  "});
}

std::string FormatBuildInfo(const BuildInfo& info, std::string_view toolchain, std::string_view main_package) {
  std::string out;
  out += "toolchain\t" + std::string(toolchain) + "\n";  // the rest of the line, blanks and all
  out += "path\t" + Field(main_package) + "\n";
  auto module_lines = [&out](std::string_view label, const BuildModule& m) {
    out += fmt::format("{}\t{}\n", label, ModuleFields(m.path, m.version, m.sum));
    if (m.replace) out += "=>\t" + ModuleFields(m.replace->path, m.replace->version, m.replace->sum) + "\n";
  };
  if (!info.main.path.empty()) module_lines("mod", info.main);
  for (const BuildModule& dep : info.deps) module_lines("dep", dep);
  for (const auto& [key, value] : info.settings) {
    // A key holding '=' would not split back at the first one.
    std::string k = key.find('=') != std::string::npos ? json::Quote(key, false) : Field(key);
    out += "build\t" + k + "=" + Field(value) + "\n";
  }
  return out;
}

std::string ToolchainVersion() {
#if defined(__clang__)
  return std::string("clang ") + __clang_version__;
#elif defined(__GNUC__)
  return std::string("gcc ") + __VERSION__;
#else
  return "unknown";
#endif
}

}  // namespace orvak::orvakcmd
