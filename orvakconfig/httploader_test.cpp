#include "orvakconfig/httploader.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/context.h"
#include "orvakconfig/configadapters.h"
#include "orvakconfig/load.h"

namespace orvak::orvakconfig {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// A loopback HTTP/1.1 server that answers each request (one per
// connection) with what `respond` returns for the request's number and
// head, and keeps every head it read.
class ScriptedServer {
 public:
  using Respond = std::function<std::string(int n, const std::string& head)>;
  explicit ScriptedServer(Respond respond) : respond_(std::move(respond)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~ScriptedServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL(std::string_view path = "/config") const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int Requests() const { return count_; }
  std::string Head(size_t i) {
    std::lock_guard lock(mu_);
    return i < heads_.size() ? heads_[i] : std::string();
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) break;
      // Each connection apart, so that a slow answer holds up no other.
      workers_.emplace_back([this, c] { Serve(c); });
    }
    for (std::thread& t : workers_) t.join();
  }
  void Serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      head.append(buf, static_cast<size_t>(n));
    }
    const int n = ++count_;
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    const std::string out = respond_(n, head);
    size_t off = 0;
    while (off < out.size()) {
      ssize_t w = ::write(c, out.data() + off, out.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    ::close(c);
  }

  Respond respond_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> workers_;
  std::atomic<bool> stop_{false};
  std::atomic<int> count_{0};
  std::mutex mu_;
  std::vector<std::string> heads_;
};

std::string Reply(int status, std::string_view body, std::string_view content_type = {}) {
  std::string ct = content_type.empty() ? "" : fmt::format("Content-Type: {}\r\n", content_type);
  return fmt::format("HTTP/1.1 {} X\r\n{}Content-Length: {}\r\nConnection: close\r\n\r\n{}", status, ct, body.size(),
                     body);
}

// Wraps the body in a JSON list, so that the test tells which way it went.
class WrapAdapter final : public Adapter {
 public:
  AdaptResult Adapt(std::string_view body, AdapterOptions*) override {
    AdaptResult r;
    r.json = fmt::format("[\"{}\"]", body);
    return r;
  }
};

class HTTPLoaderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static std::once_flag once;
    std::call_once(once, [] {
      Register();
      RegisterAdapter("loadertest", std::make_shared<WrapAdapter>());
    });
  }

  // The loader decoded from `json` through its module ID.
  static std::shared_ptr<ConfigLoader> Loader(const std::string& json) {
    Context ctx;
    auto l = ctx.LoadModuleByIDAs<ConfigLoader>("orvak.config_loaders.http", json);
    EXPECT_TRUE(l) << (l ? "" : l.error().message());
    return l ? *l : nullptr;
  }
};

TEST_F(HTTPLoaderTest, StatusesAndRetries) {
  struct Case {
    std::string name;
    int failures;  // 503 answers before a 200
    int first_status;
    std::string want_error;  // empty: the config
    int want_requests;
    bool slow;  // pauses between attempts
  } cases[] = {
      {"success at once", 0, 200, "", 1, false},
      {"10th attempt", 9, 503, "", 10, true},
      {"always 503", 100, 503, "bad response status code from http loader url: 503", 10, true},
      {"404 not retried", 0, 404, "server responded with HTTP 404", 1, false},
      {"302 is final", 0, 302, "", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer srv([&](int n, const std::string&) {
      if (n <= c.failures) return Reply(c.first_status, "no");
      if (c.first_status != 503 && n == 1) return Reply(c.first_status, R"({"a":1})");
      return Reply(200, R"({"a":1})");
    });
    auto loader = Loader(fmt::format(R"({{"url":"{}"}})", srv.URL()));
    Context ctx;
    const auto start = std::chrono::steady_clock::now();
    auto got = loader->LoadConfig(ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(**got, R"({"a":1})");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want_error);
    }
    EXPECT_EQ(srv.Requests(), c.want_requests);
    if (c.slow) {
      EXPECT_GE(took, 4500ms);
    } else {
      EXPECT_LT(took, 2s);  // no pause: the requests are counted above
    }
  }
}

TEST_F(HTTPLoaderTest, UnreachableServerIsRetriedAndCancellationEndsTheWait) {
  int port;
  {
    ScriptedServer gone([](int, const std::string&) { return std::string(); });
    port = std::stoi(gone.URL().substr(17));
  }
  auto loader = Loader(fmt::format(R"({{"url":"http://127.0.0.1:{}/"}})", port));
  auto [ctx, cancel] = NewContextWithCause(Context());
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(1200ms);
    cancel(Error());
  });
  const auto start = std::chrono::steady_clock::now();
  auto got = loader->LoadConfig(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().Is(kCanceled)) << got.error().message();
  EXPECT_GE(took, 1000ms);
  EXPECT_LT(took, 4000ms);  // ten attempts take 4.5 s
}

TEST_F(HTTPLoaderTest, TransportErrorAfterTenAttempts) {
  int port;
  {
    ScriptedServer gone([](int, const std::string&) { return std::string(); });
    port = std::stoi(gone.URL().substr(17));
  }
  auto loader = Loader(fmt::format(R"({{"url":"http://127.0.0.1:{}/"}})", port));
  Context ctx;
  auto got = loader->LoadConfig(ctx);
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("problem calling http loader url: "));
}

TEST_F(HTTPLoaderTest, TimeoutEndsAnAttemptAndTheNextOneSucceeds) {
  ScriptedServer srv([](int n, const std::string&) {
    if (n == 1) std::this_thread::sleep_for(5s);
    return Reply(200, "{}");
  });
  auto loader = Loader(fmt::format(R"({{"url":"{}","timeout":"200ms"}})", srv.URL()));
  Context ctx;
  const auto start = std::chrono::steady_clock::now();
  auto got = loader->LoadConfig(ctx);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(**got, "{}");
  EXPECT_EQ(srv.Requests(), 2);
  EXPECT_LT(took, 4s);
}

TEST_F(HTTPLoaderTest, ContentTypeAndAdapter) {
  struct Case {
    std::string adapter;
    std::string content_type;
    std::string want;  // the JSON, or the error text
    bool error;
  } cases[] = {
      {"", "", R"(x)", false},
      {"", "application/json", R"(x)", false},
      {"", "application/json; charset=utf-8", R"(x)", false},
      {"", "text/loadertest; charset=utf-8", R"(["x"])", false},
      {"loadertest", "application/json", R"(["x"])", false},
      {"loadertest", "", R"(["x"])", false},
      {"", "text/html", "unrecognized config adapter 'html'", true},
      {"", "text", "malformed Content-Type", true},
      {"", "text/plain; =", "invalid Content-Type: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.adapter + " | " + c.content_type);
    ScriptedServer srv([&](int, const std::string&) { return Reply(200, "x", c.content_type); });
    std::string json = fmt::format(R"({{"url":"{}")", srv.URL());
    if (!c.adapter.empty()) json += fmt::format(R"(,"adapter":"{}")", c.adapter);
    auto loader = Loader(json + "}");
    Context ctx;
    auto got = loader->LoadConfig(ctx);
    if (c.error) {
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(**got, c.want);
    }
  }
}

TEST_F(HTTPLoaderTest, MethodAndHeadersWithPlaceholders) {
  ::setenv("LOADER_TEST_VALUE", "from-env", 1);
  ::setenv("LOADER_TEST_PUT", "PUT", 1);
  ::unsetenv("LOADER_METHOD");
  struct Case {
    std::string method;
    std::string want_line;
  } cases[] = {
      {"", "GET /config HTTP/1.1"},
      {"{env.LOADER_METHOD}", "GET /config HTTP/1.1"},
      {"{env.LOADER_TEST_PUT}", "PUT /config HTTP/1.1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    ScriptedServer srv([](int, const std::string&) { return Reply(200, "{}"); });
    auto loader = Loader(fmt::format(R"({{"url":"{}","method":"{}","header":{{
        "x-value":["{{env.LOADER_TEST_VALUE}}","{{unknown.thing}}"],
        "x-{{unknown.thing}}name":["a"],
        "X-Name":["b"]}}}})",
                                     srv.URL(), c.method));
    Context ctx;
    auto got = loader->LoadConfig(ctx);
    ASSERT_TRUE(got) << got.error().message();
    const std::string head = srv.Head(0);
    EXPECT_TRUE(head.starts_with(c.want_line + "\r\n")) << head;
    EXPECT_THAT(head, HasSubstr("\r\nX-Value: from-env\r\nX-Value: {unknown.thing}\r\n"));
    // Both names come to X-Name: their values add up.
    EXPECT_THAT(head, HasSubstr("\r\nX-Name: b\r\n"));
    EXPECT_THAT(head, HasSubstr("\r\nX-Name: a\r\n"));
  }
}

TEST_F(HTTPLoaderTest, BadRequestAndTLSSetupFailOnce) {
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {R"({"url":"http://127.0.0.1:1/","method":"BAD METHOD"})", "invalid method"},
      {R"({"url":"::nope"})", ""},
      {R"({"url":"https://127.0.0.1:1/","tls":{"use_server_identity":true}})",
       "getting server identity credentials: no server identity configured"},
      {R"({"url":"https://127.0.0.1:1/","tls":{"root_ca_pem_files":["/nonexistent/ca.pem"]}})",
       "failed reading ca cert: "},
      {R"({"url":"https://127.0.0.1:1/","tls":{"client_certificate_file":"/nonexistent/c.pem",
          "client_certificate_key_file":"/nonexistent/k.pem"}})",
       "/nonexistent/c.pem"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto loader = Loader(c.json);
    Context ctx;
    const auto start = std::chrono::steady_clock::now();
    auto got = loader->LoadConfig(ctx);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
    EXPECT_THAT(got.error().message(), ::testing::Not(HasSubstr("problem calling")));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);  // no retries
  }
}

TEST_F(HTTPLoaderTest, DecodesEveryField) {
  const std::string in =
      R"({"adapter":"orvakfile","header":{"A":["1"]},"method":"POST","timeout":1000000000,)"
      R"("tls":{"root_ca_pem_files":["r.pem"],"use_server_identity":true},"url":"http://h/"})";
  HTTPLoader l;
  auto v = json::Parse(in);
  ASSERT_TRUE(v);
  ASSERT_FALSE(json::Decode(*v, l));
  EXPECT_EQ(l.timeout.Nanoseconds(), 1'000'000'000);
  ASSERT_TRUE(l.tls);
  EXPECT_TRUE(l.tls->use_server_identity);
  EXPECT_EQ(l.header.at("A"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace orvak::orvakconfig
