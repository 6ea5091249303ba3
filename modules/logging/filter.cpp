#include "modules/logging/filter.h"

#include <mutex>

#include "modules/logging/append.h"
#include "modules/logging/encoders.h"

namespace orvak::modules::logging {

namespace {

// Loads one module named by `inline_key` inside `raw`, under `ns`.
Result<std::shared_ptr<Module>> LoadNamed(Context& ctx, std::string_view ns, std::string_view inline_key,
                                          std::string_view raw) {
  auto split = getModuleNameInline(inline_key, raw);
  if (!split) return Fail(split.error());
  return ctx.LoadModuleByID(fmt::format("{}.{}", ns, split->first), split->second);
}

}  // namespace

Error WrappingEncoder::provisionWrapped(Context& c) {
  ctx = c;
  if (!WrappedRaw.bytes.empty()) {
    auto mod = LoadNamed(c, "orvak.logging.encoders", "format", WrappedRaw.bytes);
    if (!mod) return Wrapf(mod.error(), "loading fallback encoder module: {}", mod.error());
    auto enc = std::dynamic_pointer_cast<LogEncoder>(*mod);
    if (!enc) return Errorf("loading fallback encoder module: module {} is not a log encoder", GetModuleID(*mod));
    wrapped = std::move(enc);
    WrappedRaw = {};
    return {};
  }
  auto def = std::make_shared<JSONEncoder>();
  if (Error err = def->Provision(c)) return Wrapf(err, "provisioning fallback encoder module: {}", err);
  wrapped = std::move(def);
  wrappedIsDefault = true;
  return {};
}

Error WrappingEncoder::ConfigureDefaultFormat(WriterOpener& wo) {
  if (wrappedIsDefault) {
    // The terminal test looks at standard error even for the stdout writer.
    if (IsWriterStandardStream(&wo) && StderrIsConsole()) {
      auto console = std::make_shared<ConsoleEncoder>();
      if (Error err = console->Provision(ctx)) return Wrapf(err, "provisioning fallback encoder module: {}", err);
      wrapped = std::move(console);
    }
    return {};
  }
  if (auto* inner = dynamic_cast<ConfiguresFormatterDefault*>(wrapped.get())) return inner->ConfigureDefaultFormat(wo);
  return {};
}

// ---- filter encoder ----

const json::Record<FilterEncoder>& FilterEncoder::JsonFields() {
  static const json::Record<FilterEncoder> r{
      json::Field("wrap", &FilterEncoder::WrappedRaw, json::kOmitEmpty,
                  "namespace=orvak.logging.encoders inline_key=format"),
      json::Field("fields", &FilterEncoder::FieldsRaw, json::kOmitEmpty,
                  "namespace=orvak.logging.encoders.filter inline_key=filter"),
  };
  return r;
}

ModuleInfo FilterEncoder::OrvakModule() const {
  return {"orvak.logging.encoders.filter", [] { return std::make_unique<FilterEncoder>(); }};
}

Error FilterEncoder::Provision(Context& c) {
  if (Error err = provisionWrapped(c)) return err;
  auto fields = std::make_shared<FilterMap>();
  for (const auto& [path, raw] : FieldsRaw) {
    auto mod = LoadNamed(c, "orvak.logging.encoders.filter", "filter", raw.bytes);
    if (!mod) return Wrapf(mod.error(), "loading log filter modules: {}", mod.error());
    auto filter = std::dynamic_pointer_cast<const LogFieldFilter>(*mod);
    if (!filter) {
      return Errorf("loading log filter modules: module {} is not a logging.LogFieldFilter", GetModuleID(*mod));
    }
    (*fields)[path] = std::move(filter);
  }
  FieldsRaw.clear();
  Fields = std::move(fields);
  return {};
}

std::unique_ptr<LogEncoder> FilterEncoder::Clone() const {
  auto c = std::make_unique<FilterEncoder>();
  c->Fields = Fields;
  c->wrapped = wrapped ? std::shared_ptr<LogEncoder>(wrapped->Clone()) : nullptr;
  return c;
}

void FilterEncoder::filterFields(const std::vector<LogField>& in, const std::string& prefix,
                                 std::vector<LogField>& out) const {
  out.reserve(out.size() + in.size());
  for (const LogField& f : in) {
    // A namespace nests what follows in the output but leaves paths alone.
    if (f.type == LogField::Type::kNamespace) {
      out.push_back(f);
      continue;
    }
    std::string path = prefix + f.key;
    if (auto it = Fields->find(path); it != Fields->end()) {
      // What the filter returns is written as it is, never filtered again.
      if (auto r = it->second->Filter(f)) out.push_back(std::move(*r));
      continue;
    }
    if (f.type == LogField::Type::kObject) {
      LogField obj;
      obj.key = f.key;
      obj.type = f.type;
      path.push_back('>');
      filterFields(f.fields, path, obj.fields);
      out.push_back(std::move(obj));
      continue;
    }
    out.push_back(f);
  }
}

void FilterEncoder::AddFields(const std::vector<LogField>& fields) {
  if (!wrapped) return;
  if (!Fields || Fields->empty()) return wrapped->AddFields(fields);
  std::vector<LogField> filtered;
  filterFields(fields, "", filtered);
  wrapped->AddFields(filtered);
}

void FilterEncoder::EncodeEntry(const LogEntry& entry, const std::vector<LogField>& fields, std::string& out) const {
  if (!wrapped) return;
  if (!Fields || Fields->empty()) return wrapped->EncodeEntry(entry, fields, out);
  std::vector<LogField> filtered;
  filterFields(fields, "", filtered);
  wrapped->EncodeEntry(entry, filtered, out);
}

void RegisterWrappingEncoders() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterFilters();
    RegisterModule<FilterEncoder>();
    RegisterModule<AppendEncoder>();
    RegisterModule<MockCore>();
  });
}

}  // namespace orvak::modules::logging
