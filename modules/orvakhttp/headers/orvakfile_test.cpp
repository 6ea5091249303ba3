/*
 * Runs directive text through the tokenizer and the registered directive parsers, and compares the
 * resulting routes as JSON text. Parse does the whole trip and returns either one string per
 * config value or a single error string, so good and bad input are checked the same way. The
 * directives are registered on the first call that finds them missing.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "modules/orvakhttp/headers/headers.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/orvakfile/lexer.h"

namespace orvak::modules::orvakhttp::headers {
namespace {

namespace hc = ::orvak::orvakconfig::httporvakfile;

// The handlers (JSON) of the routes that a directive's text gives, or the
// error text.
std::vector<std::string> Parse(const std::string& text) {
  // Parse runs many times in one process, so registration is done only if it has not happened yet.
  if (!hc::IsRegisteredDirective("header")) Register();
  Result<std::vector<orvakconfig::orvakfile::Token>> tokens = orvakconfig::orvakfile::Tokenize(text, "Orvakfile");
  EXPECT_TRUE(tokens) << text;
  auto d = std::make_shared<orvakconfig::orvakfile::Dispenser>(std::move(*tokens));
  hc::Helper h = hc::NewHelper(d);
  // For a text without a space, such as "header", find gives npos and substr returns the whole
  // text.
  const std::string name = text.substr(0, text.find(' '));
  Result<std::vector<hc::ConfigValue>> vals = (*hc::LookupDirective(name))(h);
  if (!vals) return {"error: " + vals.error().message()};
  std::vector<std::string> out;
  for (const hc::ConfigValue& v : *vals) {
    const orvakhttp::Route* route = hc::AsRoute(v);
    if (!route) {
      out.push_back("not a route");
      continue;
    }
    std::string s;
    // The matcher is put in front only when there is one, so the other expectations are plain
    // handler JSON.
    if (!route->match.empty()) s += "match:" + json::Marshal(route->match).value_or("?") + " ";
    for (const json::RawMessage& m : route->handle) s += m.bytes;
    out.push_back(s);
  }
  return out;
}

TEST(HeaderDirectivesTest, Routes) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // The comparison is on exact text, and the keys are expected in alphabetical order, not in the
  // order JsonFields lists them. In the block with X-A and ?X-B, two strings are expected because
  // the "?" line goes to a second handler, whose condition must not affect X-A.
  const std::vector<Case> cases = {
      {"header Strict-Transport-Security max-age=31536000",
       {R"({"handler":"headers","response":{"set":{"Strict-Transport-Security":["max-age=31536000"]}}})"}},
      {"header -Server", {R"({"handler":"headers","response":{"deferred":true,"delete":["Server"]}})"}},
      {"header >Cache-Control no-store",
       {R"({"handler":"headers","response":{"deferred":true,"set":{"Cache-Control":["no-store"]}}})"}},
      {"header X-Trace foo bar",
       {R"({"handler":"headers","response":{"replace":{"X-Trace":[{"replace":"bar","search_regexp":"foo"}]}}})"}},
      {"header >X-Trace foo bar",
       {R"({"handler":"headers","response":{"deferred":true,"replace":{"X-Trace":[{"replace":"bar","search_regexp":"foo"}]}}})"}},
      {"header +Link v x", {R"({"handler":"headers","response":{"add":{"Link":["v"]}}})"}},
      // The colon is no field-name character: the name stays as written.
      {"header x-a: 1", {R"({"handler":"headers","response":{"set":{"x-a:":["1"]}}})"}},
      {"header /p X-A 1",
       {R"(match:[{"path":["/p"]}] {"handler":"headers","response":{"set":{"X-A":["1"]}}})"}},
      {"header {\n\tX-A: 1\n\t?X-B 2\n}",
       {R"({"handler":"headers","response":{"set":{"X-A":["1"]}}})",
        R"({"handler":"headers","response":{"require":{"headers":{"X-B":null}},"set":{"X-B":["2"]}}})"}},
      {"header {\n\t?X-A 1\n\t?X-B 2\n}",
       {R"({"handler":"headers","response":{"require":{"headers":{"X-A":null,"X-B":null}},"set":{"X-A":["1"],"X-B":["2"]}}})"}},
      {"header {\n\tdefer\n}", {R"({"handler":"headers","response":{"deferred":true}})"}},
      {"header {\n\tmatch {\n\t\tstatus 5xx\n\t}\n\tX-A 1\n}",
       {R"({"handler":"headers","response":{"require":{"status_code":[5]},"set":{"X-A":["1"]}}})"}},
      // Tokens after the replacement start a further operation.
      {"header {\n\tX-A 1 r X-B 2\n}",
       {R"({"handler":"headers","response":{"replace":{"X-A":[{"replace":"r","search_regexp":"1"}]},"set":{"X-B":["2"]}}})"}},
      {"header", {}},
      {"header X-A 1 {\n\tX-B 2\n}", {"error: cannot specify headers in both arguments and block, at Orvakfile:2"}},
      {"request_header X-A 1", {R"({"handler":"headers","request":{"set":{"X-A":["1"]}}})"}},
      {"request_header -X-A", {R"({"handler":"headers","request":{"delete":["X-A"]}})"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.text), c.want) << c.text;
}

TEST(HeaderDirectivesTest, RequestHeaderErrors) {
  // Three separate failures: a modifier meant for responses only, a fourth argument, and no field
  // at all.
  for (const std::string text : {"request_header ?X-A 1", "request_header a b c d", "request_header"}) {
    std::vector<std::string> got = Parse(text);
    // Has to hold before got[0] is read, as an empty result would make that access invalid.
    ASSERT_EQ(got.size(), 1u) << text;
    EXPECT_THAT(got[0], ::testing::StartsWith("error: ")) << text;
  }
  // Looks for a substring because Parse puts "error: " in front and the directive's error adds the
  // position. The field is quoted with its "?".
  EXPECT_THAT(Parse("request_header ?X-A 1")[0],
              ::testing::HasSubstr("?X-A: the default header modifier ('?') can only be used on response headers; "
                                   "for conditional manipulation of request headers, use matchers"));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::headers
