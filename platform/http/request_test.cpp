/*
 * Exercises RequestContext as a store of values looked up by key and exact type. The first test
 * covers lookups, misses and replacement on one context. The second changes a copy and a With
 * result, then checks that neither change reaches the source. The last follows a borrowed value's
 * lifetime through a copied context.
 */
#include "platform/http/request.h"

#include <array>
#include <memory>
#include <string>

#include <gtest/gtest.h>

namespace orvak::http {
namespace {

// Too big to be kept inline.
struct Big {
  std::array<char, 100> bytes{};
  std::string name;
};

TEST(RequestContextTest, ValuesByKeyAndType) {
  RequestContext ctx;
  int target = 7;
  auto shared = std::make_shared<std::string>("shared");
  ctx.Set("pointer", &target);
  ctx.Set("shared", shared);
  ctx.Set("text", std::string(40, 'x'));
  ctx.Set("big", Big{{}, "big"});
  ctx.SetStatic("static", 5);

  // Get yields a pointer to the stored value, so a stored int* is read through an int**; null
  // means no match.
  ASSERT_NE(ctx.Get<int*>("pointer"), nullptr);
  EXPECT_EQ(*ctx.Get<int*>("pointer"), &target);
  ASSERT_NE(ctx.Get<std::shared_ptr<std::string>>("shared"), nullptr);
  EXPECT_EQ(ctx.Get<std::shared_ptr<std::string>>("shared")->get(), shared.get());
  EXPECT_EQ(*ctx.Get<std::string>("text"), std::string(40, 'x'));
  EXPECT_EQ(ctx.Get<Big>("big")->name, "big");
  EXPECT_EQ(*ctx.Get<int>("static"), 5);

  // Absent keys, other types and keys that differ only in length find nothing.
  EXPECT_EQ(ctx.Get<int>("absent"), nullptr);
  // No numeric conversion takes place: an int stored under this key is not found as long.
  EXPECT_EQ(ctx.Get<long>("static"), nullptr);
  EXPECT_EQ(ctx.Get<std::string>("tex"), nullptr);
  EXPECT_FALSE(ctx.Has("absent"));

  // A second value under a key replaces the first, whatever its type.
  ctx.Set("static", std::string("now text"));
  EXPECT_EQ(ctx.Get<int>("static"), nullptr);
  EXPECT_EQ(*ctx.Get<std::string>("static"), "now text");
}

TEST(RequestContextTest, CopiesAreIndependent) {
  // Past the inline entries too, with keys whose text goes away.
  for (int count : {3, 8, 20}) {
    RequestContext ctx;
    for (int i = 0; i < count; ++i) {
      std::string key = "key" + std::to_string(i);
      ctx.Set(key, i);
    }
    RequestContext copy = ctx;
    RequestContext with = ctx.With("key0", -1);
    // The smallest count is 3, so key1 is already present and this replaces a value, while "added"
    // makes the copy one entry longer.
    copy.Set("key1", -2);
    copy.Set("added", 1);
    for (int i = 0; i < count; ++i) {
      const std::string key = "key" + std::to_string(i);
      ASSERT_NE(ctx.Get<int>(key), nullptr) << count << " " << key;
      EXPECT_EQ(*ctx.Get<int>(key), i) << count << " " << key;
      // With count 3, ctx reads 0, 1, 2, `with` reads -1, 1, 2 and copy reads 0, -2, 2.
      EXPECT_EQ(*with.Get<int>(key), i == 0 ? -1 : i) << count << " " << key;
      EXPECT_EQ(*copy.Get<int>(key), i == 1 ? -2 : i) << count << " " << key;
    }
    EXPECT_EQ(ctx.Get<int>("added"), nullptr) << count;
    ctx = copy;
    EXPECT_EQ(*ctx.Get<int>("added"), 1) << count;
  }
}

TEST(RequestContextTest, BorrowedValueKeepsItsOwner) {
  struct State {
    std::string text = "state";
  };
  auto owner = std::make_shared<State>();
  std::weak_ptr<State> watch = owner;
  {
    RequestContext ctx;
    ctx.SetStaticBorrowed("state", &owner->text, owner);
    // Drops the test's own strong reference; the weak `watch` does not count, so only the contexts
    // now keep State alive.
    owner.reset();
    RequestContext copy = ctx;
    ASSERT_NE(copy.Get<std::string>("state"), nullptr);
    EXPECT_EQ(*copy.Get<std::string>("state"), "state");
    EXPECT_FALSE(watch.expired());
  }
  // Both contexts are gone here, so neither may still hold a reference to the owner.
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace orvak::http
