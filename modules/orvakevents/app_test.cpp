/*
 * Runs the events app against modules registered just for these tests: a recorder that notes each
 * call in g_seen, and emitters that run a callback while being provisioned. MakeApp builds an app
 * from JSON and normally starts it, EmitFrom sends an event under a chosen origin, and TakeSeen or
 * TakeTags reads the record and empties it. The record and the callback are globals, so SetUp
 * drops leftovers and EmitFrom clears the callback after use. An Error converts to true when it
 * holds a failure, which is why success is checked with EXPECT_FALSE.
 */
#include "modules/orvakevents/app.h"

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "core/orvak.h"
#include "modules/orvakevents/app.h"

namespace orvak::modules::orvakevents {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One call of a recorder, with name and origin as the received event reports them. The defaulted
// comparison lets ElementsAre match whole records, and the stream operator makes a mismatch
// readable.
struct Seen {
  std::string tag, name, origin, expanded;
  bool operator==(const Seen&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  return os << "{" << s.tag << " " << s.name << " " << s.origin << " " << s.expanded << "}";
}

std::mutex g_mu;
std::vector<Seen> g_seen;

// Empties the record while reading it, so each expectation covers just the events emitted since
// the last take.
std::vector<Seen> TakeSeen() {
  std::lock_guard l(g_mu);
  return std::exchange(g_seen, {});
}
std::vector<std::string> TakeTags() {
  std::vector<std::string> tags;
  for (const auto& s : TakeSeen()) tags.push_back(s.tag);
  return tags;
}

// A handler registered only in this test binary: records what it sees and
// can fail or abort.
class Recorder : public Module, public JSONModule<Recorder>, public Handler {
 public:
  std::string tag;
  // Template expanded with the Replacer that the handler's Context carries; names that are unknown
  // or empty come out as "-".
  std::string expand;
  // Wins over `fail` when both are set, because Handle tests it first.
  bool abort = false;
  bool fail = false;
  static const json::Record<Recorder>& JsonFields() {
    static const json::Record<Recorder> r{
        json::Field("tag", &Recorder::tag),
        json::Field("expand", &Recorder::expand),
        json::Field("abort", &Recorder::abort),
        json::Field("fail", &Recorder::fail),
    };
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"events.handlers.recorder", [] { return std::make_unique<Recorder>(); }};
  }
  Error Handle(const Context& ctx, const Event& e) override {
    std::string expanded;
    if (const std::any* v = ctx.Value(kReplacerCtxKey)) {
      // This form of any_cast throws on another type, so the key has to hold exactly a
      // std::shared_ptr<Replacer>.
      expanded = std::any_cast<std::shared_ptr<Replacer>>(*v)->ReplaceAll(expand, "-");
    }
    {
      std::lock_guard l(g_mu);
      // Noted before the error returns below, so that a failing or aborting handler shows up in
      // the record too.
      g_seen.push_back({tag, e.Name(), e.OriginID(), expanded});
    }
    // Wrapping EventAbortedError is what lets Emit recognise the abort through Is(kEventAborted);
    // the plain error from `fail` does not match.
    if (abort) return Wrapf(EventAbortedError, "{} refuses: {}", tag, EventAbortedError);
    if (fail) return Errorf("{} failed", tag);
    return Error();
  }
};

// Modules that emit while they are provisioned, so that they are the
// events' origin.
std::function<void(Context&)> g_on_provision;
// The ID is a template parameter so that one class can serve as several origin modules.
template <const char* kID>
class Emitter : public Module, public Provisioner {
 public:
  ModuleInfo OrvakModule() const override {
    return {kID, [] { return std::make_unique<Emitter>(); }};
  }
  Error Provision(Context& ctx) override {
    if (g_on_provision) g_on_provision(ctx);
    return Error();
  }
};
// Named arrays, because a string literal cannot be a template argument.
constexpr char kAcmeIssuer[] = "tls.issuance.acme";
constexpr char kTlsApp[] = "tls";

class EventsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Register();
    Register();  // harmless twice
    // The suite's set-up runs again in the same process under --gtest_repeat, so each ID is looked
    // up before it is registered.
    if (!GetModule("events.handlers.recorder")) RegisterModule<Recorder>();
    if (!GetModule(kAcmeIssuer)) RegisterModule<Emitter<kAcmeIssuer>>();
    if (!GetModule(kTlsApp)) RegisterModule<Emitter<kTlsApp>>();
  }
  void SetUp() override { TakeSeen(); }

  // Failures are reported with ADD_FAILURE and EXPECT because the ASSERT macros need a function
  // returning void. If decoding fails, the app comes back neither provisioned nor started. Passing
  // start as false leaves it open for On.
  std::unique_ptr<App> MakeApp(std::string_view json, bool start = true) {
    auto app = std::make_unique<App>();
    if (Error err = app->DecodeModuleJSON(json)) {
      ADD_FAILURE() << err;
      return app;
    }
    Context ctx;
    if (Error err = app->Provision(ctx)) ADD_FAILURE() << err;
    if (start) {
      EXPECT_FALSE(app->Start());
    }
    return app;
  }

  // Emits through a Context whose current module is `origin` (none when null).
  Event EmitFrom(App& app, const char* origin, std::string_view name, std::optional<EventData> data = {}) {
    if (!origin) return app.Emit(Context(), name, std::move(data));
    Event out;
    g_on_provision = [&](Context& ctx) { out = app.Emit(ctx, name, data); };
    Context ctx;
    // Loading the module provisions it, and its Provision runs the callback, so `out` is filled by
    // the time this returns.
    auto mod = ctx.LoadModuleByID(origin, "");
    // The callback refers to locals of this call and must not stay set after it.
    g_on_provision = nullptr;
    EXPECT_TRUE(mod) << mod.error();
    return out;
  }
};

// `events` and `modules` go in as ready JSON, with their own brackets and quotes, while the tag is
// quoted by the format; doubled braces print as single ones. Sub("[]", "[]", "all") gives
// {"events":[],"modules":[],"handlers":[{"handler":"recorder","tag":"all"}]}.
std::string Sub(std::string_view events, std::string_view modules, std::string_view tag) {
  return fmt::format(R"({{"events":{},"modules":{},"handlers":[{{"handler":"recorder","tag":"{}"}}]}})", events, modules,
                     tag);
}

TEST_F(EventsTest, HandlersRunFromTheMostSpecificOriginUpInTwoPasses) {
  auto app = MakeApp(fmt::format(R"({{"subscriptions":[{},{},{},{},{},{},{},{}]}})",  //
                                 Sub("[]", "[]", "all"),
                                 Sub(R"(["cert_obtained"])", "[]", "name"),
                                 Sub(R"(["cert_obtained"])", R"(["tls"])", "name/tls"),
                                 Sub(R"(["cert_obtained"])", R"(["tls.issuance.acme"])", "name/acme"),
                                 Sub(R"(["cert_obtained"])", R"(["tls.issuance"])", "name/issuance"),
                                 Sub("[]", R"(["tls"])", "all/tls"),
                                 Sub(R"(["cert_obtained",""])", "[]", "twice"),
                                 Sub(R"(["cert_failed"])", R"(["tls.iss"])", "partial-label")));

  Event e = EmitFrom(*app, kAcmeIssuer, "cert_obtained");
  EXPECT_FALSE(e.Aborted);
  EXPECT_EQ(e.OriginID(), "tls.issuance.acme");
  // The first pass looks up the name at tls.issuance.acme, tls.issuance, tls and then any origin,
  // where "name" and "twice" stand in subscription order. The second pass looks up the entries for
  // every event and finds nothing before tls. "twice" is filed under both the name and "", so it
  // runs once in each pass.
  EXPECT_THAT(TakeTags(),
              ElementsAre("name/acme", "name/issuance", "name/tls", "name", "twice", "all/tls", "all", "twice"));

  // Narrower subscriptions do not hear from a wider origin; a namespace
  // covers whole labels only.
  EmitFrom(*app, kTlsApp, "cert_obtained");
  // The origin tls has just the steps "tls" and "", so the entries for acme and issuance are not
  // looked up.
  EXPECT_THAT(TakeTags(), ElementsAre("name/tls", "name", "twice", "all/tls", "all", "twice"));
  EmitFrom(*app, kAcmeIssuer, "cert_failed");
  // Steps are cut at dots, so "tls.iss" is not among those of tls.issuance.acme and
  // "partial-label" stays silent.
  EXPECT_THAT(TakeTags(), ElementsAre("all/tls", "all", "twice"));

  // No origin: only the any-origin entries.
  EmitFrom(*app, nullptr, "cert_obtained");
  EXPECT_THAT(TakeTags(), ElementsAre("name", "twice", "all", "twice"));
}

// An emitter may skip an event that no subscription names, by name or as
// every event, whatever origins it is limited to, unless the debug log
// would show it.
TEST_F(EventsTest, ObservesTheEventsSubscribedToOrLoggedAtDebug) {
  // The second case is limited to one origin and is observed all the same, since Observes ignores
  // origins; its Cert_Obtained shows that letter case counts. The third names no event, is filed
  // under "" and so matches whatever name is asked for.
  const struct {
    std::string subscriptions;
    std::vector<std::string> observed, unobserved;
  } cases[] = {
      {"{}", {}, {"tls_get_certificate", ""}},
      {fmt::format(R"({{"subscriptions":[{}]}})", Sub(R"(["cert_obtained"])", R"(["tls.issuance"])", "one")),
       {"cert_obtained"},
       {"tls_get_certificate", "Cert_Obtained"}},
      {fmt::format(R"({{"subscriptions":[{}]}})", Sub("[]", R"(["tls"])", "all")), {"tls_get_certificate", "x"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subscriptions);
    // A configuration's context: the default log, at info.
    auto app = std::make_unique<App>();
    ASSERT_FALSE(app->DecodeModuleJSON(c.subscriptions));
    auto [ctx, cancel] = NewContextForConfig(Context(), std::make_shared<Config>());
    ASSERT_FALSE(app->Provision(ctx));
    ASSERT_FALSE(app->Start());
    for (const auto& name : c.observed) EXPECT_TRUE(app->Observes(name)) << name;
    for (const auto& name : c.unobserved) EXPECT_FALSE(app->Observes(name)) << name;
    cancel(Error());
  }
  // Without a configuration the development log, at debug, shows them all.
  EXPECT_TRUE(MakeApp("{}")->Observes("tls_get_certificate"));
}

TEST_F(EventsTest, NamesAreLookedUpAsWrittenAndReportedInLowerCase) {
  auto app = MakeApp(R"({"subscriptions":[
      {"events":["cert_obtained"],"handlers":[{"handler":"recorder","tag":"lower"}]},
      {"events":["Cert_Obtained"],"handlers":[{"handler":"recorder","tag":"exact","expand":"{event.name}"}]}]})");
  Event e = EmitFrom(*app, nullptr, "Cert_Obtained");
  EXPECT_EQ(e.Name(), "cert_obtained");
  // Only the subscription spelled like the emitted name is called. The event itself carries the
  // lower-case form, which the placeholder shows as well.
  EXPECT_THAT(TakeSeen(), ElementsAre(Seen{"exact", "cert_obtained", "", "cert_obtained"}));
}

TEST_F(EventsTest, AnAbortStopsTheLaterHandlersAndOtherErrorsDoNot) {
  auto app = MakeApp(R"({"subscriptions":[{"events":["cert_obtaining"],"handlers":[
      {"handler":"recorder","tag":"first","fail":true},
      {"handler":"recorder","tag":"second","abort":true},
      {"handler":"recorder","tag":"third"}]},
      {"handlers":[{"handler":"recorder","tag":"every"}]}]})");
  Event e = EmitFrom(*app, kAcmeIssuer, "cert_obtaining");
  // "first" fails with a plain error and "second" still runs. Its abort ends the delivery before
  // "third", and before the second pass that would have reached "every".
  EXPECT_THAT(TakeTags(), ElementsAre("first", "second"));
  ASSERT_TRUE(e.Aborted);
  EXPECT_TRUE(e.Aborted.Is(kEventAborted));
  EXPECT_EQ(e.Aborted.message(), "second refuses: event aborted");

  // A cancelled Context stops the handing out before the next handler.
  auto [ctx, cancel] = NewContext(Context());
  cancel();
  Event c = app->Emit(ctx, "cert_obtaining", std::nullopt);
  // Cancellation is no refusal by a handler, so Aborted stays unset.
  EXPECT_FALSE(c.Aborted);
  EXPECT_THAT(TakeTags(), IsEmpty());
}

TEST_F(EventsTest, SubscriptionsCloseAtStart) {
  auto app = MakeApp("{}", /*start=*/false);
  auto rec = std::make_shared<Recorder>();
  rec->tag = "on";
  ASSERT_FALSE(app->On("healthy", rec));
  ASSERT_FALSE(app->Start());
  // Start has set started_, so Subscribe refuses before it touches the map.
  Error late = app->On("unhealthy", rec);
  ASSERT_TRUE(late);
  EXPECT_EQ(late.message(), "events already started; new subscriptions closed");
  EmitFrom(*app, nullptr, "healthy");
  EmitFrom(*app, nullptr, "unhealthy");
  // The refused subscription left no entry behind, so "unhealthy" reaches nobody.
  EXPECT_THAT(TakeTags(), ElementsAre("on"));
}

TEST_F(EventsTest, ProvisioningFailures) {
  // A prefix is compared because the loading message goes on with the module loader's own error
  // text.
  struct Case {
    std::string_view json, error_prefix;
  } cases[] = {
      {R"({"subscriptions":[{"events":["x"],"handlers":[]}]})", "no handlers defined"},
      {R"({"subscriptions":[{"handlers":[{"handler":"nope"}]}]})", "loading event subscriber modules: "},
      {R"({"subscriptions":[{"handlers":[{"handler":"recorder","bogus":1}]}]})", "loading event subscriber modules: "},
  };
  for (const auto& c : cases) {
    App app;
    // Decoding succeeds in each case, since the handlers stay raw JSON until Provision loads them;
    // an unknown handler or a bogus member is noticed only there.
    ASSERT_FALSE(app.DecodeModuleJSON(c.json)) << c.json;
    Context ctx;
    Error err = app.Provision(ctx);
    ASSERT_TRUE(err) << c.json;
    EXPECT_THAT(err.message(), ::testing::StartsWith(c.error_prefix)) << c.json;
  }
  // Without the member a subscription stays, with no handlers.
  App quiet;
  // Provision skips both the loading and the check for an empty list here, and Start files an
  // empty handler list under "x".
  ASSERT_FALSE(quiet.DecodeModuleJSON(R"({"subscriptions":[{"events":["x"]}]})"));
  Context ctx;
  EXPECT_FALSE(quiet.Provision(ctx));
  EXPECT_FALSE(quiet.Start());
}

// A wall clock standing at 1500 ms after the epoch, so that event.time_unix reads 1500.
Time FixedNow() { return Time{std::chrono::system_clock::time_point(std::chrono::milliseconds(1500)), std::nullopt}; }

TEST_F(EventsTest, PlaceholdersBelongToTheirEvent) {
  auto app = MakeApp(R"({"subscriptions":[{"handlers":[{"handler":"recorder","tag":"p",
      "expand":"{event.name}|{event.time_unix}|{event.module}|{event.data.domain}|{event.data.n}|{event.data.none}|{event.data}|{carried}|{env.ORVAK_EVENTS_TEST}"}]}]})");
  ::setenv("ORVAK_EVENTS_TEST", "env-ok", 1);
  // The replaced clock applies beyond this test, so the old function is kept and put back at the
  // end.
  NowFunc old = SetNowFuncForTest(&FixedNow);
  auto carried = NewReplacer();
  carried->Set("carried", "from-emitter");
  Context ctx = Context().WithValue(std::string(kReplacerCtxKey), carried);

  EventData data{{"domain", json::Value("a.com")}, {"n", json::Value(3)}};
  Event first = app->Emit(ctx, "cert_obtained", data);
  // Sent through the same Context as the first event, to show that nothing of that one remains,
  // neither its name nor its data.
  Event second = app->Emit(ctx, "cert_failed", std::nullopt);

  auto seen = TakeSeen();
  ASSERT_EQ(seen.size(), 2u);
  // The number prints as 3 because ToReplacerValue turns whole doubles into integers. The empty
  // origin and the missing key both give "-", and the map lists its keys in sorted order.
  EXPECT_EQ(seen[0].expanded, "cert_obtained|1500|-|a.com|3|-|map[domain:a.com n:3]|from-emitter|env-ok");
  // The second event through the same Context answers with its own values.
  EXPECT_EQ(seen[1].expanded, "cert_failed|1500|-|-|-|-|map[]|from-emitter|env-ok");
  // The emitter's Replacer did not gain the events' placeholders.
  EXPECT_FALSE(carried->Get("event.name").second);

  // From an origin module, without a carried Replacer; empty values come out as "-".
  EmitFrom(*app, kAcmeIssuer, "x");
  // {carried} is unknown now that the Context holds no Replacer, while the environment placeholder
  // is still answered by the one Emit creates.
  EXPECT_EQ(TakeSeen().at(0).expanded, "x|1500|tls.issuance.acme|-|-|-|map[]|-|env-ok");
  SetNowFuncForTest(old);
}

TEST_F(EventsTest, CloudEventForm) {
  NowFunc old = SetNowFuncForTest(&FixedNow);
  auto e = NewEvent(Context(), "Started", std::nullopt);
  // The event took its time when it was made, so the clock can go back before the JSON is
  // compared.
  SetNowFuncForTest(old);
  ASSERT_TRUE(e);
  const std::string id = e->ID().String();
  // The text form of a UUID has 36 characters, and its version digit follows two groups and two
  // hyphens: 8 + 1 + 4 + 1 = 14.
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  EXPECT_NE(id, NewEvent(Context(), "x", std::nullopt)->ID().String());

  auto json = json::Marshal(e->CloudEvent());
  ASSERT_TRUE(json);
  // The type is the lower-cased name, and an event without data has an explicit null rather than
  // no member.
  EXPECT_EQ(*json, fmt::format(R"({{"id":"{}","source":"orvak","specversion":"1.0","type":"started","time":"{}",)"
                               R"("datacontenttype":"application/json","data":null}})",
                               id, FormatRFC3339Nano(FixedNow())));

  auto with_data = NewEvent(Context(), "x", EventData{{"k", json::Value("v")}});
  EXPECT_EQ(with_data->CloudEvent().data.bytes, R"({"k":"v"})");
}

TEST_F(EventsTest, TheConfigurationLifecycleEmitsStartedAndStopping) {
  // Stands in for the user's own data and configuration directories while the configuration is
  // loaded.
  const std::filesystem::path tmp = std::filesystem::temp_directory_path() / "orvakevents-test";
  ::setenv("XDG_DATA_HOME", tmp.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", tmp.c_str(), 1);
  Error err = Load(R"({"admin":{"disabled":true,"config":{"persist":false}},
      "apps":{"events":{"subscriptions":[{"events":["started","stopping"],
          "handlers":[{"handler":"recorder","tag":"life","expand":"{event.name}"}]}]}}})",
                   true);
  ASSERT_FALSE(err) << err;
  // The event has been handed out by the time Load returns, and it has no module as its origin.
  EXPECT_THAT(TakeSeen(), ElementsAre(Seen{"life", "started", "", "started"}));
  ASSERT_FALSE(Stop());
  // The app's own Stop leaves the subscriptions in place, and the handler is still reached while
  // the configuration shuts down.
  EXPECT_THAT(TakeSeen(), ElementsAre(Seen{"life", "stopping", "", "stopping"}));
}

}  // namespace
}  // namespace orvak::modules::orvakevents
