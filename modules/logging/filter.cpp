/*
 * Builds encoders that sit in front of another encoder, and the filter encoder that drops or
 * rewrites fields on their way to it. Both configuration forms meet in JSON: parsing an Orvakfile
 * block fills WrappedRaw and FieldsRaw, and Provision turns these into a loaded encoder and a map
 * from field path to filter. ConfigureDefaultFormat then runs with the chosen writer and may swap
 * a default JSON encoder for a console one. After that, AddFields and EncodeEntry look up fields
 * by path and hand the result to the wrapped encoder.
 */
#include "modules/logging/filter.h"

#include <mutex>

#include "modules/logging/append.h"
#include "modules/logging/encoders.h"
#include "modules/logging/orvakfile_helpers.h"

namespace orvak::modules::logging {

namespace {

// Loads one module named by `inline_key` inside `raw`, under `ns`, as I.
template <class I>
Result<std::shared_ptr<I>> LoadNamed(Context& ctx, std::string_view ns, std::string_view inline_key,
                                     std::string_view raw) {
  auto split = getModuleNameInline(inline_key, raw);
  if (!split) return Fail(split.error());
  return ctx.LoadModuleByIDAs<I>(fmt::format("{}.{}", ns, split->first), split->second);
}

}  // namespace

Error WrappingEncoder::provisionWrapped(Context& c) {
  if (!WrappedRaw.bytes.empty()) {
    auto enc = LoadNamed<LogEncoder>(c, "orvak.logging.encoders", "format", WrappedRaw.bytes);
    if (!enc) return Wrapf(enc.error(), "loading fallback encoder module: {}", enc.error());
    wrapped = std::move(*enc);
    // The raw form is spent once loaded; another call would find it empty and take the default
    // branch below.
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
      // The console encoder reads nothing from its Context.
      auto console = std::make_shared<ConsoleEncoder>();
      Context none;
      if (Error err = console->Provision(none)) return Wrapf(err, "provisioning fallback encoder module: {}", err);
      wrapped = std::move(console);
    }
    return {};
  }
  // A named encoder may itself wrap a default one, so the question is passed inwards.
  if (auto* inner = dynamic_cast<ConfiguresFormatterDefault*>(wrapped.get())) return inner->ConfigureDefaultFormat(wo);
  return {};
}

Error WrappingEncoder::unmarshalName(Dispenser& d) {
  d.Next();
  if (d.NextArg()) return d.ArgErr();
  return {};
}

// The module is built and filled only to check its type and turn it back into JSON with its name
// under format; the instance that encodes is loaded from that JSON in provisionWrapped. A second
// wrap line replaces the first.
Error WrappingEncoder::unmarshalWrap(Dispenser& d) {
  if (!d.NextArg()) return d.ArgErr();
  const std::string name = d.Val();
  const std::string id = "orvak.logging.encoders." + name;
  auto um = orvakfile::UnmarshalModule(d, id);
  if (!um) return um.error();
  if (!dynamic_cast<const LogEncoder*>(um->get())) {
    return d.Errf("module {} ({}) is not a log encoder", id, TypeName(**um));
  }
  auto js = ModuleJSONWithName(**um, "format", name);
  if (!js) return d.WrapErr(js.error());
  WrappedRaw = json::RawMessage{std::move(*js)};
  return {};
}

Error WrappingEncoder::unmarshalBlock(Dispenser& d, const std::function<Error()>& line) {
  // The nesting level is taken before entering, so NextBlock stops at this block's end and not at
  // that of an inner one.
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    Error err;
    if (d.Val() == "wrap") {
      err = unmarshalWrap(d);
    } else if (d.Val() == "fields") {
      // Words here would silently become lines of the outer block.
      if (d.CountRemainingArgs() > 0) return d.ArgErr();
      // Inside fields the words wrap and fields have no special meaning, so log fields with those
      // names can be filtered here.
      for (int64_t inner = d.Nesting(); !err && d.NextBlock(inner);) err = line();
    } else {
      err = line();
    }
    if (err) return err;
  }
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
  // Filled aside and published as a pointer to const at the end, so clones can share the map and a
  // failed load leaves Fields as it was.
  auto fields = std::make_shared<FilterMap>();
  for (const auto& [path, raw] : FieldsRaw) {
    auto filter = LoadNamed<const LogFieldFilter>(c, "orvak.logging.encoders.filter", "filter", raw.bytes);
    if (!filter) return Wrapf(filter.error(), "loading log filter modules: {}", filter.error());
    (*fields)[path] = std::move(*filter);
  }
  FieldsRaw.clear();
  Fields = std::move(fields);
  return {};
}

// Filter lines end up in FieldsRaw, one filter per path. Repeated regexp lines for a path are the
// exception: they are collected and become one multi_regexp filter, so two regexp lines for uri
// give a single entry with two operations.
Error FilterEncoder::UnmarshalOrvakfile(Dispenser& d) {
  if (Error err = unmarshalName(d)) return err;
  // The regexp filters of each path, in the order written; merged at the end.
  struct Regexps {
    std::string first_json;
    std::vector<std::pair<std::string, std::string>> ops;
  };
  std::map<std::string, Regexps> regexps;
  auto filterLine = [&]() -> Error {
    const std::string path = d.Val();
    if (!d.NextArg()) return d.ArgErr();
    const std::string name = d.Val();
    const std::string id = "orvak.logging.encoders.filter." + name;
    auto um = orvakfile::UnmarshalModule(d, id);
    if (!um) return um.error();
    if (!dynamic_cast<const LogFieldFilter*>(um->get())) {
      return d.Errf("module {} ({}) is not a logging.LogFieldFilter", id, TypeName(**um));
    }
    auto js = ModuleJSONWithName(**um, "filter", name);
    if (!js) return d.WrapErr(js.error());
    if (const auto* re = dynamic_cast<const RegexpFilter*>(um->get())) {
      // FieldsRaw receives regexp filters only after the block is read, so a hit here is another
      // kind of filter; the test further down covers the opposite order.
      if (FieldsRaw.contains(path))
        return d.Errf("cannot mix regexp filters with other filter types for field {}", path);
      Regexps& r = regexps[path];
      if (r.ops.empty()) r.first_json = std::move(*js);
      r.ops.emplace_back(re->RawRegexp, re->Value);
      return {};
    }
    if (regexps.contains(path)) return d.Errf("cannot mix regexp filters with other filter types for field {}", path);
    if (FieldsRaw.contains(path)) {
      return d.Errf("field {} already has a filter; multiple non-regexp filters per field are not supported", path);
    }
    FieldsRaw[path] = json::RawMessage{std::move(*js)};
    return {};
  };
  if (Error err = unmarshalBlock(d, filterLine)) return err;
  for (auto& [path, r] : regexps) {
    if (r.ops.size() == 1) {
      FieldsRaw[path] = json::RawMessage{std::move(r.first_json)};
      continue;
    }
    MultiRegexpFilter multi;
    // Order matters: a later pattern runs on what the earlier ones produced.
    for (const auto& [pattern, value] : r.ops) {
      if (Error err = multi.AddOperation(pattern, value)) {
        return Wrapf(err, "adding regexp operation for field {}: {}", path, err);
      }
    }
    auto js = ModuleJSONWithName(multi, "filter", "multi_regexp");
    if (!js) return js.error();
    FieldsRaw[path] = json::RawMessage{std::move(*js)};
  }
  return {};
}

// The filter map is immutable and shared, while the wrapped encoder is cloned because AddFields
// changes it. wrappedIsDefault is not carried over, so ConfigureDefaultFormat belongs before
// cloning.
std::unique_ptr<LogEncoder> FilterEncoder::Clone() const {
  auto c = std::make_unique<FilterEncoder>();
  c->Fields = Fields;
  c->wrapped = wrapped ? std::shared_ptr<LogEncoder>(wrapped->Clone()) : nullptr;
  return c;
}

// Walks the fields in order, extending the path by > at an object: headers inside request is
// looked up as request>headers, and its members as request>headers>Accept and so on. A filter on
// an object takes the whole object, so filters on deeper paths are not consulted under it. An
// object whose members are all removed is still written, empty.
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

// Bound fields are filtered here, before the wrapped encoder gets them; EncodeEntry filters just
// the entry's own fields, so none passes twice.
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
