/*
 * Implements a tree of scopes for cancellation and values, the state that copies of a Context
 * share, and the module loader on top of both. Cancelling marks a scope and its cancellable
 * descendants, wakes waiters and runs callbacks; the cancel function of a Context then also runs
 * its cleanup functions and the Cleanup of its modules. Loading goes from a raw JSON field through
 * LoadInline or LoadSomeMap to LoadModuleByID, which records each module it finishes in the shared
 * state, where cancelling finds it. Apps are also tracked in the Config, so that a second request
 * returns the same instance or the same error.
 */
#include "core/context.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "core/metrics.h"
#include "core/orvak.h"
#include "internal/filesystems/filesystems.h"
#include "platform/async/runtime.h"
#include "platform/base/stacktrace.h"
#include "platform/json/writer.h"

namespace orvak {

// A node of the cancellation tree. Value nodes only carry a value and defer
// cancellation to their parent.
struct Context::Scope {
  // Strong towards the parent while children are held weakly: a scope keeps its ancestors alive,
  // there is no ownership cycle, and a dropped child is not held by its parent.
  std::shared_ptr<Scope> parent;
  bool cancellable = false;

  std::string key;
  std::any value;

  // Guards cancelled, cause, waiters and children. It is mutable, like cv and waiters, because
  // const Context methods wait and register through a const Scope. The parent, key and value are
  // set before the scope is shared and are read without the lock.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  bool cancelled = false;
  Error cause;
  mutable std::vector<std::function<void()>> waiters;
  std::vector<std::weak_ptr<Scope>> children;

  // The nearest cancellable scope, this one included, or null when there is none up to the root.
  // Null means that the Context cannot be cancelled.
  const Scope* CancelNode() const {
    const Scope* s = this;
    while (s && !s->cancellable) s = s->parent.get();
    return s;
  }
  Scope* CancelNode() { return const_cast<Scope*>(static_cast<const Scope*>(this)->CancelNode()); }

  // The first call wins and later ones return at once, so the cause does not change. The lists are
  // moved out under mu and used after it is released, because a callback may call Done or
  // AfterDone on this same scope, which lock mu again. Descendants are cancelled before this
  // scope's own callbacks run.
  void Cancel(Error c) {
    std::vector<std::function<void()>> to_call;
    std::vector<std::shared_ptr<Scope>> kids;
    {
      std::lock_guard lock(mu);
      if (cancelled) return;
      cancelled = true;
      cause = c ? c : Error::Of(kCanceled);
      to_call.swap(waiters);
      for (auto& w : children) {
        // The shared pointer keeps the child alive until its Cancel below has run; expired
        // children are skipped.
        if (auto k = w.lock()) kids.push_back(std::move(k));
      }
      children.clear();
    }
    cv.notify_all();
    // Passes on c as given: when it is empty, each child fills in kCanceled for itself.
    for (auto& k : kids) k->Cancel(c);
    for (auto& f : to_call) f();
  }
};

struct Context::Shared {
  std::mutex mu;  // guards the lists: OnCancel may be called from any thread
  std::map<std::string, std::vector<std::shared_ptr<Module>>> module_instances;
  std::shared_ptr<Config> cfg;
  std::vector<std::function<void()>> cleanup_funcs;
  std::vector<std::function<void(const Context&)>> exit_funcs;
  std::shared_ptr<internal::filesystems::FileSystems> empty_fs;
  std::shared_ptr<MetricsRegistry> metrics_registry;
};

// What the core's lifecycle code needs beyond the public interface.
struct ContextAccess {
  static std::vector<std::function<void(const Context&)>> ExitFuncs(const Context& c) {
    if (!c.shared_) return {};
    std::lock_guard lock(c.shared_->mu);
    // A copy, so the caller can run the functions without holding the lock.
    return c.shared_->exit_funcs;
  }
};

std::vector<std::function<void(const Context&)>> ContextExitFuncs(const Context& c) {
  return ContextAccess::ExitFuncs(c);
}

Context::Context() = default;

bool Context::Done() const {
  const Scope* s = scope_ ? scope_->CancelNode() : nullptr;
  if (!s) return false;
  std::lock_guard lock(s->mu);
  return s->cancelled;
}

// Reports kCanceled whatever cause was given; the cause itself comes from Cause().
Error Context::Err() const { return Done() ? Error::Of(kCanceled) : Error(); }

Error Context::Cause() const {
  const Scope* s = scope_ ? scope_->CancelNode() : nullptr;
  if (!s) return Error();
  std::lock_guard lock(s->mu);
  return s->cancelled ? s->cause : Error();
}

bool Context::WaitFor(std::chrono::nanoseconds timeout) const {
  const Scope* s = scope_ ? scope_->CancelNode() : nullptr;
  if (!s) {
    // Never cancelled: just wait the time out.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    // The false predicate keeps a spurious wakeup from ending the wait early.
    cv.wait_for(lock, timeout, [] { return false; });
    return false;
  }
  std::unique_lock lock(s->mu);
  // The predicate is tested before the first wait, so a scope that is already cancelled returns
  // true at once.
  return s->cv.wait_for(lock, timeout, [s] { return s->cancelled; });
}

// The gate ties the task to this Context: cancelling runs the callback, which asks the gate to
// stop. If the Context is already cancelled, AfterDone does so before the task is even handed
// over. The logger is captured by value now, so a crash is logged under the module that is current
// at this point.
bool Context::Spawn(async::Task<void> task) const {
  auto gate = std::make_shared<async::Gate>();
  AfterDone([gate] { gate->RequestStop(); });
  return async::Spawn(gate, std::move(task), [log = Logger()](std::exception_ptr e) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      log.Error(fmt::format("background task crashed: {}\n{}", x.what(), StackTrace()));
    } catch (...) {
      log.Error(fmt::format("background task crashed\n{}", StackTrace()));
    }
  });
}

// The check and the push happen under one lock, so a concurrent Cancel either is seen here or
// finds f in waiters; f is not lost between the two. In a Context that cannot be cancelled, f is
// dropped without being called.
void Context::AfterDone(std::function<void()> f) const {
  const Scope* s = scope_ ? scope_->CancelNode() : nullptr;
  if (!s) return;
  {
    std::lock_guard lock(s->mu);
    if (!s->cancelled) {
      s->waiters.push_back(std::move(f));
      return;
    }
  }
  // Runs after the lock is released, so f may use this Context.
  f();
}

// An inner value hides an outer one with the same key. The pointer refers into the scope, so it
// holds only while some Context or scope keeps that scope alive.
const std::any* Context::Value(std::string_view key) const {
  for (const Scope* s = scope_.get(); s; s = s->parent.get()) {
    if (s->value.has_value() && s->key == key) return &s->value;
  }
  return nullptr;
}

Context Context::WithValue(std::string key, std::any value) const {
  Context c = *this;
  // Left non-cancellable, so CancelNode passes over it and the copy is cancelled together with the
  // original.
  auto s = std::make_shared<Scope>();
  s->parent = scope_;
  s->key = std::move(key);
  s->value = std::move(value);
  c.scope_ = std::move(s);
  return c;
}

WeakContext::WeakContext(const Context& c) : scope_(c.scope_), shared_(c.shared_), ancestry_(c.ancestry_) {}

Context WeakContext::Lock() const {
  Context c;
  c.scope_ = scope_;
  c.shared_ = shared_.lock();
  // The modules of the ancestry live only as long as the shared state.
  if (c.shared_) c.ancestry_ = ancestry_;
  return c;
}

void Context::OnCancel(std::function<void()> f) {
  // Without shared state there is no list to join, so the function is dropped.
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->cleanup_funcs.push_back(std::move(f));
}

void Context::OnExit(std::function<void(const Context&)> f) {
  if (!shared_) return;
  std::lock_guard lock(shared_->mu);
  shared_->exit_funcs.push_back(std::move(f));
}

Config* Context::cfg() const { return shared_ ? shared_->cfg.get() : nullptr; }

std::shared_ptr<MetricsRegistry> Context::GetMetricsRegistry() const {
  return shared_ ? shared_->metrics_registry : nullptr;
}

std::shared_ptr<tolvane::Storage> Context::Storage() const {
  Config* c = cfg();
  return c ? c->storage_in_use : nullptr;
}

internal::filesystems::FileSystems& Context::FileSystems() const {
  if (Config* c = cfg(); c && c->fileSystems) return *c->fileSystems;
  // Without a configuration: a fresh, empty map each time it is asked for
  // from a Context without one (kept alive by the shared state when there is one).
  if (shared_) {
    std::lock_guard lock(shared_->mu);
    if (!shared_->empty_fs) shared_->empty_fs = std::make_shared<internal::filesystems::FileSystemMap>();
    return *shared_->empty_fs;
  }
  // Keeps the map alive after the return. The next such call on this thread replaces it, so the
  // reference must not be held across calls.
  thread_local std::shared_ptr<internal::filesystems::FileSystems> tl;
  tl = std::make_shared<internal::filesystems::FileSystemMap>();
  return *tl;
}

orvak::Logger Context::Logger(const Module* mod) const {
  // No configuration (the command line's storage commands, tests): the
  // development logger, whatever the module.
  if (!cfg()) return DevelopmentLogger();
  const Module* m = mod ? mod : CurrentModule();
  if (!m) return Log();
  if (cfg()->logging) return cfg()->logging->Logger(*m);
  return Log().Named(m->OrvakModule().ID.str());
}

// Links the new scope under the nearest cancellable ancestor, since value scopes are not cancelled
// themselves. The check and the push share one lock, so the parent cannot be cancelled in between
// and miss the child. The new Context starts with an empty ancestry.
std::pair<Context, CancelCauseFunc> NewContextForConfig(const Context& parent, std::shared_ptr<Config> cfg) {
  Context c;
  auto scope = std::make_shared<Context::Scope>();
  scope->cancellable = true;
  scope->parent = parent.scope_;
  if (Context::Scope* p = parent.scope_ ? parent.scope_->CancelNode() : nullptr) {
    bool already = false;
    {
      std::lock_guard lock(p->mu);
      if (p->cancelled) {
        already = true;
      } else {
        p->children.push_back(scope);
      }
    }
    // Must come after the lock is released: Cause() locks the same mutex, which is not recursive.
    if (already) scope->Cancel(parent.Cause());
  }
  auto shared = std::make_shared<Context::Shared>();
  shared->cfg = std::move(cfg);
  shared->metrics_registry = std::make_shared<MetricsRegistry>();
  initMetrics(*shared->metrics_registry);
  c.scope_ = scope;
  c.shared_ = shared;

  // Weak, so that holding the cancel function keeps neither the scope nor the configuration alive.
  std::weak_ptr<Context::Scope> weak_scope = scope;
  std::weak_ptr<Context::Shared> weak_shared = shared;
  // The scope goes first, so that background work is told to stop before cleanup functions and
  // then modules release what they hold. Cancelling through a parent reaches only the scope; the
  // cleanups below belong to this function.
  CancelCauseFunc cancel = [weak_scope, weak_shared](Error cause) {
    if (auto s = weak_scope.lock()) s->Cancel(cause);
    auto sh = weak_shared.lock();
    if (!sh) return;
    std::vector<std::function<void()>> cleanups;
    std::map<std::string, std::vector<std::shared_ptr<Module>>> instances;
    {
      std::lock_guard lock(sh->mu);
      // Copied so that cleanups run without the lock, which OnCancel and module loading also take.
      // The copied pointers keep the modules alive meanwhile.
      cleanups = sh->cleanup_funcs;
      instances = sh->module_instances;
    }
    for (auto& f : cleanups) f();
    for (auto& [id, list] : instances) {
      for (auto& inst : list) {
        if (auto* cu = dynamic_cast<CleanerUpper*>(inst.get())) {
          // An error is logged and the remaining modules are still cleaned up. Modules go in order
          // of id, and within one id in the order they finished loading.
          if (Error err = cu->Cleanup()) {
            PlainLog(fmt::format("[ERROR] {} ({}): cleanup: {}", id, static_cast<const void*>(inst.get()), err));
          }
        }
      }
    }
  };
  return {std::move(c), std::move(cancel)};
}

std::pair<Context, CancelCauseFunc> NewContextWithCause(const Context& parent) {
  std::shared_ptr<Config> cfg = parent.shared_ ? parent.shared_->cfg : nullptr;
  return NewContextForConfig(parent, std::move(cfg));
}

std::pair<Context, CancelFunc> NewContext(const Context& parent) {
  auto [c, cancel] = NewContextWithCause(parent);
  // The empty error makes kCanceled the cause.
  return {std::move(c), [cancel] { cancel(Error()); }};
}

// Constructs, decodes, provisions and validates in that order. From provisioning on, a failure
// calls the module's Cleanup here, because Provision may have acquired something before it failed.
// Such a module does not enter module_instances, so the cancel function does not clean it up
// again. A decoding error returns before either app map is touched.
Result<std::shared_ptr<Module>> Context::LoadModuleByID(std::string_view id, std::string_view raw_json) {
  auto info = GetModule(id);
  if (!info) return Fail(Errorf("unknown module: {}", id));
  if (!info->New) return Fail(Errorf("module '{}' has no constructor", id));
  std::shared_ptr<Module> val(info->New());

  if (!raw_json.empty()) {
    // The literal null leaves no instance, as decoding null into a reference
    // does. Told from the text: a parse would hold a second tree of a large
    // configuration beside the decode's.
    const size_t first = raw_json.find_first_not_of(" \t\r\n");
    const size_t last = raw_json.find_last_not_of(" \t\r\n");
    // For " null " first is 1 and last is 4, so the four characters between them are compared.
    if (first != std::string_view::npos && raw_json.substr(first, last - first + 1) == "null") {
      val.reset();
    } else {
      Error err;
      if (auto* mj = dynamic_cast<ModuleJSON*>(val.get())) {
        err = mj->DecodeModuleJSON(raw_json);
      } else {
        // A module without configuration members accepts only an empty object.
        struct Empty {
          static const json::Record<Empty>& JsonFields() {
            static const json::Record<Empty> r{};
            return r;
          }
        } empty;
        err = StrictUnmarshalJSON(raw_json, empty);
      }
      if (err) return Fail(Wrapf(err, "decoding module config: {}: {}", id, err));
    }
  }
  if (!val) return Fail(Errorf("module value cannot be null"));

  Config* c = cfg();
  const std::string id_str(id);
  const bool is_app = dynamic_cast<orvak::App*>(val.get()) != nullptr;
  // Registered before Provision, so that a module loaded during it can ask for this app and get
  // this instance rather than start a second load. The app it gets may therefore not be fully
  // provisioned yet.
  if (is_app && c) c->running_apps[id_str] = val;
  auto record_failure = [&](const Error& err) {
    if (is_app && c) {
      // Moving the app to failed_apps makes later App calls return this error instead of loading
      // it again.
      c->running_apps.erase(id_str);
      c->failed_apps[id_str] = err;
    }
  };

  Context child = *this;
  // Only the copy given to Provision names this module as current; the caller's Context and
  // sibling loads keep their own ancestry.
  child.ancestry_.push_back(val.get());

  auto cleanup_after = [&](Error err) -> Error {
    if (auto* cu = dynamic_cast<CleanerUpper*>(val.get())) {
      // A cleanup error is added to the text, while the original error stays the one wrapped.
      if (Error cerr = cu->Cleanup()) err = Wrapf(err, "{}; additionally, cleanup: {}", err, cerr);
    }
    return err;
  };

  if (auto* p = dynamic_cast<Provisioner*>(val.get())) {
    if (Error err = p->Provision(child)) {
      err = cleanup_after(err);
      record_failure(err);
      return Fail(Wrapf(err, "provision {}: {}", id, err));
    }
  }
  if (auto* v = dynamic_cast<Validator*>(val.get())) {
    if (Error err = v->Validate()) {
      err = cleanup_after(err);
      record_failure(err);
      return Fail(Wrapf(err, "{}: invalid configuration: {}", id, err));
    }
  }
  if (shared_) {
    std::lock_guard lock(shared_->mu);
    // Reached only after success. Modules loaded inside Provision have already been added, ahead
    // of this one.
    shared_->module_instances[id_str].push_back(val);
  }
  if (is_app && c) {
    if (auto* em = dynamic_cast<EventEmitter*>(val.get())) c->eventEmitter = em;
  }
  return val;
}

Result<std::shared_ptr<Module>> Context::LoadInline(std::string_view ns, std::string_view inline_key,
                                                    std::string_view raw) {
  auto named = getModuleNameInline(inline_key, raw);
  if (!named) return Fail(named.error());
  // With ns "a.b" and name "c" the id is "a.b.c"; an empty namespace leaves just "c".
  const std::string id = ns.empty() ? named->first : fmt::format("{}.{}", ns, named->first);
  auto mod = LoadModuleByID(id, named->second);
  if (!mod) return Fail(Wrapf(mod.error(), "loading module '{}': {}", named->first, mod.error()));
  return mod;
}

// With an inline key the map keys are free labels and each object names its own module. Without
// one the key is the module name, so key "c" under namespace "a.b" loads "a.b.c". The first error
// ends the load; modules already loaded stay recorded in the shared state, to be cleaned up on
// cancel.
Result<std::map<std::string, std::shared_ptr<Module>>> Context::LoadSomeMap(const context_internal::TagInfo& tag,
                                                                             const json::ModuleMap& m) {
  std::map<std::string, std::shared_ptr<Module>> out;
  if (tag.has_inline) {
    for (const auto& [key, raw] : m) {
      auto mod = LoadInline(tag.ns, tag.inline_key, raw.bytes);
      if (!mod) return Fail(Wrapf(mod.error(), "key {}: {}", key, mod.error()));
      out[key] = std::move(*mod);
    }
    return out;
  }
  for (const auto& [key, raw] : m) {
    const std::string id = tag.ns.empty() ? key : fmt::format("{}.{}", tag.ns, key);
    auto mod = LoadModuleByID(id, raw.bytes);
    if (!mod) return Fail(Wrapf(mod.error(), "module name '{}': {}", key, mod.error()));
    out[key] = std::move(*mod);
  }
  return out;
}

// Looks at earlier failures first, then at running apps, and only then loads. When the
// configuration has no entry, raw stays empty, decoding is skipped and the app keeps the values
// its constructor gave it.
Result<std::shared_ptr<Module>> Context::App(std::string_view name) {
  Config* c = cfg();
  if (!c) Fatal("App requires a configuration");
  const std::string n(name);
  if (auto it = c->failed_apps.find(n); it != c->failed_apps.end()) {
    return Fail(Wrapf(it->second, "loading {} app module: {}", name, it->second));
  }
  if (auto it = c->running_apps.find(n); it != c->running_apps.end()) return it->second;
  std::string raw;
  bool had_raw = false;
  if (auto it = c->apps.find(n); it != c->apps.end()) {
    raw = it->second.bytes;
    had_raw = true;
  }
  auto mod = LoadModuleByID(name, raw);
  if (!mod) return Fail(Wrapf(mod.error(), "loading {} app module: {}", name, mod.error()));
  // Frees the raw JSON once it is decoded. Later requests are answered from running_apps.
  if (had_raw) c->apps[n] = json::RawMessage{};
  return mod;
}

Result<std::shared_ptr<Module>> Context::AppIfConfigured(std::string_view name) {
  Config* c = cfg();
  if (!c) {
    Error nc = Error::Of(kModuleNotConfigured);
    return Fail(Wrapf(nc, "app module {}: {}", name, nc));
  }
  const std::string n(name);
  if (auto it = c->failed_apps.find(n); it != c->failed_apps.end()) {
    return Fail(Wrapf(it->second, "loading {} app module: {}", name, it->second));
  }
  if (auto it = c->running_apps.find(n); it != c->running_apps.end()) return it->second;
  // An entry that is present but empty counts as not configured.
  if (auto it = c->apps.find(n); it != c->apps.end() && !it->second.empty()) return App(name);
  Error nc = Error::Of(kModuleNotConfigured);
  return Fail(Wrapf(nc, "app module {}: {}", name, nc));
}

// A relative path is taken from the current directory. Cleaning works on the text alone, so
// "/a/link/../b" becomes "/a/b" even if link is a symbolic link. The root keeps its single slash.
Result<std::string> FastAbs(std::string_view path) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
  if (ec) return Fail(Errorf("{}", ec.message()));
  std::string out = p.lexically_normal().string();
  // "." and "dir/." normalise with a trailing separator, which a cleaned
  // path never has.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

namespace context_internal {

TagInfo ParseFieldTag(const json::FieldBase* field, std::string_view field_name, std::string_view record_type) {
  auto parsed = ParseStructTag(field->tag());
  if (!parsed) Fatal(fmt::format("malformed tag on field {}: {}", field_name, parsed.error()));
  TagInfo t;
  auto ns = parsed->find("namespace");
  // The key must be present but may be empty, which is how a field names modules without a prefix.
  if (ns == parsed->end()) Fatal(fmt::format("missing 'namespace' key in struct tag on field {}", field_name));
  t.ns = ns->second;
  if (auto ik = parsed->find("inline_key"); ik != parsed->end()) {
    t.inline_key = ik->second;
    t.has_inline = true;
  }
  return t;
}

}  // namespace context_internal

// ---- JSON helpers ----

Error WrapSyntaxOffset(Error err) {
  if (!err) return err;
  // Kinds are compared by address, so each kind must be a single shared object.
  if (err.kind() == &json::kSyntaxError) {
    if (const auto* se = err.As<json::SyntaxError>()) return Wrapf(err, "{}, at offset {}", err, se->offset);
  }
  return err;
}

namespace {

// Members sorted by name; a later duplicate wins.
std::vector<const json::Value::Member*> SortedMembers(const json::Value& obj) {
  // The keys and pointers refer into obj, so the result is usable only while obj lives unchanged.
  std::map<std::string_view, const json::Value::Member*> m;
  for (const auto& mem : obj.object()) m[mem.first] = &mem;
  std::vector<const json::Value::Member*> out;
  for (auto& [k, p] : m) out.push_back(p);
  return out;
}

}  // namespace

std::string FormatG(double d) {
  // Zero is handled here to keep it out of the digit layout, with the sign bit preserving "-0".
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  // Shortest round-trip digits in scientific form, then lay them out.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  size_t e = sci.find('e');
  std::string mant = sci.substr(0, e);
  int exp = std::stoi(sci.substr(e + 1));
  bool neg = !mant.empty() && mant[0] == '-';
  if (neg) mant.erase(0, 1);
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits.push_back(c);
  }
  std::string out = neg ? "-" : "";
  // With the point after the first digit, exp says how far to move it. 1e6 has exp 6 and prints as
  // "1e+06"; the exponent gets at least two digits.
  if (exp < -4 || exp >= 6) {
    out += digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += fmt::format("e{}{:02d}", exp < 0 ? '-' : '+', exp < 0 ? -exp : exp);
    return out;
  }
  if (exp < 0) {
    // 0.00012 has digits "12" and exp -4, so three zeros follow "0.".
    out += "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
  } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
    // 1200 has digits "12" and exp 3, so two zeros fill it up to four places.
    out += digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0');
  } else {
    // 1234.5 has digits "12345" and exp 3, so the point goes after the fourth digit.
    out += digits.substr(0, static_cast<size_t>(exp) + 1) + "." + digits.substr(static_cast<size_t>(exp) + 1);
  }
  return out;
}

// Recurses through arrays and objects with members sorted, so equal values print alike:
// {"b":1,"a":[true,null]} gives map[a:[true <nil>] b:1]. Strings are printed without quotes.
std::string FormatPlusV(const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kNull: return "<nil>";
    case json::Kind::kBool: return v.AsBool() ? "true" : "false";
    case json::Kind::kNumber: return FormatG(v.AsNumber());
    case json::Kind::kString: return v.AsString();
    case json::Kind::kArray: {
      std::string out = "[";
      bool first = true;
      for (const auto& e : v.array()) {
        if (!first) out += ' ';
        first = false;
        out += FormatPlusV(e);
      }
      return out + "]";
    }
    case json::Kind::kObject: {
      std::string out = "map[";
      bool first = true;
      for (const auto* m : SortedMembers(v)) {
        if (!first) out += ' ';
        first = false;
        out += m->first + ":" + FormatPlusV(m->second);
      }
      return out + "]";
    }
  }
  return "";
}

// With key "kind", the object {"kind":"x","n":1} yields "x" and {"n":1}. The key has to be removed
// because the module's strict decoding would refuse it as an unknown member.
Result<std::pair<std::string, std::string>> getModuleNameInline(std::string_view key, std::string_view raw) {
  auto parsed = json::Parse(raw);
  if (!parsed) return Fail(parsed.error());
  json::Value obj = std::move(*parsed);
  if (!obj.is_object() && !obj.is_null()) {
    return Fail(Error::New(fmt::format("json: cannot unmarshal {} into a module object", json::KindName(obj.kind())),
                           &json::kTypeError));
  }
  // Null is treated as an empty object, so it fails below with the missing-name error rather than
  // a type error.
  if (obj.is_null()) obj = json::Value::Object();
  const json::Value* name = obj.Find(key);
  if (!name || !name->is_string() || name->AsString().empty()) {
    return Fail(Errorf("module name not specified with key '{}' in {}", key, FormatPlusV(obj)));
  }
  // Copied before Erase, because name points into obj.
  std::string module_name = name->AsString();
  obj.Erase(key);
  std::string out = json::Encode(obj);
  return std::make_pair(std::move(module_name), std::move(out));
}

}  // namespace orvak
