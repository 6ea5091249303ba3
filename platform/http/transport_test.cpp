#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/client.h"
#include "platform/http/harness_test.h"

namespace orvak::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// A TCP listener on loopback whose connections a function of the test
// serves, each on a thread of its own.
class ScriptServer {
 public:
  using Serve = std::function<void(int fd)>;
  explicit ScriptServer(Serve serve, int backlog = 16) : serve_(std::move(serve)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    ::listen(fd_, backlog);
    socklen_t len = sizeof sin;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sin), &len);
    port_ = ntohs(sin.sin_port);
    if (serve_) accepter_ = std::thread([this] { Accept(); });
  }
  ~ScriptServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (accepter_.joinable()) accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  int accepted() const { return accepted_; }

  // Reads one request head; false when the peer closed first.
  static bool ReadHead(int fd, std::string* head = nullptr) {
    std::string in;
    char c;
    while (!in.ends_with("\r\n\r\n")) {
      if (::recv(fd, &c, 1, 0) != 1) return false;
      in.push_back(c);
    }
    if (head) *head = in;
    return true;
  }
  static void Send(int fd, std::string_view data) { ::send(fd, data.data(), data.size(), MSG_NOSIGNAL); }

 private:
  void Accept() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0 || stop_) {
        if (c >= 0) ::close(c);
        return;
      }
      ++accepted_;
      conns_.emplace_back([this, c] {
        serve_(c);
        ::close(c);
      });
    }
  }
  Serve serve_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread accepter_;
  std::vector<std::thread> conns_;
};

class TransportTest : public ::testing::Test {
 protected:
  // Runs `t` to its end on the test's worker (whose idle-connection timers
  // keep it busy, as a real worker is).
  template <class T>
  T RunTask(Task<T> t) {
    std::optional<T> out;
    auto run = [&]() -> Task<void> { out.emplace(co_await std::move(t)); };
    boost::asio::co_spawn(ctx_, run(), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
    ctx_.restart();
    while (!out) ctx_.run_one();
    return std::move(*out);
  }

  struct Got {
    Error err;
    int status = 0;
    Header header;
    Header trailer;
    std::string body;
  };

  // One request, its body read whole.
  Got Fetch(Transport& t, ClientRequest req) {
    return RunTask([&]() -> Task<Got> {
      Got g;
      auto r = co_await t.RoundTrip(req);
      if (!r) {
        g.err = r.error();
        co_return g;
      }
      g.status = r->status_code;
      g.header = r->header;
      auto body = co_await ReadAll(*r->body);
      if (!body) {
        g.err = body.error();
        co_return g;
      }
      g.body = *body;
      g.trailer = *r->trailer;
      co_return g;
    }());
  }
  Got Get(Transport& t, std::string url, std::string method = "GET") {
    ClientRequest req;
    req.method = std::move(method);
    req.url = std::move(url);
    return Fetch(t, std::move(req));
  }

  boost::asio::io_context ctx_{1};
};

// nginx on loopback, started and stopped by the test.
class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  Nginx() {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvak-nginx-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_ / "tmp");
    {
      ScriptServer probe(nullptr);  // a free port, released again
      port_ = static_cast<uint16_t>(std::stoi(probe.Url("").substr(17)));
    }
    std::ofstream(dir_ / "nginx.conf") << fmt::format(R"(daemon off;
worker_processes 1;
pid {0}/nginx.pid;
error_log {0}/error.log;
events {{ worker_connections 64; }}
http {{
  access_log off;
  client_body_temp_path {0}/tmp/body;
  proxy_temp_path {0}/tmp/proxy;
  fastcgi_temp_path {0}/tmp/fastcgi;
  keepalive_timeout 1s;
  server {{
    listen 127.0.0.1:{1};
    location / {{
      add_header X-Conn-Req $connection_requests always;
      return 200 "requests $connection_requests\n";
    }}
    location /none {{ return 204; }}
  }}
}}
)",
                                                      dir_.string(), port_);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::execl(kBinary, kBinary, "-p", dir_.c_str(), "-c", (dir_ / "nginx.conf").c_str(), nullptr);
      ::_exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      if (auto c = testing::RawConn::Tcp(port_)) return;
      ::usleep(20000);
    }
    ADD_FAILURE() << "nginx did not start";
  }
  ~Nginx() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }
  std::string Url(std::string_view path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

TEST_F(TransportTest, ReusesConnectionsToNginxAndRecoversFromItsIdleClose) {
  if (::access(Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx;
  Transport t;
  for (int i = 1; i <= 3; ++i) {
    auto g = Get(t, nginx.Url("/"));
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header.Get("X-Conn-Req"), std::to_string(i));
    EXPECT_EQ(g.body, fmt::format("requests {}\n", i));
  }
  // HEAD and 204 carry no body, and leave the connection fit for more.
  auto g = Get(t, nginx.Url("/"), "HEAD");
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.body, "");
  EXPECT_EQ(g.header.Get("X-Conn-Req"), "4");
  g = Get(t, nginx.Url("/none"));
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.status, 204);
  g = Get(t, nginx.Url("/"));
  EXPECT_EQ(g.header.Get("X-Conn-Req"), "6");
  EXPECT_EQ(RunTask([&]() -> Task<size_t> { co_return t.IdleConnections(); }()), 1u);

  // nginx closes the idle connection after a second: the next request
  // notices and goes out on a fresh one.
  std::this_thread::sleep_for(1500ms);
  g = Get(t, nginx.Url("/"));
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.header.Get("X-Conn-Req"), "1");

  // With keep-alive off each request has a connection of its own.
  TransportOptions o;
  o.disable_keep_alives = true;
  Transport once(o);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(once, nginx.Url("/")).header.Get("X-Conn-Req"), "1");
}

TEST_F(TransportTest, HonoursEveryTimeout) {
  // Accepts and never answers.
  ScriptServer silent([](int fd) {
    ScriptServer::ReadHead(fd);
    char c;
    ::recv(fd, &c, 1, 0);  // until the client gives up
  });
  // Answers, then trickles the body a byte at a time.
  ScriptServer trickle([](int fd) {
    ScriptServer::ReadHead(fd);
    ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n");
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(50ms);
      if (::send(fd, "x", 1, MSG_NOSIGNAL) != 1) return;
    }
  });
  // Never accepts: its queue is full.
  ScriptServer hole(nullptr, 0);
  std::vector<std::unique_ptr<testing::RawConn>> fillers;
  uint16_t hole_port = static_cast<uint16_t>(std::stoi(hole.Url("").substr(17)));
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(hole_port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    std::this_thread::sleep_for(50ms);
  }

  struct Case {
    const char* name;
    std::string url;
    std::function<void(TransportOptions&)> set;
    std::string want;
  } cases[] = {
      {"header", silent.Url("/"), [](TransportOptions& o) { o.response_header_timeout = 200ms; },
       "timeout awaiting response headers"},
      {"overall while waiting", silent.Url("/"), [](TransportOptions& o) { o.timeout = 200ms; }, "timeout after 200ms"},
      {"overall while the body trickles", trickle.Url("/"), [](TransportOptions& o) { o.timeout = 300ms; },
       "timeout after 300ms"},
      {"connect", hole.Url("/"), [](TransportOptions& o) { o.dial.timeout = 200ms; }, "i/o timeout"},
      {"connect within overall", hole.Url("/"), [](TransportOptions& o) { o.timeout = 200ms; }, "timeout after 200ms"},
  };
  for (const auto& c : cases) {
    TransportOptions o;
    c.set(o);
    Transport t(o);
    auto start = Clock::now();
    auto g = Get(t, c.url);
    auto took = Clock::now() - start;
    ASSERT_TRUE(g.err) << c.name;
    EXPECT_THAT(g.err.message(), HasSubstr(c.want)) << c.name;
    EXPECT_TRUE(g.err.Is(kTimeout)) << c.name << ": " << g.err;
    EXPECT_GE(took, 190ms) << c.name;
    EXPECT_LT(took, 1500ms) << c.name;
  }
}

TEST_F(TransportTest, ReadsEveryFraming) {
  std::atomic<int> informational{0};
  ScriptServer s([](int fd) {
    std::string head;
    while (ScriptServer::ReadHead(fd, &head)) {
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      if (target == "/length") {
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello");
      } else if (target == "/chunked") {
        ScriptServer::Send(fd,
                           "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-Sum\r\n\r\n"
                           "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nX-Sum: 7\r\n\r\n");
      } else if (target == "/interim") {
        ScriptServer::Send(fd,
                           "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\n"
                           "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      } else if (target == "/head") {
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
      } else if (target == "/close") {
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nuntil end");
        return;
      } else if (target == "/big") {
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n01234567890123456789");
      } else if (target == "/bad") {
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!");
        return;
      } else if (target == "/cut") {
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nhel");
        return;
      }
    }
  });
  TransportOptions o;
  o.max_response_body_bytes = 10;
  o.on_informational = [&](int code, const Header& h) {
    EXPECT_EQ(code, 103);
    EXPECT_EQ(h.Get("Link"), "</a.css>");
    ++informational;
  };
  Transport t(o);
  struct Case {
    std::string method, path, body, trailer, error;
  } cases[] = {
      {"GET", "/length", "hello", "", ""},
      {"GET", "/chunked", "abcdefg", "7", ""},
      {"GET", "/interim", "ok", "", ""},
      {"HEAD", "/head", "", "", ""},
      {"GET", "/length", "hello", "", ""},
      {"GET", "/close", "until end", "", ""},
      {"GET", "/big", "", "", "body too large"},
      {"GET", "/bad", "", "", "malformed HTTP response"},
      {"GET", "/cut", "", "", "connection closed in the middle of a response"},
  };
  for (const auto& c : cases) {
    auto g = Get(t, s.Url(c.path), c.method);
    if (!c.error.empty()) {
      ASSERT_TRUE(g.err) << c.path;
      EXPECT_THAT(g.err.message(), HasSubstr(c.error)) << c.path;
      continue;
    }
    ASSERT_FALSE(g.err) << c.path << ": " << g.err;
    EXPECT_EQ(g.body, c.body) << c.path;
    EXPECT_EQ(g.trailer.Get("X-Sum"), c.trailer) << c.path;
  }
  EXPECT_EQ(informational, 1);
  // Everything up to /close went over one connection; each failure after
  // it spent one.
  EXPECT_EQ(s.accepted(), 4);
}

TEST_F(TransportTest, RetriesOnceOnAFreshConnectionWhenAReusedOneFails) {
  // Each connection answers one request and then, without a word, drops the
  // next one: a reused connection the peer closed as the request went out.
  std::atomic<int> heads{0};
  ScriptServer s([&](int fd) {
    std::string head;
    if (!ScriptServer::ReadHead(fd, &head)) return;
    ++heads;
    ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    if (ScriptServer::ReadHead(fd)) ++heads;
  });
  Transport t;
  // The stale check cannot see this close coming: the request is written
  // before the peer drops it.
  struct Case {
    std::string method, body;
    bool ok;
  } cases[] = {
      {"GET", "", true},
      {"POST", "", true},          // no body was sent: safe to repeat
      {"POST", "payload", false},  // might have been acted on
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(Get(t, s.Url("/")).err);  // leaves an idle connection
    ClientRequest req;
    req.method = c.method;
    req.url = s.Url("/");
    req.body = c.body;
    auto g = Fetch(t, req);
    EXPECT_EQ(!g.err, c.ok) << c.method << " " << c.body << ": " << g.err;
    if (c.ok) EXPECT_EQ(g.body, "ok");
  }
}

TEST_F(TransportTest, StreamsRequestBodiesAndFailsHttpsWithoutTls) {
  ScriptServer s([](int fd) {
    std::string head;
    if (!ScriptServer::ReadHead(fd, &head)) return;
    // Reads the chunked body to its last chunk and echoes the head's framing.
    std::string in;
    char c;
    while (!in.ends_with("0\r\n\r\n") && ::recv(fd, &c, 1, 0) == 1) in.push_back(c);
    std::string reply = (head.find("Transfer-Encoding: chunked\r\n") != std::string::npos ? "chunked:" : "plain:") + in;
    ScriptServer::Send(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", reply.size(), reply));
  });
  Transport t;
  ClientRequest req;
  req.method = "POST";
  req.url = s.Url("/");
  req.body_source = StringBody("streamed");
  auto g = Fetch(t, req);
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.body, "chunked:8\r\nstreamed\r\n0\r\n\r\n");

  req.url = "https://127.0.0.1:1/";
  g = Fetch(t, req);
  ASSERT_TRUE(g.err);
  EXPECT_THAT(g.err.message(), HasSubstr("https is not available"));
}

}  // namespace
}  // namespace orvak::http
