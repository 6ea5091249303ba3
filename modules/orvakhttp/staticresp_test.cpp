/*
 * Checks both handlers mostly by decoding a JSON configuration, running ServeHTTP against a
 * recording writer and comparing the status, fields, body and error. TestEnd takes the place of
 * the next handler, so its calls show whether the chain went on. One test sends raw requests
 * through a real server for what only the wire shows, and others feed directive text through the
 * tokenizer into UnmarshalOrvakfile. Handlers run unprovisioned unless a test calls Provision, so
 * by default they take the path that reads the configuration per request.
 */
#include "modules/orvakhttp/staticresp.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/http/harness_test.h"

namespace orvak::modules::orvakhttp {
namespace {

using testing::FakeWriter;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using testing::NewRequest;
using testing::RunTask;
using testing::TestEnd;
using testing::Trail;
namespace orvakfile = orvakconfig::orvakfile;

// Uses EXPECT because a fatal gtest assertion cannot stand in a function that returns a value.
// After a bad configuration the test goes on with whatever was decoded, so look at the first
// failure.
template <class M>
M Decode(std::string_view raw) {
  M m;
  orvak::Error err = m.DecodeModuleJSON(raw);
  EXPECT_FALSE(err) << raw << ": " << err;
  return m;
}

// A request with the placeholders test.name = world and test.code = 201.
http::Request PlaceholderRequest() {
  // The values go into the request's own replacer, the one the handlers look up. No server fills
  // http.request.uri here, so it is set by hand for the StaticError message.
  http::Request r = NewRequest("/x");
  auto repl = ReplacerOf(r);
  repl->Set("test.name", "world");
  repl->Set("test.code", "201");
  repl->Set("http.request.uri", "/x?y=1");
  return r;
}

// The type is judged on the body as sent: {"a":1} and the padded [1, 2] parse, {not json} does
// not, and [] is too short to be tried. The lower-case content-type entry shows that names are
// made canonical before the check for a type.
TEST(StaticResponse, ContentTypeFollowsTheBodyUnlessConfigured) {
  struct Case {
    std::string config;
    std::string body;
    std::string content_type;  // "" when none is sent
  } cases[] = {
      {R"({"body":"{\"a\":1}"})", R"({"a":1})", "application/json"},
      {R"({"body":"  [1, 2]\n"})", "  [1, 2]\n", "application/json"},
      {R"({"body":"{not json}"})", "{not json}", "text/plain; charset=utf-8"},
      {R"({"body":"[]"})", "[]", "text/plain; charset=utf-8"},
      {R"({"body":"plain"})", "plain", "text/plain; charset=utf-8"},
      {R"({})", "", ""},
      {R"({"body":"{\"a\":1}","headers":{"content-type":["text/html"]}})", R"({"a":1})", "text/html"},
      {R"({"body":"hello {test.name} {unknown.name}"})", "hello world {unknown.name}", "text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    auto h = Decode<StaticResponse>(c.config);
    http::Request r = PlaceholderRequest();
    FakeWriter w;
    TestEnd end;
    ASSERT_FALSE(RunTask(h.ServeHTTP(w, r, end))) << c.config;
    EXPECT_EQ(w.Statuses(), std::vector<int>{200}) << c.config;
    EXPECT_EQ(w.body, c.body) << c.config;
    // Without body and type the handler adds an empty field; Get gives the empty string for it, so
    // this check alone does not prove that the field is there.
    EXPECT_EQ(w.header.Get("Content-Type"), c.content_type) << c.config;
    // An ordinary response ends the chain.
    EXPECT_EQ(end.calls, 0);
  }
}

// Provisioned, a response without placeholders takes its prepared fields;
// what the client gets must not change with that.
TEST(StaticResponse, ProvisionedFieldsMatchTheUnprovisioned) {
  // type_fields counts values because Get cannot show them: {} with no earlier type still has one,
  // the empty mark, and a list of two types has two.
  struct Case {
    std::string config;
    std::string earlier_type;  // set by an earlier handler; "" for none
    std::string content_type;
    size_t type_fields;
  } cases[] = {
      {R"({"body":"hi"})", "", "text/plain; charset=utf-8", 1},
      {R"({"body":"hi"})", "text/html", "text/html", 1},
      {R"({})", "", "", 1},
      {R"({"status_code":"204"})", "text/html", "text/html", 1},
      {R"({"body":"hi","headers":{"Content-Type":["a/b"]}})", "text/html", "a/b", 1},
      {R"({"body":"hi","headers":{"content-type":[]}})", "text/html", "text/plain; charset=utf-8", 1},
      {R"({"headers":{"Content-Type":[]}})", "text/html", "", 1},
      {R"({"body":"hi","headers":{"Content-Type":["a/b"],"content-type":[]}})", "", "text/plain; charset=utf-8", 1},
      {R"({"headers":{"Content-Type":["a/b","c/d"],"X-A":["1"]}})", "", "a/b", 2},
  };
  // The case with both spellings rests on the map's order: Content-Type adds a/b, then
  // content-type with its empty list deletes it, and the body gives text/plain. With an empty list
  // and no body, the earlier text/html is deleted and only the empty mark remains.
  for (const Case& c : cases) {
    for (bool provision : {false, true}) {
      // Provision changes the handler, so each run decodes its own.
      auto h = Decode<StaticResponse>(c.config);
      if (provision) {
        Context ctx;
        ASSERT_FALSE(h.Provision(ctx)) << c.config;
      }
      http::Request r = NewRequest("/x");
      FakeWriter w;
      // Placed on the writer before the call, as an earlier handler would leave it. It survives
      // when no configured field names Content-Type, even if the body would suggest another type.
      if (!c.earlier_type.empty()) w.header.Set("Content-Type", c.earlier_type);
      TestEnd end;
      ASSERT_FALSE(RunTask(h.ServeHTTP(w, r, end))) << c.config;
      EXPECT_EQ(w.header.Get("Content-Type"), c.content_type) << c.config << " provisioned=" << provision;
      EXPECT_EQ(w.header.Values("Content-Type").size(), c.type_fields) << c.config << " provisioned=" << provision;
    }
  }
}

// The name x-{test.name} turns into X-World and must delete the value already there. The unknown
// {nope} becomes an empty value and is not left out, hence two values.
TEST(StaticResponse, HeadersTakePlaceholdersAndReplaceEarlierValues) {
  auto h =
      Decode<StaticResponse>(R"({"headers":{"x-{test.name}":["{test.name}","{nope}"],"Cache-Control":["no-store"]}})");
  http::Request r = PlaceholderRequest();
  FakeWriter w;
  w.header.Add("X-World", "old");
  w.header.Add("Cache-Control", "max-age=60");
  TestEnd end;
  ASSERT_FALSE(RunTask(h.ServeHTTP(w, r, end)));
  EXPECT_THAT(w.header.Values("X-World"), ::testing::ElementsAre("world", ""));
  EXPECT_THAT(w.header.Values("Cache-Control"), ::testing::ElementsAre("no-store"));
}

// A handled error lends its status only if it is itself a HandlerError with a code above zero: 404
// is taken, while code 0 and a wrapped 404 leave the default 200. The configured 302 is applied
// last and wins. It is written as a JSON number and the placeholder as a string; the field takes
// both.
TEST(StaticResponse, StatusFromConfigOrTheErrorBeingHandled) {
  struct Case {
    std::string name;
    std::string config;
    std::optional<orvak::Error> handled;
    int want;
  } cases[] = {
      {"default", R"({})", std::nullopt, 200},
      {"error route", R"({})", orvak::Error(HandlerError({}, 404)), 404},
      {"error without status", R"({})", orvak::Error(HandlerError({}, 0)), 200},
      {"wrapped error", R"({})", Wrapf(HandlerError({}, 404), "w"), 200},
      {"configured wins", R"({"status_code":302})", orvak::Error(HandlerError({}, 404)), 302},
      {"placeholder", R"({"status_code":"{test.code}"})", std::nullopt, 201},
  };
  for (const Case& c : cases) {
    auto h = Decode<StaticResponse>(c.config);
    http::Request r = PlaceholderRequest();
    // ServeHTTP looks for the error under this key; the other cases leave it unset.
    if (c.handled) r.SetValue(std::string(ErrorCtxKey), *c.handled);
    FakeWriter w;
    TestEnd end;
    ASSERT_FALSE(RunTask(h.ServeHTTP(w, r, end))) << c.name;
    EXPECT_EQ(w.Statuses(), std::vector<int>{c.want}) << c.name;
  }
}

// The placeholder becomes world, which is no number, so the request fails with a 500 in place of
// any response.
TEST(StaticResponse, AStatusThatIsNoNumberFailsWithoutWriting) {
  auto h = Decode<StaticResponse>(R"({"status_code":"{test.name}","body":"x","headers":{"X-A":["1"]}})");
  http::Request r = PlaceholderRequest();
  FakeWriter w;
  TestEnd end;
  orvak::Error err = RunTask(h.ServeHTTP(w, r, end));
  const HandlerError* he = AsHandlerError(err);
  ASSERT_NE(he, nullptr) << err;
  EXPECT_EQ(he->StatusCode, 500);
  // The message quotes the text after replacement, not the placeholder.
  EXPECT_THAT(he->Err.message(), HasSubstr("\"world\""));
  // Holds only while the source location is taken where the status helper is called; taken inside
  // the helper, the trace would name that instead.
  EXPECT_THAT(he->Trace, HasSubstr("StaticResponse::ServeHTTP"));
  EXPECT_THAT(w.sent, IsEmpty());
  EXPECT_EQ(w.body, "");
  // The fields are set before the status is parsed, so X-A is on the writer although nothing was
  // sent.
  EXPECT_EQ(w.header.Get("X-A"), "1");
}

// The configured body must not go out with the hints: the 103 is written, then control passes to
// the next handler, which leaves its mark in the trail.
TEST(StaticResponse, EarlyHintsThenTheNextHandler) {
  auto h = Decode<StaticResponse>(R"({"status_code":103,"headers":{"Link":["</a.css>; rel=preload"]},"body":"no"})");
  http::Request r = PlaceholderRequest();
  FakeWriter w;
  TestEnd end;
  ASSERT_FALSE(RunTask(h.ServeHTTP(w, r, end)));
  EXPECT_EQ(w.Statuses(), std::vector<int>{103});
  // Read from the recorded 103, since the hints are of use only if the field goes out with that
  // status.
  EXPECT_EQ(w.sent[0].header.Get("Link"), "</a.css>; rel=preload");
  EXPECT_EQ(w.body, "");
  EXPECT_EQ(Trail(r), std::vector<std::string>{"end"});
}

// Close only adds a header field to a normal response, while abort replaces the response
// altogether.
TEST(StaticResponse, CloseAndAbort) {
  auto closing = Decode<StaticResponse>(R"({"close":true,"body":"bye"})");
  http::Request r = PlaceholderRequest();
  FakeWriter w;
  TestEnd end;
  ASSERT_FALSE(RunTask(closing.ServeHTTP(w, r, end)));
  EXPECT_EQ(w.header.Get("Connection"), "close");

  // A writer of its own keeps the first response out of the checks that nothing was sent.
  auto aborting = Decode<StaticResponse>(R"({"abort":true,"body":"never"})");
  FakeWriter aw;
  orvak::Error err = RunTask(aborting.ServeHTTP(aw, r, end));
  EXPECT_TRUE(err.Is(http::kAbortHandler));
  EXPECT_TRUE(aw.aborted);
  EXPECT_THAT(aw.sent, IsEmpty());
  EXPECT_EQ(aw.body, "");
}

// Through the HTTP/1.1 engine: what a client sees of close and abort, and
// that an empty body goes out without a guessed Content-Type.
TEST(StaticResponse, OnTheWire) {
  // Chooses the configuration by path, so one server covers all cases; /empty keeps the defaults.
  struct Serve final : Handler {
    Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      StaticResponse h;
      if (r.url.path == "/abort") h.abort = true;
      if (r.url.path == "/close") {
        h.close = true;
        h.body = "bye";
      }
      // Awaited here, not handed on as a task, because h lives in this coroutine's frame and must
      // outlast the call.
      co_return co_await h.ServeHTTP(w, r, unhandledHandler());
    }
  };
  http::ServerOptions opts;
  opts.handler = std::make_shared<Serve>();
  http::testing::TestServer server(std::move(opts));

  struct Case {
    std::string path;
    std::string want_head;  // empty: no response at all
    bool closed;            // the server closes the connection after it
  } cases[] = {
      {"/abort", "", true},
      {"/close", "HTTP/1.1 200 OK\r\n", true},
      {"/empty", "HTTP/1.1 200 OK\r\n", false},
  };
  for (const Case& c : cases) {
    // Each case opens its own connection, as /abort and /close end theirs.
    auto conn = http::testing::RawConn::Tcp(server.port());
    ASSERT_TRUE(conn);
    // The request does not ask for a close, and HTTP/1.1 keeps connections open by default, so a
    // close seen below comes from the server's side.
    conn->Send("GET " + c.path + " HTTP/1.1\r\nHost: t\r\n\r\n");
    std::string got;
    // Where a close is expected, reading to the end takes in the body too. For /empty the read
    // stops at the blank line after the header, since waiting for a close would run into the
    // timeout.
    if (c.closed) {
      bool closed = false;
      got = conn->ReadUntilClose(std::chrono::seconds(10), &closed);
      EXPECT_TRUE(closed) << c.path << ": " << got;
    } else {
      got = conn->ReadUntil("\r\n\r\n");
    }
    EXPECT_TRUE(got.starts_with(c.want_head)) << c.path << ": " << got;
    // Any text starts with the empty string, so the check above proves nothing for /abort; this
    // one does.
    if (c.want_head.empty()) {
      EXPECT_EQ(got, "") << c.path;
    }
    if (c.path == "/close") {
      EXPECT_THAT(got, HasSubstr("\r\nConnection: close\r\n"));
      EXPECT_THAT(got, HasSubstr("\r\nContent-Type: text/plain; charset=utf-8\r\n"));
      EXPECT_TRUE(got.ends_with("\r\n\r\nbye"));
    }
    if (c.path == "/empty") {
      // The handler's empty Content-Type is a mark for the engine and must not reach the client.
      EXPECT_THAT(got, ::testing::Not(HasSubstr("Content-Type")));
    }
  }
}

// The status is not held to error codes: {test.code} fails the request with 201. Without a message
// the error still exists and only its text is empty, which is why Err is tested before its
// message.
TEST(StaticError, FailsWithTheStatusAndTheMessage) {
  struct Case {
    std::string config;
    int status;
    std::string message;
  } cases[] = {
      {R"({"error":"gone: {http.request.uri} {unknown.name}","status_code":410})", 410, "gone: /x?y=1 {unknown.name}"},
      {R"({"error":"boom"})", 500, "boom"},
      {R"({"status_code":"{test.code}"})", 201, ""},
  };
  for (const Case& c : cases) {
    auto h = Decode<StaticError>(c.config);
    http::Request r = PlaceholderRequest();
    FakeWriter w;
    TestEnd end;
    orvak::Error err = RunTask(h.ServeHTTP(w, r, end));
    const HandlerError* he = AsHandlerError(err);
    ASSERT_NE(he, nullptr) << c.config;
    EXPECT_EQ(he->StatusCode, c.status);
    ASSERT_TRUE(he->Err);
    EXPECT_EQ(he->Err.message(), c.message);
    EXPECT_EQ(he->ID.size(), 9u);
    // The text stops at the colon, so the line number that follows may change freely.
    EXPECT_THAT(he->Trace, HasSubstr("StaticError::ServeHTTP (staticresp.cpp:"));
    EXPECT_THAT(w.sent, IsEmpty());
    EXPECT_EQ(end.calls, 0);
  }

  // The status helper is shared with StaticResponse, so world fails here in the same way, with 500
  // and not the status that was asked for.
  auto bad = Decode<StaticError>(R"({"status_code":"{test.name}"})");
  http::Request r = PlaceholderRequest();
  FakeWriter w;
  TestEnd end;
  orvak::Error err = RunTask(bad.ServeHTTP(w, r, end));
  const HandlerError* he = AsHandlerError(err);
  ASSERT_NE(he, nullptr);
  EXPECT_EQ(he->StatusCode, 500);
}

// The name Testfile is what the expected errors quote, as in Testfile:2. If the text does not
// tokenize, the failure is recorded and the caller gets a dispenser without tokens.
orvakfile::Dispenser Tokens(std::string_view text) {
  auto tokens = orvakfile::Tokenize(text, "Testfile");
  EXPECT_TRUE(tokens) << tokens.error();
  return orvakfile::Dispenser(tokens ? std::move(*tokens) : std::vector<orvakfile::Token>{});
}

TEST(StaticResponse, OrvakfileForm) {
  struct Case {
    std::string text;
    std::string status, body;
    bool close;
    std::string error;  // a substring of the error, when parsing fails
  } cases[] = {
      {"respond 404", "404", "", false, ""},
      {"respond hello", "", "hello", false, ""},
      {"respond 4040", "", "4040", false, ""},
      {"respond 5", "", "5", false, ""},
      {"respond 000", "", "000", false, ""},
      {"respond \"Not here\" 404", "404", "Not here", false, ""},
      {"respond 200 {\n body hi\n close\n}", "200", "hi", true, ""},
      {"respond", "", "", false, "wrong argument count"},
      {"respond a b c", "", "", false, "wrong argument count"},
      {"respond hi {\n body again\n}", "", "", false, "body already specified, at Testfile:2"},
      {"respond 200 {\n close\n close\n}", "", "", false, "close already specified, at Testfile:3"},
      {"respond 200 {\n body\n}", "", "", false, "wrong argument count"},
      {"respond 200 {\n body a b\n}", "", "", false, "wrong argument count"},
      {"respond 200 {\n bogus\n}", "", "", false, "unrecognized subdirective 'bogus', at Testfile:2"},
  };
  for (const Case& c : cases) {
    StaticResponse h;
    orvakfile::Dispenser d = Tokens(c.text);
    orvak::Error err = h.UnmarshalOrvakfile(d);
    // After a failure only the error is compared, because members read before it may already be
    // set.
    if (!c.error.empty()) {
      EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err;
    // String gives the status as it was written; parsing adds no default, so it is empty when only
    // a body was given.
    EXPECT_EQ(h.status_code.String(), c.status) << c.text;
    EXPECT_EQ(h.body, c.body) << c.text;
    EXPECT_EQ(h.close, c.close) << c.text;
  }
}

// The arguments follow the rules of respond, but the block knows message and not body. In the case
// with x, the argument has already filled the message, so the line in the block counts as a
// repeat.
TEST(StaticError, OrvakfileForm) {
  struct Case {
    std::string text;
    std::string status, message;
    std::string error;
  } cases[] = {
      {"error \"Bad thing\" 503", "503", "Bad thing", ""},
      {"error 500", "500", "", ""},
      {"error oops", "", "oops", ""},
      {"error 403 {\n message \"not you\"\n}", "403", "not you", ""},
      {"error", "", "", "wrong argument count"},
      {"error x {\n message y\n}", "", "", "message already specified, at Testfile:2"},
      {"error 500 {\n message\n}", "", "", "wrong argument count"},
      {"error 500 {\n body x\n}", "", "", "unrecognized subdirective 'body', at Testfile:2"},
  };
  for (const Case& c : cases) {
    StaticError h;
    orvakfile::Dispenser d = Tokens(c.text);
    orvak::Error err = h.UnmarshalOrvakfile(d);
    if (!c.error.empty()) {
      EXPECT_THAT(err.message(), HasSubstr(c.error)) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err;
    EXPECT_EQ(h.status_code.String(), c.status) << c.text;
    EXPECT_EQ(h.error, c.message) << c.text;
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
