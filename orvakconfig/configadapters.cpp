#include "orvakconfig/configadapters.h"

#include <utility>

#include "core/modules.h"

namespace orvak::orvakconfig {

namespace {

// Written only while modules register at start-up, read afterwards.
std::map<std::string, std::shared_ptr<Adapter>, std::less<>>& Adapters() {
  static auto* adapters = new std::map<std::string, std::shared_ptr<Adapter>, std::less<>>();
  return *adapters;
}

// The module each registration adds, so that module listings show the
// adapters; adapting goes to the wrapped adapter.
class adapterModule final : public Module, public Adapter {
 public:
  adapterModule(std::string name, std::shared_ptr<Adapter> adapter)
      : name_(std::move(name)), adapter_(std::move(adapter)) {}

  AdaptResult Adapt(std::string_view body, AdapterOptions* options) override {
    return adapter_->Adapt(body, options);
  }

  ModuleInfo OrvakModule() const override {
    std::string name = name_;
    std::shared_ptr<Adapter> adapter = adapter_;
    return ModuleInfo{
        .ID = ModuleID("orvak.adapters." + name_),
        .New = [name, adapter]() -> std::unique_ptr<Module> { return std::make_unique<adapterModule>(name, adapter); },
    };
  }

 private:
  std::string name_;
  std::shared_ptr<Adapter> adapter_;
};

// Generic decoding keeps numbers as doubles: rewrite every number as the
// double it reads as, so the output shows that precision.
void NumbersAsDoubles(json::Value& root) {
  std::vector<json::Value*> stack{&root};
  while (!stack.empty()) {
    json::Value* v = stack.back();
    stack.pop_back();
    switch (v->kind()) {
      case json::Kind::kNumber:
        *v = json::Value(v->AsNumber());
        break;
      case json::Kind::kArray:
        for (json::Value& e : v->array()) stack.push_back(&e);
        break;
      case json::Kind::kObject:
        for (auto& [key, e] : v->object()) stack.push_back(&e);
        break;
      default:
        break;
    }
  }
}

}  // namespace

std::string Warning::String() const {
  std::string dir = Directive.empty() ? std::string() : fmt::format(" ({})", Directive);
  return fmt::format("{}:{}{}: {}", File, Line, dir, Message);
}

const json::Record<Warning>& Warning::JsonFields() {
  static const json::Record<Warning> r{
      json::Field("file", &Warning::File, json::kOmitEmpty),
      json::Field("line", &Warning::Line, json::kOmitEmpty),
      json::Field("directive", &Warning::Directive, json::kOmitEmpty),
      json::Field("message", &Warning::Message, json::kOmitEmpty),
  };
  return r;
}

void RegisterAdapter(std::string name, std::shared_ptr<Adapter> adapter) {
  auto& adapters = Adapters();
  if (adapters.contains(name)) Fatal(fmt::format("{}: already registered", name));
  adapters.emplace(name, adapter);
  RegisterModule(adapterModule(std::move(name), std::move(adapter)));
}

std::shared_ptr<Adapter> GetAdapter(std::string_view name) {
  const auto& adapters = Adapters();
  auto it = adapters.find(name);
  return it == adapters.end() ? nullptr : it->second;
}

namespace detail {

void AppendEncodeWarning(const Error& err, std::vector<Warning>* warnings) {
  if (warnings) warnings->push_back(Warning{.Message = err.message()});
}

json::RawMessage ModuleObjectFromEncoding(std::string_view encoded, std::string_view field_name,
                                          std::string_view field_val, std::vector<Warning>* warnings) {
  Result<json::Value> tree = json::ParseAll(encoded);
  if (!tree) {
    if (const auto* syntax = tree.error().As<json::SyntaxError>()) {
      AppendEncodeWarning(Errorf("{}, at offset {}", tree.error(), syntax->offset), warnings);
    } else {
      AppendEncodeWarning(tree.error(), warnings);
    }
    return {};
  }
  // Only an object decodes into a map; let the decoder word the mismatch.
  std::map<std::string, json::Value> members;
  if (Error err = json::Decode(*tree, members)) {
    AppendEncodeWarning(err, warnings);
    return {};
  }
  json::Value obj = std::move(*tree);
  obj.Detach();
  NumbersAsDoubles(obj);
  obj.Set(field_name, json::Value(field_val));
  json::Writer w;
  json::Encode(w, obj);  // members sorted by name, a later duplicate winning
  if (!w.ok()) {
    AppendEncodeWarning(w.error(), warnings);
    return {};
  }
  return json::RawMessage{w.Take()};
}

}  // namespace detail

}  // namespace orvak::orvakconfig
