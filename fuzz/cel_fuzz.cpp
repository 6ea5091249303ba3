// Fuzzes the expression parser and checker: whatever parses must print back
// to source that parses to the same printed form; whatever checks must plan
// (plain and folded) and evaluate without crashing, with both plans agreeing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/cel/env.h"

namespace cel = orvak::cel;

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "cel_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail) \
  do {                           \
    if (!(cond)) Die(#cond, detail); \
  } while (0)

const cel::Env& FuzzEnv() {
  static const cel::Env env = [] {
    cel::Env e;
    (void)e.Apply({cel::StringsLibrary(), cel::BindingsLibrary(), cel::ListsLibrary(), cel::MathLibrary()});
    e.AddVariable("x", cel::IntType());
    e.AddVariable("s", cel::StringType());
    e.AddVariable("d", cel::DynType());
    return e;
  }();
  return env;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view src(reinterpret_cast<const char*>(data), size);

  auto parsed = cel::Parse(src, cel::StandardMacros());
  if (!parsed) {
    FUZZ_CHECK(!parsed.error().empty(), src);
    FUZZ_CHECK(!cel::FormatIssues(src, parsed.error()).empty(), src);
  } else {
    const std::string once = cel::Unparse(*parsed->expr);
    // Comprehensions print in a form that is not source.
    if (once.find("__comprehension__") == std::string::npos) {
      auto again = cel::Parse(once, {});
      FUZZ_CHECK(again.has_value(), once);
      FUZZ_CHECK(cel::Unparse(*again->expr) == once, once);
    }
  }

  const cel::Env& env = FuzzEnv();
  auto checked = env.Compile(src);
  if (!checked) {
    FUZZ_CHECK(!checked.error().message().empty(), src);
    return 0;
  }
  // Bound the work of one input: ranges can be made arbitrarily large.
  if (src.find("range") != std::string_view::npos) return 0;
  cel::MapActivation act;
  act.vars["x"] = cel::Value::Int(3);
  act.vars["s"] = cel::Value::String("abc");
  act.vars["d"] = cel::Value::List({cel::Value::Int(1), cel::Value::String("b")});
  std::string results[2];
  for (int optimize = 0; optimize < 2; optimize++) {
    cel::PlanOptions opts;
    opts.optimize = optimize == 1;
    auto prg = env.Plan(*checked, opts);
    FUZZ_CHECK(prg.has_value(), src);
    cel::Value v = prg->Eval(act);
    results[optimize] = v.IsError() ? "error" : v.DebugString();
  }
  FUZZ_CHECK(results[0] == results[1], src);
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  static const std::string_view kSeeds[] = {
      "",
      "1 + 2 * 3 == 7 && !false",
      "x > 1 ? s.size() : -9223372036854775808",
      "[1, 2, 3].map(i, i * x).filter(j, j % 2 == 0).exists(k, k > 2)",
      "{'a': [1u, 2u], 'b': {}}['a'][0] == 1u",
      R"(s.matches('^a') && "\u00e9\x41\101".startsWith('é') && b'\xff'.size() == 1)",
      "cel.bind(v, s + s, v.split('b').join('-')) == 'a-ca-c'",
      "math.greatest(1, 2.5, 3u) > 2 && math.bitShiftLeft(1, 62) > 0",
      "timestamp('2023-01-01T00:00:00Z') + duration('1h') > timestamp('2023-01-01T00:30:00Z')",
      "has(d.f) || type(d) == list",
      "9223372036854775807 + 1 == 0 || 1 / 0 == 1",
      "a.b.C{f: 1}",
      "((((((((((1))))))))))",
      "'unterminated",
      "1 +* 2",
      "r'''raw\n''' + \"\"\"multi\"\"\"",
  };
  return kSeeds;
}
