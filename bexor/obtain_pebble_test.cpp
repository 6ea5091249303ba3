#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bexor/client.h"
#include "bexor/pebble_fixture_test.h"
#include "platform/async/context.h"

namespace orvak::bexor {
namespace {

const async::Context& Ctx() { return async::BackgroundContext(); }

TEST(PebbleTest, AccountRegisters) {
  if (!testing::Pebble::Installed()) GTEST_SKIP() << "pebble is not installed";
  testing::Pebble pebble;
  auto client = pebble.NewClient();
  acme::Account account = testing::RegisterAccount(*client, Ctx());
  EXPECT_EQ(account.Status, "valid");
  EXPECT_THAT(account.Location, ::testing::StartsWith("https://127.0.0.1:"));
}

}  // namespace
}  // namespace orvak::bexor
