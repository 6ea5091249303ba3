// For tests: calls every function of an environment with values of every
// kind, so a test can require that none of them throws or crashes.
#pragma once

#include <cmath>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/cel/env.h"

namespace orvak::cel::testing {

// One or more values of every kind, then `extra` (the embedder's objects).
inline std::vector<Value> SampleValues(std::vector<Value> extra = {}) {
  ValueMap by_string, by_int;
  by_string.entries.emplace_back(Value::String("a"), Value::Int(1));
  by_int.entries.emplace_back(Value::Int(1), Value::List({Value::String("x")}));
  std::vector<Value> v = {
      Value::Null(),
      Value::Bool(true),
      Value::Int(0),
      Value::Int(-1),
      Value::Int(70),
      Value::Uint(2),
      Value::Double(-0.5),
      Value::Double(std::nan("")),
      Value::String(""),
      Value::String("a%s"),
      Value::String("Europe/Paris"),
      Value::BytesOf("\xff"),
      Value::List({}),
      Value::List({Value::Int(1), Value::String("a")}),
      Value::List({Value::String("b"), Value::String("a")}),
      Value::Map(by_string),
      Value::Map(by_int),
      Value::TimestampOf(0),
      Value::TimestampOf(INT64_MAX),
      Value::DurationOf(-1500000000),
      Value::TypeOf("int"),
      Value::OptionalNone(),
      Value::OptionalOf(Value::Map(by_string)),
  };
  for (auto& e : extra) v.push_back(std::move(e));
  return v;
}

namespace internal {

class ArgActivation final : public Activation {
 public:
  std::vector<Value> args;
  std::optional<Value> ResolveName(std::string_view name) const override {
    if (name.size() == 2 && name[0] == 'a' && name[1] >= '0' && static_cast<size_t>(name[1] - '0') < args.size()) {
      return args[name[1] - '0'];
    }
    return std::nullopt;
  }
};

// Argument tuples of `n` values: all of them up to two; beyond, each value
// in every position, and each overload's well-typed tuple with one or two
// positions run over every value.
inline std::vector<std::vector<size_t>> Tuples(size_t n, std::span<const Value> values,
                                               const std::vector<const Overload*>& set) {
  std::vector<std::vector<size_t>> out;
  if (n <= 2) {
    std::vector<size_t> t(n, 0);
    for (;;) {
      out.push_back(t);
      size_t i = 0;
      while (i < n && ++t[i] == values.size()) t[i++] = 0;
      if (i == n) return out;
    }
  }
  for (size_t x = 0; x < values.size(); x++) out.push_back(std::vector<size_t>(n, x));
  for (const Overload* o : set) {
    if (o->params.size() != n) continue;
    std::vector<size_t> base(n, 0);
    for (size_t i = 0; i < n; i++) {
      while (base[i] + 1 < values.size() && !Accepts(*o->params[i], values[base[i]])) base[i]++;
    }
    out.push_back(base);
    for (size_t i = 0; i < n; i++) {
      for (size_t j = i; j < n; j++) {
        for (size_t x = 0; x < values.size(); x++) {
          for (size_t y = 0; y < (i == j ? 1 : values.size()); y++) {
            std::vector<size_t> t = base;
            t[i] = x;
            if (i != j) t[j] = y;
            out.push_back(std::move(t));
          }
        }
      }
    }
  }
  return out;
}

}  // namespace internal

// Plans a call of every function of `env` in its global and its member form
// (as the checker would leave it: with all the overloads of that form as
// candidates, and with each one alone), with 0 to 3 arguments after the
// receiver, and evaluates it on argument tuples drawn from `values`. Each
// call that throws is reported to `fail`.
inline void CallEveryFunction(const Env& env, std::span<const Value> values,
                              const std::function<void(const std::string&)>& fail) {
  internal::ArgActivation act;
  for (const auto& [name, decl] : env.functions()) {
    for (bool member : {false, true}) {
      std::vector<const Overload*> form;
      for (const Overload& o : decl.overloads) {
        if (o.member == member) form.push_back(&o);
      }
      if (form.empty()) continue;
      std::vector<std::vector<const Overload*>> sets{form};
      if (form.size() > 1) {
        for (const Overload* o : form) sets.push_back({o});
      }
      for (const auto& set : sets) {
        for (size_t argc = 0; argc <= 3; argc++) {
          const size_t n = argc + (member ? 1 : 0);
          CheckedExpr checked;
          int64_t next_id = 1;
          auto arg = [&](size_t i) {
            auto e = std::make_shared<Expr>();
            e->kind = Expr::kIdent;
            e->id = ++next_id;
            e->name = "a" + std::to_string(i);
            return e;
          };
          auto call = std::make_shared<Expr>();
          call->kind = Expr::kCall;
          call->id = 1;
          call->name = name;
          if (member) call->target = arg(0);
          for (size_t i = member ? 1 : 0; i < n; i++) call->args.push_back(arg(i));
          checked.parsed.expr = call;
          checked.overloads[1] = set;
          auto prg = env.Plan(checked, {});
          if (!prg) {
            fail(name + ": planning failed: " + prg.error().message());
            continue;
          }
          for (const auto& t : internal::Tuples(n, values, set)) {
            act.args.clear();
            for (size_t i : t) act.args.push_back(values[i]);
            auto describe = [&] {
              std::string s = name + (member ? " (member" : " (global") + (set.size() == 1 ? ", " + set[0]->id : "") + ")";
              for (const Value& v : act.args) s += " " + v.TypeName() + ":" + v.DebugString();
              return s;
            };
            try {
              (void)prg->Eval(act);
            } catch (const std::exception& e) {
              fail(describe() + ": threw " + e.what());
            } catch (...) {
              fail(describe() + ": threw");
            }
          }
        }
      }
    }
  }
}

}  // namespace orvak::cel::testing
