/*
 * Exercises the field-table layer that maps JSON objects onto C++ structs, using GoogleTest and
 * GoogleMock. Each sample struct with JSON members exposes a static JsonFields() table, which
 * Unmarshal and Decode use to find the target of a member name and Marshal walks in order to write
 * it. The table is a function-local static, built on the first call and then shared, so field
 * pointers taken from it stay comparable. The tests run from decoding (names, duplicates, ranges,
 * null, errors, depth) through encoding (order, omission, escaping) to the tables themselves.
 * Structs at the top are shared by several tests, so changing a field, its flags or its position
 * alters expected strings further down.
 */
#include "platform/json/fields.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::json {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A type with its own JSON forms: "90s" or a count of nanoseconds.
struct Duration {
  int64_t ns = 0;
  bool operator==(const Duration&) const = default;

  // Receives the undecoded bytes of the value, so a leading quote is enough to tell the text form
  // from the numeric one. Null returns success without touching ns, which is why a null member
  // keeps its earlier value.
  Error UnmarshalJSON(std::string_view raw) {
    if (raw == "null") return {};
    if (!raw.empty() && raw.front() == '"') {
      std::string s;
      // Decoding the quoted text first strips the quotes and resolves escapes, so the suffix check
      // below sees plain characters.
      if (Error err = Unmarshal(raw, s)) return err;
      // The length check turns away a lone "s", which has a unit but no digits. "soon" fails on
      // its last letter.
      if (s.size() < 2 || s.back() != 's') return Errorf("invalid duration {}", Quote(s));
      ns = std::stoll(s.substr(0, s.size() - 1)) * 1000000000;
      return {};
    }
    // Anything unquoted goes to the int64 decoder, which brings its own range and type errors.
    return Unmarshal(raw, ns);
  }
  // Writes the numeric form whatever form was read, so "90s" comes back out as 90000000000.
  void MarshalJSON(Writer& w) const { w.Int(ns); }
};

struct AdminConfig {
  bool disabled = false;
  std::string listen;
  std::vector<std::string> origins;
  Duration grace;
  // Fields are written in the order listed here, not in the order of the struct's members. With
  // kOmitEmpty on all four, a default AdminConfig encodes as {}.
  static const Record<AdminConfig>& JsonFields() {
    static const Record<AdminConfig> r{
        Field("disabled", &AdminConfig::disabled, kOmitEmpty),
        Field("listen", &AdminConfig::listen, kOmitEmpty),
        Field("origins", &AdminConfig::origins, kOmitEmpty),
        Field("grace_period", &AdminConfig::grace, kOmitEmpty),
    };
    return r;
  }
};

struct Route {
  // Each handler stays as its own raw JSON text; decoding a Route does not look up or interpret
  // the "handler" key inside it.
  std::vector<RawMessage> handlers_raw;
  // Optional so that an explicit false differs from an absent member: false is written back out,
  // while an unset value is omitted.
  std::optional<bool> terminal;
  static const Record<Route>& JsonFields() {
    static const Record<Route> r{
        Field("handle", &Route::handlers_raw, kOmitEmpty, "namespace=http.handlers inline_key=handler"),
        Field("terminal", &Route::terminal, kOmitEmpty),
    };
    return r;
  }
};

struct Server {
  std::vector<std::string> listen;
  std::vector<Route> routes;
  uint16_t port = 0;
  static const Record<Server>& JsonFields() {
    static const Record<Server> r{
        Field("listen", &Server::listen),
        Field("routes", &Server::routes, kOmitEmpty),
        Field("port", &Server::port, kOmitEmpty),
    };
    return r;
  }
};

struct Config {
  // Stays null until an "admin" object is decoded. A later "admin" object fills the same
  // AdminConfig instead of replacing it.
  std::unique_ptr<AdminConfig> admin;
  ModuleMap apps;
  std::map<std::string, Server> servers;
  // Kept as text, unlike extra below, which is parsed into a generic tree. That is why number
  // spelling such as 1.50 can change in extra but not here.
  RawMessage storage;
  Value extra;
  static const Record<Config>& JsonFields() {
    static const Record<Config> r{
        Field("admin", &Config::admin, kOmitEmpty),
        Field("apps", &Config::apps, kOmitEmpty, "namespace="),
        Field("servers", &Config::servers, kOmitEmpty),
        Field("storage", &Config::storage, kOmitEmpty, "namespace=orvak.storage inline_key=module"),
        Field("extra", &Config::extra, kOmitEmpty),
    };
    return r;
  }
};

TEST(UnmarshalTest, DecodesNestedRecords) {
  const std::string src = R"({
    "admin": {"listen": "localhost:2019", "origins": ["a", "b"], "grace_period": "90s"},
    "apps": {"http": {"servers": { "srv0" : {"listen": [":443"]} }}, "tls": null},
    "servers": {"a": {"listen": [":80"], "routes": [{"handle": [{"handler": "file_server"}]}], "port": 8080}},
    "storage": {"module": "file_system", "root": "/var/lib"},
    "extra": [1, {"k": "v"}]
  } trailing text is not examined)";
  Config c;
  // The second decode in the message runs only if the assertion fails, since GoogleTest evaluates
  // streamed operands on failure alone.
  ASSERT_TRUE(Unmarshal(src, c).ok()) << Unmarshal(src, c).message();
  ASSERT_NE(c.admin, nullptr);
  EXPECT_EQ(c.admin->listen, "localhost:2019");
  EXPECT_THAT(c.admin->origins, ElementsAre("a", "b"));
  // "90s" gives 90 times 1000000000 nanoseconds.
  EXPECT_EQ(c.admin->grace.ns, 90000000000);
  // The uneven spaces around "srv0" show that the raw member is the source slice itself, not a
  // re-encoded copy of the value.
  EXPECT_EQ(c.apps.at("http").bytes, R"({"servers": { "srv0" : {"listen": [":443"]} }})");
  // A null module is still an entry: the key exists and its bytes are the word null.
  EXPECT_EQ(c.apps.at("tls").bytes, "null");
  EXPECT_EQ(c.servers.at("a").port, 8080);
  ASSERT_EQ(c.servers.at("a").routes.size(), 1u);
  EXPECT_EQ(c.servers.at("a").routes[0].handlers_raw[0].bytes, R"({"handler": "file_server"})");
  EXPECT_EQ(c.storage.bytes, R"({"module": "file_system", "root": "/var/lib"})");
  ASSERT_TRUE(c.extra.is_array());
  EXPECT_EQ(c.extra.array()[1].Find("k")->AsString(), "v");
  EXPECT_TRUE(c.extra.raw().empty());  // detached from the source
}

TEST(UnmarshalTest, UnknownMembersAreNamed) {
  Config c;
  Error err = Unmarshal(R"({"admin": {"listen": ":1", "lisen": ":2"}})", c);
  EXPECT_TRUE(err.Is(kUnknownField));
  EXPECT_EQ(err.message(), R"(json: unknown field "lisen")");
  const UnknownFieldError* d = err.As<UnknownFieldError>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->name, "lisen");
  // The path names the object that holds the unknown member and leaves out the member's own name,
  // which is in name.
  EXPECT_EQ(d->path, "admin");

  err = Unmarshal(R"({"foo": 1})", c);
  EXPECT_EQ(err.message(), R"(json: unknown field "foo")");

  DecodeOptions lax;
  // Unknown members are refused by default. With the check off, the whole nested value of "foo"
  // has to be skipped for "listen" after it to be reached.
  lax.disallow_unknown_fields = false;
  AdminConfig a;
  EXPECT_TRUE(Unmarshal(R"({"foo": {"deep": [1]}, "listen": ":3"})", a, lax).ok());
  EXPECT_EQ(a.listen, ":3");
}

// An exact name takes precedence over a case-insensitive one. Here "NAME" sets upper to 1 and
// "name" sets lower to 2; "Name" matches neither exactly, so it falls to the field declared first,
// lower, and overwrites the 2 with 3.
TEST(UnmarshalTest, MemberNamesMatchExactlyThenIgnoringCase) {
  struct Both {
    int lower = 0;
    int upper = 0;
    static const Record<Both>& JsonFields() {
      static const Record<Both> r{Field("name", &Both::lower), Field("NAME", &Both::upper)};
      return r;
    }
  };
  Both b;
  ASSERT_TRUE(Unmarshal(R"({"NAME": 1, "name": 2, "Name": 3})", b).ok());
  EXPECT_EQ(b.upper, 1);
  EXPECT_EQ(b.lower, 3);  // "Name" has no exact match; the first folded match wins

  AdminConfig a;
  ASSERT_TRUE(Unmarshal(R"({"LISTEN": ":1", "Disabled": true})", a).ok());
  EXPECT_EQ(a.listen, ":1");
  EXPECT_TRUE(a.disabled);
}

TEST(UnmarshalTest, LaterDuplicateWins) {
  AdminConfig a;
  ASSERT_TRUE(Unmarshal(R"({"listen": ":1", "origins": ["x"], "listen": ":2", "LISTEN": ":3"})", a).ok());
  // "LISTEN" folds to the same field, so it counts as one more duplicate and, coming last, wins.
  EXPECT_EQ(a.listen, ":3");

  // Each occurrence decodes into the same target, in source order.
  Config c;
  ASSERT_TRUE(Unmarshal(R"({"admin": {"listen": ":1", "disabled": true}, "admin": {"listen": ":2"}})", c).ok());
  EXPECT_EQ(c.admin->listen, ":2");
  // The second "admin" object does not mention "disabled", so true survives from the first.
  // Allocating a new AdminConfig for each occurrence would lose it.
  EXPECT_TRUE(c.admin->disabled);

  std::map<std::string, int> m;
  ASSERT_TRUE(Unmarshal(R"({"a": 1, "a": 2})", m).ok());
  EXPECT_EQ(m.at("a"), 2);
}

// Paths are built from member names and map keys joined by dots, as in servers.a.port. Array
// positions are left out, so a bad element of origins is reported as admin.origins, with the
// element type string instead of array. A value at the top level has no path and is called "value"
// instead of "field". Only a number that does not fit its integer type has its text quoted in
// these cases.
TEST(UnmarshalTest, TypeErrorsNameThePath) {
  struct Case {
    std::string src;
    std::string message;
  };
  const Case cases[] = {
      {R"({"admin": {"listen": 5}})", "json: cannot unmarshal number into field admin.listen of type string"},
      {R"({"admin": {"disabled": "yes"}})", "json: cannot unmarshal string into field admin.disabled of type bool"},
      {R"({"admin": {"origins": "a"}})", "json: cannot unmarshal string into field admin.origins of type array"},
      {R"({"admin": {"origins": [1]}})", "json: cannot unmarshal number into field admin.origins of type string"},
      {R"({"admin": []})", "json: cannot unmarshal array into field admin of type object"},
      {R"({"servers": {"a": {"port": 70000}}})",
       "json: cannot unmarshal number 70000 into field servers.a.port of type uint16"},
      {R"({"servers": {"a": {"port": "80"}}})",
       "json: cannot unmarshal string into field servers.a.port of type uint16"},
      {R"({"servers": {"b": {"routes": [{"terminal": 1}]}}})",
       "json: cannot unmarshal number into field servers.b.routes.terminal of type bool"},
      {R"({"apps": []})", "json: cannot unmarshal array into field apps of type object"},
      {R"("x")", "json: cannot unmarshal string into value of type object"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    // A fresh target for each case, so nothing decoded by one input carries over to the next.
    Config cfg;
    Error err = Unmarshal(c.src, cfg);
    EXPECT_TRUE(err.Is(kTypeError));
    EXPECT_EQ(err.message(), c.message);
  }
  // Plain int is reported as "int", whereas unsigned short and long are reported by width, as
  // uint16 and int64.
  int i = 0;
  EXPECT_EQ(Unmarshal("true", i).message(), "json: cannot unmarshal bool into value of type int");
}

// T is deduced from the target, and the target's type decides which range applies.
template <class T>
Error DecodeNumber(const std::string& text, T& out) {
  return Unmarshal(text, out);
}

// Tests both sides of each limit, for example 255 and 256 for uint8_t, because an off-by-one or a
// silent wraparound would show only there.
TEST(UnmarshalTest, IntegersAreRangeChecked) {
  uint8_t u8 = 7;
  EXPECT_TRUE(DecodeNumber("255", u8).ok());
  EXPECT_EQ(u8, 255);
  EXPECT_EQ(DecodeNumber("256", u8).message(), "json: cannot unmarshal number 256 into value of type uint8");
  EXPECT_EQ(u8, 255);  // unchanged on failure
  EXPECT_FALSE(DecodeNumber("-1", u8).ok());
  // Unsigned targets refuse a minus sign even before zero, while the signed case below accepts
  // "-0" as 0.
  EXPECT_FALSE(DecodeNumber("-0", u8).ok());

  int8_t i8 = 0;
  EXPECT_TRUE(DecodeNumber("-128", i8).ok());
  EXPECT_EQ(i8, -128);
  EXPECT_FALSE(DecodeNumber("-129", i8).ok());

  int64_t i64 = 0;
  // The digits alone, 9223372036854775808, are one more than INT64_MAX, so a decoder that read a
  // positive int64 and then negated it would fail on this valid value.
  EXPECT_TRUE(DecodeNumber("-9223372036854775808", i64).ok());
  EXPECT_EQ(i64, INT64_MIN);
  EXPECT_TRUE(DecodeNumber("9223372036854775807", i64).ok());
  EXPECT_EQ(i64, INT64_MAX);
  EXPECT_FALSE(DecodeNumber("9223372036854775808", i64).ok());
  EXPECT_TRUE(DecodeNumber("-0", i64).ok());
  EXPECT_EQ(i64, 0);

  uint64_t u64 = 0;
  EXPECT_TRUE(DecodeNumber("18446744073709551615", u64).ok());
  EXPECT_EQ(u64, UINT64_MAX);
  EXPECT_FALSE(DecodeNumber("18446744073709551616", u64).ok());

  int i = 0;
  // Integer targets refuse a fraction or an exponent by its spelling, not its value: 1e3 and 1.0
  // are whole numbers and still fail.
  EXPECT_EQ(DecodeNumber("1.5", i).message(), "json: cannot unmarshal number 1.5 into value of type int");
  EXPECT_EQ(DecodeNumber("1e3", i).message(), "json: cannot unmarshal number 1e3 into value of type int");
  EXPECT_FALSE(DecodeNumber("1.0", i).ok());
  EXPECT_TRUE(DecodeNumber("-2147483648", i).ok());
  EXPECT_FALSE(DecodeNumber("2147483648", i).ok());
  unsigned short us = 0;
  EXPECT_THAT(DecodeNumber("65536", us).message(), HasSubstr("of type uint16"));
  // The expected name int64 holds on platforms where long is 64 bits wide.
  long l = 0;
  EXPECT_THAT(DecodeNumber("\"1\"", l).message(), HasSubstr("string into value of type int64"));
}

// A std::chrono::nanoseconds member is read and written as a bare integer count. Unlike Duration
// above, it has no text form, so "5m" is a type error.
TEST(UnmarshalTest, NanosecondDurationsAreIntegerCounts) {
  struct Timed {
    std::chrono::nanoseconds ttl{};
    static const Record<Timed>& JsonFields() {
      static const Record<Timed> r{Field("ttl", &Timed::ttl, kOmitEmpty)};
      return r;
    }
  };
  Timed t;
  ASSERT_TRUE(Unmarshal(R"({"ttl":-9223372036854775808})", t).ok());
  EXPECT_EQ(t.ttl.count(), INT64_MIN);
  ASSERT_TRUE(Unmarshal(R"({"ttl":300000000000})", t).ok());
  // 5 minutes is 5 * 60 * 1000000000 = 300000000000 nanoseconds.
  EXPECT_EQ(t.ttl, std::chrono::minutes(5));
  EXPECT_EQ(*Marshal(t), R"({"ttl":300000000000})");
  // The same t is reused on purpose: after a string, a fraction and a count one past INT64_MAX,
  // the five minutes decoded earlier must still be there.
  for (const char* bad : {R"({"ttl":"5m"})", R"({"ttl":1.5})", R"({"ttl":9223372036854775808})"}) {
    EXPECT_TRUE(Unmarshal(bad, t).Is(kTypeError)) << bad;
    EXPECT_EQ(t.ttl, std::chrono::minutes(5)) << bad;
  }
  EXPECT_EQ(*Marshal(Timed{}), "{}");
}

TEST(UnmarshalTest, FloatsAndHugeExponents) {
  double d = 0;
  EXPECT_TRUE(DecodeNumber("1e3", d).ok());
  EXPECT_EQ(d, 1000);
  EXPECT_TRUE(DecodeNumber("-0", d).ok());
  // Negative zero compares equal to zero, so only the sign bit can show that the minus was kept.
  EXPECT_TRUE(std::signbit(d));
  // Too large for a double, whose maximum is about 1.8e308. Overflow is an error rather than
  // infinity, while underflow just below gives zero and succeeds.
  EXPECT_EQ(DecodeNumber("1e400", d).message(), "json: cannot unmarshal number 1e400 into value of type float64");
  EXPECT_TRUE(DecodeNumber("1e-400", d).ok());  // too small to represent: zero
  EXPECT_EQ(d, 0);
  EXPECT_TRUE(DecodeNumber("0.1", d).ok());
  EXPECT_EQ(d, 0.1);

  float f = 0;
  // The largest float is about 3.4028e38, so 3.4e38 fits and 3.5e38 does not. A double would hold
  // both, so the check has to use the range of the target.
  EXPECT_TRUE(DecodeNumber("3.4e38", f).ok());
  EXPECT_EQ(DecodeNumber("3.5e38", f).message(), "json: cannot unmarshal number 3.5e38 into value of type float32");
  EXPECT_TRUE(DecodeNumber("0.1", f).ok());
  // Compared with 0.1f because the nearest float to 0.1 is not equal to the double 0.1.
  EXPECT_EQ(f, 0.1f);
}

TEST(UnmarshalTest, NullLeavesPlainMembersAndResetsTheRest) {
  struct Holder {
    // Every member starts with a non-default value, so that "left alone" and "reset" can be told
    // apart after decoding null.
    int n = 5;
    std::string s = "keep";
    AdminConfig rec = [] {
      AdminConfig a;
      a.listen = ":1";
      return a;
    }();
    std::optional<int> opt = 1;
    std::shared_ptr<int> ptr = std::make_shared<int>(1);
    std::vector<int> vec{1};
    RawMessage raw{"1"};
    Value val = Value(1);
    Duration dur{7};
    static const Record<Holder>& JsonFields() {
      static const Record<Holder> r{Field("n", &Holder::n),     Field("s", &Holder::s),
                                    Field("rec", &Holder::rec), Field("opt", &Holder::opt),
                                    Field("ptr", &Holder::ptr), Field("vec", &Holder::vec),
                                    Field("raw", &Holder::raw), Field("val", &Holder::val),
                                    Field("dur", &Holder::dur)};
      return r;
    }
  };
  Holder h;
  ASSERT_TRUE(Unmarshal(R"({"n":null,"s":null,"rec":null,"opt":null,"ptr":null,"vec":null,"raw":null,"val":null,"dur":null})", h).ok());
  EXPECT_EQ(h.n, 5);
  EXPECT_EQ(h.s, "keep");
  EXPECT_EQ(h.rec.listen, ":1");
  EXPECT_EQ(h.dur.ns, 7);  // its own decoder treats null as nothing
  EXPECT_FALSE(h.opt.has_value());
  EXPECT_EQ(h.ptr, nullptr);
  EXPECT_TRUE(h.vec.empty());
  // A raw member stores the word null rather than becoming empty.
  EXPECT_EQ(h.raw.bytes, "null");
  EXPECT_TRUE(h.val.is_null());

  // Present values fill pointers and optionals, reusing what is there.
  ASSERT_TRUE(Unmarshal(R"({"opt": 3, "ptr": 4})", h).ok());
  // The null decode above emptied both members, so this decode has to create the int values before
  // filling them.
  EXPECT_EQ(h.opt, 3);
  ASSERT_NE(h.ptr, nullptr);
  EXPECT_EQ(*h.ptr, 4);
}

TEST(UnmarshalTest, CustomDecoderGetsTheRawBytes) {
  AdminConfig a;
  ASSERT_TRUE(Unmarshal(R"({"grace_period": 5000000000})", a).ok());
  // This count does not fit in 32 bits and takes the unquoted branch of Duration::UnmarshalJSON.
  EXPECT_EQ(a.grace.ns, 5000000000);
  Error err = Unmarshal(R"({"grace_period": "soon"})", a);
  EXPECT_EQ(err.message(), R"(invalid duration "soon")");  // passed through as the type made it
}

TEST(UnmarshalTest, SyntaxAndEndOfInputPassThrough) {
  Config c;
  Error err = Unmarshal(R"({"admin": x})", c);
  EXPECT_TRUE(err.Is(kSyntaxError));
  ASSERT_NE(err.As<SyntaxError>(), nullptr);
  // The x is at index 10 counting from zero. The offset counts bytes read up to and including the
  // offending one, which gives 11.
  EXPECT_EQ(err.As<SyntaxError>()->offset, 11);
  // Empty input is reported as a plain end of input; input that stops inside a started value is
  // the unexpected kind.
  EXPECT_TRUE(Unmarshal("", c).Is(kEOF));
  EXPECT_TRUE(Unmarshal(R"({"admin": {)", c).Is(kUnexpectedEOF));
  // The syntax of the whole value is checked before anything is decoded.
  EXPECT_TRUE(Unmarshal(R"({"nope": 1, "admin": })", c).Is(kSyntaxError));
}

// Contains itself through a vector, so each JSON level costs one level of recursion in the
// decoder. The field has no kOmitEmpty, so a leaf writes "k":[], which lets the encoded text equal
// the input built by nested().
struct Node {
  std::vector<Node> kids;
  static const Record<Node>& JsonFields() {
    static const Record<Node> r{Field("k", &Node::kids)};
    return r;
  }
};

TEST(UnmarshalTest, RecursiveRecordsHaveADepthLimit) {
  // Builds compact JSON with the given number of objects: nested(2) is {"k":[{"k":[]}]}.
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; ++i) s += R"({"k":[)";
    for (int i = 0; i < depth; ++i) s += "]}";
    return s;
  };
  Node n;
  // The limit itself is still accepted; only deeper input is refused.
  const std::string ok = nested(DecodeState::kMaxRecordDepth);
  ASSERT_TRUE(Unmarshal(ok, n).ok());
  // Compared inside EXPECT_TRUE, so a failure does not print two very long strings.
  EXPECT_TRUE(*Marshal(n) == ok);
  // Deeper input is valid JSON but would recurse once per level.
  Error err = Unmarshal(nested(5000), n);
  // Depth is reported as a type error, since the text itself parses.
  EXPECT_TRUE(err.Is(kTypeError));
  EXPECT_THAT(err.message(), HasSubstr("nested more than 1000 deep"));
}

// Decode starts from a Value tree built in memory, so there is no source text to slice. The raw
// storage member must therefore be produced by encoding the subtree, which gives compact JSON.
TEST(UnmarshalTest, DecodeFromValuesBuiltInCode) {
  Value v = Value::Object();
  v.Set("listen", Value(":9"));
  Value storage = Value::Object();
  storage.Set("module", Value("<fs>"));
  Config c;
  Value top = Value::Object();
  top.Set("admin", v);
  top.Set("storage", storage);
  ASSERT_TRUE(Decode(top, c).ok());
  EXPECT_EQ(c.admin->listen, ":9");
  EXPECT_EQ(c.storage.bytes, R"({"module":"<fs>"})");  // encoded, not HTML-escaped
}

TEST(MarshalTest, DeclarationOrderOmitEmptyAndSortedMaps) {
  Config c;
  EXPECT_EQ(*Marshal(c), "{}");

  // A non-null pointer counts as present even when all it points to is empty, hence "admin":{} in
  // the output.
  c.admin = std::make_unique<AdminConfig>();
  c.admin->grace.ns = 0;
  c.apps["tls"] = RawMessage{R"({ "b": 1,  "a": "<" })"};
  // An empty raw message has no bytes to copy, so it is written as null to keep the output valid
  // JSON.
  c.apps["http"] = RawMessage{};
  // Inserted as z then a, and tls before http above; the output lists map keys in sorted order.
  c.servers["z"].port = 1;
  c.servers["a"].listen = {":80"};
  EXPECT_EQ(*Marshal(c),
            R"({"admin":{},"apps":{"http":null,"tls":{"b":1,"a":"\u003c"}},)"
            R"("servers":{"a":{"listen":[":80"]},"z":{"listen":[],"port":1}}})");

  AdminConfig a;
  a.disabled = true;
  a.listen = "x";
  a.origins = {"o"};
  a.grace.ns = 3;
  EXPECT_EQ(*Marshal(a), R"({"disabled":true,"listen":"x","origins":["o"],"grace_period":3})");

  WriteOptions pretty;
  pretty.indent = "  ";
  EXPECT_EQ(*Marshal(a.origins, pretty), "[\n  \"o\"\n]");
}

// With kOmitEmpty, the values dropped are false, zero, an empty string, container or raw message,
// a null pointer or Value, an unset optional and a zero Duration. A nested record is written even
// when all its members are at their defaults.
TEST(MarshalTest, OmitEmptyPerKind) {
  struct All {
    bool b = false;
    int i = 0;
    double d = 0;
    std::string s;
    std::vector<int> v;
    std::map<std::string, int> m;
    std::optional<int> o;
    std::unique_ptr<int> p;
    RawMessage r;
    Value val;
    Duration dur;
    AdminConfig rec;
    static const Record<All>& JsonFields() {
      static const Record<All> r{
          Field("b", &All::b, kOmitEmpty),     Field("i", &All::i, kOmitEmpty),
          Field("d", &All::d, kOmitEmpty),     Field("s", &All::s, kOmitEmpty),
          Field("v", &All::v, kOmitEmpty),     Field("m", &All::m, kOmitEmpty),
          Field("o", &All::o, kOmitEmpty),     Field("p", &All::p, kOmitEmpty),
          Field("r", &All::r, kOmitEmpty),     Field("val", &All::val, kOmitEmpty),
          Field("dur", &All::dur, kOmitEmpty), Field("rec", &All::rec, kOmitEmpty),
      };
      return r;
    }
  };
  All x;
  EXPECT_EQ(*Marshal(x), R"({"rec":{}})");  // records are never empty
  // An optional or pointer is judged by whether it holds something, not by what it holds, so a
  // stored 0 is written. In the same way Value(false) is not null.
  x.o = 0;
  x.p = std::make_unique<int>(0);
  x.val = Value(false);
  // Would be lost if emptiness were tested after converting to an integer, since -0.5 truncates to
  // 0.
  x.d = -0.5;
  EXPECT_EQ(*Marshal(x), R"({"d":-0.5,"o":0,"p":0,"val":false,"rec":{}})");

  struct Bad {
    double d = 0;
    static const Record<Bad>& JsonFields() {
      static const Record<Bad> r{Field("d", &Bad::d)};
      return r;
    }
  };
  // JSON has no spelling for NaN, so Marshal returns an error in place of text.
  auto bad = Marshal(Bad{std::nan("")});
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Is(kUnsupportedValue));
}

TEST(MarshalTest, RoundTrip) {
  // Already compact, in table order and with "<" escaped, so the output can be compared byte for
  // byte. Any change to the order of the JsonFields() tables involved has to be repeated here.
  const std::string src =
      R"({"admin":{"disabled":true,"listen":"localhost:2019","origins":["a\u003cb"]},)"
      R"("apps":{"http":{"servers":{"s":{"listen":[":443"]}}}},)"
      R"("servers":{"a":{"listen":[":80"],"routes":[{"handle":[{"handler":"static_response","body":"hi"}],"terminal":false}],"port":80}},)"
      R"("storage":{"module":"file_system","root":"/data"},)"
      R"("extra":{"n":1.50,"s":"x"}})";
  Config c;
  ASSERT_TRUE(Unmarshal(src, c).ok());
  auto out = Marshal(c);
  ASSERT_TRUE(out.has_value());
  // Raw members keep their bytes; a generic one is written by its value.
  std::string want = src;
  // The number in extra has been parsed, so its trailing zero is gone when it is written.
  want.replace(want.find("1.50"), 4, "1.5");
  EXPECT_EQ(*out, want);

  // Decoding the output and encoding it again must give the same text, so the first pass already
  // reaches a stable form.
  Config again;
  ASSERT_TRUE(Unmarshal(*out, again).ok());
  EXPECT_EQ(*Marshal(again), *out);
}

struct Common {
  std::string id;
  // Shares the JSON name "weight" with Base and with Derived::own_weight, to set up the hiding
  // rule tested below.
  int weight = 0;
  static const Record<Common>& JsonFields() {
    static const Record<Common> r{Field("@id", &Common::id, kOmitEmpty), Field("weight", &Common::weight, kOmitEmpty)};
    return r;
  }
};

struct Base {
  std::string name;
  int weight = 0;
  static const Record<Base>& JsonFields() {
    static const Record<Base> r{Field("name", &Base::name), Field("weight", &Base::weight)};
    return r;
  }
};

struct Derived : Base {
  // The virtual destructor gives Derived a hidden pointer that Base lacks, so the Base part may
  // not start at the address of the object. Field addresses for Base members must allow for that
  // shift.
  virtual ~Derived() = default;  // a polymorphic type, as modules are
  Common common;
  bool extra = false;
  int own_weight = 0;
  // Embedded tables are spliced in where they are listed, giving name, extra, @id, weight. The
  // directly listed "weight" wins over the two embedded ones, which drop out of the table
  // completely.
  static const Record<Derived>& JsonFields() {
    static const Record<Derived> r{
        Embed<Base>(),
        Field("extra", &Derived::extra),
        Embed(&Derived::common),
        Field("weight", &Derived::own_weight),  // hides both embedded "weight" fields
    };
    return r;
  }
};

// A base member listed directly, without embedding the base's table.
struct WithBaseMember : Base {
  bool on = false;
  static const Record<WithBaseMember>& JsonFields() {
    // &Base::name has type std::string Base::*, not a member pointer of WithBaseMember, so the
    // table must accept members of a base class as well. Base::weight is not listed and so has no
    // field here.
    static const Record<WithBaseMember> r{Field("label", &Base::name), Field("on", &WithBaseMember::on)};
    return r;
  }
};

TEST(RecordTest, EmbeddedFieldsAppearInline) {
  Derived d;
  ASSERT_TRUE(Unmarshal(R"({"name": "n", "@id": "i", "extra": true, "weight": 3})", d).ok());
  EXPECT_EQ(d.name, "n");
  EXPECT_EQ(d.common.id, "i");
  EXPECT_TRUE(d.extra);
  EXPECT_EQ(d.own_weight, 3);
  // Both hidden weights stay at 0, so the 3 reached only the outermost field.
  EXPECT_EQ(d.weight, 0);
  EXPECT_EQ(d.common.weight, 0);
  EXPECT_EQ(*Marshal(d), R"({"name":"n","extra":true,"@id":"i","weight":3})");

  std::vector<std::string> names;
  for (const FieldBase* f : Derived::JsonFields().fields()) names.push_back(f->name());
  EXPECT_THAT(names, ElementsAre("name", "extra", "@id", "weight"));
}

// Find looks up by JSON name and ignores case, while FindMember looks up by C++ member pointer.
// Both return the field object owned by the table, or null when there is no match.
TEST(RecordTest, FindAndFindMember) {
  const auto& route = Route::JsonFields();
  const FieldBase* handle = route.FindMember(&Route::handlers_raw);
  ASSERT_NE(handle, nullptr);
  EXPECT_EQ(handle->name(), "handle");
  // The tag comes back exactly as written in the table, and is an empty string when none was
  // given.
  EXPECT_EQ(handle->tag(), "namespace=http.handlers inline_key=handler");
  EXPECT_TRUE(handle->omit_empty());
  EXPECT_EQ(handle->type(), typeid(std::vector<RawMessage>));
  EXPECT_EQ(route.Find("HANDLE"), handle);
  EXPECT_EQ(route.Find("handlers"), nullptr);
  EXPECT_EQ(route.FindMember(&Route::terminal)->tag(), "");

  Route r;
  EXPECT_EQ(handle->Address(&r), &r.handlers_raw);

  const auto& derived = Derived::JsonFields();
  EXPECT_EQ(derived.FindMember(&Derived::extra)->name(), "extra");
  EXPECT_EQ(derived.FindMember(&Derived::own_weight)->name(), "weight");
  const FieldBase* name = derived.FindMember(&Base::name);
  ASSERT_NE(name, nullptr);
  // Depth 1 marks a field that came through one level of embedding.
  EXPECT_EQ(name->depth(), 1);
  Derived d;
  // Address takes the outer object, not the embedded part, and works out the way in: through a
  // base class here, through the common member below.
  EXPECT_EQ(name->Address(&d), &d.name);
  const FieldBase* id = derived.FindMember(&Common::id);
  ASSERT_NE(id, nullptr);
  EXPECT_EQ(id->Address(&d), &d.common.id);
  EXPECT_EQ(derived.FindMember(&Base::weight), nullptr);  // hidden
  EXPECT_EQ(Config::JsonFields().FindMember(&Config::apps)->type(), typeid(ModuleMap));

  const auto& direct = WithBaseMember::JsonFields();
  ASSERT_NE(direct.FindMember(&Base::name), nullptr);
  EXPECT_EQ(direct.FindMember(&Base::name)->name(), "label");
  EXPECT_EQ(direct.FindMember(&Base::weight), nullptr);
  WithBaseMember w;
  ASSERT_TRUE(Unmarshal(R"({"label": "l", "on": true})", w).ok());
  EXPECT_EQ(w.name, "l");
  EXPECT_EQ(*Marshal(w), R"({"label":"l","on":true})");
}

// Two direct fields with one name have no outer and inner to choose between, unlike the "weight"
// fields in Derived, so building the table ends the process. EXPECT_DEATH runs the constructor in
// a child process and matches its error output. Tables returned by JsonFields() are built on first
// use, so such a mistake would appear at the first call.
TEST(RecordDeathTest, DuplicateNameIsAProgrammingError) {
  struct Twice {
    int a = 0;
    int b = 0;
  };
  EXPECT_DEATH(Record<Twice>(Field("x", &Twice::a), Field("x", &Twice::b)), "declared twice");
}

}  // namespace
}  // namespace orvak::json
