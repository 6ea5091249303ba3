#include "modules/orvakpki/pki.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/filestorage/filestorage.h"
#include "modules/orvakpki/internal_issuer.h"
#include "modules/orvakpki/pki_test_util.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::orvakpki {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::vector<std::string> Keys(const PKI& app) {
  std::vector<std::string> out;
  for (const auto& [id, ca] : app.certificate_authorities) out.push_back(id);
  return out;
}

class PKIAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Register();
    filestorage::Register();
  }
  TempDir dir;

  std::string StoragePath(const std::string& key) const { return dir.file("storage/" + key); }
};

TEST_F(PKIAppTest, DefaultAuthorityOnlyWhenNoneIsConfigured) {
  ConfigFixture fix(dir.file("storage"));
  auto mod = fix.ctx.LoadModuleByID("pki", "{}");
  ASSERT_TRUE(mod) << mod.error();
  auto& app = dynamic_cast<PKI&>(**mod);
  EXPECT_THAT(Keys(app), ElementsAre("local"));
  EXPECT_TRUE(std::filesystem::exists(StoragePath("pki/authorities/local/root.crt")));

  auto other = fix.ctx.LoadModuleByID("pki", R"({"certificate_authorities": {"other": {}}})");
  ASSERT_TRUE(other) << other.error();
  auto& app2 = dynamic_cast<PKI&>(**other);
  EXPECT_THAT(Keys(app2), ElementsAre("other"));
  auto local = app2.GetCA(fix.ctx, "local");
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ((*local)->ID(), "local");
  EXPECT_THAT(Keys(app2), ElementsAre("local", "other"));
  auto again = app2.GetCA(fix.ctx, "local");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), local->get());
  auto missing = app2.GetCA(fix.ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "no certificate authority configured with id: nope");
}

TEST_F(PKIAppTest, ProvisioningFailureNamesTheAuthority) {
  ConfigFixture fix(dir.file("storage"));
  auto mod = fix.ctx.LoadModuleByID(
      "pki", R"({"certificate_authorities": {"bad": {"intermediate_lifetime": "4000d"}}})");
  ASSERT_FALSE(mod);
  EXPECT_THAT(mod.error().message(),
              HasSubstr("provisioning CA 'bad': intermediate certificate lifetime must be less than"));
}

TEST_F(PKIAppTest, CAConfigIsStrictJSON) {
  ConfigFixture fix(dir.file("storage"));
  auto mod = fix.ctx.LoadModuleByID("pki", R"({"certificate_authorities": {"local": {"nmae": "x"}}})");
  ASSERT_FALSE(mod);
  EXPECT_THAT(mod.error().message(), HasSubstr("nmae"));
}

TEST_F(PKIAppTest, StorageModuleOfTheAuthority) {
  ConfigFixture fix(dir.file("storage"));
  const std::string own = dir.file("own");
  auto mod = fix.ctx.LoadModuleByID(
      "pki", fmt::format(R"({{"certificate_authorities": {{"local": {{"storage": {{"module": "file_system", "root": "{}"}}}}}}}})",
                         own));
  ASSERT_TRUE(mod) << mod.error();
  EXPECT_TRUE(std::filesystem::exists(own + "/pki/authorities/local/intermediate.key"));
  EXPECT_FALSE(std::filesystem::exists(StoragePath("pki")));
}

// The pass at start renews an intermediate whose window has begun; the
// clock is moved forward instead of making an old certificate.
TEST_F(PKIAppTest, StartRenewsIntermediatesInTheirWindow) {
  ShiftedClock clock;
  ConfigFixture fix(dir.file("storage"));
  const std::string cfg = R"({"certificate_authorities": {"old": {"install_trust": false}, "young": {"install_trust": false}}})";
  auto first = fix.ctx.LoadModuleByID("pki", cfg);
  ASSERT_TRUE(first) << first.error();
  const std::string old_before = ReadAll(StoragePath("pki/authorities/old/intermediate.crt"));
  clock.Set(24h * 5);
  // Only "young" is provisioned 5 days later: its intermediate is 0 days
  // old while "old"'s is 5 days old; one more day makes them 1 and 6.
  std::filesystem::remove_all(StoragePath("pki/authorities/young"));
  auto second = fix.ctx.LoadModuleByID("pki", cfg);
  ASSERT_TRUE(second) << second.error();
  const std::string young_before = ReadAll(StoragePath("pki/authorities/young/intermediate.crt"));
  clock.Set(24h * 6);
  auto& app = dynamic_cast<PKI&>(**second);
  ASSERT_FALSE(app.Start());
  EXPECT_NE(ReadAll(StoragePath("pki/authorities/old/intermediate.crt")), old_before);
  EXPECT_EQ(ReadAll(StoragePath("pki/authorities/young/intermediate.crt")), young_before);
  EXPECT_EQ(PEM(app.certificate_authorities.at("old")->IntermediateCertificateChain().front()),
            ReadAll(StoragePath("pki/authorities/old/intermediate.crt")));
  ASSERT_FALSE(app.Stop());
}

// The maintenance task renews on its tick once the window has begun.
TEST_F(PKIAppTest, MaintenanceRenewsOnItsTick) {
  ShiftedClock clock;
  ConfigFixture fix(dir.file("storage"));
  auto mod = fix.ctx.LoadModuleByID(
      "pki", R"({"certificate_authorities": {"t": {"install_trust": false, "maintenance_interval": "20ms"}}})");
  ASSERT_TRUE(mod) << mod.error();
  auto& app = dynamic_cast<PKI&>(**mod);
  ASSERT_FALSE(app.Start());
  const auto& ca = app.certificate_authorities.at("t");
  const std::string before = PEM(ca->IntermediateCertificateChain().front());
  clock.Set(24h * 6);
  std::string now = before;
  for (int i = 0; i < 250 && now == before; ++i) {
    std::this_thread::sleep_for(20ms);
    now = PEM(ca->IntermediateCertificateChain().front());
  }
  EXPECT_NE(now, before);
  EXPECT_EQ(now, ReadAll(StoragePath("pki/authorities/t/intermediate.crt")));
}

// The pki app that the identity's internal issuer brings into a load after
// the configured apps have started still runs: its start pass renews.
TEST_F(PKIAppTest, AppCreatedByTheIdentitySetUpIsStarted) {
  ShiftedClock clock;
  // The identity's own certificates live in the data directory.
  ::setenv("XDG_DATA_HOME", dir.file("data").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", dir.file("config").c_str(), 1);
  const std::string storage = dir.file("storage");
  {
    ConfigFixture fix(storage);
    ASSERT_TRUE(fix.ctx.LoadModuleByID("pki", "{}"));
  }
  const std::string before = ReadAll(StoragePath("pki/authorities/local/intermediate.crt"));
  ASSERT_FALSE(before.empty());
  clock.Set(24h * 6);
  const std::string cfg = fmt::format(
      R"({{"admin":{{"disabled":true,"config":{{"persist":false}},
           "identity":{{"identifiers":["id.internal"],"issuers":[{{"module":"internal"}}]}}}},
          "storage":{{"module":"file_system","root":{}}}}})",
      *json::Marshal(storage));
  ASSERT_FALSE(Load(cfg, true));
  EXPECT_NE(ReadAll(StoragePath("pki/authorities/local/intermediate.crt")), before);
  Stop();
}

class InternalIssuerTest : public PKIAppTest {
 protected:
  Result<std::shared_ptr<InternalIssuer>> Load(ConfigFixture& fix, const std::string& json) {
    auto mod = fix.ctx.LoadModuleByID("tls.issuance.internal", json);
    if (!mod) return Fail(mod.error());
    return std::dynamic_pointer_cast<InternalIssuer>(*mod);
  }

  // The PEM text split into certificates, each written to a file.
  std::vector<std::string> WriteChain(const std::string& pem, const std::string& prefix) {
    auto chain = pemDecodeCertificateChain(pem);
    EXPECT_TRUE(chain);
    std::vector<std::string> files;
    if (!chain) return files;
    for (size_t i = 0; i < chain->size(); ++i) {
      files.push_back(dir.write(fmt::format("{}{}.pem", prefix, i), PEM((*chain)[i])));
    }
    return files;
  }
};

TEST_F(InternalIssuerTest, DefaultIssuesFromLocalIntermediate) {
  ConfigFixture fix(dir.file("storage"));
  auto issuer = Load(fix, "{}");
  ASSERT_TRUE(issuer) << issuer.error();
  EXPECT_EQ((*issuer)->IssuerKey(), "local");
  auto issued = (*issuer)->Issue(fix.ctx, MakeCSR("", {"example.test", "www.example.test"}));
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_TRUE((*issued)->Metadata.is_null());

  auto chain = pemDecodeCertificateChain((*issued)->Certificate);
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->size(), 2u);
  const auto& ca = (*issuer)->authority();
  EXPECT_EQ(PEM((*chain)[1]), PEM(ca->IntermediateCertificateChain().front()));
  EXPECT_EQ(NotAfter((*chain)[0].get()) - NotBefore((*chain)[0].get()), 12h);

  const auto files = WriteChain((*issued)->Certificate, "leaf");
  const std::string root = dir.write("root.pem", PEM(ca->RootCertificate()));
  auto text = RunCommand("openssl x509 -text -noout -in " + files[0]);
  ASSERT_EQ(text.status, 0) << text.output;
  EXPECT_THAT(text.output, HasSubstr("DNS:example.test, DNS:www.example.test"));
  EXPECT_THAT(text.output, HasSubstr("TLS Web Server Authentication"));
  auto verify = RunCommand(fmt::format("openssl verify -CAfile {} -untrusted {} {}", root, files[1], files[0]));
  EXPECT_EQ(verify.status, 0) << verify.output;
  auto as_server = RunCommand(fmt::format("openssl verify -purpose sslserver -CAfile {} -untrusted {} {}", root,
                                          files[1], files[0]));
  EXPECT_EQ(as_server.status, 0) << as_server.output;
}

TEST_F(InternalIssuerTest, LifetimeIsClampedToTheIssuingCertificate) {
  ConfigFixture fix(dir.file("storage"));
  struct Case {
    std::string json;
    bool root_signed;
    std::chrono::hours want;  // zero: clamped to the issuer's NotAfter
  };
  const std::vector<Case> cases = {
      {R"({"lifetime": "30d"})", false, 0h},
      {R"({"lifetime": "30d", "sign_with_root": true})", true, 24h * 30},
      {R"({"lifetime": "1h"})", false, 1h},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    auto issuer = Load(fix, c.json);
    ASSERT_TRUE(issuer) << issuer.error();
    auto issued = (*issuer)->Issue(fix.ctx, MakeCSR("leaf.test", {"leaf.test"}));
    ASSERT_TRUE(issued) << issued.error();
    auto chain = pemDecodeCertificateChain((*issued)->Certificate);
    ASSERT_TRUE(chain);
    ASSERT_EQ(chain->size(), 2u);
    const auto& ca = (*issuer)->authority();
    const CertPtr signer = c.root_signed ? ca->RootCertificate() : ca->IntermediateCertificateChain().front();
    EXPECT_EQ(PEM((*chain)[1]), PEM(signer));
    const X509* leaf = (*chain)[0].get();
    if (c.want == 0h) {
      EXPECT_EQ(NotAfter(leaf), NotAfter(signer.get()));
    } else {
      EXPECT_EQ(NotAfter(leaf) - NotBefore(leaf), c.want);
    }
    const auto files = WriteChain((*issued)->Certificate, "c");
    const std::string root = dir.write("root.pem", PEM(ca->RootCertificate()));
    const std::string cmd = c.root_signed ? fmt::format("openssl verify -CAfile {} {}", root, files[0])
                                          : fmt::format("openssl verify -CAfile {} -untrusted {} {}", root, files[1],
                                                        files[0]);
    auto verify = RunCommand(cmd);
    EXPECT_EQ(verify.status, 0) << verify.output;
  }
}

TEST_F(InternalIssuerTest, SignsWithTheRenewedIntermediate) {
  ShiftedClock clock;
  ConfigFixture fix(dir.file("storage"));
  auto issuer = Load(fix, "{}");
  ASSERT_TRUE(issuer) << issuer.error();
  const auto& ca = (*issuer)->authority();
  const std::string before = PEM(ca->IntermediateCertificateChain().front());
  clock.Set(24h * 6);
  ASSERT_FALSE(ca->renewCerts(Logger()));
  const std::string after = PEM(ca->IntermediateCertificateChain().front());
  ASSERT_NE(before, after);
  auto issued = (*issuer)->Issue(fix.ctx, MakeCSR("x.test", {"x.test"}));
  ASSERT_TRUE(issued) << issued.error();
  EXPECT_EQ(PEM(pemDecodeCertificateChain((*issued)->Certificate)->at(1)), after);
}

TEST_F(InternalIssuerTest, RejectsBadRequestsAndUnknownAuthorities) {
  ConfigFixture fix(dir.file("storage"), R"({"certificate_authorities": {"mine": {}}})");
  auto unknown = Load(fix, R"({"ca": "nope"})");
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message(), HasSubstr("no certificate authority configured with id: nope"));

  auto mine = Load(fix, R"({"ca": "mine"})");
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ((*mine)->IssuerKey(), "mine");
  // A request whose signature does not verify is refused.
  auto csr = MakeCSR("a.test", {"a.test"});
  EVP_PKEY* other = EVP_EC_gen("P-256");
  X509_REQ_set_pubkey(csr.get(), other);
  EVP_PKEY_free(other);
  EXPECT_FALSE((*mine)->Issue(fix.ctx, csr));

  // An intermediate past its end (maintenance never ran) issues nothing.
  ShiftedClock clock;
  clock.Set(24h * 8);
  auto late = (*mine)->Issue(fix.ctx, MakeCSR("a.test", {"a.test"}));
  ASSERT_FALSE(late);
  EXPECT_THAT(late.error().message(), ::testing::StartsWith("issuing certificate expired at "));
}

TEST(InternalIssuerOrvakfileTest, Subdirectives) {
  struct Case {
    std::string input;
    std::string ca;
    std::chrono::nanoseconds lifetime;
    bool sign_with_root;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"internal", "", 0ns, false, ""},
      {"internal {\n\tca mine\n\tlifetime 2h\n\tsign_with_root\n}", "mine", 2h, true, ""},
      {"internal other {\n\tca mine\n}", "", 0ns, false, ""},
      {"internal {\n\tca\n}", "", 0ns, false, "wrong argument count or unexpected line ending after 'ca', at Testfile:2"},
      {"internal {\n\tca a b\n}", "", 0ns, false,
       "wrong argument count or unexpected line ending after 'a', at Testfile:2"},
      {"internal {\n\tsign_with_root yes\n}", "", 0ns, false,
       "wrong argument count or unexpected line ending after 'yes', at Testfile:2"},
      {"internal {\n\tlifetime\n}", "", 0ns, false,
       "wrong argument count or unexpected line ending after 'lifetime', at Testfile:2"},
      {"internal {\n\tcolour red\n}", "", 0ns, false, "unrecognized subdirective 'colour', at Testfile:2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto lexed = orvakconfig::orvakfile::Tokenize(c.input, "Testfile");
    ASSERT_TRUE(lexed) << lexed.error();
    orvakconfig::orvakfile::Dispenser d(std::move(*lexed));
    InternalIssuer iss;
    Error err = iss.UnmarshalOrvakfile(d);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << err;
      EXPECT_EQ(iss.ca, c.ca);
      EXPECT_EQ(iss.lifetime.ToChrono(), c.lifetime);
      EXPECT_EQ(iss.sign_with_root, c.sign_with_root);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message(), c.error);
    }
  }
  // A bad duration is the parse error itself.
  auto lexed = orvakconfig::orvakfile::Tokenize("internal {\n\tlifetime soon\n}", "Testfile");
  orvakconfig::orvakfile::Dispenser d(std::move(*lexed));
  InternalIssuer iss;
  Error err = iss.UnmarshalOrvakfile(d);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), ParseDuration("soon").error().message());
}

}  // namespace
}  // namespace orvak::modules::orvakpki
