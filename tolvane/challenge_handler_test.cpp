/*
 * Runs the http-01 hand-off over real HTTP and inspects the solver table built for a client.
 * Instance ties together a configuration, an issuer and a server, and requests are sent with curl
 * so that paths, methods and Host headers arrive as written. Challenges reach the handler in two
 * ways: solverWrapper enters them in the registry of this process, and distributedSolver writes
 * them to the shared storage as another instance would. The registry outlives a single test, so
 * each presented challenge is cleaned up again.
 */
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/harness_test.h"
#include "platform/http/listener.h"
#include "platform/json/fields.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/cache.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/solvers_fixtures_test.h"
#include "tolvane/solvers.h"

namespace orvak::tolvane {
namespace {

namespace acme = bexor::acme;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using http::testing::Curl;
using testing::TempDir;

// The issuer and the storage keys both derive from this value. A record stored under another CA's
// prefix would not be found by the issuer.
constexpr std::string_view kCA = "https://ca.test:14000/dir";

acme::Challenge Chal(std::string value, std::string token) {
  return testing::Chal("http-01", "dns", std::move(value), std::move(token));
}

// One instance: a configuration over a file storage, its ACME issuer, and
// an HTTP server whose only handler is the issuer's challenge hand-off.
struct Instance {
  // The order matters: the issuer needs the configuration, and HTTPChallengeHandler copies the
  // issuer, so the CA, the logger and the switches in tmpl must be set before the handler is made.
  Instance(std::shared_ptr<Storage> storage, ACMEIssuer tmpl) {
    cfg = testing::TestConfig(std::move(storage), {});
    tmpl.CA = std::string(kCA);
    tmpl.Logger = log;
    iss = NewACMEIssuer(cfg, std::move(tmpl));
    cfg->Issuers = std::vector<std::shared_ptr<Issuer>>{iss};
    http::ServerOptions so;
    so.handler = iss->HTTPChallengeHandler(notFoundHandler());
    server = std::make_unique<http::testing::TestServer>(std::move(so));
  }

  std::string Get(const std::string& host, const std::string& path, const std::string& extra = "") const {
    // --path-as-is stops curl from resolving "../" before sending. The Host header names the
    // identifier while the connection still goes to the test server, and -i puts the headers into
    // the output for Answered.
    return Curl("-s -i --path-as-is -A probe/1 " + extra + " -H 'Host: " + host + "' " + server->Url(path)).output;
  }

  // Created before the constructor body runs, which hands it to the issuer. Members are destroyed
  // in reverse order, so the server goes first, while the log and the configuration still exist.
  std::shared_ptr<testing::RecordingLogger> log = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<Config> cfg;
  std::shared_ptr<ACMEIssuer> iss;
  std::unique_ptr<http::testing::TestServer> server;
};

// Takes a plain function pointer, so the lambdas passed in cannot capture anything.
ACMEIssuer Template(void (*set)(ACMEIssuer&)) {
  ACMEIssuer t;
  set(t);
  return t;
}

// Matching from the blank line to the end of the output pins the whole body, so text before or
// after the expected answer fails too.
bool Answered(const std::string& out, const std::string& body) {
  return out.starts_with("HTTP/1.1 200") && out.find("Content-Type: text/plain") != std::string::npos &&
         out.ends_with("\r\n\r\n" + body);
}

TEST(HandleHTTPChallenge, AnswersOnlyWhatTheRegistryOrStorageKnows) {
  TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir.path());
  Instance one(storage, {});

  // Presented by this process (registry only), and by another instance
  // (storage only).
  solverWrapper here(std::make_shared<testing::FakeSolver>());
  // Present returns an Error, so ASSERT_FALSE means that it succeeded. This applies to CleanUp and
  // Store as well.
  const acme::Challenge h = Chal("h.test", "tokH");
  ASSERT_FALSE(here.Present(BackgroundContext(), h));
  // Used without a solverWrapper around it, so the challenge gets a storage record but no registry
  // entry.
  distributedSolver elsewhere(storage, storageKeyCAPrefix(kCA), std::make_shared<testing::FakeSolver>());
  const acme::Challenge d = Chal("d.test", "tokD");
  ASSERT_FALSE(elsewhere.Present(BackgroundContext(), d));
  // The record exists but is not valid JSON. The lookup for bad.test therefore fails while reading
  // it, not because it is absent.
  ASSERT_FALSE(storage->Store(BackgroundContext(), challengeTokensKey(storageKeyCAPrefix(kCA), "bad.test"), "{x"));

  const std::string prefix = "/.well-known/acme-challenge/";
  // The cases go through the handler's exits. "/tokH" is no challenge path and is dropped before
  // any lookup, "other" finds h.test but not its token, and H.TEST misses the exact registry and
  // has no storage record either. Only a failed lookup is due a warning.
  struct Case {
    std::string name, host, path, extra;
    std::string body;     // empty: passed on (404)
    std::string warning;  // the lookup error of a warning, if one is due
  } cases[] = {
      {"registry", "h.test", prefix + "tokH", "", "tokH.thumbprint", ""},
      {"registry, with a port", "h.test:80", prefix + "tokH", "", "tokH.thumbprint", ""},
      {"storage, another case and a port", "D.Test:8080", prefix + "tokD", "", "tokD.thumbprint", ""},
      // The registry is exact; storage has no record of h.test.
      {"registry lookup is exact", "H.TEST", prefix + "tokH", "", "",
       "no information found to solve challenge for identifier: H.TEST"},
      {"unknown token", "h.test", prefix + "other", "", "", ""},
      {"further segment", "h.test", prefix + "tokH/x", "", "", ""},
      {"climbing path", "h.test", prefix + "../../../etc/passwd", "", "", ""},
      {"HEAD", "h.test", prefix + "tokH", "-I", "", ""},
      {"not a challenge path", "h.test", "/tokH", "", "", ""},
      {"corrupted record", "bad.test", prefix + "x", "", "", "(corrupted?)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The log grows over all cases, so the count is taken before the request and compared with the
    // count after it.
    const size_t warnings = one.log->WithMessage("looking up info for HTTP challenge").size();
    const std::string out = one.Get(c.host, c.path, c.extra);
    if (!c.body.empty()) {
      EXPECT_TRUE(Answered(out, c.body)) << out;
      EXPECT_THAT(out, HasSubstr("Connection: close"));
    } else {
      EXPECT_THAT(out, StartsWith("HTTP/1.1 404")) << out;
    }
    auto now = one.log->WithMessage("looking up info for HTTP challenge");
    if (c.warning.empty()) {
      EXPECT_EQ(now.size(), warnings);
      continue;
    }
    // Exactly one new warning, and it must be the last one, since its fields are compared with
    // this request.
    ASSERT_EQ(now.size(), warnings + 1);
    EXPECT_EQ(now.back().level, LogLevel::kWarn);
    EXPECT_THAT(now.back().Field("error"), HasSubstr(c.warning));
    EXPECT_EQ(now.back().Field("uri"), c.path);
    EXPECT_EQ(now.back().Field("user_agent"), "probe/1");
    EXPECT_THAT(now.back().Field("remote_addr"), StartsWith("127.0.0.1:"));
  }
  auto served = one.log->WithMessage("served key authentication");
  // Only the first three cases are answered, in table order: two from the registry, then one from
  // storage. The last is logged as d.test although the request said D.Test:8080.
  ASSERT_EQ(served.size(), 3u);
  EXPECT_EQ(served[0].Field("distributed"), "false");
  EXPECT_EQ(served[2].Field("distributed"), "true");
  EXPECT_EQ(served[2].Field("identifier"), "d.test");
  EXPECT_EQ(served[2].Field("challenge"), "http-01");

  // Nothing is answered once the challenges are cleaned up.
  ASSERT_FALSE(here.CleanUp(BackgroundContext(), h));
  ASSERT_FALSE(elsewhere.CleanUp(BackgroundContext(), d));
  // The same requests that were answered above now fail, because CleanUp has removed the registry
  // entry and the storage record.
  EXPECT_THAT(one.Get("h.test", prefix + "tokH"), StartsWith("HTTP/1.1 404"));
  EXPECT_THAT(one.Get("d.test", prefix + "tokD"), StartsWith("HTTP/1.1 404"));

  // With the HTTP challenge off, nothing is offered to the hand-off.
  ASSERT_FALSE(here.Present(BackgroundContext(), h));
  Instance off(storage, Template([](ACMEIssuer& t) { t.DisableHTTPChallenge = true; }));
  EXPECT_THAT(off.Get("h.test", prefix + "tokH"), StartsWith("HTTP/1.1 404"));
  // Takes the entry out of the registry, which the following tests share.
  ASSERT_FALSE(here.CleanUp(BackgroundContext(), h));
}

TEST(HandleHTTPChallenge, WithoutDistributedSolvingUnknownTokensAreAnsweredBlindly) {
  TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir.path());
  Instance blind(storage, Template([](ACMEIssuer& t) { t.DisableDistributedSolvers = true; }));
  // The blind answer is built from the issuer's account, so one is saved under the same CA before
  // any request. Its thumbprint is what the bodies below must contain.
  auto account = blind.iss->newAccount("");
  ASSERT_TRUE(account) << account.error();
  ASSERT_FALSE(blind.iss->saveAccount(BackgroundContext(), kCA, *account));
  const std::string thumbprint = *account->Thumbprint();

  // A record in storage is not read with distributed solving off.
  distributedSolver elsewhere(storage, storageKeyCAPrefix(kCA), std::make_shared<testing::FakeSolver>());
  ASSERT_FALSE(elsewhere.Present(BackgroundContext(), Chal("d.test", "tokD")));

  const std::string prefix = "/.well-known/acme-challenge/";
  // "Tok_en-1" stays within the token alphabet, while "a.b" and ".." contain dots and are refused.
  // "x/y" is refused for its extra slash. Refused paths count as failed lookups and reach the 404
  // handler.
  struct Case {
    std::string path;
    std::string body;  // empty: passed on with a warning
  } cases[] = {
      {prefix + "Tok_en-1", "Tok_en-1." + thumbprint},
      {prefix + "tokD", "tokD." + thumbprint},
      {prefix + "a.b", ""},
      {prefix + "x/y", ""},
      {prefix + "..", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // No challenge was presented for this host, so the registry cannot answer and the blind path
    // has to. The port must be gone from the identifier logged below.
    const std::string out = blind.Get("blind.test:80", c.path);
    if (c.body.empty()) {
      EXPECT_THAT(out, StartsWith("HTTP/1.1 404")) << out;
    } else {
      EXPECT_TRUE(Answered(out, c.body)) << out;
    }
  }
  auto served = blind.log->WithMessage("served key authentication");
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0].Field("blind"), "true");
  EXPECT_EQ(served[0].Field("identifier"), "blind.test");
  EXPECT_EQ(served[0].Field("ca"), kCA);
  // One warning for each of the three refused paths. The two blind answers log none.
  EXPECT_EQ(blind.log->WithMessage("looking up info for HTTP challenge").size(), 3u);
  ASSERT_FALSE(elsewhere.CleanUp(BackgroundContext(), Chal("d.test", "tokD")));
}

TEST(ChallengeSolvers, TableOfAClient) {
  TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir.path());
  Instance inst(storage, {});
  auto dns = std::make_shared<testing::FakeSolver>();

  // What each entry holds, from the outside in.
  auto layers = [](std::shared_ptr<bexor::Solver> s) {
    std::vector<std::string> out;
    while (s) {
      if (auto w = std::dynamic_pointer_cast<solverWrapper>(s)) {
        out.push_back("wrapper");
        s = w->solver;
      } else if (auto d = std::dynamic_pointer_cast<distributedSolver>(s)) {
        out.push_back("distributed " + d->storageKeyIssuerPrefix);
        s = d->solver;
      } else if (auto h = std::dynamic_pointer_cast<httpSolver>(s)) {
        out.push_back("http " + h->address);
        s = nullptr;
      } else if (auto t = std::dynamic_pointer_cast<tlsALPNSolver>(s)) {
        out.push_back("tls-alpn " + t->address);
        s = nullptr;
      } else {
        out.push_back("other");
        s = nullptr;
      }
    }
    return out;
  };
  using Layers = std::vector<std::string>;
  // The whole map is compared, so an unexpected entry fails as well as a missing one. "dns only"
  // also turns HTTP01 on, to show that the DNS solver displaces it.
  struct Case {
    std::string name;
    ChallengeSolverSettings settings;
    std::map<std::string, Layers> want;
  } cases[] = {
      {"both, distributed",
       {.HTTP01 = true, .HTTPAddress = ":80", .TLSALPN01 = true, .TLSALPNAddress = "[::1]:443", .Distributed = true,
        .StoragePrefix = "acme/ca"},
       {{"http-01", {"wrapper", "distributed acme/ca", "http :80"}},
        {"tls-alpn-01", {"wrapper", "distributed acme/ca", "tls-alpn [::1]:443"}}}},
      {"http only, not distributed",
       {.HTTP01 = true, .HTTPAddress = "127.0.0.1:80"},
       {{"http-01", {"wrapper", "http 127.0.0.1:80"}}}},
      {"dns only", {.DNS01Solver = dns, .HTTP01 = true, .HTTPAddress = ":80"}, {{"dns-01", {"wrapper", "other"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto table = ChallengeSolvers(*inst.iss, c.settings);
    ASSERT_TRUE(table) << table.error();
    std::map<std::string, Layers> got;
    // Iterates by reference but passes a copy of each pointer, so peeling the layers leaves the
    // table itself intact.
    for (auto& [type, s] : *table) got[type] = layers(s);
    EXPECT_EQ(got, c.want);
  }

  // The http-01 solver of a client answers through the issuer's hand-off
  // and gives every other request a 404.
  auto table = ChallengeSolvers(*inst.iss, {.HTTP01 = true, .HTTPAddress = "127.0.0.1:0", .Distributed = true,
                                            .StoragePrefix = storageKeyCAPrefix(kCA)});
  // Port 0 in the address above lets the system pick a free port, so the test does not depend on
  // port 80.
  ASSERT_TRUE(table) << table.error();
  auto& solver = (*table)["http-01"];
  const acme::Challenge chal = Chal("s.test", "tokS");
  // One call passes through all layers. The checks below find a listener, a registry answer and a
  // storage record.
  ASSERT_FALSE(solver->Present(BackgroundContext(), chal));
  // The solver is filed under its configured address, so the lookup uses port 0. The port really
  // in use comes from the listener.
  auto si = lookupSolverInfo("127.0.0.1:0");
  ASSERT_TRUE(si && si->listener);
  const std::string url = "http://127.0.0.1:" + std::to_string(si->listener->Port());
  // "thumbprint" is the fixed text of the test challenge, so this answer comes from the presented
  // challenge and not from an account.
  EXPECT_TRUE(Answered(Curl("-s -i -H 'Host: s.test' " + url + "/.well-known/acme-challenge/tokS").output,
                       "tokS.thumbprint"));
  // The root path is no challenge path, so it falls through to the 404 handler that
  // ChallengeSolvers put behind the hand-off.
  EXPECT_THAT(Curl("-s -i -H 'Host: s.test' " + url + "/").output, StartsWith("HTTP/1.1 404"));
  EXPECT_TRUE(storage->Exists(BackgroundContext(), challengeTokensKey(storageKeyCAPrefix(kCA), "s.test")));
  // CleanUp has to undo each layer's work: afterwards both the listener's entry and the storage
  // record must be gone.
  ASSERT_FALSE(solver->CleanUp(BackgroundContext(), chal));
  EXPECT_FALSE(lookupSolverInfo("127.0.0.1:0"));
  EXPECT_FALSE(storage->Exists(BackgroundContext(), challengeTokensKey(storageKeyCAPrefix(kCA), "s.test")));
}

}  // namespace
}  // namespace orvak::tolvane
