#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <any>
#include <atomic>
#include <cstring>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <openssl/ssl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "platform/base/base64.h"
#include "platform/http/client.h"
#include "platform/http/upgraded_body.h"
#include "platform/http/harness_test.h"
#include "platform/net/tls_conn.h"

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

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A CA made for this run and a server certificate it signed for localhost
// and 127.0.0.1; a second CA signed nothing. Clients are given them: the
// system's trust store is never touched.
struct TestPki {
  std::filesystem::path dir;
  std::string ca_file, ca_pem, other_ca_pem;
  std::string cert_file, key_file, cert_pem, key_pem;
};

const TestPki& Pki() {
  static const TestPki pki = [] {
    TestPki p;
    p.dir = std::filesystem::temp_directory_path() / fmt::format("orvak-client-pki-{}", ::getpid());
    std::filesystem::create_directories(p.dir);
    const std::string d = p.dir.string();
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::ofstream(p.dir / "ext.cnf") << "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    for (const std::string& cmd : {
             fmt::format("openssl req -x509 {0} -days 2 -subj /CN=orvak-test-ca -keyout {1}/ca.key -out {1}/ca.pem", ec, d),
             fmt::format("openssl req -x509 {0} -days 2 -subj /CN=orvak-other-ca -keyout {1}/other.key -out {1}/other.pem",
                         ec, d),
             fmt::format("openssl req {0} -subj /CN=localhost -keyout {1}/key.pem -out {1}/req.csr", ec, d),
             fmt::format("openssl x509 -req -in {0}/req.csr -CA {0}/ca.pem -CAkey {0}/ca.key -CAcreateserial -days 2 "
                         "-extfile {0}/ext.cnf -out {0}/cert.pem",
                         d),
         }) {
      auto out = testing::Run(cmd);
      EXPECT_EQ(out.exit_code, 0) << cmd << "\n" << out.output;
    }
    p.ca_file = d + "/ca.pem";
    p.ca_pem = ReadFile(p.ca_file);
    p.other_ca_pem = ReadFile(p.dir / "other.pem");
    p.cert_file = d + "/cert.pem";
    p.key_file = d + "/key.pem";
    p.cert_pem = ReadFile(p.cert_file);
    p.key_pem = ReadFile(p.key_file);
    return p;
  }();
  return pki;
}

class PkiEnvironment : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(std::filesystem::temp_directory_path() / fmt::format("orvak-client-pki-{}", ::getpid()),
                                ignored);
  }
};
const auto* const kPkiEnvironment = ::testing::AddGlobalTestEnvironment(new PkiEnvironment);

// nginx on loopback, started and stopped by the test: plain HTTP, and with
// `tls` HTTPS on a port of its own with the test CA's certificate.
class Nginx {
 public:
  static constexpr const char* kBinary = "/usr/sbin/nginx";

  explicit Nginx(bool tls = false) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvak-nginx-{}-{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_ / "tmp");
    port_ = static_cast<uint16_t>(testing_env::FreeLoopbackPort());
    tls_port_ = static_cast<uint16_t>(testing_env::FreeLoopbackPort());
    const std::string tls_listen =
        tls ? fmt::format("listen 127.0.0.1:{} ssl;\n    ssl_certificate {};\n    ssl_certificate_key {};", tls_port_,
                          Pki().cert_file, Pki().key_file)
            : "";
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
    {2}
    location / {{
      add_header X-Conn-Req $connection_requests always;
      return 200 "requests $connection_requests\n";
    }}
    location /none {{ return 204; }}
    location /upload {{
      client_max_body_size 1k;
      return 200 "took it\n";
    }}
  }}
}}
)",
                                                      dir_.string(), port_, tls_listen);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // not left behind by a test that crashed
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
  std::string TlsUrl(std::string_view path, std::string_view host = "127.0.0.1") const {
    return fmt::format("https://{}:{}{}", host, tls_port_, path);
  }
  uint16_t tls_port() const { return tls_port_; }

 private:
  static inline int counter_ = 0;
  std::filesystem::path dir_;
  uint16_t port_ = 0;
  uint16_t tls_port_ = 0;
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
  // notices and goes out on a fresh one. Slack for a busy machine.
  std::this_thread::sleep_for(3s);
  g = Get(t, nginx.Url("/"));
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.header.Get("X-Conn-Req"), "1");

  // With keep-alive off each request has a connection of its own.
  TransportOptions o;
  o.disable_keep_alives = true;
  Transport once(o);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(Get(once, nginx.Url("/")).header.Get("X-Conn-Req"), "1");
}

// Dials with `dialer`: a coroutine of its own, so that the address it was
// given lives as long as the dial.
Task<Result<std::unique_ptr<net::Conn>>> DialWith(std::shared_ptr<net::Dialer> dialer, std::string network,
                                                  std::string address, Deadline deadline) {
  co_return co_await dialer->Dial(network, address, deadline);
}

// Connections made for a request's own dialer, pool key or proxy choice
// serve only requests that make the same choices.
TEST_F(TransportTest, PerRequestChoicesPoolApart) {
  if (::access(Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx;
  Transport t;
  int dials = 0;
  auto dialer = std::make_shared<net::Dialer>();
  DialFunc counting = [&dials, dialer](std::string network, std::string address, Deadline deadline) {
    ++dials;
    return DialWith(dialer, std::move(network), std::move(address), deadline);
  };
  const struct {
    std::string pool_key;
    std::optional<std::string> proxy;
    std::string conn_req;
  } steps[] = {
      {"client-a", std::nullopt, "1"}, {"client-a", std::nullopt, "2"}, {"client-b", std::nullopt, "1"},
      {"client-a", std::nullopt, "3"}, {"", std::string(), "1"},        {"", std::nullopt, "1"},
      {"", std::string(), "2"},
  };
  for (const auto& s : steps) {
    ClientRequest req;
    req.url = nginx.Url("/");
    req.pool_key = s.pool_key;
    req.proxy = s.proxy;
    if (!s.pool_key.empty()) req.dial_func = counting;
    auto g = Fetch(t, req);
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.header.Get("X-Conn-Req"), s.conn_req) << s.pool_key << (s.proxy ? " direct" : "");
  }
  EXPECT_EQ(dials, 2) << "the request's dialer makes its connections";
  ClientRequest bad;
  bad.url = nginx.Url("/");
  bad.proxy = "ftp://proxy:21";
  EXPECT_THAT(Fetch(t, bad).err.message(), HasSubstr("invalid proxy address"));
}

// HTTP/2 with prior knowledge against this layer's own server: one
// connection carries concurrent requests, streamed request bodies arrive
// whole, trailers come after the body, and a slow head times out alone.
TEST_F(TransportTest, H2cPriorKnowledge) {
  ServerOptions so;
  so.protocols.h1 = false;
  so.protocols.h2c = true;
  so.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/slow") co_await testing::Sleep(1s);
    auto body = co_await ReadAll(*r.body);
    if (!body) co_return body.error();
    w.Header().Set("X-Proto", r.proto);
    w.Header().Set("X-Remote", r.remote_addr);
    w.Header().Set("Trailer", "X-Size");
    if (Error err = co_await w.Write(r.method + " " + *body)) co_return err;
    w.Header().Set("X-Size", std::to_string(body->size()));
    co_return Error();
  });
  testing::TestServer ts(std::move(so));
  TransportOptions o;
  o.h2c = true;
  o.response_header_timeout = 300ms;
  Transport t(o);

  const std::string big(200000, 'b');
  ClientRequest post;
  post.method = "POST";
  post.url = ts.Url("/post");
  post.body_source = StringBody(big);
  post.content_length = static_cast<int64_t>(big.size());
  auto g = Fetch(t, post);
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.header.Get("X-Proto"), "HTTP/2.0");
  EXPECT_EQ(g.body, "POST " + big);
  EXPECT_EQ(g.trailer.Get("X-Size"), std::to_string(big.size()));

  // Five at once, and the slow one on its own time.
  auto results = RunTask([&]() -> Task<std::vector<std::string>> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto one = [&](std::string path) -> Task<std::string> {
      ClientRequest req;
      req.url = ts.Url(path);
      auto r = co_await t.RoundTrip(req);
      if (!r) co_return "error: " + r.error().message();
      auto b = co_await ReadAll(*r->body);
      co_return std::string(r->header.Get("X-Remote")) + " " + (b ? *b : b.error().message());
    };
    auto [a, b, c, d, e] = co_await (one("/1") && one("/2") && one("/3") && one("/4") && one("/slow"));
    co_return std::vector<std::string>{a, b, c, d, e};
  }());
  const std::string remote = results[0].substr(0, results[0].find(' '));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(results[i], remote + " GET ") << i;
  EXPECT_THAT(results[4], HasSubstr("timeout awaiting response headers"));
  EXPECT_EQ(Get(t, ts.Url("/again")).body, "GET ") << "the session outlives a stream's timeout";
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
  auto https = [](const ScriptServer& s) { return "https" + s.Url("/").substr(4); };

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
      // The silent peer never answers a ClientHello either.
      {"tls handshake within the dial's", https(silent), [](TransportOptions& o) { o.dial.timeout = 200ms; },
       "tls: handshake: i/o timeout"},
      {"tls handshake within overall", https(silent), [](TransportOptions& o) { o.timeout = 200ms; },
       "timeout after 200ms"},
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
    // Far below any default that would otherwise end it.
    EXPECT_LT(took, 10s) << c.name;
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

  // A request's own callback is called in the place of the transport's.
  ClientRequest req;
  req.url = s.Url("/interim");
  std::vector<std::string> links;
  req.on_informational = [&](int code, const Header& h) { links.push_back(fmt::format("{} {}", code, h.Get("Link"))); };
  auto g = Fetch(t, std::move(req));
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(links, std::vector<std::string>{"103 </a.css>"});
  EXPECT_EQ(informational, 1);
}

// A 101 response's body is the connection: the bytes the server sent right
// behind the head are read first, writes reach the server, and the
// connection is never pooled.
TEST_F(TransportTest, SwitchingProtocolsHandsOverTheConnection) {
  std::string heard;
  ScriptServer s([&](int fd) {
    if (!ScriptServer::ReadHead(fd)) return;
    ScriptServer::Send(fd, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nfirst");
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) heard.assign(buf, static_cast<size_t>(n));
    ScriptServer::Send(fd, "second");
  });
  Transport t;
  ClientRequest req;
  req.url = s.Url("/ws");
  req.header.Set("Connection", "Upgrade");
  req.header.Set("Upgrade", "echo");
  auto got = RunTask([&]() -> Task<std::string> {
    auto r = co_await t.RoundTrip(req);
    if (!r) co_return "error: " + r.error().message();
    auto* up = dynamic_cast<UpgradedBody*>(r->body.get());
    if (r->status_code != 101 || !up) co_return "not upgraded";
    std::string out;
    char buf[64];
    auto n = co_await up->Read(buf);
    if (n) out.append(buf, *n);
    if (Error err = co_await up->Write("ping")) co_return "write: " + err.message();
    while (out.size() < 11) {
      n = co_await up->Read(buf);
      if (!n) break;
      out.append(buf, *n);
    }
    (void)up->Close();
    co_return out;
  }());
  EXPECT_EQ(got, "firstsecond");
  EXPECT_EQ(heard, "ping");
  EXPECT_EQ(t.IdleConnections(), 0u);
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
  // The same with a cancel signal that never fires (a client that stays).
  async::CancelSignal staying;
  for (async::CancelSignal* cancel : {static_cast<async::CancelSignal*>(nullptr), &staying}) {
    for (const auto& c : cases) {
      ASSERT_FALSE(Get(t, s.Url("/")).err);  // leaves an idle connection
      const int before = s.accepted();
      ClientRequest req;
      req.method = c.method;
      req.url = s.Url("/");
      req.body = c.body;
      req.cancel = cancel;
      auto g = Fetch(t, req);
      EXPECT_EQ(!g.err, c.ok) << c.method << " " << c.body << ": " << g.err;
      if (c.ok) EXPECT_EQ(g.body, "ok");
      EXPECT_EQ(s.accepted() - before, c.ok ? 1 : 0) << c.method << " " << c.body;
    }
  }
}

TEST_F(TransportTest, AnIdleConnectionThePeerClosedIsNotReused) {
  // Each connection answers one request, reading its body, and is then
  // closed by the peer while it sits idle: a request that may not be
  // repeated must go out on a fresh connection, not fail on that one.
  ScriptServer s([](int fd) {
    std::string head;
    if (!ScriptServer::ReadHead(fd, &head)) return;
    if (const size_t at = head.find("Content-Length: "); at != std::string::npos) {
      size_t left = std::stoul(head.substr(at + 16));
      char c;
      while (left > 0 && ::recv(fd, &c, 1, 0) == 1) --left;
    }
    ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  Transport t;
  ASSERT_FALSE(Get(t, s.Url("/")).err);
  EXPECT_EQ(RunTask([&]() -> Task<size_t> { co_return t.IdleConnections(); }()), 1u);
  // Longer than any idle time that skips the look; more only adds to it.
  std::this_thread::sleep_for(100ms);
  ClientRequest req;
  req.method = "POST";
  req.url = s.Url("/");
  req.body = "payload";
  auto g = Fetch(t, req);
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.body, "ok");
  EXPECT_EQ(s.accepted(), 2);
}

TEST_F(TransportTest, StreamsRequestBodies) {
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
}

TEST_F(TransportTest, FetchesOverHttpsFromNginxReusingAndRecoveringConnections) {
  if (::access(Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx(true);
  TransportOptions o;
  o.tls.ca_file = Pki().ca_file;
  Transport t(o);
  for (int i = 1; i <= 3; ++i) {
    auto g = Get(t, nginx.TlsUrl("/"));
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.header.Get("X-Conn-Req"), std::to_string(i));
    EXPECT_EQ(g.body, fmt::format("requests {}\n", i));
  }
  EXPECT_EQ(RunTask([&]() -> Task<size_t> { co_return t.IdleConnections(); }()), 1u);
  // nginx ends the idle TLS connection after a second (close_notify, then
  // FIN): the next request notices and goes out on a fresh one, no error.
  std::this_thread::sleep_for(3s);
  auto g = Get(t, nginx.TlsUrl("/"));
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(g.header.Get("X-Conn-Req"), "1");
  g = Get(t, nginx.TlsUrl("/"));
  EXPECT_EQ(g.header.Get("X-Conn-Req"), "2");
}

// A TLS server on a thread that answers each request, then does `after` on
// the idle connection.
void ServeTls(int fd, const net::SslCtx& ctx, const std::function<void(SSL*)>& after) {
  // OpenSSL writes to the socket with write(): a client gone must not end
  // the test process.
  static const bool no_sigpipe = ::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
  (void)no_sigpipe;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  SSL_set_fd(ssl.get(), fd);
  if (SSL_accept(ssl.get()) != 1) return;
  for (;;) {
    std::string in;
    char c;
    while (!in.ends_with("\r\n\r\n")) {
      if (SSL_read(ssl.get(), &c, 1) != 1) return;
      in.push_back(c);
    }
    const std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";
    if (SSL_write(ssl.get(), reply.data(), static_cast<int>(reply.size())) <= 0) return;
    std::this_thread::sleep_for(50ms);
    after(ssl.get());
  }
}

TEST_F(TransportTest, VerifiesHttpsPeersAndSkipsOnlyWhenAsked) {
  if (::access(Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx(true);
  struct Case {
    const char* name;
    std::string url;
    std::function<void(ClientTlsSettings&)> set;
    std::vector<std::string> want;  // in the error; none: a success
  } cases[] = {
      {"test CA file", nginx.TlsUrl("/"), [](ClientTlsSettings& s) { s.ca_file = Pki().ca_file; }, {}},
      {"test CA PEM, by name", nginx.TlsUrl("/", "localhost"), [](ClientTlsSettings& s) { s.ca_pem = Pki().ca_pem; }, {}},
      {"name given in the settings", nginx.TlsUrl("/"),
       [](ClientTlsSettings& s) {
         s.ca_pem = Pki().ca_pem;
         s.server_name = "localhost";
       },
       {}},
      {"wrong name", nginx.TlsUrl("/"),
       [](ClientTlsSettings& s) {
         s.ca_file = Pki().ca_file;
         s.server_name = "other.test";
       },
       {"TLS handshake with other.test: tls: handshake: certificate verify failed", "hostname mismatch"}},
      {"system trust store", nginx.TlsUrl("/"), [](ClientTlsSettings&) {},
       {"tls: handshake: certificate verify failed", "unable to get local issuer certificate"}},
      {"another CA", nginx.TlsUrl("/"), [](ClientTlsSettings& s) { s.ca_pem = Pki().other_ca_pem; },
       {"tls: handshake: certificate verify failed", "unable to get local issuer certificate"}},
      {"skip-verify asked for", nginx.TlsUrl("/"),
       [](ClientTlsSettings& s) {
         s.ca_pem = Pki().other_ca_pem;
         s.server_name = "other.test";
         s.insecure_skip_verify = true;
       },
       {}},
      {"missing CA file", nginx.TlsUrl("/"), [](ClientTlsSettings& s) { s.ca_file = Pki().ca_file + ".missing"; },
       {"tls: CA file " + Pki().ca_file + ".missing"}},
      {"CA PEM with no certificate", nginx.TlsUrl("/"), [](ClientTlsSettings& s) { s.ca_pem = "not a PEM"; },
       {"tls: CA PEM holds no certificate"}},
      {"plain HTTP port", "https" + nginx.Url("/").substr(4), [](ClientTlsSettings& s) { s.ca_file = Pki().ca_file; },
       {"tls: handshake: "}},
  };
  for (const auto& c : cases) {
    TransportOptions o;
    c.set(o.tls);
    Transport t(o);
    auto g = Get(t, c.url);
    if (c.want.empty()) {
      ASSERT_FALSE(g.err) << c.name << ": " << g.err;
      EXPECT_EQ(g.status, 200) << c.name;
      continue;
    }
    ASSERT_TRUE(g.err) << c.name;
    for (const auto& w : c.want) EXPECT_THAT(g.err.message(), HasSubstr(w)) << c.name;
  }

  // A server that picks a protocol offered but not spoken here.
  auto h2 = net::NewServerContext(Pki().cert_pem, Pki().key_pem, {"h2"});
  ASSERT_TRUE(h2) << h2.error();
  ScriptServer s([&](int fd) { ServeTls(fd, *h2, [](SSL*) {}); });
  TransportOptions o;
  o.tls.ca_file = Pki().ca_file;
  o.tls.alpn = {"h2", "http/1.1"};
  Transport t(o);
  auto g = Get(t, "https" + s.Url("/").substr(4));
  ASSERT_TRUE(g.err);
  EXPECT_THAT(g.err.message(), HasSubstr("the server chose protocol \"h2\", not http/1.1"));
}

TEST_F(TransportTest, HttpsConnectionsArePooledByTheirTlsSettings) {
  if (::access(Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx(true);
  // One place dialed, two names verified: each name has connections of its own.
  TransportOptions o;
  o.address = fmt::format("127.0.0.1:{}", nginx.tls_port());
  o.tls.ca_file = Pki().ca_file;
  Transport t(o);
  for (std::string want : {"1", "2"}) {
    for (const char* host : {"localhost", "127.0.0.1"}) {
      auto g = Get(t, nginx.TlsUrl("/", host));
      ASSERT_FALSE(g.err) << host << ": " << g.err;
      EXPECT_EQ(g.header.Get("X-Conn-Req"), want) << host;
    }
  }

  // Settings that differ in any field never share a key, however their
  // texts run together.
  const ClientTlsSettings settings[] = {
      {},
      {.server_name = "a|b"},
      {.server_name = "a", .ca_file = "b"},
      {.server_name = "a", .ca_file = "|b"},
      {.ca_file = "a"},
      {.ca_pem = "a"},
      {.cert_pem = "a"},
      {.insecure_skip_verify = true},
      {.server_name = "insecure"},
      {.alpn = {"http/1.1"}},
      {.alpn = {"http/1.1", "x"}},
      {.alpn = {"http/1.1|x"}},
  };
  for (size_t i = 0; i < std::size(settings); ++i) {
    for (size_t j = i + 1; j < std::size(settings); ++j) {
      EXPECT_NE(settings[i].Key(), settings[j].Key()) << i << " and " << j;
    }
  }
}

TEST_F(TransportTest, ReusesTlsConnectionsOnlyWhilePostHandshakeRecordsLeaveThemFit) {
  struct Case {
    const char* name;
    std::function<void(SSL*)> after;
    int want_connections;
  } cases[] = {
      {"nothing", [](SSL*) {}, 1},
      {"a session ticket",
       [](SSL* ssl) {
         SSL_new_session_ticket(ssl);
         SSL_do_handshake(ssl);
       },
       1},
      {"close_notify, the socket left open", [](SSL* ssl) { SSL_shutdown(ssl); }, 2},
      {"application data nobody asked for", [](SSL* ssl) { SSL_write(ssl, "junk", 4); }, 2},
  };
  auto ctx = net::NewServerContext(Pki().cert_pem, Pki().key_pem);
  ASSERT_TRUE(ctx) << ctx.error();
  for (const auto& c : cases) {
    ScriptServer s([&](int fd) { ServeTls(fd, *ctx, c.after); });
    TransportOptions o;
    o.tls.ca_file = Pki().ca_file;
    Transport t(o);
    const std::string url = "https" + s.Url("/").substr(4);
    for (int i = 0; i < 2; ++i) {
      auto g = Get(t, url);
      ASSERT_FALSE(g.err) << c.name << ": " << g.err;
      EXPECT_EQ(g.body, "ok") << c.name;
      // What the server does after the response has arrived before the next.
      std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(s.accepted(), c.want_connections) << c.name;
  }
}

// Tunnels each CONNECT to loopback and records the request heads.
class ConnectProxy {
 public:
  explicit ConnectProxy(bool refuse = false)
      : server_([this, refuse](int fd) {
          std::string head;
          if (!ScriptServer::ReadHead(fd, &head)) return;
          {
            std::lock_guard lk(mu_);
            heads_.push_back(head);
          }
          // Any host: every origin of the test is on loopback.
          const size_t space = head.find(" HTTP/1.1\r\n"), colon = head.rfind(':', space);
          if (refuse || !head.starts_with("CONNECT ") || space == std::string::npos || colon == std::string::npos) {
            ScriptServer::Send(fd, "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
            return;
          }
          const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
          sockaddr_in sin{};
          sin.sin_family = AF_INET;
          sin.sin_port = htons(static_cast<uint16_t>(std::stoi(head.substr(colon + 1, space - colon - 1))));
          sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(up, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0) {
            ScriptServer::Send(fd, "HTTP/1.1 200 Connection Established\r\n\r\n");
            Pump(fd, up);
          }
          ::close(up);
        }) {}
  std::string Url() const { return server_.Url(""); }
  std::vector<std::string> heads() {
    std::lock_guard lk(mu_);
    return heads_;
  }
  int accepted() const { return server_.accepted(); }

 private:
  static void Pump(int a, int b) {
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    char buf[16384];
    for (;;) {
      if (::poll(fds, 2, 5000) <= 0) return;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        ScriptServer::Send(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(n)));
      }
    }
  }
  std::mutex mu_;
  std::vector<std::string> heads_;
  ScriptServer server_;
};

TEST_F(TransportTest, TunnelsHttpsThroughAProxy) {
  if (::access(Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx(true);
  ConnectProxy proxy;
  TransportOptions o;
  o.proxy = proxy.Url();
  o.tls.ca_file = Pki().ca_file;
  Transport t(o);
  for (std::string want : {"1", "2"}) {
    auto g = Get(t, nginx.TlsUrl("/", "localhost"));
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.header.Get("X-Conn-Req"), want);
  }
  // One tunnel, to the origin, with the name verified end to end.
  EXPECT_EQ(proxy.accepted(), 1);
  ASSERT_EQ(proxy.heads().size(), 1u);
  EXPECT_THAT(proxy.heads()[0], HasSubstr(fmt::format("CONNECT localhost:{} HTTP/1.1\r\n", nginx.tls_port())));

  ConnectProxy refusing(true);
  o.proxy = refusing.Url();
  Transport refused(o);
  auto g = Get(refused, nginx.TlsUrl("/"));
  ASSERT_TRUE(g.err);
  EXPECT_THAT(g.err.message(), HasSubstr("proxy refused CONNECT: 403 Forbidden"));
}

TEST_F(TransportTest, SendsProxyCredentialsFromTheProxyUrlAndNeverShowsThem) {
  // A forward proxy for http:// that answers itself and records the heads.
  std::mutex mu;
  std::vector<std::string> heads;
  ScriptServer proxy([&](int fd) {
    std::string head;
    while (ScriptServer::ReadHead(fd, &head)) {
      {
        std::lock_guard lk(mu);
        heads.push_back(head);
      }
      ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  ConnectProxy tunnel;
  const std::string proxy_hostport = proxy.Url("").substr(7), tunnel_hostport = tunnel.Url().substr(7);
  struct Case {
    const char* name;
    std::string userinfo;
    std::string own_header;  // the request's own Proxy-Authorization
    std::string want;        // the field line the proxy gets; empty: none
  } cases[] = {
      {"name and password", "user:pass@", "", "Proxy-Authorization: Basic dXNlcjpwYXNz\r\n"},
      {"escaped", "us%20er:p%40ss%3A@", "", "Proxy-Authorization: Basic " + Base64Encode("us er:p@ss:") + "\r\n"},
      {"name alone", "user@", "", "Proxy-Authorization: Basic " + Base64Encode("user:") + "\r\n"},
      {"none", "", "", ""},
      {"the request's own wins", "user:pass@", "Basic b3duOm93bg==", "Proxy-Authorization: Basic b3duOm93bg==\r\n"},
  };
  // An origin that drops the tunnel: only the CONNECT head matters here.
  ScriptServer origin([](int) {});
  for (const auto& c : cases) {
    heads.clear();
    TransportOptions o;
    o.proxy = "http://" + c.userinfo + proxy_hostport;
    Transport t(o);
    ClientRequest req;
    req.url = "http://origin.test/p";
    if (!c.own_header.empty()) req.header.Set("Proxy-Authorization", c.own_header);
    auto g = Fetch(t, req);
    ASSERT_FALSE(g.err) << c.name << ": " << g.err;
    std::lock_guard lk(mu);
    ASSERT_EQ(heads.size(), 1u) << c.name;
    EXPECT_THAT(heads[0], HasSubstr("GET http://origin.test/p HTTP/1.1\r\n")) << c.name;
    if (c.want.empty()) {
      EXPECT_THAT(heads[0], ::testing::Not(HasSubstr("Proxy-Authorization"))) << c.name;
    } else {
      EXPECT_THAT(heads[0], HasSubstr(c.want)) << c.name;
    }
    if (!c.own_header.empty()) continue;

    // The CONNECT of an https:// request carries them too.
    const size_t before = tunnel.heads().size();
    o.proxy = "http://" + c.userinfo + tunnel_hostport;
    Transport tunnelled(o);
    g = Get(tunnelled, "https" + origin.Url("/").substr(4));
    ASSERT_TRUE(g.err) << c.name;
    EXPECT_THAT(g.err.message(), ::testing::Not(HasSubstr("pass"))) << c.name;
    auto tunnel_heads = tunnel.heads();
    ASSERT_EQ(tunnel_heads.size(), before + 1) << c.name;
    EXPECT_THAT(tunnel_heads.back(), HasSubstr("CONNECT 127.0.0.1:")) << c.name;
    if (c.want.empty()) {
      EXPECT_THAT(tunnel_heads.back(), ::testing::Not(HasSubstr("Proxy-Authorization"))) << c.name;
    } else {
      EXPECT_THAT(tunnel_heads.back(), HasSubstr(c.want)) << c.name;
    }
  }

  // A proxy address refused for its form keeps its password out of the error.
  for (std::string bad : {"ftp://user:secret@127.0.0.1:1", "http://user:secret@", "user:secret@127.0.0.1:1/x"}) {
    TransportOptions o;
    o.proxy = bad;
    Transport t(o);
    auto g = Get(t, "http://origin.test/");
    ASSERT_TRUE(g.err) << bad;
    EXPECT_THAT(g.err.message(), HasSubstr("invalid proxy address")) << bad;
    EXPECT_THAT(g.err.message(), ::testing::Not(HasSubstr("secret"))) << bad;
  }
}

// Whether the peer sent bytes (not just its end) within `ms`.
bool BytesWithin(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, ms) != 1) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 1;
}

std::string ReadExactly(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out.data() + got, n - got, 0);
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

size_t ContentLengthOf(const std::string& head) {
  const size_t at = head.find("Content-Length: ");
  return at == std::string::npos ? 0 : std::stoul(head.substr(at + 16));
}

TEST_F(TransportTest, ExpectContinueWaitsForTheGoAheadOrTheTimeout) {
  // Each path answers in its own way; the server notes whether the body
  // came before it said anything.
  std::atomic<bool> early{false};
  ScriptServer s([&](int fd) {
    std::string head;
    while (ScriptServer::ReadHead(fd, &head)) {
      const std::string path = head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
      const size_t len = ContentLengthOf(head);
      if (path == "/refuse") {
        ScriptServer::Send(fd, "HTTP/1.1 417 Expectation Failed\r\nContent-Length: 0\r\n\r\n");
        early = BytesWithin(fd, 400);  // the body must never come
        if (early) return;
        continue;
      }
      early = BytesWithin(fd, 150);
      if (path == "/continue") ScriptServer::Send(fd, "HTTP/1.1 100 Continue\r\n\r\n");
      if (path == "/hints") {
        ScriptServer::Send(fd, "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 100 Continue\r\n\r\n");
      }
      const std::string body = ReadExactly(fd, len);
      ScriptServer::Send(fd, fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body));
    }
  });
  struct Case {
    const char* name;
    std::string path;
    bool expect;
    std::chrono::milliseconds timeout;
    std::string body;
    int want_status;
    bool want_early;  // the body came before the server spoke
    std::chrono::milliseconds min_took, max_took;
    int want_connections;  // for this request and one after it
  } cases[] = {
      // The long timeouts sit far above what the quick cases may take on a
      // busy machine, so that taking the go-ahead is told from waiting.
      {"go-ahead", "/continue", true, 6000ms, "payload", 200, false, 140ms, 4000ms, 1},
      {"interim before the go-ahead", "/hints", true, 6000ms, "payload", 200, false, 140ms, 4000ms, 1},
      {"no answer: sent after the timeout", "/silent", true, 300ms, "payload", 200, false, 290ms, 4000ms, 1},
      {"refused: never sent, connection spent", "/refuse", true, 6000ms, "payload", 417, false, 0ms, 4000ms, 2},
      {"no Expect field: sent at once", "/silent", false, 6000ms, "payload", 200, true, 0ms, 4000ms, 1},
      {"no timeout set: sent at once", "/silent", true, 0ms, "payload", 200, true, 0ms, 4000ms, 1},
      {"empty body: nothing to wait for", "/silent", true, 6000ms, "", 200, false, 140ms, 4000ms, 1},
  };
  int informational = 0;
  for (const auto& c : cases) {
    TransportOptions o;
    o.expect_continue_timeout = c.timeout;
    o.on_informational = [&](int, const Header&) { ++informational; };
    Transport t(o);
    ClientRequest req;
    req.method = "PUT";
    req.url = s.Url(c.path);
    req.body = c.body;
    if (c.expect) req.header.Set("Expect", "100-continue");
    const int before = s.accepted();
    const auto start = Clock::now();
    auto g = Fetch(t, req);
    const auto took = Clock::now() - start;
    ASSERT_FALSE(g.err) << c.name << ": " << g.err;
    EXPECT_EQ(g.status, c.want_status) << c.name;
    if (c.want_status == 200) EXPECT_EQ(g.body, c.body) << c.name;
    EXPECT_GE(took, c.min_took) << c.name;
    EXPECT_LT(took, c.max_took) << c.name;
    // The server looks for a body for a while after a refusal.
    if (c.want_status == 417) std::this_thread::sleep_for(500ms);
    EXPECT_EQ(early, c.want_early) << c.name;
    auto next = Get(t, s.Url("/silent"));
    ASSERT_FALSE(next.err) << c.name << ": " << next.err;
    EXPECT_EQ(s.accepted() - before, c.want_connections) << c.name;
  }
  EXPECT_EQ(informational, 1);
}

// Yields `chunk` bytes a read for ever, or fails after `fail_after` reads.
class EndlessBody final : public Body {
 public:
  explicit EndlessBody(int fail_after = -1) : fail_after_(fail_after) {}
  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (fail_after_ >= 0 && reads_ >= fail_after_) co_return Fail(Error::New("the source broke"));
    ++reads_;
    std::memset(buf.data(), 'x', buf.size());
    co_return buf.size();
  }
  int reads() const { return reads_; }

 private:
  int fail_after_;
  int reads_ = 0;
};

TEST_F(TransportTest, AnEarlyAnswerStopsTheRequestBody) {
  // Reads a little of the body, answers, and reads no more: a body that
  // kept coming would fill the socket buffers and stall the client.
  ScriptServer s([](int fd) {
    std::string head;
    while (ScriptServer::ReadHead(fd, &head)) {
      if (head.find("/ok ") != std::string::npos) {
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        continue;
      }
      ReadExactly(fd, 1000);
      ScriptServer::Send(fd, "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 8\r\n\r\ntoo big!");
      // A while later, until the client closes; nothing read after the
      // answer is served.
      std::this_thread::sleep_for(4s);
      char buf[65536];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      return;
    }
  });
  auto endless = std::make_shared<EndlessBody>();
  struct Case {
    const char* name;
    std::function<void(ClientRequest&)> set;
  } cases[] = {
      {"streamed, chunked", [&](ClientRequest& r) { r.body_source = endless; }},
      {"streamed, with a length",
       [&](ClientRequest& r) {
         r.body_source = endless;
         r.content_length = int64_t{1} << 40;
       }},
      {"in memory", [](ClientRequest& r) { r.body = std::string(64 << 20, 'y'); }},
  };
  for (const auto& c : cases) {
    Transport t;
    ClientRequest req;
    req.method = "POST";
    req.url = s.Url("/upload");
    c.set(req);
    const int before = s.accepted();
    const auto start = Clock::now();
    auto g = Fetch(t, req);
    ASSERT_FALSE(g.err) << c.name << ": " << g.err;
    EXPECT_EQ(g.status, 413) << c.name;
    EXPECT_EQ(g.body, "too big!") << c.name;
    // Well before the server reads again.
    EXPECT_LT(Clock::now() - start, 3s) << c.name;
    // The rest of the body would be read as a request: a fresh connection.
    EXPECT_EQ(Get(t, s.Url("/ok")).body, "ok") << c.name;
    EXPECT_EQ(s.accepted() - before, 2) << c.name;
  }
  // The source was not drained to no end after the answer.
  EXPECT_LT(endless->reads(), 100000);

  // A source that fails ends the exchange though the server waits for more.
  ScriptServer patient([](int fd) {
    ScriptServer::ReadHead(fd);
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
  });
  Transport t;
  ClientRequest req;
  req.method = "POST";
  req.url = patient.Url("/");
  req.body_source = std::make_shared<EndlessBody>(3);
  const auto start = Clock::now();
  auto g = Fetch(t, req);
  ASSERT_TRUE(g.err);
  EXPECT_THAT(g.err.message(), HasSubstr("reading request body: the source broke"));
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(TransportTest, ACancelSignalEndsTheExchangeWhereverItWaits) {
  // The upstream sends nothing, or a head and part of the body, and then
  // waits for the connection to close.
  std::atomic<int> closed_by_peer{0};
  auto serve = [&](bool head) {
    return [&closed_by_peer, head](int fd) {
      ScriptServer::ReadHead(fd);
      if (head) ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      char c;
      if (::recv(fd, &c, 1, 0) == 0) ++closed_by_peer;
    };
  };
  // Reused: the connection first answers a request in full, and the
  // cancelled one goes out on it.
  auto serveAfterOne = [&](bool head) {
    return [&closed_by_peer, head](int fd) {
      if (!ScriptServer::ReadHead(fd)) return;
      ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
      ScriptServer::ReadHead(fd);
      if (head) ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n0123456789");
      char c;
      if (::recv(fd, &c, 1, 0) == 0) ++closed_by_peer;
    };
  };
  struct Case {
    std::string name;
    bool head;
    bool reused;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"awaiting the head", false, false, "request canceled"},
      {"reading the body", true, false, "reading response body: request canceled"},
      {"awaiting the head on a reused connection", false, true, "request canceled"},
      {"reading the body on a reused connection", true, true, "reading response body: request canceled"},
  };
  for (const Case& c : cases) {
    ScriptServer upstream(c.reused ? ScriptServer::Serve(serveAfterOne(c.head)) : ScriptServer::Serve(serve(c.head)));
    Transport t;
    if (c.reused) {
      ASSERT_FALSE(Get(t, upstream.Url("/")).err) << c.name;
      ASSERT_EQ(RunTask([&]() -> Task<size_t> { co_return t.IdleConnections(); }()), 1u) << c.name;
    }
    async::CancelSignal gone;
    boost::asio::steady_timer later(ctx_, 100ms);
    later.async_wait([&](const boost::system::error_code&) { gone.Fire(); });
    const auto t0 = Clock::now();
    ClientRequest req;
    req.url = upstream.Url("/");
    req.cancel = &gone;
    Got g = Fetch(t, req);
    EXPECT_LT(Clock::now() - t0, 5s) << c.name;
    ASSERT_TRUE(g.err) << c.name;
    EXPECT_THAT(g.err.message(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(RunTask([&]() -> Task<size_t> { co_return t.IdleConnections(); }()), 0u) << c.name;
    // The connection is closed at once, not left to the pool or a timeout.
    for (int i = 0; i < 100 && closed_by_peer == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(closed_by_peer.exchange(0), 1) << c.name;
    EXPECT_EQ(upstream.accepted(), 1) << c.name;
  }

  // Fired before: nothing is dialed.
  ScriptServer upstream(serve(false));
  Transport t;
  async::CancelSignal gone;
  gone.Fire();
  ClientRequest req;
  req.url = upstream.Url("/");
  req.cancel = &gone;
  Got g = Fetch(t, req);
  ASSERT_TRUE(g.err);
  EXPECT_THAT(g.err.message(), HasSubstr("request canceled"));
  EXPECT_EQ(upstream.accepted(), 0);
}

TEST_F(TransportTest, LimitsConnectionsPerHostAndQueuesTheRest) {
  // Answers after a while, counting the connections open at once.
  std::atomic<int> open{0}, most{0};
  ScriptServer s([&](int fd) {
    const int now = ++open;
    for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
    }
    std::string head;
    while (ScriptServer::ReadHead(fd, &head)) {
      if (head.find("/slow ") != std::string::npos) std::this_thread::sleep_for(150ms);
      if (head.find("/open ") != std::string::npos) {
        // A body that stays unfinished until the client lets go.
        ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nok");
        continue;
      }
      ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
    --open;
  });
  TransportOptions o;
  o.max_conns_per_host = 2;
  Transport t(o);

  // Five at once: two connections, the others wait their turn and reuse them.
  int done = 0, ok = 0;
  const auto start = Clock::now();
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(
        ctx_,
        [&]() -> Task<void> {
          ClientRequest req;
          req.url = s.Url("/slow");
          auto r = co_await t.RoundTrip(req);
          if (r) {
            auto body = co_await ReadAll(*r->body);
            if (body && *body == "ok") ++ok;
          }
          ++done;
        },
        boost::asio::detached);
  }
  ctx_.restart();
  while (done < 5) ctx_.run_one();
  EXPECT_EQ(ok, 5);
  EXPECT_EQ(s.accepted(), 2);
  EXPECT_EQ(most, 2);
  EXPECT_GE(Clock::now() - start, 440ms);  // three rounds

  // A request waits while the one connection allowed is busy: it gives up
  // at its timeout, or when cancelled, without dialing.
  TransportOptions one;
  one.max_conns_per_host = 1;
  one.timeout = 1500ms;
  Transport single(one);
  auto held = RunTask([&]() -> Task<Result<ClientResponse>> {
    ClientRequest req;
    req.url = s.Url("/open");
    co_return co_await single.RoundTrip(req);
  }());
  ASSERT_TRUE(held) << held.error();  // its body unread: the connection stays busy
  const int accepted = s.accepted();
  auto waited = Clock::now();
  auto g = Get(single, s.Url("/"));
  ASSERT_TRUE(g.err);
  EXPECT_TRUE(g.err.Is(kTimeout)) << g.err;
  EXPECT_THAT(g.err.message(), HasSubstr("timeout after 1500ms"));
  EXPECT_GE(Clock::now() - waited, 1490ms);

  boost::asio::cancellation_signal cancel;
  std::optional<Result<ClientResponse>> cancelled;
  boost::asio::co_spawn(
      ctx_,
      [&]() -> Task<void> {
        ClientRequest req;
        req.url = s.Url("/");
        cancelled.emplace(co_await single.RoundTrip(req));
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  boost::asio::steady_timer later(ctx_, 50ms);
  later.async_wait([&](const boost::system::error_code&) { cancel.emit(boost::asio::cancellation_type::terminal); });
  ctx_.restart();
  waited = Clock::now();
  while (!cancelled) ctx_.run_one();
  // Before the wait's own timeout; the message below tells the two apart.
  EXPECT_LT(Clock::now() - waited, 1400ms);
  ASSERT_FALSE(*cancelled);
  EXPECT_THAT(cancelled->error().message(), HasSubstr("canceled while waiting for a connection"));
  EXPECT_EQ(s.accepted(), accepted);

  // Cancelled while awaiting the head of its own connection: an error
  // value, and the connection is not kept.
  ScriptServer silent([](int fd) {
    ScriptServer::ReadHead(fd);
    char c;
    ::recv(fd, &c, 1, 0);
  });
  Transport plain;
  cancelled.reset();
  boost::asio::co_spawn(
      ctx_,
      [&]() -> Task<void> {
        ClientRequest req;
        req.url = silent.Url("/");
        cancelled.emplace(co_await plain.RoundTrip(req));
      },
      boost::asio::bind_cancellation_slot(cancel.slot(), boost::asio::detached));
  later.expires_after(50ms);
  later.async_wait([&](const boost::system::error_code&) { cancel.emit(boost::asio::cancellation_type::terminal); });
  ctx_.restart();
  while (!cancelled) ctx_.run_one();
  ASSERT_FALSE(*cancelled);
  EXPECT_THAT(cancelled->error().message(), HasSubstr("request canceled"));
  EXPECT_EQ(RunTask([&]() -> Task<size_t> { co_return plain.IdleConnections(); }()), 0u);

  // Giving up the body frees the place at once.
  held->body->Close();
  g = Get(single, s.Url("/"));
  ASSERT_FALSE(g.err) << g.err;
  EXPECT_EQ(s.accepted(), accepted + 1);

  // A dial that fails gives its place back.
  // Held for this test, never bound.
  const auto closed_port = static_cast<uint16_t>(testing_env::FreeLoopbackPort());
  for (int i = 0; i < 2; ++i) {
    g = Get(single, fmt::format("http://127.0.0.1:{}/", closed_port));
    ASSERT_TRUE(g.err);
    EXPECT_THAT(g.err.message(), HasSubstr("dial tcp")) << i;
  }
}

// Interim responses are taken up to a number, and their heads count toward
// the limit of the response head; past either the exchange fails.
TEST_F(TransportTest, BoundsInterimResponses) {
  ScriptServer s([](int fd) {
    std::string head;
    while (ScriptServer::ReadHead(fd, &head)) {
      std::string target = head.substr(head.find(' ') + 1);
      target = target.substr(0, target.find(' '));
      std::string out;
      if (target.starts_with("/interim/")) {
        for (int i = std::stoi(target.substr(9)); i > 0; --i) out += "HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n";
      } else if (target == "/bulky") {
        for (int i = 0; i < 3; ++i) out += "HTTP/1.1 103 Early Hints\r\nLink: </" + std::string(400, 'a') + ">\r\n\r\n";
      }
      ScriptServer::Send(fd, out + "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  TransportOptions o;
  o.max_response_header_bytes = 1000;
  int informational = 0;
  o.on_informational = [&](int, const Header&) { ++informational; };
  Transport t(o);
  struct Case {
    std::string path, error;
    int informational;
  } cases[] = {
      {fmt::format("/interim/{}", kMaxInterimResponses), "", static_cast<int>(kMaxInterimResponses)},
      {fmt::format("/interim/{}", kMaxInterimResponses + 1),
       fmt::format("more than {} interim (1xx) responses", kMaxInterimResponses),
       static_cast<int>(kMaxInterimResponses)},
      // The third head finds only what the first two left of the limit.
      {"/bulky", "response head too large", 2},
  };
  for (const auto& c : cases) {
    informational = 0;
    auto g = Get(t, s.Url(c.path));
    EXPECT_EQ(informational, c.informational) << c.path;
    if (!c.error.empty()) {
      ASSERT_TRUE(g.err) << c.path;
      EXPECT_THAT(g.err.message(), HasSubstr(c.error)) << c.path;
      continue;
    }
    ASSERT_FALSE(g.err) << c.path << ": " << g.err;
    EXPECT_EQ(g.body, "ok");
  }
}

// The connections a transport has open, counted as its dial function makes
// them, and the sizes its reads ask for and its writes carry.
struct ConnCounts {
  std::atomic<int> live{0}, most{0}, dialed{0};
  std::atomic<size_t> largest_read{0}, largest_write{0};
  static void Raise(std::atomic<size_t>& a, size_t v) {
    for (size_t m = a; v > m && !a.compare_exchange_weak(m, v);) {
    }
  }
};
class CountingConn final : public net::ForwardingConn {
 public:
  CountingConn(std::unique_ptr<net::Conn> inner, ConnCounts& c) : ForwardingConn(std::move(inner)), c_(c) {
    const int now = ++c_.live;
    ++c_.dialed;
    for (int m = c_.most; now > m && !c_.most.compare_exchange_weak(m, now);) {
    }
  }
  ~CountingConn() override { --c_.live; }
  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    ConnCounts::Raise(c_.largest_read, buf.size());
    return inner_->ReadSome(buf);
  }
  Task<Error> Write(std::string_view data) override {
    ConnCounts::Raise(c_.largest_write, data.size());
    return inner_->Write(data);
  }

 private:
  ConnCounts& c_;
};
DialFunc CountingDial(ConnCounts& counts) {
  return [&counts](std::string network, std::string address,
                   Deadline deadline) -> Task<Result<std::unique_ptr<net::Conn>>> {
    net::Dialer dialer(net::DialOptions{});
    auto c = co_await dialer.Dial(network, address, deadline);
    if (!c) co_return Fail(c.error());
    co_return std::unique_ptr<net::Conn>(std::make_unique<CountingConn>(std::move(*c), counts));
  };
}

// Worker io_contexts, each run on a thread of its own while requests go
// out from all of them. They outlive the transports that use them.
struct Workers {
  explicit Workers(int n) {
    for (int i = 0; i < n; ++i) ctxs.push_back(std::make_unique<boost::asio::io_context>(1));
  }
  // Runs `requests` requests on each worker, all at once or, with
  // `one_by_one`, one worker after the other; every worker keeps running
  // until all ended, as the workers of a server do. Gives the number that
  // got "ok".
  int Run(Transport& t, const std::string& url, int requests, bool one_by_one) {
    const int workers = static_cast<int>(ctxs.size());
    std::atomic<int> ok{0}, done{0}, turn{0};
    const int total = workers * requests;
    for (int w = 0; w < workers; ++w) {
      for (int i = 0; i < requests; ++i) {
        boost::asio::co_spawn(
            *ctxs[w],
            [&, w]() -> Task<void> {
              while (one_by_one && turn != w) co_await testing::Sleep(5ms);
              ClientRequest req;
              req.url = url;
              auto r = co_await t.RoundTrip(req);
              if (r) {
                auto body = co_await ReadAll(*r->body);
                if (body && *body == "ok") ++ok;
              }
              ++done;
              if (one_by_one) ++turn;
            },
            boost::asio::detached);
      }
    }
    std::vector<std::thread> threads;
    for (auto& c : ctxs) {
      threads.emplace_back([&, ctx = c.get()] {
        while (done < total) ctx->run_for(5ms);
        ctx->run_for(50ms);  // what the others posted here
      });
    }
    for (auto& th : threads) th.join();
    return ok;
  }
  std::vector<std::unique_ptr<boost::asio::io_context>> ctxs;
};

// A limit per destination holds over all workers together: connections
// (dialing, busy and idle) under max_conns_per_host, idle ones under the
// idle limits. A worker waits for a place without blocking.
TEST_F(TransportTest, PerHostLimitsCountOverEveryWorker) {
  ScriptServer s([](int fd) {
    while (ScriptServer::ReadHead(fd)) {
      std::this_thread::sleep_for(20ms);
      ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    }
  });
  {
    ConnCounts counts;
    Workers workers(4);
    TransportOptions o;
    o.max_conns_per_host = 2;
    o.dial_func = CountingDial(counts);
    Transport t(o);
    EXPECT_EQ(workers.Run(t, s.Url("/"), 4, false), 16);
    EXPECT_EQ(counts.most, 2);
    EXPECT_LE(counts.live, 2);
  }
  // Three workers in turn, each with a connection of its own: only as many
  // stay open afterwards as the idle limits allow.
  struct Case {
    size_t per_host, total;
    int kept;
  } cases[] = {{1, 0, 1}, {32, 2, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("per host {}, total {}", c.per_host, c.total));
    ConnCounts counts;
    Workers workers(3);
    TransportOptions o;
    o.max_idle_conns_per_host = c.per_host;
    o.max_idle_conns = c.total;
    o.dial_func = CountingDial(counts);
    Transport t(o);
    EXPECT_EQ(workers.Run(t, s.Url("/"), 1, true), 3);
    EXPECT_EQ(counts.dialed, 3);
    EXPECT_EQ(counts.live, c.kept);
  }
}

// read_buffer_size and write_buffer_size set what one read asks for and
// what one write of a request body carries.
TEST_F(TransportTest, BufferSizes) {
  ScriptServer s([](int fd) {
    std::string head;
    while (ScriptServer::ReadHead(fd, &head)) {
      char buf[4096];
      for (size_t left = 40000; left > 0;) {
        const ssize_t n = ::recv(fd, buf, std::min(left, sizeof buf), 0);
        if (n <= 0) return;
        left -= static_cast<size_t>(n);
      }
      ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'x'));
    }
  });
  struct Case {
    size_t read, write;
    size_t want_read, want_write;
  } cases[] = {{0, 0, 16384, 16384}, {512, 700, 512, 700}, {size_t{1} << 40, 0, kMaxIoBufferBytes, 16384}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("read {}, write {}", c.read, c.write));
    ConnCounts counts;
    TransportOptions o;
    o.read_buffer_size = c.read;
    o.write_buffer_size = c.write;
    o.dial_func = CountingDial(counts);
    Transport t(o);
    ClientRequest req;
    req.method = "POST";
    req.url = s.Url("/");
    req.body_source = StringBody(std::string(40000, 'b'));
    req.content_length = 40000;
    auto g = Fetch(t, std::move(req));
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.body.size(), 5000u);
    EXPECT_EQ(counts.largest_read, c.want_read);
    // The head goes out alone, then the body in pieces of that size.
    EXPECT_EQ(counts.largest_write, c.want_write);
  }
}
TEST_F(TransportTest, NginxRefusingABodyStopsItOverHttpAndHttps) {
  if (::access(Nginx::kBinary, X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Nginx nginx(true);
  struct Case {
    const char* name;
    bool expect;
    bool streamed;
  } cases[] = {
      {"in memory", false, false},
      {"streamed", false, true},
      {"waiting for 100 Continue", true, false},
  };
  for (bool tls : {false, true}) {
    for (const auto& c : cases) {
      const std::string name = fmt::format("{} over {}", c.name, tls ? "https" : "http");
      TransportOptions o;
      o.tls.ca_file = Pki().ca_file;
      o.expect_continue_timeout = 10s;
      Transport t(o);
      ClientRequest req;
      req.method = "PUT";
      req.url = tls ? nginx.TlsUrl("/upload") : nginx.Url("/upload");
      if (c.streamed) {
        req.body_source = std::make_shared<EndlessBody>();
        req.content_length = 64 << 20;
      } else {
        req.body = std::string(64 << 20, 'b');
      }
      if (c.expect) req.header.Set("Expect", "100-continue");
      const auto start = Clock::now();
      auto g = Fetch(t, req);
      ASSERT_FALSE(g.err) << name << ": " << g.err;
      EXPECT_EQ(g.status, 413) << name;
      EXPECT_LT(Clock::now() - start, 8s) << name;
      // The next request goes out on a fresh connection and succeeds.
      auto next = Get(t, tls ? nginx.TlsUrl("/") : nginx.Url("/"));
      ASSERT_FALSE(next.err) << name << ": " << next.err;
      EXPECT_EQ(next.header.Get("X-Conn-Req"), "1") << name;
    }
    // A body within the limit goes after the go-ahead, and the connection
    // carries on.
    TransportOptions o;
    o.tls.ca_file = Pki().ca_file;
    o.expect_continue_timeout = 10s;
    Transport t(o);
    ClientRequest req;
    req.method = "PUT";
    req.url = tls ? nginx.TlsUrl("/upload") : nginx.Url("/upload");
    req.body = std::string(512, 'b');
    req.header.Set("Expect", "100-continue");
    const auto start = Clock::now();
    auto g = Fetch(t, req);
    ASSERT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.status, 200);
    EXPECT_EQ(g.body, "took it\n");
    EXPECT_LT(Clock::now() - start, 8s);
    EXPECT_EQ(Get(t, tls ? nginx.TlsUrl("/") : nginx.Url("/")).header.Get("X-Conn-Req"), "2");
  }
}

// A context the test ends from another thread.
inline constexpr ErrorKind kEnded{"test context ended"};

class EndingContext final : public async::CancelContext {
 public:
  EndingContext() : async::CancelContext(Error::Of(kEnded)) {}
};

TEST(ClientCancelTest, AnEndingContextAbortsTheExchangeAndClosesItsConnection) {
  // The peer waits for the client to close, and notes when it did.
  std::atomic<bool> closed{false};
  auto until_closed = [&](int fd) {
    char c;
    while (::recv(fd, &c, 1, 0) > 0) {
    }
    closed = true;
  };
  ScriptServer silent([&](int fd) {
    ScriptServer::ReadHead(fd);
    until_closed(fd);
  });
  ScriptServer stalled_body([&](int fd) {
    ScriptServer::ReadHead(fd);
    ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nabc");
    until_closed(fd);
  });
  // Never accepts: its queue is full, so the dial hangs.
  ScriptServer hole(nullptr, 0);
  const uint16_t hole_port = static_cast<uint16_t>(std::stoi(hole.Url("").substr(17)));
  std::vector<int> fillers;
  for (int i = 0; i < 2; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(hole_port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin);
    fillers.push_back(fd);
    std::this_thread::sleep_for(50ms);
  }

  struct Case {
    const char* name;
    const ScriptServer& server;
    bool peer_sees_close;
  } cases[] = {
      {"awaiting the head", silent, true},
      {"reading the body", stalled_body, true},
      {"dialing", hole, false},
  };
  for (const auto& c : cases) {
    closed = false;
    EndingContext ctx;
    std::thread ender([&] {
      std::this_thread::sleep_for(200ms);
      ctx.Cancel();
    });
    ClientRequest req;
    req.url = c.server.Url("/");
    const auto start = Clock::now();
    auto resp = Client().Do(ctx, req);
    const auto took = Clock::now() - start;
    ender.join();
    ASSERT_FALSE(resp) << c.name;
    EXPECT_TRUE(resp.error().Is(kEnded)) << c.name << ": " << resp.error();
    EXPECT_GE(took, 190ms) << c.name;
    EXPECT_LT(took, 5s) << c.name;
    if (c.peer_sees_close) {
      for (int i = 0; i < 100 && !closed; ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(closed) << c.name;
    }
  }
  for (int fd : fillers) ::close(fd);

  // Ended before it starts: nothing is dialed.
  EndingContext ended;
  ended.Cancel();
  ClientRequest req;
  req.url = silent.Url("/");
  auto resp = Client().Do(ended, req);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().Is(kEnded));
  EXPECT_EQ(silent.accepted(), 1);

  // A context that never ends leaves a good exchange alone.
  ScriptServer ok([](int fd) {
    ScriptServer::ReadHead(fd);
    ScriptServer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
  });
  EndingContext live;
  req.url = ok.Url("/");
  resp = Client().Do(live, req);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->body, "ok");
}

}  // namespace
}  // namespace orvak::http
