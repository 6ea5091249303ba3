#include "modules/orvakhttp/intercept/intercept.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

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
  bool length = false;  // sends the body's Content-Length
  bool file = false;    // sends the body as a file would go, with SendFile first
};

// Writes a status, a field and a body, or fails with a status.
class Backend final : public Handler {
 public:
  explicit Backend(Reply s)
      : status(s.status), body(std::move(s.body)), fail(s.fail), repeat(s.repeat), length(s.length), file(s.file) {}
  int status;
  std::string body;
  int fail;
  size_t repeat;
  bool length;
  bool file;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    if (fail) co_return StatusError(fail);
    w.Header().Add("X-From", "a");
    w.Header().Add("X-From", "b");
    if (length) w.Header().Set("Content-Length", std::to_string(body.size() * repeat));
    if (status) w.WriteHeader(status);
    if (file) {
      const int fd = memfd_create("body", 0);
      if (fd < 0) co_return Errorf("memfd_create failed");
      struct Closer {
        int fd;
        ~Closer() { close(fd); }
      } closer{fd};
      for (size_t i = 0; i < repeat; ++i) {
        if (write(fd, body.data(), body.size()) != static_cast<ssize_t>(body.size())) co_return Errorf("short write");
      }
      const int64_t size = static_cast<int64_t>(body.size() * repeat);
      orvak::Error sent = co_await w.SendFile(fd, 0, size);
      if (!sent.Is(http::kNotSupported)) co_return sent;
      for (size_t i = 0; i < repeat; ++i) {
        if (orvak::Error err = co_await w.Write(body)) co_return err;
      }
      co_return orvak::Error();
    }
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
  std::string length = "<none>";  // Content-Length sent with the final status
};

Outcome Serve(Intercept& ic, Backend& backend) {
  testing::FakeWriter w;
  http::Request r = testing::NewRequest("/");
  orvak::Error err = testing::RunTask(ic.ServeHTTP(w, r, backend));
  auto [v, known] = ReplacerOf(r)->GetString("http.intercept.status_code");
  Outcome o{w.Statuses(), w.body, known ? v : "<unset>", err ? err.message() : ""};
  if (!w.sent.empty() && w.sent.back().header.Has("Content-Length")) {
    o.length = w.sent.back().header.Get("Content-Length");
  }
  return o;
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
      // Past the bound the response goes out whole, as the next handler
      // framed it, and its routes do not run.
      {"a held body past the bound passes through",
       {.status = 410, .body = std::string(1 << 20, 'x'), .repeat = (kMaxHeldBody >> 20) + 1, .length = true},
       {{410}, std::string(kMaxHeldBody + (1 << 20), 'x'), "<unset>", "", std::to_string(kMaxHeldBody + (1 << 20))}},
      {"a file past the bound passes through",
       {.status = 410, .body = std::string(1 << 20, 'y'), .repeat = (kMaxHeldBody >> 20) + 1, .length = true, .file = true},
       {{410}, std::string(kMaxHeldBody + (1 << 20), 'y'), "<unset>", "", std::to_string(kMaxHeldBody + (1 << 20))}},
      {"a body of exactly the bound is held",
       {.status = 410, .body = std::string(1 << 20, 'x'), .repeat = kMaxHeldBody >> 20},
       {{410}, std::string(kMaxHeldBody, 'x'), "410", ""}},
      {"a replaced body drops the held length",
       {.status = 404, .body = "orig", .length = true},
       {{404}, "custom 404 a,b", "404", ""}},
      {"a released body keeps its length",
       {.status = 410, .body = "gone", .length = true},
       {{410}, "gone", "410", "", "4"}},
  };
  for (const Case& c : cases) {
    Backend backend(c.backend);
    Outcome got = Serve(ic, backend);
    EXPECT_EQ(got.statuses, c.want.statuses) << c.name;
    EXPECT_EQ(got.body, c.want.body) << c.name;
    EXPECT_EQ(got.heldStatus, c.want.heldStatus) << c.name;
    EXPECT_EQ(got.length, c.want.length) << c.name;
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
