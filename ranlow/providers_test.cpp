/*
 * Implements the four provider interfaces over one vector and calls each through a reference to
 * its own interface. Records arrive generic or typed, are flattened with ToRR for storage and
 * comparison, and leave through Parse as typed ones. The steps of the test share one zone and
 * build on each other, so their order matters.
 */
#include "ranlow/providers.h"

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ranlow/names.h"

namespace orvak::ranlow {
namespace {

using namespace std::chrono_literals;

// A zone kept in memory the way a provider keeps one: generic records, with
// typed ones handed back through Parse.
class MemoryZone final : public RecordGetter, public RecordAppender, public RecordSetter, public RecordDeleter {
 public:
  Result<std::vector<Record>> GetRecords(const Context& ctx, std::string_view zone) override {
    // The check comes before any use of the stored records, here and in the other methods, so a
    // refused call leaves the zone as it was.
    if (Error err = Check(ctx, zone)) return Fail(err);
    return Typed(rrs_);
  }
  Result<std::vector<Record>> AppendRecords(const Context& ctx, std::string_view zone,
                                            const std::vector<Record>& records) override {
    if (Error err = Check(ctx, zone)) return Fail(err);
    std::vector<RR> added;
    for (const Record& r : records) added.push_back(r.ToRR());
    rrs_.insert(rrs_.end(), added.begin(), added.end());
    return Typed(added);
  }
  Result<std::vector<Record>> SetRecords(const Context& ctx, std::string_view zone,
                                         const std::vector<Record>& records) override {
    if (Error err = Check(ctx, zone)) return Fail(err);
    std::vector<RR> set;
    for (const Record& r : records) set.push_back(r.ToRR());
    // Old records go when they share both name and type with a given one, whatever their TTL or
    // data. Records of the same name but another type stay.
    std::erase_if(rrs_, [&](const RR& have) {
      return std::any_of(set.begin(), set.end(),
                         [&](const RR& s) { return s.Name == have.Name && s.Type == have.Type; });
    });
    rrs_.insert(rrs_.end(), set.begin(), set.end());
    return Typed(set);
  }
  Result<std::vector<Record>> DeleteRecords(const Context& ctx, std::string_view zone,
                                            const std::vector<Record>& records) override {
    if (Error err = Check(ctx, zone)) return Fail(err);
    std::vector<RR> gone;
    for (const Record& r : records) {
      const RR rr = r.ToRR();
      // Compares whole records, TTL and data included. A record that is not found is left out of
      // the result and is no error.
      if (std::erase(rrs_, rr) > 0) gone.push_back(rr);
    }
    return Typed(gone);
  }

 private:
  static Error Check(const Context& ctx, std::string_view zone) {
    if (ctx.Done()) return ctx.Err();
    if (!zone.ends_with('.')) return Errorf("zone {} is not fully qualified", zone);
    return {};
  }
  // The first record that does not parse fails the whole list.
  static Result<std::vector<Record>> Typed(const std::vector<RR>& rrs) {
    std::vector<Record> out;
    for (const RR& rr : rrs) {
      auto r = rr.Parse();
      if (!r) return Fail(r.error());
      out.push_back(*r);
    }
    return out;
  }
  std::vector<RR> rrs_;
};

TEST(ProvidersTest, GenericAndTypedRecordsMeetThroughTheInterfaces) {
  MemoryZone zone;
  const Context& ctx = async::BackgroundContext();
  RecordAppender& appender = zone;
  const std::string name = RelativeName("_acme-challenge.www.example.com.", "example.com.");

  // One generic and one typed record share the list, since both convert implicitly to Record.
  auto added = appender.AppendRecords(
      ctx, "example.com.",
      {RR{name, 60s, "TXT", "token"}, CNAME{.Name = "www", .TTL = 60s, .Target = "cdn.example.net."}});
  ASSERT_TRUE(added.has_value()) << added.error();
  ASSERT_EQ(added->size(), 2u);
  // The TXT record went in as a plain RR and comes back typed, because the zone returns what Parse
  // made of it.
  ASSERT_NE((*added)[0].As<TXT>(), nullptr);
  EXPECT_EQ((*added)[0].As<TXT>()->Name, "_acme-challenge.www");
  // The extra parentheses keep the macro from splitting its arguments at the commas inside the
  // braces.
  EXPECT_EQ((*added)[1].ToRR(), (RR{"www", 60s, "CNAME", "cdn.example.net."}));

  RecordSetter& setter = zone;
  // Same name and type as the stored "token" record, so this replaces it. The CNAME remains until
  // the delete below.
  ASSERT_TRUE(setter.SetRecords(ctx, "example.com.", {TXT{.Name = name, .TTL = 60s, .Text = "other"}}).has_value());
  RecordDeleter& deleter = zone;
  ASSERT_TRUE(deleter.DeleteRecords(ctx, "example.com.", {(*added)[1]}).has_value());

  RecordGetter& getter = zone;
  auto all = getter.GetRecords(ctx, "example.com.");
  ASSERT_TRUE(all.has_value());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].ToRR(), (RR{"_acme-challenge.www", 60s, "TXT", "other"}));
  // Without its trailing dot the zone is not fully qualified and is refused.
  EXPECT_FALSE(getter.GetRecords(ctx, "example.com").has_value());
}

}  // namespace
}  // namespace orvak::ranlow
