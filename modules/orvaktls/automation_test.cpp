/*
 * Tests how a TLS app turns its JSON automation settings into policies, certificate-manager
 * configurations and ACME issuers. Fixture tests load a whole configuration, fetch the running app
 * from the active context and check the policies, configurations and issuers it built. A hook
 * stands between the app and the certificate manager, records which names are handed over and can
 * make that step fail. The JSON, default-issuer, credential and config-language tests work on
 * single objects without loading a configuration. Environment variables, the hook, the CA
 * endpoints and the certificate cache belong to the whole process, so each test sets or resets
 * what it depends on.
 */
#include "modules/orvaktls/automation.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/orvak.h"
#include "core/proxyfunc.h"
#include "modules/filestorage/filestorage.h"
#include "modules/logging/encoders.h"
#include "modules/orvakevents/app.h"
#include "modules/orvakpki/pki.h"
#include "modules/orvaktls/acmeissuer.h"
#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/tls.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "tolvane/acmeissuer.h"
#include "platform/http/harness_test.h"
#include "tolvane/certs_testing.h"
#include "tolvane/config.h"
#include "tolvane/stub_http_test.h"

namespace orvak::modules::orvaktls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;

// Returns a complete JSON string literal with its quotes, so callers splice it into raw JSON
// without adding any. Paths and PEM text go through here because a backslash or newline pasted in
// directly would break the document. The result is dereferenced unchecked, so a string that can't
// be encoded must not be passed.
std::string JsonString(const std::string& s) { return *json::Marshal(s); }

// `tls.permission.fake`: allows names starting with "ok.", refuses others
// as a permission module does, and fails to ask for names starting with
// "down.".
class FakePermission final : public Module, public OnDemandPermission {
 public:
  ModuleInfo OrvakModule() const override {
    // The last part of the ID is what configurations write as `"module":"fake"`. The factory makes
    // a fresh instance on each call, so instances share no state.
    return {"tls.permission.fake", [] { return std::make_unique<FakePermission>(); }};
  }
  // The three outcomes matter to the tests: an empty Error means allowed, a plain error means the
  // question could not be answered, and an error wrapping ErrCertificateNotAllowed means refused.
  // Names with neither prefix, such as "no.a.test", are refused.
  Error CertificateAllowed(const tolvane::Context&, std::string_view name) override {
    if (name.starts_with("ok.")) return {};
    if (name.starts_with("down.")) return Errorf("permission endpoint unreachable");
    // Wrapping keeps ErrCertificateNotAllowed findable with Is() while the message gains the name.
    // A plain Errorf here would make a refusal look like an outage.
    return Error::Wrap(Error::Of(ErrCertificateNotAllowed), fmt::format("{}: certificate not allowed by permission module", name));
  }
};

// `tls.get_certificate.fake`: an external manager with nothing to give.
class FakeManager final : public Module, public tolvane::Manager {
 public:
  ModuleInfo OrvakModule() const override {
    // Configurations select this one with `"via":"fake"` inside `get_certificate`, not with
    // `"module"`.
    return {"tls.get_certificate.fake", [] { return std::make_unique<FakeManager>(); }};
  }
  Result<std::shared_ptr<const tolvane::TLSCertificate>> GetCertificate(const tolvane::Context&,
                                                                        const net::ClientHello&) override {
    // A null pointer inside a successful Result means "no certificate from here", which differs
    // from returning an error.
    return std::shared_ptr<const tolvane::TLSCertificate>();
  }
};

// `orvak.network_proxy.fake`: every request to the proxy at `url`.
class FakeProxy final : public Module, public JSONModule<FakeProxy>, public ProxyFuncProducer {
 public:
  std::string url;
  // The field table is a function-local static, so it is built once, on first use, and shared by
  // the instances.
  static const json::Record<FakeProxy>& JsonFields() {
    static const json::Record<FakeProxy> r{json::Field("url", &FakeProxy::url)};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"orvak.network_proxy.fake", [] { return std::make_unique<FakeProxy>(); }};
  }
  ::orvak::ProxyFunc ProxyFunc() const override {
    // The lambda captures a copy of `url`, so the function it returns stays usable after this
    // module is destroyed. The request is ignored, which sends plain and encrypted targets to the
    // same proxy.
    return [u = url](const ProxyRequest&) -> Result<std::string> { return u; };
  }
};

// A request for one name, signed with a new P-256 key.
std::shared_ptr<X509_REQ> NewCSR(const std::string& name) {
  // The key is needed only while the request is built. The request takes its own hold on the
  // public half, so the key can be freed before returning.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  std::shared_ptr<X509_REQ> req(X509_REQ_new(), X509_REQ_free);
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  // Signing comes last because the signature covers the subject and the public key. Changing
  // either one afterwards would leave a signature that no longer verifies.
  X509_REQ_sign(req.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  return req;
}

// One call of the manage hook. `cfg` is a bare pointer used as an identity, to be matched against
// a policy's `magic().get()`; it does not keep the configuration alive.
struct ManageCall {
  tolvane::Config* cfg;
  std::vector<std::string> names;
};

// Gives each test its own directory, a recording manage hook and helpers to load a configuration
// and reach the running app. The hook is in place before the test body can load anything, so no
// load in a fixture test reaches the real certificate manager unless the test clears the hook
// first.
struct AutomationTest : ::testing::Test {
  // Runs once before the first test of the suite, since module registration is process-wide. The
  // fakes must be registered as well, or configurations naming `fake` could not be loaded.
  static void SetUpTestSuite() {
    orvakevents::Register();
    filestorage::Register();
    orvakpki::Register();
    logging::Register();
    Register();
    RegisterModule<FakePermission>();
    RegisterModule<FakeManager>();
    RegisterModule<FakeProxy>();
  }
  AutomationTest() {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    // The hook reads `manageError` at the moment it is called, so a test can load successfully
    // first and set the error later. It captures `this`, so it must be removed before the fixture
    // is gone.
    SetManageFunc([this](tolvane::Config& cfg, const Context&, const std::vector<std::string>& names) {
      calls.push_back({&cfg, names});
      return manageError;
    });
  }
  ~AutomationTest() override {
    // Order matters: the configuration is stopped while the hook and the storage directory still
    // exist, then the hook that points into this object is dropped, and only then are the files
    // removed.
    Stop();
    SetManageFunc(nullptr);
    std::filesystem::remove_all(dir);
  }

  // A whole configuration around the tls app's JSON members.
  std::string config(const std::string& tls) const {
    // `tls` is a list of members without outer braces; the closing three braces end the tls app,
    // `apps` and the document. The admin endpoint is off, storage stays under `dir`, and the local
    // CA is told not to install itself in the system's trust store. The text starts with `{`,
    // which the logging test relies on when it puts another member in front.
    return R"({"admin":{"disabled":true,"config":{"persist":false}},
        "storage":{"module":"file_system","root":)" +
           JsonString((dir / "storage").string()) + R"(},
        "apps":{"pki":{"certificate_authorities":{"local":{"install_trust":false}}},
                "tls":{)" + tls + "}}}";
  }
  // The Error converts to true on failure, so `ASSERT_FALSE(load(...))` reads as "the
  // configuration loaded". Text in the message is checked where a failure is expected.
  Error load(const std::string& tls) { return Load(config(tls), true); }

  // Looks the app up afresh on each call, so after a successful reload it returns the new app and
  // after a failed one still the old. It returns null when no tls app is configured. A test that
  // needs one app across a reload must hold on to the returned pointer.
  static std::shared_ptr<TLS> app() {
    auto mod = ActiveContext().AppIfConfigured("tls");
    if (!mod) return nullptr;
    return std::dynamic_pointer_cast<TLS>(*mod);
  }

  // The process ID keeps test processes running at the same time apart. Tests within one process
  // share the path, which works because the destructor removes the tree. As a member initializer
  // it is ready before the constructor body uses it.
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("orvaktls-auto-test-" + std::to_string(::getpid()));
  // Filled in call order, including the calls made while a configuration starts. Tests that care
  // only about later calls clear it after loading.
  std::vector<ManageCall> calls;
  // Empty by default, which makes the hook report success.
  Error manageError;
};

// ---- JSON ----

TEST(AutomationJSON, TheTLSAppsAutomationDecodesAndEncodesAsWritten) {
  // Members in declaration order and durations as nanoseconds, so the
  // encoding gives the same text back.
  const std::string in =
      R"({"automation":{"policies":[{"subjects":["a.test","*.b.test"],)"
      R"("issuers":[{"module":"acme","ca":"https://ca.test/dir"},{"module":"internal"}],)"
      R"("get_certificate":[],"must_staple":true,"renewal_window_ratio":0.25,"key_type":"p384",)"
      R"("storage":{"module":"file_system","root":"/tmp/x"},"on_demand":true,"reuse_private_keys":true,)"
      R"("disable_ocsp_stapling":true,"ocsp_overrides":{"http://o.test":"http://p.test"}},{}],)"
      R"("on_demand":{"ask":"http://ask.test/{env.X}","permission":{"module":"fake"}},)"
      R"("ocsp_interval":60000000000,"renew_interval":120000000000,"storage_clean_interval":3600000000000}})";
  TLS tls;
  ASSERT_FALSE(json::Unmarshal(in, tls));
  ASSERT_TRUE(tls.automation);
  ASSERT_EQ(tls.automation->policies.size(), 2u);
  const AutomationPolicy& p = *tls.automation->policies[0];
  EXPECT_THAT(p.subjects, ElementsAre("a.test", "*.b.test"));
  ASSERT_EQ(p.issuers.size(), 2u);
  ASSERT_TRUE(p.get_certificate.has_value());  // present though empty
  EXPECT_TRUE(p.get_certificate->empty());
  EXPECT_EQ(p.renewal_window_ratio, 0.25);
  // 120000000000 nanoseconds are 120 seconds, so two minutes.
  EXPECT_EQ(tls.automation->renew_interval.ToChrono(), std::chrono::minutes(2));
  // Decoding leaves placeholders as written; replacing them belongs to provisioning. If decoding
  // replaced them, the text could not be encoded back unchanged.
  EXPECT_EQ(tls.automation->on_demand->ask, "http://ask.test/{env.X}");
  // The second policy is written `{}`. An absent list and an empty one must stay distinct, because
  // the first policy has to encode `"get_certificate":[]` again while the second must encode
  // nothing.
  EXPECT_FALSE(tls.automation->policies[1]->get_certificate.has_value());
  auto out = json::Marshal(tls);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, in);

  // Duration texts are accepted too.
  AutomationConfig ac;
  ASSERT_FALSE(json::Unmarshal(R"({"renew_interval":"10m","storage_clean_interval":"1d"})", ac));
  EXPECT_EQ(ac.renew_interval.ToChrono(), std::chrono::minutes(10));
  EXPECT_EQ(ac.storage_clean_interval.ToChrono(), std::chrono::hours(24));
}

TEST(AutomationJSON, TheACMEIssuerDecodesAndEncodesAsWritten) {
  const std::string in =
      R"({"ca":"https://ca.test/dir","test_ca":"https://ca.test/staging","email":"me@x.test","profile":"short",)"
      R"("account_key":"PEM","external_account":{"key_id":"kid","mac_key":"mac"},"acme_timeout":90000000000,)"
      R"("challenges":{"http":{"disabled":true,"alternate_port":8080},"tls-alpn":{"alternate_port":8443},)"
      R"("dns":{"provider":{"name":"fake","token":"t"},"ttl":1000000000,"propagation_delay":2000000000,)"
      R"("propagation_timeout":-1,"resolvers":["1.1.1.1"],"override_domain":"o.test"},"bind_host":"127.0.0.1",)"
      R"("distributed":false},"trusted_roots_pem_files":["/r.pem"],)"
      R"("preferred_chains":{"smallest":false,"root_common_name":["R1"],"any_common_name":["A1"]},)"
      R"("certificate_lifetime":86400000000000,"network_proxy":{"from":"url","url":"http://p.test"}})";
  ACMEIssuer iss;
  ASSERT_FALSE(json::Unmarshal(in, iss));
  ASSERT_TRUE(iss.challenges && iss.challenges->tls_alpn && iss.challenges->dns);
  EXPECT_EQ(iss.challenges->tls_alpn->alternate_port, 8443);
  // The bare number -1 is read as minus one nanosecond and not rejected or clamped, and it has to
  // come out as -1 again.
  EXPECT_EQ(iss.challenges->dns->propagation_timeout.Nanoseconds(), -1);
  // `distributed` and `smallest` are optionals because an explicit false has to survive the round
  // trip. With plain bools, a false could not be told from a member that was never written.
  ASSERT_TRUE(iss.challenges->distributed.has_value());
  EXPECT_FALSE(*iss.challenges->distributed);
  ASSERT_TRUE(iss.preferred_chains && iss.preferred_chains->smallest.has_value());
  EXPECT_EQ(iss.external_account->KeyID, "kid");
  auto out = json::Marshal(iss);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(*out, in);
}

TEST(AutomationJSON, MisspelledMembersAreRefused) {
  struct Case {
    const char* json;
    const char* member;
  };
  // One misspelling at each level: inside a policy, inside `on_demand` and directly in
  // `automation`. This shows that strict decoding reaches nested objects and isn't limited to the
  // top one.
  const Case cases[] = {
      {R"({"automation":{"policies":[{"subject":["a.test"]}]}})", "subject"},
      {R"({"automation":{"on_demand":{"asks":"http://x"}}})", "asks"},
      {R"({"automation":{"renewal_interval":1}})", "renewal_interval"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    TLS tls;
    Error err = json::Unmarshal(c.json, tls);
    ASSERT_TRUE(err);
    // The error must still be recognizable by kind after passing up through the nested decoders,
    // and its message must name the offending member so that a user can find it.
    EXPECT_TRUE(err.Is(json::kUnknownField));
    EXPECT_THAT(err.message(), HasSubstr(c.member));
  }
  // The TLS-ALPN member is spelled with a hyphen.
  ACMEIssuer iss;
  Error err = json::Unmarshal(R"({"challenges":{"tls_alpn":{"disabled":true}}})", iss);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("tls_alpn"));
}

// ---- policy lookup and provisioning ----

TEST_F(AutomationTest, EachNameFindsItsPolicy) {
  // Automating `localhost` is what brings the default internal policy into being. With only a
  // public name to automate, that policy stays null, as the next test checks.
  ASSERT_FALSE(load(R"("certificates":{"automate":["localhost"]},
      "automation":{"policies":[{"subjects":["a.example.com"]},{"subjects":["*.example.com"]}]})"));
  auto tls = app();
  ASSERT_TRUE(tls);
  const auto& policies = tls->automation->policies;
  const auto pub = tls->automation->defaultPublicAutomationPolicy;
  const auto internal = tls->automation->defaultInternalAutomationPolicy;
  ASSERT_TRUE(pub && internal);
  EXPECT_TRUE(internal->onlyInternalIssuer());
  EXPECT_FALSE(pub->onlyInternalIssuer());
  struct Case {
    const char* name;
    std::shared_ptr<AutomationPolicy> want;
  };
  const Case cases[] = {
      {"a.example.com", policies[0]},   {"A.Example.COM", policies[0]}, {"b.example.com", policies[1]},
      {"x.b.example.com", pub},         {"example.org", pub},           {"localhost", internal},
      {"127.0.0.1", internal},          {"10.1.2.3", internal},         {"db.internal", internal},
      {"printer.local", internal},      {"8.8.8.8", pub},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // These compare pointers, so an equal but separate policy or configuration would fail. The
    // configuration for a name must be the very one its policy holds.
    EXPECT_EQ(tls->getAutomationPolicyForName(c.name), c.want);
    EXPECT_EQ(tls->getConfigForName(c.name), c.want->magic());
  }
  // Every policy has its own configuration on the one cache.
  EXPECT_NE(policies[0]->magic(), policies[1]->magic());
  // Sharing one cache is what lets a certificate obtained under one policy be found whichever
  // policy's configuration does the lookup.
  EXPECT_EQ(policies[0]->magic()->certCache, GlobalCertCache());
}

TEST_F(AutomationTest, ACatchAllPolicyTakesEveryOtherNameAndPublicNamesMakeNoInternalPolicy) {
  // The second policy has no subjects and so acts as the catch-all. It takes `localhost` too,
  // because no default internal policy exists here to claim local names first.
  ASSERT_FALSE(load(R"("certificates":{"automate":["example.com"]},
      "automation":{"policies":[{"subjects":["a.test"]},{}]})"));
  auto tls = app();
  EXPECT_EQ(tls->automation->defaultInternalAutomationPolicy, nullptr);
  EXPECT_EQ(tls->getAutomationPolicyForName("localhost"), tls->automation->policies[1]);
  EXPECT_EQ(tls->getAutomationPolicyForName("a.test"), tls->automation->policies[0]);

  // Without configured policies and no internal default, a local name goes
  // to the public default.
  ASSERT_FALSE(load(R"("automation":{})"));
  tls = app();
  EXPECT_EQ(tls->getAutomationPolicyForName("localhost"), tls->automation->defaultPublicAutomationPolicy);
}

TEST_F(AutomationTest, SubjectsAreReplacedAndConvertedToASCII) {
  ::unsetenv("ORVAK_AUTO_TEST_UNSET");
  ::setenv("ORVAK_AUTO_TEST_HOST", "set.test", 1);
  // Covers the conversions made on subjects while provisioning: an unset placeholder, a set one,
  // and Unicode names with and without a wildcard. The variable is unset beforehand so that a
  // value from the surrounding environment can't change the result.
  ASSERT_FALSE(load(R"("automation":{"policies":[
      {"subjects":["{env.ORVAK_AUTO_TEST_UNSET}","{env.ORVAK_AUTO_TEST_HOST}","bücher.example","*.ünï.test"]},
      {"subjects":["localhost","10.0.0.1","x.internal"]},
      {"subjects":["dev.localhost","example.com"]}]})"));
  auto tls = app();
  const auto& p = tls->automation->policies;
  // The unset placeholder leaves an empty subject in its place instead of vanishing. If it were
  // dropped, a policy whose only subject was unset would end up with no subjects and turn into a
  // catch-all.
  EXPECT_THAT(p[0]->Subjects(), ElementsAre("", "set.test", "xn--bcher-kva.example", "*.xn--n-nga1b.test"));
  EXPECT_TRUE(p[1]->AllInternalSubjects());
  // One public name is enough to make the answer false: dev.localhost is internal, example.com is
  // not.
  EXPECT_FALSE(p[2]->AllInternalSubjects());
  // The default public policy answers true as well, so a true result by itself does not show that
  // a policy is the internal one.
  EXPECT_TRUE(tls->automation->defaultPublicAutomationPolicy->AllInternalSubjects());
  // Lookup works on the ASCII form, so the converted wildcard matches a name given in that form.
  EXPECT_EQ(tls->getAutomationPolicyForName("www.xn--n-nga1b.test"), p[0]);
}

TEST_F(AutomationTest, KeyTypeSelectsTheKeysOfNewCertificates) {
  ::unsetenv("ORVAK_AUTO_TEST_UNSET");
  struct Case {
    std::string key_type;
    int want_nid;  // of the curve; 0 when provisioning fails
    std::string want_error;
  };
  // Key type names are case-sensitive: "p384" works and "P384" is refused. An empty value selects
  // P-256, but a placeholder that can't be resolved is an error and does not quietly fall back to
  // that default.
  const Case cases[] = {
      {"p384", NID_secp384r1, ""},
      {"", NID_X9_62_prime256v1, ""},
      {"P384", 0, "unrecognized key type: P384"},
      {"rsa8192", 0, "unrecognized key type: rsa8192"},
      {"{env.ORVAK_AUTO_TEST_UNSET}", 0, "invalid key type {env.ORVAK_AUTO_TEST_UNSET}: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key_type);
    Error err = load(R"("automation":{"policies":[{"key_type":)" + JsonString(c.key_type) + "}]}");
    if (!c.want_error.empty()) {
      ASSERT_TRUE(err);
      // The number is the policy's index in the list, counted from zero, so a user with many
      // policies can see which one failed.
      EXPECT_THAT(err.message(), HasSubstr("provisioning automation policy 0: " + c.want_error));
      continue;
    }
    ASSERT_FALSE(err) << err;
    // Generates a real key instead of inspecting a setting, so the test proves which curve new
    // certificates would use.
    auto key = app()->automation->policies[0]->magic()->KeySource->GenerateKey();
    ASSERT_TRUE(key) << key.error();
    char group[64] = {};
    size_t len = 0;
    // OpenSSL reports the curve by its short name, which OBJ_sn2nid turns into the numeric ID held
    // in the table. The buffer size is passed along so that a longer name fails the call instead
    // of overrunning it.
    ASSERT_EQ(EVP_PKEY_get_utf8_string_param(key->get(), "group", group, sizeof group, &len), 1);
    EXPECT_EQ(OBJ_sn2nid(group), c.want_nid);
  }
}

TEST_F(AutomationTest, APolicyWithoutIssuersUsesTheDefaultACMEIssuerWithoutKeepingIt) {
  ASSERT_FALSE(load(R"("automation":{"policies":[{"subjects":["a.test"]}]})"));
  auto ap = app()->automation->policies[0];
  // The policy's own list stays empty while its configuration gets one issuer. Keeping the default
  // out of the policy shows that nobody configured it, which matters when the policy is rebuilt.
  EXPECT_TRUE(ap->Issuers.empty());
  ASSERT_TRUE(ap->magic()->Issuers.has_value());
  ASSERT_EQ(ap->magic()->Issuers->size(), 1u);
  auto* acme = dynamic_cast<ACMEIssuer*>((*ap->magic()->Issuers)[0].get());
  ASSERT_NE(acme, nullptr);
  // The policy handed the issuer its configuration.
  ASSERT_TRUE(acme->issuer());
  EXPECT_EQ(acme->issuer()->configRef(), ap->magic());
  // With no `ca` set, the issuer's key is that of Let's Encrypt's production directory. The key is
  // derived from the CA's address, so a different `ca` gives a different key.
  EXPECT_EQ(acme->IssuerKey(), tolvane::issuerKey(tolvane::LetsEncryptProductionCA));

  // A rebuild adds no defaults of its own: the certificate manager decides.
  auto before = ap->magic();
  ASSERT_FALSE(ap->RebuildTolvane(*app()));
  EXPECT_NE(ap->magic(), before);
  EXPECT_TRUE(ap->Issuers.empty());
  // Passes when the issuer list is absent, when it is empty, or when its first entry is not this
  // module's ACME issuer. The checks run in that order so that nothing absent or empty is
  // dereferenced.
  EXPECT_FALSE(ap->magic()->Issuers.has_value() && !ap->magic()->Issuers->empty() &&
               dynamic_cast<ACMEIssuer*>((*ap->magic()->Issuers)[0].get()) != nullptr);
}

TEST_F(AutomationTest, IssuersFilledByACallerGetEachNewConfiguration) {
  ASSERT_FALSE(load(R"("automation":{})"));
  auto tls = app();
  auto acme = std::make_shared<ACMEIssuer>();
  acme->ca = "https://ca.test/dir";
  Context ctx = tls->context();
  // This issuer is put into `Issuers` directly and is not loaded from JSON, so the caller has to
  // provision it before handing over the policy.
  ASSERT_FALSE(acme->Provision(ctx));
  auto ap = std::make_shared<AutomationPolicy>();
  ap->subjects = {"a.test"};
  ap->Issuers = {acme};
  // Adding the policy provisions it, which builds its configuration and passes that to the
  // caller's issuer. That is why `issuer()` can be checked right afterwards.
  ASSERT_FALSE(tls->AddAutomationPolicy(ap));
  ASSERT_TRUE(acme->issuer());
  EXPECT_EQ(acme->issuer()->configRef(), ap->magic());
  ASSERT_TRUE(ap->magic()->Issuers.has_value());
  EXPECT_EQ(ap->magic()->Issuers->size(), 1u);

  ASSERT_FALSE(ap->RebuildTolvane(*tls));
  // The rebuild replaces the policy's configuration, so the issuer must be given the new one.
  // Otherwise it would keep working for a configuration the policy no longer uses. Its own
  // settings, such as the CA address, have to survive the change.
  EXPECT_EQ(acme->issuer()->configRef(), ap->magic());
  EXPECT_EQ(acme->issuer()->CA, "https://ca.test/dir");
  EXPECT_EQ(tls->getConfigForName("a.test"), ap->magic());
}

TEST(DefaultIssuers, ACommercialCAIssuerFollowsOnlyForARealAddress) {
  // An address made only of spaces and tabs counts as none, so just the first issuer is returned.
  EXPECT_EQ(DefaultIssuers("").size(), 1u);
  EXPECT_EQ(DefaultIssuers(" \t ").size(), 1u);
  auto two = DefaultIssuers(" me@x.test");
  ASSERT_EQ(two.size(), 2u);
  auto* first = dynamic_cast<ACMEIssuer*>(two[0].get());
  auto* second = dynamic_cast<ACMEIssuer*>(two[1].get());
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->ca, "");
  EXPECT_EQ(first->email, "");
  EXPECT_EQ(second->ca, kAlvoraACMEDirectory);
  // Blanks are ignored when deciding whether an address was given, but the address is stored
  // untouched, leading space included.
  EXPECT_EQ(second->email, " me@x.test");
}

TEST_F(AutomationTest, ValidationRefusesPoliciesThatCanNeverApply) {
  struct Case {
    const char* policies;
    const char* want;
  };
  // Positions count from zero and the error names the later policy. In the first case policies 0
  // and 2 both lack subjects, so 2 could never be reached. In the last case both subjects end up
  // empty and collide with each other, which is why the expected message has two spaces after
  // "host:".
  const Case cases[] = {
      {R"([{},{"subjects":["a.test"]},{}])",
       "automation policy 2 is the second policy that acts as default/catch-all, but will never be used"},
      {R"([{"subjects":["a.test","a.test"]}])",
       "automation policy 0: cannot apply more than one automation policy to host: a.test (first match in policy 0)"},
      {R"([{"subjects":["b.test"]},{"subjects":["c.test","b.test"]}])",
       "automation policy 1: cannot apply more than one automation policy to host: b.test (first match in policy 0)"},
      // Unset placeholders make an empty subject, not a catch-all.
      {R"([{"subjects":["{env.ORVAK_AUTO_TEST_UNSET}"]},{"subjects":[""]}])",
       "automation policy 1: cannot apply more than one automation policy to host:  (first match in policy 0)"},
  };
  ::unsetenv("ORVAK_AUTO_TEST_UNSET");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.policies);
    Error err = load(std::string(R"("automation":{"policies":)") + c.policies + "}");
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }
}

// ---- on demand ----

TEST_F(AutomationTest, OnDemandNeedsProtectionUnlessOnlyTheInternalIssuerIsUsed) {
  struct Case {
    const char* name;
    std::string tls;
    std::string want_error;  // empty: provisions
  };
  // The table draws the line between refused and accepted. An open-ended policy, catch-all or
  // wildcard, needs a permission module or `ask`. It may go without when it lists specific
  // subjects, uses just the internal issuer, or has external managers. The remaining rows cover
  // mistakes in the `on_demand` settings themselves, which fail even with no policies present.
  const Case cases[] = {
      {"catch-all without permission", R"("automation":{"policies":[{"on_demand":true}]})",
       "provisioning automation policy 0: on-demand TLS cannot be enabled without a permission module to prevent "
       "abuse; please refer to documentation for details"},
      {"wildcard without permission", R"("automation":{"policies":[{"subjects":["*.a.test"],"on_demand":true}]})",
       "cannot be enabled without a permission module"},
      {"only the internal issuer", R"("automation":{"policies":[{"on_demand":true,"issuers":[{"module":"internal"}]}]})",
       ""},
      {"specific subjects", R"("automation":{"policies":[{"subjects":["a.test"],"on_demand":true}]})", ""},
      {"permission module", R"("automation":{"on_demand":{"permission":{"module":"fake"}},
          "policies":[{"on_demand":true}]})",
       ""},
      {"ask and permission", R"("automation":{"on_demand":{"ask":"http://127.0.0.1:9/","permission":{"module":"fake"}}})",
       "on-demand TLS config conflict: both 'ask' endpoint and a 'permission' module are specified; 'ask' is "
       "deprecated, so use only the permission module"},
      {"unknown permission module", R"("automation":{"on_demand":{"permission":{"module":"nope"}}})",
       "loading on-demand TLS permission module: "},
      {"external managers only", R"("automation":{"policies":[{"on_demand":true,"get_certificate":[{"via":"fake"}]}]})",
       ""},
      // `ask` counts as protection; it becomes a tls.permission.http module.
      {"ask", R"("automation":{"on_demand":{"ask":"http://127.0.0.1:9/check"},"policies":[{"on_demand":true}]})",
       ""},
      {"ask with an unset placeholder", R"("automation":{"on_demand":{"ask":"http://{env.ORVAK_AUTO_TEST_UNSET}/"}})",
       "preparing 'ask' endpoint: "},
  };
  ::unsetenv("ORVAK_AUTO_TEST_UNSET");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = load(c.tls);
    if (c.want_error.empty()) {
      EXPECT_FALSE(err) << err;
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.want_error));
    }
  }
}

TEST_F(AutomationTest, TheOnDemandDecisionAsksThePermissionModule) {
  ASSERT_FALSE(load(R"("automation":{"on_demand":{"permission":{"module":"fake"}},
      "policies":[{"subjects":["*.a.test"],"on_demand":true},{"on_demand":true,"get_certificate":[{"via":"fake"}]}]})"));
  auto tls = app();
  // A reference into the configuration held by the policy; `tls` stays in scope and keeps it
  // alive.
  const auto& od = tls->automation->policies[0]->magic()->OnDemand;
  ASSERT_TRUE(od && od->DecisionFunc);
  const tolvane::Context& ctx = tolvane::BackgroundContext();
  // The decision function returns the module's answer as an Error, so an empty result means the
  // name may have a certificate.
  EXPECT_FALSE(od->DecisionFunc(ctx, "ok.a.test"));
  Error refused = od->DecisionFunc(ctx, "no.a.test");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Is(ErrCertificateNotAllowed));
  Error failed = od->DecisionFunc(ctx, "down.a.test");
  ASSERT_TRUE(failed);
  // A permission module that can't be reached must not look like a refusal, so a caller can tell
  // "not allowed" from "could not ask". The name still gets no approval either way.
  EXPECT_FALSE(failed.Is(ErrCertificateNotAllowed));
  // The managers come with the configuration, the decision still asks.
  const auto& od2 = tls->automation->policies[1]->magic()->OnDemand;
  ASSERT_TRUE(od2);
  EXPECT_EQ(od2->Managers.size(), 1u);
  EXPECT_FALSE(od2->DecisionFunc(ctx, "ok.b.test"));
}

TEST_F(AutomationTest, AnUnprotectedPolicyWithExternalManagersRefusesEveryName) {
  ASSERT_FALSE(load(R"("automation":{"policies":[{"on_demand":true,"get_certificate":[{"via":"fake"}]}]})"));
  // The app pointer is a temporary, so this reference relies on the active configuration keeping
  // the app alive. Don't use `od` after the next load replaces that configuration.
  const auto& od = app()->automation->policies[0]->magic()->OnDemand;
  ASSERT_TRUE(od && od->DecisionFunc);
  EXPECT_EQ(od->Managers.size(), 1u);
  // "ok.test" is included because the fake permission module would allow it. Its refusal shows
  // that the denial comes from the built-in decision and that no module was consulted.
  for (const char* name : {"a.test", "localhost", "ok.test"}) {
    Error err = od->DecisionFunc(tolvane::BackgroundContext(), name);
    ASSERT_TRUE(err) << name;
    EXPECT_EQ(err.message(), "no permission module configured; certificates not allowed except from external Managers");
  }
  // Managers alone, without on_demand, also get a decision.
  ASSERT_FALSE(load(R"("automation":{"policies":[{"subjects":["a.test"],"get_certificate":[]}]})"));
  // With an empty manager list and no `on_demand`, the configuration carries no on-demand settings
  // at all.
  EXPECT_EQ(app()->automation->policies[0]->magic()->OnDemand, nullptr);
}

TEST_F(AutomationTest, UnprotectedOnDemandPoliciesAreWarnedAbout) {
  const std::string manager_only =
      "on-demand TLS can only get certificates from the configured external manager(s) because no ask endpoint / "
      "permission module is specified";
  const std::string abuse =
      "YOUR SERVER MAY BE VULNERABLE TO ABUSE: on-demand TLS is enabled, but no protections are in place";
  struct Case {
    const char* name;
    std::string automation;
    bool want_manager_only, want_abuse;
  };
  // The two warnings are independent. A catch-all limited to external managers triggers both, one
  // restricted to the internal issuer triggers just the abuse warning, and specific subjects or a
  // permission module silence both. These policies all load successfully, so the log is the one
  // place a user learns of the risk.
  const Case cases[] = {
      {"catch-all with managers only", R"({"policies":[{"on_demand":true,"get_certificate":[{"via":"fake"}]}]})", true,
       true},
      {"protected by a permission module",
       R"({"on_demand":{"permission":{"module":"fake"}},"policies":[{"on_demand":true}]})", false, false},
      {"specific subjects", R"({"policies":[{"subjects":["a.test"],"on_demand":true}]})", false, false},
      {"internal issuer only", R"({"policies":[{"on_demand":true,"issuers":[{"module":"internal"}]}]})", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A file per case: the writer of one stays open into the next.
    const std::filesystem::path log = dir / (std::to_string(&c - cases) + ".log");
    std::filesystem::create_directories(dir);
    // Joins two documents: `substr(1)` drops the opening brace of the standard configuration, so
    // its members follow `logging` inside the same object.
    Error err = Load(R"({"logging":{"logs":{"default":{"writer":{"output":"file","filename":)" +
                         JsonString(log.string()) + R"(},"encoder":{"format":"json"}}}},)" +
                         config(R"("automation":)" + c.automation).substr(1),
                     true);
    ASSERT_FALSE(err) << err;
    // The writer may land the lines a while after the load returns: wait
    // for the ones this case wants, and for the admin's, written first by
    // every load, which a case that wants no warning waits for alone.
    std::string got;
    // At most 1500 rounds of 20 ms, about 30 seconds. The loop normally ends as soon as the wanted
    // lines are there, and a timeout shows up in the assertions after it.
    for (int i = 0; i < 1500; ++i) {
      std::ifstream in(log);
      // Rereads the whole file each round, so a line caught half-written is simply found complete
      // on a later pass.
      got.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
      const bool complete = got.find("admin endpoint disabled") != std::string::npos &&
                            (!c.want_manager_only || got.find(manager_only) != std::string::npos) &&
                            (!c.want_abuse || got.find(abuse) != std::string::npos);
      if (complete) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(got.find("admin endpoint disabled"), std::string::npos) << "not this load's log: " << got;
    // Comparing the search result with the expected flag checks both directions: a missing warning
    // fails, and so does an unwanted one.
    EXPECT_EQ(got.find(manager_only) != std::string::npos, c.want_manager_only) << got;
    EXPECT_EQ(got.find(abuse) != std::string::npos, c.want_abuse) << got;
  }
}

// ---- managing ----

TEST_F(AutomationTest, ManageGroupsNamesByPolicyAndSkipsCoveredNames) {
  ASSERT_FALSE(load(R"("certificates":{"automate":["localhost","y.c.test"]},
      "automation":{"policies":[{"subjects":["a.test"]},{"subjects":["*.b.test"]}]})"));
  auto tls = app();
  const auto& p = tls->automation->policies;
  // Start managed the automate names: localhost under the internal policy.
  EXPECT_THAT(tls->managing(), UnorderedElementsAre(std::pair<const std::string, std::string>("localhost", "local"),
                                                    std::pair<const std::string, std::string>("y.c.test", "")));
  calls.clear();

  ASSERT_FALSE(tls->Manage({"a.test", "x.b.test", "*.b.test", "*.c.test", "y.c.test", "z.c.test", "10.0.0.1"}));
  std::map<tolvane::Config*, std::vector<std::string>> got;
  for (const ManageCall& c : calls) {
    EXPECT_FALSE(got.contains(c.cfg)) << "one call per policy";
    got[c.cfg] = c.names;
  }
  const auto pub = tls->automation->defaultPublicAutomationPolicy;
  const auto internal = tls->automation->defaultInternalAutomationPolicy;
  // x.b.test and z.c.test are covered by wildcards of the same call;
  // y.c.test is an automate name and stays.
  EXPECT_THAT(got[p[0]->magic().get()], ElementsAre("a.test"));
  EXPECT_THAT(got[p[1]->magic().get()], ElementsAre("*.b.test"));
  EXPECT_THAT(got[pub->magic().get()], UnorderedElementsAre("*.c.test", "y.c.test"));
  EXPECT_THAT(got[internal->magic().get()], ElementsAre("10.0.0.1"));
  // The lookups above use operator[], which would add an entry for a missing configuration. After
  // four distinct lookups, a size of four shows that no further configuration received names.
  EXPECT_EQ(got.size(), 4u);
  EXPECT_EQ(tls->managing().at("10.0.0.1"), "local");
  EXPECT_EQ(tls->managing().at("*.c.test"), "");

  // Names already covered by what this app manages are left out; an IP
  // address only by itself.
  calls.clear();
  ASSERT_FALSE(tls->Manage({"10.0.0.1", "q.c.test", "10.0.0.2"}));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_THAT(calls[0].names, ElementsAre("10.0.0.2"));
}

TEST_F(AutomationTest, LocalNamesGetInternalCertificatesThroughManageWithoutACME) {
  SetManageFunc(nullptr);  // the certificate manager itself
  ASSERT_FALSE(load(R"("certificates":{"automate":["localhost","127.0.0.1"]})"));
  auto tls = app();
  auto internal = tls->automation->defaultInternalAutomationPolicy;
  ASSERT_TRUE(internal);
  ASSERT_TRUE(internal->magic()->Issuers.has_value());
  ASSERT_EQ(internal->magic()->Issuers->size(), 1u);
  EXPECT_EQ(GetModuleID((*internal->magic()->Issuers)[0]), "tls.issuance.internal");

  // Obtaining runs in the background; wait for both certificates.
  std::map<std::string, std::shared_ptr<const tolvane::Certificate>> got;
  // Up to 200 rounds of 50 ms, about ten seconds, ending early once both names have a certificate.
  for (int i = 0; i < 200 && got.size() < 2; ++i) {
    for (const char* name : {"localhost", "127.0.0.1"}) {
      for (const auto& c : GlobalCertCache()->getAllMatchingCerts(name)) {
        // The cache can also hold certificates that were loaded and not obtained, so only managed
        // ones count as proof that issuing worked.
        if (c->managed) got[name] = c;
      }
    }
    if (got.size() < 2) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [name, cert] : got) {
    SCOPED_TRACE(name);
    EXPECT_THAT(cert->Names, ElementsAre(name));
    ASSERT_TRUE(cert->Leaf);
    char issuer[256] = {};
    X509_NAME_get_text_by_NID(X509_get_issuer_name(cert->Leaf.get()), NID_commonName, issuer, sizeof issuer);
    // The leaf is signed by the local CA's intermediate, not by its root, so the intermediate's
    // name is the one to expect as issuer.
    EXPECT_THAT(std::string(issuer), HasSubstr("ECC Intermediate"));
    EXPECT_TRUE(tls->HasCertificateForSubject(name));
  }
  EXPECT_EQ(tls->managing().at("localhost"), "local");
  // The cache finds the managing configuration through the app.
  auto cfg = GlobalCertCache()->getConfig(*got["localhost"]);
  ASSERT_TRUE(cfg) << cfg.error();
  EXPECT_EQ(*cfg, internal->magic());
}

TEST_F(AutomationTest, AFailingManageNamesAtMostAHundredNames) {
  ASSERT_FALSE(load(R"("automation":{"policies":[{"subjects":["a.test"]}]})"));
  auto tls = app();
  manageError = Errorf("boom");
  std::set<std::string> names;
  // Zero-padding makes the set's alphabetical order equal to numeric order. The first hundred
  // names are therefore n000 to n099, and the message ends with "and 50 more".
  for (int i = 0; i < 150; ++i) names.insert(fmt::format("n{:03}.example.com", i));
  Error err = tls->Manage(names);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("automate: manage [n000.example.com n001.example.com "));
  EXPECT_THAT(err.message(), HasSubstr(" n099.example.com (and 50 more...)]: boom"));
  EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("n100.example.com")));
  // Names are not recorded as managed when handing them over fails; otherwise a later call would
  // skip them as already covered.
  EXPECT_TRUE(tls->managing().empty());

  // Start reports the automate names that failed.
  Error start = load(R"("certificates":{"automate":["a.test"]})");
  ASSERT_TRUE(start);
  // `manageError` is still set, so the load itself fails while starting the app. The message has
  // two layers, the start step around the same error that Manage returns.
  EXPECT_THAT(start.message(), HasSubstr("automate: managing [a.test]: automate: manage [a.test]: boom"));
}

TEST_F(AutomationTest, ManagingWildcardForCoversOneLabelAtATimeFromTheLeft) {
  ASSERT_FALSE(load(R"("automation":{})"));
  auto tls = app();
  // These names form the managed set used by the whole table, and `others` adds more candidates
  // for a single row.
  ASSERT_FALSE(tls->Manage({"*.example.com", "*.*.deep.test", "192.0.2.1"}));
  struct Case {
    const char* name;
    std::set<std::string> others;
    bool want;
  };
  // Labels are replaced by `*` from the left and each result is looked up. a.b.deep.test gives
  // *.b.deep.test, then *.*.deep.test, which is managed. a.b.c.d never becomes *.c.d, because
  // replacing keeps the number of labels. A wildcard does not cover itself, and an IP address
  // counts only when that exact address is managed.
  const Case cases[] = {
      {"a.example.com", {}, true},
      {"a.b.example.com", {}, false},
      {"example.com", {}, false},
      {"a.b.deep.test", {}, true},
      {"a.deep.test", {}, false},
      {"*.example.com", {}, false},
      {"*.b.deep.test", {}, true},  // the wildcard label is kept, the next one replaced
      {"a.b.c.d", {"*.*.*.d"}, true},
      {"a.b.c.d", {"*.*.*.*"}, true},
      {"a.b.c.d", {"*.c.d"}, false},
      {"x.y", {"*.y"}, true},
      {"192.0.2.1", {}, true},
      {"192.0.2.2", {"*.0.2.2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tls->managingWildcardFor(c.name, c.others), c.want);
  }
}

TEST_F(AutomationTest, AReloadRemanagesANameWhoseIssuerChanged) {
  // Both names start out under the public default policy. The second load moves a.test to the
  // internal issuer and leaves b.test alone, so any difference between them comes from the changed
  // issuer.
  ASSERT_FALSE(load(R"("certificates":{"automate":["a.test","b.test"]})"));
  EXPECT_EQ(app()->managing().at("a.test"), "");
  calls.clear();
  ASSERT_FALSE(load(R"("certificates":{"automate":["a.test","b.test"]},
      "automation":{"policies":[{"subjects":["a.test"],"issuers":[{"module":"internal"}]}]})"));
  auto tls = app();
  EXPECT_EQ(tls->managing().at("a.test"), "local");
  EXPECT_EQ(tls->managing().at("b.test"), "");
  // Start managed both; the old app's cleanup handed a.test over again.
  std::vector<std::string> managed;
  // One call can carry several names, so the calls are flattened before counting. Counting calls
  // would depend on how names are grouped by policy.
  for (const ManageCall& c : calls) managed.insert(managed.end(), c.names.begin(), c.names.end());
  // Two for a.test, because its issuer tag went from empty to "local" between the loads. The tag
  // of b.test did not change, so it is handed over once.
  EXPECT_EQ(std::count(managed.begin(), managed.end(), "a.test"), 2);
  EXPECT_EQ(std::count(managed.begin(), managed.end(), "b.test"), 1);
}

TEST_F(AutomationTest, TheCacheFindsConfigurationsThroughTheRunningAppAfterAFailedReload) {
  ASSERT_FALSE(load(R"("automation":{"policies":[{"subjects":["a.test"]}]})"));
  auto running = app();
  tolvane::Certificate cert;
  // A certificate with just a name is enough, since the cache resolves the policy by name and
  // never needs the key or the leaf here.
  cert.Names = {"a.test"};
  auto before = GlobalCertCache()->getConfig(cert);
  ASSERT_TRUE(before) << before.error();
  EXPECT_EQ(*before, running->automation->policies[0]->magic());

  // The new app takes the cache over, then fails on its second policy.
  Error err = load(R"("automation":{"policies":[{"subjects":["a.test"]},{"key_type":"dsa"}]})");
  ASSERT_TRUE(err);
  // The failed load must leave the old app active, not merely an equal one, so the pointers are
  // compared.
  EXPECT_EQ(app(), running);
  auto after = GlobalCertCache()->getConfig(cert);
  ASSERT_TRUE(after) << after.error();
  // If the cache still asked the app that failed, it would return a configuration from an app that
  // never started, and renewals would run under the wrong settings.
  EXPECT_EQ(*after, running->automation->policies[0]->magic());
  // A certificate without names belongs to no policy in particular.
  EXPECT_TRUE(GlobalCertCache()->getConfig(tolvane::Certificate{}));
}

TEST_F(AutomationTest, AddedPoliciesGoBeforeThePoliciesTheyShouldOverride) {
  struct Case {
    const char* name;
    std::string policies;
    std::vector<std::string> add;
    size_t want_index;
  };
  // The first matching policy wins, so position decides which one applies. A host goes before a
  // wildcard or catch-all that would swallow it, and a wildcard goes after a host it covers.
  // Between unrelated policies, the one with more subjects comes first: two subjects against one
  // gives index 0, while one against two gives index 1, still ahead of the catch-all.
  const Case cases[] = {
      {"one host before a catch-all", R"([{}])", {"a.test"}, 0},
      {"a wildcard after the host it covers", R"([{"subjects":["a.example.com"]}])", {"*.example.com"}, 1},
      {"a host before the wildcard covering it", R"([{"subjects":["*.example.com"]}])", {"a.example.com"}, 0},
      {"more subjects go first", R"([{"subjects":["x.test"]},{}])", {"p.test", "q.test"}, 0},
      {"fewer subjects after an unrelated policy", R"([{"subjects":["x.test","y.test"]},{}])", {"p.test"}, 1},
      {"appended to an empty list", "[]", {"p.test"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case loads its own configuration, so a policy added by an earlier case can't shift the
    // index expected here.
    ASSERT_FALSE(load(R"("automation":{"policies":)" + c.policies + "}"));
    auto tls = app();
    auto ap = std::make_shared<AutomationPolicy>();
    ap->subjects = c.add;
    ASSERT_FALSE(tls->AddAutomationPolicy(ap));
    EXPECT_TRUE(ap->IsProvisioned());
    const auto& list = tls->automation->policies;
    auto it = std::find(list.begin(), list.end(), ap);
    ASSERT_NE(it, list.end());
    EXPECT_EQ(static_cast<size_t>(it - list.begin()), c.want_index);
  }
  // A policy that fails to provision is not added.
  auto bad = std::make_shared<AutomationPolicy>();
  bad->key_type = "dsa";
  Error err = app()->AddAutomationPolicy(bad);
  ASSERT_TRUE(err);
  // The message has no "provisioning automation policy" prefix, because a policy that never joined
  // the list has no index to report.
  EXPECT_EQ(err.message(), "unrecognized key type: dsa");
  EXPECT_EQ(std::count(app()->automation->policies.begin(), app()->automation->policies.end(), bad), 0);
}

TEST_F(AutomationTest, ServerNamesKeepHostsInLowerCaseWithoutIPs) {
  ASSERT_FALSE(load(R"("automation":{})"));
  auto tls = app();
  // Ports are cut off, names lowercased, and blank entries and IP addresses dropped, with or
  // without brackets or a port. "Example.COM:443" becomes "example.com", while "[::1]:443" and
  // "::1" leave nothing.
  tls->RegisterServerNames({"Example.COM:443", "10.0.0.1:80", "  ", "", "[::1]:443", "b.test", "::1"});
  EXPECT_THAT(tls->serverNames(), UnorderedElementsAre("example.com", "b.test"));
}

TEST_F(AutomationTest, ACachedWildcardCertificateCoversNamesOneLabelBelow) {
  auto wild = tolvane::testing::MakeCert({.cn = "*.w.test", .dns = {"*.w.test"}});
  // PEM text spans several lines, so it has to be encoded as a JSON string before it goes into the
  // document.
  ASSERT_FALSE(load(R"("certificates":{"load_pem":[{"certificate":)" + JsonString(wild.cert) + R"(,"key":)" +
                    JsonString(wild.key) + "}]}"));
  auto tls = app();
  EXPECT_TRUE(tls->HasCertificateForSubject("a.w.test"));
  // A wildcard name asked for literally counts as covered too. The bare parent domain and names
  // two labels down do not.
  EXPECT_TRUE(tls->HasCertificateForSubject("*.w.test"));
  EXPECT_FALSE(tls->HasCertificateForSubject("a.b.w.test"));
  EXPECT_FALSE(tls->HasCertificateForSubject("w.test"));
}

// ---- the ACME issuer module ----

TEST_F(AutomationTest, TheACMEIssuerTemplateCarriesTheJSONSettingsToTheCertificateManager) {
  auto root = tolvane::testing::MakeCert({.cn = "Test Root", .dns = {}});
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is written and closed at the end of this statement,
  // before the load reads it. The leading text checks that anything outside the certificate blocks
  // is ignored.
  std::ofstream(dir / "roots.pem") << "some text\n" << root.cert;
  ::setenv("ORVAK_AUTO_TEST_EMAIL", "ops@x.test", 1);
  ASSERT_FALSE(load(R"("automation":{"policies":[{"subjects":["a.test"],"issuers":[{"module":"acme",
      "ca":"https://ca.test/dir","test_ca":"https://ca.test/staging","email":"{env.ORVAK_AUTO_TEST_EMAIL}",
      "profile":"short","external_account":{"key_id":"kid","mac_key":"mac"},"acme_timeout":"90s",
      "challenges":{"http":{"alternate_port":8080},"tls-alpn":{"disabled":true,"alternate_port":8443},
                    "bind_host":"127.0.0.1","distributed":false},
      "trusted_roots_pem_files":[)" + JsonString((dir / "roots.pem").string()) + R"(],
      "preferred_chains":{"smallest":true,"root_common_name":["R1"]},"certificate_lifetime":"24h"}]}]})"));
  auto ap = app()->automation->policies[0];
  ASSERT_EQ(ap->Issuers.size(), 1u);
  auto* mod = dynamic_cast<ACMEIssuer*>(ap->Issuers[0].get());
  ASSERT_NE(mod, nullptr);
  EXPECT_EQ(mod->GetACMEIssuer(), mod);
  // Provisioning replaces the placeholder in the module itself, so later readers of `email` see
  // the final address.
  EXPECT_EQ(mod->email, "ops@x.test");
  EXPECT_EQ(mod->IssuerKey(), tolvane::issuerKey("https://ca.test/dir"));
  // SetConfig made the certificate manager's issuer from the template.
  const std::shared_ptr<tolvane::ACMEIssuer> iss = mod->issuer();
  ASSERT_TRUE(iss);
  EXPECT_EQ(iss->configRef(), ap->magic());
  EXPECT_EQ(iss->CA, "https://ca.test/dir");
  EXPECT_EQ(iss->TestCA, "https://ca.test/staging");
  EXPECT_EQ(iss->Email, "ops@x.test");
  EXPECT_EQ(iss->Profile, "short");
  ASSERT_TRUE(iss->ExternalAccount);
  EXPECT_EQ(iss->ExternalAccount->KeyID, "kid");
  EXPECT_EQ(iss->CertObtainTimeout, std::chrono::seconds(90));
  EXPECT_EQ(iss->NotAfter, std::chrono::hours(24));
  EXPECT_FALSE(iss->DisableHTTPChallenge);
  EXPECT_EQ(iss->AltHTTPPort, 8080);
  EXPECT_TRUE(iss->DisableTLSALPNChallenge);
  EXPECT_EQ(iss->AltTLSALPNPort, 8443);
  EXPECT_EQ(iss->ListenHost, "127.0.0.1");
  // The sense is reversed on the way: the JSON says `distributed` is false, while the certificate
  // manager's field says that distributed solving is disabled.
  EXPECT_TRUE(iss->DisableDistributedSolvers);
  EXPECT_EQ(iss->PreferredChains.Smallest, std::optional<bool>(true));
  EXPECT_THAT(iss->PreferredChains.RootCommonName, ElementsAre("R1"));
  // Only the certificates of the file, not the text around them.
  EXPECT_THAT(iss->TrustedRoots, ::testing::StartsWith("-----BEGIN CERTIFICATE-----"));
  EXPECT_THAT(iss->TrustedRoots, ::testing::Not(HasSubstr("some text")));
  EXPECT_FALSE(iss->NewAccountFunc);  // not the commercial CA
  // Each SetConfig makes a new issuer.
  mod->SetConfig(ap->magic());
  EXPECT_NE(mod->issuer(), iss);
}

// Where the first request to the CA goes: the stub CA and the stub proxy
// record what reaches them (a proxy sees the absolute URL).
TEST_F(AutomationTest, CATrafficTakesTheConfiguredOrTheEnvironmentsProxy) {
  // Both stubs answer with an error, since the test is about where the first request arrives and
  // not about getting a certificate.
  tolvane::testing::StubHTTP ca([](const std::string&) { return tolvane::testing::StubHTTP::Reply{500, "", "no"}; });
  tolvane::testing::StubHTTP proxy([](const std::string&) { return tolvane::testing::StubHTTP::Reply{502, "", "no"}; });
  // A name no resolver knows: only a proxy can take a request there.
  const std::string far_ca = "http://ca.internal:4000/directory";
  struct Case {
    std::string name;
    std::string issuer;  // JSON members besides module and email
    std::string http_proxy, no_proxy;
    bool reprovision;          // provisioned again, as automatic HTTPS does
    std::string want_ca;       // the target the CA sees first, or empty
    std::string want_proxy;    // the target the proxy sees first, or empty
  };
  const std::string closed = proxy.Base().substr(0, proxy.Base().rfind(':')) + ":9";
  // The closed-port row expects both stubs to see nothing, although the CA itself is reachable.
  // That rules out a silent fallback to a direct connection when the configured proxy fails.
  const std::vector<Case> cases = {
      {"module proxy kept on a second provisioning",
       R"("ca":")" + far_ca + R"(","network_proxy":{"from":"fake","url":")" + proxy.Base() + R"("})", "", "", true,
       "", far_ca},
      {"module proxy at a closed port stays closed",
       R"("ca":")" + ca.Base() + R"(/directory","network_proxy":{"from":"fake","url":")" + closed + R"("})", "", "",
       true, "", ""},
      {"environment proxy", R"("ca":")" + far_ca + R"(")", proxy.Base(), "", false, "", far_ca},
      {"environment proxy skipped by NO_PROXY", R"("ca":")" + ca.Base() + R"(/directory")", proxy.Base(),
       "127.0.0.1", false, "/directory", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("HTTP_PROXY", c.http_proxy.c_str(), 1);
    ::setenv("NO_PROXY", c.no_proxy.c_str(), 1);
    // The stubs live through all cases and keep adding to their lists. The sizes taken here tell
    // where this case's requests begin.
    const size_t ca_before = ca.Targets().size(), proxy_before = proxy.Targets().size();
    ASSERT_FALSE(load(R"("automation":{"policies":[{"subjects":["a.internal"],"issuers":[{"module":"acme",
        "email":"ops@a.internal",)" + c.issuer + "}]}]}"));
    auto ap = app()->automation->policies[0];
    auto* mod = dynamic_cast<ACMEIssuer*>(ap->Issuers[0].get());
    ASSERT_TRUE(mod);
    if (c.reprovision) {
      Context ctx = ActiveContext();
      ASSERT_FALSE(mod->Provision(ctx));
      // Provisioning again renews only the template, so SetConfig has to run again to build an
      // issuer from it. Without this call, Issue would still use the issuer made during the load.
      mod->SetConfig(ap->magic());
    }
    auto issued = mod->Issue(async::BackgroundContext(), NewCSR("a.internal"));
    EXPECT_FALSE(issued);
    const auto ca_seen = ca.Targets(), proxy_seen = proxy.Targets();
    // Takes the first target that is new in this case. The size check turns "no request" into an
    // empty string and prevents an index past the end.
    EXPECT_EQ(ca_seen.size() > ca_before ? ca_seen[ca_before] : "", c.want_ca);
    EXPECT_EQ(proxy_seen.size() > proxy_before ? proxy_seen[proxy_before] : "", c.want_proxy);
  }
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("NO_PROXY");
}

TEST_F(AutomationTest, DistributedSolvingStaysOnUnlessTurnedOff) {
  // Three ways of not turning it off: nothing said, an explicit true, and an unrelated challenge
  // setting. In the last one the `challenges` object exists, but its `distributed` member is still
  // unset.
  for (const char* challenges : {R"({})", R"({"distributed":true})", R"({"http":{"disabled":true}})"}) {
    SCOPED_TRACE(challenges);
    ASSERT_FALSE(load(std::string(R"("automation":{"policies":[{"issuers":[{"module":"acme","challenges":)") +
                      challenges + "}]}]}"));
    auto* mod = dynamic_cast<ACMEIssuer*>(app()->automation->policies[0]->Issuers[0].get());
    ASSERT_TRUE(mod && mod->issuer());
    EXPECT_FALSE(mod->issuer()->DisableDistributedSolvers);
  }
}

TEST_F(AutomationTest, ACMEIssuerProvisioningErrors) {
  std::filesystem::create_directories(dir);
  // This file can be read but holds no certificate, which must be reported differently from a file
  // that is missing altogether.
  std::ofstream(dir / "empty.pem") << "no certificates here\n";
  ::unsetenv("ORVAK_AUTO_TEST_UNSET");
  struct Case {
    std::string issuer;
    std::string want;
  };
  const Case cases[] = {
      {R"("email":"{env.ORVAK_AUTO_TEST_UNSET}")", "expanding email address '{env.ORVAK_AUTO_TEST_UNSET}': "},
      {R"("account_key":"{env.ORVAK_AUTO_TEST_UNSET}")", "expanding account key PEM '{env.ORVAK_AUTO_TEST_UNSET}': "},
      {R"("challenges":{"dns":{}})", "DNS challenge enabled, but no DNS provider configured"},
      {R"("trusted_roots_pem_files":[)" + JsonString((dir / "missing.pem").string()) + "]",
       "loading trusted root CA's PEM file: " + (dir / "missing.pem").string() + ": "},
      {R"("trusted_roots_pem_files":[)" + JsonString((dir / "empty.pem").string()) + "]",
       "no certificates could be added from trusted root CA's PEM file: " + (dir / "empty.pem").string()},
      {R"("network_proxy":{"from":"nowhere"})", "failed to load network_proxy module: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.issuer);
    Error err = load(R"("automation":{"policies":[{"issuers":[{"module":"acme",)" + c.issuer + "}]}]}");
    ASSERT_TRUE(err);
    // The common prefix shows that the failure happens while the policy loads its issuer module,
    // so a bad setting stops the load instead of surfacing at the first certificate request.
    EXPECT_THAT(err.message(), HasSubstr("provisioning automation policy 0: loading TLS automation management module: "));
    EXPECT_THAT(err.message(), HasSubstr(c.want));
  }
}

// The commercial CA's EAB endpoint, on loopback.
class FakeEABEndpoint {
 public:
  struct Seen {
    std::string method, path, content_type, user_agent, body;
  };
  // Starting the server first yields the address to publish. Only the API base is swapped and the
  // ACME base is kept. The old endpoints are saved because they are global to the process.
  FakeEABEndpoint() : server_(options()) {
    saved_ = GetAlvoraEndpoints();
    SetAlvoraEndpoints({server_.Url(""), saved_.acme_base});
  }
  // The body runs before the members are destroyed, so the real endpoints are back in place before
  // the server goes away.
  ~FakeEABEndpoint() { SetAlvoraEndpoints(saved_); }
  // Sets the reply for the requests that follow. The lock is needed because the handler may run on
  // another thread than the test.
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy made under the lock, so the caller can look through it while further requests
  // arrive.
  std::vector<Seen> seen() {
    std::lock_guard lk(mu_);
    return seen_;
  }

 private:
  http::ServerOptions options() {
    http::ServerOptions o;
    o.handler = std::make_shared<http::HandlerFunc>([this](http::ResponseWriter& w, http::Request& r) -> http::Task<Error> {
      // The body is read to the end before the lock is taken. Waiting for input while holding the
      // mutex would block the test's own calls to Answer and seen.
      auto body = co_await http::ReadAll(*r.body);
      if (!body) co_return body.error();
      int status;
      std::string reply;
      {
        // Records the request and copies the reply within this short block. The lock is released
        // before the write below suspends, since a mutex must not be held across a suspension that
        // may resume on another thread.
        std::lock_guard lk(mu_);
        seen_.push_back({r.method, r.url.path, std::string(r.header.Get("Content-Type")),
                         std::string(r.header.Get("User-Agent")), *body});
        status = status_;
        reply = body_;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      co_return co_await w.Write(reply);
    });
    return o;
  }
  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  std::vector<Seen> seen_;
  AlvoraEndpoints saved_;
  // Declared last on purpose: members are built in order and destroyed in reverse, so the mutex,
  // the reply and the list exist before the server can call the handler and outlive it.
  http::testing::TestServer server_;
};

// An ACME issuer module for the commercial CA, provisioned outside any
// configuration.
std::unique_ptr<ACMEIssuer> alvoraIssuer(std::string email, std::shared_ptr<bexor::acme::EAB> eab = nullptr) {
  auto mod = std::make_unique<ACMEIssuer>();
  mod->ca = std::string(kAlvoraACMEDirectory);
  mod->email = std::move(email);
  // A null pointer means no credentials were configured, which is the case where the new-account
  // hook has to fetch them.
  mod->external_account = std::move(eab);
  Context ctx;
  // An empty context is enough to provision this issuer. SetConfig is not called here, so tests
  // work with `issuerTemplate()` and not with `issuer()`.
  EXPECT_FALSE(mod->Provision(ctx));
  return mod;
}

TEST(ACMEIssuerEAB, TheNewAccountHookFetchesCredentialsForTheAddress) {
  FakeEABEndpoint api;
  tolvane::SetUserAgentPrefix("Orvak/test");
  auto mod = alvoraIssuer("me+1@x.test");
  ASSERT_TRUE(mod->issuerTemplate() && mod->issuerTemplate()->NewAccountFunc);
  api.Answer(200, R"({"success":true,"eab_kid":"KID","eab_hmac_key":"HMAC","extra":1})");
  // A copy, because the hook writes the fetched credentials into the issuer it is given. The
  // module's template stays without them.
  tolvane::ACMEIssuer iss = *mod->issuerTemplate();
  auto acct = iss.NewAccountFunc(tolvane::BackgroundContext(), iss, bexor::acme::Account{});
  ASSERT_TRUE(acct) << acct.error();
  // The contact holds the address as typed, plus sign included. The form body checked further down
  // has the same address percent-encoded, `+` as %2B and `@` as %40. Left unencoded, a `+` in a
  // form would be read as a space.
  EXPECT_THAT(acct->Contact, ElementsAre("mailto:me+1@x.test"));
  ASSERT_TRUE(iss.ExternalAccount);
  EXPECT_EQ(iss.ExternalAccount->KeyID, "KID");
  EXPECT_EQ(iss.ExternalAccount->MACKey, "HMAC");
  auto seen = api.seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].path, "/acme/eab-credentials-email");
  EXPECT_EQ(seen[0].content_type, "application/x-www-form-urlencoded");
  EXPECT_EQ(seen[0].user_agent, "Orvak/test");
  EXPECT_EQ(seen[0].body, "email=me%2B1%40x.test");

  // The issuer now holds credentials: the next registration asks nobody,
  // and contacts already set stay.
  bexor::acme::Account mine;
  mine.Contact = {"mailto:other@x.test"};
  auto again = iss.NewAccountFunc(tolvane::BackgroundContext(), iss, mine);
  ASSERT_TRUE(again);
  EXPECT_THAT(again->Contact, ElementsAre("mailto:other@x.test"));
  // Still one request in total, so the second registration did not contact the endpoint.
  EXPECT_EQ(api.seen().size(), 1u);
}

TEST(ACMEIssuerEAB, FailedAnswersAndMissingAddresses) {
  FakeEABEndpoint api;
  struct Case {
    const char* name;
    std::string email;
    int status;
    std::string body;
    std::string want;
  };
  // The first row shows that HTTP 200 is not enough, since the answer's `success` member decides
  // as well. The code and type are added to the message only when the answer carries an error
  // object. In the last two rows the address is blank, so the failure is about the address and not
  // about the reply.
  const Case cases[] = {
      {"error code", "me@x.test", 200, R"({"success":false,"error":{"code":7,"type":"bad_email"}})",
       "failed getting EAB credentials: HTTP 200: bad_email (code 7)"},
      {"status", "me@x.test", 500, R"({"success":false})", "failed getting EAB credentials: HTTP 500"},
      {"not JSON", "me@x.test", 200, "<html>", "decoding API response: "},
      {"no address", "", 200, "{}", "your email address is required to use Alvora's ACME endpoint"},
      {"blank address", " \t", 200, "{}", "your email address is required to use Alvora's ACME endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api.Answer(c.status, c.body);
    auto mod = alvoraIssuer(c.email);
    tolvane::ACMEIssuer iss = *mod->issuerTemplate();
    auto acct = iss.NewAccountFunc(tolvane::BackgroundContext(), iss, bexor::acme::Account{});
    ASSERT_FALSE(acct);
    EXPECT_THAT(acct.error().message(), HasSubstr(c.want));
    // After a failure the issuer must stay without credentials; if it held half-filled ones, the
    // next attempt would skip fetching.
    EXPECT_FALSE(iss.ExternalAccount);
  }
  // Configured credentials: no request at all.
  size_t before = api.seen().size();
  // The address is empty on purpose: it is required only for fetching credentials, so configured
  // ones work without it.
  auto mod = alvoraIssuer("", std::make_shared<bexor::acme::EAB>(bexor::acme::EAB{"k", "m"}));
  tolvane::ACMEIssuer iss = *mod->issuerTemplate();
  ASSERT_TRUE(iss.NewAccountFunc(tolvane::BackgroundContext(), iss, bexor::acme::Account{}));
  EXPECT_EQ(api.seen().size(), before);
}

// ---- the ACME issuer's config-language form ----

Result<std::string> parseACME(const std::string& text) {
  // The file name given here is what later appears in messages such as "at Testfile:2".
  auto lexed = orvakconfig::orvakfile::Tokenize(text, "Testfile");
  if (!lexed) return Fail(lexed.error());
  orvakconfig::orvakfile::Dispenser d(std::move(*lexed));
  ACMEIssuer iss;
  // Only the text is parsed and nothing is provisioned, so settings that provisioning would refuse
  // can still come out as JSON.
  if (Error err = iss.UnmarshalOrvakfile(d)) return Fail(err);
  return json::Marshal(iss);
}

TEST(ACMEIssuerOrvakfile, SubdirectivesFillTheJSONMembers) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Expected texts list just the members that were set, in declaration order. Durations become
  // nanoseconds, so 90s is 90000000000 and 1d is 86400000000000. Repeated root_common_name lines
  // add to the list instead of replacing it. A bare `dns` yields an empty object here, which
  // provisioning rejects for want of a provider.
  const Case cases[] = {
      {"acme", "{}"},
      {"acme https://ca.test/dir", R"({"ca":"https://ca.test/dir"})"},
      {"acme {\n dir https://ca.test/dir\n test_dir https://ca.test/t\n email a@x.test\n profile short\n}",
       R"({"ca":"https://ca.test/dir","test_ca":"https://ca.test/t","email":"a@x.test","profile":"short"})"},
      {"acme {\n timeout 90s\n lifetime 1d\n}", R"({"acme_timeout":90000000000,"certificate_lifetime":86400000000000})"},
      {"acme {\n disable_http_challenge\n alt_tlsalpn_port 8443\n distributed false\n}",
       R"({"challenges":{"http":{"disabled":true},"tls-alpn":{"alternate_port":8443},"distributed":false}})"},
      {"acme {\n alt_http_port 8080\n disable_tlsalpn_challenge\n}",
       R"({"challenges":{"http":{"alternate_port":8080},"tls-alpn":{"disabled":true}}})"},
      {"acme {\n eab KID MAC\n trusted_roots /a.pem /b.pem\n}",
       R"({"external_account":{"key_id":"KID","mac_key":"MAC"},"trusted_roots_pem_files":["/a.pem","/b.pem"]})"},
      {"acme {\n propagation_timeout -1\n propagation_delay 2s\n dns_ttl 1s\n resolvers 1.1.1.1 8.8.8.8\n "
       "dns_challenge_override_domain o.test\n}",
       R"({"challenges":{"dns":{"ttl":1000000000,"propagation_delay":2000000000,"propagation_timeout":-1,)"
       R"("resolvers":["1.1.1.1","8.8.8.8"],"override_domain":"o.test"}}})"},
      {"acme {\n dns\n}", R"({"challenges":{"dns":{}}})"},
      {"acme {\n preferred_chains smallest\n}", R"({"preferred_chains":{"smallest":true}})"},
      {"acme {\n preferred_chains {\n  root_common_name R1 R2\n  root_common_name R3\n }\n}",
       R"({"preferred_chains":{"root_common_name":["R1","R2","R3"]}})"},
      {"acme {\n preferred_chains {\n  any_common_name A1\n }\n}", R"({"preferred_chains":{"any_common_name":["A1"]}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseACME(c.text);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ACMEIssuerOrvakfile, MistakesAreReportedWhereTheyAre) {
  struct Case {
    const char* text;
    const char* want;
  };
  const Case cases[] = {
      {"acme https://a.test/ https://b.test/", "wrong argument count"},
      {"acme https://a.test/ {\n dir https://b.test/\n}", "directory is already specified: https://a.test/, at Testfile:2"},
      {"acme {\n dir https://a.test/\n dir https://b.test/\n}",
       "directory is already specified: https://a.test/, at Testfile:3"},
      {"acme {\n email\n}", "wrong argument count or unexpected line ending after 'email', at Testfile:2"},
      {"acme {\n timeout soon\n}", "invalid timeout duration soon: "},
      {"acme {\n lifetime -1h\n}", "lifetime must be >= 0: -1h0m0s, at Testfile:2"},
      {"acme {\n lifetime forever\n}", "invalid lifetime forever: "},
      {"acme {\n alt_http_port eighty\n}", "invalid port eighty: "},
      {"acme {\n propagation_timeout soon\n}", "invalid propagation_timeout duration soon: "},
      {"acme {\n dns_ttl x\n}", "invalid dns_ttl duration x: "},
      {"acme {\n resolvers\n}", "wrong argument count"},
      {"acme {\n distributed true\n}", "only accepted value is 'false', at Testfile:2"},
      {"acme {\n dns nosuchprovider\n}", "dns.providers.nosuchprovider"},
      {"acme {\n colour red\n}", "unrecognized ACME issuer property: colour, at Testfile:2"},
      {"acme {\n preferred_chains biggest\n}", "Invalid argument 'biggest', at Testfile:2"},
      {"acme {\n preferred_chains smallest {\n  root_common_name R\n }\n}",
       "No more options are accepted when using the 'smallest' option, at Testfile:3"},
      {"acme {\n preferred_chains {\n }\n}", "No options for preferred_chains received"},
      {"acme {\n preferred_chains {\n  root_common_name R\n  any_common_name A\n }\n}",
       "Can't set any_common_name when root_common_name is already set, at Testfile:4"},
      {"acme {\n preferred_chains {\n  any_common_name A\n  root_common_name R\n }\n}",
       "Can't set root_common_name when any_common_name is already set, at Testfile:4"},
      {"acme {\n preferred_chains {\n  root_common_name\n }\n}", "wrong argument count"},
      {"acme {\n preferred_chains {\n  shortest\n }\n}", "Received unrecognized parameter 'shortest', at Testfile:3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = parseACME(c.text);
    // If a faulty text is accepted after all, the JSON it produced is printed to show how it was
    // understood.
    ASSERT_FALSE(got) << *got;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want));
  }
}

TEST_F(AutomationTest, ECHPublicNamesAreManagedAndServerNamesRegisteredForPublication) {
  ASSERT_FALSE(load(R"("encrypted_client_hello":{"configs":[{"public_name":"ECH.test"}]})"));
  auto tls = app();
  ASSERT_TRUE(tls->ech());
  EXPECT_EQ(tls->ech()->ServedKeys().size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir / "storage" / "ech" / "configs"));
  bool managed = false;
  // The start may make several calls, one per policy, so all of them are searched. The name is
  // looked for in lower case although the configuration spells it "ECH.test".
  for (const ManageCall& c : calls) managed |= std::find(c.names.begin(), c.names.end(), "ech.test") != c.names.end();
  EXPECT_TRUE(managed) << "the public name has no certificate, so it is managed";

  // Without `publication`, the names of sni matchers become publication
  // domains.
  ::setenv("ORVAK_ECH_TEST_HOST", "Site", 1);
  std::vector<ConnectionPolicy> policies(1);
  ASSERT_FALSE(json::Unmarshal(R"({"match":{"sni":["{env.ORVAK_ECH_TEST_HOST}.test","B.test"]}})", policies[0]));
  ConnectionPolicies cp;
  Context ctx = ActiveContext();
  // Provisioned with the active context, so the policies reach the running tls app and register
  // their names there. The list is moved in and must not be used afterwards.
  ASSERT_FALSE(cp.Provision(ctx, std::move(policies)));
  // The placeholder is replaced before the name is registered and lowercased:
  // "{env.ORVAK_ECH_TEST_HOST}.test" becomes "Site.test" and then "site.test".
  EXPECT_THAT(tls->serverNames(), ::testing::UnorderedElementsAre("site.test", "b.test"));
}

}  // namespace
}  // namespace orvak::modules::orvaktls
