#include "modules/logging/append.h"

#include "core/replacer_log.h"

#include <cmath>

#include "core/clock.h"
#include "platform/json/writer.h"

namespace orvak::modules::logging {

const json::Record<AppendEncoder>& AppendEncoder::JsonFields() {
  static const json::Record<AppendEncoder> r{
      json::Field("wrap", &AppendEncoder::WrappedRaw, json::kOmitEmpty,
                  "namespace=orvak.logging.encoders inline_key=format"),
      json::Field("fields", &AppendEncoder::Fields, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo AppendEncoder::OrvakModule() const {
  return {"orvak.logging.encoders.append", [] { return std::make_unique<AppendEncoder>(); }};
}

Error AppendEncoder::Provision(Context& c) {
  // Only the process-wide placeholders: an entry has no request to ask.
  repl = NewReplacer();
  if (Error err = provisionWrapped(c)) return err;
  auto fields = std::make_shared<std::map<std::string, json::Value>>(Fields);
  for (auto& [k, v] : *fields) v.Detach();
  fields_ = std::move(fields);
  return {};
}

Error AppendEncoder::UnmarshalOrvakfile(Dispenser& d) {
  if (Error err = unmarshalName(d)) return err;
  auto fieldLine = [&]() -> Error {
    const std::string key = d.Val();
    if (!d.NextArg()) return d.ArgErr();
    const orvakconfig::orvakfile::ScalarValue v = d.ScalarVal();
    if (d.NextArg()) return d.ArgErr();
    json::Value jv;
    if (const auto* i = std::get_if<int64_t>(&v)) {
      jv = json::Value(*i);
    } else if (const auto* f = std::get_if<double>(&v)) {
      jv = json::Value(*f);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      jv = json::Value(*b);
    } else if (const auto* t = std::get_if<std::string>(&v)) {
      jv = json::Value(*t);
    }
    Fields[key] = std::move(jv);
    return {};
  };
  return unmarshalBlock(d, fieldLine);
}

std::unique_ptr<LogEncoder> AppendEncoder::Clone() const {
  auto c = std::make_unique<AppendEncoder>();
  c->fields_ = fields_;
  c->repl = repl;
  c->wrapped = wrapped ? std::shared_ptr<LogEncoder>(wrapped->Clone()) : nullptr;
  return c;
}

void AppendEncoder::AddFields(const std::vector<LogField>& fields) {
  if (wrapped) wrapped->AddFields(fields);
}

namespace {

// A string holding exactly one "{", at its start, and ending in "}".
bool IsPlaceholder(const std::string& s) {
  return s.size() >= 2 && s.front() == '{' && s.back() == '}' && s.find('{', 1) == std::string::npos;
}

std::string PlaceholderName(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return std::string(s);
}

LogField FromJSON(std::string key, const json::Value& v) {
  switch (v.kind()) {
    case json::Kind::kString:
      return String(std::move(key), v.AsString());
    case json::Kind::kBool:
      return Bool(std::move(key), v.AsBool());
    case json::Kind::kNumber: {
      const double d = v.AsNumber();
      const std::string text = v.number_text();
      const bool integral = !text.empty() && text.find_first_of(".eE") == std::string_view::npos;
      if (integral && std::abs(d) < 9.2e18) return Int(std::move(key), static_cast<int64_t>(std::llround(d)));
      return Float(std::move(key), d);
    }
    default:
      return RawJSON(std::move(key), json::Encode(v));
  }
}

}  // namespace

void AppendEncoder::appendConfigured(std::vector<LogField>& out) const {
  if (!fields_) return;
  for (const auto& [key, v] : *fields_) {
    if (v.is_string() && IsPlaceholder(v.AsString())) {
      auto [val, ok] = repl->Get(PlaceholderName(v.AsString()));
      out.push_back(ok ? ReplacerValueLogField(key, val) : RawJSON(key, "null"));
      continue;
    }
    out.push_back(FromJSON(key, v));
  }
}

void AppendEncoder::EncodeEntry(const LogEntry& entry, const std::vector<LogField>& fields, std::string& out) const {
  if (!wrapped) return;
  std::vector<LogField> all = fields;
  appendConfigured(all);
  wrapped->EncodeEntry(entry, all, out);
}

ModuleInfo MockCore::OrvakModule() const {
  return {"orvak.logging.cores.mock", [] { return std::make_unique<MockCore>(); }};
}

}  // namespace orvak::modules::logging
