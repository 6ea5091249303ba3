#include "core/admin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/listeners.h"
#include "core/log_capture_test_util.h"
#include "core/modules.h"
#include "core/orvak.h"
#include "core/test_env.h"
#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "platform/json/value.h"

namespace orvak {
namespace {

// Loads in this binary start admin endpoints; keep them off the default
// address when the test runs outside ctest.
[[maybe_unused]] const bool kAdminEnv = [] {
  ::setenv("ORVAK_ADMIN", "127.0.0.1:0", 0);
  return true;
}();

// An app with a list to change through the API.
class ListApp : public Module, public JSONModule<ListApp>, public App {
 public:
  std::vector<double> list;
  static const json::Record<ListApp>& JsonFields() {
    static const json::Record<ListApp> r{json::Field("list", &ListApp::list, json::kOmitEmpty)};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"orvakadmintest", [] { return std::make_unique<ListApp>(); }};
  }
  Error Start() override { return {}; }
  Error Stop() override { return {}; }
};

int FreePort() { return testing_env::FreeLoopbackPort(); }

// Sends raw bytes to a loopback port and reads until the server closes.
std::string RawRequest(int port, const std::string& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}


struct Reply {
  int status = 0;
  std::string body;
  http::Header header;
};

class AdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static bool done = false;
    if (!done) RegisterModule<ListApp>();
    done = true;
  }
  void SetUp() override { port_ = FreePort(); }
  void TearDown() override {
    Stop();
    stopAdminServers(Logger());
  }

  std::string Listen() const { return fmt::format("127.0.0.1:{}", port_); }

  Error LoadWithAdmin(std::string_view admin_members, std::string_view rest = "") {
    std::string cfg = fmt::format(R"({{"admin":{{"listen":"{}","config":{{"persist":false}}{}{}}}{}}})", Listen(),
                                  admin_members.empty() ? "" : ",", admin_members, rest);
    return Load(cfg, false);
  }

  Reply Do(std::string method, std::string path, std::vector<std::pair<std::string, std::string>> headers = {},
           std::string body = "") {
    http::ClientOptions opts;
    opts.address = Listen();
    // A 16 MiB body under the sanitizers on a busy machine takes a while.
    opts.timeout = std::chrono::minutes(3);
    http::Client client(opts);
    http::ClientRequest req;
    req.method = std::move(method);
    req.url = fmt::format("http://127.0.0.1:{}{}", port_, path);
    bool has_host = false;
    for (auto& [k, v] : headers) {
      has_host |= k == "Host";
      req.header.Add(k, v);
    }
    if (!has_host) req.header.Set("Host", Listen());
    req.body = std::move(body);
    auto resp = client.Do(req);
    EXPECT_TRUE(resp) << (resp ? "" : resp.error().message());
    if (!resp) return {};
    return {resp->status_code, resp->body, resp->header};
  }

  int port_ = 0;
};

TEST_F(AdminTest, HostAndBrowserChecks) {
  ASSERT_FALSE(LoadWithAdmin(""));
  const std::string p = std::to_string(port_);
  struct Case {
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;  // expected body, when not empty
  };
  const std::vector<Case> cases = {
      {{{"Host", "localhost:" + p}}, 200, ""},
      {{{"Host", "127.0.0.1:" + p}}, 200, ""},
      {{{"Host", "[::1]:" + p}}, 200, ""},
      {{{"Host", "example.com"}}, 403, "{\"error\":\"host not allowed: example.com\"}\n"},
      {{{"Origin", "null"}}, 400, "{\"error\":\"Buggy browser is sending null Origin header.\"}\n"},
      {{{"Upgrade", "websocket"}}, 400, "{\"error\":\"WebSocket connections aren't allowed.\"}\n"},
      {{{"Sec-Fetch-Mode", "no-cors"}}, 400, "{\"error\":\"Disabling same-origin restrictions is not allowed.\"}\n"},
      {{{"Origin", "http://localhost:" + p}}, 200, ""},
      {{{"Origin", "http://evil.example"}}, 403,
       "{\"error\":\"client is not allowed to access from origin 'http://evil.example'\"}\n"},
      // A present but empty Sec-Fetch-Mode asks for the origin check too.
      {{{"Sec-Fetch-Mode", ""}, {"Referer", "http://127.0.0.1:" + p + "/x"}}, 200, ""},
  };
  for (const auto& c : cases) {
    Reply r = Do("GET", "/config/", c.headers);
    EXPECT_EQ(r.status, c.status) << c.headers[0].first << ": " << c.headers[0].second << " " << r.body;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
  }

  Reply cors = Do("OPTIONS", "/config/", {{"Origin", "http://localhost:" + p}});
  EXPECT_EQ(cors.status, 405);
  EXPECT_EQ(cors.header.Get("Access-Control-Allow-Origin"), "http://localhost:" + p);
  EXPECT_EQ(cors.header.Get("Access-Control-Allow-Methods"), "OPTIONS, GET, POST, PUT, PATCH, DELETE");
  EXPECT_EQ(cors.body, "{\"error\":\"method OPTIONS not allowed\"}\n");
}

TEST_F(AdminTest, ConfiguredOriginsAndEnforcement) {
  ASSERT_FALSE(LoadWithAdmin(R"("enforce_origin":true,"origins":["app.example:8443","https://secure.example"])"));
  struct Case {
    std::string origin;
    int status;
  };
  const std::vector<Case> cases = {
      {"http://app.example:8443", 200},   {"https://app.example:8443", 200}, {"https://secure.example", 200},
      {"http://secure.example", 403},     {"", 403},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> h = {{"Host", "app.example:8443"}};
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    Reply r = Do("GET", "/config/", h);
    EXPECT_EQ(r.status, c.status) << c.origin << " " << r.body;
  }
  Reply none = Do("GET", "/config/", {{"Host", "app.example:8443"}});
  EXPECT_EQ(none.body, "{\"error\":\"client is not allowed to access from origin ''\"}\n");

  // An empty list adds no defaults: with host checking on, nothing passes.
  ASSERT_FALSE(LoadWithAdmin(R"("origins":[])"));
  EXPECT_EQ(Do("GET", "/config/").status, 403);
}

TEST_F(AdminTest, RoutingAndStopMethod) {
  ASSERT_FALSE(LoadWithAdmin(""));
  Reply redirect = Do("GET", "/config");
  EXPECT_EQ(redirect.status, 301);
  EXPECT_EQ(redirect.header.Get("Location"), "/config/");
  Reply unclean = Do("GET", "/config/../config/./apps");
  EXPECT_EQ(unclean.status, 301);
  EXPECT_EQ(unclean.header.Get("Location"), "/config/apps");
  EXPECT_EQ(Do("GET", "/nothing-here").status, 404);
  Reply stop = Do("GET", "/stop");
  EXPECT_EQ(stop.status, 405);
  EXPECT_EQ(stop.body, "{\"error\":\"method not allowed\"}\n");
  EXPECT_EQ(Do("GET", "/debug/vars").status, 200);
}

TEST_F(AdminTest, ConfigAPIReadsWritesAndIDs) {
  ASSERT_FALSE(LoadWithAdmin("", R"(,"apps":{"orvakadmintest":{"@id":"thing","list":[1,2]}})"));
  const std::vector<std::pair<std::string, std::string>> json_ct = {{"Content-Type", "application/json"}};

  Reply read = Do("GET", "/config/apps/orvakadmintest/list");
  EXPECT_EQ(read.status, 200);
  EXPECT_EQ(read.body, "[1,2]\n");
  EXPECT_EQ(read.header.Get("Content-Type"), "application/json");
  const std::string etag(read.header.Get("Etag"));
  EXPECT_TRUE(etag.starts_with("\"/config/apps/orvakadmintest/list ")) << etag;

  struct Case {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string error;  // the error member, when the status is not 200
  };
  const std::vector<Case> cases = {
      {"POST", "/config/apps/orvakadmintest/list", "3", {{"Content-Type", "text/plain"}}, 400,
       "unacceptable content-type: text/plain; 'application/json' required"},
      {"PUT", "/config/apps/orvakadmintest/list/4", "9", json_ct, 500,
       "[/config/apps/orvakadmintest/list/4] array index out of bounds: 4"},
      {"PUT", "/config/apps/orvakadmintest/list/2", "3", {{"Content-Type", "application/json"}, {"If-Match", etag}},
       200, ""},
      // The tag no longer matches what is there.
      {"PATCH", "/config/apps/orvakadmintest/list/0", "0", {{"Content-Type", "application/json"}, {"If-Match", etag}},
       412, "If-Match header did not match current config hash"},
      {"PATCH", "/config/apps/orvakadmintest/list/0", "0", {{"Content-Type", "application/json"}, {"If-Match", "*"}},
       400, "malformed If-Match header; expect quoted string"},
      {"PUT", "/config/", "{}", json_ct, 409, "[/config/] key already exists: config"},
      {"DELETE", "/config/apps/orvakadmintest/nope", "", {}, 404,
       "[/config/apps/orvakadmintest/nope] key does not exist: nope"},
      {"GET", "/id/", "", {}, 400, "request path is missing object ID"},
      {"GET", "/id/unknown", "", {}, 404, "unknown object ID 'unknown'"},
      {"HEAD", "/config/", "", {}, 405, ""},
  };
  for (const auto& c : cases) {
    Reply r = Do(c.method, c.path, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.body, fmt::format("{{\"error\":\"{}\"}}\n", c.error)) << c.method << " " << c.path;
    }
  }

  Reply by_id = Do("GET", "/id/thing/list");
  EXPECT_EQ(by_id.status, 200);
  EXPECT_EQ(by_id.body, "[1,2,3]\n");
  Reply patch_id = Do("PATCH", "/id/thing/list", json_ct, "[7]");
  EXPECT_EQ(patch_id.status, 200) << patch_id.body;
  EXPECT_EQ(Do("GET", "/config/apps/orvakadmintest/list").body, "[7]\n");
}

TEST_F(AdminTest, ReplacementKeepsOrStopsTheServer) {
  ASSERT_FALSE(LoadWithAdmin(""));
  ASSERT_EQ(Do("GET", "/config/").status, 200);

  // A reload on the same address keeps serving on the one socket.
  ASSERT_FALSE(LoadWithAdmin("", R"(,"apps":{})"));
  EXPECT_EQ(Do("GET", "/config/").status, 200);
  // The old server lets go of the socket as it stops, in the background.
  for (int i = 0; i < 500 && ListenerUsage("tcp", Listen()) != 1; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(ListenerUsage("tcp", Listen()), 1);

  // A listen address that cannot be used leaves the old server serving.
  Error err = Load(R"({"admin":{"listen":"127.0.0.1:1-2","config":{"persist":false}}})", false);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("must be exactly one listener address; cannot listen on: 127.0.0.1:1-2"),
            std::string::npos)
      << err.message();
  EXPECT_EQ(Do("GET", "/config/").status, 200);

  // Disabling stops it; the next configuration starts one again.
  ASSERT_FALSE(Load(R"({"admin":{"disabled":true,"config":{"persist":false}}})", false));
  http::ClientOptions opts;
  opts.address = Listen();
  opts.timeout = std::chrono::milliseconds(0);
  http::ClientRequest req;
  req.url = fmt::format("http://127.0.0.1:{}/config/", port_);
  for (int i = 0; i < 200 && http::Client(opts).Do(req); i++) ::usleep(20000);
  EXPECT_FALSE(http::Client(opts).Do(req));
  ASSERT_FALSE(LoadWithAdmin(""));
  EXPECT_EQ(Do("GET", "/config/").status, 200);
}

// The request log names every header that came, but a credential's value
// never reaches it, whatever the case of its name or how often it came.
TEST_F(AdminTest, RequestLogRedactsCredentials) {
  testing_log::RegisterCaptureWriter();
  testing_log::Fresh({"adminreq"});
  const std::string logging =
      R"(,"logging":{"logs":{"default":{"writer":)" + testing_log::CaptureJSON("adminreq") + "}}}";
  ASSERT_FALSE(LoadWithAdmin("", logging));
  Reply r = Do("GET", "/config/",
               {{"Authorization", "Basic c2VjcmV0OnNlY3JldA=="},
                {"proxy-authorization", "Bearer proxy-secret"},
                {"Cookie", "session=cookie-secret"},
                {"Cookie", "other=cookie-secret-2"},
                {"X-Trace", "visible"}});
  ASSERT_EQ(r.status, 200);

  const json::Value* headers = nullptr;
  std::optional<json::Value> entry;
  for (const std::string& line : testing_log::Dest("adminreq")->Lines()) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
    auto v = json::ParseAll(line);
    if (!v || !v->Find("msg") || v->Find("msg")->AsString() != "received request") continue;
    entry = std::move(*v);
    headers = entry->Find("headers");
  }
  ASSERT_NE(headers, nullptr);
  auto values = [&](std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers->object()) {
      if (EqualFoldASCII(k, name)) {
        for (const json::Value& e : v.array()) out.push_back(e.AsString());
      }
    }
    return out;
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(values("Authorization"), V{"REDACTED"});
  EXPECT_EQ(values("Proxy-Authorization"), V{"REDACTED"});
  EXPECT_EQ(values("Cookie"), V{"REDACTED"});
  EXPECT_EQ(values("X-Trace"), V{"visible"});
  EXPECT_EQ(entry->Find("uri")->AsString(), "/config/");
}

// A body beyond the admin limit gets 413 and changes nothing; one within it
// is taken.
TEST_F(AdminTest, RequestBodyLimit) {
  ASSERT_FALSE(LoadWithAdmin(""));
  const std::string before = Do("GET", "/config/").body;
  // Declared too large: the answer comes before a byte of the body is sent.
  for (const std::string path : {"/config/", "/config/apps"}) {
    const std::string reply = RawRequest(
        port_, fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\n"
                           "Content-Length: {}\r\nConnection: close\r\n\r\n",
                           path, Listen(), kMaxAdminRequestBody + 1));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 413 ")) << path << ": " << reply;
    EXPECT_TRUE(reply.ends_with(
        "\r\n\r\n{\"error\":\"reading request body: request body too large: the admin API takes at most 16777216 "
        "bytes (16 MiB)\"}\n"))
        << path << ": " << reply;
  }
  EXPECT_EQ(Do("GET", "/config/").body, before);

  // Padding up to the limit itself is fine.
  std::string body = R"({"orvakadmintest":{"list":[1]}})";
  body.resize(kMaxAdminRequestBody, ' ');
  Reply ok = Do("POST", "/config/apps", {{"Content-Type", "application/json"}}, body);
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(Do("GET", "/config/apps/orvakadmintest/list").body, "[1]\n");
}

TEST(AdminAddressTest, ListenAddressAndOrigins) {
  struct Case {
    std::string listen, error;
  };
  const std::vector<Case> cases = {
      {"localhost:2019", ""},
      {"unix//run/admin.sock|0600", ""},
      {"{env.ORVAK_ADMIN_TEST_UNSET_VAR}", "replacing listen address: "},
      {"tcp/localhost:80-81", "must be exactly one listener address; cannot listen on: localhost:80-81"},
      {"localhost:http-ish", "parsing listener address: "},
  };
  for (const auto& c : cases) {
    auto addr = parseAdminListenAddr(c.listen, "localhost:2019");
    if (c.error.empty()) {
      EXPECT_TRUE(addr) << c.listen << ": " << addr.error().message();
    } else {
      ASSERT_FALSE(addr) << c.listen;
      EXPECT_TRUE(addr.error().message().starts_with(c.error)) << addr.error().message();
    }
  }
  auto dflt = parseAdminListenAddr("", "localhost:2019");
  ASSERT_TRUE(dflt);
  EXPECT_EQ(dflt->String(), "localhost:2019");

  AdminConfig admin;
  std::vector<std::string> hosts;
  for (const auto& u : allowedOrigins(admin, *dflt)) hosts.push_back(u.host);
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"127.0.0.1:2019", "[::1]:2019", "localhost:2019"}));
  auto unix_addr = parseAdminListenAddr("unix//tmp/a.sock", "");
  ASSERT_TRUE(unix_addr);
  EXPECT_TRUE(allowedOrigins(admin, *unix_addr).empty());
  admin.origins = std::vector<std::string>{"https://x.example/path?q", "y.example:1"};
  std::vector<std::string> given;
  for (const auto& u : allowedOrigins(admin, *dflt)) given.push_back(u.String());
  std::sort(given.begin(), given.end());
  EXPECT_EQ(given, (std::vector<std::string>{"//y.example:1", "https://x.example"}));
}

}  // namespace
}  // namespace orvak
