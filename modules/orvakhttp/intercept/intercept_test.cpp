#include "modules/orvakhttp/intercept/intercept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp::intercept {
namespace {

struct Reply {
  int status = 0;
  std::string body;
  int fail = 0;
  size_t repeat = 1;
};

// Writes a status, a field and a body, or fails with a status.
class Backend final : public Handler {
 public:
  explicit Backend(Reply s) : status(s.status), body(std::move(s.body)), fail(s.fail), repeat(s.repeat) {}
  int status;
  std::string body;
  int fail;
  size_t repeat;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    if (fail) co_return StatusError(fail);
    w.Header().Add("X-From", "a");
    w.Header().Add("X-From", "b");
    if (status) w.WriteHeader(status);
    for (size_t i = 0; i < repeat && !body.empty(); ++i) {
      if (orvak::Error err = co_await w.Write(body)) co_return err;
    }
    co_return orvak::Error();
  }
};

struct Outcome {
  std::vector<int> statuses;
  std::string body;
  std::string heldStatus;  // the placeholder, "<unset>" when not set
  std::string error;
};

Outcome Serve(Intercept& ic, Backend& backend) {
  testing::FakeWriter w;
  http::Request r = testing::NewRequest("/");
  orvak::Error err = testing::RunTask(ic.ServeHTTP(w, r, backend));
  auto [v, known] = ReplacerOf(r)->GetString("http.intercept.status_code");
  return {w.Statuses(), w.body, known ? v : "<unset>", err ? err.message() : ""};
}

Intercept Provisioned(std::string_view json) {
  if (!GetModule("http.handlers.static_response")) orvakhttp::Register();
  testing::RegisterTestModules();
  Intercept ic;
  orvak::Error err = ic.DecodeModuleJSON(json);
  EXPECT_FALSE(err) << err;
  Context ctx;
  err = ic.Provision(ctx);
  EXPECT_FALSE(err) << err;
  return ic;
}

TEST(InterceptTest, Responses) {
  Intercept ic = Provisioned(R"({"handle_response": [
    {"match": {"status_code": [404]},
     "routes": [{"handle": [{"handler": "static_response", "status_code": 404,
                             "body": "custom {http.intercept.status_code} {http.intercept.header.X-From}"}]}]},
    {"match": {"status_code": [410]}, "routes": [{"handle": [{"handler": "test_step", "tag": "seen"}]}]},
    {"match": {"status_code": [418]}, "status_code": "200"},
    {"match": {"status_code": [419]}, "status_code": "{http.vars.nope}x"},
    {"match": {"status_code": [420]}, "status_code": "0"}
  ]})");
  struct Case {
    std::string name;
    Reply backend;
    Outcome want;
  };
  const std::vector<Case> cases = {
      {"matching 404 replaced by the routes", {.status = 404, .body = "orig"}, {{404}, "custom 404 a,b", "404", ""}},
      {"200 streams through", {.status = 200, .body = "orig"}, {{200}, "orig", "<unset>", ""}},
      {"body without status streams as 200", {.body = "orig"}, {{200}, "orig", "<unset>", ""}},
      {"routes that write nothing release the held response",
       {.status = 410, .body = "gone"},
       {{410}, "gone", "410", ""}},
      {"replacing status", {.status = 418, .body = "tea"}, {{200}, "tea", "<unset>", ""}},
      {"status that is no number gives 500", {.status = 419, .body = "x"}, {{500}, "x", "<unset>", ""}},
      {"status 0 holds and releases", {.status = 420, .body = "zero"}, {{420}, "zero", "420", ""}},
      {"nothing written: nothing sent", {}, {{}, "", "0", ""}},
      // An error is the error handlers' business, even with a matching status.
      {"failures pass unchanged", {.fail = 404}, {{}, "", "<unset>", "HTTP 404"}},
      {"other failures pass unchanged", {.fail = 500}, {{}, "", "<unset>", "HTTP 500"}},
      {"a held body past the bound fails",
       {.status = 410, .body = std::string(1 << 20, 'x'), .repeat = (kMaxHeldBody >> 20) + 1},
       {{}, "", "<unset>", "intercepted response body exceeds 16777216 bytes"}},
  };
  for (const Case& c : cases) {
    Backend backend(c.backend);
    Outcome got = Serve(ic, backend);
    EXPECT_EQ(got.statuses, c.want.statuses) << c.name;
    EXPECT_EQ(got.body, c.want.body) << c.name;
    EXPECT_EQ(got.heldStatus, c.want.heldStatus) << c.name;
    EXPECT_THAT(got.error, ::testing::HasSubstr(c.want.error)) << c.name;
    if (c.want.error.empty()) EXPECT_EQ(got.error, "") << c.name;
  }
}

TEST(InterceptTest, NothingWrittenWithFallbackSetsStatusZero) {
  Intercept ic = Provisioned(R"({"handle_response": [{"routes": []}]})");
  Backend quiet(Reply{});
  Outcome got = Serve(ic, quiet);
  EXPECT_EQ(got.statuses, std::vector<int>{});
  EXPECT_EQ(got.heldStatus, "0");
}

TEST(InterceptTest, ProvisionErrorNamesTheHandler) {
  Intercept ic;
  ASSERT_FALSE(ic.DecodeModuleJSON(R"({"handle_response": [{"routes": []},
      {"routes": [{"handle": [{"handler": "no_such_handler"}]}]}]})"));
  Context ctx;
  EXPECT_THAT(ic.Provision(ctx).message(), ::testing::StartsWith("provisioning response handler 1: "));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::intercept
