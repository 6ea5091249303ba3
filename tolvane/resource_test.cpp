#include "tolvane/resource.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/resource_fixtures_test.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono_literals;
using testing::KeyedIssuer;
using testing::MemStorage;
using testing::RecordingLogger;
using testing::SelfSignedPEM;
using testing::TempDir;

const auto kJan = std::chrono::sys_days{std::chrono::year{2026} / 1 / 10};
const auto kMar = std::chrono::sys_days{std::chrono::year{2026} / 3 / 10};

CertificateResource Resource(std::vector<std::string> sans, std::chrono::system_clock::time_point not_before) {
  CertificateResource res;
  res.SANs = sans;
  res.CertificatePEM = SelfSignedPEM(sans, not_before);
  res.PrivateKeyPEM = "-----BEGIN EC PRIVATE KEY-----\nc2VjcmV0\n-----END EC PRIVATE KEY-----\n";
  res.IssuerData = R"({"url":"https://ca.example/cert/1","ca":"https://ca.example/dir"})";
  return res;
}

TEST(CertificateResourceTest, NamesKeySortsAndJoins) {
  CertificateResource res;
  res.SANs = {"b.example.com", "a.example.com"};
  EXPECT_EQ(res.NamesKey(), "a.example.com,b.example.com");
  EXPECT_EQ(res.SANs, (std::vector<std::string>{"a.example.com", "b.example.com"}));
  res.SANs = {"*.example.com"};
  EXPECT_EQ(res.NamesKey(), "*.example.com");
  res.SANs = {};
  EXPECT_EQ(res.NamesKey(), "");
}

TEST(CertificateResourceTest, LongNamesKeysAreCutAndKeptApart) {
  // 200 names of 10 characters join to 2199 bytes.
  auto names = [](char last) {
    std::vector<std::string> out;
    for (int i = 0; i < 200; i++) out.push_back(fmt::format("n{:03}.examp", i));
    out.back().back() = last;
    return out;
  };
  CertificateResource a, b;
  a.SANs = names('p');
  b.SANs = names('q');
  const std::string ka = a.NamesKey();
  const std::string kb = b.NamesKey();
  std::string joined;
  for (const auto& n : a.SANs) joined += (joined.empty() ? "" : ",") + n;
  ASSERT_GT(joined.size(), kMaxNamesKeyLength);
  EXPECT_EQ(ka.substr(0, 1018), joined.substr(0, 1018));
  EXPECT_EQ(ka.substr(1018, 6), "_trunc");
  // The cut ends alike; the hash of the whole list tells them apart.
  EXPECT_EQ(ka.substr(0, 1024), kb.substr(0, 1024));
  EXPECT_NE(ka, kb);
  EXPECT_EQ(ka.size(), 1024u + 16u);
  // Storage keys drop the commas, never the hash.
  EXPECT_TRUE(StorageKeys.Safe(ka).ends_with("_trunc" + ka.substr(1024)));

  // Up to the limit a key is the plain join.
  CertificateResource exact;
  exact.SANs = {std::string(1024, 'x')};
  EXPECT_EQ(exact.NamesKey(), std::string(1024, 'x'));
}

TEST(CertificateResourceTest, MetadataFileLayout) {
  CertificateResource res;
  res.SANs = {"b.example.com", "<a>&.example.com"};
  res.IssuerData = R"({"url":"https://ca.example/c?a=1&b=2","renewal_info":{"x":[1,2]}})";
  res.PrivateKeyPEM = "secret";
  res.CertificatePEM = "chain";
  auto meta = encodeCertResourceMeta(res);
  ASSERT_TRUE(meta) << meta.error();
  EXPECT_EQ(*meta,
            "{\n"
            "\t\"sans\": [\n"
            "\t\t\"b.example.com\",\n"
            "\t\t\"\\u003ca\\u003e\\u0026.example.com\"\n"
            "\t],\n"
            "\t\"issuer_data\": {\n"
            "\t\t\"url\": \"https://ca.example/c?a=1\\u0026b=2\",\n"
            "\t\t\"renewal_info\": {\n"
            "\t\t\t\"x\": [\n"
            "\t\t\t\t1,\n"
            "\t\t\t\t2\n"
            "\t\t\t]\n"
            "\t\t}\n"
            "\t}\n"
            "}");
  CertificateResource empty;
  EXPECT_EQ(*encodeCertResourceMeta(empty), "{}");

  CertificateResource back;
  ASSERT_FALSE(decodeCertResourceMeta(
      R"({"other": 1, "sans": ["x.example"], "issuer_data": {"url": "u"}, "PrivateKeyPEM": "no"})", back));
  EXPECT_EQ(back.SANs, std::vector<std::string>{"x.example"});
  EXPECT_EQ(back.IssuerData, R"({"url": "u"})");
  EXPECT_TRUE(back.PrivateKeyPEM.empty());
  for (const char* bad : {"[1]", R"({"sans": "x"})", R"({"sans": [1]})", "{"}) {
    EXPECT_TRUE(decodeCertResourceMeta(bad, back)) << bad;
  }
}

TEST(CertificateResourceTest, RoundTripThroughFileStorage) {
  TempDir dir;
  Config cfg;
  cfg.Storage = std::make_shared<FileStorage>(dir.path());
  KeyedIssuer issuer("acme-v02.api.example-directory");
  CertificateResource res = Resource({"www.example.com", "*.example.com"}, kJan);
  ASSERT_FALSE(saveCertResource(cfg, BackgroundContext(), issuer, res));
  EXPECT_EQ(res.issuerKey, "acme-v02.api.example-directory");

  const std::string site = dir.path() + "/certificates/acme-v02.api.example-directory/wildcard_.example.comwww.example.com";
  const std::string base = site + "/wildcard_.example.comwww.example.com";
  struct stat st;
  ASSERT_EQ(::stat((base + ".key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(site.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((base + ".crt").c_str(), &st), 0);
  auto meta = cfg.Storage->Load(BackgroundContext(), StorageKeys.SiteMeta(issuer.IssuerKey(), res.NamesKey()));
  ASSERT_TRUE(meta);
  // The file keeps the names as given; the key uses them sorted.
  EXPECT_LT(meta->find("www.example.com"), meta->find("*.example.com"));
  EXPECT_EQ(meta->find("secret"), std::string::npos);

  auto loaded = loadCertResource(cfg, BackgroundContext(), issuer, "*.example.com,www.example.com");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->CertificatePEM, res.CertificatePEM);
  EXPECT_EQ(loaded->PrivateKeyPEM, res.PrivateKeyPEM);
  EXPECT_EQ(loaded->SANs, (std::vector<std::string>{"www.example.com", "*.example.com"}));
  EXPECT_EQ(loaded->issuerKey, issuer.IssuerKey());
  auto acme = loaded->getACMEData();
  ASSERT_TRUE(acme) << acme.error();
  EXPECT_EQ(acme->URL, "https://ca.example/cert/1");
  EXPECT_EQ(acme->CA, "https://ca.example/dir");
}

TEST(CertificateResourceTest, NonASCIINamesAreLoadedInTheirPunycodeForm) {
  Config cfg;
  auto mem = std::make_shared<MemStorage>();
  cfg.Storage = mem;
  KeyedIssuer issuer("ca");
  CertificateResource res = Resource({"xn--bcher-kva.example"}, kJan);
  ASSERT_FALSE(saveCertResource(cfg, BackgroundContext(), issuer, res));
  auto loaded = loadCertResource(cfg, BackgroundContext(), issuer, "bücher.example");
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_EQ(loaded->SANs, std::vector<std::string>{"xn--bcher-kva.example"});

  auto bad = loadCertResource(cfg, BackgroundContext(), issuer, "bad\xff.example");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("converting 'bad\xff.example' to ASCII: ", 0), 0u) << bad.error();
}

TEST(CertificateResourceTest, LoadingStopsAtTheFirstMissingOrBrokenValue) {
  Config cfg;
  auto mem = std::make_shared<MemStorage>();
  cfg.Storage = mem;
  KeyedIssuer issuer("ca");
  CertificateResource res = Resource({"a.example"}, kJan);
  ASSERT_FALSE(saveCertResource(cfg, BackgroundContext(), issuer, res));

  mem->values.erase(StorageKeys.SiteCert("ca", "a.example"));
  mem->calls.clear();
  auto missing = loadCertResource(cfg, BackgroundContext(), issuer, "a.example");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(fs::kNotExist));
  EXPECT_EQ(mem->calls, (std::vector<std::string>{"load certificates/ca/a.example/a.example.key",
                                                  "load certificates/ca/a.example/a.example.crt"}));

  mem->values[StorageKeys.SiteCert("ca", "a.example")] = res.CertificatePEM;
  mem->values[StorageKeys.SiteMeta("ca", "a.example")] = "{not json";
  auto broken = loadCertResource(cfg, BackgroundContext(), issuer, "a.example");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message().rfind("decoding certificate metadata: ", 0), 0u) << broken.error();
}

TEST(CertificateResourceTest, AFailedStoreLeavesNothingOfTheSave) {
  Config cfg;
  auto mem = std::make_shared<MemStorage>();
  cfg.Storage = mem;
  mem->fail_store = [](std::string_view key) { return key.ends_with(".crt"); };
  KeyedIssuer issuer("ca");
  CertificateResource res = Resource({"a.example"}, kJan);
  Error err = saveCertResource(cfg, BackgroundContext(), issuer, res);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "store refused: certificates/ca/a.example/a.example.crt");
  EXPECT_TRUE(mem->values.empty());
  EXPECT_EQ(mem->calls.back(), "delete certificates/ca/a.example/a.example.key");
}

TEST(CertificateResourceTest, TheNewestAcrossIssuersWins) {
  struct Case {
    const char* name;
    std::vector<std::optional<std::chrono::system_clock::time_point>> held;  // per issuer
    int want;  // index of the issuer whose resource comes back; -1: not found
  } cases[] = {
      {"second is newer", {kJan, kMar}, 1},
      {"first is newer", {kMar, kJan}, 0},
      {"only the second", {std::nullopt, kJan}, 1},
      {"only the first", {kMar, std::nullopt}, 0},
      {"neither", {std::nullopt, std::nullopt}, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto mem = std::make_shared<MemStorage>();
    auto log = std::make_shared<RecordingLogger>();
    cfg.Storage = mem;
    cfg.Logger = log;
    std::vector<std::shared_ptr<Issuer>> issuers = {std::make_shared<KeyedIssuer>("first"),
                                                    std::make_shared<KeyedIssuer>("second")};
    cfg.Issuers = issuers;
    for (size_t i = 0; i < c.held.size(); i++) {
      if (!c.held[i]) continue;
      CertificateResource res = Resource({"a.example"}, *c.held[i]);
      res.IssuerData = fmt::format(R"({{"url":"{}"}})", issuers[i]->IssuerKey());
      ASSERT_FALSE(saveCertResource(cfg, BackgroundContext(), *issuers[i], res));
    }
    auto got = loadCertResourceAnyIssuer(cfg, BackgroundContext(), "a.example");
    if (c.want < 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().Is(fs::kNotExist));
      // The last issuer's not-found error.
      EXPECT_NE(got.error().message().find("certificates/second/"), std::string::npos) << got.error();
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(got->issuerKey, issuers[c.want]->IssuerKey());
    EXPECT_EQ(got->getACMEData()->URL, issuers[c.want]->IssuerKey());
    const auto logged = log->WithMessage("loading managed certificate");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LogLevel::kDebug);
    EXPECT_EQ(logged[0].Field("domain"), "a.example");
    EXPECT_EQ(logged[0].Field("issuer_key"), issuers[c.want]->IssuerKey());
    EXPECT_EQ(logged[0].Field("storage"), mem->String());
    EXPECT_NE(logged[0].Field("expiration"), "<absent>");
  }
}

TEST(CertificateResourceTest, AnyIssuerEdgeCases) {
  auto mem = std::make_shared<MemStorage>();
  Config cfg;
  cfg.Storage = mem;
  auto first = std::make_shared<KeyedIssuer>("first");
  auto second = std::make_shared<KeyedIssuer>("second");
  CertificateResource good = Resource({"a.example"}, kJan);
  ASSERT_FALSE(saveCertResource(cfg, BackgroundContext(), *second, good));

  // With one issuer, another issuer's resource is not found.
  cfg.Issuers = std::vector<std::shared_ptr<Issuer>>{first};
  auto one = loadCertResourceAnyIssuer(cfg, BackgroundContext(), "a.example");
  ASSERT_FALSE(one);
  EXPECT_TRUE(one.error().Is(fs::kNotExist));

  // A corrupt chain under one issuer fails the search despite a good one.
  CertificateResource corrupt = Resource({"a.example"}, kMar);
  corrupt.CertificatePEM = "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n";
  ASSERT_FALSE(saveCertResource(cfg, BackgroundContext(), *first, corrupt));
  cfg.Issuers = std::vector<std::shared_ptr<Issuer>>{first, second};
  EXPECT_FALSE(loadCertResourceAnyIssuer(cfg, BackgroundContext(), "a.example"));
  corrupt.CertificatePEM = "no PEM at all";
  ASSERT_FALSE(saveCertResource(cfg, BackgroundContext(), *first, corrupt));
  auto none = loadCertResourceAnyIssuer(cfg, BackgroundContext(), "a.example");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certificates found in bundle");

  // Any other storage failure ends the search too.
  mem->tamper_load = [](const std::string&) -> std::string { return "{"; };
  cfg.Issuers = std::vector<std::shared_ptr<Issuer>>{second, first};
  auto broken = loadCertResourceAnyIssuer(cfg, BackgroundContext(), "a.example");
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(fs::kNotExist));

  cfg.Issuers = std::vector<std::shared_ptr<Issuer>>{};
  auto empty = loadCertResourceAnyIssuer(cfg, BackgroundContext(), "a.example");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "no certificate resources found");
}

TEST(CertificateResourceTest, ACMEDataAndRenewalInfo) {
  CertificateResource res;
  auto zero = res.getACMEData();
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, bexor::acme::Certificate{});
  EXPECT_EQ(*res.getARI(), std::nullopt);

  res.IssuerData = R"({"url":"u","renewal_info":{"suggestedWindow":{"start":"2026-03-01T00:00:00Z","end":"2026-03-02T00:00:00Z"},"_uniqueIdentifier":"abc.def"}})";
  auto ari = res.getARI();
  ASSERT_TRUE(ari) << ari.error();
  ASSERT_TRUE(ari->has_value());
  EXPECT_EQ((*ari)->UniqueIdentifier, "abc.def");
  EXPECT_TRUE((*ari)->HasWindow());

  res.IssuerData = R"({"url": 5})";
  EXPECT_FALSE(res.getACMEData());
  EXPECT_FALSE(res.getARI());
}

}  // namespace
}  // namespace orvak::tolvane
