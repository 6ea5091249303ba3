/*
 * Checks how certificates are built from PEM text and how unmanaged ones enter the cache. The
 * Building tests call the building functions directly and pin down names, hash and error texts.
 * The remaining tests run on a fixture that joins a config to a fresh cache, with a fake clock, a
 * recording logger and a temporary directory, and they judge a call by its returned hash, the
 * cache contents and the recorded events. The event handler notes the cache size as it runs, which
 * shows whether a report came before or after the record was stored.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/blake3/blake3.h"
#include "platform/fs/fs.h"
#include "tolvane/cache.h"
#include "tolvane/certificate.h"
#include "tolvane/certmanager.h"
#include "tolvane/certs_testing.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/filestorage.h"

namespace orvak::tolvane {
namespace {

using namespace std::chrono;
using ::testing::ElementsAre;
using testing::CertTemplate;
using testing::MakeCert;
using testing::RecordingLogger;

// Names come out in a set order: common name, DNS names, addresses, emails, URIs. All but the URIs
// are lowercased, yet a DNS name is compared with the common name as spelled. So "Example.com"
// given twice yields one entry, while "Example.com" plus "example.com" yields two equal ones.
TEST(Building, Names) {
  struct Case {
    const char* name;
    CertTemplate tmpl;
    std::vector<std::string> want;
  } cases[] = {
      {"common name repeated exactly is skipped",
       {.cn = "Example.com", .dns = {"Example.com", "shop.example.com"}},
       {"example.com", "shop.example.com"}},
      {"a name differing only in case is kept",
       {.cn = "Example.com", .dns = {"example.com", "shop.example.com"}},
       {"example.com", "example.com", "shop.example.com"}},
      {"an address is the only name", {.ips = {"192.0.2.7"}}, {"192.0.2.7"}},
      {"all kinds in order, URIs keep their case",
       {.cn = "Host.Example",
        .dns = {"A.example"},
        .ips = {"2001:DB8::1"},
        .emails = {"Me@Example.com"},
        .uris = {"spiffe://Example/Svc"}},
       {"host.example", "a.example", "2001:db8::1", "me@example.com", "spiffe://Example/Svc"}},
  };
  for (const auto& c : cases) {
    auto pem = MakeCert(c.tmpl);
    auto cert = makeCertificate(pem.cert, pem.key);
    ASSERT_TRUE(cert) << c.name << ": " << cert.error();
    EXPECT_EQ(cert->Names, c.want) << c.name;
    // Building alone leaves these unset; whoever manages a certificate sets them afterwards, as
    // the replacement test does by hand.
    EXPECT_FALSE(cert->managed);
    EXPECT_TRUE(cert->issuerKey.empty());
  }
}

TEST(Building, Failures) {
  auto named = MakeCert({.cn = "a.example"});
  auto nameless = MakeCert({});
  auto other = MakeCert({.cn = "b.example"});

  // The nameless pair is otherwise valid, so the key check passes and only the missing names can
  // fail.
  EXPECT_EQ(makeCertificate(nameless.cert, nameless.key).error().message(), "certificate has no names");
  EXPECT_EQ(makeCertificate(named.cert, other.key).error().message(), "private key does not match public key");
  // Certificate and key are exchanged here. The key block seen in the certificate input selects
  // this message over the general one.
  EXPECT_EQ(makeCertificate(named.key, named.cert).error().message(),
            "failed to find certificate PEM data in certificate input, but did find a private key; PEM inputs may "
            "have been switched");
  EXPECT_EQ(makeCertificate("", named.key).error().message(), "failed to find any PEM data in certificate input");
  EXPECT_EQ(makeCertificate(named.cert, named.cert).error().message(),
            "found a certificate rather than a key in the PEM for the private key");

  Certificate cert;
  EXPECT_EQ(fillCertFromLeaf(cert, TLSCertificate{}).message(), "certificate is empty");
  // A chain holding one empty DER string counts as empty, just like a chain with no entries.
  EXPECT_EQ(fillCertFromLeaf(cert, TLSCertificate{.Chain = {""}}).message(), "certificate is empty");
  // A value without a parsed leaf gets one from its first certificate.
  auto pair = X509KeyPair(named.cert, named.key);
  ASSERT_TRUE(pair);
  TLSCertificate bare = *pair;
  bare.Leaf = nullptr;
  ASSERT_FALSE(fillCertFromLeaf(cert, bare));
  EXPECT_THAT(cert.Names, ElementsAre("a.example"));
  EXPECT_TRUE(cert.Leaf);
}

TEST(Building, HashCoversTheWholeChainInOrder) {
  auto leaf = MakeCert({.cn = "a.example"});
  auto second = MakeCert({.cn = "ca.example"});
  // The key belongs to the first block, which is taken as the leaf; with the blocks the other way
  // round the key check would fail. The junk line shows that text between blocks is skipped.
  auto cert = makeCertificate(leaf.cert + "junk between blocks\n" + second.cert, leaf.key);
  ASSERT_TRUE(cert) << cert.error();
  ASSERT_EQ(cert->Chain.size(), 2u);
  // The digest runs over the DER of all certificates joined without a separator, so adding or
  // reordering one changes it. It is written as 64 hex digits.
  EXPECT_EQ(cert->hash, blake3::HexHash(cert->Chain[0] + cert->Chain[1]));
  EXPECT_EQ(cert->hash.size(), 64u);
  EXPECT_EQ(cert->Hash(), cert->hash);
  auto alone = makeCertificate(leaf.cert, leaf.key);
  EXPECT_NE(alone->hash, cert->hash);
  EXPECT_THAT(cert->Names, ElementsAre("a.example"));  // from the leaf only
}

// Default member initialisers run before the constructor body, so clock, dir and log are ready
// when the body uses them. Members are destroyed in reverse order, so clock, whose address the
// cache is given, must stay declared before cache.
struct CachingFixture : ::testing::Test {
  CachingFixture() {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
    cache = NewCache(o, {.Clock = &clock});
    cfg = New(cache, {.OnEvent =
                          [this](const Context&, std::string_view name, const EventData& data) {
                            // The size has to be taken while the handler runs; by the time a test
                            // looks, the call has finished and the order can no longer be seen.
                            Event e{std::string(name), data, cache->size()};
                            events.push_back(std::move(e));
                            // Every event gets an error back, so each test that still receives a
                            // hash also proves that a failing handler does not stop caching.
                            return Errorf("handlers cannot stop caching");
                          },
                      .Issuers = std::vector<std::shared_ptr<Issuer>>{},
                      .Storage = std::make_shared<FileStorage>(dir.string()),
                      .Logger = log});
  }
  ~CachingFixture() override { std::filesystem::remove_all(dir); }

  struct Event {
    std::string name;
    EventData data;
    size_t cache_size;  // when the handler ran
  };
  async::FakeClock clock{system_clock::now()};
  std::filesystem::path dir = [] {
    // mkdtemp replaces the X characters in place, so it needs a writable buffer that it can
    // change, not a literal.
    std::string tmpl = (std::filesystem::temp_directory_path() / "caching_test.XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
  }();
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::vector<Event> events;
  std::shared_ptr<Cache> cache;
  std::shared_ptr<Config> cfg;
};

std::vector<std::string> Sans(const EventData& data) {
  std::vector<std::string> out;
  for (const auto& v : data.at("sans").array()) out.push_back(v.AsString());
  return out;
}

TEST_F(CachingFixture, PEMBytesAreCachedWithTagsAndReported) {
  auto pem = MakeCert({.cn = "a.example", .dns = {"b.example"}});
  auto hash = cfg->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), pem.cert, pem.key, {"a"});
  ASSERT_TRUE(hash) << hash.error();
  // The same pair gives the same hash, so it joins the existing record. Tags are merged without
  // duplicates: {"a"} and then {"b", "a"} leave "a", "b".
  auto again = cfg->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), pem.cert, pem.key, {"b", "a"});
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *hash);

  ASSERT_EQ(cache->size(), 1u);
  auto rec = cache->getByHash(*hash);
  ASSERT_TRUE(rec);
  EXPECT_THAT(rec->Tags, ElementsAre("a", "b"));
  EXPECT_FALSE(rec->managed);
  EXPECT_EQ(cache->getAllMatchingCerts("b.example").size(), 1u);

  // Both calls report, even though the second one added no record.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].name, "cached_unmanaged_cert");
  EXPECT_THAT(Sans(events[0].data), ElementsAre("a.example", "b.example"));
  EXPECT_EQ(events[0].cache_size, 1u);  // after caching
  EXPECT_EQ(events[0].data.count("replacement"), 0u);
  EXPECT_TRUE(log->WithMessage("unmanaged certificate has expired").empty());
}

TEST_F(CachingFixture, FilesAreReadWhole) {
  auto pem = MakeCert({.cn = "files.example"});
  // Each temporary stream is destroyed at the end of its statement, which flushes and closes the
  // file before it is read below.
  std::ofstream(dir / "c.pem") << pem.cert;
  std::ofstream(dir / "k.pem") << pem.key;
  auto hash = cfg->CacheUnmanagedCertificatePEMFile(BackgroundContext(), (dir / "c.pem").string(),
                                                    (dir / "k.pem").string(), {"t"});
  ASSERT_TRUE(hash) << hash.error();
  EXPECT_THAT(cache->getByHash(*hash)->Names, ElementsAre("files.example"));

  // The certificate file is readable and only the key file is absent. The error must still be
  // recognisable as fs::kNotExist, and the counts below stay at what the first call left.
  auto missing = cfg->CacheUnmanagedCertificatePEMFile(BackgroundContext(), (dir / "c.pem").string(),
                                                       (dir / "none.pem").string(), {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(fs::kNotExist)) << missing.error();
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_EQ(events.size(), 1u);
}

TEST_F(CachingFixture, BadInputCachesNothing) {
  auto pem = MakeCert({});
  auto got = cfg->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), pem.cert, pem.key, {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "certificate has no names");
  EXPECT_FALSE(cfg->CacheUnmanagedTLSCertificate(BackgroundContext(), TLSCertificate{}, {}));
  EXPECT_EQ(cache->size(), 0u);
  // Input is checked before anything is reported, so a failed call leaves no event behind.
  EXPECT_TRUE(events.empty());
}

TEST_F(CachingFixture, TLSValuesWarnAboutExpiryAndAreCachedAnyway) {
  // The time left is counted from the fake clock, which stands still: 2 hours falls within the one
  // day limit, 48 hours lies outside it.
  struct Case {
    system_clock::duration left;
    const char* warning;
  } cases[] = {
      {-hours(1), "unmanaged certificate has expired"},
      {hours(2), "unmanaged certificate expires within 1 day"},
      {hours(48), nullptr},
  };
  // A fresh serial changes the DER and with it the hash, so each round adds a record instead of
  // merging into the last one.
  long serial = 1;
  for (const auto& c : cases) {
    auto pem = MakeCert({.cn = "tls.example",
                         .not_before = clock.Now() - hours(24 * 10),
                         .not_after = clock.Now() + c.left,
                         .serial = serial++});
    auto pair = X509KeyPair(pem.cert, pem.key);
    ASSERT_TRUE(pair);
    // The logger and the cache are shared by all rounds, so both are marked here and only what
    // this call adds is judged.
    const size_t logged = log->Entries().size();
    const size_t before = cache->size();
    auto hash = cfg->CacheUnmanagedTLSCertificate(BackgroundContext(), *pair, {"loader"});
    ASSERT_TRUE(hash) << hash.error();
    EXPECT_EQ(cache->size(), before + 1);
    EXPECT_THAT(cache->getByHash(*hash)->Tags, ElementsAre("loader"));
    auto lines = log->Entries();
    std::vector<std::string> warnings;
    for (size_t i = logged; i < lines.size(); ++i) {
      if (lines[i].level == LogLevel::kWarn) warnings.push_back(lines[i].message);
    }
    if (c.warning) {
      EXPECT_THAT(warnings, ElementsAre(c.warning));
      // The first new entry must be the warning itself, with its names in the bracketed form that
      // namesText produces.
      EXPECT_EQ(lines[logged].Field("sans"), "[tls.example]");
    } else {
      EXPECT_TRUE(warnings.empty());
    }
    // Reported before the record goes into the cache.
    EXPECT_EQ(events.back().name, "cached_unmanaged_cert");
    EXPECT_EQ(events.back().cache_size, before);
  }
}

// Of three cached records, two carry site.example. Replacing that name removes both, whether
// managed or not, leaves keep.example alone and adds the new one: 3 - 2 + 1 = 2 records.
TEST_F(CachingFixture, ReplacementTakesOverItsNames) {
  auto managed = MakeCert({.cn = "site.example", .serial = 1});
  auto user = MakeCert({.cn = "site.example", .dns = {"site.example", "other.example"}, .serial = 2});
  auto neighbour = MakeCert({.cn = "keep.example", .serial = 3});
  auto replacement = MakeCert({.cn = "whatever.example", .serial = 4});

  auto m = makeCertificate(managed.cert, managed.key);
  ASSERT_TRUE(m);
  m->managed = true;
  m->issuerKey = "acme";
  // Stored straight into the cache, because the config calls used here make unmanaged records
  // only.
  cache->cacheCertificate(*m);
  ASSERT_TRUE(cfg->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), user.cert, user.key, {}));
  ASSERT_TRUE(cfg->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), neighbour.cert, neighbour.key, {}));
  ASSERT_EQ(cache->size(), 3u);
  // Drops the events of the setup calls, so that the count below covers the replacement alone.
  events.clear();

  auto hash = cfg->CacheUnmanagedCertificatePEMBytesAsReplacement(BackgroundContext(), replacement.cert,
                                                                  replacement.key, {"r"}, {"site.example"});
  ASSERT_TRUE(hash) << hash.error();
  auto now_site = cache->getAllMatchingCerts("site.example");
  ASSERT_EQ(now_site.size(), 1u);
  EXPECT_EQ(now_site[0]->hash, *hash);
  // The sans passed in take the place of the certificate's own name, whatever.example.
  EXPECT_THAT(now_site[0]->Names, ElementsAre("site.example"));
  // The user certificate went whole, with its other name.
  EXPECT_TRUE(cache->getAllMatchingCerts("other.example").empty());
  EXPECT_EQ(cache->getAllMatchingCerts("keep.example").size(), 1u);
  EXPECT_EQ(cache->size(), 2u);

  ASSERT_EQ(events.size(), 1u);
  EXPECT_THAT(Sans(events[0].data), ElementsAre("site.example"));
  EXPECT_TRUE(events[0].data.at("replacement").AsBool());

  // Without sans, the certificate's own names count.
  auto own = cfg->CacheUnmanagedCertificatePEMBytesAsReplacement(BackgroundContext(), neighbour.cert, neighbour.key,
                                                                 {}, {});
  ASSERT_TRUE(own);
  // The certificate replaces its own earlier record, so there must be exactly one match, neither
  // none nor two.
  EXPECT_EQ(cache->getAllMatchingCerts("keep.example").size(), 1u);
}

}  // namespace
}  // namespace orvak::tolvane
