#include "orvakconfig/load.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/log_capture_test_util.h"
#include "core/logging.h"
#include "core/orvak.h"
#include "platform/json/writer.h"

namespace orvak::orvakconfig {
namespace {

using ::testing::AllOf;
using ::testing::Contains;
using ::testing::HasSubstr;

// Records what a handler sends.
class FakeWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header; }
  void WriteHeader(int s) override {
    if (status == 0) status = s;
  }
  http::Task<Error> Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    co_return Error();
  }

  http::Header header;
  int status = 0;  // 0: nothing sent
  std::string body;
};

class FailingBody final : public http::Body {
 public:
  http::Task<Result<size_t>> Read(std::span<char>) override { co_return Fail(Error::New("connection reset")); }
};

// "fail" fails, "nothing" gives no JSON, "warn:<json>" gives <json> and a
// warning, anything else is its own JSON.
class TestAdapter final : public Adapter {
 public:
  AdaptResult Adapt(std::string_view body, AdapterOptions* options) override {
    if (options) return {{}, {}, Error::New("options were passed")};
    if (body == "fail") return {{}, {Warning{.Message = "lost"}}, Error::New("bad input")};
    if (body == "nothing") return {};
    AdaptResult r;
    if (body.starts_with("warn:")) {
      body.remove_prefix(5);
      r.warnings.push_back(Warning{.File = "Orvakfile", .Line = 3, .Message = "a <note>"});
    }
    r.json = std::string(body);
    return r;
  }
};

// An app that tells how often it was started.
std::atomic<int> g_starts{0};
class StartCounter final : public Module, public JSONModule<StartCounter>, public App {
 public:
  static const json::Record<StartCounter>& JsonFields() {
    static const json::Record<StartCounter> r{};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"loadtest_app", [] { return std::make_unique<StartCounter>(); }};
  }
  Error Start() override {
    ++g_starts;
    return {};
  }
  Error Stop() override { return {}; }
};

void RegisterOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterAdapter("loadtest", std::make_shared<TestAdapter>());
    RegisterModule<StartCounter>();
    testing_log::RegisterCaptureWriter();
    Register();
  });
}

// Neither an admin endpoint nor an autosave: tests stay off the machine.
constexpr std::string_view kQuiet = R"("admin":{"disabled":true,"config":{"persist":false}})";

std::string Doc(std::string_view rest = {}) {
  std::string d = "{" + std::string(kQuiet);
  if (!rest.empty()) d += "," + std::string(rest);
  return d + "}";
}

struct Reply {
  Error err;
  FakeWriter w;
};

// Serves one request through the route registered for `path`.
Reply Serve(std::string_view path, std::string method, std::string_view content_type, std::string body,
            std::vector<std::pair<std::string, std::string>> headers = {}) {
  RegisterOnce();
  adminLoad mod;
  std::shared_ptr<AdminHandler> handler;
  for (auto& route : mod.Routes()) {
    if (route.Pattern == path) handler = route.Handler;
  }
  EXPECT_NE(handler, nullptr) << path;
  http::Request r;
  r.method = std::move(method);
  r.url.path = std::string(path);
  if (!content_type.empty()) r.header.Set("Content-Type", content_type);
  for (const auto& [k, v] : headers) r.header.Set(k, v);
  r.content_length = static_cast<int64_t>(body.size());
  r.body = body == "<fail>" ? std::make_shared<FailingBody>() : http::StringBody(std::move(body));

  Reply out;
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, handler->ServeHTTP(out.w, r), [&](std::exception_ptr e, Error err) {
    if (e) std::rethrow_exception(e);
    out.err = err;
    done = true;
  });
  io.run();
  EXPECT_TRUE(done);
  return out;
}

int StatusOf(const Error& err) {
  auto* api = dynamic_cast<const APIError*>(err.detail());
  return api ? api->HTTPStatus : 0;
}

TEST(AdaptByContentTypeTest, Table) {
  RegisterOnce();
  struct Case {
    std::string_view content_type;
    std::string_view body;
    std::optional<std::string> json;  // when it succeeds
    std::string error;                // when it fails (always status 400)
  } cases[] = {
      {"", "not json at all", "not json at all", ""},
      {"application/json", "[1]", "[1]", ""},
      {"Application/JSON; charset=utf-8", "[2]", "[2]", ""},
      {"text/loadtest", "[3]", "[3]", ""},
      // The media type is lower-cased before the adapter is looked up.
      {"TEXT/LOADTEST", "[4]", "[4]", ""},
      {"text/loadtest; charset=\"utf-8\"; x=y", "[5]", "[5]", ""},
      {"text/loadtest;", "[6]", "[6]", ""},
      {"text/loadtest", "nothing", std::nullopt, ""},
      {"text/plain", "[]", {}, "unrecognized config adapter 'plain'"},
      // Only a type that ends in "/json" counts as JSON.
      {"application/xml-patch+json", "[]", {}, "unrecognized config adapter 'xml-patch+json'"},
      {"loadtest", "[]", {}, "malformed Content-Type"},
      {"text/", "[]", {}, "invalid Content-Type: expected token after slash"},
      {"/json", "[]", {}, "invalid Content-Type: no media type"},
      {"text loadtest", "[]", {}, "invalid Content-Type: expected slash after first token"},
      {"text/a/b", "[]", {}, "invalid Content-Type: unexpected content after media subtype"},
      {"text/loadtest; charset", "[]", {}, "invalid Content-Type: invalid media parameter"},
      {"text/loadtest; a=1; A=2", "[]", {}, "invalid Content-Type: duplicate parameter name"},
      {"text/loadtest; a=\"open", "[]", {}, "invalid Content-Type: invalid media parameter"},
      {"text/loadtest", "fail", {}, "adapting config using loadtest adapter: bad input"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content_type);
    Result<AdaptedConfig> got = adaptByContentType(c.content_type, c.body);
    if (c.error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->json, c.json);
      EXPECT_TRUE(got->warnings.empty());
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.error);
      EXPECT_EQ(StatusOf(got.error()), 400);
    }
  }
  Result<AdaptedConfig> warned = adaptByContentType("text/loadtest", "warn:{}");
  ASSERT_TRUE(warned);
  EXPECT_EQ(warned->json, "{}");
  ASSERT_EQ(warned->warnings.size(), 1u);
  EXPECT_EQ(warned->warnings[0].Message, "a <note>");
}

TEST(AdminLoadTest, ModuleAndRoutes) {
  adminLoad mod;
  EXPECT_EQ(mod.OrvakModule().ID.str(), "admin.api.load");
  std::vector<std::string> patterns;
  for (const auto& r : mod.Routes()) patterns.push_back(r.Pattern);
  EXPECT_EQ(patterns, (std::vector<std::string>{"/load", "/adapt"}));
  RegisterOnce();
  ASSERT_TRUE(GetModule("admin.api.load"));
  EXPECT_NE(dynamic_cast<AdminRouter*>(GetModule("admin.api.load")->New().get()), nullptr);
}

TEST(AdminLoadTest, RefusalsLeaveTheReplyToTheAdminServer) {
  struct Case {
    std::string_view path;
    std::string method;
    std::string_view content_type;
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"/load", "GET", "", "", 405, "method not allowed"},
      {"/adapt", "GET", "", "", 405, "method not allowed"},
      {"/load", "PUT", "", "{}", 405, "method not allowed"},
      {"/load", "POST", "", "<fail>", 400, "reading request body: connection reset"},
      {"/adapt", "POST", "", "<fail>", 400, "reading request body: connection reset"},
      {"/adapt", "POST", "text/plain", "x", 400, "unrecognized config adapter 'plain'"},
      {"/load", "POST", "orvakfile", "x", 400, "malformed Content-Type"},
      {"/load", "POST", "text/loadtest", "fail", 400, "adapting config using loadtest adapter: bad input"},
      {"/load", "POST", "", Doc(R"("apps":{"no_such_app":{}})"), 400, "loading config: "},
      // A failed load after warnings: the error alone, nothing sent yet.
      {"/load", "POST", "text/loadtest", "warn:" + Doc(R"("apps":{"no_such_app":{}})"), 400, "loading config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.method + " " + c.body);
    Reply r = Serve(c.path, c.method, c.content_type, c.body);
    EXPECT_EQ(StatusOf(r.err), c.status);
    EXPECT_THAT(r.err.message(), ::testing::StartsWith(c.error));
    EXPECT_EQ(r.w.status, 0) << r.w.body;
  }
}

TEST(AdminLoadTest, AdaptReplies) {
  struct Case {
    std::string_view content_type;
    std::string body;
    std::string reply;
  } cases[] = {
      // Compacted, with <, > and & escaped; no warnings member without warnings.
      {"", "{ \"a\" : [1, 2],\n \"b\": \"<&>\" }", "{\"result\":{\"a\":[1,2],\"b\":\"\\u003c\\u0026\\u003e\"}}\n"},
      {"application/json", "[true]", "{\"result\":[true]}\n"},
      {"text/loadtest", "warn:{\"x\": 1}",
       "{\"warnings\":[{\"file\":\"Orvakfile\",\"line\":3,\"message\":\"a \\u003cnote\\u003e\"}],"
       "\"result\":{\"x\":1}}\n"},
      {"text/loadtest", "nothing", "{\"result\":null}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Reply r = Serve("/adapt", "POST", c.content_type, c.body);
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_EQ(r.w.status, 200);
    EXPECT_EQ(r.w.header.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.w.body, c.reply);
  }
}

TEST(AdminLoadTest, AdaptOfInvalidJSONFailsBeforeReplying) {
  for (const char* body : {"{\"a\": ", ""}) {
    SCOPED_TRACE(body);
    Reply r = Serve("/adapt", "POST", "application/json", body);
    ASSERT_TRUE(r.err);
    // Not an APIError: the admin server answers 500 with the encoder's text.
    EXPECT_EQ(StatusOf(r.err), 0);
    EXPECT_THAT(r.err.message(), HasSubstr("json"));
    EXPECT_EQ(r.w.status, 0);
  }
}

TEST(AdminLoadTest, LoadAppliesAndForces) {
  RegisterOnce();
  testing_log::Fresh({"load"});
  const std::string doc = Doc(R"("logging":{"logs":{"default":{"writer":)" + testing_log::CaptureJSON("load") +
                              R"(}}},"apps":{"loadtest_app":{}})");

  Reply first = Serve("/load", "POST", "application/json", doc);
  ASSERT_FALSE(first.err) << first.err;
  EXPECT_EQ(first.w.status, 200);
  EXPECT_EQ(first.w.body, "");
  EXPECT_EQ(first.w.header.Get("Content-Type"), "");
  std::string running;
  ASSERT_FALSE(readConfig("/config/apps", running));
  EXPECT_EQ(running, "{\"loadtest_app\":{}}\n");
  EXPECT_THAT(testing_log::Dest("load")->Lines(),
              Contains(AllOf(HasSubstr(R"("logger":"admin.api")"), HasSubstr(R"("msg":"load complete")"))));
  const int starts = g_starts.load();

  // The same document again changes nothing, unless forced, and only the
  // exact "must-revalidate" forces.
  struct Case {
    std::string cache_control;
    int more_starts;
  } cases[] = {{"", 0}, {"no-cache, must-revalidate", 0}, {"Must-Revalidate", 0}, {"must-revalidate", 1}};
  int want = starts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cache_control);
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.cache_control.empty()) headers.emplace_back("Cache-Control", c.cache_control);
    Reply again = Serve("/load", "POST", "", doc, headers);
    ASSERT_FALSE(again.err) << again.err;
    EXPECT_EQ(again.w.status, 200);
    want += c.more_starts;
    EXPECT_EQ(g_starts.load(), want);
  }
}

TEST(AdminLoadTest, LoadThroughAnAdapterRepliesWithItsWarnings) {
  Reply r = Serve("/load", "POST", "text/loadtest", "warn:" + Doc(R"("apps":{"loadtest_app":{"@id":"adapted"}})"));
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.w.status, 200);
  EXPECT_EQ(r.w.body, R"([{"file":"Orvakfile","line":3,"message":"a \u003cnote\u003e"}])");
  EXPECT_EQ(r.w.header.Get("Content-Type"), "");
  // The adapter's JSON was loaded, not the body.
  std::string running;
  ASSERT_FALSE(readConfig("/config/apps/loadtest_app", running));
  EXPECT_EQ(running, "{\"@id\":\"adapted\"}\n");
}

TEST(AdminLoadTest, LoadKeepsTheConfigSourceOnlyWhenTheRequestNamesIt) {
  const std::string doc = Doc();
  struct Case {
    std::string file;
    std::string adapter;
    bool kept;
  } cases[] = {
      {"/etc/orvak/site.json", "", true},
      {"/etc/orvak/other.json", "", false},
      {"/etc/orvak/site.json", "orvakfile", false},
      {"", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    SetLastConfig("/etc/orvak/site.json", "", [] { return Error(); });
    std::vector<std::pair<std::string, std::string>> headers;
    if (!c.file.empty()) headers.emplace_back("Orvak-Config-Source-File", c.file);
    if (!c.adapter.empty()) headers.emplace_back("Orvak-Config-Source-Adapter", c.adapter);
    Reply r = Serve("/load", "POST", "", doc, headers);
    ASSERT_FALSE(r.err) << r.err;
    EXPECT_EQ(std::get<0>(getLastConfig()), c.kept ? "/etc/orvak/site.json" : "");
  }
  SetLastConfig("", "", nullptr);
}

TEST(MediaTypeTest, ParametersAreParsed) {
  Result<MediaType> mt = ParseMediaType(R"(Text/Orvakfile ; Charset="a\"b" ;v=1)");
  ASSERT_TRUE(mt) << mt.error();
  EXPECT_EQ(mt->type, "text/orvakfile");
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(mt->params, (std::vector<P>{{"charset", "a\"b"}, {"v", "1"}}));
}

}  // namespace
}  // namespace orvak::orvakconfig
