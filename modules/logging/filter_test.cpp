/*
 * Loads filter and append encoders from JSON, as a configuration would, and compares the lines
 * they encode with the expected text. Load also runs ConfigureDefaultFormat with a file writer,
 * which leaves the default JSON encoder in place, so output can be matched as JSON. Further tests
 * cover load errors, the switch to console output, and that an encoder does not hold on to its
 * configuration.
 */
#include "modules/logging/filter.h"

#include <gtest/gtest.h>

#include "core/orvak.h"
#include "modules/logging/append.h"
#include "modules/logging/encoders.h"
#include "modules/logging/filewriter.h"

namespace orvak::modules::logging {
namespace {

class WrappingEncoderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Register(); }

  // The module loaded from `json` and configured for a file writer.
  std::shared_ptr<LogEncoder> Load(std::string_view id, std::string_view json) {
    auto mod = ctx_.LoadModuleByID(id, json);
    EXPECT_TRUE(mod) << (mod ? "" : mod.error().message());
    if (!mod) return nullptr;
    FileWriter fw;
    fw.Filename = "x.log";
    if (auto* c = dynamic_cast<ConfiguresFormatterDefault*>(mod->get())) EXPECT_FALSE(c->ConfigureDefaultFormat(fw));
    return std::dynamic_pointer_cast<LogEncoder>(*mod);
  }

  Context ctx_;
};

// The entry has just a message; its default level is written as info and no time key is expected.
std::string Encode(const LogEncoder& enc, const std::vector<LogField>& fields) {
  LogEntry e;
  e.message = "m";
  std::string out;
  enc.EncodeEntry(e, fields, out);
  return out;
}

// b comes before a in the query, so a rewritten query shows by its sorted order.
std::vector<LogField> Request() {
  return {String("user", "bob"), Int("n", 5),
          Object("request", {String("uri", "/p?b=2&a=1&ref=x"),
                             Object("headers", {Strings("Authorization", {"secret"}), Strings("Accept", {"*/*"})})}),
          Strings("list", {"1.2.3.4"})};
}

TEST_F(WrappingEncoderTest, FilterPaths) {
  const std::string prefix = R"({"level":"info","msg":"m",)";
  struct Case {
    std::string fields;
    std::string want;
  };
  // The query filter sorts names when it rewrites, turning b, a, ref into a, b. Hashing n changes
  // nothing because it is an integer. In the last case user is renamed to n while n is deleted,
  // and the renamed field must survive, since a filter's result is not looked up again.
  const Case cases[] = {
      {R"({"user":{"filter":"delete"}})",
       R"("n":5,"request":{"uri":"/p?b=2&a=1&ref=x","headers":{"Authorization":["secret"],"Accept":["*/*"]}},"list":["1.2.3.4"]})"},
      {R"({"request>headers>Authorization":{"filter":"delete"},"request>uri":{"filter":"query","actions":[{"type":"delete","parameter":"ref"}]}})",
       R"("user":"bob","n":5,"request":{"uri":"/p?a=1&b=2","headers":{"Accept":["*/*"]}},"list":["1.2.3.4"]})"},
      {R"({"request>headers":{"filter":"replace","value":"gone"},"n":{"filter":"hash"}})",
       R"("user":"bob","n":5,"request":{"uri":"/p?b=2&a=1&ref=x","headers":"gone"},"list":["1.2.3.4"]})"},
      {R"({"user":{"filter":"rename","name":"n"},"n":{"filter":"delete"},"list":{"filter":"ip_mask","ipv4_cidr":16}})",
       R"("n":"bob","request":{"uri":"/p?b=2&a=1&ref=x","headers":{"Authorization":["secret"],"Accept":["*/*"]}},"list":["1.2.0.0"]})"},
  };
  for (const auto& c : cases) {
    auto enc = Load("orvak.logging.encoders.filter", R"({"fields":)" + c.fields + "}");
    ASSERT_TRUE(enc);
    EXPECT_EQ(Encode(*enc, Request()), prefix + c.want + "\n") << c.fields;
    // Fields bound to a logger go through the same paths.
    auto bound = enc->Clone();
    // Encoding without entry fields must give the same line. Filtering bound fields a second time
    // would show in the rename case, where the new n would be deleted.
    bound->AddFields(Request());
    EXPECT_EQ(Encode(*bound, {}), prefix + c.want + "\n") << c.fields;
  }
}

TEST_F(WrappingEncoderTest, FilterAfterNamespaceUsesPathWithoutIt) {
  auto enc = Load("orvak.logging.encoders.filter", R"({"fields":{"a":{"filter":"delete"}}})");
  ASSERT_TRUE(enc);
  // The field is written inside ns, yet its path is a and not ns>a.
  EXPECT_EQ(Encode(*enc, {Namespace("ns"), String("a", "1"), String("b", "2")}),
            R"({"level":"info","msg":"m","ns":{"b":"2"}})"
            "\n");
}

TEST_F(WrappingEncoderTest, LoadErrors) {
  struct Case {
    std::string json, want;
  };
  // The last case has Hash with a capital: action names are compared exactly, and the check runs
  // while loading.
  const Case cases[] = {
      {R"({"fields":{"a":{"filter":"nope"}}})", "loading log filter modules: "},
      {R"({"wrap":{"format":"nope"}})", "loading fallback encoder module: "},
      {R"({"fields":{"a":{"filter":"query","actions":[{"type":"Hash","parameter":"p"}]}}})",
       "loading log filter modules: "},
  };
  for (const auto& c : cases) {
    auto mod = ctx_.LoadModuleByID("orvak.logging.encoders.filter", c.json);
    ASSERT_FALSE(mod) << c.json;
    EXPECT_NE(mod.error().message().find(c.want), std::string::npos) << mod.error().message();
  }
}

TEST_F(WrappingEncoderTest, DefaultWrappedFollowsWriter) {
  // Makes the terminal test answer yes regardless of where the tests run; std::nullopt below takes
  // the override away.
  SetStderrIsConsoleForTest(true);
  auto mod = ctx_.LoadModuleByID("orvak.logging.encoders.filter", "{}");
  ASSERT_TRUE(mod);
  StderrWriter se;
  ASSERT_FALSE(dynamic_cast<ConfiguresFormatterDefault*>(mod->get())->ConfigureDefaultFormat(se));
  const std::string console = Encode(*std::dynamic_pointer_cast<LogEncoder>(*mod), {});
  // An encoder named by wrap is not replaced, even for the same writer.
  auto json = ctx_.LoadModuleByID("orvak.logging.encoders.filter", R"({"wrap":{"format":"json"}})");
  ASSERT_TRUE(json);
  ASSERT_FALSE(dynamic_cast<ConfiguresFormatterDefault*>(json->get())->ConfigureDefaultFormat(se));
  const std::string as_json = Encode(*std::dynamic_pointer_cast<LogEncoder>(*json), {});
  SetStderrIsConsoleForTest(std::nullopt);
  EXPECT_FALSE(console.starts_with("{")) << console;
  EXPECT_TRUE(as_json.starts_with("{")) << as_json;
}

TEST_F(WrappingEncoderTest, Append) {
  ::setenv("H15_APPEND_TEST", "from-env", 1);
  auto enc = Load("orvak.logging.encoders.append",
                  R"({"fields":{"five":5,"quoted":"5","yes":true,"env":"{env.H15_APPEND_TEST}",)"
                  R"("two":"{a}{b}","around":"x{env.H15_APPEND_TEST}","req":"{http.request.uri}",)"
                  R"("unix":"{time.now.unix}","obj":{"k":[1]}}})");
  ASSERT_TRUE(enc);
  // The configured five and the entry's five are both written, with no merging. A string that is
  // one whole placeholder is resolved, to null when unknown, while {a}{b} and text around a
  // placeholder stay literal.
  const std::string line = Encode(*enc, {String("five", "entry")});
  for (std::string_view want :
       {R"("five":"entry")", R"("five":5)", R"("quoted":"5")", R"("yes":true)", R"("env":"from-env")",
        R"("two":"{a}{b}")", R"("around":"x{env.H15_APPEND_TEST}")", R"("req":null)", R"("obj":{"k":[1]})"}) {
    EXPECT_NE(line.find(want), std::string::npos) << want << " in " << line;
  }
  EXPECT_NE(line.find(R"("unix":")"), std::string::npos) << line;

  // An append encoder around a filter encoder has its fields filtered.
  auto wrapped = Load("orvak.logging.encoders.append",
                      R"({"wrap":{"format":"filter","fields":{"k":{"filter":"hash"}}},"fields":{"k":"abc"}})");
  ASSERT_TRUE(wrapped);
  // ba7816bf is the start of the SHA-256 of abc, so the appended field did reach the inner filter.
  EXPECT_NE(Encode(*wrapped, {}).find(R"("k":"ba7816bf")"), std::string::npos);
}

TEST_F(WrappingEncoderTest, EncodersDoNotKeepTheirConfigurationAlive) {
  // A configuration holds its logs' encoders; an encoder holding the
  // configuration back would keep every replaced configuration in memory.
  for (std::string_view id : {"orvak.logging.encoders.filter", "orvak.logging.encoders.append"}) {
    SCOPED_TRACE(id);
    auto cfg = std::make_shared<Config>();
    const std::weak_ptr<Config> weak = cfg;
    // Declared outside the block, so the encoder is still alive when the configuration is checked.
    std::shared_ptr<Module> enc;
    {
      // Moving cfg in leaves the test holding just the weak pointer, so a configuration still
      // alive at the end is held by something else, such as enc.
      auto [ctx, cancel] = NewContextForConfig(Context(), std::move(cfg));
      auto mod = ctx.LoadModuleByID(id, "{}");
      ASSERT_TRUE(mod) << mod.error().message();
      enc = *mod;
      StderrWriter se;
      ASSERT_FALSE(dynamic_cast<ConfiguresFormatterDefault*>(enc.get())->ConfigureDefaultFormat(se));
      cancel(Error());
    }
    EXPECT_TRUE(weak.expired());
  }
}

}  // namespace
}  // namespace orvak::modules::logging
