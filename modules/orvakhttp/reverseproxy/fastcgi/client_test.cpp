/*
 * Drives the FastCGI client over a fake connection and checks both directions: the records it
 * writes for a request, and the response it makes from bytes laid down beforehand. FakeConn holds
 * the application's whole answer from the start, so a request runs to its end with no peer.
 * Afterwards a test decodes conn->written back into records, or looks at the status, header, body
 * and errors of the response. Many tests go through run, which also drains and closes the body;
 * the rest build a client themselves to reach calls or counters that run does not offer.
 */
#include "modules/orvakhttp/reverseproxy/fastcgi/client.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "platform/http/body.h"
#include "modules/orvakhttp/reverseproxy/fastcgi/records_test_util.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {
namespace {

using orvakhttp::testing::FakeConn;
using orvakhttp::testing::RunTask;
using namespace fastcgi::testing;

// What one request leaves behind. conn is shared so that the written bytes can still be decoded
// once the client is gone. body and bodyErr are filled in only when res holds a response, and a
// failed read leaves body empty even if some bytes had come.
struct Exchange {
  std::shared_ptr<FakeConn> conn;
  Result<http::ClientResponse> res;
  std::string body;
  orvak::Error bodyErr;
};

// Runs a GET (or a POST with `body`) against an application that answers
// `input`, reading the whole response body.
Exchange run(std::string input, envVars env, std::shared_ptr<http::Body> body = nullptr, int64_t length = 0,
             Logger logger = Logger(), bool captureStderr = false) {
  Exchange ex;
  ex.conn = std::make_shared<FakeConn>(std::move(input));
  // The client is local to this function, so the body has to be read and closed before the return.
  client c(ex.conn, 1, captureStderr, std::move(logger));
  if (body) {
    ex.res = RunTask(c.Post(env, "POST", "text/plain", body.get(), length));
  } else {
    // The default length of 0 is what makes CONTENT_LENGTH come out as "0" in tests that pass no
    // length.
    ex.res = RunTask(c.Get(env, nullptr, length));
  }
  // A failed head has no body to read. The close at the end of this block matters too: the test of
  // logged standard error looks for its entry right after run returns.
  if (ex.res) {
    Result<std::string> all = RunTask(http::ReadAll(*ex.res->body));
    if (all) {
      ex.body = *all;
    } else {
      // Kept apart from res, because the head was good by then: a test can expect a valid response
      // together with a broken body.
      ex.bodyErr = all.error();
    }
    (void)ex.res->body->Close();
  }
  return ex;
}

// Lengths up to 127 take one byte. From 128 on they take four, highest byte first, with the top
// bit of the first byte set: 200 becomes 80 00 00 c8 and 65536 becomes 80 01 00 00. pairLengthSize
// has to agree with the bytes actually appended.
TEST(RecordTest, PairLengthForms) {
  // The strings are built with explicit sizes because they hold zero bytes, at which a plain
  // literal would end.
  const struct {
    uint32_t n;
    std::string want;
  } cases[] = {
      {0, std::string(1, '\0')},
      {127, "\x7f"},
      {128, std::string("\x80\x00\x00\x80", 4)},
      {200, std::string("\x80\x00\x00\xc8", 4)},
      {65536, std::string("\x80\x01\x00\x00", 4)},
  };
  for (const auto& c : cases) {
    std::string out;
    appendPairLength(out, c.n);
    EXPECT_EQ(out, c.want) << c.n;
    EXPECT_EQ(out.size(), pairLengthSize(c.n)) << c.n;
  }
}

// Pins the smallest complete request. Both streams, params and standard input, are closed by a
// record without content, so even a request with no body sends four records.
TEST(ClientTest, RequestWithoutBodyIsBeginParamsAndEmptyStreams) {
  Exchange ex = run(endRequest(), {{"SCRIPT_NAME", "/index.php"}});
  ASSERT_TRUE(ex.res) << ex.res.error();
  const std::vector<Rec> recs = decodeRecords(ex.conn->written);
  ASSERT_EQ(recs.size(), 4u);
  for (const Rec& r : recs) {
    EXPECT_EQ(r.version, 1);
    // run creates its client with request id 1, and the records have to carry that same id.
    EXPECT_EQ(r.id, 1);
  }
  EXPECT_EQ(recs[0].type, kBeginRequest);
  // Two bytes of role (1, responder), one of flags (0, so the application may close the connection
  // afterwards) and five reserved bytes.
  EXPECT_EQ(recs[0].content, std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(recs[1].type, kParams);
  const auto pairs = decodePairs(recs[1].content);
  // SCRIPT_NAME is the caller's; Get adds the other two. From a map the pairs go out in name
  // order.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"CONTENT_LENGTH", "0"}, {"REQUEST_METHOD", "GET"}, {"SCRIPT_NAME", "/index.php"}};
  EXPECT_EQ(pairs, want);
  EXPECT_EQ(recs[2].type, kParams);
  EXPECT_EQ(recs[2].content, "");
  EXPECT_EQ(recs[3].type, kStdin);
  EXPECT_EQ(recs[3].content, "");

  // An end-request record with no output before it still counts as a response: 200 with no status
  // text, no fields and an empty body.
  EXPECT_EQ(ex.res->status_code, 200);
  EXPECT_EQ(ex.res->status, "");
  EXPECT_TRUE(ex.res->header.Empty());
  EXPECT_EQ(ex.body, "");
}

TEST(ClientTest, PrebuiltRecordsGoOutInOneWrite) {
  // Begin-request, the params and standard input's end: one write, as the
  // same request through the environment's map writes them.
  auto conn = std::make_shared<FakeConn>(endRequest());
  client c(conn, 1, false, Logger());
  recordBuffer records;
  // The id given here must match the client's. Pairs are added first and finish is called last,
  // before the buffer is handed to Request.
  paramsWriter params(*records, 1);
  params.add("SCRIPT_NAME", "/index.php");
  params.add("REQUEST_METHOD", "GET");
  params.add("CONTENT_LENGTH", "0");
  params.finish();
  Result<http::ClientResponse> res = RunTask(c.Request(*records, params, "0", nullptr));
  ASSERT_TRUE(res) << res.error();
  (void)res->body->Close();
  EXPECT_EQ(conn->writes, 1);
  const std::vector<Rec> recs = decodeRecords(conn->written);
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].type, kBeginRequest);
  EXPECT_EQ(recs[0].content, std::string("\x00\x01\x00\x00\x00\x00\x00\x00", 8));
  EXPECT_EQ(recs[1].type, kParams);
  // Here the pairs keep the order in which they were added; nothing sorts them as the map does.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"SCRIPT_NAME", "/index.php"}, {"REQUEST_METHOD", "GET"}, {"CONTENT_LENGTH", "0"}};
  EXPECT_EQ(decodePairs(recs[1].content), want);
  EXPECT_EQ(recs[2].type, kParams);
  EXPECT_EQ(recs[2].content, "");
  EXPECT_EQ(recs[3].type, kStdin);
  EXPECT_EQ(recs[3].content, "");

  // The same request by way of the map, to hold both paths to a single write.
  Exchange same = run(endRequest(), {{"SCRIPT_NAME", "/index.php"}});
  ASSERT_TRUE(same.res) << same.res.error();
  EXPECT_EQ(same.conn->writes, 1);
}

// A stdin record takes at most 65500 bytes, so 65501 splits into 65500 and 1. The largest case is
// 16 * 65500 + 576 = 1048576.
TEST(ClientTest, BodyRecordsAtTheRecordSizeBoundaries) {
  // Body size, the content sizes of the stdin records before the empty one.
  const struct {
    size_t size;
    std::vector<size_t> records;
  } cases[] = {
      {1, {1}},
      {65499, {65499}},
      {65500, {65500}},
      {65501, {65500, 1}},
      {65535, {65500, 35}},
      {65536, {65500, 36}},
      {3 * 65500 + 7, {65500, 65500, 65500, 7}},
      {1 << 20, {65500, 65500, 65500, 65500, 65500, 65500, 65500, 65500, 65500, 65500, 65500, 65500, 65500,
                 65500, 65500, 65500, 576}},
  };
  for (const auto& c : cases) {
    std::string body(c.size, '\0');
    // The alphabet repeats every 26 bytes, which does not divide 65500: the second record starts
    // at 'g', not 'a'. Records sent twice or in the wrong order would therefore change the joined
    // text.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    Exchange ex = run(endRequest(), {}, http::StringBody(body), static_cast<int64_t>(c.size));
    ASSERT_TRUE(ex.res) << c.size << ": " << ex.res.error();
    std::vector<size_t> sizes;
    std::string sent;
    bool sawEnd = false;
    for (const Rec& r : decodeRecords(ex.conn->written)) {
      if (r.type != kStdin) continue;
      // An empty stdin record ends the stream, so neither data nor a second empty record may
      // follow it.
      EXPECT_FALSE(sawEnd) << c.size << ": stdin after its end";
      if (r.content.empty()) {
        sawEnd = true;
        continue;
      }
      sizes.push_back(r.content.size());
      sent += r.content;
    }
    EXPECT_TRUE(sawEnd) << c.size;
    EXPECT_EQ(sizes, c.records) << c.size;
    // Compared inside EXPECT_TRUE so that a mismatch does not print bodies of up to a megabyte.
    EXPECT_TRUE(sent == body) << c.size;
  }
}

TEST(ClientTest, ExactRecordPadding) {
  // 65500 content bytes take 4 of padding, 1 takes 7.
  Exchange ex = run(endRequest(), {}, http::StringBody(std::string(65501, 'x')), 65501);
  ASSERT_TRUE(ex.res) << ex.res.error();
  std::vector<std::pair<size_t, uint8_t>> stdinRecs;
  for (const Rec& r : decodeRecords(ex.conn->written)) {
    if (r.type == kStdin) stdinRecs.emplace_back(r.content.size(), r.padding);
  }
  // Content and padding together reach a multiple of eight: 65500 + 4 = 65504 and 1 + 7 = 8. The
  // empty record needs no padding.
  const std::vector<std::pair<size_t, uint8_t>> want = {{65500, 4}, {1, 7}, {0, 0}};
  EXPECT_EQ(stdinRecs, want);
}

TEST(ClientTest, ParamsSpreadOverRecordsWholePairs) {
  envVars env;
  // These values run from 300 to 699 bytes and add up to 199800, which forces the params over
  // several records.
  for (int i = 0; i < 400; ++i) env[fmt::format("VAR_{:03}", i)] = std::string(300 + i, 'v');
  // Long names and values take the 4-byte length form; a value too long
  // for any record is cut to fit with its name.
  env[std::string(127, 'N')] = "short";
  // Name lengths of 127 and 128 sit on either side of the switch from the one-byte to the
  // four-byte form.
  env[std::string(128, 'M')] = std::string(200, 'm');
  env["HUGE"] = std::string(70000, 'h');
  Exchange ex = run(endRequest(), env);
  ASSERT_TRUE(ex.res) << ex.res.error();
  // run took env by value, so the two variables that Get adds are missing from this copy and must
  // be put in before comparing.
  env["REQUEST_METHOD"] = "GET";
  env["CONTENT_LENGTH"] = "0";

  envVars got;
  int paramRecords = 0;
  for (const Rec& r : decodeRecords(ex.conn->written)) {
    if (r.type != kParams || r.content.empty()) continue;
    ++paramRecords;
    EXPECT_LE(r.content.size(), kMaxWrite);
    // Records are decoded one at a time, so a pair that straddled two of them would not come back
    // whole.
    for (auto& [n, v] : decodePairs(r.content)) got[n] = v;
  }
  EXPECT_GT(paramRecords, 2);
  ASSERT_EQ(got.size(), env.size());
  // Name and value may take 65492 bytes together. The name HUGE uses four, which leaves 65488 of
  // the 70000 bytes.
  EXPECT_EQ(got["HUGE"], std::string(65492 - 4, 'h'));
  // Taken out of both maps, since the cut value can no longer equal the one that was set.
  got.erase("HUGE");
  env.erase("HUGE");
  EXPECT_TRUE(got == env);
}

// A long value can be cut, a name cannot. At 65493 bytes this name is one over what name and value
// may take together, so the request fails instead of going out without the variable.
TEST(ClientTest, NameTooLongForAnyRecordFailsTheRequest) {
  Exchange ex = run(endRequest(), {{std::string(65493, 'N'), "v"}});
  ASSERT_FALSE(ex.res);
  EXPECT_NE(ex.res.error().message().find("does not fit"), std::string::npos) << ex.res.error();
}

// The length has to be plain digits. A negative, absent, half-numeric, empty or signed value is
// refused with 411, and the check comes before the first write.
TEST(ClientTest, ContentLengthMustBeKnown) {
  const struct {
    std::optional<std::string> length;
  } cases[] = {{"-1"}, {std::nullopt}, {"12x"}, {""}, {"+5"}};
  for (const auto& c : cases) {
    auto conn = std::make_shared<FakeConn>(endRequest());
    client cl(conn, 1, false, Logger());
    envVars env{{"SCRIPT_NAME", "/x"}};
    // Set only when the case has a value, so that a missing key is tested apart from an empty one.
    if (c.length) env["CONTENT_LENGTH"] = *c.length;
    Result<http::ClientResponse> res = RunTask(cl.Request(env, nullptr));
    ASSERT_FALSE(res) << c.length.value_or("(absent)");
    const HandlerError* he = AsHandlerError(res.error());
    ASSERT_NE(he, nullptr) << res.error();
    EXPECT_EQ(he->StatusCode, 411);
    EXPECT_EQ(conn->written, "") << "nothing may be sent";
  }
}

TEST(ClientTest, ResponseHeads) {
  // An empty error means that the head must parse. fields names just the fields to look up, so
  // others may be present. The cases show lookups that ignore case, lines ending in a bare LF, a
  // head ended by the end of the stream, and a missing status read as 200. "Transfer-Encoding"
  // must be exactly "chunked": with a capital C the chunk framing is passed through as body text.
  const struct {
    std::string name;
    std::string stdoutText;
    int status;
    std::string statusText;
    std::string error;  // a failed head
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"status with text", "Status: 404 Not Found\r\nContent-Type: text/plain\r\n\r\nmissing", 404, "Not Found", "",
       "missing", {{"Status", "404 Not Found"}, {"Content-Type", "text/plain"}}},
      {"status alone", "Status: 302\r\nlocation: /x\r\n\r\n", 302, "", "", "", {{"Location", "/x"}}},
      {"status not a number", "Status: abc\r\n\r\n", 0, "", "parsing \"abc\": invalid syntax", "", {}},
      {"status out of range", "Status: 42 Odd\r\n\r\n", 0, "", "fcgi: invalid status code 42", "", {}},
      {"no status", "X-Powered-By: PHP\nContent-Length: 2\n\nhi", 200, "", "", "hi", {{"X-Powered-By", "PHP"}}},
      {"head cut short", "Content-Type: text/html\r\nX-A: 1", 200, "", "", "", {{"X-A", "1"}}},
      {"continued value", "X-Long: a\r\n  b\r\n\r\n", 200, "", "", "", {{"X-Long", "a b"}}},
      {"line without colon", "Oops\r\n\r\n", 0, "", "malformed MIME header line: Oops", "", {}},
      {"chunked", "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nX-T: 1\r\n\r\n", 200, "", "",
       "abcde", {}},
      {"Chunked is not chunked", "Transfer-Encoding: Chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n", 200, "", "",
       "3\r\nabc\r\n0\r\n\r\n", {}},
  };
  for (const auto& c : cases) {
    // The whole head and body travel in one stdout record here; the next test takes care of
    // splits.
    Exchange ex = run(encodeRecord(kStdout, c.stdoutText) + endRequest(), {});
    if (!c.error.empty()) {
      ASSERT_FALSE(ex.res) << c.name;
      EXPECT_EQ(ex.res.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(ex.res) << c.name << ": " << ex.res.error();
    EXPECT_EQ(ex.res->status_code, c.status) << c.name;
    EXPECT_EQ(ex.res->status, c.statusText) << c.name;
    EXPECT_EQ(ex.body, c.body) << c.name;
    EXPECT_FALSE(ex.bodyErr) << c.name << ": " << ex.bodyErr;
    for (const auto& [k, v] : c.fields) EXPECT_EQ(ex.res->header.Get(k), v) << c.name << " " << k;
  }
}

TEST(ClientTest, ResponseHeadsOverRecordBoundaries) {
  // The head as the application's records split it: lines, fields and
  // continued values cut anywhere, lines longer than the reader's buffer.
  const std::string longValue(5000, 'v');
  // Continued lines are joined with a single space whatever blanks they begin with: "a", "  b" and
  // "\tc" give "a b c". A trailing CR is dropped even when the stream ends before its LF. The
  // malformed-line message must show the rejoined line, "Broken", not just the piece from the last
  // record.
  const struct {
    std::string name;
    std::vector<std::string> records;
    std::string error;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
  } cases[] = {
      {"a field cut in its name",
       {"Content-Ty", "pe: text/plain\r\nX-A: 1", "\r\n\r\nbody"},
       "",
       "body",
       {{"Content-Type", "text/plain"}, {"X-A", "1"}}},
      {"cut between CR and LF", {"X-A: 1\r", "\nX-B: 2\r", "\n\r", "\nrest"}, "", "rest", {{"X-A", "1"}, {"X-B", "2"}}},
      {"a continued value over records",
       {"X-Long: a\r\n", "  b\r\n\tc", "\r\nX-Next: n\r\n\r\n"},
       "",
       "",
       {{"X-Long", "a b c"}, {"X-Next", "n"}}},
      {"a line longer than the buffer",
       {"X-Big: " + longValue.substr(0, 3000), longValue.substr(3000) + "\r\nX-After: 1\r\n\r\nend"},
       "",
       "end",
       {{"X-Big", longValue}, {"X-After", "1"}}},
      {"a long line continued", {"X-C: a\r\n " + longValue + "\r\n\r\n"}, "", "", {{"X-C", "a " + longValue}}},
      {"the last line cut by the end", {"X-A: 1\r\n", "X-B: 2\r"}, "", "", {{"X-A", "1"}, {"X-B", "2"}}},
      {"a malformed line after a cut", {"X-A: 1\r\nBro", "ken\r\n\r\n"}, "malformed MIME header line: Broken", "", {}},
      {"a continued first line", {" x: 1\r\n\r\n"}, "malformed MIME header initial line:  x: 1", "", {}},
  };
  for (const auto& c : cases) {
    std::string in;
    // One stdout record per string, so the cuts fall exactly where the case puts them.
    for (const std::string& r : c.records) in += encodeRecord(kStdout, r);
    Exchange ex = run(in + endRequest(), {});
    if (!c.error.empty()) {
      ASSERT_FALSE(ex.res) << c.name;
      EXPECT_EQ(ex.res.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(ex.res) << c.name << ": " << ex.res.error();
    EXPECT_EQ(ex.body, c.body) << c.name;
    // The count catches a stray extra field, such as one made from half a line, which the lookups
    // below would miss.
    EXPECT_EQ(ex.res->header.Len(), c.fields.size()) << c.name;
    for (const auto& [k, v] : c.fields) EXPECT_EQ(ex.res->header.Get(k), v) << c.name << " " << k;
  }
}

// The length is taken from the response's own field. An absent or unreadable one gives 0 and does
// not fail the response, although five body bytes follow in all three cases.
TEST(ClientTest, ContentLengthOfTheResponse) {
  const struct {
    std::string field;
    int64_t want;
  } cases[] = {{"Content-Length: 5\r\n", 5}, {"", 0}, {"Content-Length: x\r\n", 0}};
  for (const auto& c : cases) {
    Exchange ex = run(encodeRecord(kStdout, c.field + "\r\nhello") + endRequest(), {});
    ASSERT_TRUE(ex.res) << ex.res.error();
    EXPECT_EQ(ex.res->content_length, c.want) << c.field;
  }
}

TEST(ClientTest, StreamFraming) {
  // Body spread over records with odd padding, empty stdout records and
  // stderr between them; the end-request record stops reading even with
  // bytes after it.
  std::string in = encodeRecord(kStdout, "Content-Type: text/plain\r\n") + encodeRecord(kStdout, "") +
                   encodeRecord(kStderr, "warning one\n") + encodeRecord(kStdout, "\r\nhel", 5) + encodeRecord(99, "lo") +
                   encodeRecord(kStderr, "warning two\n") + encodeRecord(kStdout, std::string(70000 - 65535, 'z')) +
                   endRequest() + encodeRecord(kStdout, "after the end");
  Exchange ex = run(in, {});
  ASSERT_TRUE(ex.res) << ex.res.error();
  // "hel" comes from the padded record and "lo" from the one of type 99, whose content counts as
  // output as well. After them come 70000 - 65535 = 4465 bytes of 'z'. The stderr texts stay out
  // of the body.
  EXPECT_EQ(ex.body, "hello" + std::string(70000 - 65535, 'z'));

  // A clean end of the connection between records ends the stream; one
  // inside a record header is a read error.
  Exchange clean = run(encodeRecord(kStdout, "\r\nbody"), {});
  ASSERT_TRUE(clean.res) << clean.res.error();
  EXPECT_EQ(clean.body, "body");
  // Three of a header's eight bytes arrive. The response head was complete by then, so res holds
  // and the error shows up in the body read.
  Exchange cut = run(encodeRecord(kStdout, "\r\nbody") + std::string("\x01\x06\x00", 3), {});
  ASSERT_TRUE(cut.res) << cut.res.error();
  EXPECT_TRUE(cut.bodyErr.Is(http::kUnexpectedEOF)) << cut.bodyErr;

  // A broken chunked body fails its read; one that stops early is cut.
  for (const auto& [chunked, want] : std::vector<std::pair<std::string, std::string>>{
           {"zz\r\nabc\r\n0\r\n\r\n", "fcgi: malformed chunked encoding"},
           {"3\r\nabcX\r\n0\r\n\r\n", "fcgi: malformed chunked encoding"},
           {"5\r\nab", "unexpected EOF"}}) {
    // The head is valid in all three cases, so the request succeeds and the fault appears while
    // reading: "zz" is no hexadecimal size, "X" stands where the CRLF after the data belongs, and
    // 5 bytes are announced but 2 arrive.
    Exchange ex = run(encodeRecord(kStdout, "Transfer-Encoding: chunked\r\n\r\n" + chunked) + endRequest(), {});
    ASSERT_TRUE(ex.res) << ex.res.error();
    EXPECT_EQ(ex.bodyErr.message(), want) << chunked;
  }

  std::string bad = encodeRecord(kStdout, "\r\n");
  // The first byte of a record is its version, normally 1. The very first header is spoiled, so
  // there is no response at all.
  bad[0] = 0;
  Exchange badVersion = run(bad, {});
  ASSERT_FALSE(badVersion.res);
  EXPECT_EQ(badVersion.res.error().message(), "fcgi: invalid header version");
}

// A log entry copied into owned values, so that it can be examined after the logging call has
// returned.
struct Captured {
  Level level;
  std::string message;
  std::vector<LogField> fields;
};

// Keeps log entries in memory for the test to inspect. It accepts all levels, so a missing entry
// means that nothing was logged, not that it was filtered out. The mutex guards entries during
// Write; the test reads them without it once the run is over.
class CaptureCore final : public LogCore {
 public:
  bool Enabled(Level) const override { return true; }
  void Write(const LogEntry& e, const std::vector<LogField>& context, const std::vector<LogField>& fields) override {
    std::lock_guard lock(mu);
    // Fields attached earlier through With come first, then those of the logging call itself.
    Captured c{e.level, std::string(e.message), context};
    c.fields.insert(c.fields.end(), fields.begin(), fields.end());
    entries.push_back(std::move(c));
  }
  std::mutex mu;
  std::vector<Captured> entries;
};

// Several stderr records have to end up in one entry with their texts joined in order. The level
// follows the response: no status or 302 gives a warning, 404 and 500 an error. With capture off
// nothing is logged, even though a working logger was passed.
TEST(ClientTest, StderrLoggedAtCloseByStatus) {
  const struct {
    std::string status;
    bool capture;
    std::optional<Level> want;
  } cases[] = {
      {"", true, Level::kWarn},
      {"Status: 302\r\n", true, Level::kWarn},
      {"Status: 500 Internal Server Error\r\n", true, Level::kError},
      {"Status: 404\r\n", true, Level::kError},
      {"Status: 500\r\n", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto core = std::make_shared<CaptureCore>();
    // The attached field shows that the client logs through the logger it was given, with its
    // context kept.
    Logger logger = Logger(core).With({String("request_id", "r1")});
    std::string in = encodeRecord(kStdout, c.status + "\r\nok") + encodeRecord(kStderr, "PHP Notice: a\n") +
                     encodeRecord(kStderr, "PHP Notice: b\n") + endRequest();
    Exchange ex = run(in, {}, nullptr, 0, logger, c.capture);
    ASSERT_TRUE(ex.res) << ex.res.error();
    EXPECT_EQ(ex.body, "ok");
    if (!c.want) {
      EXPECT_TRUE(core->entries.empty()) << c.status;
      continue;
    }
    // Must stop the test on a mismatch, because the first entry is accessed right after.
    ASSERT_EQ(core->entries.size(), 1u) << c.status;
    const Captured& e = core->entries[0];
    EXPECT_EQ(e.level, *c.want) << c.status;
    EXPECT_EQ(e.message, "stderr");
    std::map<std::string, std::string> fields;
    for (const LogField& f : e.fields) fields[f.key] = f.s;
    // Indexing a map gives an empty string for a missing key, so an absent field fails the
    // comparison and does not crash.
    EXPECT_EQ(fields["body"], "PHP Notice: a\nPHP Notice: b\n");
    EXPECT_EQ(fields["request_id"], "r1");
  }
}

TEST(ClientTest, MethodVariables) {
  // The method and the length the convenience methods put in place.
  auto sent = [](auto call) {
    auto conn = std::make_shared<FakeConn>(endRequest());
    client c(conn, 1, false, Logger());
    envVars env{{"REQUEST_METHOD", "ORIGINAL"}};
    Result<http::ClientResponse> res = RunTask(call(c, env));
    // EXPECT and not ASSERT: the fatal form returns without a value, which a lambda that returns a
    // map cannot do.
    EXPECT_TRUE(res) << res.error();
    envVars got;
    for (const Rec& r : decodeRecords(conn->written)) {
      if (r.type == kParams) {
        for (auto& [n, v] : decodePairs(r.content)) got[n] = v;
      }
    }
    return got;
  };
  auto body = http::StringBody("a=1");
  envVars head = sent([](client& c, envVars& e) { return c.Head(e); });
  EXPECT_EQ(head["REQUEST_METHOD"], "HEAD");
  EXPECT_EQ(head["CONTENT_LENGTH"], "0");
  envVars options = sent([](client& c, envVars& e) { return c.Options(e); });
  EXPECT_EQ(options["REQUEST_METHOD"], "OPTIONS");
  EXPECT_EQ(options["CONTENT_LENGTH"], "0");
  // Post upper-cases the method, and GET or an empty one becomes POST. The empty content type
  // passed in the loop is replaced by the form type.
  for (const auto& [method, want] : std::vector<std::pair<std::string, std::string>>{
           {"put", "PUT"}, {"get", "POST"}, {"GET", "POST"}, {"", "POST"}, {"PATCH", "PATCH"}}) {
    envVars post = sent([&](client& c, envVars& e) { return c.Post(e, method, "", body.get(), 3); });
    EXPECT_EQ(post["REQUEST_METHOD"], want) << method;
    EXPECT_EQ(post["CONTENT_LENGTH"], "3");
    EXPECT_EQ(post["CONTENT_TYPE"], "application/x-www-form-urlencoded");
  }
  // Given with b first, but the map sorts its keys. The encoded text "a=1+x&a=%26&b=2" has 15
  // bytes: the space turns into a plus and the ampersand is escaped.
  const std::map<std::string, std::vector<std::string>> values = {{"b", {"2"}}, {"a", {"1 x", "&"}}};
  envVars form = sent([&values](client& c, envVars& e) { return c.PostForm(e, values); });
  EXPECT_EQ(form["REQUEST_METHOD"], "POST");
  EXPECT_EQ(form["CONTENT_LENGTH"], std::to_string(std::string("a=1+x&a=%26&b=2").size()));
}

TEST(ClientTest, PostFileBuildsAMultipartForm) {
  const std::string path = ::testing::TempDir() + "fcgi_upload.txt";
  {
    // The inner scope closes the stream, so the bytes are in the file before PostFile opens it.
    std::ofstream f(path, std::ios::binary);
    f << "file bytes";
  }
  auto conn = std::make_shared<FakeConn>(endRequest());
  client c(conn, 1, false, Logger());
  envVars env;
  // PostFile changes env itself; the content type and length it stored there are read back below.
  Result<http::ClientResponse> res = RunTask(c.PostFile(env, {{"k", {"v"}}}, {{"upload", path}}));
  ASSERT_TRUE(res) << res.error();
  std::string stdinBytes;
  for (const Rec& r : decodeRecords(conn->written)) {
    if (r.type == kStdin) stdinBytes += r.content;
  }
  const std::string type = env["CONTENT_TYPE"];
  ASSERT_TRUE(type.starts_with("multipart/form-data; boundary=")) << type;
  // The boundary is not known beforehand, so it is taken from the content type and used to build
  // the expected body.
  const std::string boundary = type.substr(type.find('=') + 1);
  // Plain values come before files, and the file part carries the last element of the path, not
  // the directory.
  EXPECT_EQ(stdinBytes, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"k\"\r\n\r\nv\r\n--" + boundary +
                            "\r\nContent-Disposition: form-data; name=\"upload\"; filename=\"fcgi_upload.txt\"\r\n"
                            "Content-Type: application/octet-stream\r\n\r\nfile bytes\r\n--" + boundary + "--\r\n");
  EXPECT_EQ(env["CONTENT_LENGTH"], std::to_string(stdinBytes.size()));
  std::remove(path.c_str());

  auto none = std::make_shared<FakeConn>(endRequest());
  client c2(none, 1, false, Logger());
  // A file that cannot be opened must fail the call before the first record goes out, since a
  // begun request could not be completed.
  Result<http::ClientResponse> missing = RunTask(c2.PostFile(env, {}, {{"f", "/nonexistent/file"}}));
  EXPECT_FALSE(missing);
  EXPECT_EQ(none->written, "");
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
