#include "modules/orvaktls/tls.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "modules/filestorage/filestorage.h"
#include "modules/orvakevents/app.h"
#include "modules/orvaktls/certloaders.h"
#include "ranlow/providers.h"
#include "tolvane/certs_testing.h"

namespace orvak::modules::orvaktls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using tolvane::testing::MakeCert;

void WriteFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

std::string JsonString(const std::string& s) { return *json::Marshal(s); }

struct TLSAppTest : ::testing::Test {
  static void SetUpTestSuite() {
    orvakevents::Register();
    filestorage::Register();
    Register();
  }
  TLSAppTest() {
    ::setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "config").c_str(), 1);
    files = MakeCert({.cn = "files.test", .dns = {"files.test"}});
    pem = MakeCert({.cn = "pem.test", .dns = {"pem.test"}});
    stored = MakeCert({.cn = "stored.test", .dns = {"stored.test"}});
    folder = MakeCert({.cn = "folder.test", .dns = {"folder.test"}});
    WriteFile(dir / "files" / "cert.pem", files.cert);
    WriteFile(dir / "files" / "key.pem", files.key);
    WriteFile(dir / "storage" / "certs" / "s.crt", stored.cert);
    WriteFile(dir / "storage" / "certs" / "s.key", stored.key);
    // Keys first, certificates after: a bundle is split by block type.
    WriteFile(dir / "folder" / "sub" / "bundle.PEM", folder.key + folder.cert);
    WriteFile(dir / "folder" / "notes.txt", "not a certificate");
  }
  ~TLSAppTest() override {
    Stop();
    std::filesystem::remove_all(dir);
  }

  std::string config(bool with_pem) const {
    std::string certs = R"("load_files":[{"certificate":)" + JsonString((dir / "files" / "cert.pem").string()) +
                        R"(,"key":)" + JsonString((dir / "files" / "key.pem").string()) +
                        R"(,"format":"pem","tags":["from-files"]}],
        "load_storage":{"pairs":[{"certificate":"certs/s.crt","key":"certs/s.key","tags":["from-storage"]}]},
        "load_folders":[)" + JsonString((dir / "folder").string()) + "]";
    if (with_pem) {
      certs += R"(,"load_pem":[{"certificate":)" + JsonString(pem.cert) + R"(,"key":)" + JsonString(pem.key) +
               R"(,"tags":["from-pem","{env.ORVAK_TLS_TEST_TAG}"]}])";
    }
    return R"({"admin":{"disabled":true,"config":{"persist":false}},
        "storage":{"module":"file_system","root":)" +
           JsonString((dir / "storage").string()) + R"(},
        "apps":{"tls":{"certificates":{)" + certs + "}}}}";
  }

  // name -> tags of what the process-wide cache holds.
  std::map<std::string, std::vector<std::string>> cached() const {
    std::map<std::string, std::vector<std::string>> out;
    auto cache = GlobalCertCache();
    if (!cache) return out;
    for (const auto& c : cache->getAllCerts()) out[c->Names.front()] = c->Tags;
    return out;
  }

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("orvaktls-test-" + std::to_string(::getpid()));
  tolvane::testing::CertPEM files, pem, stored, folder;
};

TEST_F(TLSAppTest, LoadersFillTheCacheWithTagsAndAReloadKeepsOnlyWhatIsStillLoaded) {
  ::setenv("ORVAK_TLS_TEST_TAG", "replaced", 1);
  ASSERT_FALSE(Load(config(true), true));
  using Tags = std::vector<std::string>;
  EXPECT_EQ(cached(), (std::map<std::string, Tags>{{"files.test", {"from-files"}},
                                                    {"folder.test", {}},
                                                    {"pem.test", {"from-pem", "replaced"}},
                                                    {"stored.test", {"from-storage"}}}));
  auto cache = GlobalCertCache();

  // The new configuration drops the PEM loader: its certificate leaves the
  // cache, the others stay in the same cache.
  ASSERT_FALSE(Load(config(false), true));
  EXPECT_EQ(GlobalCertCache(), cache);
  std::vector<std::string> names;
  for (const auto& [name, tags] : cached()) names.push_back(name);
  EXPECT_THAT(names, ElementsAre("files.test", "folder.test", "stored.test"));

  ASSERT_FALSE(Stop());
  EXPECT_EQ(GlobalCertCache(), nullptr);
}

TEST_F(TLSAppTest, AFailingLoaderFailsTheConfigurationWithItsReason) {
  WriteFile(dir / "enc.key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nAAAA\n-----END ENCRYPTED PRIVATE KEY-----\n");
  const std::string cert = JsonString((dir / "files" / "cert.pem").string());
  const std::string key = JsonString((dir / "files" / "key.pem").string());
  struct Case {
    std::string certificates;
    std::string want;
  };
  const Case cases[] = {
      {R"("load_files":[{"certificate":)" + cert + R"(,"key":)" + JsonString((dir / "enc.key").string()) + "}]",
       "loading certificates: encrypted private keys are not supported; please decrypt the key first"},
      {R"("load_files":[{"certificate":)" + cert + R"(,"key":)" + key + R"(,"format":"der"}])",
       "loading certificates: unrecognized certificate/key encoding format: der"},
      {R"("load_files":[{"certificate":)" + JsonString((dir / "missing.pem").string()) + R"(,"key":)" + key + "}]",
       (dir / "missing.pem").string()},
      {R"("load_pem":[{"certificate":)" + JsonString(files.cert) + R"(,"key":)" + JsonString(files.key) +
           R"(},{"certificate":)" + JsonString(files.cert) + R"(,"key":)" + JsonString(pem.key) + "}]",
       "loading certificates: PEM pair 1: "},
      {R"("load_folders":[)" + JsonString((dir / "nowhere").string()) + "]",
       "loading certificates: unable to traverse into path: " + (dir / "nowhere").string()},
      {R"("load_storage":{"pairs":[{"certificate":"certs/none.crt","key":"certs/s.key"}]})", "certs/none.crt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificates);
    const std::string cfg = R"({"admin":{"disabled":true,"config":{"persist":false}},
        "storage":{"module":"file_system","root":)" +
                            JsonString((dir / "storage").string()) + R"(},
        "apps":{"tls":{"certificates":{)" + c.certificates + "}}}}";
    Error err = Load(cfg, true);
    ASSERT_TRUE(err);
    EXPECT_THAT(err.message(), HasSubstr(c.want));
    // A key's contents never reach the message.
    EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("PRIVATE KEY")));
  }
}

// `dns.providers.getonly` can read records but not change them;
// `dns.providers.full` can do all four.
class GetOnlyDNS : public Module, public ranlow::RecordGetter {
 public:
  ModuleInfo OrvakModule() const override {
    return {"dns.providers.getonly", [] { return std::make_unique<GetOnlyDNS>(); }};
  }
  Result<std::vector<ranlow::Record>> GetRecords(const ranlow::Context&, std::string_view) override { return {}; }
};
class FullDNS final : public GetOnlyDNS,
                      public ranlow::RecordSetter,
                      public ranlow::RecordAppender,
                      public ranlow::RecordDeleter {
 public:
  ModuleInfo OrvakModule() const override {
    return {"dns.providers.full", [] { return std::make_unique<FullDNS>(); }};
  }
  Result<std::vector<ranlow::Record>> SetRecords(const ranlow::Context&, std::string_view,
                                                 const std::vector<ranlow::Record>&) override {
    return {};
  }
  Result<std::vector<ranlow::Record>> AppendRecords(const ranlow::Context&, std::string_view,
                                                    const std::vector<ranlow::Record>&) override {
    return {};
  }
  Result<std::vector<ranlow::Record>> DeleteRecords(const ranlow::Context&, std::string_view,
                                                    const std::vector<ranlow::Record>&) override {
    return {};
  }
};

TEST_F(TLSAppTest, AppWideDNSProviderMustManageRecordsAndECHSettingsMustDecode) {
  static const bool registered = [] {
    RegisterModule<GetOnlyDNS>();
    RegisterModule<FullDNS>();
    return true;
  }();
  (void)registered;
  struct Case {
    std::string tls;
    std::string want;  // empty: loads
  };
  const Case cases[] = {
      {R"({"dns":{"name":"full"}})", ""},
      {R"({"dns":{"name":"getonly"}})",
       "DNS module does not implement the most common ranlow interfaces: dns.providers.getonly"},
      {R"({"dns":{"name":"nosuch"}})", "loading overall DNS provider module: "},
      {R"({"encrypted_client_hello":{"configs":[{"public_name":"ech.test"}],"unknown":1}})",
       "provisioning Encrypted ClientHello components: "},
      {R"({"encrypted_client_hello":{"publication":[{"publishers":{"nosuch":{}}}]}})",
       "provisioning Encrypted ClientHello components: loading ECH publication modules: "},
      {R"({"encrypted_client_hello":{"publication":[{"publishers":{"dns":{"provider":{"name":"getonly"}}}}]}})",
       "ECH DNS provider module is not an ECH DNS Provider: dns.providers.getonly"},
      {R"({"encrypted_client_hello":{"publication":[{"domains":[],"publishers":{"dns":{"provider":{"name":"full"}}}}]}})",
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tls);
    Error err = Load(R"({"admin":{"disabled":true,"config":{"persist":false}},"apps":{"tls":)" + c.tls + "}}", true);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.message();
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.want));
    }
  }
}

TEST_F(TLSAppTest, SessionTicketRotationIntervalMustNotBeNegative) {
  struct Case {
    std::string tickets;
    std::string want;  // empty: loads
  };
  const Case cases[] = {
      {R"({"rotation_interval":"-1s"})",
       "provisioning session tickets configuration: rotation_interval must not be negative: -1s"},
      {R"({"rotation_interval":"-1ns","disable_rotation":true})", "rotation_interval must not be negative: -1ns"},
      {R"({"rotation_interval":"0s"})", ""},
      {R"({"rotation_interval":"1h"})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tickets);
    Error err = Load(R"({"admin":{"disabled":true,"config":{"persist":false}},"apps":{"tls":{"session_tickets":)" +
                         c.tickets + "}}}",
                     true);
    if (c.want.empty()) {
      // This binary has no key provider: the interval passed when the
      // provider is what fails.
      EXPECT_THAT(err.message(), ::testing::Not(HasSubstr("rotation_interval")));
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.want));
    }
    Stop();
  }
}

// `tls.ech.publishers.counting`: counts the lists it is asked to publish.
class CountingPublisher final : public Module, public ECHPublisher {
 public:
  ModuleInfo OrvakModule() const override {
    return {"tls.ech.publishers.counting", [] { return std::make_unique<CountingPublisher>(); }};
  }
  Error PublishECHConfigList(const async::Context&, const std::vector<std::string>&, std::string_view) override {
    ++calls;
    return {};
  }
  std::string PublisherKey() const override { return "counting"; }
  static inline std::atomic<int> calls{0};
};

// No handshake of this build can accept ECH: the keys are kept, but no
// configuration is published where clients would find and use it.
TEST_F(TLSAppTest, ECHConfigsAreNotPublishedWhileTheStackCannotServeThem) {
  static const bool registered = [] {
    RegisterModule<CountingPublisher>();
    return true;
  }();
  (void)registered;
  // A certificate for the public name, so that none is obtained for it.
  const auto pub = MakeCert({.cn = "ech.test", .dns = {"ech.test"}});
  ASSERT_FALSE(Load(R"({"admin":{"disabled":true,"config":{"persist":false}},
      "storage":{"module":"file_system","root":)" +
                        JsonString((dir / "storage").string()) + R"(},
      "apps":{"tls":{"automation":{"policies":[{"issuers":[{"module":"acme","ca":"https://127.0.0.1:9/directory"}]}]},
        "certificates":{"load_pem":[{"certificate":)" + JsonString(pub.cert) + R"(,"key":)" + JsonString(pub.key) +
                        R"(}]},
        "encrypted_client_hello":{"configs":[{"public_name":"ech.test"}],
          "publication":[{"domains":["www.ech.test"],"publishers":{"counting":{}}}]}}}})",
                    true));
  auto mod = ActiveContext().AppIfConfigured("tls");
  ASSERT_TRUE(mod);
  auto& tls = dynamic_cast<TLS&>(**mod);
  EXPECT_FALSE(tls.publishECHConfigs(Log()));
  EXPECT_EQ(CountingPublisher::calls, 0);
  EXPECT_TRUE(std::filesystem::exists(dir / "storage" / "ech" / "configs")) << "the keys are still managed";
  Stop();
}

TEST(PEMBundle, SplitsCertificatesAndTheFirstKey) {
  auto a = MakeCert({.cn = "a.test", .dns = {"a.test"}});
  auto b = MakeCert({.cn = "b.test", .dns = {"b.test"}});
  const std::string ec_params = "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n";
  struct Case {
    const char* name;
    std::string bundle;
    std::string want_error;  // empty: a.test is loaded
  };
  const Case cases[] = {
      {"text around blocks, a second key ignored", "leading text\n" + a.cert + "between\n" + a.key + b.key, ""},
      {"key before certificate", a.key + a.cert, ""},
      {"parameters after the key are ignored", a.cert + a.key + ec_params, ""},
      {"parameters not followed by an EC key", a.cert + ec_params + a.key,
       "expected elliptic private key to immediately follow EC parameters"},
      {"parameters at the end", a.cert + ec_params, "expected elliptic private key to immediately follow EC parameters"},
      {"unknown block", a.cert + "-----BEGIN X509 CRL-----\nAAAA\n-----END X509 CRL-----\n" + a.key,
       "unrecognized PEM block type: X509 CRL"},
      {"no certificate", a.key, "failed to parse PEM data"},
      {"no key", a.cert, "no private key block found"},
      {"key of another certificate", a.cert + b.key, "making X509 key pair: "},
      // A block that cannot be read is an error, not the end of the bundle.
      {"empty certificate block after the pair",
       a.cert + a.key + "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + b.cert,
       "invalid PEM block: it is empty"},
      {"empty certificate block first", "-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n" + a.cert + a.key,
       "invalid PEM block: it is empty"},
      {"undecodable certificate block", a.cert + "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n" + a.key,
       "invalid PEM block: bad base64 decode"},
      {"unterminated block", a.cert + a.key + "-----BEGIN CERTIFICATE-----\nAAAA\n", "invalid PEM block: bad end line"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = tlsCertFromCertAndKeyPEMBundle(c.bundle);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(got->Chain.size(), 1u);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr(c.want_error));
  }
}

TEST(ProtocolName, NamesKnownAndUnknownVersions) {
  EXPECT_EQ(ProtocolName(0x0304), "tls1.3");
  EXPECT_EQ(ProtocolName(0x0301), "tls1.0");
  EXPECT_EQ(ProtocolName(0x7f1c), "0x7f1c");
}

}  // namespace
}  // namespace orvak::modules::orvaktls
