#include "tolvane/csr.h"

#include <stdio.h>
#include <sys/wait.h>

#include <fstream>

#include <gtest/gtest.h>

#include "platform/fs/fs.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/keys.h"
#include "tolvane/resource_fixtures_test.h"

namespace orvak::tolvane {
namespace {

using testing::KeyedIssuer;
using testing::MemStorage;
using testing::RecordingLogger;
using testing::RevokingIssuer;
using testing::TempDir;

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

struct OpenSSLText {
  int status;
  std::string text;
};

// `openssl req -text` of the DER request, with its self-signature checked.
OpenSSLText ReadWithOpenSSL(const TempDir& dir, std::string_view der) {
  const std::string path = dir.path() + "/req.der";
  std::ofstream(path, std::ios::binary) << der;
  const std::string cmd = "openssl req -inform DER -in '" + path + "' -noout -text -verify 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  const int status = ::pclose(p);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, out};
}

TEST(GenerateCSRTest, OpenSSLReadsBackEveryKindOfName) {
  TempDir dir;
  const std::string long_name = std::string(60, 'a') + ".example.com";  // 72 bytes
  struct Case {
    const char* name;
    std::vector<std::string> names;
    bool use_cn;
    bool must_staple;
    std::string key_type;
    std::vector<std::string> present;  // each exactly once
    std::vector<std::string> absent;
  } cases[] = {
      {"one of each kind",
       {"example.com", "192.0.2.1", "admin@example.com", "https://example.com/path"},
       false,
       false,
       "p256",
       {"DNS:example.com", "IP Address:192.0.2.1", "email:admin@example.com", "URI:https://example.com/path",
        "ecdsa-with-SHA256"},
       {"CN", "TLS Feature", "1.3.6.1.5.5.7.1.24"}},
      {"one of each kind with must-staple",
       {"example.com", "2001:db8::1", "admin@example.com", "spiffe://example.com/service"},
       false,
       true,
       "p384",
       {"DNS:example.com", "IP Address:2001:DB8:0:0:0:0:0:1", "email:admin@example.com",
        "URI:spiffe://example.com/service", "TLS Feature:", "status_request", "ecdsa-with-SHA384"},
       {"CN"}},
      {"common name only", {"example.com"}, true, false, "ed25519", {"CN = example.com", "Signature Algorithm: ED25519"},
       {"DNS:", "X509v3"}},
      {"common name too long", {long_name, "b.example.com"}, true, false, "rsa2048",
       {"DNS:" + long_name, "CN = b.example.com", "sha256WithRSAEncryption"}, {"DNS:b.example.com"}},
      {"non-ASCII labels", {"bücher.example", "*.bücher.example"}, false, true, "p256",
       {"DNS:xn--bcher-kva.example", "DNS:*.xn--bcher-kva.example", "TLS Feature:"}, {"bücher"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    auto log = std::make_shared<RecordingLogger>();
    cfg.Logger = log;
    cfg.MustStaple = c.must_staple;
    auto key = StandardKeyGenerator(c.key_type).GenerateKey();
    ASSERT_TRUE(key) << key.error();
    auto csr = generateCSR(cfg, key->get(), c.names, c.use_cn);
    ASSERT_TRUE(csr) << csr.error();

    const OpenSSLText read = ReadWithOpenSSL(dir, (*csr)->Raw);
    ASSERT_EQ(read.status, 0) << read.text;
    EXPECT_NE(read.text.find("verify OK"), std::string::npos) << read.text;
    for (const auto& want : c.present) EXPECT_EQ(Count(read.text, want), 1u) << want << "\n" << read.text;
    for (const auto& not_want : c.absent) EXPECT_EQ(Count(read.text, not_want), 0u) << not_want << "\n" << read.text;

    // One extra extension exactly when must-staple is asked for.
    size_t staple = 0;
    for (const auto& ext : (*csr)->Extensions) {
      if (ext.Id == kMustStapleOID) {
        staple++;
        EXPECT_FALSE(ext.Critical);
        EXPECT_EQ(ext.Value, kMustStapleValue);
      }
    }
    EXPECT_EQ(staple, c.must_staple ? 1u : 0u);
    const auto logged = log->WithMessage("created CSR");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, LogLevel::kDebug);
    EXPECT_EQ(logged[0].Field("extra_extensions"), c.must_staple ? "1" : "0");
    EXPECT_EQ(logged[0].Field("identifiers"), "[" + fmt::format("{}", fmt::join(c.names, " ")) + "]");
    EXPECT_EQ(log->AllText().find("PRIVATE KEY"), std::string::npos);
  }
}

TEST(GenerateCSRTest, NamesAreSortedByForm) {
  Config cfg;
  auto log = std::make_shared<RecordingLogger>();
  cfg.Logger = log;
  auto key = StandardKeyGenerator("p256").GenerateKey();
  auto csr = generateCSR(cfg, key->get(),
                         {"a.example", "10.0.0.1", "x@y.example", "https://u.example/p", "u.example/path",
                          "b.example", "::1", "1bad:scheme/x", "bad%zz/escape", "mail@u.example/path"},
                         false);
  ASSERT_TRUE(csr) << csr.error();
  // Names with a slash that do not read as URLs stay DNS names.
  EXPECT_EQ((*csr)->DNSNames,
            (std::vector<std::string>{"a.example", "b.example", "1bad:scheme/x", "bad%zz/escape"}));
  EXPECT_EQ((*csr)->EmailAddresses, (std::vector<std::string>{"x@y.example", "mail@u.example/path"}));
  EXPECT_EQ((*csr)->IPAddresses.size(), 2u);
  EXPECT_EQ((*csr)->URIs, (std::vector<std::string>{"https://u.example/p", "u.example/path"}));
  const auto logged = log->WithMessage("created CSR");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("san_dns_names"), "[a.example b.example 1bad:scheme/x bad%zz/escape]");
  EXPECT_EQ(logged[0].Field("san_emails"), "[x@y.example mail@u.example/path]");
  EXPECT_EQ(logged[0].Field("common_name"), "");

  auto bad = generateCSR(cfg, key->get(), {"ok.example", "bad\xff.example"}, false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message().rfind("converting identifier 'bad\xff.example' to ASCII: ", 0), 0u);
}

TEST(TransformSubjectTest, MapsAndLogsOnlyChanges) {
  Config cfg;
  RecordingLogger log;
  EXPECT_EQ(transformSubject(cfg, BackgroundContext(), &log, "a.example"), "a.example");
  cfg.SubjectTransformer = [](const Context&, std::string_view name) {
    return name.starts_with("www.") ? std::string(name.substr(4)) : std::string(name);
  };
  EXPECT_EQ(transformSubject(cfg, BackgroundContext(), &log, "a.example"), "a.example");
  EXPECT_TRUE(log.Entries().empty());
  EXPECT_EQ(transformSubject(cfg, BackgroundContext(), &log, "www.a.example"), "a.example");
  EXPECT_EQ(transformSubject(cfg, BackgroundContext(), nullptr, "www.b.example"), "b.example");
  const auto logged = log.WithMessage("transformed subject name");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("original"), "www.a.example");
  EXPECT_EQ(logged[0].Field("transformed"), "a.example");
}

void StoreSite(MemStorage& mem, const std::string& issuer, const std::string& name, bool meta = true) {
  mem.values[StorageKeys.SiteCert(issuer, name)] = testing::SelfSignedPEM({name}, std::chrono::system_clock::now());
  mem.values[StorageKeys.SitePrivateKey(issuer, name)] = "key";
  if (meta) mem.values[StorageKeys.SiteMeta(issuer, name)] = R"({"sans":[")" + name + R"("]})";
}

TEST(StorageHasCertResourcesTest, AllThreeValuesMustExist) {
  Config cfg;
  auto mem = std::make_shared<MemStorage>();
  cfg.Storage = mem;
  auto first = std::make_shared<KeyedIssuer>("first");
  auto second = std::make_shared<KeyedIssuer>("second");
  cfg.Issuers = std::vector<std::shared_ptr<Issuer>>{first, second};
  StoreSite(*mem, "first", "a.example", /*meta=*/false);
  EXPECT_FALSE(storageHasCertResources(cfg, BackgroundContext(), *first, "a.example"));
  EXPECT_FALSE(storageHasCertResourcesAnyIssuer(cfg, BackgroundContext(), "a.example"));
  StoreSite(*mem, "second", "a.example");
  EXPECT_TRUE(storageHasCertResourcesAnyIssuer(cfg, BackgroundContext(), "a.example"));
  mem->calls.clear();
  EXPECT_FALSE(storageHasCertResources(cfg, BackgroundContext(), *first, "b.example"));
  // Asking stops at the first missing value.
  EXPECT_EQ(mem->calls, std::vector<std::string>{"exists certificates/first/b.example/b.example.crt"});
}

TEST(CheckStorageTest, ProbesStoreLoadAndDelete) {
  TempDir dir;
  Config cfg;
  auto log = std::make_shared<RecordingLogger>();
  cfg.Logger = log;
  cfg.Storage = std::make_shared<FileStorage>(dir.path());
  ASSERT_FALSE(checkStorage(cfg, BackgroundContext()));
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  auto mem = std::make_shared<MemStorage>();
  cfg.Storage = mem;
  cfg.DisableStorageCheck = true;
  ASSERT_FALSE(checkStorage(cfg, BackgroundContext()));
  EXPECT_TRUE(mem->calls.empty());
  cfg.DisableStorageCheck = false;

  async::SeededRandom random(7);
  ASSERT_FALSE(checkStorage(cfg, BackgroundContext(), random));
  ASSERT_EQ(mem->calls.size(), 3u);
  const std::string key = mem->calls[0].substr(6);
  EXPECT_TRUE(key.starts_with("rw_test_")) << key;
  EXPECT_EQ(mem->calls[1], "load " + key);
  EXPECT_EQ(mem->calls[2], "delete " + key);
  EXPECT_TRUE(mem->values.empty());

  mem->tamper_load = [](const std::string& stored) { return stored.substr(0, 100); };
  Error differ = checkStorage(cfg, BackgroundContext());
  EXPECT_EQ(differ.message(),
            "load yielded different value than was stored; expected 10240 bytes, got 100 bytes of differing elements");
  EXPECT_TRUE(mem->values.empty());
  mem->tamper_load = [](const std::string& stored) {
    std::string flipped = stored;
    flipped[5000] ^= 1;
    return flipped;
  };
  EXPECT_EQ(checkStorage(cfg, BackgroundContext()).message(),
            "load yielded different value than was stored; expected 10240 bytes, got 10240 bytes of differing "
            "elements");
  mem->tamper_load = nullptr;

  mem->fail_delete = [](std::string_view) { return true; };
  Error del = checkStorage(cfg, BackgroundContext());
  ASSERT_TRUE(del);
  EXPECT_TRUE(del.message().starts_with("delete refused: rw_test_")) << del;
  const auto logged = log->WithMessage("deleting test key from storage");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].Field("error"), del.message());
  EXPECT_TRUE(logged[0].Field("key").starts_with("rw_test_"));
  mem->fail_delete = nullptr;
  mem->values.clear();

  mem->fail_store = [](std::string_view) { return true; };
  mem->calls.clear();
  EXPECT_TRUE(checkStorage(cfg, BackgroundContext()).message().starts_with("store refused: rw_test_"));
  EXPECT_EQ(mem->calls.size(), 1u);
}

TEST(DeleteSiteAssetsTest, RemovesInOrderAndNamesWhatFailed) {
  struct Case {
    std::string failing;  // key suffix whose delete fails; empty: none
    std::string want;
    size_t deletes;
  } cases[] = {
      {"", "", 4},
      {".crt", "deleting certificate file: delete refused: certificates/ca/a.example/a.example.crt", 1},
      {".key", "deleting private key: delete refused: certificates/ca/a.example/a.example.key", 2},
      {".json", "deleting metadata file: delete refused: certificates/ca/a.example/a.example.json", 3},
      {"/a.example", "deleting site asset folder: delete refused: certificates/ca/a.example", 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failing);
    Config cfg;
    auto mem = std::make_shared<MemStorage>();
    cfg.Storage = mem;
    StoreSite(*mem, "ca", "a.example");
    if (!c.failing.empty()) mem->fail_delete = [&](std::string_view key) { return key.ends_with(c.failing); };
    mem->calls.clear();
    Error err = deleteSiteAssets(cfg, BackgroundContext(), "ca", "a.example");
    EXPECT_EQ(err ? err.message() : "", c.want);
    EXPECT_EQ(mem->calls.size(), c.deletes);
    if (!err) {
      EXPECT_TRUE(mem->values.empty());
    }
  }
}

TEST(RevokeCertTest, RevokesWithEveryIssuerInTurn) {
  Config cfg;
  auto mem = std::make_shared<MemStorage>();
  cfg.Storage = mem;
  auto first = std::make_shared<RevokingIssuer>("first");
  auto second = std::make_shared<RevokingIssuer>("second");
  cfg.Issuers = std::vector<std::shared_ptr<Issuer>>{first, second};
  StoreSite(*mem, "first", "a.example");

  // Only the first holds the certificate: it is revoked and its files go,
  // then the second's missing certificate fails the call.
  Error err = RevokeCert(cfg, BackgroundContext(), "a.example", 4, false);
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.Is(fs::kNotExist)) << err;
  ASSERT_EQ(first->revoked.size(), 1u);
  EXPECT_EQ(first->reasons[0], 4);
  EXPECT_EQ(first->revoked[0].SANs, std::vector<std::string>{"a.example"});
  EXPECT_TRUE(mem->values.empty());
  EXPECT_TRUE(second->revoked.empty());

  StoreSite(*mem, "first", "b.example");
  StoreSite(*mem, "second", "b.example");
  ASSERT_FALSE(RevokeCert(cfg, BackgroundContext(), "b.example", 0, true));
  EXPECT_EQ(second->revoked.size(), 1u);
  EXPECT_TRUE(mem->values.empty());

  StoreSite(*mem, "first", "c.example");
  first->fail = Errorf("already revoked");
  EXPECT_EQ(RevokeCert(cfg, BackgroundContext(), "c.example", 1, false).message(),
            "issuer 0 (first): already revoked");
  EXPECT_EQ(mem->values.size(), 3u);
  first->fail = Error();

  mem->fail_delete = [](std::string_view key) { return key.ends_with(".json"); };
  EXPECT_EQ(RevokeCert(cfg, BackgroundContext(), "c.example", 1, false).message(),
            "certificate revoked, but unable to fully clean up assets from issuer first: deleting metadata file: "
            "delete refused: certificates/first/c.example/c.example.json");
}

TEST(RevokeCertTest, AnIssuerThatCannotRevokeFailsFirst) {
  Config cfg;
  auto mem = std::make_shared<MemStorage>();
  cfg.Storage = mem;
  auto plain = std::make_shared<KeyedIssuer>("plain");
  auto revoking = std::make_shared<RevokingIssuer>("revoking");
  cfg.Issuers = std::vector<std::shared_ptr<Issuer>>{plain, revoking};
  StoreSite(*mem, "plain", "a.example");
  StoreSite(*mem, "revoking", "a.example");
  EXPECT_EQ(RevokeCert(cfg, BackgroundContext(), "a.example", 1, false).message(),
            "issuer 0 (plain) is not a Revoker");
  EXPECT_TRUE(revoking->revoked.empty());
  EXPECT_EQ(mem->values.size(), 6u);
}

}  // namespace
}  // namespace orvak::tolvane
