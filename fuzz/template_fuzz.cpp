// Fuzzes the text-template parser and evaluator: any text either parses or
// fails with a located template error, and the same text parses the same
// way twice; a parsed template without loops or template calls (whose work
// has no bound but time) executes the same way twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/template/template.h"

namespace tmpl = orvak::tmpl;

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "template_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()),
               detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)       \
  do {                                 \
    if (!(cond)) Die(#cond, detail);   \
  } while (0)

// Pure functions, so that calls parse and run.
const tmpl::FuncMap& Funcs() {
  // Built on the first call and shared by every Run, so the functions must stay free of state or
  // the two runs could differ.
  static const tmpl::FuncMap funcs = [] {
    tmpl::FuncMap f;
    // A call without arguments gives an empty Value, as a[0] on an empty span would be undefined.
    f["id"] = [](std::span<const tmpl::Value> a) -> orvak::Result<tmpl::Value> {
      return a.empty() ? tmpl::Value() : a[0];
    };
    f["list"] = [](std::span<const tmpl::Value> a) -> orvak::Result<tmpl::Value> {
      return tmpl::Value(tmpl::List(a.begin(), a.end()));
    };
    // Lets inputs reach the path where a function returns an error in the middle of execution.
    f["fail"] = [](std::span<const tmpl::Value>) -> orvak::Result<tmpl::Value> {
      return orvak::Fail(orvak::Error::New("failed"));
    };
    return f;
  }();
  return funcs;
}

// Both parse and execution errors land in error; parsed tells them apart. When execution fails,
// output keeps whatever was written before the failure, and that is compared too.
struct Outcome {
  bool parsed = false;
  std::string error;
  std::string output;
};

// Each call builds a new Template and new data, so nothing left by the first run can influence the
// second. Funcs comes before Parse because the parser needs to know the function names it meets.
Outcome Run(std::string_view src, bool execute) {
  Outcome o;
  tmpl::Template t("fuzz");
  t.Funcs(Funcs());
  if (orvak::Error err = t.Parse(src)) {
    o.error = err.message();
    return o;
  }
  o.parsed = true;
  if (!execute) return o;
  // Offers a string, an integer and a list of mixed types, which the seeds refer to by these keys:
  // with N at 3, {{if eq .N 3}} takes its first branch.
  tmpl::Map data{{"A", tmpl::Value("a")}, {"N", tmpl::Value(int64_t{3})},
                 {"L", tmpl::Value(tmpl::List{tmpl::Value("x"), tmpl::Value(true)})}};
  if (orvak::Error err = t.Execute(o.output, tmpl::Value(std::move(data)))) o.error = err.message();
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Large enough for inputs nested past the parser's bound.
  if (size > (1 << 20)) return 0;
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  // A plain substring search, so even ordinary text containing "block" is only parsed. That loses
  // some executions but needs no knowledge of the syntax. Inputs above 4096 bytes are likewise
  // parsed without being run.
  const bool execute = size <= 4096 && src.find("range") == std::string_view::npos &&
                       src.find("template") == std::string_view::npos &&
                       src.find("block") == std::string_view::npos;
  const Outcome first = Run(src, execute);
  // The prefix contains the name given to the Template in Run, so the two must change together.
  // Execution errors are not held to it; they only have to match between the runs.
  if (!first.parsed) FUZZ_CHECK(first.error.starts_with("template: fuzz:"), first.error);
  const Outcome second = Run(src, execute);
  FUZZ_CHECK(second.parsed == first.parsed, src);
  FUZZ_CHECK(second.error == first.error, src);
  FUZZ_CHECK(second.output == first.output, src);
  return 0;
}

// Includes malformed templates, such as an unclosed action and a stray end, so the error checks
// run without a corpus. Seeds with range, template or block are only parsed.
std::span<const std::string_view> FuzzBuiltinSeeds() {
  static const std::string_view kSeeds[] = {
      "",
      "plain text",
      "{{.A}} {{.N | printf \"%03d\"}} {{index .L 0}} {{len .L}}",
      "{{if eq .N 3}}three{{else if .A}}a{{else}}none{{end}}",
      "{{with $x := id .A}}{{$x}}{{end}}{{/* comment */}}",
      "{{range $i, $v := .L}}{{$i}}={{$v}}{{break}}{{end}}",
      "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" .A}}{{block \"b\" .N}}{{.}}{{end}}",
      "{{- \" trimmed \" -}} {{(id (list 1 2)).x}}",
      "{{and 1 0 (fail)}} {{or 0 \"\" .A}} {{not true}} {{html \"<a>\"}} {{js \"'\"}}",
      "{{((((((((((1))))))))))}}",
      "{{if 1}}{{if 2}}{{if 3}}deep{{end}}{{end}}{{end}}",
      "{{fail}}",
      "{{.A",
      "{{end}}",
      "{{if}}{{end}}",
      "{{$x := 1}}{{$y = 2}}",
      "{{'\\u00e9'}} {{0x1F}} {{1e3}} {{-.5}} {{`raw`}}",
  };
  return kSeeds;
}
