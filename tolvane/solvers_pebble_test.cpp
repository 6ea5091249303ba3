// The challenge solvers against pebble's real validation: http-01 on the
// issuer's own listener and through another server's hand-off, and
// tls-alpn-01 through the acme-tls/1 handshake path.
#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bexor/acme/pebble_fixture_test.h"
#include "platform/http/harness_test.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/csr.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/keys.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/solvers.h"
#include "tolvane/solvers_fixtures_test.h"

namespace orvak::tolvane {
namespace {

using bexor::testing::Pebble;
using testing::RecordingLogger;
using testing::TempDir;

TEST(SolversWithPebble, ValidationReachesEverySolverPath) {
  if (!Pebble::Installed()) GTEST_SKIP() << "pebble not installed";
  Pebble pebble;
  TempDir dir;
  auto cfg = testing::TestConfig(std::make_shared<FileStorage>(dir.path()), {});
  // The solver factory is a process-wide setting. It is kept here and put back at the end, so that
  // tests running later in the same binary get the one they expect.
  const ChallengeSolversFunc saved = GetChallengeSolversFunc();
  SetChallengeSolversFunc(ChallengeSolvers);

  // Builds an issuer from the settings the three scenarios share, then lets `set` change what
  // differs. `set` is a plain function pointer, so its lambdas cannot capture and receive the
  // Pebble instance as an argument to read its ports.
  auto issuer = [&](std::shared_ptr<RecordingLogger> log, void (*set)(ACMEIssuer&, const Pebble&)) {
    ACMEIssuer t;
    t.CA = pebble.DirectoryURL();
    t.TrustedRoots = pebble.CAPEM();
    t.Email = "ops@a.test";
    t.Logger = std::move(log);
    t.CertObtainTimeout = std::chrono::seconds(60);
    t.ListenHost = "127.0.0.1";
    set(t, pebble);
    return NewACMEIssuer(cfg, t);
  };
  // Returns an empty string on success and a description otherwise, with pebble's own log attached
  // to a failed order, so that one EXPECT_EQ shows the CA's side too. X509_check_host gives 1 only
  // on a match; 0 and negative results both count as failure.
  auto issue = [&](ACMEIssuer& iss, const std::string& name) {
    auto key = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    auto csr = generateCSR(*cfg, key.get(), {name}, false);
    EXPECT_TRUE(csr) << csr.error();
    auto issued = iss.Issue(BackgroundContext(), (*csr)->Request);
    if (!issued) return fmt::format("{}\n{}", issued.error(), pebble.Log());
    auto chain = parseCertsFromPEMBundle((*issued)->Certificate);
    if (!chain || chain->empty() || X509_check_host(chain->front().get(), name.c_str(), 0, 0, nullptr) != 1) {
      return std::string("issued certificate does not name ") + name;
    }
    return std::string();
  };
  const std::string http_address = "127.0.0.1:" + std::to_string(pebble.http_port);
  const std::string tls_address = "127.0.0.1:" + std::to_string(pebble.tls_port);

  {
    SCOPED_TRACE("http-01 on the issuer's own listener");
    auto log = std::make_shared<RecordingLogger>();
    auto iss = issuer(log, [](ACMEIssuer& t, const Pebble& p) {
      t.DisableTLSALPNChallenge = true;
      t.AltHTTPPort = p.http_port;
    });
    EXPECT_EQ(issue(*iss, "a.test"), "");
    auto served = log->WithMessage("served key authentication");
    // At least one, as the number of validation requests is the CA's choice.
    ASSERT_GE(served.size(), 1u);
    EXPECT_EQ(served[0].Field("identifier"), "a.test");
    // Once Issue has returned, CleanUp must have emptied both process-wide tables.
    EXPECT_FALSE(lookupSolverInfo(http_address));
    EXPECT_FALSE(GetACMEChallenge("a.test"));
  }
  {
    SCOPED_TRACE("tls-alpn-01 through the handshake path");
    auto log = std::make_shared<RecordingLogger>();
    // The handshake is answered through `cfg`, so the recorder goes there as well as on the
    // issuer.
    cfg->Logger = log;
    auto iss = issuer(log, [](ACMEIssuer& t, const Pebble& p) {
      t.DisableHTTPChallenge = true;
      t.AltTLSALPNPort = p.tls_port;
    });
    EXPECT_EQ(issue(*iss, "b.test"), "");
    auto served = log->WithMessage("served key authentication certificate");
    ASSERT_GE(served.size(), 1u);
    EXPECT_EQ(served[0].Field("server_name"), "b.test");
    EXPECT_FALSE(lookupSolverInfo(tls_address));
    cfg->Logger = NopLogger();
  }
  {
    SCOPED_TRACE("http-01 answered by the server already on the port");
    auto server_log = std::make_shared<RecordingLogger>();
    // A second issuer with its own log plays the server on the port. It finds the challenge in the
    // process-wide registry, although the other issuer presented it.
    auto server_iss = issuer(server_log, [](ACMEIssuer&, const Pebble&) {});
    // Bound before the order starts, so that the ordering issuer meets a taken port and goes on
    // without a listener.
    auto ln = http::Listener::Listen("tcp", http_address);
    ASSERT_TRUE(ln) << ln.error();
    http::ServerOptions so;
    so.handler = server_iss->HTTPChallengeHandler(notFoundHandler());
    http::testing::TestServer server(std::move(so), *ln);

    auto log = std::make_shared<RecordingLogger>();
    auto iss = issuer(log, [](ACMEIssuer& t, const Pebble& p) {
      t.DisableTLSALPNChallenge = true;
      t.AltHTTPPort = p.http_port;
    });
    EXPECT_EQ(issue(*iss, "c.test"), "");
    EXPECT_TRUE(log->WithMessage("served key authentication").empty()) << "the issuer's own listener answered";
    auto served = server_log->WithMessage("served key authentication");
    ASSERT_GE(served.size(), 1u);
    EXPECT_EQ(served[0].Field("identifier"), "c.test");
  }
  SetChallengeSolversFunc(saved);
}

}  // namespace
}  // namespace orvak::tolvane
