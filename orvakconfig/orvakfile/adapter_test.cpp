#include "orvakconfig/orvakfile/adapter.h"

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/orvak.h"

namespace orvak::orvakconfig::orvakfile {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr char kFormatted[] = "example.com {\n\trespond ok\n}\n";
constexpr char kUnformatted[] = "example.com {\nrespond ok\n}\n";  // differs on line 2

// Records what it was given and answers as scripted. Unless told to fail,
// its configuration is an admin listen address naming the site keys.
class RecordingServerType : public ServerType {
 public:
  SetupResult Setup(std::vector<ServerBlock> blocks, AdapterOptions& options) override {
    ++calls;
    // The tests look at the address alone. When Adapt gets a null map, this points to a local of
    // Adapt that no longer exists after the call, so it must not be dereferenced then.
    options_seen = &options;
    // The recorded keys and files describe the latest call, while `calls` keeps adding up.
    keys.clear();
    files.clear();
    for (const ServerBlock& b : blocks) {
      for (const Token& k : b.Keys) {
        keys.push_back(k.Text);
        files.push_back(k.File);
      }
    }
    // A mark that the caller can find in its own map afterwards, proving that Setup wrote to that
    // map and not to a copy.
    options["setup_was_here"] = std::string("yes");
    SetupResult r;
    r.warnings = warnings;
    if (fail) {
      r.err = Error::New("setup failed");
      return r;
    }
    r.config = std::make_shared<Config>();
    r.config->admin = std::make_shared<AdminConfig>();
    // The angle brackets are there to show how the JSON encoder treats characters special to HTML.
    r.config->admin->listen = "<" + (keys.empty() ? std::string() : keys.front()) + ">";
    return r;
  }

  std::vector<Warning> warnings;
  bool fail = false;

  int calls = 0;
  AdapterOptions* options_seen = nullptr;
  std::vector<std::string> keys;
  std::vector<std::string> files;
};

// The empty map also shows that the check comes before anything touches the options.
TEST(Adapter, WithoutServerTypeDoesNothing) {
  Adapter a;
  AdapterOptions options;
  AdaptResult r = a.Adapt(kFormatted, &options);
  EXPECT_EQ(r.err.message(), "no server type");
  EXPECT_TRUE(r.json.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_TRUE(options.empty());
}

// Follows the chosen name to both places where it ends up. The unformatted input is deliberate:
// without it there would be no warning whose file could be checked.
TEST(Adapter, FilenameOption) {
  struct Case {
    const char* name;
    bool with_map;
    // nullopt means no map entry at all, which differs from an entry holding an empty string or a
    // value of another type.
    std::optional<std::any> filename;
    std::string want;
  } cases[] = {
      {"no map", false, std::nullopt, "Orvakfile"},
      {"no entry", true, std::nullopt, "Orvakfile"},
      {"a number", true, std::any(42), "Orvakfile"},
      {"empty", true, std::any(std::string()), "Orvakfile"},
      {"a C string", true, std::any("site.conf"), "site.conf"},
      {"given", true, std::any(std::string("conf/site.conf")), "conf/site.conf"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = std::make_shared<RecordingServerType>();
    Adapter a(st);
    AdapterOptions options;
    if (c.filename) options["filename"] = *c.filename;
    AdaptResult r = a.Adapt(kUnformatted, c.with_map ? &options : nullptr);
    ASSERT_FALSE(r.err) << r.err;
    // The name reaches the tokens and the formatting warning.
    EXPECT_THAT(st->files, ElementsAre(c.want));
    // The server type has no warnings scripted here, so the one found must come from the
    // formatting check.
    ASSERT_EQ(r.warnings.size(), 1u);
    EXPECT_EQ(r.warnings[0].File, c.want);
    EXPECT_EQ(r.warnings[0].Line, 2);
    // Setup always gets a map: the caller's own when there is one.
    ASSERT_NE(st->options_seen, nullptr);
    if (c.with_map) {
      EXPECT_EQ(st->options_seen, &options);
      EXPECT_EQ(std::any_cast<std::string>(options.at("setup_was_here")), "yes");
    }
  }
}

TEST(Adapter, SuccessEncodesCompactlyAndAppendsTheFormattingWarning) {
  auto st = std::make_shared<RecordingServerType>();
  st->warnings = {{.File = "Orvakfile", .Line = 1, .Directive = "respond", .Message = "first"},
                  {.File = "Orvakfile", .Line = 2, .Directive = "", .Message = "second"}};
  Adapter a(st);

  AdaptResult r = a.Adapt(kUnformatted, nullptr);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.json, R"({"admin":{"listen":"\u003cexample.com\u003e"}})");
  // Two scripted warnings plus the formatting one; the checks below fix their order, with the
  // formatting warning last.
  ASSERT_EQ(r.warnings.size(), 3u);
  EXPECT_EQ(r.warnings[0].Message, "first");
  EXPECT_EQ(r.warnings[1].Message, "second");
  EXPECT_EQ(r.warnings[2], (Warning{.File = "Orvakfile", .Line = 2, .Directive = "",
                                    .Message = "Orvakfile input is not formatted; run 'orvak fmt --overwrite' to "
                                               "fix inconsistencies"}));

  // Formatted input (CR LF line ends too) adds no warning of its own.
  st->warnings.clear();
  // Both bodies are the same text apart from line ends. The scripted warnings were cleared above,
  // so an empty list means the formatting check stayed silent.
  for (std::string body : {std::string(kFormatted), std::string("example.com {\r\n\trespond ok\r\n}\r\n")}) {
    r = a.Adapt(body, nullptr);
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_TRUE(r.warnings.empty()) << body;
  }
}

TEST(Adapter, FailuresComeBackUnwrapped) {
  auto st = std::make_shared<RecordingServerType>();
  st->warnings = {{.File = "f", .Line = 3, .Directive = "", .Message = "kept"}};
  Adapter a(st);

  // A parse error: no setup, no warnings.
  AdapterOptions options{{"filename", std::string("site.conf")}};
  AdaptResult r = a.Adapt("s {\n\td\n", &options);
  EXPECT_EQ(r.err.message(), "syntax error: unexpected token 'd', expecting '}', at site.conf:2 import chain: ['']");
  EXPECT_TRUE(r.json.empty());
  EXPECT_TRUE(r.warnings.empty());
  EXPECT_EQ(st->calls, 0);

  // A setup error keeps setup's warnings and adds no formatting warning.
  st->fail = true;
  // This input would earn a formatting warning after a successful setup, so finding just the
  // scripted one shows that the error return comes first.
  r = a.Adapt(kUnformatted, nullptr);
  EXPECT_EQ(r.err.message(), "setup failed");
  EXPECT_TRUE(r.json.empty());
  EXPECT_THAT(r.warnings, ElementsAre(Warning{.File = "f", .Line = 3, .Directive = "", .Message = "kept"}));
}

TEST(Adapter, RegisteredUnderOrvakfile) {
  // Needs a process in which nothing has registered this adapter yet; another test registering it
  // earlier would break this line.
  ASSERT_EQ(GetAdapter("orvakfile"), nullptr);
  auto st = std::make_shared<RecordingServerType>();
  RegisterOrvakfileAdapter(st);
  std::shared_ptr<orvakconfig::Adapter> got = GetAdapter("orvakfile");
  ASSERT_NE(got, nullptr);
  AdaptResult r = got->Adapt(kFormatted, nullptr);
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(st->calls, 1);
  // Registering an adapter also makes it reachable as a module, under the "orvak.adapters."
  // prefix.
  EXPECT_TRUE(GetModule("orvak.adapters.orvakfile").has_value());
}

TEST(FormattingDifference, FirstDifferingLine) {
  struct Case {
    const char* name;
    std::string body;
    int want_line;  // 0: formatted
  } cases[] = {
      {"formatted", kFormatted, 0},
      {"CR LF only", "example.com {\r\n\trespond ok\r\n}\r\n", 0},
      {"first line", "example.com  {\n\trespond ok\n}\n", 1},
      {"third line", "example.com {\n\trespond ok\n  }\n", 3},
      {"third line after CR LF", "example.com {\r\n\trespond ok\r\n  }\r\n", 3},
      // The formatted text is longer: the difference is at the body's end.
      {"no final line break", "example.com {\n\trespond ok\n}", 3},
  };
  for (const Case& c : cases) {
    std::optional<Warning> w = FormattingDifference("site", c.body);
    if (c.want_line == 0) {
      EXPECT_FALSE(w) << c.name;
      continue;
    }
    ASSERT_TRUE(w) << c.name;
    EXPECT_EQ(w->File, "site") << c.name;
    EXPECT_EQ(w->Line, c.want_line) << c.name;
    EXPECT_EQ(w->Directive, "") << c.name;
  }
}

// Parses "name value..." lines of its segment; fails on the argument "bad".
class ParsingModule : public Module, public Unmarshaler {
 public:
  ModuleInfo OrvakModule() const override {
    return {.ID = "orvakfile_test.parsing", .New = [] { return std::make_unique<ParsingModule>(); }};
  }
  // The loop has no special handling for the directive name or braces, so `seen` shows exactly
  // which tokens the segment held. Err places its message at the token the cursor stands on, here
  // "bad".
  Error UnmarshalOrvakfile(Dispenser& d) override {
    while (d.Next()) {
      if (d.Val() == "bad") return d.Err("bad token");
      seen.push_back(d.Val());
    }
    return {};
  }
  std::vector<std::string> seen;
};

// Deliberately lacks the Unmarshaler base, so it can be created but fails the capability cast in
// UnmarshalModule.
class PlainModule : public Module {
 public:
  ModuleInfo OrvakModule() const override {
    return {.ID = "orvakfile_test.plain", .New = [] { return std::make_unique<PlainModule>(); }};
  }
};

class UnmarshalModuleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::once_flag once;
    // SetUp runs before each test of the fixture, but the module registry is shared by the
    // process, so the registration is done once.
    std::call_once(once, [] {
      RegisterModule<ParsingModule>();
      RegisterModule<PlainModule>();
    });
  }
  // A dispenser standing on the first token of `text`.
  static Dispenser On(std::string_view text) {
    Result<std::vector<Token>> tokens = allTokens("Orvakfile", text);
    EXPECT_TRUE(tokens.has_value());
    Dispenser d(std::move(*tokens));
    // A new dispenser stands before its first token; this step puts it on the directive name,
    // where UnmarshalModule expects it.
    d.Next();
    return d;
  }
};

TEST_F(UnmarshalModuleTest, ParsesOnlyTheSegment) {
  Dispenser d = On("mine one {\n\ttwo three\n}\nnext\n");
  Result<std::unique_ptr<Unmarshaler>> got = UnmarshalModule(d, "orvakfile_test.parsing");
  ASSERT_TRUE(got.has_value()) << got.error();
  auto* m = dynamic_cast<ParsingModule*>(got->get());
  ASSERT_NE(m, nullptr);
  // The module's dispenser starts before the segment, so its first Next gives the directive name
  // itself, followed by the argument and the block with both braces.
  EXPECT_THAT(m->seen, ElementsAre("mine", "one", "{", "two", "three", "}"));
  // The outer dispenser was left on the closing "}", so one step reaches the next directive.
  ASSERT_TRUE(d.Next());
  EXPECT_EQ(d.Val(), "next");
}

TEST_F(UnmarshalModuleTest, Failures) {
  // Refusals come before the dispenser moves.
  Dispenser unknown = On("mine x\nnext\n");
  Result<std::unique_ptr<Unmarshaler>> got = UnmarshalModule(unknown, "orvakfile_test.none");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "getting module named 'orvakfile_test.none': module not registered: orvakfile_test.none, at Orvakfile:1");
  // The lookup failed before a segment was taken, so the cursor still stands on the directive and
  // the message could name its line.
  EXPECT_EQ(unknown.Val(), "mine");

  Dispenser plain = On("mine x\nnext\n");
  got = UnmarshalModule(plain, "orvakfile_test.plain");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(),
            "module orvakfile_test.plain is not a Orvakfile unmarshaler; is "
            "orvak::orvakconfig::orvakfile::(anonymous namespace)::PlainModule, at Orvakfile:1");
  EXPECT_EQ(plain.Val(), "mine");

  // The module's own error comes back as it is; the segment is consumed.
  Dispenser bad = On("mine {\n\tbad\n}\nnext\n");
  got = UnmarshalModule(bad, "orvakfile_test.parsing");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "bad token, at Orvakfile:2");
  ASSERT_TRUE(bad.Next());
  EXPECT_EQ(bad.Val(), "next");
}

}  // namespace
}  // namespace orvak::orvakconfig::orvakfile
