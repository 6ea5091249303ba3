// The process-wide registry of module types, the identity every module
// carries, and the optional lifecycle capabilities the loader looks for.
#pragma once

#include <compare>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "platform/base/error.h"

namespace orvak {

class Context;
class Module;

// A dotted module ID: the namespace is everything before the last dot, the
// name is the last label.
class ModuleID {
 public:
  ModuleID() = default;
  ModuleID(std::string id) : id_(std::move(id)) {}
  ModuleID(std::string_view id) : id_(id) {}
  ModuleID(const char* id) : id_(id) {}

  // Empty when the ID has no dot (the top-level namespace).
  std::string Namespace() const;
  // The whole ID when it has no dot; empty when it is empty or ends with a dot.
  std::string Name() const;

  const std::string& str() const { return id_; }
  bool empty() const { return id_.empty(); }

  friend bool operator==(const ModuleID&, const ModuleID&) = default;
  friend auto operator<=>(const ModuleID&, const ModuleID&) = default;

 private:
  std::string id_;
};

// The registration record of one module type.
struct ModuleInfo {
  ModuleID ID;
  // Returns a fresh, empty instance on every call; never null.
  std::function<std::unique_ptr<Module>()> New;

  std::string String() const { return ID.str(); }
};

// Every module implements this. OrvakModule returns the same record for
// every instance of a type, empty or configured.
class Module {
 public:
  virtual ~Module() = default;
  virtual ModuleInfo OrvakModule() const = 0;
};

// Optional capabilities, each a separate mix-in that a module type may also
// derive from; the loader and the lifecycle find them with dynamic_cast.

// Sets the module up once its JSON has been decoded.
class Provisioner {
 public:
  virtual ~Provisioner() = default;
  virtual Error Provision(Context& ctx) = 0;
};

// Reports a configuration that cannot work; runs after Provision succeeded.
class Validator {
 public:
  virtual ~Validator() = default;
  virtual Error Validate() = 0;
};

// Releases what Provision acquired; runs when the owning configuration is
// cancelled or the module's own Provision or Validate failed.
class CleanerUpper {
 public:
  virtual ~CleanerUpper() = default;
  virtual Error Cleanup() = 0;
};

// A top-level module that runs between Start and Stop.
class App {
 public:
  virtual ~App() = default;
  virtual Error Start() = 0;
  virtual Error Stop() = 0;
};

// Registers the type of `instance`. Faults (empty, reserved or duplicate ID,
// missing or null-returning constructor) end the process: they are
// programming errors met before any command runs.
void RegisterModule(const Module& instance);

template <class M>
void RegisterModule() {
  static_assert(std::is_base_of_v<Module, M>, "RegisterModule needs a Module type");
  const M instance{};
  RegisterModule(static_cast<const Module&>(instance));
}

// The record of a registered ID, or "module not registered: <id>".
Result<ModuleInfo> GetModule(std::string_view id);

// The modules exactly one label below `scope`, sorted by ID. The empty scope
// gives the top-level modules.
std::vector<ModuleInfo> GetModules(std::string_view scope);

// Every registered ID in ascending byte order.
std::vector<std::string> Modules();

namespace modules_internal {

template <class T>
struct IsSmartPointer : std::false_type {};
template <class T, class D>
struct IsSmartPointer<std::unique_ptr<T, D>> : std::true_type {};
template <class T>
struct IsSmartPointer<std::shared_ptr<T>> : std::true_type {};

template <class T>
const Module* AsModule(const T& value) {
  if constexpr (std::is_pointer_v<T>) {
    return value ? AsModule(*value) : nullptr;
  } else if constexpr (IsSmartPointer<T>::value) {
    return value ? AsModule(*value) : nullptr;
  } else if constexpr (std::is_base_of_v<Module, T>) {
    return &value;
  } else if constexpr (std::is_polymorphic_v<T>) {
    return dynamic_cast<const Module*>(&value);
  } else {
    return nullptr;
  }
}

}  // namespace modules_internal

// The name of the value's module ID when it is a module (directly, through
// a pointer or a smart pointer), else empty.
template <class T>
std::string GetModuleName(const T& value) {
  const Module* m = modules_internal::AsModule(value);
  return m ? m->OrvakModule().ID.Name() : std::string();
}

// The whole module ID of the value when it is a module, else empty.
template <class T>
std::string GetModuleID(const T& value) {
  const Module* m = modules_internal::AsModule(value);
  return m ? m->OrvakModule().ID.str() : std::string();
}

// How "module X is not <name>" names the interface I a module is loaded
// as: each such interface declares `static constexpr std::string_view
// kInterfaceName` (with its article: "a log writer", "an event handler");
// a type that cannot carry one specializes this.
template <class I>
inline constexpr std::string_view kInterfaceName = I::kInterfaceName;

// The one error for a module that lacks the interface its field wants:
// "module <ID> is not <interface>".
Error NotAModule(const Module* mod, std::string_view interface_name);

// The module as the interface I (sharing its ownership), or NotAModule.
template <class I>
Result<std::shared_ptr<I>> ModuleAs(const std::shared_ptr<Module>& mod) {
  if (auto p = std::dynamic_pointer_cast<I>(mod)) return p;
  return Fail(NotAModule(mod.get(), kInterfaceName<std::remove_const_t<I>>));
}

// Parses a field's module tag: blank-separated key=value pairs; a later key
// replaces an earlier one.
Result<std::map<std::string, std::string>> ParseStructTag(std::string_view tag);

// ---- JSON-dependent helpers: getModuleNameInline, isModuleMapType and
// ---- StrictUnmarshalJSON are added here once platform/json is in.

}  // namespace orvak

template <>
struct fmt::formatter<orvak::ModuleID> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const orvak::ModuleID& id, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(id.str(), ctx);
  }
};
