#include "modules/orvaktls/ech.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "core/context.h"
#include "platform/base/base64.h"
#include "platform/dns/knot_testing.h"
#include "tests/dnsprovider/rfc2136.h"
#include "tolvane/filestorage.h"

namespace orvak::modules::orvaktls {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ech-XXXXXX").string();
    path_ = mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The messages logged through it, with their config_id field.
class captureCore final : public LogCore {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& e, const std::vector<LogField>&, const std::vector<LogField>& fields) override {
    std::lock_guard lock(mu_);
    std::string line(e.message);
    for (const LogField& f : fields) {
      if (f.key == "config_id") line += " config_id=" + f.s;
    }
    lines_.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

echConfig sample(std::string name = "example.com") {
  echConfig c;
  c.ConfigID = 7;
  c.KEMID = kKEMX25519HKDFSHA256;
  c.PublicKey = std::string(32, '\x42');
  c.CipherSuites = {{1, 1}, {1, 2}, {1, 3}};
  c.RawPublicName = std::move(name);
  return c;
}

std::string bin(const echConfig& c) {
  auto b = c.MarshalBinary();
  EXPECT_TRUE(b) << b.error();
  return b ? *b : std::string();
}

uint16_t u16At(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

TEST(ECHConfigCodec, AGeneratedConfigHasTheDocumentedLayoutAndRoundTrips) {
  TempDir dir;
  tolvane::FileStorage storage(dir.path());
  ECHEnv env{&async::BackgroundContext(), &storage, Logger()};
  auto c = generateAndStoreECHConfig(env, "example.com");  // 11 bytes
  ASSERT_TRUE(c) << c.error();
  const std::string& b = c->configBin;
  ASSERT_EQ(b.size(), 70u);
  EXPECT_EQ(u16At(b, 0), 0xfe0d);
  EXPECT_EQ(u16At(b, 2), 66);
  EXPECT_EQ(static_cast<uint8_t>(b[4]), c->ConfigID);
  EXPECT_EQ(u16At(b, 5), 0x0020);
  EXPECT_EQ(u16At(b, 7), 32);
  EXPECT_EQ(b.substr(9, 32), c->PublicKey);
  EXPECT_EQ(u16At(b, 41), 12);
  EXPECT_EQ(u16At(b, 43), 1);
  EXPECT_EQ(u16At(b, 45), 1);
  EXPECT_EQ(u16At(b, 47), 1);
  EXPECT_EQ(u16At(b, 49), 2);
  EXPECT_EQ(u16At(b, 51), 1);
  EXPECT_EQ(u16At(b, 53), 3);
  EXPECT_EQ(static_cast<uint8_t>(b[55]), 27);
  EXPECT_EQ(static_cast<uint8_t>(b[56]), 11);
  EXPECT_EQ(b.substr(57, 11), "example.com");
  EXPECT_EQ(u16At(b, 68), 0);
  EXPECT_EQ(c->privKeyBin.size(), 32u);

  echConfig back;
  back.privKeyBin = "kept";
  ASSERT_FALSE(back.UnmarshalBinary(b));
  EXPECT_EQ(back.privKeyBin, "kept");
  EXPECT_EQ(back.RawPublicName, "example.com");
  EXPECT_EQ(back.MaxNameLength, 27);
  EXPECT_EQ(bin(back), b);
}

TEST(ECHConfigCodec, MaximumNameLengthIsComputedAndCapped) {
  for (auto [len, want] : std::vector<std::pair<size_t, int>>{{1, 17}, {239, 255}, {240, 255}, {255, 255}}) {
    const std::string b = bin(sample(std::string(len, 'a')));
    EXPECT_EQ(static_cast<uint8_t>(b[55]), want) << len;
    EXPECT_EQ(b.size(), 59 + len);
  }
  // A read value that differs is not written back.
  std::string b = bin(sample());
  b[55] = 3;
  echConfig c;
  ASSERT_FALSE(c.UnmarshalBinary(b));
  EXPECT_EQ(c.MaxNameLength, 3);
  EXPECT_EQ(static_cast<uint8_t>(bin(c)[55]), 27);
}

TEST(ECHConfigCodec, PublicNameMustBeOneTo255Bytes) {
  for (size_t len : {0, 256}) {
    auto b = sample(std::string(len, 'a')).MarshalBinary();
    ASSERT_FALSE(b);
    EXPECT_EQ(b.error().message(), fmt::format("public name length ({}) must be in the range 1-255", len));
  }
}

TEST(ECHConfigCodec, MalformedInputIsRejectedWithItsReason) {
  const std::string good = bin(sample());
  auto with = [&](size_t at, std::string bytes) {
    std::string b = good;
    b.replace(at, bytes.size(), bytes);
    return b;
  };
  // A suites length of 6 with the body length kept consistent.
  std::string sixSuites = good;
  sixSuites[42] = 6;
  // KEM 0x0022 with an otherwise well-formed body.
  std::string p256 = good.substr(0, 7) + std::string("\x00\x41", 2) + "\x04" + std::string(64, '\x01') + good.substr(41);
  p256[5] = 0;
  p256[6] = 0x10;
  p256[2] = static_cast<char>((p256.size() - 4) >> 8);
  p256[3] = static_cast<char>((p256.size() - 4) & 0xff);
  std::string shortKey = good.substr(0, 7) + std::string("\x00\x1f", 2) + good.substr(9, 31) + good.substr(41);
  shortKey[3] = static_cast<char>(shortKey.size() - 4);
  std::string trailingInBody = good + "x";
  trailingInBody[3] = static_cast<char>(trailingInBody.size() - 4);
  struct Case {
    std::string name, input, error;
  } cases[] = {
      {"empty", "", "invalid length"},
      {"one byte", "\xfe", "invalid length"},
      {"version only", good.substr(0, 2), "invalid length"},
      {"other version", with(0, "\xfe\x0e"), "supported version must be 65037: got 65038"},
      {"extra byte", good + "x", "invalid length"},
      {"truncated", good.substr(0, good.size() - 1), "invalid length"},
      {"suites length 6", sixSuites, "invalid length"},
      {"unknown KEM", with(5, std::string("\x00\x22", 2)), "invalid KEM ID: 34"},
      {"short key", shortKey, "parsing public_key: invalid public key length 31 for KEM 32"},
      {"P-256 key off the curve", p256, "parsing public_key: public key is not a point of P-256"},
      {"KDF 4", with(43, std::string("\x00\x04", 2)), "invalid KDF ID: 4"},
      {"AEAD 0xffff", with(45, "\xff\xff"), "invalid AEAD ID: 65535"},
      {"bytes left in the body", trailingInBody, "invalid length"},
  };
  for (const Case& tc : cases) {
    echConfig c;
    Error err = c.UnmarshalBinary(tc.input);
    ASSERT_TRUE(err) << tc.name;
    EXPECT_EQ(err.message(), tc.error) << tc.name;
    EXPECT_TRUE(c.RawPublicName.empty()) << tc.name << ": a failed read changed the config";
  }
  // An empty public name and unknown extensions are accepted on reading.
  std::string noName = good.substr(0, 56) + std::string("\x00\x00\x02\xab\xcd", 5);
  noName[3] = static_cast<char>(noName.size() - 4);
  echConfig c;
  ASSERT_FALSE(c.UnmarshalBinary(noName));
  EXPECT_EQ(c.RawPublicName, "");
  EXPECT_EQ(c.RawExtensions, "\xab\xcd");
}

TEST(ECHConfigCodec, ListsCarryOneLengthOverTheirConfigs) {
  EXPECT_EQ(*echConfigList{}.MarshalBinary(), std::string("\x00\x00", 2));
  echConfig a = sample("a.example"), b = sample("b.example");
  auto list = echConfigList{{&a, &b}}.MarshalBinary();
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, std::string("\x00\x88", 2) + bin(a) + bin(b));
  echConfig bad = sample("");
  auto failed = echConfigList{{&a, &bad}}.MarshalBinary();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message(), HasSubstr("public name length (0)"));
}

// Every configuration ID is taken.
class FullStorage final : public tolvane::Storage {
 public:
  int exists_calls = 0;
  Error Delete(const tolvane::Context&, std::string_view) override { return {}; }
  bool Exists(const tolvane::Context&, std::string_view) override {
    ++exists_calls;
    return true;
  }
  Result<std::vector<std::string>> List(const tolvane::Context&, std::string_view, bool) override { return {}; }
  Result<std::string> Load(const tolvane::Context&, std::string_view) override { return Fail(Errorf("none")); }
  Error Lock(const tolvane::Context&, std::string_view) override { return {}; }
  Result<tolvane::KeyInfo> Stat(const tolvane::Context&, std::string_view) override { return Fail(Errorf("none")); }
  Error Store(const tolvane::Context&, std::string_view, std::string_view) override { return {}; }
  Error Unlock(const tolvane::Context&, std::string_view) override { return {}; }
};

TEST(ECHConfigID, TheSearchGivesUpAfter256DrawsOrWhenCancelled) {
  FullStorage storage;
  async::SeededRandom random(1);
  ECHEnv env{&async::BackgroundContext(), &storage, Logger()};
  env.random = &random;
  auto id = newECHConfigID(env);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "depleted attempts to find an available config_id");
  EXPECT_LE(storage.exists_calls, 256);
  EXPECT_GT(storage.exists_calls, 100);  // repeated draws are spent without a look-up

  async::CancelContext cancelled;
  cancelled.Cancel();
  env.ctx = &cancelled;
  storage.exists_calls = 0;
  id = newECHConfigID(env);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "context canceled");
  EXPECT_EQ(storage.exists_calls, 0);

  auto gen = generateAndStoreECHConfig(env, "example.com");
  ASSERT_FALSE(gen);
  EXPECT_EQ(gen.error().message(), "generating unique config ID: context canceled");
}

class ECHStorageTest : public ::testing::Test {
 protected:
  std::string file(uint8_t id, std::string_view name) const {
    return dir_.path() + "/ech/configs/" + std::to_string(id) + "/" + std::string(name);
  }
  std::string read(const std::string& path) const {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }

  TempDir dir_;
  tolvane::FileStorage storage_{dir_.path()};
  std::shared_ptr<captureCore> logs_ = std::make_shared<captureCore>();
  async::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + 90min + 5ns};
  ECHEnv env_ = [this] {
    ECHEnv e{&async::BackgroundContext(), &storage_, Logger(logs_)};
    e.clock = &clock_;
    return e;
  }();
};

TEST_F(ECHStorageTest, GenerationStoresKeyConfigAndMetadataPrivately) {
  auto c = generateAndStoreECHConfig(env_, "example.com");
  ASSERT_TRUE(c) << c.error();
  for (std::string_view name : {"key.bin", "config.bin", "meta.json"}) {
    struct stat st {};
    ASSERT_EQ(stat(file(c->ConfigID, name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  EXPECT_EQ(read(file(c->ConfigID, "key.bin")), c->privKeyBin);
  EXPECT_EQ(read(file(c->ConfigID, "config.bin")), c->configBin);
  EXPECT_EQ(read(file(c->ConfigID, "meta.json")), R"({"created":"2026-03-01T01:30:00.000000005Z","publications":null})");
  EXPECT_EQ(echMetaKey(c->ConfigID), "ech/configs/" + std::to_string(c->ConfigID) + "/meta.json");

  auto back = loadECHConfig(env_, std::to_string(c->ConfigID));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->configBin, c->configBin);
  EXPECT_EQ(back->privKeyBin, c->privKeyBin);
  EXPECT_EQ(back->meta.created, c->meta.created);
  EXPECT_FALSE(back->meta.publications);
  // Nothing secret reaches the log.
  for (const std::string& line : logs_->lines()) EXPECT_EQ(line.find(c->privKeyBin), std::string::npos);
}

TEST_F(ECHStorageTest, MetadataRoundTripsReplacementAndPublications) {
  echConfigMeta m;
  m.created = clock_.Now();
  m.replaced = clock_.Now() + 1s;
  m.publications = publicationHistory{{"dns.providers.x", {{"a.example", clock_.Now() + 2s}}}};
  const std::string text = m.MarshalJSON();
  EXPECT_EQ(text,
            R"({"created":"2026-03-01T01:30:00.000000005Z","replaced":"2026-03-01T01:30:01.000000005Z",)"
            R"("publications":{"dns.providers.x":{"a.example":"2026-03-01T01:30:02.000000005Z"}}})");
  echConfigMeta back;
  ASSERT_FALSE(back.UnmarshalJSON(text));
  EXPECT_EQ(back.replaced, m.replaced);
  EXPECT_EQ(back.publications, m.publications);
  EXPECT_TRUE(back.UnmarshalJSON(R"({"created":"yesterday"})"));
}

TEST_F(ECHStorageTest, UnusableFoldersAreRemovedWithAWarning) {
  auto damaged = generateAndStoreECHConfig(env_, "damaged.example");
  auto noMeta = generateAndStoreECHConfig(env_, "nometa.example");
  auto badMeta = generateAndStoreECHConfig(env_, "badmeta.example");
  ASSERT_TRUE(damaged && noMeta && badMeta);
  ASSERT_FALSE(storage_.Store(*env_.ctx, "ech/configs/" + std::to_string(damaged->ConfigID) + "/config.bin", "junk"));
  ASSERT_FALSE(storage_.Delete(*env_.ctx, echMetaKey(noMeta->ConfigID)));
  ASSERT_FALSE(storage_.Store(*env_.ctx, echMetaKey(badMeta->ConfigID), "{"));
  ASSERT_FALSE(storage_.Store(*env_.ctx, "ech/configs/stray", "not a folder"));

  struct Case {
    std::string folder;
    bool loaded;
    std::string warning;
  } cases[] = {
      {std::to_string(damaged->ConfigID), false, "could not load ECH config; deleted its config folder"},
      {std::to_string(noMeta->ConfigID), true, "ECH config metadata file missing; will recreate at next publication"},
      {std::to_string(badMeta->ConfigID), false, "could not JSON-decode ECH metadata; deleted its config folder"},
      {"stray", false, "could not load ECH private key; deleting its config folder"},
  };
  for (const Case& tc : cases) {
    auto c = loadECHConfig(env_, tc.folder);
    ASSERT_TRUE(c) << tc.folder << ": " << c.error();
    EXPECT_EQ(!c->configBin.empty(), tc.loaded) << tc.folder;
    EXPECT_EQ(storage_.Exists(*env_.ctx, "ech/configs/" + tc.folder), tc.loaded) << tc.folder;
    EXPECT_EQ(logs_->lines().back(), tc.warning + " config_id=" + tc.folder);
    if (tc.loaded) {
      EXPECT_TRUE(c->meta.empty());
    }
  }
}

TEST_F(ECHStorageTest, ProvisioningGeneratesOnceAndAfterwardsLoads) {
  ECH ech;
  ech.configs_json = {{"  Example.COM "}, {"example.com"}};
  auto names = ech.Provision(env_);
  ASSERT_TRUE(names) << names.error();
  EXPECT_THAT(*names, ElementsAre("example.com"));
  ASSERT_EQ(ech.configs["example.com"].size(), 1u);
  const echConfig first = ech.configs["example.com"][0];
  auto served = ech.ServedKeys();
  ASSERT_EQ(served.size(), 1u);
  EXPECT_EQ(served[0].Config, first.configBin);
  EXPECT_EQ(served[0].PrivateKey, first.privKeyBin);
  EXPECT_TRUE(served[0].SendAsRetry);
  EXPECT_TRUE(tolvane::OwnLockNames().empty());

  // A restart within the rotation interval generates nothing.
  clock_.Advance(29 * 24h);
  ECH again;
  again.configs_json = {{"example.com"}};
  names = again.Provision(env_);
  ASSERT_TRUE(names) << names.error();
  EXPECT_THAT(*names, ElementsAre("example.com"));
  ASSERT_EQ(again.configs["example.com"].size(), 1u);
  EXPECT_EQ(again.configs["example.com"][0].configBin, first.configBin);
  EXPECT_EQ(again.ServedKeys().size(), 1u);
}

// Config ID -> whether it is sent as retry, from the served key list.
std::map<int, bool> servedByID(const ECH& ech) {
  std::map<int, bool> out;
  for (const ECHServedKey& k : ech.ServedKeys()) out[static_cast<uint8_t>(k.Config.at(4))] = k.SendAsRetry;
  return out;
}

TEST_F(ECHStorageTest, RotationReplacesAt30DaysAndDeletesAt90) {
  ECH ech;
  ech.configs_json = {{"example.com"}};
  ASSERT_TRUE(ech.Provision(env_));
  const int first = ech.configs["example.com"][0].ConfigID;
  auto pass = [&] {
    std::unique_lock lock(ech.configsMu);
    return ech.rotateECHKeys(env_, false);
  };

  clock_.Advance(30 * 24h - 1s);
  ASSERT_FALSE(pass());
  EXPECT_EQ(servedByID(ech), (std::map<int, bool>{{first, true}}));

  clock_.Advance(1s);
  ASSERT_FALSE(pass());
  ASSERT_EQ(ech.configs["example.com"].size(), 2u);
  const int second = ech.configs["example.com"][1].ConfigID;
  EXPECT_EQ(servedByID(ech), (std::map<int, bool>{{first, false}, {second, true}}));
  // The replacement is on disk, so another instance sees it.
  echConfigMeta stored;
  ASSERT_FALSE(stored.UnmarshalJSON(*storage_.Load(*env_.ctx, echMetaKey(first))));
  EXPECT_EQ(stored.replaced, clock_.Now());

  // By day 90 the successor is due in its turn; the first goes only when
  // it is 90 days old.
  clock_.Advance(60 * 24h - 1s);
  ASSERT_FALSE(pass());
  auto served = servedByID(ech);
  ASSERT_EQ(served.size(), 3u);
  EXPECT_FALSE(served.at(first));
  EXPECT_FALSE(served.at(second));
  int third = -1;
  for (auto [id, retry] : served) {
    if (retry) third = id;
  }
  ASSERT_NE(third, -1);

  clock_.Advance(1s);
  ASSERT_FALSE(pass());
  EXPECT_EQ(servedByID(ech), (std::map<int, bool>{{second, false}, {third, true}}));
  EXPECT_FALSE(storage_.Exists(*env_.ctx, "ech/configs/" + std::to_string(first)));
  EXPECT_TRUE(storage_.Exists(*env_.ctx, "ech/configs/" + std::to_string(second)));
  EXPECT_TRUE(tolvane::OwnLockNames().empty());
}

TEST_F(ECHStorageTest, AConfigWithoutMetadataIsDueAtOnce) {
  auto c = generateAndStoreECHConfig(env_, "example.com");
  ASSERT_TRUE(c);
  ASSERT_FALSE(storage_.Delete(*env_.ctx, echMetaKey(c->ConfigID)));
  ECH ech;
  ech.configs_json = {{"example.com"}};
  ASSERT_TRUE(ech.Provision(env_));
  auto& list = ech.configs["example.com"];
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].ConfigID, c->ConfigID);
  EXPECT_NE(list[0].meta.replaced, std::chrono::system_clock::time_point{});

  clock_.Advance(1h);
  std::unique_lock lock(ech.configsMu);
  ASSERT_FALSE(ech.rotateECHKeys(env_, false));
  ASSERT_EQ(ech.configs["example.com"].size(), 1u);
  EXPECT_NE(ech.configs["example.com"][0].ConfigID, c->ConfigID);
}

// Fails for the domains in `failing`; records every call.
class fakePublisher final : public ECHPublisher {
 public:
  explicit fakePublisher(std::string key, std::set<std::string> failing = {}, bool whole = false)
      : key_(std::move(key)), failing_(std::move(failing)), whole_(whole) {}
  Error PublishECHConfigList(const async::Context&, const std::vector<std::string>& domains,
                             std::string_view list) override {
    calls.push_back({std::set<std::string>(domains.begin(), domains.end()), std::string(list)});
    if (whole_) return Errorf("publisher down");
    PublishECHConfigListErrors errs;
    for (const std::string& d : domains) {
      if (failing_.contains(d)) errs.errors[d] = Errorf("refused");
    }
    return errs.errors.empty() ? Error() : errs.ToError();
  }
  std::string PublisherKey() const override { return key_; }

  struct Call {
    std::set<std::string> domains;
    std::string list;
  };
  std::vector<Call> calls;

 private:
  std::string key_;
  std::set<std::string> failing_;
  bool whole_;
};

TEST(PublishECHConfigListErrors, TextJoinsDomainsAndErrors) {
  PublishECHConfigListErrors one;
  one.errors["a.example"] = Errorf("boom");
  EXPECT_EQ(one.ToError().message(), "a.example: boom");
  PublishECHConfigListErrors two = one;
  two.errors["b.example"] = Errorf("bang");
  EXPECT_EQ(two.ToError().message(), "a.example: boom; b.example: bang");
  Error wrapped = Wrapf(two.ToError(), "outer: {}", two.ToError());
  ASSERT_TRUE(wrapped.As<PublishECHConfigListErrors>());
  EXPECT_EQ(wrapped.As<PublishECHConfigListErrors>()->errors.size(), 2u);
}

class ECHPublishTest : public ECHStorageTest {
 protected:
  void SetUp() override {
    ech_.configs_json = {{"a.example"}, {"b.example"}};
    ASSERT_TRUE(ech_.Provision(env_));
  }
  Error run(std::vector<ECHPublication>& pubs, std::vector<std::string> defaults = {}) {
    return ech_.publishECHConfigs(env_, {&pubs, std::move(defaults)});
  }
  publicationHistory storedHistory(const std::string& name) {
    echConfigMeta m;
    EXPECT_FALSE(m.UnmarshalJSON(*storage_.Load(*env_.ctx, echMetaKey(ech_.configs[name][0].ConfigID))));
    return m.publications.value_or(publicationHistory{});
  }
  bool logged(std::string_view message) const {
    for (const std::string& l : logs_->lines()) {
      if (l == message) return true;
    }
    return false;
  }
  ECH ech_;
};

TEST_F(ECHPublishTest, PartialFailuresAreRecordedPerDomainAndRetried) {
  auto pub = std::make_shared<fakePublisher>("fake", std::set<std::string>{"x.example", "y.example"});
  std::vector<ECHPublication> pubs(1);
  pubs[0].domains = {"x.example", "y.example", "z.example", "z.example"};
  pubs[0].loaded = {pub};
  ASSERT_FALSE(run(pubs));
  ASSERT_EQ(pub->calls.size(), 1u);
  EXPECT_EQ(pub->calls[0].domains, (std::set<std::string>{"x.example", "y.example", "z.example"}));
  echConfigList list;
  for (const auto& [name, l] : ech_.configs) {
    for (const echConfig& c : l) list.configs.push_back(&c);
  }
  EXPECT_EQ(pub->calls[0].list, *list.MarshalBinary());
  EXPECT_TRUE(logged("successfully published ECH configuration list for some domains"));
  const publicationHistory want{{"fake", {{"z.example", clock_.Now()}}}};
  EXPECT_EQ(storedHistory("a.example"), want);
  EXPECT_EQ(storedHistory("b.example"), want);

  ASSERT_FALSE(run(pubs));
  ASSERT_EQ(pub->calls.size(), 2u);
  EXPECT_EQ(pub->calls[1].domains, (std::set<std::string>{"x.example", "y.example"}));
  EXPECT_TRUE(logged("all domains failed to publish ECH configuration list (see earlier errors)"));
  EXPECT_EQ(storedHistory("a.example"), want);
}

TEST_F(ECHPublishTest, EachPublisherKeepsItsOwnHistoryAndFailuresRecordNothing) {
  auto one = std::make_shared<fakePublisher>("one");
  auto two = std::make_shared<fakePublisher>("two");
  auto down = std::make_shared<fakePublisher>("down", std::set<std::string>{}, true);
  std::vector<ECHPublication> pubs(1);
  pubs[0].configs = {"b.example"};
  pubs[0].loaded = {one, two, down};
  ASSERT_FALSE(run(pubs, {"d.example"}));
  EXPECT_TRUE(logged("failed publishing ECH configuration list"));
  const auto history = storedHistory("b.example");
  EXPECT_EQ(history.size(), 2u);
  EXPECT_TRUE(history.contains("one") && history.contains("two"));
  EXPECT_TRUE(storedHistory("a.example").empty());
  ASSERT_EQ(one->calls.size(), 1u);
  EXPECT_EQ(one->calls[0].list, *echConfigList{{&ech_.configs["b.example"][0]}}.MarshalBinary());

  // Published already; the failed one is tried again.
  ASSERT_FALSE(run(pubs, {"d.example"}));
  EXPECT_EQ(one->calls.size(), 1u);
  EXPECT_EQ(down->calls.size(), 2u);
}

TEST_F(ECHPublishTest, NothingIsPublishedWithoutConfigsOrPublications) {
  auto pub = std::make_shared<fakePublisher>("fake");
  std::vector<ECHPublication> pubs(1);
  pubs[0].configs = {"unknown.example"};
  pubs[0].loaded = {pub};
  ASSERT_FALSE(run(pubs, {"d.example"}));
  EXPECT_TRUE(pub->calls.empty());
  EXPECT_TRUE(logged(
      "ECH config list already published by publisher for associated domains (or no domains to publish for)"));
  std::vector<ECHPublication> none;
  ASSERT_FALSE(run(none, {"d.example"}));
  EXPECT_TRUE(tolvane::OwnLockNames().empty());
}

TEST_F(ECHStorageTest, TheDNSPublisherWritesTheListIntoHTTPSRecords) {
  tests::dnsprovider::Register();
  dns::testing::KnotServer knot("dnstest.example",
                                "www A 127.0.0.1\nwww HTTPS 1 . alpn=h2,h3\nalias CNAME www\nbare A 127.0.0.2\n");
  ASSERT_TRUE(knot.ready()) << "knotd did not start";
  auto provider = std::make_shared<tests::dnsprovider::RFC2136Provider>();
  ASSERT_FALSE(json::Unmarshal(fmt::format(R"({{"server":"{}","key_name":"{}","key":"{}"}})", knot.Address(),
                                           dns::testing::KnotServer::kKeyName, dns::testing::KnotServer::kSecret),
                               *provider));
  Context ctx;
  ASSERT_FALSE(provider->Provision(ctx));
  auto publisher = std::make_shared<ECHDNSPublisher>();
  ASSERT_FALSE(publisher->useProvider(provider, Logger(logs_)));
  publisher->nameservers = {knot.Address()};
  EXPECT_EQ(publisher->PublisherKey(), "dns.providers.rfc2136");

  ECH ech;
  ech.configs_json = {{"public.example"}};
  ASSERT_TRUE(ech.Provision(env_));
  std::vector<ECHPublication> pubs(1);
  pubs[0].domains = {"www.dnstest.example", "alias.dnstest.example", "bare.dnstest.example",
                     "nothing.dnstest.example"};
  pubs[0].loaded = {publisher};
  ASSERT_FALSE(ech.publishECHConfigs(env_, {&pubs, {}}));

  const std::string ech64 =
      Base64Encode(*echConfigList{{&ech.configs["public.example"][0]}}.MarshalBinary());
  auto records = provider->GetRecords(async::BackgroundContext(), "dnstest.example.");
  ASSERT_TRUE(records) << records.error();
  std::map<std::string, std::string> https;
  for (const ranlow::Record& r : *records) {
    const ranlow::RR rr = r.ToRR();
    if (rr.Type == "HTTPS") {
      https[rr.Name] = rr.Data;
      EXPECT_EQ(rr.TTL, std::chrono::minutes(5)) << rr.Name;
    }
  }
  // The existing record keeps its other parameters; a name with only an
  // address gets a new record; CNAME and absent names are skipped.
  EXPECT_EQ(https, (std::map<std::string, std::string>{{"www", "2 . alpn=h2,h3 ech=" + ech64},
                                                       {"bare", "2 . ech=" + ech64}}));
  // What the server itself answers: the record's data holds the list as
  // the value of key 5 (ech).
  const std::string list = *echConfigList{{&ech.configs["public.example"][0]}}.MarshalBinary();
  auto answer = dns::Query(async::BackgroundContext(), "www.dnstest.example.", 65, {knot.Address()});
  ASSERT_TRUE(answer.response);
  ASSERT_EQ(answer.response->answer.size(), 1u);
  const std::string& rdata = answer.response->answer[0].rdata;
  std::string echParam("\x00\x05", 2);
  echParam += static_cast<char>(list.size() >> 8);
  echParam += static_cast<char>(list.size() & 0xff);
  EXPECT_NE(rdata.find(echParam + list), std::string::npos);
  EXPECT_EQ(rdata.substr(0, 3), std::string("\x00\x02\x00", 3));  // priority 2, target "."
  EXPECT_EQ(answer.response->answer[0].ttl, 300u);

  bool cnameWarned = false, absentWarned = false;
  for (const std::string& l : logs_->lines()) {
    cnameWarned |= l == "domain has CNAME record, so unable to publish ECH data to HTTPS record";
    absentWarned |= l == "domain does not have any existing records, so skipping publication of HTTPS record";
  }
  EXPECT_TRUE(cnameWarned);
  EXPECT_TRUE(absentWarned);
  // Skipped names count as published.
  const auto& meta = ech.configs["public.example"][0].meta;
  ASSERT_TRUE(meta.publications);
  EXPECT_EQ(meta.publications->at("dns.providers.rfc2136").size(), 4u);
}

TEST(ECHMaintenance, PublishesFirstAndStopsForGoodAfterAFailedRotation) {
  auto logs = std::make_shared<captureCore>();
  std::vector<std::string> steps;
  int waits = 0;
  runECHMaintenance(
      Logger(logs),
      [&] {
        steps.push_back("wait");
        return ++waits < 10;
      },
      [&]() -> Error {
        steps.push_back("rotate");
        return waits == 2 ? Errorf("storage refuses writes") : Error();
      },
      [&]() -> Error {
        steps.push_back("publish");
        return steps.size() == 1 ? Errorf("publisher down") : Error();
      });
  EXPECT_THAT(steps, ElementsAre("publish", "wait", "rotate", "publish", "wait", "rotate"));
  EXPECT_THAT(logs->lines(), ElementsAre("publication(s) failed", "rotating ECH configs failed"));

  // Without failures it runs until the wait says stop.
  steps.clear();
  waits = 0;
  runECHMaintenance(
      Logger(logs), [&] { return ++waits < 3; }, [&]() -> Error { steps.push_back("rotate"); return {}; },
      [&]() -> Error { steps.push_back("publish"); return {}; });
  EXPECT_THAT(steps, ElementsAre("publish", "rotate", "publish", "rotate", "publish"));
}

}  // namespace
}  // namespace orvak::modules::orvaktls
