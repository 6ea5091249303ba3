/*
 * Evaluates CEL expressions as request matchers and makes other HTTP matchers callable inside
 * them. Provision rewrites brace placeholders into ph calls, collects macros, functions and
 * planner hooks from the registered matcher modules, and compiles the text into a program;
 * MatchWithError runs that program with a celHTTPRequest bound to the name req. A matcher call
 * passes through a macro, which checks its arguments and adds req, and then a function that builds
 * the real matcher. CELMatcherDecorator moves that building to planning time when the data is
 * constant.
 */
#include "modules/orvakhttp/matcher_expression.h"

#include <typeinfo>

#include <fmt/format.h>
#include <re2/re2.h>

#include "modules/orvakhttp/ip_matchers.h"
#include "modules/orvakhttp/replacer.h"
#include "modules/orvakhttp/vars.h"
#include "modules/orvakhttp/vars_handler.h"
#include "platform/cel/stdlib_util.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp {

using orvakconfig::orvakfile::Dispenser;

// ---- request wrapper and value conversion ----

cel::Value celHTTPRequest::ConvertToType(std::string_view) const { return cel::Value::Error("not implemented"); }

// Two wrappers are equal when they point at the same request object; the contents are not
// compared. Comparing with something that is no request gives an error value rather than false,
// and an error on the other side is passed through.
cel::Value celHTTPRequest::Equal(const cel::Value& other) const {
  if (other.IsError()) return other;
  if (other.kind() == cel::Value::kObject) {
    if (const auto* o = dynamic_cast<const celHTTPRequest*>(other.AsObject().get())) return cel::Value::Bool(o->r_ == r_);
  }
  return cel::Value::Error(fmt::format("{} is not comparable type", other.DebugString()));
}

cel::Value celHTTPRequest::AsValue() const {
  // Aliasing pointer without ownership: the wrapper outlives the evaluation.
  return cel::Value::ObjectOf(std::shared_ptr<const cel::Object>(std::shared_ptr<void>(), this));
}

std::optional<cel::Value> celHTTPRequest::ResolveName(std::string_view name) const {
  if (name == "req") return AsValue();
  return std::nullopt;
}

// Picks the CEL type for each type a ReplacerValue can hold at compile time. The last branch takes
// whatever is left and iterates it as key and value strings, so a new alternative that is not such
// a map needs its own branch above it.
cel::Value celTypeAdapter::NativeToValue(const ReplacerValue& v) const {
  return std::visit(
      [](const auto& x) -> cel::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) return cel::Value::Null();
        else if constexpr (std::is_same_v<T, std::string>) return cel::Value::String(x);
        else if constexpr (std::is_same_v<T, bool>) return cel::Value::Bool(x);
        else if constexpr (std::is_same_v<T, int> || std::is_same_v<T, long> || std::is_same_v<T, long long>)
          return cel::Value::Int(x);
        else if constexpr (std::is_same_v<T, unsigned> || std::is_same_v<T, unsigned long> ||
                           std::is_same_v<T, unsigned long long>)
          return cel::Value::Uint(x);
        else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) return cel::Value::Double(x);
        else if constexpr (std::is_same_v<T, Byte>) return cel::Value::Uint(x.value);
        else if constexpr (std::is_same_v<T, std::vector<uint8_t>>) return cel::Value::BytesOf(std::string(x.begin(), x.end()));
        else if constexpr (std::is_same_v<T, std::u32string>) return cel::Value::String(cel::EncodeUtf8(x));
        else if constexpr (std::is_same_v<T, Error>) return cel::Value::Error(x);
        else if constexpr (std::is_same_v<T, Time>) {
          return cel::Value::TimestampOf(
              std::chrono::duration_cast<std::chrono::nanoseconds>(x.wall.time_since_epoch()).count());
        } else if constexpr (std::is_same_v<T, std::shared_ptr<const Stringer>>) {
          return x ? cel::Value::String(x->String()) : cel::Value::Null();
        } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
          cel::ValueList l;
          for (const auto& s : x) l.push_back(cel::Value::String(s));
          return cel::Value::List(std::move(l));
        } else {
          cel::ValueMap m;
          for (const auto& [k, s] : x) m.entries.emplace_back(cel::Value::String(k), cel::Value::String(s));
          return cel::Value::Map(std::move(m));
        }
      },
      v.rep());
}

// ---- syntax tests of the macro expanders ----

bool isCELStringLiteral(const cel::Expr& e) {
  return e.kind == cel::Expr::kConst && e.constant.kind() == cel::Value::kString;
}
bool isCELOrvakPlaceholderCall(const cel::Expr& e) { return e.kind == cel::Expr::kCall && e.name == "ph"; }
// CEL names the binary plus operator _+_. Both sides are tested through isCELStringExpr, which
// calls back here, so a chain such as "/a" + {http.request.host} + "/b" is accepted, whereas one
// operand of another kind rejects the whole.
bool isCELConcatCall(const cel::Expr& e) {
  if (e.kind != cel::Expr::kCall || e.target || e.name != "_+_") return false;
  for (const auto& a : e.args) if (!isCELStringExpr(*a)) return false;
  return true;
}
bool isCELStringExpr(const cel::Expr& e) { return isCELStringLiteral(e) || isCELOrvakPlaceholderCall(e) || isCELConcatCall(e); }
bool isCELStringListLiteral(const cel::Expr& e) {
  if (e.kind != cel::Expr::kList) return false;
  for (const auto& a : e.args) if (!isCELStringExpr(*a)) return false;
  return true;
}

// ---- the bridge ----

matcherCELLibrary NewMatcherCELLibrary(std::vector<cel::EnvOption> envOptions,
                                       std::vector<cel::ProgramOption> programOptions) {
  return matcherCELLibrary{std::move(envOptions), std::move(programOptions)};
}

namespace {

using cel::ExprPtr;
using cel::MacroError;
using cel::MacroExpander;
using Expanded = std::expected<ExprPtr, MacroError>;

// Turns path("/a", "/b") into path_match_request_list(req, ["/a", "/b"]). The arguments are
// gathered in one list whatever their number, so the matchers with two or three strings receive a
// list too. Only the syntax is tested: a ph call is accepted although its value is not known until
// a request comes.
MacroExpander StringListExpander(std::string fn) {
  return [fn](cel::MacroHelper& h, ExprPtr, std::vector<ExprPtr>& args) -> Expanded {
    if (args.empty()) return std::unexpected(MacroError{"matcher requires at least one argument", nullptr});
    for (const auto& a : args) {
      if (!isCELStringExpr(*a)) return std::unexpected(MacroError{"matcher arguments must be string constants", a});
    }
    return h.NewCall(fn, {h.NewIdent("req"), h.NewList(args)});
  };
}

MacroExpander StringExpander(std::string fn) {
  return [fn](cel::MacroHelper& h, ExprPtr, std::vector<ExprPtr>& args) -> Expanded {
    if (args.size() != 1) return std::unexpected(MacroError{"matcher requires one argument", nullptr});
    if (!isCELStringExpr(*args[0])) return std::unexpected(MacroError{"matcher argument must be a string literal", args[0]});
    return h.NewCall(fn, {h.NewIdent("req"), args[0]});
  };
}

// Accepts a map literal whose keys are string expressions and whose values are string expressions
// or lists of them, for example header({"Accept": ["a", "b"]}). A variable or a computed map is
// refused while the macro is expanded, with the offending node attached to the error.
MacroExpander MapExpander(std::string fn) {
  return [fn](cel::MacroHelper& h, ExprPtr, std::vector<ExprPtr>& args) -> Expanded {
    if (args.size() != 1) return std::unexpected(MacroError{"matcher requires a map literal argument", nullptr});
    const ExprPtr& a = args[0];
    if (a->kind == cel::Expr::kMap) {
      for (const auto& en : a->entries) {
        if (!isCELStringExpr(*en.key)) return std::unexpected(MacroError{"matcher map keys must be string literals", en.key});
        if (!isCELStringExpr(*en.value) && !isCELStringListLiteral(*en.value)) {
          return std::unexpected(MacroError{"matcher map values must be string or list literals", en.value});
        }
      }
      return h.NewCall(fn, {h.NewIdent("req"), a});
    }
    if (a->kind == cel::Expr::kStruct) {
      return std::unexpected(MacroError{fmt::format("matcher input must be a map literal, not a {}", a->name), a});
    }
    return std::unexpected(MacroError{"matcher requires a map literal argument", a});
  };
}

// Builds a matcher from the data and runs it once. A failure to build goes into factory_err with a
// meaningless false as the result, so the caller has to test factory_err first; a failure while
// matching comes back in the Result. The variant must hold a factory, since std::get throws on the
// empty alternative.
Result<bool> RunMatcher(const CELMatcherFac& fac, const cel::Value& data, const http::Request& r, Error& factory_err) {
  if (const auto* f = std::get_if<CELMatcherWithErrorFactory>(&fac)) {
    auto m = (*f)(data);
    if (!m) {
      factory_err = m.error();
      return false;
    }
    return (*m)->MatchWithError(r);
  }
  const auto& f = std::get<CELMatcherFactory>(fac);
  auto m = f(data);
  if (!m) {
    factory_err = m.error();
    return false;
  }
  // A matcher that can report errors is asked through that interface, so that a failure is not
  // flattened to false.
  if (const auto* we = dynamic_cast<const RequestMatcherWithError*>(m->get())) return we->MatchWithError(r);
  return (*m)->Match(r);
}

const celHTTPRequest* RequestOf(const cel::Value& v) {
  if (v.kind() != cel::Value::kObject) return nullptr;
  return dynamic_cast<const celHTTPRequest*>(v.AsObject().get());
}

std::string FacTypeName(const CELMatcherFac&) { return "<nil>"; }

}  // namespace

// The slower path: the matcher is built anew on each call, which is needed when its data depends
// on the request, as in path({http.request.uri.path}). Calls on constant data are replaced by
// CELMatcherDecorator instead.
cel::FunctionImpl CELMatcherRuntimeFunction(const std::string&, CELMatcherFac fac) {
  return [fac](std::span<const cel::Value> args) -> cel::Value {
    if (std::holds_alternative<std::monostate>(fac)) {
      return cel::Value::Error(fmt::format("CELMatcherRuntimeFunction invalid matcher factory: {}", FacTypeName(fac)));
    }
    const celHTTPRequest* req = RequestOf(args[0]);
    if (!req) return cel::NoSuchOverload("matcher");
    Error ferr;
    auto ok = RunMatcher(fac, args[1], *req->Request(), ferr);
    if (ferr) return cel::Value::Error(ferr);
    if (!ok) return cel::Value::Error(ok.error());
    return cel::Value::Bool(*ok);
  };
}

// Replaces a call on constant data by one that holds a finished matcher. For a constant argument
// the factory runs once during planning, the new node keeps only the req argument, and an
// evaluation just matches. A factory error stops planning, so Provision reports a bad constant
// before any request is matched. Nodes that are no call, belong to another function or have data
// that varies are returned unchanged.
cel::Decorator CELMatcherDecorator(const std::string& funcName, CELMatcherFac fac) {
  return [funcName, fac](cel::NodePtr n) -> Result<cel::NodePtr> {
    if (n->kind() != cel::Node::kCall) return n;
    const auto& call = static_cast<const cel::CallNode&>(*n);
    // CELMatcherImpl registers the overload under the function's own name, which is what makes
    // this comparison work.
    if (call.overload_id != funcName) return n;
    // The macros write req here themselves, but the function can also be called directly by its
    // own name with another first argument.
    if (call.args.size() != 2 || call.args[0]->kind() != cel::Node::kIdent ||
        static_cast<const cel::IdentNode&>(*call.args[0]).name != "req") {
      return Fail(Error::New("missing 'req' argument"));
    }
    if (call.args[1]->kind() != cel::Node::kConst) return n;
    const cel::Value& data = static_cast<const cel::ConstNode&>(*call.args[1]).value;
    cel::FunctionImpl impl;
    if (const auto* f = std::get_if<CELMatcherWithErrorFactory>(&fac)) {
      auto m = (*f)(data);
      if (!m) return Fail(m.error());
      std::shared_ptr<const RequestMatcherWithError> built = *m;
      // The closure shares ownership of the matcher, which so lives as long as the planned
      // program, and the same const object serves all evaluations of this node.
      impl = [built](std::span<const cel::Value> args) -> cel::Value {
        const celHTTPRequest* req = RequestOf(args[0]);
        if (!req) return cel::NoSuchOverload("matcher");
        auto ok = built->MatchWithError(*req->Request());
        return ok ? cel::Value::Bool(*ok) : cel::Value::Error(ok.error());
      };
    } else if (const auto* f2 = std::get_if<CELMatcherFactory>(&fac)) {
      auto m = (*f2)(data);
      if (!m) return Fail(m.error());
      std::shared_ptr<const RequestMatcher> built = *m;
      // Cast once while planning. The raw pointer refers into built, which the closure keeps alive
      // beside it.
      const auto* with_error = dynamic_cast<const RequestMatcherWithError*>(built.get());
      impl = [built, with_error](std::span<const cel::Value> args) -> cel::Value {
        const celHTTPRequest* req = RequestOf(args[0]);
        if (!req) return cel::NoSuchOverload("matcher");
        if (with_error) {
          auto ok = with_error->MatchWithError(*req->Request());
          return ok ? cel::Value::Bool(*ok) : cel::Value::Error(ok.error());
        }
        return cel::Value::Bool(built->Match(*req->Request()));
      };
    } else {
      return Fail(Error::New(fmt::format(
          "invalid matcher factory, must be CELMatcherFactory or CELMatcherWithErrorFactory: {}", FacTypeName(fac))));
    }
    // The "_opt" name differs from funcName, so this decorator would leave the new node alone if
    // it met it again.
    return cel::NodePtr(std::make_shared<cel::CallNode>(n->id(), call.function, funcName + "_opt",
                                                        std::vector<cel::NodePtr>{call.args[0]}, std::move(impl)));
  };
}

// Bundles what one matcher needs inside expressions: a macro under the public name, the typed
// function it expands to, and the decorator. The data types choose the macro: a single
// list(string) takes one or more arguments, a single string or map(string, dyn) takes exactly one,
// and two or three strings take just that many. Other combinations fail.
Result<matcherCELLibrary> CELMatcherImpl(const std::string& macroName, const std::string& funcName,
                                         const std::vector<cel::TypePtr>& dataTypes, CELMatcherFac fac) {
  cel::Macro macro;
  cel::TypePtr data_type;
  auto is_string = [](const cel::TypePtr& t) { return t->kind == cel::Type::kString; };
  if (dataTypes.size() == 1) {
    const std::string t = dataTypes[0]->String();
    data_type = dataTypes[0];
    if (t == "list(string)") macro = cel::GlobalVarArgMacro(macroName, StringListExpander(funcName));
    else if (t == "string") macro = cel::GlobalMacro(macroName, 1, StringExpander(funcName));
    else if (t == "map(string, dyn)") macro = cel::GlobalMacro(macroName, 1, MapExpander(funcName));
    else return Fail(Error::New(fmt::format("unsupported matcher data type: {}", t)));
  } else if (dataTypes.size() == 2) {
    if (!is_string(dataTypes[0]) || !is_string(dataTypes[1])) {
      return Fail(Error::New(
          fmt::format("unsupported matcher data type: {}, {}", dataTypes[0]->String(), dataTypes[1]->String())));
    }
    // Each string is a separate macro argument but reaches the function in one list, hence the
    // list type below. The fixed count lets one macro name be registered twice, as path_regexp is
    // for one and for two arguments.
    macro = cel::GlobalMacro(macroName, 2, StringListExpander(funcName));
    data_type = cel::ListType(cel::StringType());
  } else if (dataTypes.size() == 3) {
    if (!is_string(dataTypes[0]) || !is_string(dataTypes[1]) || !is_string(dataTypes[2])) {
      return Fail(Error::New(fmt::format("unsupported matcher data type: {}, {}, {}", dataTypes[0]->String(),
                                         dataTypes[1]->String(), dataTypes[2]->String())));
    }
    macro = cel::GlobalMacro(macroName, 3, StringListExpander(funcName));
    data_type = cel::ListType(cel::StringType());
  } else {
    return Fail(Error::New("unsupported matcher data type"));
  }
  cel::FunctionImpl runtime = CELMatcherRuntimeFunction(funcName, fac);
  std::vector<cel::EnvOption> env{
      [macro](cel::Env& e) -> Error {
        e.AddMacro(macro);
        return {};
      },
      [funcName, data_type, runtime](cel::Env& e) -> Error {
        return e.AddFunction(cel::FunctionDecl{
            funcName,
            {cel::GlobalOverload(funcName, {cel::ObjectType("http.Request"), data_type}, cel::BoolType(), runtime)}});
      },
  };
  cel::Decorator dec = CELMatcherDecorator(funcName, fac);
  std::vector<cel::ProgramOption> prg{[dec](cel::PlanOptions& o) { o.decorators.push_back(dec); }};
  return NewMatcherCELLibrary(std::move(env), std::move(prg));
}

// Gives each key a list of strings: {"a": "x", "b": ["y", "z"]} becomes a with [x] and b with [y,
// z]. An empty list keeps its key with no values. Data from placeholders can have other types at
// run time, so keys, values and list elements are checked one by one.
Result<std::map<std::string, std::vector<std::string>>> CELValueToMapStrList(const cel::Value& data) {
  if (data.kind() != cel::Value::kMap) {
    return Fail(Error::New(fmt::format("unsupported value type in matcher input: {}", data.TypeName())));
  }
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& [k, v] : data.AsMap().entries) {
    if (k.kind() != cel::Value::kString) {
      return Fail(Error::New(fmt::format("unsupported map key type in header match: {}", k.TypeName())));
    }
    std::vector<std::string> vals;
    if (v.kind() == cel::Value::kString) {
      vals.push_back(v.AsString());
    } else if (v.kind() == cel::Value::kList) {
      for (const auto& e : v.AsList()) {
        if (e.kind() != cel::Value::kString) {
          return Fail(Error::New(fmt::format("unsupported element type in matcher input list: {}", e.TypeName())));
        }
        vals.push_back(e.AsString());
      }
    } else {
      return Fail(Error::New(fmt::format("unsupported value type in matcher input: {}", v.TypeName())));
    }
    out[k.AsString()] = std::move(vals);
  }
  return out;
}

// ---- libraries of the built-in matchers ----

namespace {

// A single string counts as a list of one, which is how path_regexp with one argument arrives. A
// list element that is no string is an error, for example the null that an unknown placeholder
// gives.
Result<std::vector<std::string>> Strings(const cel::Value& v) {
  std::vector<std::string> out;
  if (v.kind() == cel::Value::kString) return std::vector<std::string>{v.AsString()};
  if (v.kind() != cel::Value::kList) return Fail(Error::New(fmt::format("unsupported value type in matcher input: {}", v.TypeName())));
  for (const auto& e : v.AsList()) {
    if (e.kind() != cel::Value::kString) {
      return Fail(Error::New(fmt::format("unsupported element type in matcher input list: {}", e.TypeName())));
    }
    out.push_back(e.AsString());
  }
  return out;
}

// Provisions and validates a matcher built from expression data.
template <class M>
Result<std::shared_ptr<const RequestMatcherWithError>> Ready(std::shared_ptr<M> m, Context& ctx) {
  // Provision comes before Validate, and either is skipped for a type that does not implement it.
  // Afterwards the matcher is handed out as const.
  if (auto* p = dynamic_cast<Provisioner*>(m.get())) {
    if (Error err = p->Provision(ctx)) return Fail(err);
  }
  if (auto* v = dynamic_cast<Validator*>(m.get())) {
    if (Error err = v->Validate()) return Fail(err);
  }
  return std::shared_ptr<const RequestMatcherWithError>(std::move(m));
}

using Builder = std::function<Result<std::shared_ptr<const RequestMatcherWithError>>(const cel::Value&, Context&)>;

Result<matcherCELLibrary> Impl(Context& ctx, const std::string& macro, const std::string& fn,
                               std::vector<cel::TypePtr> types, Builder build) {
  // The program holding this factory belongs to the configuration.
  WeakContext weak(ctx);
  // Locked for each build rather than once, since data that varies makes the factory run during
  // requests too.
  CELMatcherWithErrorFactory fac = [weak, build](const cel::Value& data) {
    Context c = weak.Lock();
    return build(data, c);
  };
  return CELMatcherImpl(macro, fn, types, fac);
}

// IP matchers keep their texts in the ranges member; the other types are themselves lists and take
// the strings through assign.
template <class M>
Builder ListOf() {
  return [](const cel::Value& data, Context& ctx) -> Result<std::shared_ptr<const RequestMatcherWithError>> {
    auto s = Strings(data);
    if (!s) return Fail(s.error());
    auto m = std::make_shared<M>();
    if constexpr (std::is_base_of_v<ipMatcher, M>) m->ranges = std::move(*s);
    else m->assign(s->begin(), s->end());
    return Ready(m, ctx);
  };
}

template <class M>
Builder MapOf() {
  return [](const cel::Value& data, Context& ctx) -> Result<std::shared_ptr<const RequestMatcherWithError>> {
    auto mp = CELValueToMapStrList(data);
    if (!mp) return Fail(mp.error());
    auto m = std::make_shared<M>();
    for (auto& [k, v] : *mp) (*m)[k] = std::move(v);
    return Ready(m, ctx);
  };
}

// (field, pattern) or (name, field, pattern); without a name, the matcher's.
template <class M>
Builder RegexpOf() {
  return [](const cel::Value& data, Context& ctx) -> Result<std::shared_ptr<const RequestMatcherWithError>> {
    auto s = Strings(data);
    if (!s) return Fail(s.error());
    auto m = std::make_shared<M>();
    MatchRegexp re;
    std::string key;
    // header_regexp("id", "X-Id", "[0-9]+") gives the name id, the field X-Id and the pattern;
    // with two strings the first is the field.
    if (s->size() == 3) {
      re.name = (*s)[0];
      key = (*s)[1];
      re.pattern = (*s)[2];
    } else if (s->size() == 2) {
      key = (*s)[0];
      re.pattern = (*s)[1];
      // Environment stores the expression's own Name under this key. The type test keeps any_cast
      // from throwing on a value of another type.
      if (const std::any* v = ctx.Value("matcher_name"); v && v->type() == typeid(std::string)) re.name = std::any_cast<std::string>(*v);
    } else {
      return Fail(Error::New("matcher requires two or three arguments"));
    }
    (*m)[key] = std::move(re);
    return Ready(m, ctx);
  };
}

Builder PathRegexp() {
  return [](const cel::Value& data, Context& ctx) -> Result<std::shared_ptr<const RequestMatcherWithError>> {
    auto s = Strings(data);
    if (!s) return Fail(s.error());
    auto m = std::make_shared<MatchPathRE>();
    if (s->size() == 2) {
      m->name = (*s)[0];
      m->pattern = (*s)[1];
    } else if (s->size() != 1) {
      // Only a direct call of the function can bring another count.
      return Fail(Error::New("matcher requires one or two arguments"));
    } else {
      m->pattern = (*s)[0];
      if (const std::any* v = ctx.Value("matcher_name"); v && v->type() == typeid(std::string)) m->name = std::any_cast<std::string>(*v);
    }
    return Ready(m, ctx);
  };
}

Builder HeaderOf() {
  return [](const cel::Value& data, Context& ctx) -> Result<std::shared_ptr<const RequestMatcherWithError>> {
    auto mp = CELValueToMapStrList(data);
    if (!mp) return Fail(mp.error());
    auto m = std::make_shared<MatchHeader>();
    for (auto& [k, v] : *mp) (*m)[k] = std::move(v);
    return Ready(m, ctx);
  };
}

Builder Protocol() {
  return [](const cel::Value& data, Context& ctx) -> Result<std::shared_ptr<const RequestMatcherWithError>> {
    if (data.kind() != cel::Value::kString) return Fail(Error::New("protocol must be a string"));
    return Ready(std::make_shared<MatchProtocol>(data.AsString()), ctx);
  };
}

Result<matcherCELLibrary> Join(std::vector<Result<matcherCELLibrary>> parts) {
  matcherCELLibrary out;
  for (auto& p : parts) {
    if (!p) return Fail(p.error());
    out.envOptions.insert(out.envOptions.end(), p->envOptions.begin(), p->envOptions.end());
    out.programOptions.insert(out.programOptions.end(), p->programOptions.begin(), p->programOptions.end());
  }
  return out;
}

// The libraries of this package's matchers, by module ID.
Result<matcherCELLibrary> BuiltinLibrary(std::string_view id, Context& ctx) {
  auto LS = cel::ListType(cel::StringType());
  auto S = cel::StringType();
  // Values are dyn because a key may carry a string or a list. CELMatcherImpl compares the printed
  // type with "map(string, dyn)", so a change here has to be made there too.
  auto M = cel::MapType(cel::StringType(), cel::DynType());
  if (id == "http.matchers.client_ip") return Impl(ctx, "client_ip", "client_ip_match_request_list", {LS}, ListOf<MatchClientIP>());
  if (id == "http.matchers.remote_ip") return Impl(ctx, "remote_ip", "remote_ip_match_request_list", {LS}, ListOf<MatchRemoteIP>());
  if (id == "http.matchers.host") return Impl(ctx, "host", "host_match_request_list", {LS}, ListOf<MatchHost>());
  if (id == "http.matchers.method") return Impl(ctx, "method", "method_request_list", {LS}, ListOf<MatchMethod>());
  if (id == "http.matchers.path") return Impl(ctx, "path", "path_match_request_list", {LS}, ListOf<MatchPath>());
  if (id == "http.matchers.protocol") return Impl(ctx, "protocol", "protocol_request_string", {S}, Protocol());
  if (id == "http.matchers.header") return Impl(ctx, "header", "header_matcher_request_map", {M}, HeaderOf());
  if (id == "http.matchers.query") return Impl(ctx, "query", "query_matcher_request_map", {M}, MapOf<MatchQuery>());
  if (id == "http.matchers.vars") return Impl(ctx, "vars", "vars_matcher_request_map", {M}, MapOf<VarsMatcher>());
  // One macro name covers two argument counts, but each count needs a function name of its own,
  // because the decorator finds its calls by that name.
  if (id == "http.matchers.path_regexp") {
    return Join({Impl(ctx, "path_regexp", "path_regexp_request_string", {S}, PathRegexp()),
                 Impl(ctx, "path_regexp", "path_regexp_request_string_string", {S, S}, PathRegexp())});
  }
  if (id == "http.matchers.header_regexp") {
    return Join({Impl(ctx, "header_regexp", "header_regexp_request_string_string", {S, S}, RegexpOf<MatchHeaderRE>()),
                 Impl(ctx, "header_regexp", "header_regexp_request_string_string_string", {S, S, S}, RegexpOf<MatchHeaderRE>())});
  }
  if (id == "http.matchers.vars_regexp") {
    return Join({Impl(ctx, "vars_regexp", "vars_regexp_request_string_string", {S, S}, RegexpOf<MatchVarsRE>()),
                 Impl(ctx, "vars_regexp", "vars_regexp_request_string_string_string", {S, S, S}, RegexpOf<MatchVarsRE>())});
  }
  // A module that is not listed adds nothing to expressions; this is not an error.
  return matcherCELLibrary{};
}

const RE2& PlaceholderRE() {
  // Captures the character before the brace, or the start of the text, so that a backslash there
  // prevents the match; the replacement puts that character back. The name starts with a letter
  // and has at least two characters, so a CEL map such as {"a": 1} is left alone.
  static const RE2 re(R"(([^\\]|^)\{([a-zA-Z][\w.-]+)\})");
  return re;
}
const RE2& EscapedPlaceholderRE() {
  static const RE2 re(R"(\\\{([a-zA-Z][\w.-]+)\})");
  return re;
}

}  // namespace

// Turns {http.request.method} == "GET" into ph(req, "http.request.method") == "GET". The escaped
// form is undone second: \{a.b} then ends as plain {a.b}, whereas in the reverse order it would
// lose its backslash first and be expanded as a placeholder.
std::string expandPlaceholderShorthand(std::string_view expr) {
  std::string out(expr);
  RE2::GlobalReplace(&out, PlaceholderRE(), R"(\1ph(req, "\2"))");
  RE2::GlobalReplace(&out, EscapedPlaceholderRE(), R"({\1})");
  return out;
}

// ---- MatchExpression ----

ModuleInfo MatchExpression::OrvakModule() const {
  return {"http.matchers.expression", [] { return std::make_unique<MatchExpression>(); }};
}

namespace {
struct ExpressionObject {
  std::string expr;
  std::string name;
  static const json::Record<ExpressionObject>& JsonFields() {
    static const json::Record<ExpressionObject> r{
        json::Field("expr", &ExpressionObject::expr),
        json::Field("name", &ExpressionObject::name),
    };
    return r;
  }
};
}  // namespace

// Accepts a plain string, which clears Name, or an object with expr and name. The first character
// that is no blank decides between them.
orvak::Error MatchExpression::UnmarshalJSON(std::string_view raw) {
  size_t i = raw.find_first_not_of(" \t\r\n");
  if (i != std::string_view::npos && raw[i] == '"') {
    Name.clear();
    return StrictUnmarshalJSON(raw, Expr);
  }
  if (i == std::string_view::npos || raw[i] != '{') {
    auto v = json::ParseAll(raw);
    if (!v) return v.error();
    return Error::New("expression matcher must be a string or an object with expr and name");
  }
  // Decoded into a temporary, so that a failure leaves Expr and Name as they were.
  ExpressionObject o;
  if (Error err = StrictUnmarshalJSON(raw, o)) return err;
  Expr = std::move(o.expr);
  Name = std::move(o.name);
  return {};
}

void MatchExpression::MarshalJSON(json::Writer& w) const {
  if (Name.empty()) {
    w.String(Expr);
    return;
  }
  w.BeginObject();
  w.Key("expr");
  w.String(Expr);
  w.Key("name");
  w.String(Name);
  w.EndObject();
}

// Runs behind each ph call. A placeholder the replacer does not know, or a request without a
// replacer, gives null and not an error, so an expression can test for it; an argument of the
// wrong type gives an error value.
cel::Value MatchExpression::orvakPlaceholderFunc(const cel::Value& req, const cel::Value& name) const {
  const celHTTPRequest* r = RequestOf(req);
  if (!r) return cel::Value::Error(fmt::format("invalid request of type '{}' to {}(request, placeholderVarName)", req.TypeName(), "ph"));
  if (name.kind() != cel::Value::kString) {
    return cel::Value::Error(
        fmt::format("invalid placeholder variable name of type '{}' to {}(request, placeholderVarName)", name.TypeName(), "ph"));
  }
  std::shared_ptr<Replacer> repl = ReplacerOf(*r->Request());
  if (!repl) return cel::Value::Null();
  auto [v, ok] = repl->Get(name.AsString());
  if (!ok) return cel::Value::Null();
  return ta_.NativeToValue(v);
}

Result<cel::Env> MatchExpression::Environment(Context& ctx, matcherCELLibrary& libs) const {
  // Regexp matchers called without a name argument pick this value up as their name.
  Context lib_ctx = ctx.WithValue("matcher_name", Name);
  for (const ModuleInfo& info : GetModules("http.matchers")) {
    // A throwaway instance, made only to see whether the module supplies its own library; if it
    // does not, BuiltinLibrary is asked by module ID.
    std::unique_ptr<Module> inst = info.New();
    Result<matcherCELLibrary> lib;
    if (const auto* producer = dynamic_cast<const CELLibraryProducer*>(inst.get())) lib = producer->CELLibrary(lib_ctx);
    else lib = BuiltinLibrary(info.ID.str(), lib_ctx);
    if (!lib) return Fail(Error::New(fmt::format("error initializing CEL library for {}: {}", info.ID.str(), lib.error().message())));
    libs.envOptions.insert(libs.envOptions.end(), lib->envOptions.begin(), lib->envOptions.end());
    libs.programOptions.insert(libs.programOptions.end(), lib->programOptions.begin(), lib->programOptions.end());
  }

  cel::Env env;
  env.AddObjectType("http.Request");
  // The function captures this, so the compiled program refers back to the matcher, which must not
  // be moved or destroyed while the program is in use. The result type is any, as the type of a
  // placeholder's value is known only during a request.
  Error err = env.AddFunction(cel::FunctionDecl{
      "ph",
      {cel::GlobalOverload("ph_httpRequest_string", {cel::ObjectType("http.Request"), cel::StringType()}, cel::AnyType(),
                           [this](std::span<const cel::Value> a) { return orvakPlaceholderFunc(a[0], a[1]); })}});
  env.AddVariable("req", cel::ObjectType("http.Request"));
  if (!err) err = env.Apply({cel::StringsLibrary(), cel::BindingsLibrary(), cel::ListsLibrary(), cel::MathLibrary()});
  if (!err) err = env.Apply(libs.CompileOptions());
  if (err) return Fail(Error::New(fmt::format("setting up CEL environment: {}", err.message())));
  return env;
}

orvak::Error MatchExpression::Provision(Context& ctx) {
  log_ = ctx.Logger(this);
  expandedExpr_ = expandPlaceholderShorthand(Expr);

  matcherCELLibrary libs;
  Result<cel::Env> env = Environment(ctx, libs);
  if (!env) return env.error();
  auto checked = env->Compile(expandedExpr_);
  if (!checked) return Error::New(fmt::format("compiling CEL program: {}", checked.error().message()));
  // The test uses the static type, so an expression that is just a placeholder, whose type is any,
  // is refused even if it would give a bool.
  if (checked->result_type->kind != cel::Type::kBool) {
    return Error::New(fmt::format("CEL request matcher expects return type of bool, not {}", checked->result_type->String()));
  }
  cel::PlanOptions opts;
  opts.optimize = true;
  // The options add the matchers' decorators to opts, so they have to run before Plan, which uses
  // them while it builds the nodes.
  for (const auto& o : libs.ProgramOptions()) o(opts);
  auto prg = env->Plan(*checked, opts);
  if (!prg) return Error::New(fmt::format("compiling CEL program: {}", prg.error().message()));
  prg_ = std::make_shared<const cel::Program>(std::move(*prg));
  return {};
}

// Evaluates the program for one request. The wrapper lives on the stack and only points at the
// request, so no value that refers to it may be kept after the call. Errors are logged and
// returned; a result that is no bool counts as no match.
Result<bool> MatchExpression::MatchWithError(const http::Request& r) const {
  if (!prg_) return Fail(Error::New("expression matcher is not provisioned"));
  celHTTPRequest act(&r);
  cel::Value out = prg_->Eval(act);
  if (out.IsError()) {
    log_.Error("evaluating expression", {ErrorField(out.AsError())});
    return Fail(out.AsError());
  }
  return out.kind() == cel::Value::kBool && out.AsBool();
}

// For callers that take only a bool: the error is left in the request variable matchers.error and
// the answer is false.
bool MatchExpression::Match(const http::Request& r) const {
  auto ok = MatchWithError(r);
  if (!ok) {
    SetVar(r.ctx, "matchers.error", ok.error());
    return false;
  }
  return *ok;
}

// Several tokens are joined in raw form with one space between, so {http.request.method} == "GET"
// can be written without outer quotes; Name is then empty. A single argument is the whole
// expression and takes its Name from the context key matcher_name, which Environment later passes
// on to regexp matchers.
orvak::Error MatchExpression::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the matcher's name
  if (d.CountRemainingArgs() > 1) {
    std::vector<std::string> raw = d.RemainingArgsRaw();
    Expr.clear();
    for (size_t i = 0; i < raw.size(); i++) Expr += (i ? " " : "") + raw[i];
    Name.clear();
    return {};
  }
  if (!d.NextArg()) return d.ArgErr();
  Expr = d.Val();
  Name = d.GetContextString("matcher_name");
  return {};
}

}  // namespace orvak::modules::orvakhttp
