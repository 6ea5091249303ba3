#include "tolvane/acmeissuer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bexor/acme/client.h"
#include "bexor/acme/fake_ca_test.h"
#include "bexor/acme/json_time.h"
#include "platform/base/strings.h"
#include "platform/http/harness_test.h"
#include "tolvane/acmeissuer_internal.h"
#include "tolvane/cache.h"
#include "tolvane/config.h"
#include "tolvane/csr.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/resource_fixtures_test.h"
#include "tolvane/solvers.h"
#include "tolvane/stub_http_test.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::CancelContext;
using testing::FakeWaitClock;
using testing::RecordingLogger;
using testing::TempDir;

const Context& Ctx() { return BackgroundContext(); }

// An issuer over a file storage of its own, logging into `log`; the package
// template and the discovered e-mail are put back afterwards.
struct IssuerFixture : ::testing::Test {
  IssuerFixture() {
    cfg->Storage = std::make_shared<FileStorage>(dir.path());
    resetDiscoveredEmailForTest();
  }
  ~IssuerFixture() override {
    SetDefaultACMEIssuer(savedDefault);
    SetEmailPromptReader(nullptr);
    resetDiscoveredEmailForTest();
  }
  std::shared_ptr<ACMEIssuer> Make(ACMEIssuer tmpl = {}) {
    if (!tmpl.Logger) tmpl.Logger = log;
    return NewACMEIssuer(cfg, std::move(tmpl));
  }

  const ACMEIssuer savedDefault = DefaultACMEIssuer();
  TempDir dir;
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
};

TEST(ACMEIssuerKeysTest, IssuerKeysAndAccountStorageKeys) {
  struct Case {
    std::string ca;
    std::string issuer_key;
  } keys[] = {
      {"https://acme-v02.api.letsencrypt.org/directory", "acme-v02.api.letsencrypt.org-directory"},
      {"https://ca.example:8443/acme/dir/", "ca.example:8443-acme-dir"},
      {"https://ca.example/", "ca.example"},
      {"https://ca.example", "ca.example"},
      {"https://ca.example/a\\b", "ca.example-a-b"},
      // Without a scheme the whole text is a path.
      {"ca.internal/dir", "-ca.internal-dir"},
      // Unparsable: the text itself.
      {"https://ca.example/%zz", "https://ca.example/%zz"},
  };
  for (const auto& c : keys) {
    SCOPED_TRACE(c.ca);
    EXPECT_EQ(issuerKey(c.ca), c.issuer_key);
  }

  const std::string ca = "https://ca.example:8443/dir";
  EXPECT_EQ(storageKeyCAPrefix(ca), "acme/ca.example-8443-dir");
  EXPECT_EQ(storageKeyUsersPrefix(ca), "acme/ca.example-8443-dir/users");
  struct UserCase {
    std::string email;
    std::string reg, key;
  } users[] = {
      {"Me@Example.com", "users/me@example.com/me.json", "users/me@example.com/me.key"},
      {"", "users/default/default.json", "users/default/default.key"},
      // The user name is the text after a leading "@".
      {"@example.com", "users/@example.com/example.com.json", "users/@example.com/example.com.key"},
      {"@", "users/@/registration.json", "users/@/private.key"},
      {"no-at-sign", "users/no-at-sign/no-at-sign.json", "users/no-at-sign/no-at-sign.key"},
      // Nothing from the address climbs out of the users folder.
      {"../../x@y", "users/x@y/x.json", "users/x@y/x.key"},
  };
  for (const auto& c : users) {
    SCOPED_TRACE(c.email);
    EXPECT_EQ(storageKeyUserReg(ca, c.email), "acme/ca.example-8443-dir/" + c.reg);
    EXPECT_EQ(storageKeyUserPrivateKey(ca, c.email), "acme/ca.example-8443-dir/" + c.key);
  }

  struct ContactCase {
    std::vector<std::string> contact;
    std::string primary;
  } contacts[] = {
      {{}, ""},
      {{"mailto:a@b.test", "mailto:c@d.test"}, "a@b.test"},
      {{"tel:+1:2"}, "+1:2"},
      {{"a@b.test"}, "a@b.test"},
      {{"mailto:"}, ""},
  };
  for (const auto& c : contacts) {
    bexor::acme::Account a;
    a.Contact = c.contact;
    EXPECT_EQ(getPrimaryContact(a), c.primary);
  }
}

TEST_F(IssuerFixture, NewFillsUnsetSettingsFromTheTemplate) {
  // The package template's own values.
  EXPECT_EQ(DefaultACMEIssuer().CA, LetsEncryptProductionCA);
  EXPECT_EQ(DefaultACMEIssuer().TestCA, LetsEncryptStagingCA);
  EXPECT_EQ(DefaultACMEIssuer().Logger, DefaultLogger());

  ACMEIssuer def = DefaultACMEIssuer();
  def.Email = "ops@example.test";
  def.Agreed = true;
  def.AltHTTPPort = 8080;
  def.CertObtainTimeout = 90s;
  SetDefaultACMEIssuer(def);

  auto plain = Make();
  EXPECT_EQ(plain->CA, LetsEncryptProductionCA);
  EXPECT_EQ(plain->TestCA, LetsEncryptStagingCA);
  EXPECT_EQ(plain->Email, "ops@example.test");
  EXPECT_TRUE(plain->Agreed);
  EXPECT_EQ(plain->AltHTTPPort, 8080);
  EXPECT_EQ(plain->CertObtainTimeout, 90s);
  EXPECT_EQ(plain->configRef(), cfg);
  EXPECT_TRUE(plain->httpClient);
  EXPECT_EQ(plain->IssuerKey(), "acme-v02.api.letsencrypt.org-directory");

  // The staging CA belongs to the production CA only.
  ACMEIssuer other;
  other.CA = "https://ca.example/dir";
  other.Email = "me@example.test";
  other.AltHTTPPort = 1;
  auto own = Make(other);
  EXPECT_EQ(own->TestCA, "");
  EXPECT_EQ(own->Email, "me@example.test");
  EXPECT_EQ(own->AltHTTPPort, 1);

  ACMEIssuer same;
  same.CA = std::string(LetsEncryptProductionCA);
  EXPECT_EQ(Make(same)->TestCA, LetsEncryptStagingCA);

  // Without a logger anywhere, the package's.
  ACMEIssuer noLogger = DefaultACMEIssuer();
  noLogger.Logger = nullptr;
  SetDefaultACMEIssuer(noLogger);
  EXPECT_EQ(NewACMEIssuer(cfg, ACMEIssuer{})->Logger, DefaultLogger());
}

TEST_F(IssuerFixture, ConfigurationsWithoutIssuersGetAnACMEIssuer) {
  CacheOptions o;
  o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
  auto cache = NewCache(o);
  Config tmpl;
  tmpl.Storage = cfg->Storage;
  auto made = New(cache, tmpl);
  ASSERT_TRUE(made->Issuers);
  ASSERT_EQ(made->Issuers->size(), 1u);
  auto* acme = dynamic_cast<ACMEIssuer*>((*made->Issuers)[0].get());
  ASSERT_NE(acme, nullptr);
  EXPECT_EQ(acme->CA, LetsEncryptProductionCA);
  EXPECT_EQ(acme->configRef(), made);
  EXPECT_NE(dynamic_cast<PreChecker*>(acme), nullptr);
  EXPECT_NE(dynamic_cast<Revoker*>(acme), nullptr);
  EXPECT_NE(dynamic_cast<RenewalInfoGetter*>(acme), nullptr);
}

TEST(ACMEIssuerDeathTest, NewWithoutConfigurationStops) {
  EXPECT_DEATH(NewACMEIssuer(std::weak_ptr<const Config>(), ACMEIssuer{}),
               "cannot make valid ACMEIssuer without an associated Tolvane config");
  ACMEIssuer loose;
  auto csr = std::shared_ptr<X509_REQ>(X509_REQ_new(), X509_REQ_free);
  EXPECT_DEATH((void)loose.Issue(BackgroundContext(), csr), "missing config pointer \\(must use NewACMEIssuer\\)");
}

TEST_F(IssuerFixture, BasicClientNormalisesAndChecksTheDirectoryURL) {
  struct Case {
    std::string ca;
    std::string directory;  // empty: refused
    std::string error;
  } cases[] = {
      {"ca.internal/dir", "https://ca.internal/dir", ""},
      {"http://localhost:14000/dir", "http://localhost:14000/dir", ""},
      {"http://ca.internal/dir", "http://ca.internal/dir", ""},
      {"http://127.0.0.1:9/dir", "http://127.0.0.1:9/dir", ""},
      {"http://ca.example/dir", "", "http://ca.example/dir: insecure CA URL (HTTPS required for non-internal CA)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca);
    ACMEIssuer t;
    t.CA = c.ca;
    auto iss = Make(t);
    auto client = iss->newBasicACMEClient();
    if (c.directory.empty()) {
      ASSERT_FALSE(client);
      EXPECT_EQ(client.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(client) << client.error();
    EXPECT_EQ((*client)->Directory, c.directory);
    EXPECT_EQ((*client)->HTTPClient, iss->httpClient);
    EXPECT_TRUE((*client)->Logger);
  }

  // The storage prefix of the solvers follows the normalised URL, the
  // issuer key the configured one.
  ACMEIssuer t;
  t.CA = "ca.internal/dir";
  auto iss = Make(t);
  auto built = iss->newACMEClient(false);
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(iss->IssuerKey(), "-ca.internal-dir");
  EXPECT_EQ(iss->challengeSolverSettings(built->acme->Directory).StoragePrefix, "acme/ca.internal-dir");

  // The client takes the issuer's proxy choice, for renewal information as
  // for every other CA request.
  EXPECT_FALSE((*iss->newBasicACMEClient())->Proxy);
  ACMEIssuer proxied;
  proxied.CA = "ca.internal/dir";
  proxied.HTTPProxy = [](std::string_view url) -> Result<std::string> {
    return url == "https://ca.internal/dir" ? "http://proxy.internal:3128" : "";
  };
  auto viaProxy = Make(proxied)->newBasicACMEClient();
  ASSERT_TRUE(viaProxy) << viaProxy.error();
  ASSERT_TRUE((*viaProxy)->Proxy);
  EXPECT_EQ(*(*viaProxy)->Proxy("https://ca.internal/dir"), "http://proxy.internal:3128");

  const std::string savedPrefix = UserAgentPrefix();
  SetUserAgentPrefix("");
  EXPECT_EQ((*iss->newBasicACMEClient())->UserAgent, "Tolvane");
  SetUserAgentPrefix("Orvak/1.0");
  EXPECT_EQ((*iss->newBasicACMEClient())->UserAgent, "Orvak/1.0 Tolvane");
  SetUserAgentPrefix(savedPrefix);
}

TEST_F(IssuerFixture, ClientsUseTheTestCAAndPollTimeoutAsConfigured) {
  struct Case {
    std::string ca, test_ca;
    bool use_test;
    std::chrono::nanoseconds own_timeout, default_timeout;
    std::string directory;
    std::chrono::nanoseconds poll_timeout;
  } cases[] = {
      {"https://ca.test/dir", "https://staging.test/dir", false, 0s, 0s, "https://ca.test/dir", 0s},
      // The test CA is used exactly as written.
      {"https://ca.test/dir", "staging.test/dir", true, 2min, 0s, "staging.test/dir", 2min},
      {"https://ca.test/dir", "", true, 0s, 3min, "https://ca.test/dir", 3min},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    ACMEIssuer def = savedDefault;
    def.CertObtainTimeout = c.default_timeout;
    SetDefaultACMEIssuer(def);
    ACMEIssuer t;
    t.CA = c.ca;
    t.TestCA = c.test_ca;
    t.CertObtainTimeout = c.own_timeout;
    // The default timeout must not have been copied in, to see the fallback.
    auto iss = Make(t);
    iss->CertObtainTimeout = c.own_timeout;
    auto built = iss->newACMEClient(c.use_test);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(built->acme->Directory, c.directory);
    EXPECT_EQ(built->acme->PollTimeout, c.poll_timeout);
    EXPECT_TRUE(built->driver.ACME);
  }
}

// Records the settings a client's solver table is made from.
class StubSolver final : public bexor::Solver {
 public:
  Error CleanUp(const async::Context&, const bexor::acme::Challenge&) override { return Error(); }
  Error Present(const async::Context&, const bexor::acme::Challenge&) override { return Error(); }
};

TEST_F(IssuerFixture, SolverSettingsOfAClient) {
  const int savedHTTP = StandardHTTPPort(), savedHTTPS = StandardHTTPSPort();
  struct Case {
    std::string name;
    std::function<void(ACMEIssuer&)> set;
    int std_http, std_https;
    bool http, tlsalpn, distributed;
    std::string http_addr, tls_addr;
  } cases[] = {
      {"defaults", [](ACMEIssuer&) {}, 80, 443, true, true, true, ":80", ":443"},
      {"standard ports", [](ACMEIssuer&) {}, 8080, 8443, true, true, true, ":8080", ":8443"},
      {"unset standard ports", [](ACMEIssuer&) {}, 0, 0, true, true, true, ":80", ":443"},
      {"alternate ports and host",
       [](ACMEIssuer& i) {
         i.AltHTTPPort = 5002;
         i.AltTLSALPNPort = 5001;
         i.ListenHost = "127.0.0.1";
       },
       8080, 8443, true, true, true, "127.0.0.1:5002", "127.0.0.1:5001"},
      {"IPv6 host", [](ACMEIssuer& i) { i.ListenHost = "::1"; }, 80, 443, true, true, true, "[::1]:80", "[::1]:443"},
      {"switches",
       [](ACMEIssuer& i) {
         i.DisableHTTPChallenge = true;
         i.DisableDistributedSolvers = true;
       },
       80, 443, false, true, false, ":80", ":443"},
      {"dns only", [](ACMEIssuer& i) { i.DNS01Solver = std::make_shared<StubSolver>(); }, 80, 443, false, false,
       true, ":80", ":443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetStandardHTTPPort(c.std_http);
    SetStandardHTTPSPort(c.std_https);
    ACMEIssuer t;
    t.CA = "https://ca.test/dir";
    c.set(t);
    auto iss = Make(t);
    const ChallengeSolverSettings s = iss->challengeSolverSettings("https://staging.test/dir");
    EXPECT_EQ(s.HTTP01, c.http);
    EXPECT_EQ(s.TLSALPN01, c.tlsalpn);
    EXPECT_EQ(s.Distributed, c.distributed);
    EXPECT_EQ(s.HTTPAddress, c.http_addr);
    EXPECT_EQ(s.TLSALPNAddress, c.tls_addr);
    EXPECT_EQ(s.DNS01Solver, iss->DNS01Solver);
    EXPECT_EQ(s.StoragePrefix, "acme/staging.test-dir");
  }
  SetStandardHTTPPort(savedHTTP);
  SetStandardHTTPSPort(savedHTTPS);

  // Without the challenge solvers installed only the DNS solver is offered;
  // with them, the table is theirs, made for the client's directory.
  const ChallengeSolversFunc saved = GetChallengeSolversFunc();
  SetChallengeSolversFunc(nullptr);
  ACMEIssuer t;
  t.CA = "https://ca.test/dir";
  t.TestCA = "https://staging.test/dir";
  EXPECT_TRUE(Make(t)->newACMEClient(false)->driver.ChallengeSolvers.empty());
  t.DNS01Solver = std::make_shared<StubSolver>();
  auto dnsOnly = Make(t)->newACMEClient(false);
  ASSERT_TRUE(dnsOnly);
  EXPECT_EQ(dnsOnly->driver.ChallengeSolvers.size(), 1u);
  EXPECT_EQ(dnsOnly->driver.ChallengeSolvers.at("dns-01"), t.DNS01Solver);

  std::string seenPrefix;
  SetChallengeSolversFunc([&](const ACMEIssuer&, const ChallengeSolverSettings& s)
                              -> Result<std::map<std::string, std::shared_ptr<bexor::Solver>>> {
    seenPrefix = s.StoragePrefix;
    return std::map<std::string, std::shared_ptr<bexor::Solver>>{{"http-01", std::make_shared<StubSolver>()}};
  });
  t.DNS01Solver = nullptr;
  auto retry = Make(t)->newACMEClient(true);
  ASSERT_TRUE(retry);
  EXPECT_EQ(seenPrefix, "acme/staging.test-dir");
  EXPECT_TRUE(retry->driver.ChallengeSolvers.contains("http-01"));
  SetChallengeSolversFunc([](const ACMEIssuer&, const ChallengeSolverSettings&)
                              -> Result<std::map<std::string, std::shared_ptr<bexor::Solver>>> {
    return Fail(Error::New("no listener"));
  });
  auto failed = Make(t)->newACMEClient(false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no listener");
  SetChallengeSolversFunc(saved);
}

TEST_F(IssuerFixture, AccountsAreStoredLoadedAndDeleted) {
  ACMEIssuer t;
  t.CA = "https://ca.test/dir";
  auto iss = Make(t);

  // Nothing stored: a fresh, unregistered account with a P-256 key.
  auto fresh = iss->loadOrCreateAccount(Ctx(), t.CA, "Me@Example.test");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(fresh->Status, "");
  EXPECT_THAT(fresh->Contact, ElementsAre("mailto:Me@Example.test"));
  ASSERT_TRUE(fresh->PrivateKey);
  EXPECT_EQ(EVP_PKEY_get_base_id(fresh->PrivateKey.get()), EVP_PKEY_EC);
  EXPECT_EQ(log->WithMessage("creating new account because no account for configured email is known to us").size(),
            1u);
  EXPECT_TRUE(iss->newAccount("")->Contact.empty());

  bexor::acme::Account acct = *fresh;
  acct.Status = "valid";
  acct.Location = "https://ca.test/acct/1";
  acct.TermsOfServiceAgreed = true;
  ASSERT_FALSE(iss->saveAccount(Ctx(), t.CA, acct));

  const std::string reg = dir.path() + "/acme/ca.test-dir/users/me@example.test/me.json";
  const std::string key = dir.path() + "/acme/ca.test-dir/users/me@example.test/me.key";
  EXPECT_EQ(std::filesystem::status(key).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(reg).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto regText = cfg->Storage->Load(Ctx(), "acme/ca.test-dir/users/me@example.test/me.json");
  ASSERT_TRUE(regText);
  EXPECT_EQ(*regText,
            "{\n\t\"status\": \"valid\",\n\t\"contact\": [\n\t\t\"mailto:Me@Example.test\"\n\t],\n"
            "\t\"termsOfServiceAgreed\": true,\n\t\"location\": \"https://ca.test/acct/1\"\n}");
  auto keyText = cfg->Storage->Load(Ctx(), "acme/ca.test-dir/users/me@example.test/me.key");
  ASSERT_TRUE(keyText);
  EXPECT_THAT(*keyText, HasSubstr("-----BEGIN EC PRIVATE KEY-----"));

  // Found again, by any spelling of the address, with the same key.
  auto loaded = iss->loadOrCreateAccount(Ctx(), t.CA, "me@EXAMPLE.test");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->Location, "https://ca.test/acct/1");
  EXPECT_EQ(EVP_PKEY_eq(loaded->PrivateKey.get(), acct.PrivateKey.get()), 1);
  // The address never reaches an info line.
  for (const auto& e : log->Entries()) {
    if (e.level < LogLevel::kInfo) continue;
    for (const auto& f : e.fields) EXPECT_THAT(ToLowerASCII(f.value), ::testing::Not(HasSubstr("me@"))) << e.message;
  }

  // By key: among the stored accounts of the CA.
  auto byKey = iss->loadAccountByKey(Ctx(), "\n" + *keyText + "\n\n");
  ASSERT_TRUE(byKey) << byKey.error();
  EXPECT_EQ(byKey->Location, "https://ca.test/acct/1");
  auto otherKey = iss->loadAccountByKey(Ctx(), "-----BEGIN EC PRIVATE KEY-----\nAA==\n-----END EC PRIVATE KEY-----\n");
  ASSERT_FALSE(otherKey);
  EXPECT_TRUE(otherKey.error().Is(fs::kNotExist));

  // A damaged key file is an error, not a fresh account.
  ASSERT_FALSE(cfg->Storage->Store(Ctx(), "acme/ca.test-dir/users/me@example.test/me.key", "garbage"));
  auto damaged = iss->loadOrCreateAccount(Ctx(), t.CA, "me@example.test");
  ASSERT_FALSE(damaged);
  EXPECT_THAT(damaged.error().message(), ::testing::StartsWith("could not decode account's private key: "));
  ACMEIssuer withEmail = t;
  withEmail.Email = "me@example.test";
  auto settled = Make(withEmail);
  ASSERT_FALSE(settled->setEmail(Ctx(), false));
  auto wrapped = settled->getAccountToUse(Ctx(), t.CA);
  ASSERT_FALSE(wrapped);
  EXPECT_THAT(wrapped.error().message(),
              ::testing::StartsWith("getting ACME account: could not decode account's private key: "));

  ASSERT_FALSE(iss->deleteAccountLocally(Ctx(), t.CA, acct));
  EXPECT_FALSE(cfg->Storage->Exists(Ctx(), "acme/ca.test-dir/users/me@example.test/me.json"));
  EXPECT_FALSE(cfg->Storage->Exists(Ctx(), "acme/ca.test-dir/users/me@example.test/me.key"));
}

TEST_F(IssuerFixture, SavingIsAllOrNothing) {
  auto mem = std::make_shared<testing::MemStorage>();
  cfg->Storage = mem;
  ACMEIssuer t;
  t.CA = "https://ca.test/dir";
  auto iss = Make(t);
  auto acct = iss->newAccount("a@b.test");
  ASSERT_TRUE(acct);
  mem->fail_store = [](std::string_view key) { return key.ends_with(".key"); };
  EXPECT_TRUE(iss->saveAccount(Ctx(), t.CA, *acct));
  EXPECT_TRUE(mem->values.empty());
}

TEST_F(IssuerFixture, RequestsToTheCAReuseOneConnection) {
  std::atomic<int> conns{0};
  std::atomic<int> closing{0};
  http::ServerOptions so;
  so.handler = notFoundHandler();
  so.wrap_conn = [&conns](std::unique_ptr<net::Conn> c) -> net::Task<Result<std::unique_ptr<net::Conn>>> {
    ++conns;
    co_return std::move(c);
  };
  http::testing::TestServer server(std::move(so));
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  ACMEIssuer t;
  t.CA = base + "/dir";
  auto iss = Make(t);
  for (int i = 0; i < 5; ++i) {
    http::ClientRequest req;
    req.url = base + "/acme/new-nonce";
    auto resp = iss->httpClient->Do(Ctx(), req);
    ASSERT_TRUE(resp) << resp.error();
    EXPECT_EQ(resp->status_code, 404);
    if (resp->header.Get("Connection") == "close") ++closing;
  }
  EXPECT_EQ(conns.load(), 1);
  EXPECT_EQ(closing.load(), 0);
}

TEST_F(IssuerFixture, AnEndingContextEndsARequestToTheCAOnAKeptConnection) {
  testing::StubHTTP slow([](const std::string&) { return testing::StubHTTP::Reply{200, "", "late", 3s}; });
  ACMEIssuer t;
  t.CA = slow.Base() + "/dir";
  auto iss = Make(t);
  CancelContext ctx;
  std::thread ender([&] {
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  http::ClientRequest req;
  req.url = slow.Base() + "/acme/new-nonce";
  auto resp = iss->httpClient->Do(ctx, req);
  ender.join();
  ASSERT_FALSE(resp);
  EXPECT_EQ(resp.error().message(), ctx.Err().message());
}

// Keeps the keys of each entry as a logger that names its children writes
// them: its name under "logger", then the entry's fields.
class NamingLogger final : public Logger {
 public:
  NamingLogger(std::string name, std::shared_ptr<std::vector<std::vector<std::string>>> entries)
      : name_(std::move(name)), entries_(std::move(entries)) {}
  void Log(LogLevel, std::string_view, const std::vector<LogField>& fields) const override {
    std::vector<std::string> keys{"logger"};
    for (const auto& f : fields) keys.push_back(f.key);
    entries_->push_back(std::move(keys));
  }
  std::shared_ptr<const Logger> Named(std::string_view name) const override {
    return std::make_shared<NamingLogger>(name_ + "." + std::string(name), entries_);
  }

 private:
  std::string name_;
  std::shared_ptr<std::vector<std::vector<std::string>>> entries_;
};

TEST_F(IssuerFixture, ACMEClientEntriesCarryEachKeyOnce) {
  auto entries = std::make_shared<std::vector<std::vector<std::string>>>();
  auto plain = std::make_shared<RecordingLogger>();
  const std::shared_ptr<const Logger> loggers[] = {std::make_shared<NamingLogger>("tls.issuance.acme", entries), plain};
  for (const auto& logger : loggers) {
    ACMEIssuer t;
    t.CA = "https://ca.test/dir";
    t.Logger = logger;
    auto client = Make(t)->newBasicACMEClient();
    ASSERT_TRUE(client) << client.error();
    ASSERT_TRUE((*client)->Logger);
    (*client)->Logger->Log(bexor::acme::LogLevel::kDebug, "http request", {{"method", "GET"}, {"url", t.CA}});
  }
  ASSERT_EQ(entries->size(), 1u);
  ASSERT_EQ(plain->Entries().size(), 1u);
  std::vector<std::vector<std::string>> all = *entries;
  std::vector<std::string> plainKeys;
  const auto plainEntries = plain->Entries();
  for (const auto& f : plainEntries[0].fields) plainKeys.push_back(f.key);
  all.push_back(plainKeys);
  for (std::vector<std::string> keys : all) {
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << ::testing::PrintToString(keys);
  }
  // A logger without names gets the name as a field.
  EXPECT_EQ(plainEntries[0].Field("logger"), "acme_client");
}

// Holds a save of the account without e-mail between its two files until
// released, as a registration in progress does.
class PausingStorage final : public Storage {
 public:
  explicit PausingStorage(std::shared_ptr<Storage> inner) : inner_(std::move(inner)) {}
  Error Delete(const Context& ctx, std::string_view key) override { return inner_->Delete(ctx, key); }
  bool Exists(const Context& ctx, std::string_view key) override { return inner_->Exists(ctx, key); }
  Result<std::vector<std::string>> List(const Context& ctx, std::string_view prefix, bool recursive) override {
    return inner_->List(ctx, prefix, recursive);
  }
  Result<std::string> Load(const Context& ctx, std::string_view key) override { return inner_->Load(ctx, key); }
  Error Lock(const Context& ctx, std::string_view name) override { return inner_->Lock(ctx, name); }
  Result<KeyInfo> Stat(const Context& ctx, std::string_view key) override { return inner_->Stat(ctx, key); }
  Error Store(const Context& ctx, std::string_view key, std::string_view value) override {
    Error err = inner_->Store(ctx, key, value);
    if (key.ends_with("/default/default.json")) {
      halfSaved.Cancel();
      release.WaitFor(std::chrono::seconds(20));
    }
    return err;
  }
  Error Unlock(const Context& ctx, std::string_view name) override { return inner_->Unlock(ctx, name); }

  async::CancelContext halfSaved, release;

 private:
  std::shared_ptr<Storage> inner_;
};

TEST_F(IssuerFixture, FirstIssuancesAtOnceNeverSettleTheNoEmailFolderAsAnAddress) {
  auto paused = std::make_shared<PausingStorage>(std::make_shared<FileStorage>(dir.path()));
  cfg->Storage = paused;
  ACMEIssuer t;
  t.CA = "https://ca.test/dir";
  auto registering = Make(t);
  auto acct = registering->newAccount("");
  ASSERT_TRUE(acct);
  std::thread saver([&] { EXPECT_FALSE(registering->saveAccount(Ctx(), t.CA, *acct)); });
  ASSERT_TRUE(paused->halfSaved.WaitFor(std::chrono::seconds(20)));

  constexpr int kIssuances = 20;
  std::vector<std::shared_ptr<ACMEIssuer>> issuers;
  for (int i = 0; i < kIssuances; ++i) issuers.push_back(Make(t));
  std::vector<std::thread> settling;
  for (auto& iss : issuers) settling.emplace_back([&iss] { EXPECT_FALSE(iss->setEmail(Ctx(), false)); });
  for (auto& th : settling) th.join();
  paused->release.Cancel();
  saver.join();
  for (const auto& iss : issuers) EXPECT_EQ(iss->getEmail(), "");
  // Once saved, it is found as the account without e-mail.
  EXPECT_EQ(issuers[0]->mostRecentAccountEmail(Ctx(), t.CA), std::make_pair(std::string(), true));
}

TEST_F(IssuerFixture, EmailSettlement) {
  struct Case {
    std::string name;
    std::string own, from_default;
    std::string discovered;            // settled by an earlier issuer
    std::vector<std::string> stored;   // user folders, oldest first; "*" a folder without files
    bool prompts;
    std::optional<Result<std::string>> answer;  // set: the prompt is expected
    std::string want;
    std::string error;
    bool agreed = false;
  };
  const Case cases[] = {
      {"own address, trimmed and lower-cased", " Me@Example.TEST ", "def@x.test", "", {}, true, {}, "me@example.test", "", false},
      {"template's address", "", "Def@X.test", "", {}, true, {}, "def@x.test", "", false},
      {"discovered address", "", "", "found@x.test", {}, true, {}, "found@x.test", "", false},
      {"newest stored account", "", "", "", {"old@x.test", "new@x.test"}, true, {}, "new@x.test", "", false},
      {"folder without files", "", "", "", {"*folder@x.test"}, true, {}, "folder@x.test", "", false},
      {"folder of the account without e-mail, no files yet", "", "", "", {"*default"}, true, {}, "", "", false},
      {"stored account without contact stops the prompt", "", "", "", {"default"}, true, {}, "", "", false},
      {"prompt", "", "", "", {}, true, Result<std::string>("  New@X.test \n"), "new@x.test", "", true},
      {"prompt answered blank", "", "", "", {}, true, Result<std::string>("\n"), "", "", true},
      {"prompt fails", "", "", "", {}, true, Result<std::string>(Fail(Error::New("input closed"))), "",
       "reading email address: input closed", false},
      {"no prompt allowed", "", "", "", {}, false, {}, "", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir caseDir;
    cfg->Storage = std::make_shared<FileStorage>(caseDir.path());
    resetDiscoveredEmailForTest();
    ACMEIssuer def = savedDefault;
    def.Email = c.from_default;
    def.Agreed = false;
    SetDefaultACMEIssuer(def);
    if (!c.discovered.empty()) {
      ACMEIssuer t;
      t.Email = c.discovered;
      ASSERT_FALSE(Make(t)->setEmail(Ctx(), false));
    }
    ACMEIssuer t;
    t.CA = "https://ca.test/dir";
    t.Email = c.own;
    auto iss = Make(t);
    auto when = std::chrono::system_clock::now() - 1h;
    for (const std::string& folder : c.stored) {
      if (folder.starts_with("*")) {
        std::filesystem::create_directories(caseDir.path() + "/acme/ca.test-dir/users/" + folder.substr(1));
        continue;
      }
      auto acct = iss->newAccount(folder == "default" ? "" : folder);
      ASSERT_TRUE(acct);
      ASSERT_FALSE(iss->saveAccount(Ctx(), t.CA, *acct));
      const auto folderPath = caseDir.path() + "/acme/ca.test-dir/users/" + folder;
      std::filesystem::last_write_time(folderPath, std::filesystem::file_time_type::clock::now() -
                                                       std::chrono::duration_cast<std::chrono::seconds>(
                                                           std::chrono::system_clock::now() - when));
      when += 10min;
    }
    // A stray file in the users folder is no account.
    if (!c.stored.empty()) {
      ASSERT_FALSE(cfg->Storage->Store(Ctx(), "acme/ca.test-dir/users/zz-stray", "x"));
    }

    bool prompted = false;
    SetEmailPromptReader([&]() -> Result<std::string> {
      prompted = true;
      return c.answer ? *c.answer : Result<std::string>(Fail(Error::New("unexpected prompt")));
    });
    const Error err = iss->setEmail(Ctx(), c.prompts);
    EXPECT_EQ(prompted, c.answer.has_value());
    if (!c.error.empty()) {
      EXPECT_EQ(err.message(), c.error);
      EXPECT_EQ(iss->getEmail(), "");
      continue;
    }
    EXPECT_FALSE(err) << err;
    EXPECT_EQ(iss->getEmail(), c.want);
    EXPECT_EQ(iss->isAgreed(), c.agreed);
    EXPECT_EQ(DefaultACMEIssuer().Agreed, c.agreed);

    // A settled address becomes the one issuers without their own take.
    def.Email = "";
    SetDefaultACMEIssuer(def);
    ACMEIssuer later;
    later.CA = "https://elsewhere.test/dir";
    auto next = Make(later);
    ASSERT_FALSE(next->setEmail(Ctx(), false));
    EXPECT_EQ(next->getEmail(), c.discovered.empty() ? c.want : c.discovered);
  }
}

TEST_F(IssuerFixture, PreCheckRefusesNamesPublicCAsCannotCertify) {
  struct Case {
    std::string ca;
    std::vector<std::string> names;
    std::string error;  // empty: accepted
  } cases[] = {
      {std::string(LetsEncryptProductionCA), {"example.com", "localhost"},
       "subject 'localhost' does not qualify for a public certificate"},
      {std::string(LetsEncryptProductionCA), {"example.com", "*.example.com", "203.0.113.9"}, ""},
      {"https://acme.zerossl.com/v2/DV90", {"example.com", "203.0.113.9"},
       "subject '203.0.113.9' cannot have public IP certificate from https://acme.zerossl.com/v2/DV90 (if CA's "
       "policy has changed, please notify the developers in an issue)"},
      // Unknown CAs are not second-guessed.
      {"https://127.0.0.1:14000/dir", {"localhost", "10.0.0.1"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ca);
    ACMEIssuer t;
    t.CA = c.ca;
    t.Email = "Ops@Example.test";
    auto iss = Make(t);
    const Error err = iss->PreCheck(Ctx(), c.names, false);
    EXPECT_EQ(err.message(), c.error);
    // The e-mail is settled only once the names passed.
    EXPECT_EQ(iss->getEmail(), c.error.empty() ? "ops@example.test" : "");
  }
}

TEST_F(IssuerFixture, OrderThrottleAllowsTenOrdersPerTenSecondsPerAccount) {
  // Limiters live as long as the process, and so must their clock.
  static FakeWaitClock* clock = new FakeWaitClock(false);
  ACMEIssuer t;
  t.CA = "https://throttle.test/dir";
  t.Email = "a@throttle.test";
  auto iss = Make(t);
  ASSERT_FALSE(iss->setEmail(Ctx(), false));
  auto client = [&](std::string dir) {
    ACMEIssuer::acmeClient c;
    c.iss = iss.get();
    c.acme = std::make_shared<bexor::acme::Client>();
    c.acme->Directory = std::move(dir);
    c.throttleClock = clock;
    return c;
  };
  auto a = client("https://throttle.test/dir");
  for (int i = 0; i < 10; i++) ASSERT_FALSE(a.throttle(Ctx(), {"a.test"}));
  EXPECT_EQ(log->WithMessage("waiting on internal rate limiter").size(), 10u);
  const auto fields = log->WithMessage("waiting on internal rate limiter")[0];
  EXPECT_EQ(fields.Field("identifiers"), "[a.test]");
  EXPECT_EQ(fields.Field("ca"), "https://throttle.test/dir");

  // Another directory has a budget of its own.
  EXPECT_FALSE(client("https://throttle-other.test/dir").throttle(Ctx(), {"a.test"}));

  std::atomic<bool> granted{false};
  std::thread eleventh([&] {
    EXPECT_FALSE(a.throttle(Ctx(), {"a.test"}));
    granted = true;
  });
  for (int i = 0; i < 10000 && clock->Sleepers() == 0; i++) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(granted);

  // A cancelled wait ends with the cancellation error.
  CancelContext cancelled;
  std::thread cancelledWait([&] {
    const Error err = client("https://throttle.test/dir").throttle(cancelled, {"b.test"});
    EXPECT_EQ(err.message(), "context canceled");
  });
  std::this_thread::sleep_for(20ms);
  cancelled.Cancel();
  cancelledWait.join();

  clock->Advance(10s);
  eleventh.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(log->WithMessage("done waiting on internal rate limiter").size(), 12u);
}

// A self-signed certificate with the authority key identifier that names it
// for renewal information.
std::shared_ptr<X509> CertWithKeyID() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>("old"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_key_identifier, "hash"},
                            std::pair{NID_authority_key_identifier, "keyid:always"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  X509_sign(cert, key, EVP_sha256());
  EVP_PKEY_free(key);
  return std::shared_ptr<X509>(cert, X509_free);
}

TEST_F(IssuerFixture, OrdersAskForValidityProfileAndReplacementAsAllowed) {
  bexor::acme::testing::ScriptCA ca;
  ca.directory_extra = R"(,"meta":{"profiles":{"shortlived":"a few days"}})";
  const std::string dir = ca.server.URL("/dir");
  auto registered = bexor::acme::testing::FakeReply::JSON(R"({"status":"valid"})", 201);
  registered.Header("Location", ca.server.URL("/acct/1"));
  ca.Script("/acct", {registered});
  // Each order is refused once its request has been seen.
  ca.Script("/order", {bexor::acme::testing::FakeReply::Problem(403, "urn:ietf:params:acme:error:unauthorized",
                                                                 "seen")});
  auto old = CertWithKeyID();
  auto want_id = bexor::acme::ARIUniqueIdentifier(old.get());
  ASSERT_TRUE(want_id) << want_id.error();

  struct Case {
    std::string name;
    int attempts;
    bool disable_ari;
    bool replaces_in_context;
    std::string test_ca;
    bool want_replaces;
  } cases[] = {
      {"first attempt names it", 0, false, true, "", true},
      {"second attempt at the same CA names it", 1, false, true, "", true},
      {"third attempt never names it", 2, false, true, "", false},
      {"not at the test CA", 1, false, true, dir, false},
      {"not with renewal information off", 0, true, true, "", false},
      {"nothing to replace", 0, false, false, "", false},
  };
  auto key = std::shared_ptr<EVP_PKEY>(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  auto csr = generateCSR(*cfg, key.get(), {"a.test"}, false);
  ASSERT_TRUE(csr) << csr.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg->DisableARI = c.disable_ari;
    ACMEIssuer t;
    t.CA = dir;
    t.TestCA = c.test_ca;
    t.Email = "ops@a.test";
    t.Profile = "shortlived";
    t.NotBefore = 1h;
    t.NotAfter = 49h;
    auto iss = Make(t);
    ASSERT_FALSE(iss->setEmail(Ctx(), false));
    const size_t before = ca.Posts("/order").size();
    const auto sent = std::chrono::system_clock::now();
    const async::WithValue ctx(Ctx(), std::string(kAriReplacesContextKey), std::any(old));
    auto got = iss->doIssue(c.replaces_in_context ? static_cast<const Context&>(ctx) : Ctx(), (*csr)->Request,
                            c.attempts);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), ::testing::StartsWith("[a.test] "));
    EXPECT_THAT(got.error().message(), ::testing::EndsWith(fmt::format(" (ca={})", dir)));
    ASSERT_NE(bexor::acme::FindProblem(got.error()), nullptr) << got.error();

    auto orders = ca.Posts("/order");
    ASSERT_EQ(orders.size(), before + 1);
    auto payload = json::Parse(orders.back().payload);
    ASSERT_TRUE(payload) << orders.back().payload;
    const json::Value* replaces = payload->Find("replaces");
    EXPECT_EQ(replaces != nullptr, c.want_replaces) << orders.back().payload;
    if (replaces) {
      EXPECT_EQ(replaces->AsString(), *want_id);
    }
    ASSERT_NE(payload->Find("profile"), nullptr);
    EXPECT_EQ(payload->Find("profile")->AsString(), "shortlived");
    // Validity asked for relative to now.
    for (auto [field, offset] : {std::pair{"notBefore", 1h}, std::pair{"notAfter", 49h}}) {
      const json::Value* v = payload->Find(field);
      ASSERT_NE(v, nullptr) << field;
      bexor::acme::Time at{};
      ASSERT_FALSE(bexor::acme::ReadJSONTime(*v, field, at)) << orders.back().payload;
      EXPECT_NEAR(std::chrono::duration<double>(at - (sent + offset)).count(), 0, 5) << field;
    }
  }
  // One account for the whole run: registered once, then loaded.
  EXPECT_EQ(ca.Posts("/acct").size(), 1u);
}

// A certificate named `subject`, issued by `issuer`; not validly signed,
// which the chain choice never looks at.
std::string CertPEM(const std::string& subject, const std::string& issuer) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(subject.c_str()), -1, -1, 0);
  X509_NAME_add_entry_by_txt(X509_get_issuer_name(cert), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(issuer.c_str()), -1, -1, 0);
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

ChainPreference Pref(std::optional<bool> smallest, std::vector<std::string> root = {},
                     std::vector<std::string> any = {}) {
  ChainPreference p;
  p.Smallest = smallest;
  p.RootCommonName = std::move(root);
  p.AnyCommonName = std::move(any);
  return p;
}

TEST_F(IssuerFixture, ChainPreference) {
  // Chain A: leaf <- "Int A" <- "Root A"; chain B, one certificate longer:
  // leaf <- "Int B" <- "Mid B" <- "Root B"; the last does not parse.
  auto offered = [](std::string url, std::string pem) {
    bexor::acme::Certificate c;
    c.URL = std::move(url);
    c.ChainPEM = std::move(pem);
    return c;
  };
  const auto a = offered("a", CertPEM("leaf", "Int A") + CertPEM("Int A", "Root A"));
  const auto b = offered("b", CertPEM("leaf", "Int B") + CertPEM("Int B", "Mid B") + CertPEM("Mid B", "Root B"));
  const auto bad = offered("bad", "-----BEGIN CERTIFICATE-----\nnope\n");
  struct Case {
    std::string name;
    ChainPreference pref;
    std::vector<bexor::acme::Certificate> chains;
    std::string want;
  } cases[] = {
      {"no preference", Pref(std::nullopt), {b, a}, "b"},
      {"smallest", Pref(true, {}, {}), {b, a}, "a"},
      {"largest", Pref(false, {}, {}), {a, b}, "b"},
      {"root name", Pref(std::nullopt, {"Nope", "Root B"}, {}), {a, b}, "b"},
      // The root name is the issuer of the last certificate only.
      {"root name is not an intermediate", Pref(std::nullopt, {"Int B"}, {}), {a, b}, "a"},
      {"any name on a later chain beats a root name on the first",
       Pref(std::nullopt, {"Root A"}, {"Int B"}), {a, b}, "b"},
      {"any name tried in order", Pref(std::nullopt, {}, {"Root B", "Root A"}), {a, b}, "b"},
      {"no match takes the first", Pref(std::nullopt, {"Other"}, {}), {b, a}, "b"},
      {"no match after sorting", Pref(true, {"Other"}, {}), {b, a}, "a"},
      {"unparsable chain never preferred", Pref(std::nullopt, {}, {"Int A"}), {bad, a}, "a"},
      {"single chain regardless", Pref(std::nullopt, {"Other"}, {}), {b}, "b"},
  };
  ACMEIssuer t;
  t.CA = "https://ca.test/dir";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto iss = Make(t);
    iss->PreferredChains = c.pref;
    auto chains = c.chains;
    EXPECT_EQ(iss->selectPreferredChain(chains).URL, c.want);
  }
  EXPECT_EQ(log->WithMessage("unable to parse PEM certificate chain").size(), 1u);
  EXPECT_EQ(log->WithMessage("there is only one chain offered; selecting it regardless of preferences").size(), 1u);
}

}  // namespace
}  // namespace orvak::tolvane
