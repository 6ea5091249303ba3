// The per-configuration Context: a cancellation scope with a cause, the
// modules loaded through it, cleanup and exit functions, and module loading.
// Modules receive it by copy; every copy shares the loaded modules, the
// cleanup and exit lists and the metrics registry, so cancelling reaches all
// of them.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/logging.h"
#include "core/modules.h"
#include "platform/async/task.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/async/context.h"

namespace orvak {

namespace internal::filesystems {
class FileSystems;
}
namespace tolvane {
class Storage;
}

struct Config;
class MetricsRegistry;
class WeakContext;

namespace context_internal {
// A module-bearing field's metadata.
struct TagInfo {
  std::string ns;
  std::string inline_key;
  bool has_inline = false;
};
}  // namespace context_internal

// "module not configured", wrapped by AppIfConfigured.
inline constexpr ErrorKind kModuleNotConfigured{"module not configured"};
// The plain condition of a Context cancelled without a cause.
inline constexpr ErrorKind kCanceled{"context canceled"};

// Key type of values carried in a Context or a request's context.
using CtxKey = std::string_view;
// The key under which the current Replacer travels.
inline constexpr CtxKey kReplacerCtxKey = "replacer";

using CancelFunc = std::function<void()>;
using CancelCauseFunc = std::function<void(Error cause)>;

// Also the cancellation scope the certificate manager and its storage take.
class Context : public async::Context {
 public:
  // The zero Context: never cancelled, no configuration, shares nothing.
  Context();

  // Cancellation.
  bool Done() const override;
  // kCanceled once cancelled, else success.
  Error Err() const override;
  // The cause given to the cancel function, else Err().
  Error Cause() const;
  // Blocks until cancelled or `timeout` passes; true when cancelled.
  bool WaitFor(std::chrono::nanoseconds timeout) const override;
  // Calls `f` once when this Context is cancelled (at once if it already
  // is); `f` runs on the cancelling thread and must not block.
  void AfterDone(std::function<void()> f) const;

  // Scope values: the nearest value for `key`, or null.
  const std::any* Value(std::string_view key) const override;
  // A copy whose scope carries `value` under `key`; all shared state stays shared.
  Context WithValue(std::string key, std::any value) const;

  void OnCancel(std::function<void()> f);
  void OnExit(std::function<void(const Context&)> f);

  // Runs `task` in the background: cancelling this Context stops it (its
  // timers and I/O end early), and the process waits for it at exit. An
  // exception that escapes it is logged with a stack trace and ends it.
  // False when the process is exiting.
  bool Spawn(async::Task<void> task) const;

  // Constructs, decodes (strictly, when raw is not empty), provisions and
  // validates one module.
  Result<std::shared_ptr<Module>> LoadModuleByID(std::string_view id, std::string_view raw_json);

  // Loads the module(s) held in a module-bearing field of `record`, clears
  // the field and returns them in the field's shape: one module, a list, a
  // list of lists, a map, or a list of maps.
  template <class R, class M>
  auto LoadModule(R& record, M R::*field);

  // LoadModule and LoadModuleByID with every module taken as the interface
  // I, in the same shape; a module without it fails the load with
  // NotAModule, which the caller wraps like any load error.
  template <class I, class R, class M>
  auto LoadModuleAs(R& record, M R::*field);
  template <class I>
  Result<std::shared_ptr<I>> LoadModuleByIDAs(std::string_view id, std::string_view raw_json);

  // The app of that name, loading it with its defaults when the
  // configuration does not name it.
  Result<std::shared_ptr<Module>> App(std::string_view name);
  // Like App, but only when the app is running or configured; else an error
  // wrapping kModuleNotConfigured.
  Result<std::shared_ptr<Module>> AppIfConfigured(std::string_view name);

  // The logger of `mod`, or of the module being provisioned, or the default.
  orvak::Logger Logger(const Module* mod = nullptr) const;

  internal::filesystems::FileSystems& FileSystems() const;

  // The storage of the configuration; null for a Context made without one.
  std::shared_ptr<tolvane::Storage> Storage() const;

  // The metrics registry of this Context and all its copies; null for the
  // zero Context.
  std::shared_ptr<MetricsRegistry> GetMetricsRegistry() const;

  // The ancestry, outermost first, and its last module.
  std::vector<Module*> Modules() const { return ancestry_; }
  Module* CurrentModule() const { return ancestry_.empty() ? nullptr : ancestry_.back(); }

  // The configuration being loaded; null for a Context made without one.
  Config* cfg() const;
  bool IsZero() const { return shared_ == nullptr; }

 private:
  struct Scope;
  struct Shared;
  friend std::pair<Context, CancelCauseFunc> NewContextWithCause(const Context& parent);
  friend std::pair<Context, CancelCauseFunc> NewContextForConfig(const Context& parent, std::shared_ptr<Config> cfg);
  friend struct ContextAccess;
  friend class WeakContext;

  Result<std::shared_ptr<Module>> LoadInline(std::string_view ns, std::string_view inline_key, std::string_view raw);
  Result<std::map<std::string, std::shared_ptr<Module>>> LoadSomeMap(const context_internal::TagInfo& tag,
                                                                      const json::ModuleMap& m);

  std::shared_ptr<Scope> scope_;
  std::shared_ptr<Shared> shared_;
  std::vector<Module*> ancestry_;
};

// A Context held without keeping its configuration alive, for what a module
// keeps past provisioning: the configuration owns the module, so a Context
// inside it would form a cycle that is never freed. Lock gives the Context
// back while the configuration lives; after it, the scope alone
// (cancellation and values), like a Context made without a configuration.
class WeakContext {
 public:
  WeakContext() = default;
  explicit WeakContext(const Context& c);
  Context Lock() const;

 private:
  std::shared_ptr<Context::Scope> scope_;
  std::weak_ptr<Context::Shared> shared_;
  std::vector<Module*> ancestry_;
};

// A new Context under `parent` for the parent's Config, with its own
// module, cleanup and exit lists. Cancelling the parent cancels it too.
std::pair<Context, CancelCauseFunc> NewContextWithCause(const Context& parent);
std::pair<Context, CancelFunc> NewContext(const Context& parent);
// The same for a new configuration: the Context carries (and keeps alive) `cfg`.
std::pair<Context, CancelCauseFunc> NewContextForConfig(const Context& parent, std::shared_ptr<Config> cfg);

// The absolute, cleaned form of a path.
Result<std::string> FastAbs(std::string_view path);

// ---- JSON helpers of the module loader ----

// Decodes one JSON value into `target`, refusing unknown members; syntax
// errors are wrapped as "<error>, at offset N".
Error WrapSyntaxOffset(Error err);
template <class T>
Error StrictUnmarshalJSON(std::string_view data, T& target) {
  return WrapSyntaxOffset(json::Unmarshal(data, target));
}

// The module name held in member `key` of the raw object, and the object
// re-encoded without it.
Result<std::pair<std::string, std::string>> getModuleNameInline(std::string_view key, std::string_view raw);

// A JSON value printed as a record with field names: maps as map[k:v ...].
std::string FormatPlusV(const json::Value& v);
// The shortest decimal of a double in the %g style: exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1e-05").
std::string FormatG(double d);

// Modules that hold configuration implement UnmarshalJSON through this:
//   class Foo : public Module, public JSONModule<Foo> { ... JsonFields() ... };
// Modules without it accept only an empty object.
class ModuleJSON {
 public:
  virtual ~ModuleJSON() = default;
  virtual Error DecodeModuleJSON(std::string_view raw) = 0;
  // The module's configuration as JSON, for config adapters that build
  // modules and write them out.
  virtual Result<std::string> EncodeModuleJSON() const { return Fail(Error::New("module has no JSON encoding")); }
};
template <class T>
class JSONModule : public ModuleJSON {
 public:
  Error DecodeModuleJSON(std::string_view raw) override {
    return StrictUnmarshalJSON(raw, static_cast<T&>(*this));
  }
  Result<std::string> EncodeModuleJSON() const override { return json::Marshal(static_cast<const T&>(*this)); }
};

namespace context_internal {

TagInfo ParseFieldTag(const json::FieldBase* field, std::string_view field_name, std::string_view record_type);

template <class M>
struct IsModuleMapType : std::false_type {};
template <>
struct IsModuleMapType<json::ModuleMap> : std::true_type {};

template <class M>
struct Shape;  // unsupported shapes fail to compile
template <>
struct Shape<json::RawMessage> {
  using type = std::shared_ptr<Module>;
};
template <>
struct Shape<std::vector<json::RawMessage>> {
  using type = std::vector<std::shared_ptr<Module>>;
};
template <>
struct Shape<std::vector<std::vector<json::RawMessage>>> {
  using type = std::vector<std::vector<std::shared_ptr<Module>>>;
};
template <>
struct Shape<json::ModuleMap> {
  using type = std::map<std::string, std::shared_ptr<Module>>;
};
template <>
struct Shape<std::vector<json::ModuleMap>> {
  using type = std::vector<std::map<std::string, std::shared_ptr<Module>>>;
};

// The shape of LoadModule's result with each module taken as I.
template <class I, class T>
struct AsShape;
template <class I>
struct AsShape<I, std::shared_ptr<Module>> {
  using type = std::shared_ptr<I>;
};
template <class I, class T>
struct AsShape<I, std::vector<T>> {
  using type = std::vector<typename AsShape<I, T>::type>;
};
template <class I, class T>
struct AsShape<I, std::map<std::string, T>> {
  using type = std::map<std::string, typename AsShape<I, T>::type>;
};

template <class I>
Error CastShape(const std::shared_ptr<Module>& in, std::shared_ptr<I>& out);
template <class I, class T, class U>
Error CastShape(const std::vector<T>& in, std::vector<U>& out);
template <class I, class T, class U>
Error CastShape(const std::map<std::string, T>& in, std::map<std::string, U>& out);

template <class I>
Error CastShape(const std::shared_ptr<Module>& in, std::shared_ptr<I>& out) {
  auto r = ModuleAs<I>(in);
  if (!r) return r.error();
  out = std::move(*r);
  return {};
}
template <class I, class T, class U>
Error CastShape(const std::vector<T>& in, std::vector<U>& out) {
  out.resize(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (Error err = CastShape<I>(in[i], out[i])) return err;
  }
  return {};
}
template <class I, class T, class U>
Error CastShape(const std::map<std::string, T>& in, std::map<std::string, U>& out) {
  for (const auto& [key, v] : in) {
    if (Error err = CastShape<I>(v, out[key])) return err;
  }
  return {};
}

}  // namespace context_internal

template <class I, class R, class M>
auto Context::LoadModuleAs(R& record, M R::*field) {
  using Out = typename context_internal::AsShape<I, typename context_internal::Shape<M>::type>::type;
  auto loaded = LoadModule(record, field);
  if (!loaded) return Result<Out>(Fail(loaded.error()));
  Out out;
  if (Error err = context_internal::CastShape<I>(*loaded, out)) return Result<Out>(Fail(std::move(err)));
  return Result<Out>(std::move(out));
}

template <class I>
Result<std::shared_ptr<I>> Context::LoadModuleByIDAs(std::string_view id, std::string_view raw_json) {
  auto mod = LoadModuleByID(id, raw_json);
  if (!mod) return Fail(mod.error());
  return ModuleAs<I>(*mod);
}

// The loader, by shape. Programming errors (a missing field, bad metadata, a
// shape that needs an inline key) end the process.
template <class R, class M>
auto Context::LoadModule(R& record, M R::*field) {
  using Out = typename context_internal::Shape<M>::type;
  const json::FieldBase* f = R::JsonFields().FindMember(field);
  if (!f) Fatal(fmt::format("field does not exist in {}", typeid(R).name()));
  const context_internal::TagInfo tag = context_internal::ParseFieldTag(f, f->name(), typeid(R).name());
  M& raw = record.*field;
  Result<Out> result{Out{}};
  if constexpr (std::is_same_v<M, json::RawMessage>) {
    if (!tag.has_inline) Fatal("unable to determine module name without inline_key when type is not a ModuleMap");
    auto r = LoadInline(tag.ns, tag.inline_key, raw.bytes);
    if (!r) {
      result = Fail(r.error());
    } else {
      result = std::move(*r);
    }
  } else if constexpr (std::is_same_v<M, std::vector<json::RawMessage>>) {
    if (!tag.has_inline) Fatal("unable to determine module name without inline_key because type is not a ModuleMap");
    Out out;
    for (size_t i = 0; i < raw.size(); ++i) {
      auto r = LoadInline(tag.ns, tag.inline_key, raw[i].bytes);
      if (!r) {
        result = Fail(Wrapf(r.error(), "position {}: {}", i, r.error()));
        break;
      }
      out.push_back(std::move(*r));
    }
    if (result) result = std::move(out);
  } else if constexpr (std::is_same_v<M, std::vector<std::vector<json::RawMessage>>>) {
    if (!tag.has_inline) Fatal("unable to determine module name without inline_key because type is not a ModuleMap");
    Out out;
    for (const auto& inner : raw) {
      std::vector<std::shared_ptr<Module>> mods;
      for (size_t i = 0; i < inner.size(); ++i) {
        auto r = LoadInline(tag.ns, tag.inline_key, inner[i].bytes);
        if (!r) {
          result = Fail(Wrapf(r.error(), "position {}: {}", i, r.error()));
          break;
        }
        mods.push_back(std::move(*r));
      }
      if (!result) break;
      out.push_back(std::move(mods));
    }
    if (result) result = std::move(out);
  } else if constexpr (std::is_same_v<M, json::ModuleMap>) {
    auto r = LoadSomeMap(tag, raw);
    if (!r) {
      result = Fail(r.error());
    } else {
      result = std::move(*r);
    }
  } else if constexpr (std::is_same_v<M, std::vector<json::ModuleMap>>) {
    Out out;
    for (const auto& m : raw) {
      auto r = LoadSomeMap(tag, m);
      if (!r) {
        result = Fail(r.error());
        break;
      }
      out.push_back(std::move(*r));
    }
    if (result) result = std::move(out);
  }
  raw = M{};
  return result;
}

}  // namespace orvak
