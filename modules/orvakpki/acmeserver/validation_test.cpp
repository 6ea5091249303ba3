#include "modules/orvakpki/acmeserver/validation.h"

#include <gtest/gtest.h>
#include <ldns/ldns.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <fstream>
#include <atomic>
#include <thread>

#include "bexor/tlsalpn01.h"
#include "core/test_env.h"
#include "platform/base/strings.h"
#include "modules/orvakpki/pki_test_util.h"
#include "platform/base/base64.h"

namespace orvak::modules::orvakpki::acmeserver {
namespace {

namespace acme = bexor::acme;

template <class T>
T RunTask(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr, T v) { out = std::move(v); });
  io.run();
  return std::move(*out);
}

unsigned FreePort() { return static_cast<unsigned>(testing_env::FreeLoopbackPort()); }

// An answer without a length, ended by closing the connection, as
// certbot's standalone server gives it.
constexpr const char* kCloseDelimited = R"(
import http.server, sys
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        self.wfile.write(b"tok-en_1.thumb")
http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), H).serve_forever()
)";

// A child process serving a directory over HTTP on loopback, or running
// a script of its own with the port as its argument.
class FileServer {
 public:
  FileServer(const std::string& dir, unsigned port, const char* script = nullptr) {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string p = std::to_string(port);
      if (script != nullptr) {
        execl("/usr/bin/python3", "python3", "-c", script, p.c_str(), static_cast<char*>(nullptr));
      } else {
        execl("/usr/bin/python3", "python3", "-m", "http.server", "-b", "127.0.0.1", "-d", dir.c_str(), p.c_str(),
              static_cast<char*>(nullptr));
      }
      _exit(127);
    }
    for (int i = 0; i < 100; ++i) {
      const int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      const bool up = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (up) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~FileServer() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

 private:
  pid_t pid_;
};

ValidationJob Job(std::string type, std::string host) {
  return ValidationJob{.authz_id = "a",
                       .challenge_id = "c",
                       .type = std::move(type),
                       .identifier = {"dns", std::move(host)},
                       .token = "tok-en_1",
                       .key_authorization = "tok-en_1.thumb"};
}

TEST(ValidationTest, HTTP01) {
  orvakpki::testing::TempDir dir;
  std::filesystem::create_directories(dir.path() + "/.well-known/acme-challenge");
  std::ofstream(dir.path() + "/.well-known/acme-challenge/tok-en_1") << "tok-en_1.thumb\n";
  std::ofstream(dir.path() + "/.well-known/acme-challenge/other") << "other.thumb";
  const unsigned port = FreePort();
  FileServer server(dir.path(), port);
  ValidationClient client;
  client.http_port = port;
  client.timeout = std::chrono::milliseconds(5000);

  struct Case {
    std::string name;
    ValidationJob job;
    std::string problem;  // empty: met
  };
  ValidationJob wrong = Job("http-01", "localhost");
  wrong.token = "other";
  ValidationJob missing = Job("http-01", "localhost");
  missing.token = "absent";
  ValidationJob closed = Job("http-01", "localhost");
  const std::vector<Case> cases = {
      {"answered", Job("http-01", "localhost"), ""},
      {"another key authorization", wrong, std::string(acme::kProblemIncorrectResponse)},
      {"not found", missing, std::string(acme::kProblemIncorrectResponse)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = RunTask(client.Validate(c.job));
    EXPECT_EQ(p ? p->Type : "", c.problem) << (p ? p->Detail : "");
  }
  {
    client.http_port = FreePort();
    FileServer plain(dir.path(), client.http_port, kCloseDelimited);
    auto p = RunTask(client.Validate(Job("http-01", "localhost")));
    EXPECT_FALSE(p.has_value()) << p->Detail;
  }
  client.http_port = FreePort();
  auto refused = RunTask(client.Validate(closed));
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->Type, acme::kProblemConnection);
}

// Redirects: relative and absolute, on to https, at most 10, only http
// and https on the challenge ports.
constexpr const char* kRedirecting = R"(
import http.server, ssl, sys, threading
hp, tp = int(sys.argv[1]), @TLS@
routes = {
    "/.well-known/acme-challenge/rel": (302, "final"),
    "/.well-known/acme-challenge/chain": (301, "/two"),
    "/two": (307, "https://localhost:%d/final" % tp),
    "/.well-known/acme-challenge/loop": (302, "/.well-known/acme-challenge/loop"),
    "/.well-known/acme-challenge/nine": (302, "/n/8"),
    "/.well-known/acme-challenge/offport": (302, "http://localhost:@OFF@/final"),
    "/.well-known/acme-challenge/scheme": (302, "ftp://localhost/final"),
}
for i in range(8, 0, -1):
    routes["/n/%d" % i] = (302, "/n/%d" % (i - 1))
routes["/n/0"] = (302, "/.well-known/acme-challenge/final")
class H(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if self.path.endswith("/final"):
            self.send_response(200)
            self.send_header("Content-Length", "14")
            self.end_headers()
            self.wfile.write(b"tok-en_1.thumb")
        elif self.path in routes:
            code, loc = routes[self.path]
            self.send_response(code)
            self.send_header("Location", loc)
            self.send_header("Content-Length", "0")
            self.end_headers()
        else:
            self.send_error(404)
    def log_message(self, *a):
        pass
tls = http.server.HTTPServer(("127.0.0.1", tp), H)
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain("@CERT@", "@KEY@")
tls.socket = ctx.wrap_socket(tls.socket, server_side=True)
threading.Thread(target=tls.serve_forever, daemon=True).start()
http.server.HTTPServer(("127.0.0.1", hp), H).serve_forever()
)";

std::string Replaced(std::string s, const std::vector<std::pair<std::string, std::string>>& subs) {
  for (const auto& [from, to] : subs) {
    for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  }
  return s;
}

TEST(ValidationTest, HTTP01Redirects) {
  orvakpki::testing::TempDir dir;
  const std::string cert = dir.path() + "/c.pem", key = dir.path() + "/k.pem";
  ASSERT_EQ(orvakpki::testing::RunCommand("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                                          "-subj /CN=localhost -days 1 -keyout " + key + " -out " + cert).status,
            0);
  ValidationClient client;
  client.http_port = FreePort();
  client.tls_port = FreePort();
  client.timeout = std::chrono::milliseconds(5000);
  const std::string script = Replaced(kRedirecting, {{"@TLS@", std::to_string(client.tls_port)},
                                                     {"@OFF@", std::to_string(FreePort())},
                                                     {"@CERT@", cert},
                                                     {"@KEY@", key}});
  FileServer server(dir.path(), client.http_port, script.c_str());
  struct Case {
    std::string token;
    std::string problem;  // empty: met
    std::string detail;   // part of the problem's detail
  };
  const std::vector<Case> cases = {
      {"rel", "", ""},
      {"chain", "", ""},
      {"nine", "", ""},
      {"loop", std::string(acme::kProblemConnection), "stopped after 10 redirects"},
      {"offport", std::string(acme::kProblemConnection), "only port"},
      {"scheme", std::string(acme::kProblemConnection), "only http and https"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    ValidationJob job = Job("http-01", "localhost");
    job.token = c.token;
    auto p = RunTask(client.Validate(job));
    EXPECT_EQ(p ? p->Type : "", c.problem) << (p ? p->Detail : "");
    if (p) {
      EXPECT_NE(p->Detail.find(c.detail), std::string::npos) << p->Detail;
    }
  }
}

// The client's answer certificate passes the server's check, and only for
// its own key authorization and name.
TEST(ValidationTest, TLSALPN01Certificate) {
  acme::Challenge ch;
  ch.Type = "tls-alpn-01";
  ch.Token = "tok-en_1";
  ch.KeyAuthorization = "tok-en_1.thumb";
  ch.Identifier = {"dns", "a.test"};
  auto cert = bexor::TLSALPN01ChallengeCert(ch);
  ASSERT_TRUE(cert.has_value());
  unsigned char* der = nullptr;
  const int n = i2d_X509(cert->Certificate.front().get(), &der);
  const std::string bytes(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);

  EXPECT_FALSE(CheckTLSALPN01Certificate(bytes, Job("tls-alpn-01", "a.test")).has_value());
  EXPECT_FALSE(CheckTLSALPN01Certificate(bytes, Job("tls-alpn-01", "A.TEST")).has_value());
  ValidationJob other = Job("tls-alpn-01", "a.test");
  other.key_authorization = "tok-en_1.other";
  EXPECT_EQ(CheckTLSALPN01Certificate(bytes, other)->Type, acme::kProblemIncorrectResponse);
  EXPECT_EQ(CheckTLSALPN01Certificate(bytes, Job("tls-alpn-01", "b.test"))->Type, acme::kProblemIncorrectResponse);
  EXPECT_EQ(CheckTLSALPN01Certificate("junk", Job("tls-alpn-01", "a.test"))->Type, acme::kProblemTLS);
}

// A UDP name server on loopback that answers every TXT question with the
// records it holds for that name, and nothing else.
class TXTServer {
 public:
  explicit TXTServer(std::map<std::string, std::vector<std::string>> records) : records_(std::move(records)) {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~TXTServer() {
    stop_ = true;
    thread_.join();
    close(fd_);
  }
  unsigned port() const { return port_; }
  int questions() const { return questions_; }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      uint8_t buf[4096];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      const ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      ldns_pkt* q = nullptr;
      if (n <= 0 || ldns_wire2pkt(&q, buf, static_cast<size_t>(n)) != LDNS_STATUS_OK) continue;
      ++questions_;
      ldns_pkt* r = ldns_pkt_new();
      ldns_pkt_set_id(r, ldns_pkt_id(q));
      ldns_pkt_set_qr(r, true);
      ldns_pkt_set_rd(r, ldns_pkt_rd(q));
      ldns_pkt_set_ra(r, true);
      ldns_rr* question = ldns_rr_list_rr(ldns_pkt_question(q), 0);
      ldns_pkt_push_rr(r, LDNS_SECTION_QUESTION, ldns_rr_clone(question));
      char* name = ldns_rdf2str(ldns_rr_owner(question));
      for (const std::string& v : records_[ToLowerASCII(name)]) {
        ldns_rr* rr = nullptr;
        if (ldns_rr_new_frm_str(&rr, fmt::format("{} 60 IN TXT \"{}\"", name, v).c_str(), 0, nullptr, nullptr) ==
            LDNS_STATUS_OK) {
          ldns_pkt_push_rr(r, LDNS_SECTION_ANSWER, rr);
        }
      }
      free(name);
      uint8_t* wire = nullptr;
      size_t wlen = 0;
      if (ldns_pkt2wire(&wire, r, &wlen) == LDNS_STATUS_OK) {
        sendto(fd_, wire, wlen, 0, reinterpret_cast<sockaddr*>(&from), flen);
        free(wire);
      }
      ldns_pkt_free(r);
      ldns_pkt_free(q);
    }
  }

  std::map<std::string, std::vector<std::string>> records_;
  int fd_ = -1;
  unsigned port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> questions_{0};
  std::thread thread_;
};

std::string TXTValue(const std::string& key_authorization) {
  unsigned char md[32];
  unsigned int len = 0;
  EVP_Digest(key_authorization.data(), key_authorization.size(), md, &len, EVP_sha256(), nullptr);
  return Base64URLEncode(std::string_view(reinterpret_cast<char*>(md), len));
}

TEST(ValidationTest, DNS01) {
  const ValidationJob job = Job("dns-01", "a.test");
  TXTServer dns({{"_acme-challenge.a.test.", {"unrelated", TXTValue(job.key_authorization)}},
                 {"_acme-challenge.b.test.", {TXTValue("other.thumb")}}});
  ValidationClient client;
  client.dns_timeout = std::chrono::milliseconds(500);
  client.resolvers = {Resolver{.network = "udp", .host = "127.0.0.1", .port = dns.port()}};

  const auto met = client.DNS01(job);
  EXPECT_FALSE(met.has_value()) << met->Detail;
  const auto wrong = client.DNS01(Job("dns-01", "b.test"));
  ASSERT_TRUE(wrong.has_value());
  EXPECT_EQ(wrong->Type, acme::kProblemIncorrectResponse);
  const auto none = client.DNS01(Job("dns-01", "c.test"));
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->Type, acme::kProblemIncorrectResponse);
  EXPECT_EQ(dns.questions(), 3);

  // A resolver that never answers gives a DNS problem within the time limit.
  client.resolvers = {Resolver{.network = "udp", .host = "127.0.0.1", .port = FreePort()}};
  const auto start = std::chrono::steady_clock::now();
  const auto silent = client.DNS01(job);
  ASSERT_TRUE(silent.has_value());
  EXPECT_EQ(silent->Type, acme::kProblemDNS);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

}  // namespace
}  // namespace orvak::modules::orvakpki::acmeserver
