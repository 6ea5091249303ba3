#include "modules/orvakhttp/vars.h"

#include <string>

#include <gtest/gtest.h>

namespace orvak::modules::orvakhttp {
namespace {

TEST(Vars, VarMapKeepsOneEntryPerName) {
  // Past the entries kept inside the map too.
  for (int count : {2, 4, 15}) {
    VarMap m;
    for (int i = 0; i < count; ++i) {
      EXPECT_TRUE(m.emplace("v" + std::to_string(i), i).second) << count;
    }
    EXPECT_FALSE(m.emplace("v0", 100).second) << count;
    EXPECT_EQ(m.at("v0"), ReplacerValue(0)) << count;
    EXPECT_FALSE(m.insert_or_assign("v0", 100).second) << count;
    EXPECT_EQ(m.at("v0"), ReplacerValue(100)) << count;
    m["new"] = "text";
    EXPECT_EQ(m.size(), static_cast<size_t>(count) + 1) << count;
    m.erase(m.find("v1"));
    EXPECT_FALSE(m.contains("v1")) << count;
    EXPECT_EQ(m.find("missing"), m.end()) << count;
    for (int i = 2; i < count; ++i) EXPECT_EQ(m.at("v" + std::to_string(i)), ReplacerValue(i)) << count << " " << i;
    EXPECT_EQ(m.at("new"), ReplacerValue("text")) << count;
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
