#include "modules/orvakhttp/push/push.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp::push {
namespace {

TEST(PushTest, ParseLinkHeader) {
  using Params = std::map<std::string, std::string>;
  struct Case {
    std::string value;
    std::vector<linkResource> want;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"</a.css>; rel=preload", {{"/a.css", Params{{"rel", "preload"}}}}},
      {" < /b.js > ; rel = preload ; nopush ; as=\"script\"",
       {{"/b.js", Params{{"rel", "preload"}, {"nopush", "nopush"}, {"as", "\"script\""}}}}},
      {"</a>, </b>; x=1; x=2", {{"/a", Params{}}, {"/b", Params{{"x", "2"}}}}},
      {">/wrong<; rel=preload, no brackets, </ok>", {{"/ok", Params{}}}},
      {"</a>; ; =v; k", {{"/a", Params{{"k", "k"}}}}},
  };
  for (const Case& c : cases) EXPECT_EQ(parseLinkHeader(c.value), c.want) << c.value;
}

// Records pushes; fails them from the `failAt`-th on (0: never).
class PushWriter final : public testing::FakeWriter {
 public:
  orvak::Error Push(std::string_view target, const http::PushOptions& opts) override {
    if (failAt != 0 && static_cast<int>(pushes.size()) + 1 >= failAt) return Errorf("push refused");
    pushes.push_back(opts.method + " " + std::string(target));
    headers.push_back(opts.header);
    return {};
  }
  int failAt = 0;
  std::vector<std::string> pushes;
  std::vector<http::Header> headers;
};

// Sets Link fields, then writes its status twice.
class LinkBackend final : public orvakhttp::Handler {
 public:
  std::vector<std::string> links;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    for (const std::string& l : links) w.Header().Add("Link", l);
    w.WriteHeader(200);
    w.WriteHeader(200);
    co_return co_await w.Write("page");
  }
};

TEST(PushTest, Pushes) {
  struct Case {
    std::string name;
    std::vector<Resource> resources;
    std::vector<std::string> links;
    bool pushedRequest;  // the request carries the marker field
    int failAt;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"resources, then links",
       {{"", "/style.css"}, {"HEAD", "/app.js"}},
       {"</a.css>; rel=preload, </b.js>; rel=preload; nopush, <https://cdn.example/c.js>; rel=preload",
        "<//cdn.example/d.js>, <http://x/e>, </f.css>"},
       false,
       0,
       {"GET /style.css", "HEAD /app.js", "GET /a.css", "GET /f.css"}},
      {"unknown placeholder becomes a dot", {{"", "/{http.nope}/x"}}, {}, false, 0, {"GET /./x"}},
      {"a pushed request pushes nothing", {{"", "/style.css"}}, {"</a.css>"}, true, 0, {}},
      {"a failed push ends the resources", {{"", "/1"}, {"", "/2"}, {"", "/3"}}, {"</a>"}, false, 2, {"GET /1"}},
  };
  for (const Case& c : cases) {
    Handler h;
    h.Resources = c.resources;
    Context ctx;
    ASSERT_FALSE(h.Provision(ctx));
    PushWriter w;
    w.failAt = c.failAt;
    http::Request r = testing::NewRequest("/");
    if (c.pushedRequest) r.header.Set("Orvak-Push", "1");
    LinkBackend backend;
    backend.links = c.links;
    EXPECT_FALSE(testing::RunTask(h.ServeHTTP(w, r, backend))) << c.name;
    EXPECT_EQ(w.pushes, c.want) << c.name;
    EXPECT_EQ(w.body, "page") << c.name;
  }
}

TEST(PushTest, PushedRequestFields) {
  Handler h;
  h.Resources = {{"", "/x"}};
  h.Headers = std::make_shared<HeaderConfig>();
  h.Headers->Delete = {"User-Agent"};
  h.Headers->Set = {{"X-Added", {"{http.vars.v}"}}};
  Context ctx;
  ASSERT_FALSE(h.Provision(ctx));
  PushWriter w;
  http::Request r = testing::NewRequest("/");
  SetVar(r.ctx, "v", "value");
  for (const char* f : {"Accept-Encoding", "Accept-Language", "Accept", "Cache-Control", "User-Agent", "Cookie",
                        "Authorization"}) {
    r.header.Set(f, std::string("v-") + f);
  }
  testing::TestEnd end;
  EXPECT_FALSE(testing::RunTask(h.ServeHTTP(w, r, end)));
  ASSERT_EQ(w.headers.size(), 1u);
  std::string got;
  for (const auto& f : w.headers[0]) got += f.name + "=" + f.value + ";";
  EXPECT_EQ(got,
            "Orvak-Push=1;Accept-Encoding=v-Accept-Encoding;Accept-Language=v-Accept-Language;Accept=v-Accept;"
            "Cache-Control=v-Cache-Control;X-Added={http.vars.v};");
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::push
