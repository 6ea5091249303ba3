/*
 * Runs the driver against a real pebble CA and checks the certificates and errors that come back.
 * Each test starts its own pebble, builds an Issuance that registers an account and wires a driver
 * to it, adds solvers by challenge type and calls Obtain, which makes a fresh CSR and orders the
 * certificate. The solvers either do nothing, for a pebble that accepts every challenge, or really
 * answer the CA's validation on pebble's ports. Where pebble is not installed the tests are
 * skipped.
 */
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bexor/client.h"
#include "bexor/acme/pebble_fixture_test.h"
#include "bexor/http01_solver_fixture_test.h"
#include "bexor/solvers.h"
#include "bexor/tlsalpn01.h"
#include "platform/async/context.h"
#include "platform/async/random.h"
#include "platform/http/harness_test.h"

namespace orvak::bexor {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

const async::Context& Ctx() { return async::BackgroundContext(); }

using testing::HTTPSolver;

// Answers TLS-ALPN-01 on pebble's port: "acme-tls/1" negotiated, the
// challenge certificate of the name asked for by SNI.
class TLSALPNSolver final : public Solver {
 public:
  // The context, its callbacks and the listening socket must be ready before the thread starts,
  // since Serve uses them at once and without a lock.
  explicit TLSALPNSolver(uint16_t port) {
    // A validator that hangs up first must not end the test by SIGPIPE.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_alpn_select_cb(ctx_, &TLSALPNSolver::SelectALPN, nullptr);
    SSL_CTX_set_tlsext_servername_callback(ctx_, &TLSALPNSolver::ServerName);
    SSL_CTX_set_tlsext_servername_arg(ctx_, this);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sin), sizeof sin), 0);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { Serve(); });
  }
  // The thread has to be joined before the socket is closed and the context freed, as Serve uses
  // both. It notices stop_ after at most one 50 ms poll, plus the time for a connection in hand.
  ~TLSALPNSolver() override {
    stop_ = true;
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  Error Present(const async::Context&, const acme::Challenge& c) override {
    // The certificate is made before taking the lock, so handshakes are not held up by it. On
    // failure nothing is stored and the error goes back to the driver.
    auto cert = TLSALPN01ChallengeCert(c);
    if (!cert) return cert.error();
    std::lock_guard lk(mu_);
    certs_[c.Identifier.Value] = std::move(*cert);
    return {};
  }
  Error CleanUp(const async::Context&, const acme::Challenge& c) override {
    std::lock_guard lk(mu_);
    certs_.erase(c.Identifier.Value);
    return {};
  }
  int handshakes() const { return handshakes_; }

 private:
  static int SelectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                        unsigned int inlen, void*) {
    // ALPN wire format: a length byte, 10, then the ten characters of the name. The literal is
    // split because the hex escape would otherwise swallow the "ac" that follows. sizeof counts
    // the closing NUL, so one is subtracted.
    static const unsigned char kProto[] = "\x0a" "acme-tls/1";
    unsigned char* sel = nullptr;
    // With no overlap OpenSSL still sets an output protocol, so the return value must be checked;
    // a client that does not offer acme-tls/1 is turned away.
    if (SSL_select_next_proto(&sel, outlen, kProto, sizeof kProto - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
      return SSL_TLSEXT_ERR_ALERT_FATAL;
    }
    *out = sel;
    return SSL_TLSEXT_ERR_OK;
  }
  // Picks the certificate during the handshake. This runs on the serving thread while Present and
  // CleanUp change the map from the caller's, hence the lock. The SSL object takes its own
  // references, so a later CleanUp cannot pull the certificate from under it. No SNI, or a name
  // not presented, ends the handshake.
  static int ServerName(SSL* ssl, int*, void* arg) {
    auto* self = static_cast<TLSALPNSolver*>(arg);
    const char* name = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
    if (!name) return SSL_TLSEXT_ERR_ALERT_FATAL;
    std::lock_guard lk(self->mu_);
    auto it = self->certs_.find(name);
    if (it == self->certs_.end()) return SSL_TLSEXT_ERR_ALERT_FATAL;
    SSL_use_certificate(ssl, it->second.Certificate.front().get());
    SSL_use_PrivateKey(ssl, it->second.PrivateKey.get());
    return SSL_TLSEXT_ERR_OK;
  }
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short timeout lets the loop look at stop_ even when nobody connects.
      if (::poll(&p, 1, 50) <= 0) continue;
      int conn = ::accept(fd_, nullptr, nullptr);
      if (conn < 0) continue;
      // A peer that connects and stays silent would otherwise block this single-threaded loop, and
      // with it the destructor's join.
      timeval tv{5, 0};
      ::setsockopt(conn, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, conn);
      if (SSL_accept(ssl) == 1) {
        // Counts completed handshakes only; those refused by one of the callbacks never get here.
        ++handshakes_;
        SSL_shutdown(ssl);
      }
      // OpenSSL's error queue belongs to the thread, so leftovers of a failed handshake must not
      // reach the next connection.
      ERR_clear_error();
      SSL_free(ssl);
      ::close(conn);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  // Atomic because the test thread and the serving thread both touch them without the mutex.
  std::atomic<bool> stop_{false};
  std::atomic<int> handshakes_{0};
  std::thread thread_;
  std::mutex mu_;
  std::map<std::string, TLSCertificate> certs_;
};

// Presents nothing: for a CA that takes every challenge as valid.
class NoopSolver final : public Solver {
 public:
  Error Present(const async::Context&, const acme::Challenge&) override {
    ++presented;
    return {};
  }
  Error CleanUp(const async::Context&, const acme::Challenge&) override {
    ++cleaned;
    return {};
  }
  int presented = 0, cleaned = 0;
};

// A CSR for the names, signed with a fresh key.
std::shared_ptr<const CertificateRequest> CSRFor(const std::vector<std::string>& names) {
  // The private key is dropped on return; the tests only look at the issued certificate and never
  // serve with it.
  auto key = acme::ShareKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  acme::OpenSSLPtr<X509_REQ> req(X509_REQ_new());
  X509_REQ_set_pubkey(req.get(), key.get());
  std::string san;
  // Builds OpenSSL's config syntax: names a and b become "DNS:a,DNS:b".
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  // The request takes its own encoded copy, so the stack can be freed right after. The extensions
  // must go in before signing, since the signature covers them.
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_GT(X509_REQ_sign(req.get(), key.get(), EVP_sha256()), 0);
  unsigned char* der = nullptr;
  // Given a null pointer, i2d allocates the buffer itself, which is why it is released with
  // OPENSSL_free after the copy.
  const int len = i2d_X509_REQ(req.get(), &der);
  std::string raw(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  auto csr = ParseCertificateRequest(raw);
  EXPECT_TRUE(csr) << csr.error();
  return *csr;
}

// The DNS names of the first certificate of a PEM chain.
std::vector<std::string> LeafNames(const std::string& pem) {
  acme::OpenSSLPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  // Reads just the first PEM block, the leaf; the issuers after it are ignored. Unreadable input
  // gives an empty list.
  acme::OpenSSLPtr<X509> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  std::vector<std::string> out;
  if (!cert) return out;
  acme::OpenSSLPtr<GENERAL_NAMES> names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  // A certificate without alternative names leaves names null, and the loop then does not run.
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type != GEN_DNS) continue;
    out.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(gn->d.dNSName)),
                     ASN1_STRING_length(gn->d.dNSName));
  }
  // Sorted so that the result does not depend on the CA's order; expectations must list names
  // alphabetically.
  std::sort(out.begin(), out.end());
  return out;
}

// One account and one driver for a test. The driver points at ranking, which points at random, so
// the members must be declared in this order and the object must not be copied or moved.
struct Issuance {
  std::shared_ptr<acme::Client> acme;
  acme::Account account;
  async::SeededRandom random{11};
  challengeTypes ranking{&random};
  Client driver;

  explicit Issuance(const testing::Pebble& pebble) : acme(pebble.NewClient()) {
    account = testing::RegisterAccount(*acme, Ctx());
    driver.ACME = acmeProtocol(acme);
    driver.Ranking = &ranking;
  }
  // Reads account at the time of the call, so a test can alter it after registration and before
  // ordering.
  Result<std::vector<acme::Certificate>> Obtain(const std::vector<std::string>& names) {
    auto params = OrderParametersFromCSR(account, CSRFor(names));
    EXPECT_TRUE(params) << params.error();
    return driver.ObtainCertificate(Ctx(), *params);
  }
};

// A macro because GTEST_SKIP returns from the function it stands in; inside a helper it would not
// leave the test. It comes before the Pebble object, which needs the program.
#define REQUIRE_PEBBLE() \
  if (!testing::Pebble::Installed()) GTEST_SKIP() << "pebble is not installed"

TEST(PebbleDriverTest, ObtainsWithEveryChallengeValid) {
  REQUIRE_PEBBLE();
  testing::Pebble pebble({.always_valid = true});
  Issuance run(pebble);
  auto solver = std::make_shared<NoopSolver>();
  run.driver.ChallengeSolvers["http-01"] = solver;
  auto chains = run.Obtain({"a.example.test", "b.example.test"});
  ASSERT_TRUE(chains) << chains.error() << "\n" << pebble.Log();
  ASSERT_FALSE(chains->empty());
  EXPECT_THAT((*chains)[0].ChainPEM, HasSubstr("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(LeafNames((*chains)[0].ChainPEM), ElementsAre("a.example.test", "b.example.test"));
  // Two names mean two authorizations, each presented and cleaned up once.
  EXPECT_EQ(solver->presented, 2);
  EXPECT_EQ(solver->cleaned, 2);
  // The type that was used ranks with its two successes.
  auto snap = run.ranking.snapshot();
  auto http = std::find_if(snap.begin(), snap.end(), [](const challengeHistory& h) { return h.typeName == "http-01"; });
  ASSERT_NE(http, snap.end());
  EXPECT_EQ(http->successes, 2);
  EXPECT_EQ(http->total, 2);
}

TEST(PebbleDriverTest, AccountNotValidIsRefused) {
  REQUIRE_PEBBLE();
  testing::Pebble pebble({.always_valid = true});
  Issuance run(pebble);
  run.driver.ChallengeSolvers["http-01"] = std::make_shared<NoopSolver>();
  // Cleared after registration, so the CA still knows the account. The expected message ends in
  // the empty status.
  run.account.Status = "";
  auto chains = run.Obtain({"a.example.test"});
  ASSERT_FALSE(chains);
  EXPECT_EQ(chains.error().message(), "account status is not valid: ");
}

TEST(PebbleDriverTest, UnknownAccountProblemStaysFindable) {
  REQUIRE_PEBBLE();
  testing::Pebble pebble({.always_valid = true});
  Issuance run(pebble);
  run.driver.ChallengeSolvers["http-01"] = std::make_shared<NoopSolver>();
  // Turns the account URL into one the CA does not know, while the local status stays valid, so
  // the refusal comes from the CA. Its problem must still be reachable through the wrapping error.
  run.account.Location += "-gone";
  auto chains = run.Obtain({"a.example.test"});
  ASSERT_FALSE(chains);
  EXPECT_THAT(chains.error().message(), ::testing::StartsWith("creating new order: "));
  const acme::Problem* p = chains.error().As<acme::Problem>();
  ASSERT_NE(p, nullptr) << chains.error();
  EXPECT_EQ(p->Type, "urn:ietf:params:acme:error:accountDoesNotExist");
}

TEST(PebbleDriverTest, HTTP01ValidatedByTheCA) {
  REQUIRE_PEBBLE();
  testing::Pebble pebble;
  Issuance run(pebble);
  auto solver = std::make_shared<HTTPSolver>(pebble.http_port);
  run.driver.ChallengeSolvers["http-01"] = solver;
  auto chains = run.Obtain({"web.example.test"});
  ASSERT_TRUE(chains) << chains.error() << "\n" << pebble.Log();
  EXPECT_THAT(LeafNames((*chains)[0].ChainPEM), ElementsAre("web.example.test"));
  // Only a lower bound, since the CA may fetch the resource more than once per validation.
  EXPECT_GE(solver->requests(), 1);
}

TEST(PebbleDriverTest, TLSALPN01ValidatedByTheCA) {
  REQUIRE_PEBBLE();
  testing::Pebble pebble;
  Issuance run(pebble);
  auto solver = std::make_shared<TLSALPNSolver>(pebble.tls_port);
  run.driver.ChallengeSolvers["tls-alpn-01"] = solver;
  auto chains = run.Obtain({"tls.example.test"});
  ASSERT_TRUE(chains) << chains.error() << "\n" << pebble.Log();
  EXPECT_THAT(LeafNames((*chains)[0].ChainPEM), ElementsAre("tls.example.test"));
  EXPECT_GE(solver->handshakes(), 1);
}

TEST(PebbleDriverTest, FailedHTTP01IsRetriedWithTLSALPN01) {
  REQUIRE_PEBBLE();
  testing::Pebble pebble;
  Issuance run(pebble);
  auto http = std::make_shared<HTTPSolver>(pebble.http_port);
  http->wrong = true;
  auto tls = std::make_shared<TLSALPNSolver>(pebble.tls_port);
  run.driver.ChallengeSolvers["http-01"] = http;
  run.driver.ChallengeSolvers["tls-alpn-01"] = tls;
  std::vector<std::chrono::nanoseconds> waits;
  // Records the wait instead of sleeping, so the test can check the delay without spending it.
  run.driver.Sleep = [&](const async::Context&, std::chrono::nanoseconds d) {
    waits.push_back(d);
    return Error();
  };
  // http-01 ranks first, so it is tried first.
  run.ranking.addUnique({"http-01", "tls-alpn-01", "dns-01"});
  // Gives http-01 a record of 1 of 1, tls-alpn-01 1 of 2 and dns-01 0 of 1. No solver is
  // registered for dns-01, so the two others are the ones that can be tried.
  run.ranking.increment("http-01", true);
  run.ranking.increment("tls-alpn-01", true);
  run.ranking.increment("tls-alpn-01", false);
  run.ranking.increment("dns-01", false);
  auto chains = run.Obtain({"retry.example.test"});
  ASSERT_TRUE(chains) << chains.error() << "\n" << pebble.Log();
  EXPECT_GE(http->requests(), 1);
  EXPECT_GE(tls->handshakes(), 1);
  // Exactly one wait: http-01 fails, the driver pauses a second, and the second attempt succeeds.
  EXPECT_THAT(waits, ElementsAre(std::chrono::seconds(1)));
}

TEST(PebbleDriverTest, FailureWithNothingLeftEndsTheCall) {
  REQUIRE_PEBBLE();
  testing::Pebble pebble;
  Issuance run(pebble);
  auto http = std::make_shared<HTTPSolver>(pebble.http_port);
  http->wrong = true;
  // The only solver gives spoiled answers, so no other challenge type is left to turn to.
  run.driver.ChallengeSolvers["http-01"] = http;
  auto chains = run.Obtain({"bad.example.test"});
  ASSERT_FALSE(chains);
  EXPECT_THAT(chains.error().message(), ::testing::StartsWith("solving challenge: bad.example.test: [bad.example.test] "));
  EXPECT_THAT(chains.error().message(), HasSubstr("urn:ietf:params:acme:error:unauthorized"));
  // The CA's problem stays in the error chain, but the retryable mark must not: a caller should
  // see this failure as final.
  EXPECT_TRUE(chains.error().Is(acme::kProblem));
  EXPECT_FALSE(chains.error().Is(kRetryableErr));
}

}  // namespace
}  // namespace orvak::bexor
