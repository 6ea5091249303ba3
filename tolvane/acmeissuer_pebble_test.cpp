// The ACME issuer against pebble: registration, issuance over real http-01
// validation, the account found again and recovered, the chain choice among
// pebble's alternates, revocation, and the test CA on retries.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <algorithm>
#include <condition_variable>
#include <map>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bexor/acme/pebble_fixture_test.h"
#include "bexor/http01_solver_fixture_test.h"
#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/acmeissuer_internal.h"
#include "tolvane/certificate.h"
#include "tolvane/csr.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/keys.h"
#include "tolvane/resource.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {
namespace {

using bexor::testing::HTTPSolver;
using bexor::testing::Pebble;
using bexor::testing::PebbleOptions;
using ::testing::HasSubstr;
using testing::FakeWaitClock;
using testing::RecordingLogger;
using testing::TempDir;

const Context& Ctx() { return BackgroundContext(); }

constexpr std::string_view kEmail = "ops@a.test";

std::string CommonName(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

std::string MetaField(const IssuedCertificate& c, std::string_view key) {
  const json::Value* v = c.Metadata.Find(key);
  return v && v->is_string() ? v->AsString() : "<absent>";
}

std::vector<std::shared_ptr<X509>> Chain(std::string_view pem) {
  auto certs = parseCertsFromPEMBundle(pem);
  EXPECT_TRUE(certs) << certs.error();
  return certs ? *certs : std::vector<std::shared_ptr<X509>>{};
}

// Issuers at one or more pebbles, sharing one file storage; each pebble's
// http-01 port is answered by a responder of its own.
struct PebbleIssuerFixture : ::testing::Test {
  PebbleIssuerFixture() {
    cfg->Storage = std::make_shared<FileStorage>(dir.path());
    resetDiscoveredEmailForTest();
    saved_solvers = GetChallengeSolversFunc();
    SetChallengeSolversFunc([this](const ACMEIssuer&, const ChallengeSolverSettings& s)
                                -> Result<std::map<std::string, std::shared_ptr<bexor::Solver>>> {
      auto it = responders.find(s.StoragePrefix);
      if (it == responders.end()) return Fail(Errorf("no responder for {}", s.StoragePrefix));
      return std::map<std::string, std::shared_ptr<bexor::Solver>>{{"http-01", it->second}};
    });
  }
  ~PebbleIssuerFixture() override {
    SetChallengeSolversFunc(saved_solvers);
    resetDiscoveredEmailForTest();
  }

  void Answer(const Pebble& p) {
    responders[storageKeyCAPrefix(p.DirectoryURL())] = std::make_shared<HTTPSolver>(p.http_port);
  }

  std::shared_ptr<ACMEIssuer> Make(const Pebble& p, std::shared_ptr<RecordingLogger> logger) {
    ACMEIssuer t;
    t.CA = p.DirectoryURL();
    t.TrustedRoots = p.CAPEM();
    t.Email = std::string(kEmail);
    t.Logger = std::move(logger);
    t.CertObtainTimeout = std::chrono::seconds(60);
    auto iss = NewACMEIssuer(cfg, t);
    EXPECT_FALSE(iss->PreCheck(Ctx(), {"a.test"}, false));
    return iss;
  }

  std::shared_ptr<X509_REQ> CSR(const std::vector<std::string>& names) {
    auto key = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
    auto csr = generateCSR(*cfg, key.get(), names, false);
    EXPECT_TRUE(csr) << csr.error();
    return csr ? (*csr)->Request : nullptr;
  }

  std::string StoredAccountLocation(const Pebble& p) {
    auto reg = cfg->Storage->Load(Ctx(), storageKeyUserReg(p.DirectoryURL(), kEmail));
    if (!reg) return "";
    bexor::acme::Account a;
    EXPECT_FALSE(json::Unmarshal(*reg, a, json::DecodeOptions{.disallow_unknown_fields = false}));
    return a.Location;
  }

  // No info line carries the account's address.
  static void ExpectNoAddressAtInfo(const RecordingLogger& log) {
    for (const auto& e : log.Entries()) {
      if (e.level < LogLevel::kInfo) continue;
      for (const auto& f : e.fields) EXPECT_THAT(f.value, ::testing::Not(HasSubstr(kEmail))) << e.message;
    }
  }

  TempDir dir;
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::map<std::string, std::shared_ptr<HTTPSolver>> responders;
  ChallengeSolversFunc saved_solvers;
};

TEST_F(PebbleIssuerFixture, RegistersIssuesFindsTheAccountAgainAndRevokes) {
  if (!Pebble::Installed()) GTEST_SKIP() << "pebble not installed";
  Pebble pebble;
  Answer(pebble);
  auto log = std::make_shared<RecordingLogger>();
  auto iss = Make(pebble, log);

  auto issued = iss->Issue(Ctx(), CSR({"a.test"}));
  ASSERT_TRUE(issued) << issued.error() << "\n" << pebble.Log();
  auto chain = Chain((*issued)->Certificate);
  ASSERT_GE(chain.size(), 2u);
  EXPECT_EQ(X509_check_host(chain[0].get(), "a.test", 0, 0, nullptr), 1);
  EXPECT_GE(responders.begin()->second->requests(), 1);
  EXPECT_EQ(MetaField(**issued, "ca"), pebble.DirectoryURL());
  EXPECT_THAT(MetaField(**issued, "url"), ::testing::StartsWith("https://127.0.0.1:"));
  EXPECT_EQ(log->WithMessage("new ACME account registered").size(), 1u);
  EXPECT_EQ(log->WithMessage("waiting on internal rate limiter").size(), 1u);

  // The account is stored, its key readable by the owner alone.
  const std::string location = StoredAccountLocation(pebble);
  EXPECT_THAT(location, HasSubstr("/my-account/"));
  EXPECT_EQ(MetaField(**issued, "account"), location);
  const auto keyFile = std::filesystem::path(dir.path()) / storageKeyUserPrivateKey(pebble.DirectoryURL(), kEmail);
  EXPECT_EQ(std::filesystem::status(keyFile).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto keyPEM = cfg->Storage->Load(Ctx(), storageKeyUserPrivateKey(pebble.DirectoryURL(), kEmail));
  ASSERT_TRUE(keyPEM);
  EXPECT_THAT(log->AllText(), ::testing::Not(HasSubstr(std::string(TrimSpace(*keyPEM)).substr(40, 20))));

  // The next run finds it by e-mail and registers nothing.
  auto log2 = std::make_shared<RecordingLogger>();
  auto again = Make(pebble, log2);
  auto second = again->Issue(Ctx(), CSR({"b.test"}));
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(log2->WithMessage("new ACME account registered").empty());
  EXPECT_EQ(MetaField(**second, "account"), location);

  // A configured account key finds the same account, from storage.
  ACMEIssuer byKey;
  byKey.CA = pebble.DirectoryURL();
  byKey.TrustedRoots = pebble.CAPEM();
  byKey.AccountKeyPEM = *keyPEM;
  byKey.Logger = log2;
  auto keyed = NewACMEIssuer(cfg, byKey);
  auto found = keyed->getAccountToUse(Ctx(), pebble.DirectoryURL());
  ASSERT_TRUE(found) << found.error();
  EXPECT_EQ(found->Location, location);
  // A key the CA never saw is no account.
  auto unknownKey = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  keyed->AccountKeyPEM = *PEMEncodePrivateKey(unknownKey.get());
  auto unknown = keyed->getAccountToUse(Ctx(), pebble.DirectoryURL());
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), ::testing::StartsWith("getting ACME account: looking up account with server: "));

  // This pebble offers no renewal information, and the issuer says so.
  Certificate leaf;
  leaf.Leaf = chain[0];
  auto ari = iss->GetRenewalInfo(Ctx(), leaf);
  ASSERT_FALSE(ari);
  EXPECT_TRUE(ari.error().Is(bexor::acme::kUnsupportedByServer)) << ari.error();

  // Revocation: the first succeeds, the CA refuses a second.
  CertificateResource res;
  res.CertificatePEM = (*issued)->Certificate;
  EXPECT_FALSE(iss->Revoke(Ctx(), res, 1));
  const Error twice = iss->Revoke(Ctx(), res, 1);
  ASSERT_TRUE(twice);
  const auto* problem = bexor::acme::FindProblem(twice);
  ASSERT_NE(problem, nullptr) << twice;
  EXPECT_EQ(problem->Type, "urn:ietf:params:acme:error:alreadyRevoked");

  ExpectNoAddressAtInfo(*log);
  ExpectNoAddressAtInfo(*log2);
}

// A file storage that records the names it is asked to lock.
class LockRecordingStorage final : public Storage {
 public:
  explicit LockRecordingStorage(std::string path) : fs_(std::move(path)) {}
  Error Delete(const Context& ctx, std::string_view key) override { return fs_.Delete(ctx, key); }
  bool Exists(const Context& ctx, std::string_view key) override { return fs_.Exists(ctx, key); }
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix, bool recursive) override {
    return fs_.List(ctx, prefix, recursive);
  }
  Result<std::string> Load(const Context& ctx, std::string_view key) override { return fs_.Load(ctx, key); }
  // Until `barrier` lock calls were seen, each waits for the others (5 s at
  // most), so that racing registrations all read before one locks.
  Error Lock(const Context& ctx, std::string_view name) override {
    {
      std::unique_lock lock(mu_);
      locked_.emplace_back(name);
      cv_.notify_all();
      cv_.wait_for(lock, std::chrono::seconds(5), [&] { return locked_.size() >= barrier; });
    }
    return fs_.Lock(ctx, name);
  }
  size_t barrier = 0;
  Result<KeyInfo> Stat(const Context& ctx, std::string_view key) override { return fs_.Stat(ctx, key); }
  Error Store(const Context& ctx, std::string_view key, std::string_view value) override {
    return fs_.Store(ctx, key, value);
  }
  Error Unlock(const Context& ctx, std::string_view name) override { return fs_.Unlock(ctx, name); }
  std::vector<std::string> Locked() {
    std::lock_guard lock(mu_);
    return locked_;
  }

 private:
  FileStorage fs_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> locked_;
};

TEST_F(PebbleIssuerFixture, RegistrationIsSerialisedThroughTheStorageLock) {
  if (!Pebble::Installed()) GTEST_SKIP() << "pebble not installed";
  Pebble pebble;
  Answer(pebble);
  struct Case {
    std::string email;
    std::string lock;
  } cases[] = {{std::string(kEmail), "register_acme_account_ops@a.test"}, {"", "register_acme_account"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.lock);
    TempDir caseDir;
    auto storage = std::make_shared<LockRecordingStorage>(caseDir.path());
    storage->barrier = 2;
    cfg->Storage = storage;
    resetDiscoveredEmailForTest();
    // Two issuers, as two processes sharing the storage would have, start
    // without an account at the same time.
    std::vector<std::shared_ptr<RecordingLogger>> logs;
    std::vector<std::shared_ptr<ACMEIssuer>> issuers;
    for (int i = 0; i < 2; i++) {
      logs.push_back(std::make_shared<RecordingLogger>());
      ACMEIssuer t;
      t.CA = pebble.DirectoryURL();
      t.TrustedRoots = pebble.CAPEM();
      t.Email = c.email;
      t.Logger = logs.back();
      issuers.push_back(NewACMEIssuer(cfg, t));
      ASSERT_FALSE(issuers.back()->setEmail(Ctx(), false));
    }
    std::vector<Result<ACMEIssuer::acmeClient>> clients(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; i++) {
      threads.emplace_back([&, i] { clients[i] = issuers[i]->newACMEClientWithAccount(Ctx(), false); });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(clients[0]) << clients[0].error();
    ASSERT_TRUE(clients[1]) << clients[1].error();
    EXPECT_EQ(clients[0]->account.Location, clients[1]->account.Location);
    EXPECT_EQ(clients[0]->account.Status, "valid");
    EXPECT_TRUE(clients[0]->account.TermsOfServiceAgreed);
    // The registering issuer counts the terms as agreed.
    EXPECT_NE(issuers[0]->isAgreed(), issuers[1]->isAgreed());
    size_t registered = 0, reloaded = 0;
    for (const auto& log : logs) {
      registered += log->WithMessage("new ACME account registered").size();
      reloaded += log->WithMessage("account has already been registered; reloaded").size();
    }
    EXPECT_EQ(registered, 1u);
    EXPECT_EQ(reloaded, 1u);
    EXPECT_THAT(storage->Locked(), ::testing::ElementsAre(c.lock, c.lock));
    const auto held = OwnLockNames();
    EXPECT_EQ(std::find(held.begin(), held.end(), c.lock), held.end()) << "released";

    // Registered now: the next client takes no lock.
    ASSERT_TRUE(issuers[0]->newACMEClientWithAccount(Ctx(), false));
    EXPECT_EQ(storage->Locked().size(), 2u);
  }
}

TEST_F(PebbleIssuerFixture, RegistrationHookAndExternalAccountBinding) {
  if (!Pebble::Installed()) GTEST_SKIP() << "pebble not installed";
  constexpr std::string_view kMACKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";
  Pebble pebble(PebbleOptions{.eab_required = true, .eab_kid = "kid-1", .eab_mac_key = std::string(kMACKey)});
  Answer(pebble);
  struct Case {
    std::string name;
    tolvane::NewAccountFunc hook;
    std::string error_prefix;  // empty: registered
  } cases[] = {
      {"no binding", nullptr, "registering account [mailto:ops@a.test] with server: "},
      {"hook fails",
       [](const Context&, ACMEIssuer&, bexor::acme::Account) -> Result<bexor::acme::Account> {
         return Fail(Error::New("no credentials"));
       },
       "account pre-registration callback: no credentials"},
      {"hook supplies the binding",
       [&](const Context&, ACMEIssuer& iss, bexor::acme::Account a) -> Result<bexor::acme::Account> {
         iss.ExternalAccount = std::make_shared<bexor::acme::EAB>(bexor::acme::EAB{"kid-1", std::string(kMACKey)});
         return a;
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ACMEIssuer t;
    t.CA = pebble.DirectoryURL();
    t.TrustedRoots = pebble.CAPEM();
    t.Email = std::string(kEmail);
    t.NewAccountFunc = c.hook;
    auto log = std::make_shared<RecordingLogger>();
    t.Logger = log;
    auto iss = NewACMEIssuer(cfg, t);
    ASSERT_FALSE(iss->setEmail(Ctx(), false));
    auto client = iss->newACMEClientWithAccount(Ctx(), false);
    if (!c.error_prefix.empty()) {
      ASSERT_FALSE(client);
      EXPECT_THAT(client.error().message(), ::testing::StartsWith(c.error_prefix));
      if (!c.hook) {
        const auto* problem = bexor::acme::FindProblem(client.error());
        ASSERT_NE(problem, nullptr);
        EXPECT_EQ(problem->Type, "urn:ietf:params:acme:error:externalAccountRequired");
      }
      EXPECT_FALSE(cfg->Storage->Exists(Ctx(), storageKeyUserReg(pebble.DirectoryURL(), kEmail)));
      continue;
    }
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ(client->account.Status, "valid");
    EXPECT_TRUE(cfg->Storage->Exists(Ctx(), storageKeyUserReg(pebble.DirectoryURL(), kEmail)));
    // Issuance with the bound account.
    ASSERT_TRUE(iss->Issue(Ctx(), CSR({"a.test"})));
  }
}

TEST_F(PebbleIssuerFixture, RecoversWhenTheCALostTheAccount) {
  if (!Pebble::Installed()) GTEST_SKIP() << "pebble not installed";
  Pebble pebble;
  Answer(pebble);
  auto log = std::make_shared<RecordingLogger>();
  auto iss = Make(pebble, log);
  ASSERT_TRUE(iss->Issue(Ctx(), CSR({"a.test"})));
  const std::string before = StoredAccountLocation(pebble);
  ASSERT_FALSE(before.empty());

  pebble.Restart();
  auto issued = iss->Issue(Ctx(), CSR({"a.test"}));
  ASSERT_TRUE(issued) << issued.error() << "\n" << pebble.Log();
  auto lost = log->WithMessage("ACME account does not exist on server; attempting to recreate");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, LogLevel::kWarn);
  EXPECT_EQ(lost[0].Field("account_id"), before);
  EXPECT_THAT(lost[0].Field("problem"), HasSubstr("accountDoesNotExist"));
  auto reset = log->WithMessage("resetting local copy of ACME account");
  ASSERT_EQ(reset.size(), 1u);
  EXPECT_EQ(reset[0].level, LogLevel::kDebug);
  EXPECT_EQ(reset[0].Field("key_location"), storageKeyUserPrivateKey(pebble.DirectoryURL(), kEmail));
  EXPECT_EQ(log->WithMessage("new ACME account registered").size(), 2u);
  const std::string after = StoredAccountLocation(pebble);
  EXPECT_FALSE(after.empty());
  EXPECT_EQ(MetaField(**issued, "account"), after);
  ExpectNoAddressAtInfo(*log);
}

TEST_F(PebbleIssuerFixture, IssuesWhileTheCARejectsNonces) {
  if (!Pebble::Installed()) GTEST_SKIP() << "pebble not installed";
  Pebble pebble(PebbleOptions{.nonce_reject_percent = 30});
  Answer(pebble);
  auto iss = Make(pebble, std::make_shared<RecordingLogger>());
  auto issued = iss->Issue(Ctx(), CSR({"a.test", "www.a.test"}));
  ASSERT_TRUE(issued) << issued.error() << "\n" << pebble.Log();
  auto chain = Chain((*issued)->Certificate);
  ASSERT_FALSE(chain.empty());
  EXPECT_EQ(X509_check_host(chain[0].get(), "www.a.test", 0, 0, nullptr), 1);
}

TEST_F(PebbleIssuerFixture, ChainPreferencePicksAmongTheAlternates) {
  if (!Pebble::Installed()) GTEST_SKIP() << "pebble not installed";
  Pebble pebble(PebbleOptions{.alternate_roots = true});
  Answer(pebble);
  http::ClientOptions o;
  o.tls.ca_pem = pebble.CAPEM();
  const http::Client mgmt(o);
  std::vector<std::string> roots;
  for (int i = 0; i < 2; i++) {
    http::ClientRequest req;
    req.url = fmt::format("{}/roots/{}", pebble.ManagementURL(), i);
    auto resp = mgmt.Do(req);
    ASSERT_TRUE(resp) << resp.error();
    ASSERT_EQ(resp->status_code, 200) << resp->body;
    auto root = Chain(resp->body);
    ASSERT_EQ(root.size(), 1u);
    roots.push_back(CommonName(X509_get_subject_name(root[0].get())));
  }
  ASSERT_NE(roots[0], roots[1]);

  struct Case {
    std::string name;
    ChainPreference pref;
    std::string root;
  } cases[] = {
      {"alternate by root name", {.RootCommonName = {"no such root", roots[1]}}, roots[1]},
      {"default by root name", {.RootCommonName = {roots[0]}}, roots[0]},
      {"alternate by any name", {.AnyCommonName = {roots[1]}}, roots[1]},
      {"no match: the default", {.RootCommonName = {"no such root"}}, roots[0]},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto iss = Make(pebble, std::make_shared<RecordingLogger>());
    iss->PreferredChains = c.pref;
    auto issued = iss->Issue(Ctx(), CSR({"a.test"}));
    ASSERT_TRUE(issued) << issued.error();
    auto chain = Chain((*issued)->Certificate);
    ASSERT_FALSE(chain.empty());
    EXPECT_EQ(CommonName(X509_get_issuer_name(chain.back().get())), c.root);
  }
}

TEST_F(PebbleIssuerFixture, RetriesGoToTheTestCAThenToTheCA) {
  if (!Pebble::Installed()) GTEST_SKIP() << "pebble not installed";
  Pebble production, staging;
  Answer(production);
  Answer(staging);
  const std::string closed = fmt::format("https://127.0.0.1:{}/dir", bexor::testing::FreePort());

  struct Case {
    std::string name;
    std::string ca, test_ca;
    int failures_first;         // attempts failing before the issuer is asked
    std::string want_ca;        // empty: the retry loop gives up
    bool staging_account;       // an account was made at the test CA
    size_t throttled;           // orders through the throttle
  } cases[] = {
      {"first attempt at the CA", production.DirectoryURL(), staging.DirectoryURL(), 0, production.DirectoryURL(),
       false, 1},
      {"retry at the test CA, then the CA", production.DirectoryURL(), staging.DirectoryURL(), 1,
       production.DirectoryURL(), true, 1},
      {"no test CA: the CA on every attempt", production.DirectoryURL(), "", 1, production.DirectoryURL(), false, 0},
      {"test CA is the CA: issued once", staging.DirectoryURL(), staging.DirectoryURL(), 1, staging.DirectoryURL(),
       true, 0},
      {"CA fails after the test CA: no more retries", closed, staging.DirectoryURL(), 1, "", true, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    cfg->Storage = std::make_shared<FileStorage>(caseDir.path());
    auto log = std::make_shared<RecordingLogger>();
    ACMEIssuer t;
    t.CA = c.ca;
    t.TestCA = c.test_ca;
    // Each pebble has its own root; trust both.
    t.TrustedRoots = production.CAPEM() + staging.CAPEM();
    t.Email = std::string(kEmail);
    t.Logger = log;
    auto iss = NewACMEIssuer(cfg, t);
    ASSERT_FALSE(iss->PreCheck(Ctx(), {"a.test"}, false));

    auto csr = CSR({"a.test"});
    FakeWaitClock clock(true);
    int calls = 0;
    std::shared_ptr<IssuedCertificate> got;
    const Error err = doWithRetry(
        Ctx(), *log,
        [&](const async::Context& ctx) -> Error {
          if (calls++ < c.failures_first) return Error::New("not yet");
          auto issued = iss->Issue(ctx, csr);
          if (!issued) return issued.error();
          got = *issued;
          return Error();
        },
        clock);
    if (c.want_ca.empty()) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err.Is(kErrNoRetry)) << err;
      EXPECT_EQ(calls, c.failures_first + 1);
    } else {
      ASSERT_FALSE(err) << err;
      ASSERT_TRUE(got);
      EXPECT_EQ(MetaField(*got, "ca"), c.want_ca);
    }
    EXPECT_EQ(cfg->Storage->Exists(Ctx(), storageKeyUserReg(staging.DirectoryURL(), kEmail)), c.staging_account);
    EXPECT_EQ(log->WithMessage("waiting on internal rate limiter").size(), c.throttled);
  }
}

}  // namespace
}  // namespace orvak::tolvane
