#include "modules/orvaktls/distributedstek/distributedstek.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "core/orvak.h"
#include "modules/filestorage/filestorage.h"
#include "tolvane/filestorage.h"

namespace orvak::modules::orvaktls::distributedstek {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const auto kStart = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));

// One server instance: its own configuration on the shared storage
// directory, its own service.
struct Instance {
  Instance(const std::filesystem::path& root, STEKClock& clock, async::Random& random, std::string json)
      : cfg(std::make_shared<Config>()) {
    cfg->storage_in_use = std::make_shared<tolvane::FileStorage>(root.string());
    std::tie(ctx, cancel) = NewContextForConfig(Context(), cfg);
    service = std::make_shared<SessionTicketService>();
    EXPECT_FALSE(StrictUnmarshalJSON(json, *service));
    service->clock = &clock;
    service->random = &random;
  }
  ~Instance() {
    service->stop();
    service.reset();
    cancel(Error());
  }
  Error Provision() { return service->provision(ctx); }

  std::shared_ptr<Config> cfg;
  Context ctx;
  CancelCauseFunc cancel;
  std::shared_ptr<SessionTicketService> service;
};

struct DistributedSTEKTest : ::testing::Test {
  static void SetUpTestSuite() {
    filestorage::Register();
    Register();
  }
  DistributedSTEKTest() { std::filesystem::create_directories(root); }
  ~DistributedSTEKTest() override { std::filesystem::remove_all(dir); }

  std::filesystem::path record() const { return root / "stek" / "stek.bin"; }
  Result<distributedSTEK> Stored() const {
    std::ifstream in(record(), std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return decodeSTEK(data);
  }
  static STEKs KeysAfter(const SessionTicketService& s, const STEKs& old) {
    for (int i = 0; i < 3000 && s.currentKeys() == old; ++i) std::this_thread::sleep_for(1ms);
    return s.currentKeys();
  }
  void Settle(int waiters) {
    for (int i = 0; i < 3000 && clock.Waiters() < waiters; ++i) std::this_thread::sleep_for(1ms);
  }

  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("distributedstek-test-" + std::to_string(::getpid()));
  std::filesystem::path root = dir / "shared";
  ManualSTEKClock clock{kStart};
  async::SeededRandom random{11};
  const std::string kJSON = R"({"key_source":{"provider":"distributed"},"rotation_interval":"1h","max_keys":3})";
};

TEST_F(DistributedSTEKTest, TheRecordRoundTripsAndABadOneIsTold) {
  distributedSTEK rec;
  rec.Keys = {STEK{1}, STEK{2, 3}};
  rec.LastRotation = kStart;
  rec.NextRotation = kStart + 1h;
  auto back = decodeSTEK(encodeSTEK(rec));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->Keys, rec.Keys);
  EXPECT_EQ(back->LastRotation, rec.LastRotation);
  EXPECT_EQ(back->NextRotation, rec.NextRotation);
  const std::string good = encodeSTEK(rec);
  for (const std::string& bad : {std::string(), std::string("garbage"), good.substr(0, good.size() - 1), good + "x"}) {
    EXPECT_FALSE(decodeSTEK(bad)) << bad.size();
  }
}

TEST_F(DistributedSTEKTest, InstancesSharingStorageServeTheSameKeysAndRotateOncePerInterval) {
  Instance a(root, clock, random, kJSON), b(root, clock, random, kJSON);
  ASSERT_FALSE(a.Provision());
  ASSERT_FALSE(b.Provision());
  const STEKs first = a.service->currentKeys();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(b.service->currentKeys(), first);
  // Secret: only the owner reads it.
  struct stat st {};
  ASSERT_EQ(::stat(record().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto stored = Stored();
  ASSERT_TRUE(stored) << stored.error();
  EXPECT_EQ(stored->Keys, first);
  EXPECT_EQ(stored->NextRotation, kStart + 1h);

  Settle(2);
  clock.Advance(1h + 1s);
  const STEKs second = KeysAfter(*a.service, first);
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[1], first[0]);
  EXPECT_EQ(KeysAfter(*b.service, first), second);  // one rotation, adopted by the other
  stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Keys, second);
  EXPECT_EQ(stored->NextRotation, kStart + 2h + 1s);
}

TEST_F(DistributedSTEKTest, ARecordPastItsRotationIsRotatedByTheFirstInstanceToStart) {
  distributedSTEK old;
  old.Keys = {STEK{9}, STEK{8}, STEK{7}};
  old.LastRotation = kStart - 3h;
  old.NextRotation = kStart - 2h;
  std::filesystem::create_directories(record().parent_path());
  std::ofstream(record(), std::ios::binary) << encodeSTEK(old);

  Instance a(root, clock, random, kJSON);
  ASSERT_FALSE(a.Provision());
  const STEKs keys = a.service->currentKeys();
  ASSERT_EQ(keys.size(), 3u);  // max_keys of the rotating instance
  EXPECT_EQ(keys[1], old.Keys[0]);
  EXPECT_EQ(keys[2], old.Keys[1]);
  auto stored = Stored();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Keys, keys);
  EXPECT_EQ(stored->LastRotation, kStart);
}

TEST_F(DistributedSTEKTest, ACorruptRecordFailsTheStartAndAStorageModuleCanBeNamed) {
  std::filesystem::create_directories(record().parent_path());
  std::ofstream(record(), std::ios::binary) << "not a record";
  Instance a(root, clock, random, kJSON);
  Error err = a.Provision();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("setting STEK module configuration: loading STEK: stored STEK record is corrupt"));

  // Its own storage, not the configuration's.
  const std::filesystem::path other = dir / "other";
  Instance b(root, clock, random,
             R"({"key_source":{"provider":"distributed","storage":{"module":"file_system","root":")" + other.string() +
                 R"("}}})");
  ASSERT_FALSE(b.Provision());
  EXPECT_TRUE(std::filesystem::exists(other / "stek" / "stek.bin"));
}

TEST_F(DistributedSTEKTest, StoppingDoesNotWaitForALockAnotherInstanceHolds) {
  auto a = std::make_unique<Instance>(root, clock, random, kJSON);
  ASSERT_FALSE(a->Provision());
  // Another instance holds the lock past the due rotation.
  tolvane::FileStorage other(root.string());
  ASSERT_FALSE(other.Lock(tolvane::BackgroundContext(), kSTEKLock));
  Settle(1);
  clock.Advance(2h);
  for (int i = 0; i < 3000 && clock.Waiters() > 0; ++i) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // into the wait for the lock
  const auto t0 = std::chrono::steady_clock::now();
  a.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 10s);
  EXPECT_FALSE(other.Unlock(tolvane::BackgroundContext(), kSTEKLock));
}

}  // namespace
}  // namespace orvak::modules::orvaktls::distributedstek
