#include "modules/orvakpki/ca.h"

#include <sys/stat.h>

#include <ctime>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include "modules/orvakpki/certs.h"
#include "modules/orvakpki/pki_test_util.h"
#include "tolvane/keys.h"

namespace orvak::modules::orvakpki {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using ::testing::HasSubstr;

std::string DER(const CertPtr& c) {
  unsigned char* der = nullptr;
  const int n = i2d_X509(c.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

class CATest : public ::testing::Test {
 protected:
  TempDir dir;
  ConfigFixture fix{dir.file("storage")};

  std::string StoragePath(const std::string& key) const { return dir.file("storage/" + key); }

  Result<std::shared_ptr<CA>> Provisioned(const std::string& id, const std::string& json = "{}") {
    auto ca = std::make_shared<CA>();
    if (Error err = json::Unmarshal(json, *ca)) return Fail(err);
    if (Error err = ca->Provision(fix.ctx, id, Logger())) return Fail(err);
    return ca;
  }
};

TEST_F(CATest, DefaultCAGeneratesValidRootAndIntermediateAndReloadsThem) {
  auto ca = Provisioned("local");
  ASSERT_TRUE(ca) << ca.error().message();
  const CertPtr root = (*ca)->RootCertificate();
  const auto chain = (*ca)->IntermediateCertificateChain();
  ASSERT_EQ(chain.size(), 1u);
  const CertPtr inter = chain.front();

  std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm tm{};
  gmtime_r(&t, &tm);
  EXPECT_EQ(CommonName(root.get()), fmt::format("Orvak Local Authority - {} ECC Root", tm.tm_year + 1900));
  EXPECT_EQ(CommonName(inter.get()), "Orvak Local Authority - ECC Intermediate");
  EXPECT_EQ(NotAfter(root.get()) - NotBefore(root.get()), std::chrono::hours(86400));
  EXPECT_EQ(NotAfter(inter.get()) - NotBefore(inter.get()), std::chrono::hours(168));
  EXPECT_LE(NotBefore(inter.get()), std::chrono::system_clock::now());
  EXPECT_EQ((*ca)->rootCertPath(), "storage:pki/authorities/local/root.crt");

  // The four keys, the private ones readable by the owner only.
  for (const char* key : {"root.crt", "root.key", "intermediate.crt", "intermediate.key"}) {
    EXPECT_TRUE(std::filesystem::exists(StoragePath(std::string("pki/authorities/local/") + key))) << key;
  }
  for (const char* key : {"root.key", "intermediate.key"}) {
    struct stat st{};
    ASSERT_EQ(stat(StoragePath(std::string("pki/authorities/local/") + key).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600) << key;
    EXPECT_THAT(ReadAll(StoragePath(std::string("pki/authorities/local/") + key)),
                HasSubstr("-----BEGIN EC PRIVATE KEY-----"));
  }

  // What a peer reads: the openssl command line parses and chains them.
  const std::string root_pem = dir.write("root.pem", PEM(root));
  const std::string inter_pem = dir.write("inter.pem", PEM(inter));
  auto root_text = RunCommand("openssl x509 -text -noout -in " + root_pem);
  ASSERT_EQ(root_text.status, 0) << root_text.output;
  EXPECT_THAT(root_text.output, HasSubstr("CA:TRUE, pathlen:1"));
  EXPECT_THAT(root_text.output, HasSubstr("Certificate Sign, CRL Sign"));
  EXPECT_THAT(root_text.output, HasSubstr("ecdsa-with-SHA256"));
  EXPECT_THAT(root_text.output, HasSubstr("Subject Key Identifier"));
  EXPECT_THAT(root_text.output, ::testing::Not(HasSubstr("Subject Alternative Name")));
  auto inter_text = RunCommand("openssl x509 -text -noout -in " + inter_pem);
  ASSERT_EQ(inter_text.status, 0) << inter_text.output;
  EXPECT_THAT(inter_text.output, HasSubstr("CA:TRUE, pathlen:0"));
  EXPECT_THAT(inter_text.output, ::testing::Not(HasSubstr("Extended Key Usage")));
  auto verify = RunCommand("openssl verify -CAfile " + root_pem + " " + inter_pem);
  EXPECT_EQ(verify.status, 0) << verify.output;

  // Provisioning again loads the same material.
  auto again = Provisioned("local");
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(DER((*again)->RootCertificate()), DER(root));
  EXPECT_EQ(DER((*again)->IntermediateCertificateChain().front()), DER(inter));
  auto root_key = (*again)->RootKey();
  ASSERT_TRUE(root_key);
  EXPECT_FALSE(verifyKeysMatch(root.get(), root_key->get()));
  EXPECT_FALSE(verifyKeysMatch(inter.get(), (*again)->IntermediateKey().get()));
}

TEST_F(CATest, IDIsMadeSafeForStorageKeys) {
  auto ca = Provisioned("My CA");
  ASSERT_TRUE(ca) << ca.error().message();
  EXPECT_TRUE(std::filesystem::exists(StoragePath("pki/authorities/my_ca/root.crt")));
  EXPECT_EQ((*ca)->storageKeyIntermediateKey(), "pki/authorities/my_ca/intermediate.key");
}

TEST_F(CATest, DefaultsAndRenewalRatioClamping) {
  struct Case {
    std::string json;
    double ratio;
  };
  const std::vector<Case> cases = {
      {R"({"renewal_window_ratio": 0})", 0.2},   {R"({"renewal_window_ratio": -1})", 0.2},
      {R"({"renewal_window_ratio": 1.5})", 0.2}, {R"({"renewal_window_ratio": 1})", 1.0},
      {R"({"renewal_window_ratio": 0.5})", 0.5},
  };
  for (const Case& c : cases) {
    auto ca = Provisioned("local", c.json);
    ASSERT_TRUE(ca) << c.json << ": " << ca.error().message();
    EXPECT_EQ((*ca)->renewal_window_ratio, c.ratio) << c.json;
    EXPECT_EQ((*ca)->maintenance_interval.ToChrono(), 10min);
  }
  auto named = Provisioned("named", R"({"name": "Test CA", "intermediate_common_name": "{pki.ca.name} inter"})");
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(CommonName((*named)->IntermediateCertificateChain().front().get()), "Test CA inter");
}

TEST_F(CATest, ProvisioningErrors) {
  EXPECT_EQ(Provisioned("").error().message(), "CA ID is required (use 'local' for the default CA)");
  auto too_long = Provisioned("long", R"({"intermediate_lifetime": "3600d"})");
  ASSERT_FALSE(too_long);
  EXPECT_THAT(too_long.error().message(),
              HasSubstr("intermediate certificate lifetime must be less than actual root certificate lifetime ("));
}

TEST_F(CATest, StoredMaterialFaults) {
  ASSERT_TRUE(Provisioned("good"));
  const std::string root_crt = ReadAll(StoragePath("pki/authorities/good/root.crt"));

  // Two blocks in root.crt.
  std::filesystem::create_directories(StoragePath("pki/authorities/two"));
  std::ofstream(StoragePath("pki/authorities/two/root.crt")) << root_crt << root_crt;
  auto two = Provisioned("two");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().message(), "parsing root certificate PEM: input contained more than a single PEM block");

  // A stored certificate without its key is an error, not a new root.
  std::filesystem::create_directories(StoragePath("pki/authorities/nokey"));
  std::ofstream(StoragePath("pki/authorities/nokey/root.crt")) << root_crt;
  auto nokey = Provisioned("nokey");
  ASSERT_FALSE(nokey);
  EXPECT_THAT(nokey.error().message(), ::testing::StartsWith("loading root key: "));
  EXPECT_EQ(ReadAll(StoragePath("pki/authorities/nokey/root.crt")), root_crt);
}

TEST_F(CATest, OperatorSuppliedKeyPairs) {
  auto good = Provisioned("good");
  ASSERT_TRUE(good);
  const std::string root_pem = dir.write("root.pem", PEM((*good)->RootCertificate()));
  const std::string root_key = dir.write("root.key", *tolvane::PEMEncodePrivateKey((*good)->RootKey()->get()));
  const std::string inter_pem = dir.write("inter.pem", PEM((*good)->IntermediateCertificateChain().front()));
  const std::string inter_key = dir.write("inter.key", *tolvane::PEMEncodePrivateKey((*good)->IntermediateKey().get()));

  EVP_PKEY* rsa = EVP_RSA_gen(2048);
  const std::string rsa_cert = [&] {
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 7);
    X509_gmtime_adj(X509_getm_notBefore(x), 0);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 400);
    X509_set_pubkey(x, rsa);
    X509_sign(x, rsa, EVP_sha256());
    std::string pem = PEM(CertPtr(x, X509_free));
    return dir.write("rsa.pem", pem);
  }();
  EVP_PKEY_free(rsa);

  struct Case {
    std::string name, json, error;
  };
  const std::vector<Case> cases = {
      {"supplied root signs a stored intermediate",
       fmt::format(R"({{"root": {{"certificate": "{}", "private_key": "{}"}}}})", root_pem, root_key), ""},
      {"format", fmt::format(R"({{"root": {{"certificate": "{}", "format": "der"}}}})", root_pem),
       "unsupported format: der"},
      {"key of another certificate",
       fmt::format(R"({{"root": {{"certificate": "{}", "private_key": "{}"}}}})", root_pem, inter_key),
       "private key does not match issuer public key"},
      {"key type mismatch",
       fmt::format(R"({{"root": {{"certificate": "{}", "private_key": "{}"}}}})", rsa_cert, root_key),
       "private key type EC does not match issuer public key type RSA"},
      {"root without key cannot sign a new intermediate",
       fmt::format(R"({{"root": {{"certificate": "{}"}}}})", root_pem), "generating new intermediate cert: "},
      {"root without key with a supplied intermediate",
       fmt::format(R"({{"root": {{"certificate": "{}"}}, "intermediate": {{"certificate": "{}", "private_key": "{}"}},
                       "intermediate_lifetime": "4000d"}})",
                   root_pem, inter_pem, inter_key),
       ""},
  };
  int n = 0;
  for (const Case& c : cases) {
    auto ca = Provisioned(fmt::format("op{}", n++), c.json);
    if (c.error.empty()) {
      EXPECT_TRUE(ca) << c.name << ": " << ca.error().message();
      if (ca) EXPECT_EQ((*ca)->rootCertPath(), root_pem) << c.name;
    } else {
      ASSERT_FALSE(ca) << c.name;
      EXPECT_THAT(ca.error().message(), ::testing::StartsWith(c.error)) << c.name;
    }
  }
}

// A leaf whose request names no subject carries its names in a critical
// alternative-names extension; with a subject the extension stays as asked.
TEST(SignLeafTest, AlternativeNamesAreCriticalWithoutASubject) {
  auto root = generateRoot("Test Root");
  ASSERT_TRUE(root) << root.error();
  for (const bool with_subject : {false, true}) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    ASSERT_NE(key, nullptr);
    X509_REQ* req = X509_REQ_new();
    X509_REQ_set_pubkey(req, key);
    if (with_subject) {
      X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
    }
    STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
    X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, "DNS:localhost");
    sk_X509_EXTENSION_push(exts, san);
    X509_REQ_add_extensions(req, exts);
    sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
    X509_REQ_sign(req, key, EVP_sha256());
    auto leaf = signLeaf(req, root->cert.get(), root->key.get(), std::chrono::hours(1));
    X509_REQ_free(req);
    EVP_PKEY_free(key);
    ASSERT_TRUE(leaf) << leaf.error();
    const int at = X509_get_ext_by_NID(leaf->get(), NID_subject_alt_name, -1);
    ASSERT_GE(at, 0);
    EXPECT_EQ(X509_EXTENSION_get_critical(X509_get_ext(leaf->get(), at)), with_subject ? 0 : 1) << with_subject;
  }
}

TEST(PemTest, DecodeCertificateAndChain) {
  EXPECT_EQ(pemDecodeCertificate("nothing here").error().message(), "no PEM block found");
  auto key_pem = pemEncode("PRIVATE KEY", "xyz");
  ASSERT_TRUE(key_pem);
  EXPECT_EQ(pemDecodeCertificate(*key_pem).error().message(),
            "expected PEM block type to be CERTIFICATE, but got 'PRIVATE KEY'");
  auto root = generateRoot("r");
  ASSERT_TRUE(root);
  const std::string pem = PEM(root->cert);
  auto chain = pemDecodeCertificateChain(*key_pem + pem + pem);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), 2u);
  EXPECT_THAT(pemDecodeCertificateChain(*key_pem).error().message(),
              ::testing::StartsWith("failed parsing certificate chain: "));
}

// The renewal window, under a clock the test moves forward.
TEST_F(CATest, IntermediateRenewedOnlyInsideItsWindow) {
  ShiftedClock clock;
  struct Case {
    std::chrono::hours age;
    bool renewed;
  };
  const std::vector<Case> cases = {{24h * 5, false}, {24h * 6, true}};
  for (const Case& c : cases) {
    clock.Set(-c.age);
    const std::string id = fmt::format("age{}", c.age.count());
    auto ca = Provisioned(id);
    ASSERT_TRUE(ca) << ca.error().message();
    const CertPtr before = (*ca)->IntermediateCertificateChain().front();
    clock.Set(0ns);
    ASSERT_FALSE((*ca)->renewCerts(Logger()));
    const CertPtr after = (*ca)->IntermediateCertificateChain().front();
    EXPECT_EQ(DER(before) != DER(after), c.renewed) << c.age.count();
    if (!c.renewed) continue;
    EXPECT_EQ(NotAfter(after.get()) - NotBefore(after.get()), 168h);
    // The new intermediate is stored, chains to the same root, and its key
    // is the one in use.
    const std::string stored = ReadAll(StoragePath("pki/authorities/" + id + "/intermediate.crt"));
    EXPECT_EQ(stored, PEM(after));
    EXPECT_FALSE(verifyKeysMatch(after.get(), (*ca)->IntermediateKey().get()));
    const std::string root_pem = dir.write("r.pem", PEM((*ca)->RootCertificate()));
    const std::string inter_pem = dir.write("i.pem", stored);
    auto verify = RunCommand("openssl verify -CAfile " + root_pem + " " + inter_pem);
    EXPECT_EQ(verify.status, 0) << verify.output;
  }
}

TEST_F(CATest, SuppliedIntermediateIsNeverRenewed) {
  ShiftedClock clock;
  auto base = Provisioned("base");
  ASSERT_TRUE(base);
  const std::string inter_pem = dir.write("inter.pem", PEM((*base)->IntermediateCertificateChain().front()));
  const std::string inter_key = dir.write("inter.key", *tolvane::PEMEncodePrivateKey((*base)->IntermediateKey().get()));
  auto ca = Provisioned("supplied", fmt::format(R"({{"intermediate": {{"certificate": "{}", "private_key": "{}"}}}})",
                                                inter_pem, inter_key));
  ASSERT_TRUE(ca) << ca.error().message();
  clock.Set(24h * 30);
  ASSERT_FALSE((*ca)->renewCerts(Logger()));
  EXPECT_EQ(DER((*ca)->IntermediateCertificateChain().front()), DER((*base)->IntermediateCertificateChain().front()));
  EXPECT_FALSE(std::filesystem::exists(StoragePath("pki/authorities/supplied/intermediate.crt")));
}

// The hex of a certificate's key identifier extension as the openssl
// command line prints it; empty when the certificate has none.
std::string KeyIDLine(const std::string& text, const std::string& heading) {
  const size_t at = text.find(heading);
  if (at == std::string::npos) return {};
  const size_t start = text.find('\n', at) + 1;
  const size_t end = text.find('\n', start);
  std::string line = text.substr(start, end - start);
  line.erase(0, line.find_first_not_of(' '));
  if (line.starts_with("keyid:")) line.erase(0, 6);
  return line;
}

// An operator's CA certificates made elsewhere may lack a subject key
// identifier; the CA still signs below them (provisioning, renewal,
// leaves), and names the parent's key only when the parent names it.
TEST_F(CATest, SignsBelowParentsWithoutSubjectKeyIdentifier) {
  ShiftedClock clock;
  const std::string ext = dir.write("ext.cnf",
                                    "[req]\ndistinguished_name = dn\n[dn]\n[ca]\n"
                                    "basicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
                                    "subjectKeyIdentifier = none\nauthorityKeyIdentifier = none\n");
  const auto make = [&](const std::string& name, const std::string& issuer_args) {
    auto r = RunCommand(fmt::format(
        "openssl req -x509 -config {0} -extensions ca -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 3650 "
        "-subj /CN={1} {2} -keyout {3}.key -out {3}.pem",
        ext, name, issuer_args, dir.file(name)));
    EXPECT_EQ(r.status, 0) << r.output;
    auto text = RunCommand("openssl x509 -noout -text -in " + dir.file(name + ".pem"));
    EXPECT_THAT(text.output, ::testing::Not(HasSubstr("Subject Key Identifier"))) << name;
  };
  make("bare-root", "");
  // An intermediate without one, signed by that root.
  make("bare-inter", fmt::format("-CA {0}.pem -CAkey {0}.key", dir.file("bare-root")));

  struct Case {
    std::string name;
    std::string json;
    bool renews;  // the intermediate is generated (and so renewed) here
  };
  const std::vector<Case> cases = {
      {"root without identifier",
       fmt::format(R"({{"root": {{"certificate": "{0}.pem", "private_key": "{0}.key"}}}})", dir.file("bare-root")),
       true},
      {"intermediate without identifier",
       fmt::format(R"({{"root": {{"certificate": "{0}.pem"}}, "intermediate": {{"certificate": "{1}.pem",
                        "private_key": "{1}.key"}}}})",
                   dir.file("bare-root"), dir.file("bare-inter")),
       false},
      {"generated root", "{}", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.Set(std::chrono::nanoseconds(0));
    auto ca = Provisioned("ca" + std::to_string(&c - cases.data()), c.json);
    ASSERT_TRUE(ca) << ca.error();
    if (c.renews) {
      const std::string before = PEM((*ca)->IntermediateCertificateChain().front());
      clock.Set(24h * 6);
      ASSERT_FALSE((*ca)->renewCerts(Logger()));
      ASSERT_NE(PEM((*ca)->IntermediateCertificateChain().front()), before);
    }
    auto authority = (*ca)->NewAuthority({});
    ASSERT_TRUE(authority) << authority.error();
    auto chain = (*authority)->Sign(MakeCSR("leaf.test", {"leaf.test"}).get(), 1h);
    ASSERT_TRUE(chain) << chain.error();

    const std::string root = dir.write("r.pem", PEM((*ca)->RootCertificate()));
    const std::string inter = dir.write("i.pem", PEM(chain->at(1)));
    const std::string leaf = dir.write("l.pem", PEM(chain->at(0)));
    // At the moved clock's time: the renewed intermediate starts then.
    auto verify = RunCommand(fmt::format("openssl verify -attime {} -CAfile {} -untrusted {} {}",
                                         std::chrono::system_clock::to_time_t(Now().wall), root, inter, leaf));
    EXPECT_EQ(verify.status, 0) << verify.output;
    // Each certificate the CA made names its parent's key exactly when the
    // parent has an identifier.
    for (const auto& [child, parent] : {std::pair{leaf, inter}, std::pair{inter, root}}) {
      if (child == inter && !c.renews) continue;  // supplied, not made here
      const std::string child_text = RunCommand("openssl x509 -noout -text -in " + child).output;
      const std::string parent_text = RunCommand("openssl x509 -noout -text -in " + parent).output;
      EXPECT_EQ(KeyIDLine(child_text, "X509v3 Authority Key Identifier"),
                KeyIDLine(parent_text, "X509v3 Subject Key Identifier"))
          << child_text;
    }
  }
}

}  // namespace
}  // namespace orvak::modules::orvakpki
