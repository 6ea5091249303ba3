#include "platform/http/client.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "platform/async/blocking_pool.h"
#include "platform/http/status.h"
#include "platform/http/harness_test.h"

namespace orvak::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testing::Sleep;
using testing::TestServer;

ServerOptions Options() {
  ServerOptions o;
  o.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/slow") co_await Sleep(2s);
    auto body = co_await ReadAll(*r.body);
    if (!body) co_return body.error();
    w.Header().Set("X-Method", r.method);
    w.Header().Set("X-Host", r.host);
    w.Header().Set("X-Query", r.url.Query().Get("q"));
    w.Header().Set("X-Token", r.header.Get("X-Token"));
    w.Header().Set("Trailer", "X-Done");
    if (r.url.path == "/created") w.WriteHeader(201);
    std::string reply = fmt::format("{} {} [{}]", r.method, r.url.path, *body);
    // Big enough to go out chunked.
    if (r.url.path == "/big") reply += std::string(10000, '.');
    if (Error err = co_await w.Write(reply)) co_return err;
    w.Header().Set("X-Done", "yes");
    co_return Error();
  });
  return o;
}

TEST(ClientTest, AgainstServerOverTcp) {
  TestServer ts(Options());
  Client client;
  ClientRequest req;
  req.method = "POST";
  req.url = ts.Url("/created?q=a%20b");
  req.header.Set("X-Token", "t1");
  req.body = "payload";
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status_code, 201);
  EXPECT_EQ(resp->status, "201 Created");
  EXPECT_EQ(resp->body, "POST /created [payload]");
  EXPECT_EQ(resp->header.Get("X-Method"), "POST");
  EXPECT_EQ(resp->header.Get("X-Query"), "a b");
  EXPECT_EQ(resp->header.Get("X-Token"), "t1");
  EXPECT_EQ(resp->header.Get("X-Host"), "127.0.0.1:" + std::to_string(ts.port()));

  req = ClientRequest();
  req.url = ts.Url("/big");
  resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(resp->body.size(), std::string("GET /big []").size() + 10000);
  EXPECT_EQ(resp->trailer.Get("X-Done"), "yes");

  req.method = "HEAD";
  resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->body, "");
}

TEST(ClientTest, UnixSocket) {
  auto dir = std::filesystem::temp_directory_path() / ("orvak_client_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  struct RemoveDir {
    std::filesystem::path dir;
    ~RemoveDir() { std::filesystem::remove_all(dir); }
  } remove_dir{dir};
  std::string path = (dir / "admin.sock").string();
  auto l = Listener::Listen("unix", path);
  ASSERT_TRUE(l) << l.error();
  TestServer ts(Options(), *l);
  ClientOptions opts;
  opts.network = "unix";
  opts.address = path;
  Client client(opts);
  ClientRequest req;
  req.method = "POST";
  req.url = "http://localhost:2019/stop";
  auto resp = client.Do(req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->body, "POST /stop []");
  EXPECT_EQ(resp->header.Get("X-Host"), "localhost:2019");
}

TEST(ClientTest, Failures) {
  TestServer ts(Options());
  ClientOptions opts;
  opts.timeout = 200ms;
  Client client(opts);
  ClientRequest req;
  req.url = ts.Url("/slow");
  auto start = std::chrono::steady_clock::now();
  auto resp = client.Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("timeout"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);  // before the handler answers

  // Nothing listens on a port held for this test and never bound.
  const int port = testing_env::FreeLoopbackPort();
  req.url = "http://127.0.0.1:" + std::to_string(port) + "/";
  resp = Client().Do(req);
  ASSERT_FALSE(resp);
  EXPECT_THAT(resp.error().message(), HasSubstr("dial tcp"));

  req.url = "https://127.0.0.1/";
  EXPECT_FALSE(Client().Do(req));
  req.url = "http://[::1/";
  EXPECT_FALSE(Client().Do(req));
}

}  // namespace
}  // namespace orvak::http
