/*
 * Checks the text that each `http.*` placeholder gives for a request built by hand, without a
 * running server. Prepared fills in a request, registers the provider on the request's Replacer
 * and may then change the method and URL as a handler would. The tests go on to edit the request,
 * its TLS state, its context or the clock and look placeholders up through the same Replacer, so
 * they also show that values are computed at lookup and not at registration. Most expectations are
 * tables of input and wanted text. The body test supplies its own request body, to follow what is
 * read from it, when it is closed and what is left to read.
 */
#include "modules/orvakhttp/replacer.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/clock.h"
#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "platform/http/body.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp {
namespace {

using testing::FakeWriter;
using testing::NewRequest;
using testing::RunTask;

struct Case {
  std::string input;
  std::string want;  // ReplaceKnown(input, "-"): unknown names stay as written
};

// A request as the server prepares it, from a request target; `rewrite`
// then changes the path as a handler would.
http::Request Prepared(std::string_view target, FakeWriter& w, std::string_view rewrite = {}) {
  http::Request r = NewRequest();
  r.method = "POST";
  r.request_uri = std::string(target);
  r.url = *http::ParseRequestTarget(r.method, target);
  r.host = "a.B.c:8443";
  r.remote_addr = "203.0.113.77:5000";
  r.local_addr = "127.0.0.1:8080";
  // The stored copy is what the orig_ placeholders are checked against, so it has to be taken
  // before the rewrite below: after a rewrite `{http.request.orig_method}` still gives POST while
  // `{http.request.method}` gives GET.
  r.SetValue(std::string(OriginalRequestCtxKey), OriginalRequest{r.method, r.remote_addr, r.request_uri, r.url});
  addHTTPVarsToReplacer(*ReplacerOf(r), r, &w);
  // Only the method and the parsed URL change; request_uri keeps the target as received. With no
  // rewrite the request stays a POST for `target`.
  if (!rewrite.empty()) {
    r.method = "GET";
    r.url = *http::ParseRequestTarget(r.method, rewrite);
  }
  return r;
}

TEST(HTTPPlaceholdersTest, Request) {
  FakeWriter w;
  http::Request r = Prepared("/orig/x.html?o=1", w, "/a/b/c.tar.gz?a=1&a=2&b=");
  // The two spellings name one field, so its values come back joined with a comma in the order
  // they were added.
  r.header.Add("X-Forwarded-For", "198.51.100.1");
  r.header.Add("x-forwarded-for", "198.51.100.2");
  // Cookie names match without regard to case, and the quotes around xyz are not part of the
  // value. When a name occurs twice the first wins, so `session` gives xyz and not later. The pair
  // whose name contains a space is not taken as a cookie, and its placeholder stays unknown.
  r.header.Add("Cookie", "bad cookie=1; a=1; Session=\"xyz\"");
  r.header.Add("Cookie", "session=later; b=2");
  w.header.Add("X-Out", "1");
  w.header.Add("X-Out", "2");
  SetVar(r.ctx, "n", 5);
  auto repl = ReplacerOf(r);

  // Host labels count from the right: a.B.c has c at 0, B at 1 (given as b) and a at 2. Path
  // segments count from the left, starting at 0. In both, an index past the end is known but
  // empty, while a negative index or one that is not a number makes the name unknown. A missing
  // header or query key counts as empty, a missing cookie as unknown.
  const Case cases[] = {
      {"{http.request.uri.query.a}|{http.request.uri.query.b}|{http.request.uri.query.c}", "1,2|-|-"},
      {"{http.request.header.x-forwarded-for}|{http.request.header.Host}", "198.51.100.1,198.51.100.2|-"},
      {"{http.request.cookie.session}|{http.request.cookie.B}", "xyz|2"},
      {"{http.request.cookie.missing}|{http.request.cookie.bad cookie}",
       "{http.request.cookie.missing}|{http.request.cookie.bad cookie}"},
      {"{http.request.host}|{http.request.hostport}|{http.request.port}", "a.B.c|a.B.c:8443|8443"},
      {"{http.request.host.labels.0}|{http.request.host.labels.1}|{http.request.host.labels.2}", "c|b|a"},
      {"{http.request.host.labels.3}|{http.request.host.labels.x}|{http.request.host.labels.-1}",
       "-|{http.request.host.labels.x}|{http.request.host.labels.-1}"},
      {"{http.request.method}|{http.request.orig_method}|{http.request.proto}|{http.request.scheme}",
       "GET|POST|HTTP/1.1|http"},
      {"{http.request.uri.path}|{http.request.uri.path.dir}|{http.request.uri.path.file}",
       "/a/b/c.tar.gz|/a/b/|c.tar.gz"},
      {"{http.request.uri.path.file.base}|{http.request.uri.path.file.ext}", "c.tar|.gz"},
      {"{http.request.uri.path.0}|{http.request.uri.path.2}|{http.request.uri.path.3}", "a|c.tar.gz|-"},
      {"{http.request.uri.path.-1}|{http.request.uri.path.file.x}",
       "{http.request.uri.path.-1}|{http.request.uri.path.file.x}"},
      {"{http.request.uri}|{http.request.uri.query}|{http.request.uri.prefixed_query}",
       "/a/b/c.tar.gz?a=1&a=2&b=|a=1&a=2&b=|?a=1&a=2&b="},
      {"{http.request.uri_escaped}", "%2Fa%2Fb%2Fc.tar.gz%3Fa%3D1%26a%3D2%26b%3D"},
      {"{http.request.uri.path_escaped}|{http.request.uri.query_escaped}", "%2Fa%2Fb%2Fc.tar.gz|a%3D1%26a%3D2%26b%3D"},
      {"{http.request.orig_uri}|{http.request.orig_uri.path}|{http.request.orig_uri.path.dir}",
       "/orig/x.html?o=1|/orig/x.html|/orig/"},
      {"{http.request.orig_uri.path.file}|{http.request.orig_uri.query}|{http.request.orig_uri.prefixed_query}",
       "x.html|o=1|?o=1"},
      {"{http.request.orig_uri.path.0}|{http.request.orig_uri.path.1}|{http.request.orig_uri.path.2}",
       "orig|x.html|-"},
      {"{http.request.remote}|{http.request.remote.host}|{http.request.remote.port}",
       "203.0.113.77:5000|203.0.113.77|5000"},
      {"{http.request.local}|{http.request.local.host}|{http.request.local.port}", "127.0.0.1:8080|127.0.0.1|8080"},
      {"{http.vars.n}|{http.vars.unset}|{http.vars.client_ip}", "5|-|-"},
      {"{http.response.header.x-out}|{http.response.header.X-None}", "1,2|-"},
      {"{http.shutting_down}|{http.time_until_shutdown}", "false|-"},
      // No TLS in this request: none of its names is known.
      {"{http.request.tls.version}|{http.request.tls.client.serial}",
       "{http.request.tls.version}|{http.request.tls.client.serial}"},
      {"{http.request.nope}|{http.nope}|{http.request.uri.query}x|{http.response.status}",
       "{http.request.nope}|{http.nope}|a=1&a=2&b=x|{http.response.status}"},
  };
  for (const Case& c : cases) EXPECT_EQ(repl->ReplaceKnown(c.input, "-"), c.want) << c.input;

  // The request's static values are asked before the provider (error
  // routes set `http.error.*` this way).
  repl->Set("http.request.method", "STATIC");
  repl->Set("http.error.status_code", 404);
  EXPECT_EQ(repl->ReplaceKnown("{http.request.method} {http.error.status_code}", "-"), "STATIC 404");
}

TEST(HTTPPlaceholdersTest, TLSConnection) {
  FakeWriter w;
  http::Request r = Prepared("/", w);
  auto st = std::make_shared<tls::ConnectionState>();
  st->version = 0x0303;
  st->cipher_suite = 0xC02B;
  st->server_name = "a.test";
  st->negotiated_protocol = "h2";
  st->did_resume = true;
  // Set after the provider was registered, and still seen, because the TLS names are resolved at
  // lookup. It also turns the scheme from http to https.
  r.tls = st;
  auto repl = ReplacerOf(r);
  const Case cases[] = {
      {"{http.request.scheme}|{http.request.tls.version}|{http.request.tls.Version}", "https|tls1.2|tls1.2"},
      {"{http.request.tls.cipher_suite}|{http.request.tls.proto}|{http.request.tls.server_name}",
       "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256|h2|a.test"},
      {"{http.request.tls.resumed}|{http.request.tls.proto_mutual}|{http.request.tls.ech}", "true|true|false"},
      // Without a client certificate the client fields describe an empty one.
      {"{http.request.tls.client.serial}|{http.request.tls.client.san.dns_names}|{http.request.tls.client.subject}",
       "<nil>|[]|-"},
      {"{http.request.tls.client.fingerprint}", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"{http.request.tls.client.san.ips.0}|{http.request.tls.client.san.ips.x}|{http.request.tls.client.san.ipsx}",
       "-|{http.request.tls.client.san.ips.x}|{http.request.tls.client.san.ipsx}"},
      {"{http.request.tls.nope}", "{http.request.tls.nope}"},
  };
  for (const Case& c : cases) EXPECT_EQ(repl->ReplaceKnown(c.input, "-"), c.want) << c.input;
  // The request shares this state, so the change shows in the next lookup. Values for which no
  // name is given come out as 0x and four hex digits, leading zeros kept.
  st->version = 0x0305;
  st->cipher_suite = 0x0005;
  EXPECT_EQ(repl->ReplaceKnown("{http.request.tls.version}|{http.request.tls.cipher_suite}", "-"), "0x0305|0x0005");
}

TEST(HTTPPlaceholdersTest, EscapedPathsAndOddAddresses) {
  FakeWriter w;
  // `uri` keeps the escapes as sent, while `uri.path` is decoded: %2F becomes a real slash, so
  // segment 0 is a and not a/b. `path_escaped` encodes the decoded path anew, which is why the
  // space comes back as + and not as %20.
  http::Request r = Prepared("/a%2Fb/c%20d?q=x%20y&k=%zz", w);
  r.host = "[::1]";
  // The port is whatever follows the colon and is not checked to be a number. An address with no
  // port, such as the @ below, is all host.
  r.remote_addr = "host:abc";
  r.local_addr = "@";
  auto repl = ReplacerOf(r);
  const Case cases[] = {
      {"{http.request.uri}", "/a%2Fb/c%20d?q=x%20y&k=%zz"},
      {"{http.request.uri.path}|{http.request.uri.path.0}", "/a/b/c d|a"},
      {"{http.request.uri.path_escaped}", "%2Fa%2Fb%2Fc+d"},
      // The key is compared as decoded; an undecodable pair is dropped.
      {"{http.request.uri.query.q}|{http.request.uri.query.k}", "x y|-"},
      {"{http.request.orig_uri.path}", "/a/b/c d"},
      // An IPv6 Host without port is kept whole and has no port.
      {"{http.request.host}|{http.request.port}|{http.request.host.labels.0}", "[::1]|-|[::1]"},
      {"{http.request.remote.host}|{http.request.remote.port}", "host|abc"},
      {"{http.request.local.host}|{http.request.local.port}", "@|-"},
  };
  for (const Case& c : cases) EXPECT_EQ(repl->ReplaceKnown(c.input, "-"), c.want) << c.input;

  // Segments are not collapsed; a trailing slash gives a last, empty one.
  r.url.path = "/a//b/";
  EXPECT_EQ(repl->ReplaceKnown("{http.request.uri.path.1}|{http.request.uri.path.2}|{http.request.uri.path.3}", "-"),
            "-|b|-");
}

// `dir` runs up to and including the last slash and `file` is what follows it. `file.base` ignores
// trailing slashes before it takes the last element, so /a/b.d/ has an empty file but the base
// b.d, a path of slashes has the base / and an empty path has a dot. The extension starts at the
// last dot of `file`, which leaves .hidden with an empty base.
TEST(HTTPPlaceholdersTest, PathForms) {
  struct PathCase {
    std::string path, dir, file, base, ext;
  };
  const PathCase cases[] = {
      {"/a/b/c.tar.gz", "/a/b/", "c.tar.gz", "c.tar", ".gz"},
      {"/a/b.d/", "/a/b.d/", "", "b.d", ""},
      {"/", "/", "", "/", ""},
      {"//", "//", "", "/", ""},
      {"", "", "", ".", ""},
      {"noslash.txt", "", "noslash.txt", "noslash", ".txt"},
      {"/.hidden", "/", ".hidden", "", ".hidden"},
  };
  FakeWriter w;
  http::Request r = Prepared("/", w);
  auto repl = ReplacerOf(r);
  for (const PathCase& c : cases) {
    r.url.path = c.path;
    // Empty parts are replaced with nothing here, so the wanted text is the four fields joined by
    // bars.
    EXPECT_EQ(repl->ReplaceKnown("{http.request.uri.path.dir}|{http.request.uri.path.file}|"
                                 "{http.request.uri.path.file.base}|{http.request.uri.path.file.ext}",
                                 ""),
              c.dir + "|" + c.file + "|" + c.base + "|" + c.ext)
        << c.path;
  }
}

TEST(HTTPPlaceholdersTest, RemoteHostPrefix) {
  // `bits` is the part of the placeholder name after the slash: one prefix length for both address
  // families, or an IPv4 and an IPv6 length separated by a comma.
  struct PrefixCase {
    std::string remote, bits, want;
  };
  const PrefixCase cases[] = {
      {"203.0.113.77:5000", "24", "203.0.113.0/24"},
      {"203.0.113.77:5000", "24,48", "203.0.113.0/24"},
      {"203.0.113.77:5000", "32", "203.0.113.77/32"},
      {"203.0.113.77:5000", "0", "0.0.0.0/0"},
      {"203.0.113.77", "20", "203.0.112.0/20"},  // no port
      {"[2001:db8::1]:5000", "24,48", "2001:db8::/48"},
      {"[2001:db8:ffff::1]:5000", "33", "2001:db8:8000::/33"},
      {"[::ffff:203.0.113.77]:1", "24,120", "::ffff:203.0.113.0/120"},
      {"[fe80::1%eth0]:1", "16", "fe80::/16"},
      {"203.0.113.77:5000", "33", ""},
      {"[2001:db8::1]:5000", "129", ""},
      {"203.0.113.77:5000", "x", ""},
      {"203.0.113.77:5000", "-1", ""},
      {"[2001:db8::1]:5000", "24,", ""},
      {"@", "24", "@"},  // not an IP address: the host itself
  };
  FakeWriter w;
  http::Request r = Prepared("/", w);
  auto repl = ReplacerOf(r);
  for (const PrefixCase& c : cases) {
    r.remote_addr = c.remote;
    // Looked up by bare name to get the known flag as well: a bad prefix length must still be a
    // known placeholder with an empty value, not an unknown name.
    auto [v, known] = repl->GetString("http.request.remote.host/" + c.bits);
    EXPECT_TRUE(known) << c.remote << " " << c.bits;
    EXPECT_EQ(v, c.want) << c.remote << " " << c.bits;
  }
}

// The time FixedNow returns; a test moves the clock by assigning to it.
Time g_now;
Time FixedNow() { return g_now; }

TEST(HTTPPlaceholdersTest, StartTimeAndDuration) {
  const auto t0 = std::chrono::steady_clock::now();
  // Wall time and monotonic time are set apart. The clock must be in place before Prepared runs,
  // since registering the provider stores `start_time`.
  g_now = {std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)), t0};
  NowFunc prev = SetNowFuncForTest(FixedNow);
  FakeWriter w;
  http::Request r = Prepared("/", w);
  auto repl = ReplacerOf(r);
  const ReplacerValue start = GetVar(r.ctx, "start_time");
  ASSERT_NE(start.Get<Time>(), nullptr);
  EXPECT_EQ(*start.Get<Time>(), g_now);

  struct DurCase {
    std::chrono::nanoseconds later;
    std::string duration, ms;
  };
  const DurCase cases[] = {
      {std::chrono::nanoseconds(0), "0s", "0"},
      {std::chrono::microseconds(1500), "1.5ms", "1.5"},
      {std::chrono::microseconds(250), "250\u00b5s", "0.25"},
      {std::chrono::milliseconds(123500), "2m3.5s", "123500"},
  };
  for (const DurCase& c : cases) {
    // Only the monotonic part moves, so the durations must come from it and not from the wall
    // time. For example, 123500 ms is 123.5 s, written as 2m3.5s, while the ms form stays a plain
    // number.
    g_now.mono = t0 + c.later;
    EXPECT_EQ(repl->ReplaceKnown("{http.request.duration} {http.request.duration_ms}", ""), c.duration + " " + c.ms);
  }
  // The clock function is shared by the whole process, so the previous one is put back for the
  // tests that follow.
  SetNowFuncForTest(prev);
}

TEST(HTTPPlaceholdersTest, RequestIDIsMadeOnceOnFirstUse) {
  FakeWriter w;
  http::Request r = Prepared("/", w);
  // Kept here as well as in the request, so the test can see which fields a lookup adds to the
  // access log.
  auto extra = std::make_shared<ExtraLogFields>();
  r.SetValue(std::string(ExtraLogFieldsCtxKey), extra);
  auto repl = ReplacerOf(r);
  // The variable alone does not put the ID in the access log.
  const std::string first = repl->ReplaceAll("{http.vars.uuid}", "");
  EXPECT_TRUE(extra->fields().empty());
  // The fixed 4 is the UUID version, and the digit 8, 9, a or b that opens the fourth group
  // carries the variant bits.
  EXPECT_THAT(first, ::testing::MatchesRegex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  // The ID was already made through the variable, so both names must give the same text. The
  // repeated lookup checks that the log field is not added twice.
  EXPECT_EQ(repl->ReplaceAll("{http.request.uuid}", ""), first);
  EXPECT_EQ(repl->ReplaceAll("{http.request.uuid}", ""), first);
  // The placeholder does, once however often it is used.
  ASSERT_EQ(extra->fields().size(), 1u);
  EXPECT_EQ(extra->fields()[0].key, "uuid");
  EXPECT_EQ(extra->fields()[0].s, first);

  // Another request has its own.
  http::Request other = Prepared("/", w);
  EXPECT_NE(ReplacerOf(other)->ReplaceAll("{http.request.uuid}", ""), first);
}

// A body that gives its bytes in pieces of `piece`, then fails with `end`
// (EOF: it ended).
class PiecesBody final : public http::Body {
 public:
  PiecesBody(std::string data, size_t piece, orvak::Error end) : data_(std::move(data)), piece_(piece), end_(end) {}
  Task<Result<size_t>> Read(std::span<char> buf) override {
    // Tested before the data, so a closed body fails even when bytes are left.
    if (closed_) co_return Fail(orvak::Error::Of(http::kBodyClosed));
    // Reported only once all data has been given, and again on every later read.
    if (pos_ == data_.size()) co_return Fail(end_);
    // The smallest of the caller's buffer, the piece size and the remaining data. With pieces of 3
    // and a large enough buffer, "partial" arrives as 3, 3 and 1 bytes, and the read after that
    // fails with `end_`.
    const size_t n = std::min({buf.size(), piece_, data_.size() - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  orvak::Error Close() override {
    closed_ = true;
    return {};
  }
  // Public so that the test can tell whether the source was closed.
  bool closed_ = false;

 private:
  std::string data_;
  size_t piece_, pos_ = 0;
  orvak::Error end_;
};

// The body placeholders read the body when first used, keep what they read,
// and leave the request a body that gives all of it again.
TEST(HTTPPlaceholdersTest, BodyIsReadOnFirstUseAndReadAgain) {
  // Ten bytes past the limit, so the placeholder has to cut the text while the request still has
  // to deliver those ten.
  const std::string big(kMaxBodyPlaceholderBytes + 10, 'x');
  const orvak::Error eof = orvak::Error::Of(http::kEOF), broken = orvak::Error::New("connection reset");
  struct BodyCase {
    // An empty `base64` skips the base64 check for that case.
    std::string name, body, base64;
    size_t piece = 7;
    orvak::Error end;
    std::string text;  // what the placeholder gives
    bool source_closed;
  } cases[] = {
      {"text", "hello body", "aGVsbG8gYm9keQ==", 7, eof, "hello body", true},
      {"one padding byte", "ab", "YWI=", 7, eof, "ab", true},
      {"no padding", "abc", "YWJj", 7, eof, "abc", true},
      {"binary", std::string("\0\xff", 2), "AP8=", 7, eof, std::string("\0\xff", 2), true},
      // Past the limit: the first bytes, and the rest stays to be read.
      {"past the limit", big, "", 1 << 16, eof, big.substr(0, kMaxBodyPlaceholderBytes), false},
      // A failed read: what came before it; the request meets the error.
      {"failed read", "partial", "cGFydGlhbA==", 3, broken, "partial", false},
  };
  for (const BodyCase& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWriter w;
    http::Request r = Prepared("/", w);
    // The test holds its own reference, so it can still inspect the source after the lookup has
    // given the request another body to read.
    auto source = std::make_shared<PiecesBody>(c.body, c.piece, c.end);
    r.body = source;
    auto repl = ReplacerOf(r);
    EXPECT_TRUE(repl->ReplaceAll("{http.request.body}", "") == c.text);
    // The second lookup must give the same text although the source has already been consumed.
    EXPECT_TRUE(repl->ReplaceAll("{http.request.body}", "") == c.text);
    if (!c.base64.empty()) EXPECT_EQ(repl->ReplaceAll("{http.request.body_base64}", ""), c.base64);
    // The source is closed once it has been read to its end. After a cut or a failed read it stays
    // open, because the request still has to get the rest, or the error, from it.
    EXPECT_EQ(source->closed_, c.source_closed);
    // Reads what a handler would get after the placeholders were used: the whole body, including
    // the part they already read, or the source's own error.
    Result<std::string> after = RunTask(http::ReadAll(*r.body));
    if (c.end.Is(http::kEOF)) {
      ASSERT_TRUE(after) << after.error();
      EXPECT_TRUE(*after == c.body);
    } else {
      ASSERT_FALSE(after);
      EXPECT_EQ(after.error().message(), c.end.message());
    }
  }

  // Without a body: empty, and the request still has none.
  FakeWriter w;
  http::Request r = Prepared("/", w);
  EXPECT_EQ(ReplacerOf(r)->ReplaceKnown("[{http.request.body}]", ""), "[]");
  // Looking up the body of a request that has none must not put a new body object in its place.
  EXPECT_EQ(r.body, http::NoBody());
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
