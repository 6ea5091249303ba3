/*
 * Checks the template engine from outside, through Parse, Execute, ExecuteTemplate and Has. Many
 * of the tests are tables handed to RunCases, which builds a new Template for every row, runs it
 * on Data with the functions of TestFuncs, and compares the output or looks for a piece of the
 * error message. Person plays a host object whose members are resolved by name. Other tests drive
 * Template directly where a table can't: definitions kept between parses, texts cut off at every
 * length, and the bounds on parse and execution depth.
 */
#include "platform/template/template.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json/value.h"

namespace orvak::tmpl {
namespace {

// A host object with a field, a method with arguments and a failing method.
class Person : public Object {
 public:
  // An empty optional means there is no such member, which a template reports as "can't evaluate
  // field Nope in type Person". A member that exists but goes wrong returns Fail instead and is
  // reported as "error calling Fail: boom".
  std::optional<Result<Value>> Member(std::string_view name, std::span<const Value> args) const override {
    if (name == "Name") return Result<Value>(Value("Ann"));
    if (name == "Greet") {
      if (args.size() != 1) return Result<Value>(Fail(Errorf("want 1 argument, got {}", args.size())));
      return Result<Value>(Value("hi " + args[0].String()));
    }
    if (name == "Self") return Result<Value>(Value(std::make_shared<Person>()));
    if (name == "Fail") return Result<Value>(Fail(Error::New("boom")));
    return std::nullopt;
  }
  std::string TypeName() const override { return "Person"; }
};

// JSON supplies the plain values; the host object and the callable have no JSON form and are added
// to the map afterwards. Cases rely on there being no "nope" key, and on z and empty counting as
// false.
Value Data() {
  auto d = json::ParseAll(R"({"s":"str","n":3,"f":1.5,"t":true,"z":0,"empty":"","list":["a","b","c"],
      "nums":[1,2,3,4,5],"m":{"b":2,"a":1},"nested":{"x":{"y":"deep"}},"html":"<a href='x'>&</a>"})");
  EXPECT_TRUE(d.has_value());
  Map m = FromJson(*d).AsMap();
  m["p"] = Value(std::make_shared<Person>());
  m["fn"] = Value(Func([](std::span<const Value> a) -> Result<Value> {
    return Value("called:" + std::to_string(a.size()));
  }));
  return Value(std::move(m));
}

FuncMap TestFuncs() {
  return {
      {"upper",
       [](std::span<const Value> a) -> Result<Value> {
         std::string s = a.empty() ? "" : a[0].String();
         for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         return Value(s);
       }},
      {"fail", [](std::span<const Value>) -> Result<Value> { return Fail(Error::New("it failed")); }},
      {"join2", [](std::span<const Value> a) -> Result<Value> {
         std::string s;
         // The brackets make the number and order of arguments visible: piping "b" into join2 "a"
         // gives "[a][b]".
         for (const auto& v : a) s += "[" + v.String() + "]";
         return Value(s);
       }},
  };
}

struct Case {
  const char* name;
  const char* text;
  const char* want;  // the output, or a text the error contains
  bool error = false;
};

// Parse and Execute share one error, so a row that expects failure does not say which stage
// failed. The empty default delimiters select "{{" and "}}" in Delims.
void RunCases(const std::vector<Case>& cases, const char* left = "", const char* right = "") {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Template t("page");
    t.Delims(left, right).Funcs(TestFuncs());
    std::string out;
    Error err = t.Parse(c.text);
    if (!err) err = t.Execute(out, Data());
    if (c.error) {
      // ASSERT leaves RunCases, so a row that succeeds or fails against expectation ends its
      // table; a wrong text is only an EXPECT and lets the later rows run.
      ASSERT_TRUE(err) << "output: " << out;
      EXPECT_NE(err.message().find(c.want), std::string::npos) << err.message();
    } else {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(out, c.want);
    }
  }
}

TEST(Template, TextFieldsAndLiterals) {
  // A raw string may hold the delimiters: the action goes on past the inner "}}". {{-3}} is a
  // number and trims nothing, as a trim marker needs a space beside its dash. 017 is read as octal
  // 15 and 'a' as the number 97. The wanted text for string escapes is split into two literals
  // because C++ would take the A as one more digit of \xa9.
  RunCases({
      {"plain text", "hello", "hello"},
      {"empty", "", ""},
      {"field", "{{.s}}", "str"},
      {"nested fields", "{{.nested.x.y}}", "deep"},
      {"missing key is no value", "{{.nope}}", "<no value>"},
      {"int and float", "{{.n}} {{.f}}", "3 1.5"},
      {"bool", "{{.t}}", "true"},
      {"list and map print", "{{.list}} {{.m}}", "[a b c] map[a:1 b:2]"},
      {"dot", "{{.m.a}}{{with .m}}{{.}}{{end}}", "1map[a:1 b:2]"},
      {"string escapes", R"({{"a\tb\n\u00e9\x41"}})", "a\tb\n\xc3\xa9" "A"},
      {"raw string", "{{`a\\n{{b}}`}}", "a\\n{{b}}"},
      {"char constant", "{{'a'}}", "97"},
      {"numbers", "{{0x1F}} {{0o17}} {{017}} {{0b101}} {{1_000}} {{-4}} {{2.50}} {{1e3}}", "31 15 15 5 1000 -4 2.5 1000"},
      {"big float uses exponent", "{{1e6}} {{0.00001}}", "1e+06 1e-05"},
      {"comment", "a{{/* note */}}b", "ab"},
      {"trim both sides", "a  {{- .s -}}  \n b", "astrb"},
      {"trim needs space", "{{-3}}", "-3"},
      {"trimmed comment", "a \n{{- /* c */ -}}\n b", "ab"},
      {"object field and method", "{{.p.Name}} {{.p.Greet \"Bo\"}} {{.p.Self.Name}}", "Ann hi Bo Ann"},
      {"method takes piped value", "{{\"Cy\" | .p.Greet}}", "hi Cy"},
      {"paren chain", "{{(.p.Self).Name}}", "Ann"},
  });
}

// ":=" declares in the current block and "=" writes to a variable that already exists, which is
// why $c holds 5 after the range over nums, while a $y declared inside an if is unknown after its
// end. "$" stays the data passed to Execute even where with has moved dot.
TEST(Template, Variables) {
  RunCases({
      {"declare", "{{$x := .s}}{{$x}}", "str"},
      {"assign", "{{$x := 1}}{{$x = 2}}{{$x}}", "2"},
      {"assign in range reaches outer", "{{$c := 0}}{{range .nums}}{{$c = .}}{{end}}{{$c}}", "5"},
      {"dollar is data", "{{with .m}}{{$.s}}{{end}}", "str"},
      {"variable fields", "{{$n := .nested}}{{$n.x.y}}", "deep"},
      {"scope ends with block", "{{if true}}{{$y := 1}}{{end}}{{$y}}", "undefined variable \"$y\"", true},
      {"undefined", "{{$nope}}", "undefined variable \"$nope\"", true},
      {"assign undefined", "{{$nope = 1}}", "undefined variable \"$nope\"", true},
      {"shadowing reads outer first", "{{$x := 1}}{{$x := add1 $x}}", "function \"add1\" not defined", true},
  });
}

// 0, an empty string and a missing key all count as false, so the falsy row prints only the "d" of
// its else. With nums 1 to 5, break at 3 leaves "12" and continue leaves "1245". A single range
// variable gets the element, not the index, and map keys come in sorted order although the JSON
// has b before a.
TEST(Template, Control) {
  RunCases({
      {"if true", "{{if .t}}yes{{end}}", "yes"},
      {"if falsy values", "{{if .z}}a{{end}}{{if .empty}}b{{end}}{{if .nope}}c{{else}}d{{end}}", "d"},
      {"else if chain", "{{if eq .n 1}}one{{else if eq .n 3}}three{{else}}other{{end}}", "three"},
      {"else if falls to else", "{{if .z}}a{{else if .empty}}b{{else}}c{{end}}", "c"},
      {"if with declaration", "{{if $v := .s}}{{$v}}{{end}}", "str"},
      {"with", "{{with .nested.x}}{{.y}}{{end}}", "deep"},
      {"with else", "{{with .nope}}x{{else}}none{{end}}", "none"},
      {"else with", "{{with .nope}}x{{else with .s}}{{.}}{{end}}", "str"},
      {"range list", "{{range .list}}<{{.}}>{{end}}", "<a><b><c>"},
      {"range index and value", "{{range $i, $v := .list}}{{$i}}={{$v}} {{end}}", "0=a 1=b 2=c "},
      {"range map sorted", "{{range $k, $v := .m}}{{$k}}{{$v}}{{end}}", "a1b2"},
      {"range one var is element", "{{range $v := .list}}{{$v}}{{end}}", "abc"},
      {"range else", "{{range .nope}}x{{else}}empty{{end}}", "empty"},
      {"range int", "{{range 3}}{{.}}{{end}}", "012"},
      {"break", "{{range .nums}}{{if eq . 3}}{{break}}{{end}}{{.}}{{end}}", "12"},
      {"continue", "{{range .nums}}{{if eq . 3}}{{continue}}{{end}}{{.}}{{end}}", "1245"},
      {"break inner loop only", "{{range .list}}{{range $.nums}}{{break}}{{end}}{{.}}{{end}}", "abc"},
      {"break outside range", "{{break}}", "{{break}} outside {{range}}", true},
      {"range over object", "{{range .p}}{{end}}", "range can't iterate over", true},
      {"unclosed if", "{{if .t}}x", "unexpected EOF", true},
      {"stray end", "x{{end}}", "unexpected {{end}}", true},
  });
}

// In the recursion that stops, each call prints the length and passes the list without its first
// item, so three items give 3, 2, 1 and then an empty list, which is false. The unbounded row
// spells out 200 and must change along with kMaxTemplateDepth.
TEST(Template, DefineTemplateBlock) {
  RunCases({
      {"define and call", "{{define \"t\"}}[{{.}}]{{end}}{{template \"t\" .s}}", "[str]"},
      {"template without data", "{{define \"t\"}}{{.}}{{end}}{{template \"t\"}}", "<no value>"},
      {"block default body", "{{block \"b\" .n}}n={{.}}{{end}}", "n=3"},
      {"later define replaces block", "{{block \"b\" .}}old{{end}}{{define \"b\"}}new{{end}}", "new"},
      {"recursion stops", "{{define \"r\"}}{{if .}}{{len .}}{{template \"r\" slice . 1}}{{end}}{{end}}{{template \"r\" .list}}",
       "321"},
      {"unbounded recursion", "{{define \"r\"}}x{{template \"r\" .}}{{end}}{{template \"r\"}}",
       "exceeded maximum template depth (200)", true},
      {"unknown template", "{{template \"nope\"}}", "no such template \"nope\"", true},
      {"define inside action", "{{if true}}{{define \"x\"}}{{end}}{{end}}", "unexpected <define>", true},
  });
}

// "and 1 0 2" gives its first false operand, 0. "or 0 .empty" finds no true one and gives the
// last, an empty string, so the wanted text ends in a space. In the short-circuit row a call of
// fail would end the run with an error. eq compares its first argument with each of the others and
// needs one match. print puts a space only between neighbours that are both not strings, hence "1
// 2a3bc".
TEST(Template, Functions) {
  RunCases({
      {"user function", "{{upper .s}}", "STR"},
      {"pipeline", "{{.s | upper | printf \"%s!\"}}", "STR!"},
      {"final value is last argument", "{{\"b\" | join2 \"a\"}}", "[a][b]"},
      {"parenthesized", "{{join2 (upper .s) (len .list)}}", "[STR][3]"},
      {"and or return operands", "{{and 1 0 2}} {{or 0 \"\" \"x\"}} {{and 1 2}} {{or 0 .empty}}", "0 x 2 "},
      {"and short-circuits", "{{and false (fail)}}{{or true (fail)}}", "falsetrue"},
      {"not", "{{not .t}} {{not .z}}", "false true"},
      {"len", "{{len .s}} {{len .list}} {{len .m}}", "3 3 2"},
      {"index", "{{index .list 1}} {{index .m \"b\"}} {{index .nested \"x\" \"y\"}} {{index .m \"no\"}}",
       "b 2 deep <no value>"},
      {"index out of range", "{{index .list 3}}", "index out of range: 3", true},
      {"slice", "{{slice .list 1}} {{slice .list 1 2}} {{slice .s 0 2}} {{slice .list}}", "[b c] [b] st [a b c]"},
      {"slice bad bounds", "{{slice .list 2 1}}", "invalid slice index: 2 > 1", true},
      {"print spacing", "{{print 1 2 \"a\" 3 \"b\" \"c\"}}", "1 2a3bc"},
      {"println", "{{println 1 \"a\"}}", "1 a\n"},
      {"printf verbs", "{{printf \"%d|%5d|%-4s|%05.1f|%x|%X|%q|%v|%t|%c|%%|%o|%b\" 42 7 \"ab\" 3.14159 255 \"hi\" \"q\" .list true 65 8 5}}",
       "42|    7|ab  |003.1|ff|6869|\"q\"|[a b c]|true|A|%|10|101"},
      {"printf missing and extra", "{{printf \"%d %s\" 1}}|{{printf \"x\" 2}}", "1 %!s(MISSING)|x%!(EXTRA int=2)"},
      {"printf wrong verb", "{{printf \"%d\" \"a\"}}", "%!d(string=a)"},
      {"printf floats", "{{printf \"%.2f %e %g %v\" 2.0 1234.5 0.000012 2.5}}", "2.00 1.234500e+03 1.2e-05 2.5"},
      {"comparisons", "{{eq 1 1}} {{eq 1 2 1}} {{ne \"a\" \"b\"}} {{lt 1 2}} {{le 2 2}} {{gt 1.5 1}} {{ge \"a\" \"b\"}}",
       "true true true true true true false"},
      {"eq with null", "{{eq .nope nil}} {{eq .s nil}}", "true false"},
      {"eq incompatible", "{{eq 1 \"1\"}}", "incompatible types for comparison", true},
      {"lt of lists", "{{lt .list .list}}", "non-comparable type", true},
      {"html", "{{html .html}}", "&lt;a href=&#39;x&#39;&gt;&amp;&lt;/a&gt;"},
      {"js", "{{js \"a'b\\\"<>&=\\n\"}}", "a\\'b\\\"\\u003C\\u003E\\u0026\\u003D\\u000A"},
      {"urlquery", "{{urlquery \"a b&c/é\"}}", "a+b%26c%2F%C3%A9"},
      {"escapers join arguments", "{{html 1 2}}", "1 2"},
      {"call", "{{call .fn 1 2}}", "called:2"},
      {"call non-function", "{{call .s}}", "non-function", true},
      {"function error", "{{fail}}", "error calling fail: it failed", true},
      {"method error", "{{.p.Fail}}", "error calling Fail: boom", true},
      {"unknown method", "{{.p.Nope}}", "can't evaluate field Nope in type Person", true},
      {"field of null", "{{.nope.x}}", "nil pointer evaluating <nil>.x", true},
      {"arguments to map key", "{{.m.a 1}}", "a is not a method but has arguments", true},
      {"argument to literal", "{{\"a\" 1}}", "can't give argument to non-function", true},
      {"undefined function", "{{nope}}", "function \"nope\" not defined", true},
      {"wrong arg count", "{{not 1 2}}", "wrong number of args for not: want 1 got 2", true},
      {"non executable stage", "{{.s | \"x\"}}", "non executable command in pipeline stage 2", true},
      {"nil command", "{{nil}}", "nil is not a command", true},
  });
}

// Line and column both start at 1. In the first row "ab" fills columns 1 and 2, so the unclosed
// action is reported where its "{{" opens, at 2:3; in the second, two spaces, "{{" and a space put
// "#" at 3:6.
TEST(Template, ParseErrorsCarryPosition) {
  RunCases({
      {"unclosed action", "line1\nab{{.s", "template: page:2:3: unclosed action", true},
      {"bad character", "{{.s}}\n\n  {{ # }}", "template: page:3:6: unrecognized character in action: \"#\"", true},
      {"unclosed comment", "{{/* x", "unclosed comment", true},
      {"comment not alone", "{{/* x */ .s}}", "comment ends before closing delimiter", true},
      {"unterminated string", "{{\"abc}}", "unterminated quoted string", true},
      {"bad number", "{{12ab}}", "bad number syntax: \"12ab\"", true},
      {"empty action", "{{}}", "missing value for command", true},
      {"empty pipe stage", "{{.s | }}", "missing value for command", true},
      {"unclosed paren", "{{(.s}}", "unclosed left paren", true},
      {"two vars outside range", "{{$a, $b := .s}}", "too many declarations in command", true},
  });
}

TEST(Template, ExecErrorsCarryPosition) {
  Template t("page");
  t.Funcs(TestFuncs());
  ASSERT_FALSE(t.Parse("a\n  {{fail}}"));
  std::string out;
  Error err = t.Execute(out, Data());
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "template: page:2:5: executing \"page\" at <fail>: error calling fail: it failed");
  EXPECT_EQ(out, "a\n  ");  // what was written before the fault stays

  // The cause stays reachable through the chain for callers that look for it.
  static constexpr ErrorKind kMine{"mine"};
  // The failing function runs in a template called by the one executed, so the error kind has to
  // survive the wrapping on the way out, and the message names "in", the template that was
  // running.
  Template k("k");
  k.Funcs({{"mine", [](std::span<const Value>) -> Result<Value> { return Fail(Error::Of(kMine)); }}});
  ASSERT_FALSE(k.Parse("{{define \"in\"}}{{mine}}{{end}}{{template \"in\"}}"));
  err = k.Execute(out, Value());
  EXPECT_TRUE(err.Is(kMine));
  EXPECT_NE(err.message().find("executing \"in\""), std::string::npos) << err.message();
}

TEST(Template, CustomDelimiters) {
  RunCases(
      {
          {"braces are text", "{{.s}} [[.s]]", "{{.s}} str"},
          {"trim with custom", "a [[- .n -]] b", "a3b"},
          {"comment with custom", "[[/* c */]]x", "x"},
          {"unclosed", "[[.s", "unclosed action", true},
      },
      "[[", "]]");
}

TEST(Template, SetSharesDefinitionsAcrossParses) {
  Template t("main");
  ASSERT_FALSE(t.Parse("{{define \"part\"}}P{{.}}{{end}}"));
  // A body of only definitions renders as nothing.
  std::string out;
  ASSERT_FALSE(t.Execute(out, Value()));
  EXPECT_EQ(out, "");
  // The second Parse gives "main" its body and keeps "part" from the first, so the two texts need
  // not arrive together.
  ASSERT_FALSE(t.Parse("<{{template \"part\" 1}}>"));
  ASSERT_FALSE(t.Execute(out, Value()));
  EXPECT_EQ(out, "<P1>");
  out.clear();
  ASSERT_FALSE(t.ExecuteTemplate(out, "part", Value(2)));
  EXPECT_EQ(out, "P2");
  EXPECT_TRUE(t.ExecuteTemplate(out, "none", Value()));
  // A failed parse adds nothing.
  EXPECT_TRUE(t.Parse("{{define \"late\"}}x{{end}}{{if}}"));
  // The definition of "late" is complete before the bad {{if}} is reached, so this shows that
  // definitions join the set only once the whole text has parsed.
  EXPECT_FALSE(t.Has("late"));
  EXPECT_TRUE(t.Has("part"));
}

}  // namespace
}  // namespace orvak::tmpl

namespace orvak::tmpl {
namespace {

// Every cut of a template that uses most of the syntax either parses or
// fails cleanly: the lexer and parser never read past the end of input.
TEST(Template, EveryPrefixParsesOrFails) {
  const std::string text =
      "a {{- /* c */ -}} {{$x := .list}}{{range $i, $v := $x}}{{if eq $i 1}}{{break}}{{else if lt $i 0}}"
      "{{continue}}{{end}}{{printf \"%d\\t%s\" $i (upper $v) | join2 'x' `raw`}}{{end}}"
      "{{define \"d\"}}{{with .m}}{{.a}}{{else}}-{{end}}{{end}}{{template \"d\" .}}{{block \"b\" 1.5e3}}{{.}}{{end}}"
      "{{.p.Greet \"z\"}}{{(.p.Self).Name}}{{index .m \"a\"}} {{0x1F}} {{-2}} {{not nil}}";
  for (size_t n = 0; n <= text.size(); ++n) {
    Template t("cut");
    t.Funcs(TestFuncs());
    // A true Error means the parse failed, which is fine for a cut. A cut that parses is also run,
    // and its result ignored, since it may well stop with an error.
    if (t.Parse(text.substr(0, n))) continue;
    std::string out;
    (void)t.Execute(out, Data());
  }
  Template full("full");
  full.Funcs(TestFuncs());
  ASSERT_FALSE(full.Parse(text));
  std::string out;
  ASSERT_FALSE(full.Execute(out, Data())) << out;
  // The loop prints one item: at index 0 the 'x' constant gives [120], the raw string and the
  // printf result follow, and index 1 breaks. After it come 1 from template d, 1500 from the
  // block, then the Person and index results.
  EXPECT_EQ(out, "a[120][raw][0\tA]11500hi zAnn1 31 -2 true");
}

// n must not be negative, since the cast for reserve would turn it into a huge size; 0 gives an
// empty string.
std::string Repeat(std::string_view s, int n) {
  std::string out;
  out.reserve(s.size() * static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Nesting of every kind is bounded: at the bound the text parses and runs,
// one level past it (or far past it, as a hostile page would be) it fails
// with a clear error instead of exhausting the stack.
TEST(Template, NestingIsBounded) {
  struct Shape {
    const char* name;
    std::string_view open, close, inner;
    bool runs = true;  // nested blocks call one another past the call bound
  } shapes[] = {
      {"parentheses", "(", ")", ""},
      {"if", "{{if 1}}", "{{end}}", "x"},
      {"range", "{{range 1}}", "{{end}}", "x"},
      {"with", "{{with 1}}", "{{end}}", "x"},
      {"else if chain", "{{if 0}}{{else if 0}}", "", "x"},
      {"block", "{{block \"b\" .}}", "{{end}}", "x", false},
  };
  for (const Shape& s : shapes) {
    for (int depth : {kMaxParseDepth, kMaxParseDepth + 1, 20000}) {
      SCOPED_TRACE(std::string(s.name) + " " + std::to_string(depth));
      std::string text;
      // Parentheses nest inside one action, so a single pair of delimiters goes around the lot. An
      // empty close selects the else-if chain, whose opening if counts as the first level, hence
      // depth - 1 links after it.
      if (s.open == "(") {
        text = "{{" + Repeat("(", depth) + "1" + Repeat(")", depth) + "}}";
      } else if (s.close.empty()) {
        // An else-if chain: every link nests in the one before and all
        // share one {{end}}.
        text = "{{if 0}}" + Repeat("{{else if 0}}", depth - 1) + "{{else}}x{{end}}";
      } else {
        text = Repeat(s.open, depth) + std::string(s.inner) + Repeat(s.close, depth);
      }
      Template t("deep");
      Error err = t.Parse(text);
      if (depth <= kMaxParseDepth) {
        ASSERT_FALSE(err) << err.message();
        if (!s.runs) continue;
        std::string out;
        ASSERT_FALSE(t.Execute(out, Value())) << out;
        // Each wrapper lets its content through exactly once, range 1 included, and the chain
        // falls to its else, so the output stays one character at this depth.
        EXPECT_EQ(out, s.open == "(" ? "1" : "x");
      } else {
        ASSERT_TRUE(err);
        EXPECT_NE(err.message().find(fmt::format("nesting deeper than {} levels", kMaxParseDepth)), std::string::npos)
            << err.message();
        EXPECT_TRUE(err.message().starts_with("template: deep:1:")) << err.message();
      }
    }
  }
}

// Execution counts nesting across template calls and across templates that
// functions run while it waits (as include does), so recursion of shallow
// texts ends as well.
TEST(Template, ExecutionDepthIsBounded) {
  // 50 is below kMaxParseDepth, so the text itself parses and only execution can hit a bound.
  const std::string nest = Repeat("{{if 1}}", 50);
  const std::string unnest = Repeat("{{end}}", 50);
  const std::string too_deep = fmt::format("exceeded maximum nesting depth ({})", kMaxExecDepth);
  // 50 levels per call, 200 calls deep: past the bound before the call
  // depth's own bound.
  Template t("calls");
  ASSERT_FALSE(t.Parse("{{define \"r\"}}" + nest + "{{template \"r\" .}}" + unnest + "{{end}}{{template \"r\"}}"));
  std::string out;
  Error err = t.Execute(out, Value());
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(too_deep), std::string::npos) << err.message();

  // A function that runs the same text again, each run its own template and
  // execution.
  int runs = 0;
  std::string source = nest + "{{again}}" + unnest;
  std::function<Result<Value>(std::span<const Value>)> again = [&](std::span<const Value>) -> Result<Value> {
    // If the bound did not hold, this would end the recursion with a plain value, and the
    // ASSERT_FALSE on the result below would fail.
    if (++runs > 1000) return Value("runaway");
    Template inner("inner");
    inner.Funcs({{"again", again}});
    if (Error e = inner.Parse(source)) return Fail(e);
    std::string text;
    if (Error e = inner.Execute(text, Value())) return Fail(e);
    return Value(text);
  };
  Result<Value> got = again({});
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().message().find(too_deep), std::string::npos)
      << got.error().message();
  // 500 levels at 50 a run allow about ten runs. Staying under 40 shows that the depth carried
  // over from run to run and did not start at 0 in each new Template.
  EXPECT_LT(runs, 40);

  // The count goes back down: the next execution on this thread starts at 0.
  Template after("after");
  // 50 levels fit only if the failed runs above have given theirs back; a count left near 500
  // would make this fail.
  ASSERT_FALSE(after.Parse(nest + "ok" + unnest));
  out.clear();
  ASSERT_FALSE(after.Execute(out, Value()));
  EXPECT_EQ(out, "ok");
}

}  // namespace
}  // namespace orvak::tmpl
