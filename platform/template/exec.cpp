// The evaluator: walks a tree with dot and variables, evaluating pipelines.
#include <fmt/format.h>

#include "platform/template/tree.h"

namespace orvak::tmpl {

namespace {

Value Plain(const Value& v);

enum class Flow { kNormal, kBreak, kContinue };

// Built-ins that are plain functions of their evaluated arguments.
Result<Value> CallBuiltin(std::string_view name, std::span<const Value> args);

// Carries the failing node's text so an enclosing layer adds the location
// only once.
struct ExecError : ErrorDetail {};

// Levels of recursion open on this thread. Per thread rather than per
// execution: a template function may run another template (include), whose
// execution recurses on the same stack.
thread_local int exec_depth = 0;

// One level of recursion while it lives.
class ExecLevel {
 public:
  ExecLevel() { ++exec_depth; }
  ~ExecLevel() { --exec_depth; }
  ExecLevel(const ExecLevel&) = delete;
  ExecLevel& operator=(const ExecLevel&) = delete;
  bool TooDeep() const { return exec_depth > kMaxExecDepth; }
};

class State {
 public:
  // Holds the tree: a template may parse more definitions into the set
  // (replacing trees) while it runs.
  State(const Set& set, std::shared_ptr<const Tree> tree, std::string& out, int depth)
      : set_(set), tree_(std::move(tree)), out_(out), depth_(depth) {}

  Error Run(const Value& dot) {
    vars_.push_back({"$", dot});
    Flow flow = Flow::kNormal;
    return Walk(tree_->root, dot, flow);
  }

 private:
  Error Fault(size_t pos, std::string_view context, Error cause) const {
    if (cause.detail() && dynamic_cast<const ExecError*>(cause.detail())) return cause;
    return Error::Wrap(cause,
                       fmt::format("template: {}: executing \"{}\" at <{}>: {}", Location(*tree_, pos), tree_->name,
                                   context, cause.message()),
                       nullptr, std::make_shared<ExecError>());
  }
  Error Fault(size_t pos, std::string_view context, std::string msg) const {
    return Fault(pos, context, Error::New(std::move(msg)));
  }
  Error TooDeep(size_t pos) const {
    return Fault(pos, "nesting", fmt::format("exceeded maximum nesting depth ({})", kMaxExecDepth));
  }

  Error Walk(const std::vector<Node>& list, const Value& dot, Flow& flow) {
    ExecLevel level;
    if (level.TooDeep() && !list.empty()) return TooDeep(list.front().pos);
    for (const Node& n : list) {
      if (Error e = WalkNode(n, dot, flow)) return e;
      if (flow != Flow::kNormal) return Error();
    }
    return Error();
  }

  Error WalkNode(const Node& n, const Value& dot, Flow& flow) {
    switch (n.type) {
      case NodeType::kText: out_ += n.text; return Error();
      case NodeType::kAction: {
        auto v = EvalPipe(*n.pipe, dot);
        if (!v) return v.error();
        // An action that declares or assigns prints nothing.
        if (n.pipe->decl.empty()) out_ += v->String();
        return Error();
      }
      case NodeType::kIf:
      case NodeType::kWith: {
        size_t mark = vars_.size();
        auto v = EvalPipe(*n.pipe, dot);
        if (!v) return v.error();
        Error e;
        if (v->Truth()) {
          e = Walk(n.list, n.type == NodeType::kWith ? *v : dot, flow);
        } else {
          e = Walk(n.else_list, dot, flow);
        }
        vars_.resize(mark);
        return e;
      }
      case NodeType::kRange: return Range(n, dot, flow);
      case NodeType::kBreak: flow = Flow::kBreak; return Error();
      case NodeType::kContinue: flow = Flow::kContinue; return Error();
      case NodeType::kTemplate: {
        auto it = set_.trees.find(n.text);
        if (it == set_.trees.end())
          return Fault(n.pos, "template " + n.text, fmt::format("no such template \"{}\"", n.text));
        Value arg;
        if (n.pipe) {
          auto v = EvalPipe(*n.pipe, dot);
          if (!v) return v.error();
          arg = *v;
        }
        if (depth_ + 1 >= kMaxTemplateDepth)
          return Fault(n.pos, "template " + n.text,
                       fmt::format("exceeded maximum template depth ({})", kMaxTemplateDepth));
        State inner(set_, it->second, out_, depth_ + 1);
        return inner.Run(arg);
      }
    }
    return Error();
  }

  Error Range(const Node& n, const Value& dot, Flow& flow) {
    size_t mark = vars_.size();
    auto v = EvalPipe(*n.pipe, dot);
    if (!v) return v.error();
    *v = Plain(*v);
    size_t body_mark = vars_.size();
    const auto& decl = n.pipe->decl;
    auto one = [&](const Value& key, const Value& elem) -> Error {
      if (decl.size() == 1) vars_[body_mark - 1].second = decl.size() == 1 && v->kind() == Kind::kInt ? key : elem;
      if (decl.size() == 2) {
        vars_[body_mark - 2].second = key;
        vars_[body_mark - 1].second = elem;
      }
      Flow inner = Flow::kNormal;
      Error e = Walk(n.list, elem, inner);
      vars_.resize(body_mark);
      if (inner == Flow::kBreak) flow = Flow::kBreak;
      return e;
    };
    bool any = false;
    Error e;
    switch (v->kind()) {
      case Kind::kList: {
        const List& l = v->AsList();
        for (size_t i = 0; i < l.size() && !e; ++i) {
          any = true;
          e = one(Value(static_cast<int64_t>(i)), l[i]);
          if (flow == Flow::kBreak) break;
        }
        break;
      }
      case Kind::kMap:
        for (const auto& [k, elem] : v->AsMap()) {
          any = true;
          e = one(Value(k), elem);
          if (e || flow == Flow::kBreak) break;
        }
        break;
      case Kind::kInt:
        if (decl.size() == 2) {
          e = Fault(n.pos, "range", "can't use two variables when ranging over an integer");
          break;
        }
        for (int64_t i = 0; i < v->AsInt() && !e; ++i) {
          any = true;
          e = one(Value(i), Value(i));
          if (flow == Flow::kBreak) break;
        }
        break;
      case Kind::kNull: break;
      default: e = Fault(n.pos, "range", fmt::format("range can't iterate over {}", v->String()));
    }
    flow = Flow::kNormal;
    vars_.resize(body_mark);
    if (!e && !any) e = Walk(n.else_list, dot, flow);
    vars_.resize(mark);
    return e;
  }

  Result<Value> EvalPipe(const Pipe& pipe, const Value& dot) {
    Value final;
    bool has_final = false;
    for (const Command& cmd : pipe.cmds) {
      auto v = EvalCommand(cmd, dot, has_final ? &final : nullptr);
      if (!v) return v;
      final = std::move(*v);
      has_final = true;
    }
    if (pipe.is_assign) {
      for (const auto& name : pipe.decl) {
        for (size_t i = vars_.size(); i-- > 0;) {
          if (vars_[i].first == name) {
            vars_[i].second = final;
            break;
          }
        }
      }
    } else if (pipe.decl.size() == 1) {
      vars_.push_back({pipe.decl[0], final});
    } else if (pipe.decl.size() == 2) {
      // Range's key and element; set per iteration.
      vars_.push_back({pipe.decl[0], Value()});
      vars_.push_back({pipe.decl[1], final});
    }
    return final;
  }

  Result<Value> EvalCommand(const Command& cmd, const Value& dot, const Value* final) {
    const Arg& first = cmd.args[0];
    std::span<const Arg> rest(cmd.args.data() + 1, cmd.args.size() - 1);
    switch (first.type) {
      case ArgType::kField: return EvalFields(dot, first, first.fields, rest, final, dot);
      case ArgType::kVariable: {
        auto base = Variable(first.name);
        if (first.fields.empty()) break;
        return EvalFields(base, first, first.fields, rest, final, dot);
      }
      case ArgType::kChain: {
        auto base = EvalArg(*first.base, dot);
        if (!base) return base;
        return EvalFields(*base, first, first.fields, rest, final, dot);
      }
      case ArgType::kIdent: return CallFunction(first, rest, final, dot);
      default: break;
    }
    if (!rest.empty() || final)
      return Fail(Fault(first.pos, first.text, fmt::format("can't give argument to non-function {}", first.text)));
    if (first.type == ArgType::kNil) return Fail(Fault(first.pos, first.text, "nil is not a command"));
    return EvalArg(first, dot);
  }

  Value Variable(const std::string& name) const {
    for (size_t i = vars_.size(); i-- > 0;) {
      if (vars_[i].first == name) return vars_[i].second;
    }
    return Value();
  }

  Result<Value> EvalArg(const Arg& a, const Value& dot) {
    switch (a.type) {
      case ArgType::kDot: return dot;
      case ArgType::kNil: return Value();
      case ArgType::kLiteral: return a.literal;
      case ArgType::kVariable: {
        Value v = Variable(a.name);
        if (a.fields.empty()) return v;
        return EvalFields(v, a, a.fields, {}, nullptr, dot);
      }
      case ArgType::kField: return EvalFields(dot, a, a.fields, {}, nullptr, dot);
      case ArgType::kChain: {
        auto base = EvalArg(*a.base, dot);
        if (!base) return base;
        return EvalFields(*base, a, a.fields, {}, nullptr, dot);
      }
      case ArgType::kPipe: {
        ExecLevel level;
        if (level.TooDeep()) return Fail(TooDeep(a.pos));
        size_t mark = vars_.size();
        auto v = EvalPipe(*a.pipe, dot);
        vars_.resize(mark);
        return v;
      }
      case ArgType::kIdent: return CallFunction(a, {}, nullptr, dot);
    }
    return Value();
  }

  Result<std::vector<Value>> EvalArgs(std::span<const Arg> args, const Value* final, const Value& dot) {
    std::vector<Value> out;
    out.reserve(args.size() + (final ? 1 : 0));
    for (const Arg& a : args) {
      auto v = EvalArg(a, dot);
      if (!v) return Fail(v.error());
      out.push_back(std::move(*v));
    }
    if (final) out.push_back(*final);
    return out;
  }

  // The last field of the chain receives the arguments.
  Result<Value> EvalFields(Value recv, const Arg& node, const std::vector<std::string>& fields,
                           std::span<const Arg> args, const Value* final, const Value& dot) {
    for (size_t i = 0; i < fields.size(); ++i) {
      bool last = i + 1 == fields.size();
      std::vector<Value> argv;
      if (last) {
        auto a = EvalArgs(args, final, dot);
        if (!a) return Fail(a.error());
        argv = std::move(*a);
      }
      const std::string& name = fields[i];
      switch (recv.kind()) {
        case Kind::kMap: {
          if (!argv.empty())
            return Fail(Fault(node.pos, node.text, fmt::format("{} is not a method but has arguments", name)));
          auto it = recv.AsMap().find(name);
          recv = it == recv.AsMap().end() ? Value() : it->second;
          break;
        }
        case Kind::kObject: {
          auto obj = recv.object_ptr();
          auto r = obj->Member(name, argv);
          if (!r)
            return Fail(Fault(node.pos, node.text,
                              fmt::format("can't evaluate field {} in type {}", name, obj->TypeName())));
          if (!*r)
            return Fail(Fault(node.pos, node.text,
                              Error::Wrap(r->error(), fmt::format("error calling {}: {}", name, r->error().message()))));
          recv = std::move(**r);
          break;
        }
        case Kind::kNull:
          return Fail(Fault(node.pos, node.text, fmt::format("nil pointer evaluating <nil>.{}", name)));
        default:
          return Fail(Fault(node.pos, node.text,
                            fmt::format("can't evaluate field {} in type {}", name, recv.TypeName())));
      }
    }
    return recv;
  }

  Result<Value> CallFunction(const Arg& fn, std::span<const Arg> args, const Value* final, const Value& dot) {
    const std::string& name = fn.name;
    auto user = set_.funcs.find(name);
    if (user == set_.funcs.end() && (name == "and" || name == "or")) {
      // Short-circuit: later arguments are not evaluated.
      if (args.empty() && !final) return Fail(Fault(fn.pos, name, fmt::format("wrong number of args for {}: want at least 1 got 0", name)));
      Value v;
      for (size_t i = 0; i < args.size(); ++i) {
        auto a = EvalArg(args[i], dot);
        if (!a) return a;
        v = std::move(*a);
        if (v.Truth() == (name == "or")) return v;
      }
      if (final) v = *final;
      return v;
    }
    auto argv = EvalArgs(args, final, dot);
    if (!argv) return Fail(argv.error());
    Result<Value> r;
    if (user != set_.funcs.end()) {
      r = user->second(*argv);
    } else if (name == "call") {
      if (argv->empty()) return Fail(Fault(fn.pos, name, "wrong number of args for call: want at least 1 got 0"));
      const Func* f = (*argv)[0].AsFunc();
      if (!f) return Fail(Fault(fn.pos, name, fmt::format("error calling call: non-function of type {}", (*argv)[0].TypeName())));
      r = (*f)(std::span<const Value>(*argv).subspan(1));
    } else {
      r = CallBuiltin(name, *argv);
    }
    if (!r) {
      return Fail(Fault(fn.pos, name, Error::Wrap(r.error(), fmt::format("error calling {}: {}", name, r.error().message()))));
    }
    return r;
  }

  const Set& set_;
  std::shared_ptr<const Tree> tree_;
  std::string& out_;
  int depth_;
  std::vector<std::pair<std::string, Value>> vars_;
};

Error WrongArgs(std::string_view name, size_t want, size_t got) {
  return Errorf("wrong number of args for {}: want {} got {}", name, want, got);
}

// Comparison of basic values; numbers compare across integer and double.
Result<int> Compare(const Value& a, const Value& b, bool ordered) {
  auto basic = [](const Value& v) {
    switch (v.kind()) {
      case Kind::kList:
      case Kind::kMap:
      case Kind::kFunc:
      case Kind::kObject: return false;
      default: return true;
    }
  };
  if (!basic(a) || !basic(b))
    return Fail(Errorf("non-comparable type {}: {}", basic(a) ? b.TypeName() : a.TypeName(),
                       basic(a) ? b.String() : a.String()));
  if (ordered && (a.kind() == Kind::kNull || a.kind() == Kind::kBool || b.kind() == Kind::kNull ||
                  b.kind() == Kind::kBool))
    return Fail(Errorf("invalid type for comparison"));
  if (a.is_number() && b.is_number()) {
    if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) return a.AsInt() < b.AsInt() ? -1 : a.AsInt() > b.AsInt();
    double x = a.AsFloat(), y = b.AsFloat();
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.kind() == Kind::kNull || b.kind() == Kind::kNull) return a.kind() == b.kind() ? 0 : 2;
  if (a.kind() != b.kind()) return Fail(Errorf("incompatible types for comparison"));
  if (a.is_string()) {
    int c = a.AsString().compare(b.AsString());
    return c < 0 ? -1 : c > 0;
  }
  return a.AsBool() == b.AsBool() ? 0 : 2;
}

// fmt's Sprint: a space between operands when neither is a string.
std::string Sprint(std::span<const Value> args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0 && !args[i].is_string() && !args[i - 1].is_string()) out += ' ';
    out += args[i].String();
  }
  return out;
}

std::string EscArg(std::span<const Value> args) {
  if (args.size() == 1 && args[0].is_string()) return args[0].AsString();
  return Sprint(args);
}

Result<int64_t> IndexOf(const Value& v, size_t cap) {
  if (v.kind() != Kind::kInt) return Fail(Errorf("cannot index slice/array with type {}", v.TypeName()));
  int64_t i = v.AsInt();
  if (i < 0 || static_cast<size_t>(i) > cap) return Fail(Errorf("index out of range: {}", i));
  return i;
}

// An object's plain data where it has some; any other value as it is.
Value Plain(const Value& v) {
  if (const Object* o = v.AsObject()) {
    if (std::optional<Value> d = o->Data()) return *d;
  }
  return v;
}

Result<Value> CallBuiltin(std::string_view name, std::span<const Value> args) {
  if (name == "not") {
    if (args.size() != 1) return Fail(WrongArgs(name, 1, args.size()));
    return Value(!args[0].Truth());
  }
  if (name == "len") {
    if (args.size() != 1) return Fail(WrongArgs(name, 1, args.size()));
    const Value arg = Plain(args[0]);
    switch (arg.kind()) {
      case Kind::kString: return Value(static_cast<int64_t>(arg.AsString().size()));
      case Kind::kList: return Value(static_cast<int64_t>(arg.AsList().size()));
      case Kind::kMap: return Value(static_cast<int64_t>(arg.AsMap().size()));
      default: return Fail(Errorf("len of type {}", arg.TypeName()));
    }
  }
  if (name == "index") {
    if (args.empty()) return Fail(Errorf("wrong number of args for index: want at least 1 got 0"));
    Value v = args[0];
    for (size_t i = 1; i < args.size(); ++i) {
      const Value& k = args[i];
      v = Plain(v);
      switch (v.kind()) {
        case Kind::kList: {
          auto n = IndexOf(k, v.AsList().size());
          if (!n) return Fail(n.error());
          if (static_cast<size_t>(*n) == v.AsList().size()) return Fail(Errorf("index out of range: {}", *n));
          v = Value(v.AsList()[*n]);
          break;
        }
        case Kind::kString: {
          auto n = IndexOf(k, v.AsString().size());
          if (!n) return Fail(n.error());
          if (static_cast<size_t>(*n) == v.AsString().size()) return Fail(Errorf("index out of range: {}", *n));
          v = Value(static_cast<int64_t>(static_cast<unsigned char>(v.AsString()[*n])));
          break;
        }
        case Kind::kMap: {
          if (!k.is_string()) return Fail(Errorf("value has type {}; should be string", k.TypeName()));
          auto it = v.AsMap().find(k.AsString());
          v = it == v.AsMap().end() ? Value() : it->second;
          break;
        }
        case Kind::kNull: return Fail(Errorf("index of untyped nil"));
        default: return Fail(Errorf("can't index item of type {}", v.TypeName()));
      }
    }
    return v;
  }
  if (name == "slice") {
    if (args.empty()) return Fail(Errorf("wrong number of args for slice: want at least 1 got 0"));
    const Value& v = args[0];
    size_t len;
    if (v.is_string()) len = v.AsString().size();
    else if (v.kind() == Kind::kList) len = v.AsList().size();
    else return Fail(Errorf("can't slice item of type {}", v.TypeName()));
    if (args.size() > 4 || (v.is_string() && args.size() > 3))
      return Fail(Errorf("too many slice indexes: {}", args.size() - 1));
    int64_t idx[3] = {0, static_cast<int64_t>(len), static_cast<int64_t>(len)};
    for (size_t i = 1; i < args.size(); ++i) {
      auto n = IndexOf(args[i], len);
      if (!n) return Fail(n.error());
      idx[i - 1] = *n;
    }
    if (args.size() == 3 || args.size() == 2) idx[2] = static_cast<int64_t>(len);
    if (idx[0] > idx[1]) return Fail(Errorf("invalid slice index: {} > {}", idx[0], idx[1]));
    if (idx[1] > idx[2]) return Fail(Errorf("invalid slice index: {} > {}", idx[1], idx[2]));
    if (v.is_string()) return Value(v.AsString().substr(idx[0], idx[1] - idx[0]));
    return Value(List(v.AsList().begin() + idx[0], v.AsList().begin() + idx[1]));
  }
  if (name == "print") return Value(Sprint(args));
  if (name == "println") {
    std::string out;
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) out += ' ';
      out += args[i].String();
    }
    return Value(out + "\n");
  }
  if (name == "printf") {
    if (args.empty() || !args[0].is_string())
      return Fail(Errorf("wrong number of args for printf: want at least 1 got {}", args.size()));
    return Value(Sprintf(args[0].AsString(), args.subspan(1)));
  }
  if (name == "html") return Value(HTMLEscape(EscArg(args)));
  if (name == "js") return Value(JSEscape(EscArg(args)));
  if (name == "urlquery") return Value(QueryEscape(EscArg(args)));
  if (name == "eq") {
    if (args.size() < 2) return Fail(Errorf("missing argument for comparison"));
    for (size_t i = 1; i < args.size(); ++i) {
      auto c = Compare(args[0], args[i], false);
      if (!c) return Fail(c.error());
      if (*c == 0) return Value(true);
    }
    return Value(false);
  }
  if (name == "ne" || name == "lt" || name == "le" || name == "gt" || name == "ge") {
    if (args.size() != 2) return Fail(WrongArgs(name, 2, args.size()));
    auto c = Compare(args[0], args[1], name != "ne");
    if (!c) return Fail(c.error());
    if (name == "ne") return Value(*c != 0);
    if (name == "lt") return Value(*c < 0);
    if (name == "le") return Value(*c <= 0);
    if (name == "gt") return Value(*c > 0);
    return Value(*c >= 0);
  }
  return Fail(Errorf("function \"{}\" not defined", name));
}

}  // namespace

bool IsBuiltin(std::string_view name) {
  static constexpr std::string_view kNames[] = {"and", "or",  "not", "len", "index", "slice", "print",
                                                "printf", "println", "eq", "ne", "lt",    "le",    "gt",
                                                "ge",  "html", "js",  "urlquery", "call"};
  for (auto n : kNames) {
    if (n == name) return true;
  }
  return false;
}

Error ExecuteTree(const Set& set, std::shared_ptr<const Tree> tree, std::string& out, const Value& data) {
  State s(set, std::move(tree), out, 0);
  return s.Run(data);
}

}  // namespace orvak::tmpl
