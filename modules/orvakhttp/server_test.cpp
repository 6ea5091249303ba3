#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/orvak.h"
#include "core/test_env.h"
#include "modules/orvakevents/app.h"
#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvaktls/tls.h"
#include "modules/orvakhttp/replacer.h"
#include "modules/orvakhttp/routes.h"
#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp {
namespace {

// What the watching handler saw of the last request.
struct Seen {
  std::mutex mu;
  std::weak_ptr<VarMap> vars;
  std::weak_ptr<RouteGroups> groups;
  std::weak_ptr<ExtraLogFields> extra;
  std::string original_uri, client_ip, method;
  bool has_uuid = false;
  bool has_writer = false;
  // What an earlier request left that this one saw: a variable, a route
  // group, an extra log field.
  bool saw_leftovers = false;
};
Seen& LastSeen() {
  static Seen s;
  return s;
}

// Records what the server gave the request, then answers 204.
class TestWatch final : public Module, public MiddlewareHandler {
 public:
  ModuleInfo OrvakModule() const override {
    return {"http.handlers.test_watch", [] { return std::make_unique<TestWatch>(); }};
  }
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler&) override {
    {
      Seen& s = LastSeen();
      std::lock_guard lock(s.mu);
      const auto* vars = r.ctx.Get<std::shared_ptr<VarMap>>(VarsCtxKey);
      s.vars = vars ? *vars : nullptr;
      const auto* groups = r.ctx.Get<std::shared_ptr<RouteGroups>>(RouteGroupCtxKey);
      s.groups = groups ? *groups : nullptr;
      const auto* extra = r.ctx.Get<std::shared_ptr<ExtraLogFields>>(ExtraLogFieldsCtxKey);
      s.extra = extra ? *extra : nullptr;
      const std::optional<OriginalRequestView> orig = OriginalRequestOf(r);
      s.original_uri = orig ? orig->request_uri : "";
      s.client_ip = ToString(GetVar(r.ctx, "client_ip"));
      // Not made into text here: random bytes on a worker thread leave
      // per-thread state that outlives the test.
      const ReplacerValue uuid = GetVar(r.ctx, "uuid");
      const auto* id = uuid.Get<std::shared_ptr<const Stringer>>();
      s.has_uuid = id && *id;
      const std::shared_ptr<Replacer> repl = ReplacerOf(r);
      s.method = repl ? repl->GetString("http.request.method").first : "";
      s.has_writer = ResponseWriterOf(r) != nullptr;
      // Each request marks its state; the next must find none of it.
      VarMap* v = VarsOf(r.ctx);
      RouteGroups* g = groups ? groups->get() : nullptr;
      ExtraLogFields* x = extra ? extra->get() : nullptr;
      s.saw_leftovers = s.saw_leftovers || (v && v->contains("test_mark")) || (g && g->Contains("test_group")) ||
                        (x && !x->fields().empty());
      if (v) v->insert_or_assign("test_mark", "1");
      if (g) g->Add("test_group");
      if (x) x->Add(String("test_field", "1"));
      SaveOriginalRequest(r);
      r.request_uri = "/rewritten";
    }
    w.WriteHeader(204);
    co_return orvak::Error();
  }
};

TEST(ServerPipeline, RequestStateLivesAsLongAsTheRequest) {
  orvakevents::Register();
  orvaktls::Register();
  Register();
  if (!GetModule("http.handlers.test_watch")) RegisterModule<TestWatch>();
  const int port = testing_env::FreeLoopbackPort();
  ASSERT_FALSE(Load(fmt::format(R"({{"admin":{{"disabled":true,"config":{{"persist":false}}}},"apps":{{"http":{{
      "servers":{{"s":{{"listen":["127.0.0.1:{}"],"automatic_https":{{"disable":true}},
      "routes":[{{"handle":[{{"handler":"test_watch"}}]}}]}}}}}}}}}})",
                                port),
                    false));
  // Two requests on a connection, then one on its own: each gets its own state.
  const std::string first = testing::RawExchange(
      port, "POST /a?b HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\nGET /c HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(first.starts_with("HTTP/1.1 204")) << first;
  {
    Seen& s = LastSeen();
    std::lock_guard lock(s.mu);
    EXPECT_EQ(s.original_uri, "/c");
    EXPECT_EQ(s.method, "GET");
  }
  const std::string second = testing::RawExchange(port, "PUT /d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(second.starts_with("HTTP/1.1 204")) << second;
  Stop();
  Seen& s = LastSeen();
  std::lock_guard lock(s.mu);
  EXPECT_EQ(s.original_uri, "/d");
  EXPECT_EQ(s.method, "PUT");
  EXPECT_EQ(s.client_ip, "127.0.0.1");
  EXPECT_TRUE(s.has_uuid);
  EXPECT_TRUE(s.has_writer);
  EXPECT_FALSE(s.saw_leftovers);
  // The connection is gone, and with it the request: nothing holds its
  // state but the worker, which reuses it for a later request. Stop may
  // return before the connection's drain has let go of it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while ((s.vars.use_count() > 1 || s.groups.use_count() > 1 || s.extra.use_count() > 1) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_LE(s.vars.use_count(), 1);
  EXPECT_LE(s.groups.use_count(), 1);
  EXPECT_LE(s.extra.use_count(), 1);
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
