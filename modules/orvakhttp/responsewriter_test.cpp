/*
 * Exercises the recorder, the wrapper and the response matcher against in-memory fakes, with
 * RunTask driving each coroutine to its result. The recorder tests look at both ends: what the
 * fake client has received, and what the recorder reports through its buffer, size and status. The
 * matcher tests load conditions from JSON and evaluate them, then parse the configuration-language
 * form and compare its JSON. The last test provisions response handlers with working, unknown and
 * absent routes.
 */
#include "modules/orvakhttp/responsewriter.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "modules/orvakhttp/handler_test_util.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/http/body.h"

namespace orvak::modules::orvakhttp {
namespace {

using ::testing::ElementsAre;
using testing::FakeConn;
using testing::FakeWriter;
using ::testing::IsEmpty;
using testing::RunTask;

// A decision that holds back exactly one status and lets others stream. The status is captured by
// value, so the function can outlive this call.
ShouldBufferFunc BufferStatus(int status) {
  return [status](int s, const http::Header&) { return s == status; };
}

TEST(ResponseRecorder, BuffersWhatTheDecisionHoldsBackUntilWriteResponse) {
  FakeWriter client;
  std::string buf;
  responseRecorder rec(client, &buf, BufferStatus(200));
  EXPECT_TRUE(rec.Buffered());  // undecided counts as buffered
  ASSERT_FALSE(RunTask(rec.Write("hello")));
  // Write implied a 200, which the decision holds back, so the client has seen neither status nor
  // body although the recorder already reports both.
  EXPECT_THAT(client.sent, IsEmpty());
  EXPECT_EQ(client.body, "");
  EXPECT_TRUE(rec.Buffered());
  EXPECT_EQ(rec.Size(), 5);
  EXPECT_EQ(rec.Status(), 200);
  EXPECT_EQ(buf, "hello");

  // A second status after the final one changes nothing.
  rec.WriteHeader(500);
  EXPECT_EQ(rec.Status(), 200);

  // Releases the remembered status and the five held bytes, and leaves the caller's string empty.
  ASSERT_FALSE(RunTask(rec.WriteResponse()));
  EXPECT_EQ(client.Statuses(), std::vector<int>{200});
  EXPECT_EQ(client.body, "hello");
  EXPECT_EQ(buf, "");
}

// The decision function says stream for 103 and buffer for 200, so this also checks that the
// choice made for an informational status does not stick to the final one.
TEST(ResponseRecorder, InformationalStatusesGoOutAtOnce) {
  FakeWriter client;
  std::string buf;
  responseRecorder rec(client, &buf, BufferStatus(200));
  // Set before the status, because the fields go out together with the 103.
  rec.Header().Set("Link", "</style.css>; rel=preload");
  rec.WriteHeader(103);
  EXPECT_EQ(client.Statuses(), std::vector<int>{103});
  EXPECT_EQ(client.sent[0].header.Get("Link"), "</style.css>; rel=preload");
  ASSERT_FALSE(RunTask(rec.Write("body")));
  // Still just the 103: the 200 implied by Write is recorded but held until WriteResponse.
  EXPECT_EQ(client.Statuses(), std::vector<int>{103});
  ASSERT_FALSE(RunTask(rec.WriteResponse()));
  EXPECT_EQ(client.Statuses(), (std::vector<int>{103, 200}));
  EXPECT_EQ(client.body, "body");
}

// Three ways to reach streaming. In the third the function looks for text/html while the response
// says text/plain, so it answers false.
TEST(ResponseRecorder, StreamsWithoutDecisionOrWhenTheDecisionSaysSo) {
  struct Case {
    std::string name;
    ShouldBufferFunc decide;
  } cases[] = {
      {"no decision function", nullptr},
      {"decision for another status", BufferStatus(404)},
      {"decision reads the header fields",
       [](int, const http::Header& h) { return h.Get("Content-Type") == "text/html"; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWriter client;
    std::string buf;
    responseRecorder rec(client, &buf, c.decide);
    // Must come before WriteHeader, which is when the decision function reads the fields.
    rec.Header().Set("Content-Type", "text/plain");
    rec.WriteHeader(201);
    // The 201 is final and already sent, so this call must leave both the recorded status and the
    // client untouched.
    rec.WriteHeader(500);
    ASSERT_FALSE(RunTask(rec.Write("abc")));
    EXPECT_FALSE(rec.Buffered());
    EXPECT_EQ(rec.Status(), 201);
    EXPECT_EQ(rec.Size(), 3);
    EXPECT_EQ(client.Statuses(), std::vector<int>{201});
    EXPECT_EQ(client.body, "abc");
    // A streamed body bypasses the buffer even though one was supplied.
    EXPECT_EQ(buf, "");
    ASSERT_FALSE(RunTask(rec.WriteResponse()));  // nothing more to send
    EXPECT_EQ(client.Statuses(), std::vector<int>{201});
    EXPECT_EQ(client.body, "abc");
  }
}

// The decision buffers whatever comes, so WriteResponse itself has to choose 200, send it, and
// then find no body to write.
TEST(ResponseRecorder, WriteResponseWithoutStatusSendsAnEmpty200) {
  FakeWriter client;
  std::string buf;
  responseRecorder rec(client, &buf, [](int, const http::Header&) { return true; });
  ASSERT_FALSE(RunTask(rec.WriteResponse()));
  EXPECT_EQ(client.Statuses(), std::vector<int>{200});
  EXPECT_EQ(client.body, "");
  EXPECT_EQ(rec.Status(), 200);
}

// Holding a flush back counts as success, because the data is waiting by design; a client that
// cannot flush is an error that the caller gets to see.
TEST(ResponseRecorder, FlushOnlyWhenStreaming) {
  struct Case {
    std::string name;
    ShouldBufferFunc decide;
    bool writer_flushes;
    int flushes;
    bool not_supported;
  } cases[] = {
      {"buffering", [](int, const http::Header&) { return true; }, true, 0, false},
      {"streaming", nullptr, true, 1, false},
      {"streaming to a writer that cannot flush", nullptr, false, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWriter client;
    client.can_flush = c.writer_flushes;
    std::string buf;
    responseRecorder rec(client, &buf, c.decide);
    // The status comes first because an undecided recorder counts as buffering and would swallow
    // the flush in the streaming rows too.
    rec.WriteHeader(200);
    orvak::Error err = RunTask(rec.Flush());
    EXPECT_EQ(err.Is(http::kNotSupported), c.not_supported) << err;
    // Together with the check above this demands either the one expected kind of error or none at
    // all.
    EXPECT_EQ(bool(err), c.not_supported);
    EXPECT_EQ(client.flushes, c.flushes);
    // The one row with a decision function is the buffering row, whose status must still be held;
    // in the others it has gone out.
    EXPECT_EQ(client.sent.size(), c.decide ? 0u : 1u);
  }
}

TEST(ResponseRecorder, ATakenOverConnectionKeepsCounting) {
  FakeWriter client;
  auto conn = std::make_unique<FakeConn>("after");
  // Ownership passes to the client and later to the hijacked result, so this pointer is how the
  // test still sees what was written. It is valid as long as `h` lives.
  FakeConn* raw = conn.get();
  client.hijack_conn = std::move(conn);
  client.hijack_buffered = "0123456789";
  // Without a decision function everything streams, so no buffer is needed.
  responseRecorder rec(client, nullptr, nullptr);
  auto read = std::make_shared<ByteCounter>(0);
  // Attached before the take-over, which passes the counter on to the connection it hands out.
  rec.setReadSize(read);
  rec.WriteHeader(101);

  Result<http::Hijacked> h = RunTask(rec.Hijack());
  ASSERT_TRUE(h) << h.error();
  EXPECT_EQ(read->load(), 10);  // the bytes the engine had read ahead
  EXPECT_EQ(h->buffered, "0123456789");

  char buf[16];
  Result<size_t> n = RunTask(h->conn->ReadSome(buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "after");
  // The 10 bytes read ahead plus the 5 of "after".
  EXPECT_EQ(read->load(), 15);
  // Taken as a baseline, so the check below measures just what goes through the connection.
  const int64_t before = rec.Size();
  ASSERT_FALSE(RunTask(h->conn->Write("pong!")));
  // The recorder did not see this write itself; its size grows through the counter it shares with
  // the connection.
  EXPECT_EQ(rec.Size(), before + 5);
  EXPECT_EQ(raw->written, "pong!");

  // A writer that cannot be taken over says so.
  FakeWriter plain;
  responseRecorder other(plain, nullptr, nullptr);
  Result<http::Hijacked> none = RunTask(other.Hijack());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(http::kNotSupported));
}

TEST(ResponseWriterWrapper, PushAndReadFrom) {
  FakeWriter client;
  ResponseWriterWrapper wrapper(client);
  // The fake client has no push, and the wrapper must report that as its own error kind.
  EXPECT_TRUE(wrapper.Push("/style.css", {}).Is(kNotImplemented));
  EXPECT_EQ(orvak::Error::Of(kNotImplemented).message(), "method not implemented");

  auto body = http::StringBody("copied bytes");
  // No status is set first: the wrapper copies straight into Write and, unlike the recorder, keeps
  // no status of its own. The 12 is the length of "copied bytes".
  Result<int64_t> n = RunTask(wrapper.ReadFrom(*body));
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 12);
  EXPECT_EQ(client.body, "copied bytes");

  // The recorder counts what it copies, into the buffer while buffering.
  FakeWriter held;
  std::string buf;
  responseRecorder rec(held, &buf, [](int, const http::Header&) { return true; });
  auto src = http::StringBody("12345");
  // The copy implies a 200, which is held back, so the bytes land in the buffer and the client
  // stays untouched.
  ASSERT_TRUE(RunTask(rec.ReadFrom(*src)));
  EXPECT_EQ(buf, "12345");
  EXPECT_EQ(rec.Size(), 5);
  EXPECT_THAT(held.sent, IsEmpty());
}

// The rows around class 4 test both edges: 499 is in, 399 and 500 are out. An empty status list
// matches nothing, whereas a missing one matches 599 as well. A field with an empty value counts
// as present, and "Text/HTML" misses "text/html" because values compare with letter case.
TEST(ResponseMatcher, StatusClassesAndHeaderConditions) {
  struct Case {
    std::string matcher;
    int status;
    // A list of pairs and not a map, so a row can give the same field twice, as the Vary row does.
    std::vector<std::pair<std::string, std::string>> header;
    bool want;
  } cases[] = {
      {R"({"status_code":[4]})", 404, {}, true},
      {R"({"status_code":[4]})", 499, {}, true},
      {R"({"status_code":[4]})", 399, {}, false},
      {R"({"status_code":[4]})", 500, {}, false},
      {R"({"status_code":[404,5]})", 404, {}, true},
      {R"({"status_code":[404,5]})", 503, {}, true},
      {R"({"status_code":[404,5]})", 405, {}, false},
      {R"({"status_code":[]})", 200, {}, false},
      {R"({})", 599, {}, true},
      {R"({"headers":{"X-Gone":null}})", 200, {}, true},
      {R"({"headers":{"X-Gone":null}})", 200, {{"X-Gone", "1"}}, false},
      {R"({"headers":{"X-Present":[]}})", 200, {{"x-present", ""}}, true},
      {R"({"headers":{"X-Present":[]}})", 200, {}, false},
      {R"({"headers":{"Content-Type":["text/*"]}})", 200, {{"Content-Type", "text/html"}}, true},
      {R"({"headers":{"Content-Type":["*json"]}})", 200, {{"Content-Type", "application/json"}}, true},
      {R"({"headers":{"Content-Type":["*plain*"]}})", 200, {{"Content-Type", "text/plain; charset=utf-8"}}, true},
      {R"({"headers":{"Content-Type":["*"]}})", 200, {{"Content-Type", "x"}}, true},
      {R"({"headers":{"Content-Type":["Text/HTML"]}})", 200, {{"Content-Type", "text/html"}}, false},
      {R"({"headers":{"Vary":["Origin"]}})", 200, {{"Vary", "Accept"}, {"Vary", "Origin"}}, true},
      {R"({"status_code":[2],"headers":{"Vary":["Origin"]}})", 500, {{"Vary", "Origin"}}, false},
      {R"({"headers":{"A":["1"],"B":["2"]}})", 200, {{"A", "1"}}, false},
  };
  for (const Case& c : cases) {
    ResponseMatcher m;
    // Going through JSON also checks that null and an empty list stay distinct when loaded, since
    // one means absent and the other present.
    ASSERT_FALSE(json::Unmarshal(c.matcher, m)) << c.matcher;
    http::Header h;
    // Add keeps earlier values of the same field; replacing them would lose "Accept" in the Vary
    // row.
    for (const auto& [k, v] : c.header) h.Add(k, v);
    EXPECT_EQ(m.Match(c.status, h), c.want) << c.matcher << " status " << c.status;
  }
}

// The block row shows lines accumulating: two status lines fill one list, and two spellings of
// Content-Type share one entry with two patterns. Classes are stored as their first digit, so "2xx
// 404" becomes [2,404].
TEST(ResponseMatcher, OrvakfileForm) {
  namespace orvakfile = orvakconfig::orvakfile;
  struct Case {
    std::string text;
    std::string want_json;  // the matcher encoded, on success
    std::string error;      // a substring of the error, on failure
  } cases[] = {
      {"@m status 2xx 404", R"({"status_code":[2,404]})", ""},
      {"@m {\n status 404\n status 5xx\n header Content-Type text/*\n header content-type *json\n header !X-Gone\n}",
       R"({"status_code":[404,5],"headers":{"Content-Type":["text/*","*json"],"X-Gone":null}})", ""},
      {"@m status 5XX", "", "bad status value '5XX': parsing \"5XX\": invalid syntax, at Testfile:1"},
      {"@m status", "", "wrong argument count"},
      {"@m bogus", "", "unrecognized response matcher bogus, at Testfile:1"},
      {"@m header Foo a b", "", "malformed header matcher: expected field"},
      {"@m header Foo", "", "malformed header matcher: expected both field and value"},
      {"@m header !", "", "malformed header matcher: must have field name following ! character"},
      {"@m header !X v", "", "malformed header matcher: null matching headers cannot have a field value"},
  };
  for (const Case& c : cases) {
    auto tokens = orvakfile::Tokenize(c.text, "Testfile");
    ASSERT_TRUE(tokens) << tokens.error();
    orvakfile::Dispenser d(std::move(*tokens));
    std::map<std::string, ResponseMatcher> matchers;
    orvak::Error err = ParseNamedResponseMatcher(d, matchers);
    // A failed definition must also leave the map empty, with no half-built matcher under the
    // name.
    if (!c.error.empty()) {
      EXPECT_THAT(err.message(), ::testing::HasSubstr(c.error)) << c.text;
      EXPECT_TRUE(matchers.empty()) << c.text;
      continue;
    }
    ASSERT_FALSE(err) << c.text << ": " << err;
    ASSERT_EQ(matchers.count("@m"), 1u) << c.text;
    EXPECT_EQ(*json::Marshal(matchers["@m"]), c.want_json) << c.text;
  }

  auto tokens = orvakfile::Tokenize("@m status 200", "Testfile");
  ASSERT_TRUE(tokens);
  orvakfile::Dispenser d(std::move(*tokens));
  // The name is taken before parsing starts, so the definition is refused although its text is
  // valid.
  std::map<std::string, ResponseMatcher> defined{{"@m", ResponseMatcher{}}};
  EXPECT_THAT(ParseNamedResponseMatcher(d, defined).message(),
              ::testing::HasSubstr("matcher is defined more than once: @m"));
}

// Unmarshalling accepts a handler name it does not know; the name is looked up when the routes are
// provisioned. The broken case therefore loads without error and fails one step later, with the
// index of the route in its message.
TEST(ResponseHandler, ProvisionsItsRoutesOnly) {
  testing::RegisterTestModules();
  ResponseHandler with_routes;
  ASSERT_FALSE(json::Unmarshal(
      R"({"match":{"status_code":[5]},"status_code":503,"routes":[{"handle":[{"handler":"test_step"}]}]})",
      with_routes));
  // The JSON holds the number 503, and the field gives it back as text. The same field takes a
  // placeholder string in the last case.
  EXPECT_EQ(with_routes.status_code.String(), "503");
  Context ctx;
  ASSERT_FALSE(with_routes.Provision(ctx));
  ASSERT_TRUE(with_routes.routes);
  // The handler list is checked after Provision, which is the step that loads the modules.
  EXPECT_EQ((*with_routes.routes)[0].Handlers.size(), 1u);

  ResponseHandler broken;
  ASSERT_FALSE(json::Unmarshal(R"({"routes":[{"handle":[{"handler":"no_such_handler"}]}]})", broken));
  EXPECT_THAT(broken.Provision(ctx).message(), ::testing::StartsWith("route 0: loading handler modules: "));

  ResponseHandler bare;
  ASSERT_FALSE(json::Unmarshal(R"({"status_code":"{http.vars.s}"})", bare));
  // With no routes there is nothing to prepare, and provisioning must not create an empty list
  // either.
  EXPECT_FALSE(bare.Provision(ctx));
  EXPECT_FALSE(bare.routes);
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
