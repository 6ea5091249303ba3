/*
 * Runs expressions through the whole path a caller takes: Env::Compile parses and checks,
 * Env::Plan builds a program, and Eval runs it against an activation. The table tests share one
 * environment and one set of variables, and hand their rows to a runner that compares printed
 * results or error text. The later tests work on single stages instead: result types and formatted
 * issues, parser depth, printing a tree back to source, and decorators applied during planning.
 * Errors appear in two places, as a failed Compile or Plan and as an error Value from Eval, and a
 * row says which one it expects.
 */
#include <cmath>

#include <gtest/gtest.h>

#include "platform/cel/cel_test_util.h"
#include "platform/cel/env.h"

namespace orvak::cel {
namespace {

// Declares names and types alone; the values come from Vars(), and the two must be changed
// together. The types matter to compile-error rows: x is an int, so x.y is refused by the checker,
// while m has dyn values, so m.z passes it and fails at run time.
Env FullEnv() {
  Env env;
  // Apply gives a result that tests false on success. EXPECT is used because ASSERT returns
  // without a value and so cannot stand in a function that returns Env.
  EXPECT_FALSE(env.Apply({StringsLibrary(), BindingsLibrary(), ListsLibrary(), MathLibrary()}));
  env.AddVariable("x", IntType());
  env.AddVariable("s", StringType());
  env.AddVariable("m", MapType(StringType(), DynType()));
  env.AddVariable("d", DynType());
  return env;
}

// The values behind FullEnv()'s declarations. Rows have these numbers built in, for example -x
// giving -7 and d * 2.0 giving 5.0, so a change here breaks expectations in several tests.
MapActivation Vars() {
  MapActivation a;
  a.vars["x"] = Value::Int(7);
  // The second letter takes two bytes in UTF-8, so this is 5 characters but 6 bytes. Rows such as
  // s.size() == 5 and s.charAt(1) fail if a function counts bytes.
  a.vars["s"] = Value::String("héllo");
  ValueMap m;
  m.entries.emplace_back(Value::String("a"), Value::Int(1));
  // An int under one key and a list under the other need the dyn value type declared for m, and
  // give m['b'][1] something to index.
  m.entries.emplace_back(Value::String("b"), Value::List({Value::String("x"), Value::String("y")}));
  a.vars["m"] = Value::Map(std::move(m));
  a.vars["d"] = Value::Double(2.5);
  return a;
}

// One table row. The kind comes last and defaults to kValue, so rows that expect a value leave it
// out.
struct Case {
  const char* expr;
  const char* want;  // DebugString of the result, or the error text it contains
  enum { kValue, kCompileError, kEvalError } kind = kValue;
};

// Every case runs planned plainly and with folding: both must agree.
void RunCases(const std::vector<Case>& cases) {
  Env env = FullEnv();
  MapActivation act = Vars();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expr);
    auto checked = env.Compile(c.expr);
    if (c.kind == Case::kCompileError) {
      // A failed ASSERT returns from RunCases, so the rows after it do not run; a failed EXPECT
      // lets the table go on. The trace above puts the row's expression in either message.
      ASSERT_FALSE(checked.has_value());
      // Error rows match a part of the message, so they can leave out positions and the source
      // excerpt that formatted issues carry.
      EXPECT_NE(checked.error().message().find(c.want), std::string::npos) << checked.error().message();
      continue;
    }
    ASSERT_TRUE(checked.has_value()) << checked.error().message();
    // Folding may evaluate a constant part while planning, so 1 / 0 could fail there instead of in
    // Eval. The two passes require Plan to succeed either way and the error to come out of Eval.
    for (bool optimize : {false, true}) {
      PlanOptions opts;
      opts.optimize = optimize;
      auto prg = env.Plan(*checked, opts);
      ASSERT_TRUE(prg.has_value()) << prg.error().message();
      Value v = prg->Eval(act);
      if (c.kind == Case::kEvalError) {
        ASSERT_TRUE(v.IsError()) << v.DebugString();
        EXPECT_NE(v.AsError().message().find(c.want), std::string::npos) << v.AsError().message();
      } else {
        ASSERT_FALSE(v.IsError()) << v.AsError().message();
        // Values must match in full. The printed form tells 7 from 7u and quotes strings, but a
        // whole double prints without a fraction: 1e3 gives 1000 and -2.0 gives -2, so such rows
        // do not prove the kind.
        EXPECT_EQ(v.DebugString(), c.want) << "optimize=" << optimize;
      }
    }
  }
}

// The limits come in pairs: -9223372036854775808 is a valid literal although its digits without
// the sign are one past the largest int, and one lower is refused. The triple-quoted string spans
// a real line break, which counts: 5 + 1 + 4 characters make 10. The octal escape 101 is 65, the
// letter A.
TEST(Cel, Literals) {
  RunCases({
      {"42", "42"}, {"-9223372036854775808", "-9223372036854775808"}, {"0x1F", "31"}, {"7u", "7u"}, {"0xFFu", "255u"},
      {"1.5", "1.5"}, {"1e3", "1000"}, {".5", "0.5"}, {"-2.0", "-2"},
      {R"("a\tb" == 'a\x09b')", "true"}, {R"('\u00e9' == "é")", "true"}, {R"(r"\n" == "\\n")", "true"},
      {R"("""multi
line""".size())", "10"},
      {R"(b"\xff".size())", "1"}, {R"('\101')", "\"A\""}, {"true", "true"}, {"null", "null"},
      {"[1, 2, 3,]", "[1, 2, 3]"}, {"{'a': 1, 2: 'b'}['a']", "1"},
      {"9223372036854775808", "invalid int literal", Case::kCompileError},
      {"-9223372036854775809", "invalid int literal", Case::kCompileError},
      {"'unterminated", "unterminated string literal", Case::kCompileError},
      {R"("\q")", "invalid escape sequence", Case::kCompileError},
      {"1 +", "mismatched input", Case::kCompileError},
      {"a.if", "undeclared reference", Case::kCompileError},
      {"var", "reserved identifier", Case::kCompileError},
      {"1 # 2", "token recognition error", Case::kCompileError},
  });
}

// Integer division truncates toward zero and the remainder takes the sign of the dividend, so -7 /
// 2 is -3 and -7 % 2 is -1. The first row checks precedence: 4 / 2 % 3 is 2, and 1 + 6 - 2 is 5.
// Overflow is an error instead of wrapping, including the smallest int negated or divided by -1,
// whose result 2^63 does not fit; a double divided by zero gives infinity.
TEST(Cel, Arithmetic) {
  RunCases({
      {"1 + 2 * 3 - 4 / 2 % 3", "5"}, {"-x", "-7"}, {"--x", "7"}, {"x % 3", "1"}, {"-7 / 2", "-3"}, {"-7 % 2", "-1"},
      {"3u - 1u", "2u"}, {"2u * 3u / 2u % 2u", "1u"}, {"1.5 * 2.0 - 0.5 / 0.25", "1"}, {"-d", "-2.5"},
      {"'ab' + 'cd'", "\"abcd\""}, {"b'a' + b'b' == b'ab'", "true"}, {"[1] + [2, 3]", "[1, 2, 3]"},
      {"1.0 / 0.0", "inf"},
      {"9223372036854775807 + 1", "integer overflow", Case::kEvalError},
      {"-9223372036854775808 - 1", "integer overflow", Case::kEvalError},
      {"4611686018427387904 * 2", "integer overflow", Case::kEvalError},
      {"-(-9223372036854775808)", "integer overflow", Case::kEvalError},
      {"-9223372036854775808 / -1", "integer overflow", Case::kEvalError},
      {"0u - 1u", "integer overflow", Case::kEvalError},
      {"18446744073709551615u + 1u", "integer overflow", Case::kEvalError},
      {"x / 0", "division by zero", Case::kEvalError}, {"x % 0", "modulus by zero", Case::kEvalError},
      {"1u / 0u", "division by zero", Case::kEvalError},
      {"1 + 1u", "found no matching overload for '_+_' applied to '(int, uint)'", Case::kCompileError},
      {"1 + 'a'", "found no matching overload for '_+_' applied to '(int, string)'", Case::kCompileError},
      {"-'a'", "found no matching overload for '-_'", Case::kCompileError},
      {"'a' * 2", "found no matching overload", Case::kCompileError},
  });
}

// A dyn operand passes the checker with one candidate overload; at run time
// a value of another type is "no such overload", also when folding meets it.
TEST(Cel, DynOperandsDispatchAtRunTime) {
  // Here d holds the double 2.5, so d / 1 finds no overload for a double and an int. The last row
  // is the counterpart: when the run-time types do match, dyn operands work as usual.
  RunCases({
      {"d / 1", "no such overload: _/_", Case::kEvalError},
      {"0 - d", "no such overload: _-_", Case::kEvalError},
      {"dyn([1]) / 1 == 0", "no such overload: _/_", Case::kEvalError},
      {"dyn(1).startsWith('a')", "no such overload: startsWith", Case::kEvalError},
      {"dyn('a') < 1", "no such overload", Case::kEvalError},
      {"d.size()", "no such overload: size", Case::kEvalError},
      {"dyn(1) + 1 == 2 && d * 2.0 == 5.0 && dyn('a').startsWith('a')", "true"},
  });
}

// The least an Object needs here, a type name. It adds an object value to the samples, a kind that
// the literals in these tables do not produce.
class TestObject final : public Object {
 public:
  std::string_view TypeName() const override { return "test.Object"; }
};

// Every function, in both forms and with every kind of value, gives a value
// or an error: never an exception.
TEST(Cel, EveryFunctionTakesEveryValueKind) {
  Env env = FullEnv();
  auto values = testing::SampleValues({Value::ObjectOf(std::make_shared<TestObject>())});
  // The callback records a failure without stopping, so one run reports each function and value
  // combination that goes wrong.
  testing::CallEveryFunction(env, values, [](const std::string& what) { ADD_FAILURE() << what; });
}

// Numbers compare by value across int, uint and double, so -1 < 1u holds with no conversion of -1
// to a large unsigned number. Equality of unrelated types depends on what the checker knows: 1 ==
// 'a' is a compile error, while dyn(1) == 'a' is plainly false.
TEST(Cel, ComparisonAndLogic) {
  RunCases({
      {"1 < 2 && 2 <= 2 && 3 > 2 && 3 >= 3", "true"}, {"1 < 1.5 && 2u > 1 && 1.0 == dyn(1u)", "true"},
      {"-1 < 1u", "true"}, {"'a' < 'b' && b'a' < b'b' && false < true", "true"}, {"1 == 1 && 1 != 2", "true"},
      {"[1, 2] == [1, 2] && {'a': 1} == {'a': 1} && [1] != [2]", "true"}, {"null == null", "true"},
      {"dyn(1) == 'a'", "false"}, {"0.0 / 0.0 == 0.0 / 0.0", "false"},
      {"x == 7 ? 'seven' : 'other'", "\"seven\""}, {"!true || !false", "true"},
      // && and || absorb errors when the other side decides.
      {"false && 1 / 0 == 1", "false"}, {"1 / 0 == 1 && false", "false"}, {"true || 1 / 0 == 1", "true"},
      {"1 / 0 == 1 || true", "true"}, {"1 / 0 == 1 || false", "division by zero", Case::kEvalError},
      {"true ? 1 : 1 / 0", "1"},
      {"2 in [1, 2] && 'a' in {'a': 1} && !(3 in [1, 2])", "true"},
      {"1 == 'a'", "found no matching overload for '_==_' applied to '(int, string)'", Case::kCompileError},
      {"1 && true", "found no matching overload for '_&&_'", Case::kCompileError},
      {"1 ? 2 : 3", "found no matching overload for '_?_:_'", Case::kCompileError},
      {"'a' < 1", "found no matching overload for '_<_'", Case::kCompileError},
  });
}

// exists_one(i, i > 1) is false because both 2 and 3 match. The three-argument map filters before
// it transforms, so 1 is dropped and 2 and 3 become 20 and 30. In the all() row the element 0
// gives an error and the element 1 gives true, which does not decide all(), so the error remains.
TEST(Cel, AccessAndMacros) {
  RunCases({
      {"m.a", "1"}, {"m['b'][1]", "\"y\""}, {"has(m.a) && !has(m.z)", "true"}, {"size(m) == 2 && m.size() == 2", "true"},
      {"[1, 2, 3].all(i, i > 0)", "true"}, {"[1, 2, 3].exists(i, i == 2)", "true"},
      {"[1, 2, 3].exists_one(i, i > 1)", "false"}, {"[1, 2, 3].map(i, i * 2)", "[2, 4, 6]"},
      {"[1, 2, 3].map(i, i > 1, i * 10)", "[20, 30]"}, {"[1, 2, 3].filter(i, i % 2 == 1)", "[1, 3]"},
      {"{'a': 1, 'b': 2}.all(k, k.size() == 1)", "true"},
      // Errors are absorbed by a later deciding element.
      {"[0, 1].exists(i, 1 / i == 1)", "true"}, {"[0, 1].all(i, 1 / i == 1)", "division by zero", Case::kEvalError},
      {"m.z", "no such key: z", Case::kEvalError}, {"[1][2]", "index out of range: 2", Case::kEvalError},
      {"{'a': 1}['b']", "no such key: b", Case::kEvalError},
      {"{'a': 1, 'a': 2}", "repeated key", Case::kEvalError},
      {"has(m)", "invalid argument to has() macro", Case::kCompileError},
      {"[1].all(1, true)", "argument must be a simple name", Case::kCompileError},
      {"x.y", "does not support field selection", Case::kCompileError},
      {"1.exists(i, true)", "cannot be the range of a comprehension", Case::kCompileError},
      {"undefined_var", "undeclared reference to 'undefined_var'", Case::kCompileError},
      {"nope(1)", "undeclared reference to 'nope'", Case::kCompileError},
      {"Msg{a: 1}", "undeclared reference to 'Msg'", Case::kCompileError},
  });
}

// Conversions to integers truncate toward zero: 42 + 2 + 3 is 47, and int(-2.9) is -2. Date parts
// differ in their base: for 1 March, getMonth is 2 and getDayOfMonth is 0, but getDate is 1.
// getDayOfYear also counts from zero, so 31 + 28 days before it give 59.
TEST(Cel, StandardFunctions) {
  RunCases({
      {"size('héllo') == 5 && size(b'ab') == 2 && size([1]) == 1 && s.size() == 5", "true"},
      {"s.contains('ll') && s.startsWith('hé') && s.endsWith('lo')", "true"},
      {"s.matches('^h.llo$') && matches('abc', 'b')", "true"}, {"'a'.matches('(')", "invalid regular expression", Case::kEvalError},
      {"int('42') + int(2.9) + int(3u)", "47"}, {"int(-2.9)", "-2"}, {"uint(42) + uint('1') + uint(1.5)", "44u"},
      {"double(1) + double('0.5') + double(2u)", "3.5"}, {"string(1) + string(2u) + string(1.5) + string(true)", "\"121.5true\""},
      {"string(b'abc')", "\"abc\""}, {"bytes('a') == b'a'", "true"}, {"bool('true') && !bool('0')", "true"},
      {"type(1) == int && type('a') == string && type([]) == list && type({}) == map && type(int) == type", "true"},
      {"type(1u) == uint && type(1.0) == double && type(null) == null_type && type(b'') == bytes", "true"},
      {"int('x')", "cannot convert", Case::kEvalError}, {"int(1e19)", "integer overflow", Case::kEvalError},
      {"int(18446744073709551615u)", "integer overflow", Case::kEvalError}, {"uint(-1)", "integer overflow", Case::kEvalError},
      {"string(b'\\xff')", "invalid UTF-8", Case::kEvalError}, {"bool('yes')", "cannot convert", Case::kEvalError},
      {"timestamp('2023-01-02T03:04:05Z').getFullYear()", "2023"},
      {"timestamp('2023-01-02T03:04:05.5+01:00') == timestamp('2023-01-02T02:04:05.500Z')", "true"},
      {"string(timestamp('2023-01-02T03:04:05Z') + duration('1h30m'))", "\"2023-01-02T04:34:05Z\""},
      {"timestamp('2023-03-01T00:00:00Z').getDayOfYear() == 59 && timestamp('2023-03-01T00:00:00Z').getMonth() == 2", "true"},
      {"timestamp('2023-03-01T00:00:00Z').getDayOfMonth() == 0 && timestamp('2023-03-01T00:00:00Z').getDate() == 1", "true"},
      {"timestamp('2023-01-01T23:00:00Z').getHours('+02:00')", "1"},
      {"duration('1.5s').getMilliseconds() == 500 && duration('90m').getHours() == 1 && duration('-1s') < duration('0')", "true"},
      {"string(duration('1m1.25s'))", "\"61.25s\""}, {"int(timestamp('1970-01-01T00:01:00Z'))", "60"},
      {"timestamp('2023-01-02T03:04:05Z') - timestamp('2023-01-02T03:04:00Z') == duration('5s')", "true"},
      {"timestamp('not a time')", "cannot parse", Case::kEvalError}, {"duration('5x')", "cannot parse", Case::kEvalError},
      {"size(1)", "found no matching overload for 'size'", Case::kCompileError},
      {"'a'.contains(1)", "found no matching overload for 'contains' applied to 'string.(int)'", Case::kCompileError},
  });
}

// Zones of the system's database follow their daylight saving rules;
// fixed offsets and UTC need no database.
TEST(Cel, TimeZones) {
  // The Paris rows are one second apart, across the change to summer time: 00:59:59Z is 01:59:59
  // local and 01:00:00Z is already 03:00. Etc/GMT+5 has the reversed sign of its naming scheme and
  // lies five hours behind UTC, hence 19. Zones also move the date: 20:00Z on 31 December is 05:00
  // on 1 January in Tokyo. Offsets need two hour digits and stay below 24, and the named zones
  // need the database installed on the test machine.
  RunCases({
      {"timestamp('2023-07-01T12:00:00Z').getHours('America/New_York')", "8"},
      {"timestamp('2023-01-01T12:00:00Z').getHours('America/New_York')", "7"},
      {"timestamp('2023-03-26T00:59:59Z').getHours('Europe/Paris')", "1"},
      {"timestamp('2023-03-26T01:00:00Z').getHours('Europe/Paris')", "3"},
      {"timestamp('2023-01-01T00:30:00Z').getDayOfWeek('America/Los_Angeles')", "6"},
      {"timestamp('2022-12-31T20:00:00Z').getFullYear('Asia/Tokyo')", "2023"},
      {"timestamp('2022-12-31T20:00:00Z').getDayOfYear('Asia/Tokyo') == 0", "true"},
      {"timestamp('2023-01-01T00:00:00Z').getMinutes('Asia/Kolkata')", "30"},
      {"timestamp('2023-01-01T00:00:00Z').getHours('Etc/GMT+5')", "19"},
      {"timestamp('2023-01-01T00:00:00Z').getHours('-08:00') + timestamp('2023-01-01T00:00:00Z').getHours('UTC')", "16"},
      {"timestamp('2023-01-01T00:00:00.250Z').getMilliseconds('Australia/Adelaide')", "250"},
      {"timestamp('2023-01-01T00:00:00Z').getHours('Mars/Olympus')", "unknown time zone: Mars/Olympus", Case::kEvalError},
      {"timestamp('2023-01-01T00:00:00Z').getHours('+5:00')", "unknown time zone", Case::kEvalError},
      {"timestamp('2023-01-01T00:00:00Z').getHours('+24:00')", "unknown time zone", Case::kEvalError},
      {"timestamp('2023-01-01T00:00:00Z').getHours('../../etc/passwd')", "unknown time zone", Case::kEvalError},
  });
}

TEST(Cel, Extensions) {
  // String positions count characters, so s.substring(1, 3) takes two letters and, with the last
  // one, gives three. flatten() opens one level unless told otherwise. Several rows add up calls
  // to check them together: 2 + 1 + 3 - 1 is 5 for the rounding functions, where 2.5 rounds to 3,
  // and 2 + 5 + 2 - 1 is 8 for the bit functions.
  RunCases({
      {"s.charAt(1)", "\"é\""}, {"s.indexOf('l') == 2 && s.lastIndexOf('l') == 3 && s.indexOf('l', 3) == 3", "true"},
      {"'abc'.indexOf('z')", "-1"}, {"'ABc'.lowerAscii() + 'abC'.upperAscii()", "\"abcABC\""},
      {"'aaa'.replace('a', 'b') + 'aaa'.replace('a', 'b', 1)", "\"bbbbaa\""},
      {"'a,b,c'.split(',')", "[\"a\", \"b\", \"c\"]"}, {"'a,b,c'.split(',', 2)", "[\"a\", \"b,c\"]"},
      {"s.substring(1, 3) + s.substring(4)", "\"élo\""}, {"'  x \\t'.trim()", "\"x\""}, {"'abc'.reverse()", "\"cba\""},
      {"['a', 'b'].join() + ['a', 'b'].join('-')", "\"aba-b\""}, {"strings.quote('a\"b') == '\"a\\\\\"b\"'", "true"},
      {"'%s is %d, %.2f, %x'.format(['x', 10, 1.5, 255])", "\"x is 10, 1.50, ff\""},
      {"'abc'.charAt(4)", "index out of range: 4", Case::kEvalError},
      {"'abc'.substring(2, 1)", "invalid substring range", Case::kEvalError},
      {"'%d'.format(['a'])", "decimal clause", Case::kEvalError},
      {"cel.bind(y, x * 2, y + y)", "28"}, {"cel.bind(a, [1, 2], a.map(i, i + size(a)))", "[3, 4]"},
      {"cel.bind(1, 2, 3)", "variable names must be simple identifiers", Case::kCompileError},
      {"[1, 2, 3, 4].slice(1, 3)", "[2, 3]"}, {"[[1], [2, [3]]].flatten()", "[1, 2, [3]]"},
      {"[[1], [2, [3]]].flatten(2)", "[1, 2, 3]"}, {"[1, 2, 1].distinct()", "[1, 2]"}, {"[3, 1, 2].sort()", "[1, 2, 3]"},
      {"['b', 'a'].sort()", "[\"a\", \"b\"]"}, {"[1, 2].reverse()", "[2, 1]"}, {"lists.range(3)", "[0, 1, 2]"},
      {"[1, 2].slice(1, 3)", "cannot slice(1, 3)", Case::kEvalError}, {"[1, 'a'].sort()", "same type", Case::kEvalError},
      {"math.greatest(1, 5, 3) == 5 && math.least(2.0, -1, 3u) == -1 && math.greatest([1, 9]) == 9", "true"},
      {"math.ceil(1.2) + math.floor(1.8) + math.round(2.5) + math.trunc(-1.7)", "5"},
      {"math.abs(-3) + math.sign(-2)", "2"}, {"math.isNaN(0.0 / 0.0) && math.isInf(1.0 / 0.0) && math.isFinite(1.0)", "true"},
      {"math.bitAnd(6, 3) + math.bitOr(4, 1) + math.bitXor(3, 1) + math.bitNot(0)", "8"},
      {"math.bitShiftLeft(1, 4) + math.bitShiftRight(32, 2)", "24"}, {"math.sqrt(16)", "4"},
      {"math.greatest([])", "must not be empty", Case::kEvalError}, {"math.abs(-9223372036854775808)", "integer overflow", Case::kEvalError},
      {"math.greatest('a')", "found no matching overload", Case::kCompileError},
  });
}

TEST(Cel, OptionalValues) {
  // The row with ten zero values uses exists(), so a single one wrongly taken as non-zero turns it
  // true. A question mark makes absence a result instead of an error: [1, 2][?-1] is none. Once
  // the operand is optional, plain access behaves the same way, so m.?b[5] is none although [1][2]
  // is an error.
  RunCases({
      {"optional.of(1).hasValue() && !optional.none().hasValue()", "true"},
      {"optional.of('a')", "optional.of(\"a\")"}, {"optional.of(1).value()", "1"},
      {"optional.none().orValue(5)", "5"}, {"optional.none().or(optional.of(2)).value()", "2"},
      // The alternative is read only when needed.
      {"optional.of(1).orValue(1 / 0)", "1"}, {"optional.of(1).or(optional.of(1 / 0))", "optional.of(1)"},
      {"optional.none().orValue(1 / 0)", "division by zero", Case::kEvalError},
      {"[0, 0u, 0.0, '', b'', [], {}, null, false, duration('0s')].exists(z, optional.ofNonZeroValue(z).hasValue())", "false"},
      {"optional.ofNonZeroValue(m.a)", "optional.of(1)"},
      {"optional.of(1) == optional.of(dyn(1.0)) && optional.none() == optional.none() && optional.of(1) != optional.none()", "true"},
      {"type(optional.none()) == optional_type && type(m.?a) == optional_type", "true"},
      {"optional.none().value()", "optional.none() dereference", Case::kEvalError},
      // Selection and indexing that yield optionals; through an optional, an
      // absent field or element makes the result none.
      {"m.?a", "optional.of(1)"}, {"m.?z", "optional.none()"}, {"m.?z.orValue(0)", "0"},
      {"m[?'b']", "optional.of([\"x\", \"y\"])"}, {"m.?b[?1]", "optional.of(\"y\")"}, {"m.?b[5]", "optional.none()"},
      {"[1, 2][?1]", "optional.of(2)"}, {"[1, 2][?2u]", "optional.none()"}, {"[1, 2][?-1]", "optional.none()"},
      {"{'a': {'b': 1}}.?a.b", "optional.of(1)"}, {"{'a': {'b': 1}}.?a.c", "optional.none()"},
      {"{'a': {'b': 1}}.?x.b", "optional.none()"}, {"has({'a': {'b': 1}}.?a.b) && !has({'a': {}}.?a.b)", "true"},
      {"optional.of(d).value() == 2.5", "true"},
      {"dyn(1).value()", "no such overload: value", Case::kEvalError},
      {"dyn(1).or(optional.none())", "no such overload: or", Case::kEvalError},
      {"optional.none().or(dyn(1))", "no such overload: or", Case::kEvalError},
      {"dyn(1).?a", "no such overload: _?._", Case::kEvalError},
      {"optional.of(1).orValue('a')", "found no matching overload for 'orValue'", Case::kCompileError},
      {"x.?a", "found no matching overload for '_?._'", Case::kCompileError},
      {"x.hasValue()", "found no matching overload for 'hasValue'", Case::kCompileError},
      {"m.?1", "expecting IDENTIFIER", Case::kCompileError},
  });
}

TEST(Cel, ListsFirstLastSortBy) {
  // The macro's variable hides a declared one of the same name, so s in sortBy(s, s.size()) is the
  // element and not the string from Vars(). The key decides the order and the elements are
  // returned unchanged: range(4) with key -i has keys 0, -1, -2, -3 and comes out reversed. Lists
  // as keys are refused even when their types agree.
  RunCases({
      {"[3, 1, 2].first()", "optional.of(3)"}, {"[3, 1, 2].last().value()", "2"}, {"[].first()", "optional.none()"},
      {"[].last().orValue('none')", "\"none\""},
      {"['bb', 'a', 'ccc'].sortBy(s, s.size())", "[\"a\", \"bb\", \"ccc\"]"},
      // Stable: equal keys keep their order.
      {"[{'k': 1, 'v': 'x'}, {'k': 0, 'v': 'y'}, {'k': 1, 'v': 'z'}].sortBy(e, e.k).map(e, e.v)", "[\"y\", \"x\", \"z\"]"},
      {"lists.range(4).sortBy(i, -i)", "[3, 2, 1, 0]"}, {"[].sortBy(e, e)", "[]"},
      {"[m].sortBy(e, e.a).first().value().a", "1"},
      {"[1, 'a'].sortBy(e, e)", "same type", Case::kEvalError},
      {"[[1], [2]].sortBy(e, e)", "same type", Case::kEvalError},
      {"[1].sortBy(1, 1)", "variable name must be a simple identifier", Case::kCompileError},
  });
}

// These types come from the checker alone; nothing is evaluated. They widen to dyn where one type
// cannot cover the parts, as in [1, 'a'], and keep the element type through first() and sortBy().
TEST(Cel, ResultTypesAndIssues) {
  Env env = FullEnv();
  struct {
    const char* expr;
    const char* type;
  } cases[] = {
      {"1 == 1", "bool"}, {"m.a", "dyn"}, {"{'a': 1}", "map(string, int)"},
      {"[1, 'a']", "list(dyn)"}, {"x > 1 ? 's' : 't'", "string"}, {"d", "dyn"}, {"type(1)", "type(int)"},
      {"optional.of(1)", "optional_type(int)"}, {"optional.none()", "optional_type(dyn)"}, {"m.?a", "optional_type(dyn)"},
      {"{'a': 1}.?a.orValue(0)", "int"}, {"[s].first()", "optional_type(string)"}, {"[s].sortBy(e, e.size())", "list(string)"},
  };
  for (const auto& c : cases) {
    auto checked = env.Compile(c.expr);
    ASSERT_TRUE(checked.has_value()) << c.expr << ": " << checked.error().message();
    EXPECT_EQ(checked->result_type->String(), c.type) << c.expr;
  }
  auto bad = env.Compile("x +\n  'a'");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(),
            "ERROR: <input>:1:3: found no matching overload for '_+_' applied to '(int, string)'\n | x +\n | ..^");
}

TEST(Cel, ParserLimitsAndRoundTrip) {
  Env env = FullEnv();
  // 500 nested parentheses are well past the default max_depth of 200. The parser has to report
  // this as an ordinary issue instead of exhausting the stack.
  std::string deep(500, '(');
  deep += "1" + std::string(500, ')');
  auto r = env.Compile(deep);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().message().find("recursion limit"), std::string::npos);

  // The printed text may differ from the source in parentheses and spacing, so the test compares
  // the first printing with the second. No macros are passed, since these sources use none.
  for (const char* src : {"a.b(c, [1, 2u], {'k': -3.5})", "!(x) || (y && z ? 1 : 2)", "m[\"a\\n\"] in [b\"x\"]"}) {
    auto p = Parse(src, {});
    ASSERT_TRUE(p.has_value()) << src;
    std::string once = Unparse(*p->expr);
    auto again = Parse(once, {});
    ASSERT_TRUE(again.has_value()) << once;
    EXPECT_EQ(Unparse(*again->expr), once);
  }
  // A negated literal prints as -(0): near the limit, what parsed must
  // still parse once printed, and the limit still holds.
  for (size_t n : {1, 2, 198, 199, 200, 201}) {
    const std::string src = std::string(n, '-') + " 0";
    auto p = Parse(src, {});
    // With the default max_depth of 200, 199 signs are the most that parse. So 200 and 201 must be
    // refused, while 198 and 199 must also survive being printed and parsed again.
    if (n > 199) {
      EXPECT_FALSE(p.has_value()) << n;
      continue;
    }
    ASSERT_TRUE(p.has_value()) << n;
    std::string once = Unparse(*p->expr);
    auto again = Parse(once, {});
    ASSERT_TRUE(again.has_value()) << once;
    EXPECT_EQ(Unparse(*again->expr), once);
  }
}

// Structural equality of two parsed expressions, IDs aside.
bool SameExpr(const Expr& a, const Expr& b) {
  // Equal pointers cover two absent children as well as a shared one. If just one side is null,
  // the result is false and nothing is dereferenced.
  auto same = [](const ExprPtr& x, const ExprPtr& y) { return x == y || (x && y && SameExpr(*x, *y)); };
  auto all = [&](const std::vector<ExprPtr>& x, const std::vector<ExprPtr>& y) {
    // The sizes must be compared first, because the loop indexes both vectors by the length of x.
    if (x.size() != y.size()) return false;
    for (size_t i = 0; i < x.size(); i++) if (!same(x[i], y[i])) return false;
    return true;
  };
  if (a.kind != b.kind || a.name != b.name || a.test_only != b.test_only || !same(a.target, b.target) || !all(a.args, b.args)) {
    return false;
  }
  if (a.kind == Expr::kConst) {
    // Equality in the language crosses numeric kinds, as in 1.0 == dyn(1u). Without this check a
    // printer that dropped the u from 5u would go unnoticed.
    if (a.constant.kind() != b.constant.kind()) return false;
    if (a.constant.kind() == Value::kDouble) {
      double x = a.constant.AsDouble(), y = b.constant.AsDouble();
      // 0.0 == -0.0 is true for doubles, so the sign bit is compared too; otherwise -0.0 printed
      // as 0.0 would pass.
      return x == y && std::signbit(x) == std::signbit(y);
    }
    // Equals returns a Value, so its kind is checked before AsBool reads it; a result that is not
    // a bool counts as different.
    Value eq = Equals(a.constant, b.constant);
    return eq.kind() == Value::kBool && eq.AsBool();
  }
  if (a.entries.size() != b.entries.size()) return false;
  for (size_t i = 0; i < a.entries.size(); i++) {
    // Entries are compared in order, so a printer that rearranged map keys or message fields would
    // fail. Map entries have a key and struct entries a field name; the unused one is null or
    // empty on both sides and compares equal.
    if (a.entries[i].field != b.entries[i].field || !same(a.entries[i].key, b.entries[i].key) ||
        !same(a.entries[i].value, b.entries[i].value)) {
      return false;
    }
  }
  return true;
}

// Printed source parses back to the expression printed, also where a naive
// printer loses it: infinities, unary operators before literals and as
// receivers, and chains deep enough that one pair of parentheses per level
// would pass the parser's depth limit.
TEST(Cel, PrintedSourceParsesBack) {
  // Repeats item n times with sep between, so join(" + ", "x", 3) is x + x + x. With " ? x : " and
  // "y" it builds a chain of conditionals, each nested in the last branch of the one before.
  auto join = [](const char* sep, const char* item, int n) {
    std::string s = item;
    for (int i = 1; i < n; i++) s = s + sep + item;
    return s;
  };
  // Near pairs are deliberate: a - (b - c) needs its parentheses and a - b - c does not, and -(5)
  // must not come back as the literal -5. 1e309 is too large for a double and becomes infinity.
  // The counts of 190 stay just under the depth limit of 200, leaving little room for added
  // nesting.
  std::vector<std::string> sources = {
      "1e309", "-1e309", "[1e999, -1e999, 1.5, -0.0, 2e-300, 1e100]", "-(1e309)",
      std::string(190, '!') + "x", std::string(190, '-') + "x", "!!-(5)", "-(5)", "-(-5)", "-(2.5)", "-5u",
      "(-5).f()", "(-2.5)[0]", "(!x).f()", "(-x)[0]", "-x[0]", "!x.y", "(1 + 2).f()",
      "a - (b - c)", "a - b - c", "(a || b) && c", "a || b && c", "a ? b : c ? d : e", "(a ? b : c) ? d : e",
      "a ? (b ? c : d) : e", "(a < b) == (c < d)", "a in [1] == true", "-(a * b) % c", "a / (b * c)",
      join(" + ", "x", 190), join(" || ", "x", 190), join(" && ", "!x", 190), join(" ? x : ", "y", 60),
      "x.?y.z", "x[?0][1]", "m.?a.orValue(1)", "(-5).?a", "x[?y ? 1 : 2]",
      R"("a\n\"b\\" + b"\xff\x00" + '\u00e9')", "has(m.a) && has(m.?a.b)", "{1: 'a', 'b': [2u, null, true]}",
      "a.b.C{f: 1, g: -x}", "-9223372036854775808", "18446744073709551615u", ".x.y", "f(a, g(b), [c], {d: e})",
  };
  for (const std::string& src : sources) {
    SCOPED_TRACE(src);
    // The macros are needed in both parses: they turn has(m.a) into a test-only selection, which
    // must print as has() again and not as a plain m.a.
    auto first = Parse(src, StandardMacros());
    ASSERT_TRUE(first.has_value()) << FormatIssues(src, first.error());
    std::string printed = Unparse(*first->expr);
    auto again = Parse(printed, StandardMacros());
    ASSERT_TRUE(again.has_value()) << printed << "\n" << FormatIssues(printed, again.error());
    // Trees are compared instead of texts, because a printer that lost the same detail each time
    // would still repeat its own text.
    EXPECT_TRUE(SameExpr(*first->expr, *again->expr)) << printed;
  }

  // No literal denotes NaN: it prints as source that evaluates to NaN.
  Expr nan;
  // A new Expr is a constant by default, so setting the value is enough to make a complete node.
  nan.constant = Value::Double(std::nan(""));
  std::string printed = Unparse(nan);
  Env env = FullEnv();
  auto checked = env.Compile(printed);
  ASSERT_TRUE(checked.has_value()) << printed;
  auto prg = env.Plan(*checked, {});
  ASSERT_TRUE(prg.has_value());
  Value v = prg->Eval(EmptyActivation());
  ASSERT_EQ(v.kind(), Value::kDouble) << printed;
  // NaN is not equal to itself, so neither SameExpr nor a comparison of values could confirm this
  // result.
  EXPECT_TRUE(std::isnan(v.AsDouble())) << printed;
}

// Decorators see calls after folding, so a call with literal data carries a
// constant argument the decorator can act on once.
TEST(Cel, DecoratorSeesFoldedConstants) {
  Env env;
  env.AddVariable("v", StringType());
  // The function's own body returns false for any arguments. A true result further down can
  // therefore come only from the node the decorator puts in its place.
  ASSERT_FALSE(env.AddFunction(FunctionDecl{
      "f", {GlobalOverload("f_string_list", {StringType(), ListType(StringType())}, BoolType(),
                           [](std::span<const Value>) { return Value::Bool(false); })}}));
  // The first list holds literals and can be folded to a constant; the second holds v, which is
  // unknown until evaluation. One expression thus exercises both branches of the decorator.
  auto checked = env.Compile("f(v, ['a', 'b']) || f(v, [v])");
  ASSERT_TRUE(checked.has_value()) << checked.error().message();
  int constant_calls = 0, dynamic_calls = 0;
  PlanOptions opts;
  opts.optimize = true;
  opts.decorators.push_back([&](NodePtr n) -> Result<NodePtr> {
    // The kind must be checked before the cast below, because static_cast does not verify that the
    // node is a CallNode.
    if (n->kind() != Node::kCall) return n;
    const auto& call = static_cast<const CallNode&>(*n);
    // Calls are told apart by overload ID, so a call that resolved to another overload passes
    // through unchanged.
    if (call.overload_id != "f_string_list") return n;
    if (call.args[1]->kind() == Node::kConst) {
      constant_calls++;
      // The replacement keeps the ID of the call it stands for, so the node still matches its
      // place in the source.
      return NodePtr(std::make_shared<ConstNode>(n->id(), Value::Bool(true)));
    }
    dynamic_calls++;
    return n;
  });
  auto prg = env.Plan(*checked, opts);
  ASSERT_TRUE(prg.has_value());
  // The counts are read before Eval, which shows that decorators run during planning, here once
  // for each call to f.
  EXPECT_EQ(constant_calls, 1);
  EXPECT_EQ(dynamic_calls, 1);
  MapActivation act;
  act.vars["v"] = Value::String("x");
  // The second call still runs the original body and gives false, so true shows that the
  // replacement is part of the planned program.
  EXPECT_EQ(prg->Eval(act).DebugString(), "true");
  // This assignment replaces the earlier decorator instead of adding to it. The new one fails on
  // the first call node it meets, and Plan must stop and hand back that error with its message
  // unchanged.
  opts.decorators = {[](NodePtr n) -> Result<NodePtr> {
    if (n->kind() == Node::kCall) return Fail(Error::New("refused"));
    return n;
  }};
  auto failed = env.Plan(*checked, opts);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "refused");
}

}  // namespace
}  // namespace orvak::cel
