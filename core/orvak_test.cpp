/*
 * Runs the configuration code end to end in one process. Small test modules append their steps to
 * a shared event log, and the tests load JSON through Load or changeConfig, then compare that log,
 * the error text and what readConfig returns. The running configuration, the module registry and
 * the log are process-wide, so the fixture stops the configuration, points the directories at a
 * temporary place and empties the log before a test begins. Some tests build a Context by hand
 * instead and cancel it to see what is cleaned up. The last ones check JSON decoding and number
 * formatting with no fixture.
 */
#include "core/orvak.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/alloc_count_test.h"
#include "core/context.h"
#include "core/storage.h"
#include "platform/async/runtime.h"
#include "core/test_env.h"
#include "platform/json/value.h"

namespace orvak {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// What the test modules did, in order.
std::mutex g_events_mu;
std::vector<std::string> g_events;
void Record(std::string e) {
  std::lock_guard lock(g_events_mu);
  g_events.push_back(std::move(e));
}
// Hands over the log and empties it, so an assertion sees just the steps since the previous call.
// A test calls it after its set-up load to drop events it does not want to compare.
std::vector<std::string> TakeEvents() {
  std::lock_guard lock(g_events_mu);
  return std::exchange(g_events, {});
}

// An app whose steps can be told to fail; `tag` tells instances apart.
class TestApp : public Module, public JSONModule<TestApp>, public Provisioner, public Validator,
                public CleanerUpper, public App {
 public:
  std::string tag;
  bool fail_provision = false;
  bool fail_validate = false;
  bool fail_start = false;
  bool fail_stop = false;
  json::RawMessage child;  // one module of namespace orvaktest.child, inline key kind
  std::vector<json::RawMessage> children;

  // The tags on child and children tell the loader where to look: with inline key kind and
  // namespace orvaktest.child, {"kind":"leaf"} resolves to the module orvaktest.child.leaf.
  static const json::Record<TestApp>& JsonFields() {
    static const json::Record<TestApp> r{
        json::Field("tag", &TestApp::tag, json::kOmitEmpty),
        json::Field("fail_provision", &TestApp::fail_provision, json::kOmitEmpty),
        json::Field("fail_validate", &TestApp::fail_validate, json::kOmitEmpty),
        json::Field("fail_start", &TestApp::fail_start, json::kOmitEmpty),
        json::Field("fail_stop", &TestApp::fail_stop, json::kOmitEmpty),
        json::Field("child", &TestApp::child, json::kOmitEmpty, "namespace=orvaktest.child inline_key=kind"),
        json::Field("children", &TestApp::children, json::kOmitEmpty, "namespace=orvaktest.child inline_key=kind"),
    };
    return r;
  }

  // The ID doubles as the app's name under `apps` in a configuration, and the factory gives each
  // load a fresh instance.
  ModuleInfo OrvakModule() const override {
    return {"orvaktest_app", [] { return std::make_unique<TestApp>(); }};
  }
  // Loads the child modules before it records its own event, so a failing child leaves no
  // provision event for the app. The deliberate failure comes after the record, so there the log
  // shows both the attempt and the cleanup that follows it.
  Error Provision(Context& ctx) override {
    if (!child.empty()) {
      // The member pointer selects the field, whose namespace and inline key are declared in
      // JsonFields. An absent member stays empty and is skipped by the check above.
      auto m = ctx.LoadModule(*this, &TestApp::child);
      if (!m) return m.error();
    }
    if (!children.empty()) {
      auto m = ctx.LoadModule(*this, &TestApp::children);
      if (!m) return m.error();
    }
    Record("provision " + tag);
    if (fail_provision) return Errorf("provision failed on purpose");
    return Error();
  }
  // Unlike the other steps this records nothing, so the expected event lists go from provision
  // straight to start.
  Error Validate() override { return fail_validate ? Errorf("bad {}", tag) : Error(); }
  Error Cleanup() override {
    Record("cleanup " + tag);
    return Error();
  }
  // Records before it fails, so a failed start is still visible in the log. Stop does the same.
  Error Start() override {
    Record("start " + tag);
    return fail_start ? Errorf("start failed on purpose") : Error();
  }
  Error Stop() override {
    Record("stop " + tag);
    return fail_stop ? Errorf("stop failed on purpose") : Error();
  }
};

// A second app type, so a configuration can hold two apps.
class TestApp2 : public TestApp {
 public:
  // This name sorts after orvaktest_app. The failed-start test depends on that: the first app must
  // already be running when this one fails.
  ModuleInfo OrvakModule() const override {
    return {"orvaktest_zapp", [] { return std::make_unique<TestApp2>(); }};
  }
  // The cast makes the decode use TestApp's field record, so this app accepts the same members as
  // its base.
  Error DecodeModuleJSON(std::string_view raw) override { return StrictUnmarshalJSON(raw, static_cast<TestApp&>(*this)); }
};

// The leaf module loaded into TestApp's child fields. It writes no events, so it can fail a load
// without altering the expected lists.
class Child : public Module, public JSONModule<Child>, public Provisioner {
 public:
  bool fail = false;
  static const json::Record<Child>& JsonFields() {
    static const json::Record<Child> r{json::Field("fail", &Child::fail, json::kOmitEmpty)};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"orvaktest.child.leaf", [] { return std::make_unique<Child>(); }};
  }
  Error Provision(Context&) override { return fail ? Errorf("leaf failed") : Error(); }
};

// A config loader that hands out g_pulled (or fails).
std::mutex g_pulled_mu;
// Guarded by g_pulled_mu, since a repeating loader reads it in the background while a test may be
// setting it.
std::string g_pulled;
// Atomic because the tests poll it without a lock while pulls go on in the background.
std::atomic<int> g_pulls{0};
class TestLoader : public Module, public JSONModule<TestLoader>, public ConfigLoader {
 public:
  bool fail = false;
  static const json::Record<TestLoader>& JsonFields() {
    static const json::Record<TestLoader> r{json::Field("fail", &TestLoader::fail, json::kOmitEmpty)};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"orvak.config_loaders.orvaktest", [] { return std::make_unique<TestLoader>(); }};
  }
  // Counts the pull before it can fail, so the counter means attempts. The text is copied under
  // the lock, so a test may replace g_pulled as soon as the lock is free.
  Result<std::optional<std::string>> LoadConfig(Context&) override {
    ++g_pulls;
    if (fail) return Fail(Errorf("pull failed"));
    std::lock_guard lock(g_pulled_mu);
    return std::optional<std::string>(g_pulled);
  }
};

// An interface some test modules have, to load modules as.
class Greeter {
 public:
  static constexpr std::string_view kInterfaceName = "a greeter";
  virtual ~Greeter() = default;
  virtual std::string Greet() const = 0;
};
// Shares the namespace of Child, so one field can name either module. That lets the tests load a
// module that exists but lacks the Greeter interface.
class GreeterChild : public Module, public Greeter {
 public:
  ModuleInfo OrvakModule() const override {
    return {"orvaktest.child.greeter", [] { return std::make_unique<GreeterChild>(); }};
  }
  std::string Greet() const override { return "hi"; }
};
// A module in the config loaders' namespace that loads no config.
class NotALoader : public Module {
 public:
  ModuleInfo OrvakModule() const override {
    return {"orvak.config_loaders.orvaktest_not", [] { return std::make_unique<NotALoader>(); }};
  }
};
// Module fields of every shape LoadModuleAs returns.
struct Holder {
  json::RawMessage one;
  std::vector<json::RawMessage> list;
  // Has no inline key: the map's own key names the module, so {"greeter":{}} loads
  // orvaktest.child.greeter.
  json::ModuleMap map;
  static const json::Record<Holder>& JsonFields() {
    static const json::Record<Holder> r{
        json::Field("one", &Holder::one, json::kOmitEmpty, "namespace=orvaktest.child inline_key=kind"),
        json::Field("list", &Holder::list, json::kOmitEmpty, "namespace=orvaktest.child inline_key=kind"),
        json::Field("map", &Holder::map, json::kOmitEmpty, "namespace=orvaktest.child"),
    };
    return r;
  }
};

class OrvakTest : public ::testing::Test {
 protected:
  // Registration lasts for the whole process, while gtest may call this again, for example under
  // --gtest_repeat. The static flag keeps the modules registered once.
  static void SetUpTestSuite() {
    static bool done = false;
    if (done) return;
    done = true;
    RegisterModule<TestApp>();
    RegisterModule<TestApp2>();
    RegisterModule<Child>();
    RegisterModule<TestLoader>();
    RegisterModule<GreeterChild>();
    RegisterModule<NotALoader>();
  }
  // The order matters: the variables are set before the directories are reloaded from them, and
  // the old configuration is stopped before the log is emptied, since stopping it may record stop
  // and cleanup events.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("orvak_test_" + std::to_string(::getpid()));
    // The directory is removed but not made again. The test of autosave directory modes needs it
    // absent, so that the load itself creates it.
    std::filesystem::remove_all(dir_);
    env_.Set("XDG_CONFIG_HOME", dir_.c_str());
    data_ = (dir_ / "data").string();
    env_.Set("XDG_DATA_HOME", data_.c_str());
    ReloadDirectories();
    ASSERT_FALSE(Stop());
    TakeEvents();
  }
  // Stops the configuration first, so its apps are down before their directory is deleted.
  void TearDown() override {
    Stop();
    std::filesystem::remove_all(dir_);
  }
  std::string AutosavePath() const { return (dir_ / "orvak" / "autosave.json").string(); }

  std::filesystem::path dir_;
  std::string data_;
  testing_env::ScopedEnv env_;
};

TEST(FastAbsTest, CleanedWithoutTrailingSeparator) {
  const std::string cwd = std::filesystem::current_path().string();
  // Covers relative and absolute input. For "a/b/.." a plain lexical normalisation with
  // std::filesystem would give "a/" with the separator kept; here the result is the working
  // directory plus "/a". The root alone keeps its slash.
  const std::pair<std::string, std::string> cases[] = {
      {".", cwd}, {"a/.", cwd + "/a"}, {"a/b/..", cwd + "/a"}, {"/", "/"}, {"/x//y/", "/x/y"}, {"/x/./", "/x"}};
  for (const auto& [in, want] : cases) {
    Result<std::string> got = FastAbs(in);
    ASSERT_TRUE(got) << in;
    EXPECT_EQ(*got, want) << in;
  }
}

TEST_F(OrvakTest, LoadStartsAppsAndReplacementStartsNewBeforeStoppingOld) {
  ASSERT_FALSE(Load(R"({"apps":{"orvaktest_app":{"tag":"one"}}})", false));
  EXPECT_THAT(TakeEvents(), ElementsAre("provision one", "start one"));
  ASSERT_FALSE(Load(R"({"apps":{"orvaktest_app":{"tag":"two"}}})", false));
  // The new app is running before the old one is stopped, so for a moment both are up. An app that
  // holds something exclusive must be able to share it with its successor.
  EXPECT_THAT(TakeEvents(), ElementsAre("provision two", "start two", "stop one", "cleanup one"));
  ASSERT_TRUE(ActiveContext().cfg());
  EXPECT_EQ(ActiveContext().cfg()->running_apps.count("orvaktest_app"), 1u);
}

// A change with a large body holds its tree about once at its peak: not
// the body's tree beside the decode's, nor a copy while one is built. The
// body here is 8 MB of small numbers, which cost the most per byte.
TEST_F(OrvakTest, LargeBodyIsHeldAsOneTree) {
  ASSERT_FALSE(Load(R"({"admin":{"config":{"persist":false}},"apps":{"orvaktest_app":{"tag":"m"}}})", false));
  TakeEvents();
  constexpr size_t kElements = 4 << 20;
  std::string body = "[";
  // The text is two brackets, one "0" and kElements - 1 times ",0", which is 2 * kElements + 1
  // bytes, so the string does not grow again while it is filled.
  body.reserve(2 * kElements + 1);
  for (size_t i = 0; i < kElements; ++i) body += i ? ",0" : "0";
  body += "]";
  // A tree costs sizeof(json::Value) a number; allow for that and a few
  // copies of the text, not for a second tree.
  const size_t tree = kElements * sizeof(json::Value);
  // Per number this allows one and a half times sizeof(json::Value) plus 12 bytes of text copies.
  // That stays below the cost of two trees as long as a Value takes more than 24 bytes; a smaller
  // Value would call for a tighter bound.
  const size_t bound = tree + tree / 2 + 6 * body.size();

  // Each is refused by a strict decode, the configuration's or the app's,
  // after the tree was built, encoded, indexed and decoded; the tree is
  // then restored.
  for (const std::string path : {"/config/blob", "/config/apps/orvaktest_app/blob"}) {
    SCOPED_TRACE(path);
    testing_alloc::ResetPeak();
    // Taken after the body is built and subtracted from the peak below, so the body text and the
    // running configuration do not count against the bound.
    const size_t before = testing_alloc::LiveBytes();
    Error err = changeConfig("POST", path, body, "", false);
    const size_t peak = testing_alloc::PeakBytes() - before;
    EXPECT_THAT(err.message(), HasSubstr("unknown field \"blob\""));
    EXPECT_LT(peak, bound) << "peak " << (peak >> 20) << " MiB for a body of " << (body.size() >> 20) << " MiB";
    std::string out;
    // Reading the old tag back shows that the refused blob was taken out of the tree again.
    ASSERT_FALSE(readConfig("/config/apps/orvaktest_app/tag", out));
    EXPECT_EQ(out, "\"m\"\n");
  }
}

TEST_F(OrvakTest, UnchangedAndForcedLoads) {
  const std::string cfg = R"({"apps":{"orvaktest_app":{"tag":"same"}}})";
  ASSERT_FALSE(Load(cfg, false));
  TakeEvents();
  ASSERT_FALSE(Load(cfg, false));  // unchanged counts as success
  EXPECT_TRUE(TakeEvents().empty());
  // changeConfig reports the unchanged case as an error of its own kind, which Load turns into
  // success.
  EXPECT_TRUE(changeConfig("POST", "/config", cfg, "", false).Is(kConfigUnchanged));
  // Forcing replaces the configuration by an identical one. Both instances carry the same tag, so
  // "start same" is the new app and "stop same" the old.
  ASSERT_FALSE(Load(cfg, true));
  EXPECT_THAT(TakeEvents(), ElementsAre("provision same", "start same", "stop same", "cleanup same"));
}

// A number is stored by its value: spellings of one value are one
// configuration, and a duration may be written in any of them.
TEST_F(OrvakTest, NumbersAreReencodedByValue) {
  // fmt prints a doubled brace as a single one, so the only placeholder is the value of
  // load_delay.
  const auto cfg = [](std::string_view delay) {
    return fmt::format(R"({{"admin":{{"config":{{"persist":false,"load_delay":{}}}}},"apps":{{"orvaktest_app":{{}}}}}})",
                       delay);
  };
  // A bare number as a duration counts nanoseconds, so 1e9 is one second. The tree keeps it as
  // 1000000000, and readConfig ends the value with a newline.
  ASSERT_FALSE(Load(cfg("1e9"), false));
  std::string out;
  ASSERT_FALSE(readConfig("/config/admin/config/load_delay", out));
  EXPECT_EQ(out, "1000000000\n");
  ASSERT_TRUE(ActiveContext().cfg());
  EXPECT_EQ(ActiveContext().cfg()->admin->config->load_delay.Nanoseconds(), 1'000'000'000);
  TakeEvents();
  // Each spelling has the value 10^9, for example 10e8 = 10 * 10^8, so each encodes to the same
  // text and the load stops as unchanged before any module is touched.
  for (std::string_view same : {"1000000000", "1000000000.0", "1E+9", "10e8", "1000000000e0"}) {
    EXPECT_TRUE(changeConfig("POST", "/config", cfg(same), "", false).Is(kConfigUnchanged)) << same;
  }
  EXPECT_TRUE(TakeEvents().empty());
  // An exponent or a decimal point is no obstacle in itself: 1.5e9 is the whole number 1500000000.
  ASSERT_FALSE(Load(cfg("1.5e9"), false));
  EXPECT_EQ(ActiveContext().cfg()->admin->config->load_delay.Nanoseconds(), 1'500'000'000);

  // A fraction of a nanosecond is no duration: the load fails, nothing changes.
  Error err = Load(cfg("0.5"), false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("cannot decode number 0.5 into a duration: not an integer count of nanoseconds"));
  ASSERT_FALSE(readConfig("/config/admin/config/load_delay", out));
  EXPECT_EQ(out, "1500000000\n");

  // A number beyond a double has no JSON form: refused, the tree restored.
  err = changeConfig("POST", "/config/apps/orvaktest_app/x", "1e400", "", false);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "encoding new config: json: unsupported value: +Inf");
  ASSERT_NE(err.As<APIError>(), nullptr);
  EXPECT_EQ(err.As<APIError>()->HTTPStatus, 400);
  ASSERT_FALSE(readConfig("/config/apps/orvaktest_app", out));
  EXPECT_EQ(out, "{}\n");
}

TEST_F(OrvakTest, FailedStartStopsStartedAppsAndKeepsOldConfig) {
  ASSERT_FALSE(Load(R"({"apps":{"orvaktest_app":{"tag":"old"}}})", false));
  TakeEvents();
  // App a starts and then refuses to stop, app b refuses to start. This makes the rollback itself
  // fail, so the error must carry both the start failure and the failed abort after it.
  Error err = Load(R"({"apps":{"orvaktest_app":{"tag":"a","fail_stop":true},"orvaktest_zapp":{"tag":"b","fail_start":true}}})",
                   false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("loading new config: orvaktest_zapp app module: start: start failed on purpose"));
  EXPECT_THAT(err.message(), HasSubstr("; additionally, aborting app orvaktest_app: "));
  auto ev = TakeEvents();
  // The new apps are provisioned and started in name order; the started one
  // is stopped again, then the failed configuration is cleaned up; the old
  // app is never stopped.
  EXPECT_THAT(ev, ElementsAre("provision a", "provision b", "start a", "start b", "stop a", "cleanup a", "cleanup b"));
  std::string out;
  ASSERT_FALSE(readConfig("/config/apps/orvaktest_app/tag", out));
  EXPECT_EQ(out, "\"old\"\n");
}

TEST_F(OrvakTest, ProvisionFailureCleansUpOnceAndRecordsFailedApp) {
  Error err = Load(R"({"apps":{"orvaktest_app":{"tag":"p","fail_provision":true}}})", false);
  ASSERT_TRUE(err);
  // The text is built from the outside in: the load, the app being loaded, the module being
  // provisioned, then the module's own error.
  EXPECT_EQ(err.message(),
            "loading new config: loading orvaktest_app app module: provision orvaktest_app: provision failed on purpose");
  // An app whose Provision failed is still cleaned up, once, so Cleanup has to cope with a
  // half-provisioned module.
  EXPECT_THAT(TakeEvents(), ElementsAre("provision p", "cleanup p"));
  // The fixture left nothing running, so rolling back means no configuration at all and a raw tree
  // of null.
  EXPECT_EQ(ActiveContext().cfg(), nullptr);
  std::string out;
  ASSERT_FALSE(readConfig("/config", out));
  EXPECT_EQ(out, "null\n");
}

TEST_F(OrvakTest, ModuleLoadingErrorsNameTheirPlace) {
  // `want` is a part of the message, not all of it. Positions in a module list count from zero, so
  // the failing second child is position 1. Syntax offsets count the offending byte itself: in
  // {"admin": x} the x is the eleventh byte, hence offset 11.
  struct Case {
    std::string config;
    std::string want;
  } cases[] = {
      {R"({"apps":{"orvaktest_app":{"children":[{"kind":"leaf"},{"kind":"leaf","fail":true}]}}})",
       "provision orvaktest_app: position 1: loading module 'leaf': provision orvaktest.child.leaf: leaf failed"},
      {R"({"apps":{"orvaktest_app":{"child":{"fail":true}}}})", "module name not specified with key 'kind' in map[fail:true]"},
      {R"({"apps":{"orvaktest_app":{"child":{"kind":"leaf","bogus":1}}}})",
       "decoding module config: orvaktest.child.leaf: json: unknown field \"bogus\""},
      {R"({"apps":{"orvaktest_app":{"child":{"kind":"nope"}}}})", "unknown module: orvaktest.child.nope"},
      {R"({"apps":{"orvaktest_app":null}})", "module value cannot be null"},
      {R"({"apps":{"no_such_app":{}}})", "loading no_such_app app module: unknown module: no_such_app"},
      {R"({"apps":{"orvaktest_app":{"fail_validate":true,"tag":"v"}}})", "orvaktest_app: invalid configuration: bad v"},
      {R"({"bogus":1})", "json: unknown field \"bogus\""},
      {R"({"admin": x})", ", at offset 11"},
  };
  for (const auto& c : cases) {
    Error err = Load(c.config, false);
    ASSERT_TRUE(err) << c.config;
    EXPECT_THAT(err.message(), HasSubstr(c.want)) << c.config;
  }
}

TEST_F(OrvakTest, IDIndexing) {
  Error dup = Load(R"({"apps":{"orvaktest_app":{"@id":"x","child":{"@id":"x","kind":"leaf"}}}})", false);
  ASSERT_TRUE(dup);
  // The match ends before the two paths, so the test does not depend on which of the objects is
  // indexed first.
  EXPECT_THAT(dup.message(), HasSubstr("indexing config: duplicate ID 'x' found at "));
  ASSERT_NE(dup.As<APIError>(), nullptr);
  EXPECT_EQ(dup.As<APIError>()->HTTPStatus, 400);

  Error bad = Load(R"({"apps":{"orvaktest_app":{"@id":true}}})", false);
  ASSERT_TRUE(bad);
  EXPECT_THAT(bad.message(), HasSubstr("/config/apps/orvaktest_app: @id field must be a string or number"));

  std::map<std::string, std::string> index;
  auto v = json::Parse(R"({"a":[{"@id":1000000},{"@id":0.00001},{"@id":5}],"b":{"@id":"s"}})");
  ASSERT_TRUE(v);
  ASSERT_FALSE(indexConfigObjects(*v, "/config", index));
  // A numeric @id is indexed under the text FormatG gives, so 1000000 is found as "1e+06" and not
  // as "1000000", while 5 stays "5".
  EXPECT_EQ(index["1e+06"], "/config/a/0");
  EXPECT_EQ(index["1e-05"], "/config/a/1");
  EXPECT_EQ(index["5"], "/config/a/2");
  EXPECT_EQ(index["s"], "/config/b");

  // The @id members are stripped before decoding, so the config loads.
  ASSERT_FALSE(Load(R"({"apps":{"orvaktest_app":{"@id":"x","tag":"id"}}})", false));
}

TEST_F(OrvakTest, RemoveMetaFieldsKeepsTrickyStrings) {
  // The members go at both depths, but the same characters inside a string value stay. The result
  // is encoded anew: keys come out sorted and 1e5 becomes 100000.
  auto out = RemoveMetaFields(R"({"@id":"a","s":"say \"@id\": \"x\"","n":1e5,"arr":[{"@id":2,"k":"v"}]})");
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, R"({"arr":[{"k":"v"}],"n":100000,"s":"say \"@id\": \"x\""})");
}

TEST_F(OrvakTest, AutosaveAndPersist) {
  // The autosaved text keeps its @id, so it is the raw configuration and not the stripped one that
  // gets decoded. The bytes can be compared directly because this input is already compact with
  // its keys in sorted order.
  const std::string cfg = R"({"apps":{"orvaktest_app":{"@id":"keep","tag":"s"}}})";
  ASSERT_FALSE(Load(cfg, false));
  std::ifstream f(AutosavePath());
  std::string saved((std::istreambuf_iterator<char>(f)), {});
  EXPECT_EQ(saved, cfg);
  struct stat st {};
  ASSERT_EQ(::stat(AutosavePath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Removed so that a file found later could come only from the next loads: one with persist
  // turned off, then a null document.
  std::filesystem::remove(AutosavePath());
  ASSERT_FALSE(Load(R"({"admin":{"config":{"persist":false}},"apps":{"orvaktest_app":{}}})", false));
  EXPECT_FALSE(std::filesystem::exists(AutosavePath()));

  ASSERT_FALSE(Load("null", false));
  EXPECT_FALSE(std::filesystem::exists(AutosavePath()));
  // Loading null still leaves an active configuration, just one without apps, so cfg() can be
  // dereferenced here. After a stop it would be null.
  EXPECT_EQ(ActiveContext().cfg()->running_apps.size(), 0u);
}

// The autosave file holds the whole configuration: the directories made for
// it are the owner's alone, and one that exists keeps its mode.
TEST_F(OrvakTest, AutosaveDirectoriesArePrivate) {
  const std::string cfg = R"({"apps":{"orvaktest_app":{"tag":"d"}}})";
  // Makes sure that the load below creates both directories, so their modes are its own doing.
  ASSERT_FALSE(std::filesystem::exists(dir_));
  ASSERT_FALSE(Load(cfg, false));
  for (const std::filesystem::path& d : {dir_, dir_ / "orvak"}) {
    struct stat st {};
    ASSERT_EQ(::stat(d.c_str(), &st), 0) << d;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << d;
  }

  std::filesystem::remove_all(dir_);
  // The mode is set by a separate chmod because create_directories applies the umask, which would
  // make the starting mode depend on the environment.
  std::filesystem::create_directories(dir_ / "orvak");
  ::chmod((dir_ / "orvak").c_str(), 0750);
  // The tag differs from the first load; the same text would count as unchanged and no autosave
  // would be written.
  ASSERT_FALSE(Load(R"({"apps":{"orvaktest_app":{"tag":"e"}}})", false));
  EXPECT_TRUE(std::filesystem::exists(AutosavePath()));
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "orvak").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(OrvakTest, IfMatch) {
  ASSERT_FALSE(Load(R"({"apps":{"orvaktest_app":{"tag":"m"}}})", false));
  std::string cur;
  ASSERT_FALSE(readConfig("/config/apps", cur));
  // The hash covers the exact text readConfig returned, trailing newline included. It is taken
  // over /config/apps while the changes below aim at a value inside it, so a condition may name an
  // enclosing path.
  const std::string hash = ConfigEtagHash(cur);
  std::string upper = hash;
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));

  // The condition is a quoted string holding a path, a space and the hash. Letter case counts: the
  // right hash in upper case is a mismatch, status 412.
  Error e = changeConfig("PATCH", "/config/apps/orvaktest_app/tag", R"("n")", "\"/config/apps " + upper + "\"", false);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.As<APIError>()->HTTPStatus, 412);
  // The same content without the surrounding quotes is malformed rather than a mismatch, hence
  // 400. Neither refusal altered the tree, so the hash still matches for the next call.
  e = changeConfig("PATCH", "/config/apps/orvaktest_app/tag", R"("n")", "/config/apps " + hash, false);
  EXPECT_EQ(e.As<APIError>()->HTTPStatus, 400);
  EXPECT_FALSE(changeConfig("PATCH", "/config/apps/orvaktest_app/tag", R"("n")", "\"/config/apps " + hash + "\"", false));
  ASSERT_FALSE(readConfig("/config/apps/orvaktest_app/tag", cur));
  EXPECT_EQ(cur, "\"n\"\n");
  EXPECT_EQ(changeConfig("GET", "/config", "", "", false).message(), "method not allowed");
}

TEST_F(OrvakTest, DynamicConfigLoading) {
  // The module exists in the right namespace and loads; it is refused because it does not
  // implement ConfigLoader.
  Error err = Load(R"({"admin":{"config":{"load":{"module":"orvaktest_not"}}}})", false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("loading config loader module: module orvak.config_loaders.orvaktest_not "
                                       "is not a config loader"));
  // The message holds the C++ type name of the loader, anonymous namespace included, so renaming
  // or moving TestLoader changes the expected text.
  err = Load(R"({"admin":{"config":{"load":{"module":"orvaktest","fail":true}}}})", false);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("loading dynamic config from orvak::(anonymous namespace)::TestLoader: pull failed"));

  // A one-shot pull is applied after the load that pulled it.
  {
    std::lock_guard lock(g_pulled_mu);
    g_pulled = R"({"apps":{"orvaktest_app":{"tag":"pulled"}}})";
  }
  // Load returns before the pulled configuration is in place, so the loop below polls for it, for
  // at most 3000 * 10 ms = 30 s.
  ASSERT_FALSE(Load(R"({"admin":{"config":{"load":{"module":"orvaktest"}}}})", false));
  for (int i = 0; i < 3000; ++i) {
    std::string out;
    if (!readConfig("/config/apps/orvaktest_app/tag", out) && out == "\"pulled\"\n") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string tag;
  // Read once more outside the loop, so a timeout fails here and shows the value that was found.
  ASSERT_FALSE(readConfig("/config/apps/orvaktest_app/tag", tag));
  EXPECT_EQ(tag, "\"pulled\"\n");

  // A repeating pull of the running configuration changes nothing and keeps pulling.
  const std::string self = R"({"admin":{"config":{"load":{"module":"orvaktest"},"load_delay":"20ms"}}})";
  {
    std::lock_guard lock(g_pulled_mu);
    g_pulled = self;
  }
  // g_pulled must already hold this same text. With the earlier text still there, the first pull
  // would replace this configuration by one that has no loader, and the pulling would end.
  ASSERT_FALSE(Load(self, false));
  const int before = g_pulls.load();
  for (int i = 0; i < 3000 && g_pulls.load() - before < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_GE(g_pulls.load() - before, 2);
  // Stopped, it pulls no more: at most the one pull already under way, where
  // a loader left running would pull every 20 ms.
  ASSERT_FALSE(Stop());
  const int at_stop = g_pulls.load();
  // 500 ms is room for about 25 pulls at 20 ms each, so a loader that outlived the stop would
  // clearly exceed the one pull allowed.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_LE(g_pulls.load(), at_stop + 1);
}

TEST_F(OrvakTest, ValidateProvisionsWithoutStarting) {
  // The configuration is decoded straight into a Config and handed over, bypassing Load and the
  // raw tree. The event list then shows provision and cleanup with no start or stop between.
  auto cfg = std::make_shared<Config>();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"apps":{"orvaktest_app":{"tag":"val"}}})", *cfg));
  ASSERT_FALSE(Validate(cfg));
  EXPECT_THAT(TakeEvents(), ElementsAre("provision val", "cleanup val"));
}

// A coroutine function: its parameters live in its frame.
async::Task<void> SleepUntilCancelled(std::shared_ptr<std::promise<bool>> slept) {
  // Sleep gives false when it is cut short by cancellation. The shared pointer keeps the promise
  // alive for the task even if the test has already returned after a failed assertion.
  slept->set_value(co_await async::Sleep(std::chrono::hours(1)));
}

TEST_F(OrvakTest, ContextCancellationStopsItsBackgroundTasks) {
  auto [ctx, cancel] = NewContext(Context());
  auto slept = std::make_shared<std::promise<bool>>();
  auto result = slept->get_future();
  ASSERT_TRUE(ctx.Spawn(SleepUntilCancelled(slept)));
  // A timeout here means that the task is still asleep, so the result seen later comes from the
  // cancellation and not from a task that ended at once.
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  cancel();
  ASSERT_EQ(result.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(result.get()) << "the task slept its hour";
}

TEST_F(OrvakTest, ContextAppsAndCancellation) {
  auto cfg = std::make_shared<Config>();
  auto [ctx, cancel] = NewContextForConfig(Context(), cfg);
  // The app is neither configured nor loaded yet, so this asks without creating it. App then makes
  // the instance, after which the same question finds that very instance.
  auto not_conf = ctx.AppIfConfigured("orvaktest_app");
  ASSERT_FALSE(not_conf);
  EXPECT_TRUE(not_conf.error().Is(kModuleNotConfigured));
  auto app = ctx.App("orvaktest_app");  // made with its defaults
  ASSERT_TRUE(app) << app.error();
  auto again = ctx.AppIfConfigured("orvaktest_app");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), app->get());

  std::vector<std::string> order;
  // The derived context has its own value but shares the cancellation: a function registered on
  // the copy runs when the original is cancelled, and the cause is visible through the copy too.
  Context copy = ctx.WithValue("k", 1);
  copy.OnCancel([&] { order.push_back("cleanup func"); });
  EXPECT_NE(copy.Value("k"), nullptr);
  EXPECT_EQ(ctx.Value("k"), nullptr);
  // Drops the event from provisioning the app above, so the last check sees just the effects of
  // cancelling.
  TakeEvents();
  EXPECT_FALSE(copy.Done());
  cancel(Errorf("why"));
  EXPECT_TRUE(copy.Done());
  EXPECT_EQ(copy.Cause().message(), "why");
  EXPECT_THAT(order, ElementsAre("cleanup func"));
  // The tag is empty, which leaves the trailing space. Cancelling cleans the module up but does
  // not stop it as an app.
  EXPECT_THAT(TakeEvents(), ElementsAre("cleanup "));
}

TEST_F(OrvakTest, FailedAppStaysFailedWithItsOwnError) {
  auto cfg = std::make_shared<Config>();
  ASSERT_FALSE(StrictUnmarshalJSON(R"({"apps":{"orvaktest_app":{"fail_provision":true}}})", *cfg));
  auto [ctx, cancel] = NewContextForConfig(Context(), cfg);
  auto first = ctx.App("orvaktest_app");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "loading orvaktest_app app module: provision orvaktest_app: provision failed on purpose");
  // The second request does not provision again. It answers with the recorded failure, which is
  // why the text lacks the "provision orvaktest_app: " part of the first.
  auto second = ctx.App("orvaktest_app");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "loading orvaktest_app app module: provision failed on purpose");
  cancel(Error());
}

// Each shape is cast module by module; a module without the interface fails
// the load naming its ID, and a load error stays the load's own.
TEST_F(OrvakTest, LoadModuleAsCastsEveryShape) {
  auto [ctx, cancel] = NewContextForConfig(Context(), std::make_shared<Config>());
  const auto holder = [](std::string_view js) {
    Holder h;
    // EXPECT and not ASSERT, because gtest's ASSERT macros return void and cannot be used in a
    // lambda that returns a value.
    EXPECT_FALSE(StrictUnmarshalJSON(js, h)) << js;
    return h;
  };
  Holder h = holder(R"({"one":{"kind":"greeter"},"list":[{"kind":"greeter"},{"kind":"greeter"}],
                        "map":{"greeter":{}}})");
  // The target type may be const. The interface pointer still leads back to the module, as
  // GetModuleID shows.
  auto one = ctx.LoadModuleAs<const Greeter>(h, &Holder::one);
  ASSERT_TRUE(one) << one.error();
  EXPECT_EQ((*one)->Greet(), "hi");
  EXPECT_EQ(GetModuleID(*one), "orvaktest.child.greeter");
  auto list = ctx.LoadModuleAs<Greeter>(h, &Holder::list);
  ASSERT_TRUE(list) << list.error();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1]->Greet(), "hi");
  auto map = ctx.LoadModuleAs<Greeter>(h, &Holder::map);
  ASSERT_TRUE(map) << map.error();
  ASSERT_EQ(map->count("greeter"), 1u);
  EXPECT_TRUE(h.one.empty() && h.list.empty() && h.map.empty()) << "loaded fields are cleared";

  const std::string not_a = "module orvaktest.child.leaf is not a greeter";
  struct {
    const char* js;
    std::string want;
  } cases[] = {
      {R"({"one":{"kind":"leaf"}})", not_a},
      {R"({"list":[{"kind":"greeter"},{"kind":"leaf"}]})", not_a},
      {R"({"map":{"greeter":{},"leaf":{}}})", not_a},
      {R"({"one":{"kind":"leaf","fail":true}})", "loading module 'leaf': provision orvaktest.child.leaf: leaf failed"},
  };
  for (const auto& c : cases) {
    Holder bad = holder(c.js);
    // Generic because the three shapes give different Result types. A load that wrongly succeeds
    // yields an empty Error, whose message then fails the comparison.
    const auto error_of = [](const auto& r) { return r ? Error() : r.error(); };
    Error err;
    // The filled field tells which shape the case tests. It has to be looked at before the load,
    // which clears it.
    if (!bad.one.empty()) {
      err = error_of(ctx.LoadModuleAs<Greeter>(bad, &Holder::one));
    } else if (!bad.list.empty()) {
      err = error_of(ctx.LoadModuleAs<Greeter>(bad, &Holder::list));
    } else {
      err = error_of(ctx.LoadModuleAs<Greeter>(bad, &Holder::map));
    }
    EXPECT_EQ(err.message(), c.want) << c.js;
  }
  auto by_id = ctx.LoadModuleByIDAs<Greeter>("orvaktest.child.leaf", "");
  ASSERT_FALSE(by_id);
  EXPECT_EQ(by_id.error().message(), not_a);
  cancel(Error());
}

TEST(ModuleJSON, StrictUnmarshalAndInlineNames) {
  Config cfg;
  Error e = StrictUnmarshalJSON(R"({"admin":{}, "extra":1})", cfg);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("\"extra\""));
  // The question mark is the twelfth byte after two spaces, so the offset counts it in, as in the
  // Load cases.
  e = StrictUnmarshalJSON(R"({"admin":  ?})", cfg);
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr(", at offset 12"));
  // Member names match without regard to case, and text after the first complete value is ignored.
  EXPECT_FALSE(StrictUnmarshalJSON(R"({"ADMIN":{"listen":"x"}} trailing)", cfg));
  ASSERT_TRUE(cfg.admin);
  EXPECT_EQ(cfg.admin->listen, "x");
  // Empty input and input that breaks off inside a value give different errors, so a caller can
  // tell nothing from truncated.
  e = StrictUnmarshalJSON("", cfg);
  EXPECT_EQ(e.message(), "EOF");
  e = StrictUnmarshalJSON(R"({"admin":{)", cfg);
  EXPECT_EQ(e.message(), "unexpected EOF");

  // The name is taken out of the object and the rest is encoded anew for the module's own decode:
  // keys sorted, 1e3 written as 1000.
  auto named = getModuleNameInline("module", R"({"module":"file_system","root":"/x","n":1e3})");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->first, "file_system");
  EXPECT_EQ(named->second, R"({"n":1000,"root":"/x"})");
  // An empty name, a name that is not a string and a missing key all give the same error.
  for (const char* raw : {R"({"module":""})", R"({"module":5})", R"({"root":"/x"})"}) {
    auto bad = getModuleNameInline("module", raw);
    ASSERT_FALSE(bad) << raw;
    EXPECT_THAT(bad.error().message(), HasSubstr("module name not specified with key 'module' in map[")) << raw;
  }
  // The object is printed with its keys sorted, so module comes before root although the input has
  // them the other way round, and strings appear without quotes.
  EXPECT_EQ(getModuleNameInline("module", R"({"root":"/x","module":7})").error().message(),
            "module name not specified with key 'module' in map[module:7 root:/x]");
}

TEST(ModuleJSON, FormatG) {
  // The cases sit on both sides of the switch to exponent form: 123456 and 0.0001 stay plain,
  // while 1000000 and 0.00001 do not. 1234567 keeps all seven digits, where printf's %g would
  // round to six. The exponent has at least two digits.
  struct {
    double in;
    const char* want;
  } cases[] = {{5, "5"}, {1.5, "1.5"}, {1000000, "1e+06"}, {0.00001, "1e-05"}, {123456, "123456"},
               {0.0001, "0.0001"}, {-2.5e-7, "-2.5e-07"}, {1234567, "1.234567e+06"}};
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace orvak
