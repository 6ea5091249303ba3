#include "tolvane/solvers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>

#include "platform/async/runtime.h"
#include "platform/http/harness_test.h"
#include "platform/http/listener.h"
#include "platform/base/strings.h"
#include "platform/json/fields.h"
#include "platform/net/tls_conn.h"
#include "tolvane/cache.h"
#include "tolvane/certs_testing.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/handshake.h"
#include "tolvane/ondemand.h"
#include "tolvane/plainlog.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/solvers_fixtures_test.h"

namespace orvak::tolvane {
namespace {

namespace acme = bexor::acme;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using http::testing::Curl;
using testing::Chal;
using testing::FakeSolver;
using testing::KeyedIssuer;
using testing::TestConfig;
using testing::WaitingSolver;
using testing::MemStorage;
using testing::RecordingLogger;
using testing::TempDir;

// The condition is tested before the clock, so one that already holds succeeds even with a limit
// of zero. It runs on the calling thread about every 2 ms, so what it reads from other threads
// must be atomic or locked.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Keeps the plain log lines written while it lives.
class PlainLines {
 public:
  // The sink is process-wide and captures `this`, so the destructor has to put the former one back
  // before the members go. Serving tasks may write from other threads, hence the lock around the
  // list and the copy that Lines returns.
  PlainLines() {
    prev_ = SetPlainLog([this](std::string_view line) {
      std::lock_guard lk(mu_);
      lines_.emplace_back(line);
    });
  }
  ~PlainLines() { SetPlainLog(prev_); }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  PlainLogFunc prev_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// The listening port of the challenge server on `address`; 0 without one.
uint16_t ListenerPort(std::string_view address) {
  auto si = lookupSolverInfo(address);
  return si && si->listener ? si->listener->Port() : 0;
}

// The TLS app's path into the registry: the challenge of the request's host
// (lower-cased here, so that the answer's own host check shows).
class RegistryHandler final : public http::Handler {
 public:
  http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    // The registry matches exactly, so the port is cut off and the case folded first:
    // "A.Test:5002" looks up "a.test". The entry is a copy held in the coroutine's frame, so a
    // CleanUp during the co_await cannot pull it away. When the solver declines, control falls
    // through to the 404.
    if (auto c = GetACMEChallenge(ToLowerASCII(hostOnly(r.host)))) {
      const bool answered = co_await SolveHTTPChallenge(*NopLogger(), w, r, *c);
      if (answered) co_return Error();
    }
    w.WriteHeader(404);
    co_return Error();
  }
};

std::string CurlChallenge(uint16_t port, const std::string& host, const std::string& path,
                          const std::string& extra = "") {
  // The Host header is set by hand because the test names do not resolve to the loopback listener.
  // With -i the status line and headers come before the body, so one string serves all the checks.
  return Curl("-s -i " + extra + " -H 'Host: " + host + "' http://127.0.0.1:" + std::to_string(port) + path).output;
}

TEST(ChallengeKeys, RegistryAndStorageNames) {
  struct Case {
    acme::Challenge chal;
    std::string key;
  } cases[] = {
      {Chal("http-01", "dns", "a.test", "t"), "a.test"},
      {Chal("tls-alpn-01", "dns", "a.test", "t"), "a.test"},
      // The CA names the reverse-lookup name as the server name.
      {Chal("tls-alpn-01", "ip", "192.0.2.7", "t"), "7.2.0.192.in-addr.arpa"},
      {Chal("tls-alpn-01", "ip", "::ffff:10.1.2.3", "t"), "3.2.1.10.in-addr.arpa"},
      {Chal("tls-alpn-01", "ip", "2001:db8::567:89ab", "t"),
       "b.a.9.8.7.6.5.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.0.8.b.d.0.1.0.0.2.ip6.arpa"},
      {Chal("http-01", "ip", "192.0.2.7", "t"), "192.0.2.7"},
      {Chal("tls-alpn-01", "ip", "not-an-address", "t"), "not-an-address"},
      {Chal("tls-alpn-01", "ip", "fe80::1%eth0", "t"), "fe80::1%eth0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chal.Type + " " + c.chal.Identifier.Value);
    EXPECT_EQ(challengeKey(c.chal), c.key);
  }
  // The identifier is lower-cased on its way into the key, so that a lookup in another letter case
  // reaches the same record.
  EXPECT_EQ(challengeTokensKey("acme/ca.test-dir", "A.Test"), "acme/ca.test-dir/challenge_tokens/a.test.json");
  // Only dots would climb out of the prefix once joined.
  EXPECT_THAT(challengeTokensKey("acme/x", "../.."), StartsWith("acme/x/challenge_tokens/"));
  // The member form supplies the solver's own prefix. Building a key needs neither storage nor an
  // inner solver, so null will do for both here.
  EXPECT_EQ(distributedSolver(nullptr, "acme/x", nullptr).challengeTokensKey("*.B.test"),
            "acme/x/challenge_tokens/wildcard_.b.test.json");
}

TEST(SolverWrapper, RegistryEntryLivesFromPresentToCleanUpAndIsSharedByKey) {
  auto inner = std::make_shared<WaitingSolver>();
  solverWrapper wrapper(inner);
  const acme::Challenge first = Chal("http-01", "dns", "reg.test", "one");
  // Another type, yet the same key: for both challenges the key is the plain identifier value,
  // "reg.test".
  const acme::Challenge second = Chal("dns-01", "dns", "reg.test", "two");

  EXPECT_FALSE(GetACMEChallenge("reg.test"));
  ASSERT_FALSE(wrapper.Present(BackgroundContext(), first));
  auto found = GetACMEChallenge("reg.test");
  ASSERT_TRUE(found);
  EXPECT_EQ(found->Token, "one");
  EXPECT_FALSE(found->data);
  // Exact: no case folding, no port.
  EXPECT_FALSE(GetACMEChallenge("Reg.test"));
  EXPECT_FALSE(GetACMEChallenge("reg.test:80"));

  // The later challenge under the same key replaces the earlier; the first
  // CleanUp removes the entry for both.
  ASSERT_FALSE(wrapper.Present(BackgroundContext(), second));
  EXPECT_EQ(GetACMEChallenge("reg.test")->Token, "two");
  // This error comes from the inner solver, which shows that the call was forwarded.
  EXPECT_EQ(wrapper.Wait(BackgroundContext(), second).message(), "still waiting");
  ASSERT_FALSE(wrapper.CleanUp(BackgroundContext(), first));
  EXPECT_FALSE(GetACMEChallenge("reg.test"));
  // The entry is already gone, which is no error, and the inner solver must still get its own
  // CleanUp, as "cleanup two" in the list shows.
  ASSERT_FALSE(wrapper.CleanUp(BackgroundContext(), second));
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"present one", "present two", "wait two", "cleanup one",
                                                    "cleanup two"}));

  // Without a Waiter underneath, Wait succeeds at once.
  EXPECT_FALSE(solverWrapper(std::make_shared<FakeSolver>()).Wait(BackgroundContext(), first));
}

TEST(HTTPSolver, ListenerSharedByAddressAnswersKnownTokensOnly) {
  PlainLines plain;
  // Port 0 lets the kernel choose, yet the text is the sharing key, so both solvers meet in one
  // entry instead of each getting a port.
  const std::string address = "127.0.0.1:0";
  auto handler = std::make_shared<RegistryHandler>();
  // Each wrapper has an httpSolver value of its own, so anything the two share can only come from
  // the address.
  solverWrapper s1(std::make_shared<httpSolver>(handler, address));
  solverWrapper s2(std::make_shared<httpSolver>(handler, address));
  const acme::Challenge a = Chal("http-01", "dns", "a.test", "tokA-1_x");
  const acme::Challenge b = Chal("http-01", "dns", "b.test", "tokB");

  ASSERT_FALSE(s1.Present(BackgroundContext(), a));
  const uint16_t port = ListenerPort(address);
  ASSERT_NE(port, 0);
  ASSERT_FALSE(s2.Present(BackgroundContext(), b));
  EXPECT_EQ(ListenerPort(address), port) << "the second Present opened a listener of its own";
  // One count per Present. The listener stays open until the same number of CleanUps has brought
  // it back to zero.
  EXPECT_EQ(lookupSolverInfo(address)->count, 2);

  const std::string ok_a = "HTTP/1.1 200";
  struct Case {
    std::string host, path, extra;
    std::string want;  // a status line start, and for 200 the body
  } cases[] = {
      {"a.test", "/.well-known/acme-challenge/tokA-1_x", "", "tokA-1_x.thumbprint"},
      {"A.Test:5002", "/.well-known/acme-challenge/tokA-1_x", "", "tokA-1_x.thumbprint"},
      {"b.test", "/.well-known/acme-challenge/tokB", "", "tokB.thumbprint"},
      // Another challenge's token, a further segment, HEAD, another path.
      {"a.test", "/.well-known/acme-challenge/tokB", "", "404"},
      {"a.test", "/.well-known/acme-challenge/tokA-1_x/more", "", "404"},
      {"a.test", "/.well-known/acme-challenge/tokA-1_x", "-I", "404"},
      {"a.test", "/.well-known/acme-challenge/../../etc/passwd", "--path-as-is", "404"},
      {"a.test", "/", "", "404"},
      {"c.test", "/.well-known/acme-challenge/tokA-1_x", "", "404"},
  };
  // Answers depend on host and token together: a.test asking for b.test's token gets 404 although
  // that token is being presented. The mixed-case host with a port succeeds because the answer's
  // own host check ignores both. The --path-as-is option stops curl from resolving the ".."
  // segments itself, so that the server sees them.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.path + " " + c.extra);
    const std::string out = CurlChallenge(port, c.host, c.path, c.extra);
    if (c.want == "404") {
      EXPECT_THAT(out, StartsWith("HTTP/1.1 404"));
      continue;
    }
    EXPECT_THAT(out, StartsWith(ok_a));
    EXPECT_THAT(out, HasSubstr("Content-Type: text/plain"));
    EXPECT_THAT(out, HasSubstr("Connection: close"));
    // Anchoring on the blank line after the headers demands a body of exactly the key
    // authorization, with nothing before or after it.
    EXPECT_TRUE(out.ends_with("\r\n\r\n" + c.want)) << out;
  }

  // The first CleanUp leaves the listener to the other challenge.
  ASSERT_FALSE(s2.CleanUp(BackgroundContext(), b));
  // The count drops from 2 to 1, so the port must stay the same.
  EXPECT_EQ(ListenerPort(address), port);
  EXPECT_THAT(CurlChallenge(port, "a.test", "/.well-known/acme-challenge/tokA-1_x"), StartsWith("HTTP/1.1 200"));
  // The listener still runs, but b.test has left the registry, so the handler finds nothing to
  // answer with.
  EXPECT_THAT(CurlChallenge(port, "b.test", "/.well-known/acme-challenge/tokB"), StartsWith("HTTP/1.1 404"));

  ASSERT_FALSE(s1.CleanUp(BackgroundContext(), a));
  EXPECT_FALSE(lookupSolverInfo(address));
  // Exit code 7 is curl's "failed to connect", which tells a closed port from a server that
  // answers with an error.
  EXPECT_EQ(Curl("-s -o /dev/null http://127.0.0.1:" + std::to_string(port) + "/").exit_code, 7)
      << "the listener is still open";
  // The value that started the server closed it: nothing to report.
  EXPECT_THAT(plain.Lines(), ::testing::IsEmpty());

  // Closed by another value than the one serving: the serving task reports
  // the end of serving.
  httpSolver starter(handler, address), closer(handler, address);
  // The count runs 1, 2, 1, 0. `starter` opens the listener, and its serving task reads the
  // `closed` flag of `starter`; `closer` takes the last count and shuts the listener, so the task
  // sees serving end with that flag unset.
  ASSERT_FALSE(starter.Present(BackgroundContext(), a));
  ASSERT_FALSE(closer.Present(BackgroundContext(), b));
  ASSERT_FALSE(starter.CleanUp(BackgroundContext(), a));
  ASSERT_FALSE(closer.CleanUp(BackgroundContext(), b));
  // Read without polling, so the last CleanUp may return only after the serving task has written
  // its line.
  EXPECT_THAT(plain.Lines(), ::testing::ElementsAre(StartsWith("[ERROR] key auth HTTP server: ")));
}

TEST(HTTPSolver, TakenPortsAndListenErrors) {
  PlainLines plain;
  auto handler = notFoundHandler();

  {
    SCOPED_TRACE("another server accepts there");
    // Listening is enough for the check by dialling: the kernel completes a TCP connection into
    // the backlog even when no one calls accept.
    auto other = http::Listener::Listen("tcp", "127.0.0.1:0");
    ASSERT_TRUE(other) << other.error();
    const std::string address = "127.0.0.1:" + std::to_string((*other)->Port());
    httpSolver s(handler, address);
    // An empty challenge will do, because a bare httpSolver only manages the listener; entering
    // the registry is the wrapper's work.
    EXPECT_FALSE(s.Present(BackgroundContext(), {}));
    // The entry exists even without a listener, since it holds the count that the later CleanUp
    // takes back.
    ASSERT_TRUE(lookupSolverInfo(address));
    EXPECT_FALSE(lookupSolverInfo(address)->listener);
    EXPECT_FALSE(s.CleanUp(BackgroundContext(), {}));
    EXPECT_FALSE(lookupSolverInfo(address));
    EXPECT_THAT(plain.Lines(), ::testing::IsEmpty());
  }
  {
    SCOPED_TRACE("bound but not accepting");
    // Bound without listen(), the port is in use for others while connections to it are refused.
    // That separates this case from the previous one: presenting still succeeds, but a warning is
    // expected because no server could be reached there.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    // Binding to port 0 leaves the choice to the kernel, so the port is read back, in network byte
    // order, to build the address.
    socklen_t len = sizeof sin;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
    const std::string address = "127.0.0.1:" + std::to_string(ntohs(sin.sin_port));
    httpSolver s(handler, address);
    EXPECT_FALSE(s.Present(BackgroundContext(), {}));
    EXPECT_FALSE(lookupSolverInfo(address)->listener);
    ASSERT_EQ(plain.Lines().size(), 1u);
    EXPECT_THAT(plain.Lines()[0], StartsWith("[WARNING] listen tcp " + address + ": "));
    EXPECT_THAT(plain.Lines()[0], HasSubstr("in use - be sure to set the ACMEIssuer.ListenHost field; assuming "
                                            "conflicting listener is correctly configured and continuing"));
    EXPECT_FALSE(s.CleanUp(BackgroundContext(), {}));
    ::close(fd);
  }
  {
    SCOPED_TRACE("any other listen error");
    // A port that is no number and no known service fails for a reason other than being in use,
    // which has to reach the caller as an error.
    const std::string address = "127.0.0.1:no-such-service";
    httpSolver s(handler, address);
    const auto start = std::chrono::steady_clock::now();
    Error err = s.Present(BackgroundContext(), {});
    // A lower bound on the time taken shows that the listen was retried after a pause before
    // giving up.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100)) << "tried only once";
    EXPECT_THAT(err.message(),
                StartsWith("could not start listener for challenge server at 127.0.0.1:no-such-service: "));
    // The count waits for CleanUp; the next Present tries again.
    EXPECT_EQ(lookupSolverInfo(address)->count, 1);
    EXPECT_TRUE(s.Present(BackgroundContext(), {}));
    EXPECT_EQ(lookupSolverInfo(address)->count, 2);
    // Failed Present calls count too, so two of them need two CleanUps before the entry
    // disappears.
    EXPECT_FALSE(s.CleanUp(BackgroundContext(), {}));
    EXPECT_FALSE(s.CleanUp(BackgroundContext(), {}));
    EXPECT_FALSE(lookupSolverInfo(address));
  }
}

// Six threads run ten rounds each, 60 pairs of Present and CleanUp on one address. The listener is
// opened, shared and closed in changing order, with a new port possible each time the count has
// fallen to zero.
TEST(HTTPSolver, ConcurrentPresentsAndCleanUpsOnOneAddress) {
  PlainLines plain;
  const std::string address = "127.0.0.1:0";
  auto handler = std::make_shared<RegistryHandler>();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // The host is per thread and the token per round. Threads therefore do not replace each
        // other's registry entries, and an answer left over from an earlier round would show as
        // the wrong token.
        const acme::Challenge c = Chal("http-01", "dns", fmt::format("c{}.test", t), fmt::format("tok{}", i));
        solverWrapper s(std::make_shared<httpSolver>(handler, address));
        if (s.Present(BackgroundContext(), c)) ++failures;
        // While presented, the listener is there and answers this token.
        const uint16_t port = ListenerPort(address);
        const bool answered =
            port != 0 && CurlChallenge(port, c.Identifier.Value, c.HTTP01ResourcePath()).ends_with(c.KeyAuthorization);
        if (!answered) ++failures;
        if (s.CleanUp(BackgroundContext(), c)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_FALSE(lookupSolverInfo(address));
}

// The server certificate a handshake showed, as `openssl x509 -text`.
std::string ServedCertificate(uint16_t port, const std::string& args) {
  // The piped echo ends s_client's input so that it quits after the handshake, and the timeout
  // bounds a server that stalls. A failed handshake passes no certificate on, so the output then
  // lacks the name, which is what the negative checks look for.
  return http::testing::Run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) + " " +
                            args + " 2>/dev/null | openssl x509 -noout -text -fingerprint -sha256")
      .output;
}

// Formats the digest the way `openssl x509 -fingerprint` prints it, upper-case hex pairs joined by
// colons as in "0A:FF", so that it can be searched for in that tool's output. SHA-256 gives 32
// pairs.
std::string Fingerprint(X509* x) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  X509_digest(x, EVP_sha256(), md, &n);
  std::string out;
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", md[i]);
  return out;
}

TEST(TLSALPNSolver, HandshakeGetsTheChallengeCertificate) {
  PlainLines plain;
  auto log = std::make_shared<RecordingLogger>();
  auto cfg = TestConfig(std::make_shared<MemStorage>(), {}, log);
  const std::string address = "127.0.0.1:0";
  solverWrapper dns(std::make_shared<tlsALPNSolver>(cfg, address));
  solverWrapper ip(std::make_shared<tlsALPNSolver>(cfg, address));
  const acme::Challenge a = Chal("tls-alpn-01", "dns", "a.test", "tokA");
  const acme::Challenge loop = Chal("tls-alpn-01", "ip", "127.0.0.1", "tokIP");

  ASSERT_FALSE(dns.Present(BackgroundContext(), a));
  ASSERT_FALSE(ip.Present(BackgroundContext(), loop));
  const uint16_t port = ListenerPort(address);
  ASSERT_NE(port, 0);
  // The copy taken before the first handshake holds the certificate that the served one is
  // compared with.
  auto entry = GetACMEChallenge("a.test");
  ASSERT_TRUE(entry && entry->data);
  ASSERT_TRUE(GetACMEChallenge("1.0.0.127.in-addr.arpa") && GetACMEChallenge("1.0.0.127.in-addr.arpa")->data);

  {
    SCOPED_TRACE("validation handshake");
    const std::string out = ServedCertificate(port, "-alpn acme-tls/1 -servername a.test");
    EXPECT_THAT(out, HasSubstr("DNS:a.test"));
    // This is the acmeIdentifier extension, which carries the digest of the key authorization and
    // has to be critical under RFC 8737.
    EXPECT_THAT(out, HasSubstr("1.3.6.1.5.5.7.1.31: critical"));
    // The certificate attached at Present, not a new one.
    EXPECT_THAT(out, HasSubstr(Fingerprint(entry->data->Leaf.get())));
    // A separate run, because ServedCertificate passes on only the certificate, while the
    // negotiated protocol is in s_client's own report.
    const std::string alpn =
        http::testing::Run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
            " -alpn acme-tls/1 -servername a.test 2>&1")
            .output;
    EXPECT_THAT(alpn, HasSubstr("ALPN protocol: acme-tls/1"));
  }
  // A server name cannot carry an IP address, so the client sends the reverse-lookup name, while
  // the certificate must still name the address itself.
  EXPECT_THAT(ServedCertificate(port, "-alpn acme-tls/1 -servername 1.0.0.127.in-addr.arpa"),
              HasSubstr("IP Address:127.0.0.1"));
  auto served = log->WithMessage("served key authentication certificate");
  // Several validation handshakes have been made by now; the first belongs to a.test.
  ASSERT_GE(served.size(), 1u);
  EXPECT_EQ(served[0].level, LogLevel::kInfo);
  EXPECT_EQ(served[0].Field("server_name"), "a.test");
  EXPECT_EQ(served[0].Field("challenge"), "tls-alpn-01");
  EXPECT_EQ(served[0].Field("distributed"), "false");
  EXPECT_THAT(served[0].Field("remote"), StartsWith("127.0.0.1:"));

  // Not a validation handshake: the ordinary lookup, which has nothing.
  for (const std::string args :
       {"-alpn acme-tls/1,h2 -servername a.test", "-alpn acme-tls/1 -noservername", "-servername a.test"}) {
    // Each variant misses one condition: a second protocol is offered, the server name is absent,
    // or there is no ALPN at all. The presented challenge must not be served to any of them.
    SCOPED_TRACE(args);
    EXPECT_THAT(ServedCertificate(port, args), ::testing::Not(HasSubstr("DNS:a.test")));
  }
  ASSERT_FALSE(plain.Lines().empty());
  EXPECT_THAT(plain.Lines().back(), StartsWith("[ERROR] TLS-ALPN challenge server: handshake: "));

  ASSERT_FALSE(dns.CleanUp(BackgroundContext(), a));
  EXPECT_EQ(ListenerPort(address), port);
  // The last count is taken by another solver value than the one whose Present opened the
  // listener.
  ASSERT_FALSE(ip.CleanUp(BackgroundContext(), loop));
  EXPECT_FALSE(lookupSolverInfo(address));
  EXPECT_FALSE(GetACMEChallenge("a.test"));
  // The port is closed now, so the same handshake that worked above must yield no certificate.
  EXPECT_THAT(ServedCertificate(port, "-alpn acme-tls/1 -servername a.test"), ::testing::Not(HasSubstr("a.test")));
  // Closing the listener ends the accept loop on purpose, so that must not appear as an accept
  // failure, even though the closing value is not the one that started serving.
  for (const std::string& line : plain.Lines()) EXPECT_THAT(line, ::testing::Not(HasSubstr("accept")));
}

TEST(TLSALPNSolver, CertificateFailureTouchesNothing) {
  auto cfg = TestConfig(std::make_shared<MemStorage>(), {});
  tlsALPNSolver s(cfg, "127.0.0.1:0");
  // An identifier that cannot be a subject name.
  acme::Challenge bad = Chal("tls-alpn-01", "dns", std::string("bad\xff.test"), "t");
  // The certificate comes before the listener, so this failure leaves no count behind and no
  // CleanUp is due, unlike a listen error in the HTTP solver.
  EXPECT_TRUE(s.Present(BackgroundContext(), bad));
  EXPECT_FALSE(GetACMEChallenge(bad.Identifier.Value));
  EXPECT_FALSE(lookupSolverInfo("127.0.0.1:0"));
}

TEST(TLSConfig, ServesTheConfigurationsCertificatesWithOnlyACMETLS1) {
  auto cfg = TestConfig(std::make_shared<MemStorage>(), {});
  testing::CertPEM pem = testing::MakeCert({.cn = "x.test", .dns = {"x.test"}});
  ASSERT_TRUE(cfg->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), pem.cert, pem.key, {}));
  auto tls = cfg->TLSConfig();
  ASSERT_TRUE(tls) << tls.error();
  http::ServerOptions so;
  so.handler = notFoundHandler();
  // The handshake runs in the connection wrapper, so the HTTP server itself needs no knowledge of
  // certificates.
  so.wrap_conn = net::TlsWrapper(std::move(*tls));
  http::testing::TestServer server(std::move(so));

  auto handshake = [&](const std::string& args) {
    return http::testing::Run("echo | timeout 10 openssl s_client -connect 127.0.0.1:" +
                              std::to_string(server.port()) + " -servername x.test " + args + " 2>&1")
        .output;
  };
  struct Case {
    std::string args;
    std::vector<std::string> want;  // empty: the handshake fails
  } cases[] = {
      {"-alpn h2,http/1.1", {"subject=CN = x.test", "No ALPN negotiated"}},
      // Two protocols offered: no validation handshake, the cached certificate.
      {"-alpn h2,acme-tls/1", {"subject=CN = x.test", "ALPN protocol: acme-tls/1"}},
      // The server's order of the TLS 1.2 suites, AES-GCM or ChaCha20 first.
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-ECDSA-AES256-GCM-SHA384",
       {hasAESInstructions() ? "ECDHE-ECDSA-AES256-GCM-SHA384" : "ECDHE-ECDSA-CHACHA20-POLY1305"}},
      {"-tls1_2 -cipher ECDHE-ECDSA-AES128-SHA", {}},
      {"-tls1_1 -cipher DEFAULT@SECLEVEL=0", {}},
  };
  // Offering only h2 and http/1.1 must not abort the handshake; it goes on without a protocol. The
  // suite row lists AES128 first and AES256 last, so getting AES256 shows that the server's order
  // decides. In the last row SECLEVEL=0 lets the client offer TLS 1.1 at all, which makes the
  // refusal the server's.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    const std::string out = handshake(c.args);
    if (c.want.empty()) {
      EXPECT_THAT(out, ::testing::Not(HasSubstr("BEGIN CERTIFICATE")));
      continue;
    }
    for (const std::string& w : c.want) EXPECT_THAT(out, HasSubstr(w));
  }
}

TEST(TLSConfig, HandshakesWaitingOnSlowNamesHoldBackNoCachedNameAndNoChallenge) {
  // More names waiting on a slow permission check than the process's
  // blocking pool has threads, and more than the load threads allowed here:
  // the names past that bound queue, and nothing else waits behind them.
  constexpr size_t kLoadThreads = 8;
  // These limits are process-wide, so the last statement of the test sets the regular ones again.
  setHandshakeThreadsForTest(kLoadThreads, 2);
  // Tied to the real pool size, so the test overfills it on any machine: a pool of 16 threads
  // gives 20 slow names, of which 8 may be checked at once.
  const size_t slow = async::Blocking().Size() + 4;
  auto cfg = TestConfig(std::make_shared<MemStorage>(), {});
  std::atomic<size_t> asked{0};
  async::CancelContext release;
  cfg->OnDemand = std::make_shared<OnDemandConfig>();
  cfg->OnDemand->DecisionFunc = [&](const Context&, std::string_view name) -> Error {
    if (!name.starts_with("slow")) return Error();
    // Counted before the wait, so `asked` is the number of checks that have been given a thread,
    // including those still blocked.
    ++asked;
    release.WaitFor(std::chrono::seconds(60));
    return Errorf("not now");
  };
  // A managed certificate of an on-demand configuration: served after a
  // look at its maintenance, which has nothing due.
  testing::CertPEM pem = testing::MakeCert({.cn = "cached.test", .dns = {"cached.test"}});
  auto cached = makeCertificate(pem.cert, pem.key);
  ASSERT_TRUE(cached) << cached.error();
  cached->managed = true;
  cfg->certCache->cacheCertificate(*cached);
  // The solver's own listener is not contacted below. Presenting puts the challenge in the
  // registry, from which the separate test server has to answer it.
  solverWrapper alpn(std::make_shared<tlsALPNSolver>(cfg, "127.0.0.1:0"));
  const acme::Challenge chal = Chal("tls-alpn-01", "dns", "chal.test", "tokC");
  ASSERT_FALSE(alpn.Present(BackgroundContext(), chal));

  auto tls = cfg->TLSConfig();
  ASSERT_TRUE(tls) << tls.error();
  // Counts the slow handshakes whose ClientHello reached the certificate
  // choice, whatever that does with them.
  std::atomic<size_t> arrived{0};
  // The original callback is copied into the new one, which therefore stays valid after the
  // configuration is moved into the wrapper. Counting comes before the call because `choose` may
  // hold the handshake up.
  auto choose = tls->on_client_hello;
  tls->on_client_hello = [&arrived, choose](net::TlsHandshake& hs) {
    if (hs.hello().server_name.starts_with("slow")) ++arrived;
    return choose(hs);
  };
  http::ServerOptions so;
  so.handler = notFoundHandler();
  so.wrap_conn = net::TlsWrapper(std::move(*tls));
  http::testing::TestServer server(std::move(so));
  const std::string port = std::to_string(server.port());

  std::vector<std::thread> clients;
  for (size_t i = 0; i < slow; ++i) {
    // The index is captured by value because the loop goes on while threads start. It also makes
    // the names distinct, so that no two clients wait on the same lookup.
    clients.emplace_back([&, i] {
      http::testing::Run("echo | timeout 60 openssl s_client -connect 127.0.0.1:" + port + " -servername slow" +
                         std::to_string(i) + ".test >/dev/null 2>&1");
    });
  }
  // Both conditions are needed: every slow hello has arrived, and the eight load threads are
  // occupied. Only then does a quick answer below prove anything.
  const bool allHeld =
      Eventually([&] { return arrived.load() == slow && asked.load() >= kLoadThreads; }, std::chrono::seconds(60));
  ASSERT_TRUE(allHeld) << arrived.load() << " arrived, " << asked.load() << " asked";
  EXPECT_EQ(asked.load(), kLoadThreads);  // the rest wait for a thread

  // Both requests run while the load threads are blocked. The client gives up after 10 seconds and
  // a check waits up to 60, so a success cannot come from slow checks running out.
  EXPECT_THAT(ServedCertificate(server.port(), "-servername cached.test"), HasSubstr("DNS:cached.test"));
  EXPECT_THAT(ServedCertificate(server.port(), "-alpn acme-tls/1 -servername chal.test"), HasSubstr("DNS:chal.test"));

  // Wakes the blocked checks, and those still queued find the context cancelled and return at
  // once, so the clients can be joined.
  release.Cancel();
  for (auto& c : clients) c.join();
  EXPECT_EQ(asked.load(), slow);  // every queued name had its turn
  EXPECT_FALSE(alpn.CleanUp(BackgroundContext(), chal));
  setHandshakeThreadsForTest(kHandshakeLoadThreads, kHandshakeMaintenanceThreads);
}

// `dir` is declared before `storage`, so its path exists when the constructor's initializer uses
// it and the directory outlives the storage.
struct Distributed : ::testing::Test {
  Distributed() : storage(std::make_shared<FileStorage>(dir.path())) {}

  // Configurations built here share the storage but have caches and issuers of their own, which is
  // how one process plays several instances.
  std::shared_ptr<Config> Instance(std::vector<std::string> issuer_keys,
                                   std::shared_ptr<const Logger> log = NopLogger()) {
    std::vector<std::shared_ptr<Issuer>> issuers;
    for (auto& k : issuer_keys) issuers.push_back(std::make_shared<KeyedIssuer>(k));
    return TestConfig(storage, std::move(issuers), std::move(log));
  }
  static std::string Prefix(std::string_view issuer_key) {
    // Has to match the prefix that the lookup derives from an issuer's key, or the reading side
    // would search in another place than the solver wrote to.
    return JoinKey({"acme", StorageKeys.Safe(issuer_key)});
  }

  TempDir dir;
  std::shared_ptr<FileStorage> storage;
};

TEST_F(Distributed, RecordWrittenByOneInstanceAnswersAnother) {
  const std::string ca = "https://CA.test:14000/dir";
  auto inner = std::make_shared<FakeSolver>();
  // Another instance: its registry is not ours, so the record is all we see.
  distributedSolver solver(storage, Prefix(ca), inner);
  const acme::Challenge chal = Chal("tls-alpn-01", "dns", "shared.test", "tokS");

  ASSERT_FALSE(solver.Present(BackgroundContext(), chal));
  const std::string key = Prefix(ca) + "/challenge_tokens/shared.test.json";
  auto stored = storage->Load(BackgroundContext(), key);
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(*stored, *json::Marshal(chal));

  auto log = std::make_shared<RecordingLogger>();
  // The issuer that owns the record comes second, so the lookup has to pass over one with nothing
  // stored.
  auto other = Instance({"https://other.test/dir", ca}, log);
  // The upper-case form finds the record because the storage key is lower-cased, while the
  // identifier it returns is the stored one.
  for (const std::string id : {"shared.test", "SHARED.test"}) {
    SCOPED_TRACE(id);
    auto info = other->getACMEChallengeInfo(BackgroundContext(), id, true);
    ASSERT_TRUE(info) << info.error();
    // The second member tells that the challenge came from storage and not from this process's
    // registry.
    EXPECT_TRUE(info->second);
    EXPECT_EQ(info->first.Token, "tokS");
    EXPECT_EQ(info->first.KeyAuthorization, "tokS.thumbprint");
    EXPECT_EQ(info->first.Identifier.Value, "shared.test");
    // The ready certificate is not part of the record, so the reading instance has to build its
    // own.
    EXPECT_FALSE(info->first.data);
  }

  // The other instance's handshake path makes the certificate from the record.
  net::ClientHello hello;
  hello.server_name = "shared.test";
  hello.alpn = {"acme-tls/1"};
  // The pair holds the local address, then the remote one; the log entry must show the second.
  auto cert = GetCertificateWithContext(*other, BackgroundContext(), hello, {"127.0.0.1:443", "127.0.0.1:5000"});
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_THAT((*cert)->Names, ::testing::Contains("shared.test"));
  auto served = log->WithMessage("served key authentication certificate");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].Field("distributed"), "true");
  EXPECT_EQ(served[0].Field("remote"), "127.0.0.1:5000");

  ASSERT_FALSE(solver.CleanUp(BackgroundContext(), chal));
  EXPECT_FALSE(storage->Exists(BackgroundContext(), key));
  EXPECT_EQ(inner->calls, (std::vector<std::string>{"present tokS", "cleanup tokS"}));
  auto gone = other->getACMEChallengeInfo(BackgroundContext(), "shared.test", true);
  ASSERT_FALSE(gone);
  // With the record deleted the same lookup fails, so the answer was not kept in the reading
  // instance.
  EXPECT_EQ(gone.error().message(), "no information found to solve challenge for identifier: shared.test");
  hello.server_name = "shared.test";
  auto refused = GetCertificateWithContext(*other, BackgroundContext(), hello, {});
  ASSERT_FALSE(refused);
  // The refusal is logged once, although the earlier successful handshake used the same log.
  EXPECT_EQ(log->WithMessage("tls-alpn challenge").size(), 1u);
}

TEST_F(Distributed, LookupFailures) {
  auto mem = std::make_shared<MemStorage>();
  const std::string first = "https://one.test/dir", second = "https://two.test/dir";
  auto cfg = TestConfig(mem, {std::make_shared<KeyedIssuer>(first), std::make_shared<KeyedIssuer>(second)});
  auto no_storage = TestConfig(mem, {});
  // Cleared after construction, so the configuration keeps everything else and only the storage
  // check can fail.
  no_storage->Storage = nullptr;
  const std::string key1 = challengeTokensKey(Prefix(first), "x.test");
  const std::string key2 = challengeTokensKey(Prefix(second), "x.test");

  struct Case {
    std::string name;
    std::shared_ptr<Config> cfg;
    bool allow;
    std::map<std::string, std::string> stored;
    std::string want;  // the error, or "found <token>"
  } cases[] = {
      {"found under the second issuer", cfg, true, {{key2, *json::Marshal(Chal("http-01", "dns", "x.test", "two"))}},
       "found two"},
      {"first issuer first", cfg, true,
       {{key1, *json::Marshal(Chal("http-01", "dns", "x.test", "one"))},
        {key2, *json::Marshal(Chal("http-01", "dns", "x.test", "two"))}},
       "found one"},
      {"not allowed", cfg, false, {{key1, "{}"}},
       "distributed solving disabled and no challenge information found internally for identifier: x.test"},
      {"no storage", no_storage, true, {},
       "challenge was not initiated internally and no storage is configured for distributed solving"},
      {"nothing stored", cfg, true, {}, "no information found to solve challenge for identifier: x.test"},
      {"empty record", cfg, true, {{key1, ""}}, "no information found to solve challenge for identifier: x.test"},
      {"corrupted", cfg, true, {{key1, "{not json"}}, "decoding challenge token file " + key1 + " (corrupted?): "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole content, so nothing stored for one case is visible to the next.
    mem->values = c.stored;
    auto got = c.cfg->getACMEChallengeInfo(BackgroundContext(), "x.test", c.allow);
    if (c.want.starts_with("found ")) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ("found " + got->first.Token, c.want);
    } else {
      // "not allowed" has a record under the first issuer, so its error shows that storage is not
      // consulted when distributed solving is off. An empty record counts as absent, whereas one
      // that does not decode is reported with its key.
      ASSERT_FALSE(got);
      EXPECT_THAT(got.error().message(), StartsWith(c.want));
    }
  }

  class FailingLoad final : public MemStorage {
   public:
    // Fails with something other than "not found". Such an error has to end the lookup and reach
    // the caller instead of passing for a missing record. The key appears twice in the expected
    // text, once from the lookup and once from this message.
    Result<std::string> Load(const Context&, std::string_view key) override {
      return Fail(Errorf("disk on fire: {}", key));
    }
  };
  auto broken = TestConfig(std::make_shared<FailingLoad>(), {std::make_shared<KeyedIssuer>(first)});
  auto got = broken->getACMEChallengeInfo(BackgroundContext(), "x.test", true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            fmt::format("opening distributed challenge token file {}: disk on fire: {}", key1, key1));
}

TEST(DistributedSolver, StorageAndEmbeddedSolverFailures) {
  const acme::Challenge chal = Chal("http-01", "dns", "f.test", "tokF");
  const std::string key = "acme/p/challenge_tokens/f.test.json";
  // The call lists pin the order of work. Present stores the record first, so a refused store
  // means the inner solver is not asked. CleanUp deletes first, so a refused delete leaves the
  // inner CleanUp out.
  struct Case {
    std::string name;
    bool fail_store, fail_delete;
    Error present_err, cleanup_err;
    std::string want_present, want_cleanup;
    std::vector<std::string> calls;
  } cases[] = {
      {"all well", false, false, {}, {}, "", "", {"present tokF", "cleanup tokF"}},
      {"store refused", true, false, {}, {}, "store refused: " + key, "", {"cleanup tokF"}},
      {"delete refused", false, true, {}, {}, "", "delete refused: " + key, {"present tokF"}},
      {"embedded fails", false, false, Errorf("boom"), Errorf("bang"), "presenting with embedded solver: boom",
       "cleaning up embedded provider: bang", {"present tokF", "cleanup tokF"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New storage and a new inner solver for each row keep failure switches and recorded calls
    // from carrying over.
    auto mem = std::make_shared<MemStorage>();
    if (c.fail_store) mem->fail_store = [](std::string_view) { return true; };
    if (c.fail_delete) mem->fail_delete = [](std::string_view) { return true; };
    auto inner = std::make_shared<FakeSolver>();
    inner->present_err = c.present_err;
    inner->cleanup_err = c.cleanup_err;
    distributedSolver s(mem, "acme/p", inner);
    // An error-free result has an empty message, so the same comparison covers success and
    // failure.
    EXPECT_EQ(s.Present(BackgroundContext(), chal).message(), c.want_present);
    // Runs even after a failed Present: in the "store refused" row there is no record to delete,
    // yet that is no error and the inner solver is still cleaned up.
    EXPECT_EQ(s.CleanUp(BackgroundContext(), chal).message(), c.want_cleanup);
    EXPECT_EQ(inner->calls, c.calls);
  }
  auto waiting = std::make_shared<WaitingSolver>();
  // Wait is passed straight to the inner solver without touching storage, so null is enough there;
  // an inner solver that is no Waiter means success at once.
  EXPECT_EQ(distributedSolver(nullptr, "acme/p", waiting).Wait(BackgroundContext(), chal).message(), "still waiting");
  EXPECT_FALSE(distributedSolver(nullptr, "acme/p", std::make_shared<FakeSolver>()).Wait(BackgroundContext(), chal));
}

}  // namespace
}  // namespace orvak::tolvane
