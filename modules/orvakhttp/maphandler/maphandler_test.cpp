/*
 * Tests the map handler from its JSON configuration to the text that a reader of the placeholders
 * gets. The lookup tests decode a Handler, provision and validate it, then let Lookup serve a
 * request and expand the names through that request's replacer. The error test runs the same two
 * steps and compares the first message that comes out.
 */
#include "modules/orvakhttp/maphandler/maphandler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/replacer.h"

namespace orvak::modules::orvakhttp::maphandler {
namespace {

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not fit a function
// that returns a Handler.
Handler Decoded(std::string_view json) {
  Handler h;
  orvak::Error err = h.DecodeModuleJSON(json);
  EXPECT_FALSE(err) << err;
  return h;
}

// The destinations' values after the handler ran for a request of `path`.
std::vector<std::string> Lookup(Handler& h, std::string_view path, const std::vector<std::string>& names) {
  // Each call makes a new request, so no provider from an earlier case is left in the replacer.
  // The cases below rely on the method being POST.
  testing::FakeWriter w;
  http::Request r = testing::NewRequest(path);
  r.method = "POST";
  addHTTPVarsToReplacer(*ReplacerOf(r), r, &w);
  testing::TestEnd end;
  EXPECT_FALSE(testing::RunTask(h.ServeHTTP(w, r, end)));
  std::vector<std::string> out;
  // A known name without a value and an unknown name both come back as "<empty>".
  for (const std::string& n : names) out.push_back(ReplacerOf(r)->ReplaceAll("{" + n + "}", "<empty>"));
  return out;
}

TEST(MapHandlerTest, Lookups) {
  Handler h = Decoded(R"({
    "source": "{http.request.uri.path}",
    "destinations": ["{first}", "{second}"],
    "mappings": [
      {"input": "/a", "outputs": ["x", "ax"]},
      {"input": "/skip", "outputs": [null, "only-second"]},
      {"input_regexp": "^/docs/(?P<page>.*)$", "outputs": ["$1", "${page}-$$"]},
      {"input": "/method", "outputs": ["{http.request.method}", 1.5]},
      {"input_regexp": "^/re-method", "outputs": ["{http.request.method}", true]},
      {"input_regexp": "skip", "outputs": ["late", null]}
    ],
    "defaults": ["z", "{http.request.method}-default"]
  })");
  Context ctx;
  ASSERT_FALSE(h.Provision(ctx));
  ASSERT_FALSE(h.Validate());

  struct Case {
    std::string path;
    std::vector<std::string> want;
  };
  // For "/docs/intro" the group page holds "intro", so "$1" gives "intro" and "${page}-$$" gives
  // "intro-$", as "$$" stands for one dollar sign. "/other" fits no mapping and takes the
  // defaults, whose placeholder is expanded.
  const std::vector<Case> cases = {
      {"/a", {"x", "ax"}},
      {"/docs/intro", {"intro", "intro-$"}},
      {"/other", {"z", "POST-default"}},
      // The null output passes the first destination on to a later
      // mapping; the second takes this one's output.
      {"/skip", {"late", "only-second"}},
      {"/method", {"POST", "1.5"}},
      // Outputs of a regular expression are not expanded.
      {"/re-method", {"{http.request.method}", "true"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Lookup(h, c.path, {"first", "second"}), c.want) << c.path;
}

TEST(MapHandlerTest, NoDefaultReadsEmptyAndOthersPassThrough) {
  Handler h = Decoded(R"({"source": "{http.request.uri.path}", "destinations": ["{out}"],
                          "mappings": [{"input": "/a", "outputs": ["x"]}]})");
  Context ctx;
  ASSERT_FALSE(h.Provision(ctx));
  ASSERT_FALSE(h.Validate());
  // No mapping fits "/b" and there are no defaults, so "out" is a known name without a value. The
  // path placeholder shows that names outside the destinations still reach the other providers.
  EXPECT_EQ(Lookup(h, "/b", {"out", "http.request.uri.path", "nope"}),
            (std::vector<std::string>{"<empty>", "/b", "<empty>"}));
}

TEST(MapHandlerTest, SourceNamingItsOwnDestinationEnds) {
  Handler h = Decoded(R"({"source": "{loop}", "destinations": ["{loop}"], "defaults": ["d{loop}"]})");
  Context ctx;
  ASSERT_FALSE(h.Provision(ctx));
  ASSERT_FALSE(h.Validate());
  // Each nested lookup puts one "d" in front of the next one's result until the depth limit
  // answers with nothing. Only the start is compared, so the test does not depend on the exact
  // limit.
  EXPECT_THAT(Lookup(h, "/", {"loop"}).front(), ::testing::StartsWith("ddd"));
}

TEST(MapHandlerTest, ConfigurationErrors) {
  struct Case {
    std::string json;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"({"destinations": ["out"]})", "destination must be a placeholder and only a placeholder"},
      {R"({"destinations": ["{{out}"]})", "destination must be a placeholder and only a placeholder"},
      {R"({"destinations": ["x{out}"]})", "destination must be a placeholder and only a placeholder"},
      {R"({"destinations": ["{a}"], "mappings": [{"input_regexp": "(", "outputs": [1]}]})",
       "compiling regexp for mapping 0: "},
      {R"({"destinations": ["{a}", "{b}"], "defaults": ["1"]})", "2 destinations != 1 defaults"},
      {R"({"destinations": ["{a}"], "mappings": [{"input": "a", "input_regexp": "a", "outputs": [1]}]})",
       "mapping 0 has both input and input_regexp fields specified, which is confusing"},
      {R"({"destinations": ["{a}"], "mappings": [{"input": "a", "outputs": [1]}, {"input": "a", "outputs": [2]}]})",
       "mapping 1 has a duplicate input 'a' previously used with mapping 0"},
      {R"({"destinations": ["{a}"], "mappings": [{"outputs": [1]}, {"outputs": [2]}]})",
       "mapping 1 has a duplicate input '' previously used with mapping 0"},
      {R"({"destinations": ["{a}", "{b}"], "mappings": [{"input": "a", "outputs": [1]}]})",
       "mapping 0 has 1 outputs but there are 2 destinations defined"},
  };
  for (const Case& c : cases) {
    Handler h = Decoded(c.json);
    Context ctx;
    orvak::Error err = h.Provision(ctx);
    if (!err) err = h.Validate();
    // Compared by prefix because the pattern error ends with the regular expression library's own
    // text.
    EXPECT_THAT(err.message(), ::testing::StartsWith(c.want)) << c.json;
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::maphandler
