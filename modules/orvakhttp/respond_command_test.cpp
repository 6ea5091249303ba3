/*
 * Builds the respond command's configuration from argument lists and fake standard input, and
 * checks what comes out, together with the small template language that the body goes through.
 * Configuration tests pass their arguments to Respond, which parses the flags and then calls
 * respondConfig. At walks the resulting JSON down to a server, and AnswerOf reduces that server to
 * the four strings a table row states. The template tests skip the command and call
 * executeBodyTemplate with fixed data. Tables of failures compare by substring, so a row pins just
 * the part of the message it names.
 */
#include "modules/orvakhttp/respond_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/json/writer.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::HasSubstr;

// What one server of the configuration answers with.
struct Answer {
  std::string listen;
  std::string status;
  std::string body;
  std::string headers;  // the JSON of the handler's headers, empty for none
};

// Follows the names in `path` down through nested objects and returns a reference into `v`, so `v`
// must outlive the result. A missing name records a test failure and ends the walk with a null
// value, which spares the caller a null pointer.
const json::Value& At(const json::Value& v, std::initializer_list<std::string_view> path) {
  const json::Value* cur = &v;
  for (std::string_view key : path) {
    cur = cur->Find(key);
    if (!cur) ADD_FAILURE() << "no member " << key;
    // Static because a reference to it is returned; an ordinary local would be gone before the
    // caller read it.
    static const json::Value kNull;
    if (!cur) return kNull;
  }
  return *cur;
}

// Looks at the first listen address and the first handler of the first route. The server must have
// those and a status_code; body and headers may be missing and then leave their strings empty, so
// an absent body and an empty one look alike here.
Answer AnswerOf(const json::Value& srv) {
  const json::Value& handler = srv.Find("routes")->array().at(0).Find("handle")->array().at(0);
  Answer a;
  a.listen = srv.Find("listen")->array().at(0).AsString();
  a.status = handler.Find("status_code")->AsString();
  if (const json::Value* b = handler.Find("body")) a.body = b->AsString();
  if (const json::Value* h = handler.Find("headers")) a.headers = json::Encode(*h);
  return a;
}

struct Outcome {
  Result<json::Value> cfg;
  // Set as soon as the configuration code asks for standard input, even when the answer is an
  // error or no text.
  bool stdin_read = false;
};

// Parses `args` as the command's flags and builds its configuration, with
// `piped` (when set) as standard input's text.
Outcome Respond(const std::vector<std::string>& args, std::optional<std::string> piped = std::nullopt,
            Error stdin_err = {}) {
  cli::Command cmd("respond");
  DefineRespondFlags(cmd.Flags());
  Outcome run;
  // A flag error lands in the same result as an error of respondConfig, so a failure row need not
  // say which of the two stages refused the arguments.
  if (Error err = cmd.ParseFlags(args)) {
    run.cfg = Fail(err);
    return run;
  }
  // The raw arguments go in beside the parsed flags because spelling matters to the result: the
  // rows with "-s 500" and "--status 500" come out differently.
  std::vector<std::string> process_args{"orvak", "respond"};
  process_args.insert(process_args.end(), args.begin(), args.end());
  // The lambda writes to `run` by reference, so it may be called only while respondConfig runs,
  // before `run` is returned.
  run.cfg = respondConfig(cmd, process_args, [&]() -> Result<std::optional<std::string>> {
    run.stdin_read = true;
    if (stdin_err) return Fail(stdin_err);
    return piped;
  });
  return run;
}

// The lone argument is sorted by its form and by the flags around it. For example "-s 500 --body x
// 404" answers 404, since the short flag does not stop 404 from being taken as the status, while
// "--status 200 404" answers 200 with the body "404".
TEST(RespondFlags, StatusBodyAndHeaders) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> piped;
    Answer want;
  } cases[] = {
      {{}, std::nullopt, {":0", "200", "", ""}},
      {{"404"}, std::nullopt, {":0", "404", "", ""}},
      {{"hello"}, std::nullopt, {":0", "200", "hello", ""}},
      // Integers outside 100..999 are ignored entirely.
      {{"42"}, std::nullopt, {":0", "200", "", ""}},
      {{"1000"}, std::nullopt, {":0", "200", "", ""}},
      {{"--status", "201"}, std::nullopt, {":0", "201", "", ""}},
      // With the status given by flag, an integer argument is the body.
      {{"--status", "200", "404"}, std::nullopt, {":0", "200", "404", ""}},
      {{"404", "--status", "200"}, std::nullopt, {":0", "200", "404", ""}},
      // Neither the short form nor the "=" form counts as given by flag.
      {{"-s", "500", "--body", "x", "404"}, std::nullopt, {":0", "404", "x", ""}},
      {{"--status=500", "--body", "x", "404"}, std::nullopt, {":0", "404", "x", ""}},
      {{"-s", "500", "word"}, std::nullopt, {":0", "500", "word", ""}},
      {{"--body", "flag", "word"}, std::nullopt, {":0", "200", "flag", ""}},
      // Standard input only when no body is given otherwise.
      {{}, "piped\n", {":0", "200", "piped\n", ""}},
      {{"503"}, "piped", {":0", "503", "piped", ""}},
      {{"-b", "flag"}, "piped", {":0", "200", "flag", ""}},
      {{"word"}, "piped", {":0", "200", "word", ""}},
      {{"-l", "127.0.0.1:8080"}, std::nullopt, {"127.0.0.1:8080", "200", "", ""}},
      // Names canonical and trimmed, values trimmed; commas stay; a later
      // field of the same name replaces an earlier one.
      {{"-H", " x-one :  a, b ", "--header", "Content-Type: text/plain", "-H", "X-ONE: c"},
       std::nullopt,
       {":0", "200", "", R"({"Content-Type":["text/plain"],"X-One":["c"]})"}},
      {{"-H", "X-Url: http://h:1/p"}, std::nullopt, {":0", "200", "", R"({"X-Url":["http://h:1/p"]})"}},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Outcome run = Respond(c.args, c.piped);
    // Stops at a row without a configuration, because the lines after it dereference the result.
    // The four comparisons below are EXPECTs, so one bad row reports all its differing fields.
    ASSERT_TRUE(run.cfg.has_value()) << label << ": " << run.cfg.error();
    const json::Value& servers = At(*run.cfg, {"apps", "http", "servers"});
    // Without a port range there must be exactly one server, and it is named static0.
    ASSERT_EQ(servers.object().size(), 1u) << label;
    Answer got = AnswerOf(At(servers, {"static0"}));
    EXPECT_EQ(got.listen, c.want.listen) << label;
    EXPECT_EQ(got.status, c.want.status) << label;
    EXPECT_EQ(got.body, c.want.body) << label;
    EXPECT_EQ(got.headers, c.want.headers) << label;
  }
}

// The index in a header error counts the header flags from zero: with "A: b" before it, the empty
// "X-Empty" field is header 1. A field with an empty name or an empty value is refused just like
// one without a colon.
TEST(RespondFlags, Failures) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"a", "b"}, "too many unflagged arguments"},
      {{"--status", "201", "--body", "x", "404"}, "unflagged argument \"404\" is overridden by flags"},
      {{"--status", "201", "-b", "x", "word"}, "unflagged argument \"word\" is overridden by flags"},
      {{"-H", "NoColon"}, "header 0: invalid format \"NoColon\" (expecting \"Field: value\")"},
      {{"-H", "A: b", "-H", "X-Empty:  "}, "header 1: invalid format \"X-Empty:  \" (expecting \"Field: value\")"},
      {{"-H", " : v"}, "header 0: invalid format \" : v\" (expecting \"Field: value\")"},
      {{"--body", "{{.Nope}}"}, "can't evaluate field Nope"},
      {{"--body", "x {{.N"}, "template: body:1: unclosed action"},
      {{"--listen", "127.0.0.1:80-x"}, "invalid end port"},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Outcome run = Respond(c.args);
    ASSERT_FALSE(run.cfg.has_value()) << label;
    EXPECT_THAT(run.cfg.error().message(), HasSubstr(c.error)) << label;
  }
  // Standard input's error is the command's.
  Outcome run = Respond({}, std::nullopt, Errorf("read /dev/stdin: broken"));
  ASSERT_FALSE(run.cfg.has_value());
  // Compared whole, unlike the table above: the reader's message must come through with nothing
  // put in front of it.
  EXPECT_EQ(run.cfg.error().message(), "read /dev/stdin: broken");
}

TEST(RespondFlags, OneServerPerPortSeeingItsOwnValues) {
  struct Case {
    std::string listen;
    std::vector<Answer> want;  // static0, static1, ...
  } cases[] = {
      {"127.0.0.1:9000-9002",
       {{"127.0.0.1:9000", "200", "0 9000 127.0.0.1:9000", ""},
        {"127.0.0.1:9001", "200", "1 9001 127.0.0.1:9001", ""},
        {"127.0.0.1:9002", "200", "2 9002 127.0.0.1:9002", ""}}},
      {"[::1]:7000-7001", {{"[::1]:7000", "200", "0 7000 [::1]:7000", ""}, {"[::1]:7001", "200", "1 7001 [::1]:7001", ""}}},
      // A socket path is one server, its listen text exactly as written.
      {"unix//tmp/respond.sock", {{"unix//tmp/respond.sock", "200", "0 0 unix//tmp/respond.sock", ""}}},
  };
  for (const Case& c : cases) {
    Outcome run = Respond({"--listen", c.listen, "--body", "{{.N}} {{.Port}} {{.Address}}"});
    ASSERT_TRUE(run.cfg.has_value()) << c.listen << ": " << run.cfg.error();
    const json::Value& servers = At(*run.cfg, {"apps", "http", "servers"});
    // Checked before the loop: equal counts plus a hit for each staticN name leave no room for an
    // extra server.
    ASSERT_EQ(servers.object().size(), c.want.size()) << c.listen;
    for (size_t i = 0; i < c.want.size(); i++) {
      Answer got = AnswerOf(At(servers, {"static" + std::to_string(i)}));
      EXPECT_EQ(got.listen, c.want[i].listen) << c.listen << " " << i;
      EXPECT_EQ(got.body, c.want[i].body) << c.listen << " " << i;
    }
  }
}

// Compares the complete encoded text, so a member that appears, vanishes or changes fails the test
// even if AnswerOf does not read it. The second row shows what the switches add: an empty "logs"
// object on the server for the access log, and a top-level "logging" section for debug.
TEST(RespondFlags, WholeConfiguration) {
  struct Case {
    std::vector<std::string> args;
    std::string json;  // as encoded: keys sorted
    // The first row has a body argument, so standard input stays unread. The second gives just a
    // status, so it is read; it yields no text, and the handler then has no "body" member at all.
    bool stdin_read;
  } cases[] = {
      {{"-H", "A: 1", "hi {http.request.uri}"},
       R"({"admin":{"config":{"persist":false},"disabled":true},"apps":{"http":{"servers":{"static0":{)"
       R"("automatic_https":{"disable_redirects":true},"idle_timeout":30000000000,"listen":[":0"],)"
       R"("max_header_bytes":10240,"read_header_timeout":10000000000,)"
       R"("routes":[{"handle":[{"body":"hi {http.request.uri}","handler":"static_response",)"
       R"("headers":{"A":["1"]},"status_code":"200"}]}]}}}}})",
       false},
      {{"--access-log", "--debug", "204"},
       R"({"admin":{"config":{"persist":false},"disabled":true},"apps":{"http":{"servers":{"static0":{)"
       R"("automatic_https":{"disable_redirects":true},"idle_timeout":30000000000,"listen":[":0"],"logs":{},)"
       R"("max_header_bytes":10240,"read_header_timeout":10000000000,)"
       R"("routes":[{"handle":[{"handler":"static_response","status_code":"204"}]}]}}}},)"
       R"("logging":{"logs":{"default":{"level":"DEBUG"}}}})",
       true},
  };
  for (const Case& c : cases) {
    std::string label = ::testing::PrintToString(c.args);
    Outcome run = Respond(c.args);
    ASSERT_TRUE(run.cfg.has_value()) << label << ": " << run.cfg.error();
    EXPECT_EQ(json::Encode(*run.cfg), c.json) << label;
    EXPECT_EQ(run.stdin_read, c.stdin_read) << label;
  }
}

// A dash inside the braces eats the white space on its side, line breaks and tabs included: "a {{-
// .N -}} b" gives "a3b". Single braces are plain text, which lets a placeholder such as
// {http.request.uri} pass through to the configuration unchanged.
TEST(RespondBodyTemplate, Evaluation) {
  // The three values differ from one another, so a mixed-up field shows in the output.
  const respondTemplateData data{.N = 3, .Port = 8080, .Address = "localhost:8080"};
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain {placeholder} stays", "plain {placeholder} stays"},
      {"n={{.N}} port={{ .Port }} addr={{.Address}}", "n=3 port=8080 addr=localhost:8080"},
      {"a {{- .N -}} b", "a3b"},
      {"a\n\t{{- .N}} b", "a3 b"},
      {"x{{/* note */}}y", "xy"},
      {"x {{- /* note */ -}}\n y", "xy"},
      {"{{.N}}{{.N}}", "33"},
      {"}} alone", "}} alone"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = executeBodyTemplate(c.text, data);
    ASSERT_TRUE(got.has_value()) << c.text << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.text;
  }
}

TEST(RespondBodyTemplate, ErrorsNameTheTemplateAndLine) {
  // Default values are enough, since no row gets as far as producing output.
  const respondTemplateData data{};
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"{{.N", "template: body:1: unclosed action"},
      {"a\nb\n{{.Missing}}", "template: body:3: executing \"body\" at <.Missing>: can't evaluate field Missing"},
      {"{{ }}", "template: body:1: missing value for command"},
      {"{{len .}}", "template: body:1: unsupported action"},
      {"a {{-3}} b", "template: body:1: unsupported action"},  // "-3" is no trim marker
      {"{{/* open }}", "template: body:1: unclosed comment"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = executeBodyTemplate(c.text, data);
    ASSERT_FALSE(got.has_value()) << c.text;
    EXPECT_THAT(got.error().message(), HasSubstr(c.error)) << c.text;
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
