#include "platform/http/http1_head.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/harness_test.h"
#include "platform/http/http1_head_check.h"
#include "platform/http/header.h"
#include "platform/http/server.h"

namespace orvak::http::internal {
namespace {

namespace bhttp = boost::beast::http;
using namespace std::string_literals;
using head_check::Parsed;
using head_check::RunReference;
using head_check::RunSimple;
using head_check::Show;
using head_check::Sv;

constexpr size_t kLimit = 8192;

// The simple parser either declines or reads exactly what the general one
// reads; returns whether it took the input.
bool CheckAgree(std::string_view in, size_t limit = kLimit) {
  std::optional<Parsed> simple = RunSimple(in, limit);
  if (!simple) return false;
  std::optional<Parsed> ref = RunReference(in, limit);
  EXPECT_TRUE(ref.has_value()) << "simple parser took what the general one refuses: " << ::testing::PrintToString(in);
  if (ref) {
    EXPECT_EQ(*simple, *ref) << ::testing::PrintToString(in) << "\n simple: " << Show(*simple)
                             << "\n general: " << Show(*ref);
  }
  return true;
}

TEST(SimpleHeadTest, AgreesWithTheGeneralParserOrDeclines) {
  const std::string many_fields = [] {
    std::string s = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 30; ++i) s += "X-F" + std::to_string(i) + ": v" + std::to_string(i) + "\r\n";
    return s + "\r\n";
  }();
  const std::string too_many_fields = [] {
    std::string s = "GET / HTTP/1.1\r\nHost: h\r\n";
    for (int i = 0; i < 40; ++i) s += "X-F: v\r\n";
    return s + "\r\n";
  }();
  const std::string huge = "GET / HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(kLimit, 'a') + "\r\n\r\n";
  struct Case {
    std::string in;
    bool simple;  // the fast path must take it
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: example.com\r\n\r\n", true},
      {"GET /index.html HTTP/1.1\r\nHost: example.com\r\nUser-Agent: curl/8.0\r\nAccept: */*\r\n\r\n", true},
      {"HEAD /x HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.0\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/1.1\r\n\r\n", true},  // missing Host: the engine refuses it later
      {"GET http://a.example:8080/p?q=1 HTTP/1.1\r\nHost: b\r\n\r\n", true},
      {"OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET /!\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~ HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"M-S.E_A~R!C#H|x / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {many_fields, true},
      {"GET / HTTP/1.1\r\nHost: a\r\nAccept: a\r\naccept: b\r\nACCEPT: c\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nhOsT:   a  \r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost:\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Empty:\r\nX-Blank:   \r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Tab:\t v\tw \t\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Trail: v   \r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Inner: a  b  c\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Long: 0123456\t89abcdef\t\t0123456789abcdef\t \t\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\n!#$%&'*+-.^_`|~09azAZ: odd\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nx-forwarded-for: 1.2.3.4\r\nCONTENT-TYPE: t\r\nwww-authenticate: w\r\n\r\n",
       true},
      {"GET / HTTP/1.1\r\nHost: a\r\nKeep-Alive: 5\r\nTE: trailers\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-V: !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\r\n\r\n", true},
      // Pipelined: the next request stays in the buffer.
      {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGET /2 HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET /1 HTTP/1.1\r\nHost: a\r\n\r\nGARBAGE\x01", true},
      // Fields with a meaning for framing or the connection.
      {"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\ncontent-length: 3\r\n\r\nabc", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", false},
      // One Connection: close is taken (a client that opens a connection per
      // request sends it each time); any other Connection field is not.
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nConnection:  Close \r\nHost: a\r\nX-A: 1\r\n\r\n", true},
      {"GET / HTTP/1.0\r\nHost: a\r\nConnection: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close, close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: closed\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: clos\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection:\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nHost: a\r\nProxy-Connection: keep-alive\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nProxy-Connection: close\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nCONNECTION: close\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nUpgrade: h2c\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\ncONTENT-lENGTH: 0\r\n\r\n", false},
      {"POST / HTTP/1.1\r\nHost: a\r\nTRANSFER-ENCODING: chunked\r\n\r\n0\r\n\r\n", false},
      // Names of the same lengths that are other fields.
      {"GET / HTTP/1.1\r\nHost: a\r\nHosx: b\r\nConnectiom: c\r\nContent-Lengtx: 1\r\nExpecT_: 1\r\n\r\n", true},
      {"PUT / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n", false},
      // Malformed or unusual: the general parser decides.
      {"GET / HTTP/1.1\nHost: a\n\n", false},
      {"GET / HTTP/1.1\r\nHost: a\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\n", false},
      {"GET / HTTP/1.1\r\nHost : a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\n Host: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Fold: a\r\n b\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-Fold: a\r\n\tb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-N: a\0b\r\n\r\n"s, false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-C: a\rb\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-D: a\x7f\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-H: caf\xc3\xa9\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX-B: \x01\r\n\r\n", false},
      {"GET /\x7f HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /\x80 HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /\0 HTTP/1.1\r\nHost: a\r\n\r\n"s, false},
      {"GET /\r HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /a\tb HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /\r\nHost: a\r\n\r\n", false},
      {"GET / \r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.2\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/2.0\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/0.9\r\nHost: a\r\n\r\n", false},
      {"GET / http/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.10\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1 \r\nHost: a\r\n\r\n", false},
      {"GET  / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET /  HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {" GET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"G(T / HTTP/1.1\r\nHost: a\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n:v\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nX(Y): v\r\n\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\nNoColon\r\n\r\n", false},
      // Incomplete.
      {"", false},
      {"GET", false},
      {"GET / HTTP/1.1", false},
      {"GET / HTTP/1.1\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n", false},
      {"GET / HTTP/1.1\r\nHost: a\r\n\r", false},
      {too_many_fields, false},
      {huge, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    bool took = CheckAgree(c.in);
    EXPECT_EQ(took, c.simple);
  }
}

// Random edits of real heads, with the bytes that matter to the grammar.
TEST(SimpleHeadTest, AgreesOnMutatedHeads) {
  const std::string bases[] = {
      "GET /a/b?c=d HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t/1\r\nAccept: */*\r\n\r\n",
      "HEAD / HTTP/1.0\r\nX-A:\tv \r\nHost: h\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "GET /0123456789abcdef/0123456789 HTTP/1.1\r\nX-Long: 0123456\t89abcdef\t\t0123456789abcdef \t\r\n"
      "Host: h\r\n\r\n",
  };
  const char alphabet[] = {'\r', '\n', ' ', '\t', ':', '\0', '\x7f', '\x80', '\xff', 'a', 'A', '-', '1', '0', '/',
                           '.', 'H', 'T', 'P', '(', '"'};
  std::mt19937 rng(12345);
  int took = 0;
  for (int i = 0; i < 40000; ++i) {
    std::string s = bases[i % std::size(bases)];
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % s.size();
      char c = alphabet[rng() % sizeof alphabet];
      switch (rng() % 3) {
        case 0: s[at] = c; break;
        case 1: s.insert(s.begin() + static_cast<ptrdiff_t>(at), c); break;
        default: s.erase(at, 1); break;
      }
    }
    if (CheckAgree(s)) ++took;
    if (HasFailure()) break;
  }
  EXPECT_GT(took, 1000);  // the edits leave plenty of heads the fast path takes
}

TEST(SimpleHeadTest, RespectsTheHeaderLimit) {
  const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-Pad: 0123456789\r\n\r\n";
  const std::string in = head + "GET / HTTP/1.1\r\n";  // a pipelined request behind it
  for (size_t limit = head.size() - 2; limit <= in.size() + 2; ++limit) {
    SCOPED_TRACE(limit);
    bool took = CheckAgree(in, limit);
    EXPECT_EQ(took, limit >= head.size());
  }
}

// The engine names a field the general parser recognises by the canonical
// form of the parser's spelling, and one the fast path takes by the canonical
// form of the received spelling: the two agree for every known field, in
// whatever letter case it comes.
TEST(SimpleHeadTest, KnownFieldNamesCanonicaliseAlike) {
  for (size_t i = 1; i <= static_cast<size_t>(bhttp::field::xref); ++i) {
    const auto f = static_cast<bhttp::field>(i);
    const std::string name = Sv(bhttp::to_string(f));
    std::string lower = name, upper = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    SCOPED_TRACE(name);
    ASSERT_TRUE(ValidHeaderFieldName(name));
    EXPECT_EQ(bhttp::string_to_field(lower), f);
    EXPECT_EQ(bhttp::string_to_field(upper), f);
    const std::string canonical = CanonicalHeaderKey(name);
    EXPECT_EQ(CanonicalHeaderKey(lower), canonical);
    EXPECT_EQ(CanonicalHeaderKey(upper), canonical);
    EXPECT_EQ(CanonicalTokenName(lower), canonical);
    EXPECT_EQ(CanonicalTokenName(upper), canonical);
  }
}

// The engine serves a head it takes on the fast path exactly as one the
// general parser reads: the same head with "Expect: 100-continue" added (the
// engine drops that field from a request without a body) takes the general
// path, and both must get the same response.
TEST(SimpleHeadTest, EngineServesBothPathsAlike) {
  ServerOptions o;
  o.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/end") co_return co_await w.Write("end");
    auto body = co_await ReadAll(*r.body);
    if (!body) co_return body.error();
    std::string view = r.method + " " + r.request_uri + " " + r.proto + " " + std::to_string(r.proto_major) +
                       std::to_string(r.proto_minor) + " host=" + r.host + " url=" + r.url.scheme + "|" +
                       r.url.host + "|" + r.url.path + "|" + r.url.raw_query + " length=" +
                       std::to_string(r.content_length) + " te=" + std::to_string(r.transfer_encoding.size()) +
                       " close=" + std::to_string(r.close) + " body=" + *body + "\n";
    for (const auto& f : r.header) view += "[" + f.name + ": " + f.value + "]\n";
    co_return co_await w.Write(view);
  });
  testing::TestServer ts(std::move(o));
  const std::string heads[] = {
      "GET /a?b=c HTTP/1.1\r\nHost: one.example\r\nUser-Agent: t/1\r\naccept: */*\r\n"
      "x-forwarded-for: 1.2.3.4\r\nX-Empty:\r\nX-Tab:\t a\tb \t\r\n",
      "HEAD / HTTP/1.1\r\nhost: two\r\nACCEPT-ENCODING: gzip\r\nAccept-Encoding: br\r\n",
      "GET http://abs.example/p HTTP/1.1\r\nHost: other\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: h\r\n",
      "GET /ten HTTP/1.0\r\nX-A: 1\r\n",
      "GET /ten HTTP/1.0\r\nHost: h10\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n",
      "GET / HTTP/1.1\r\nUser-Agent: no-host\r\n",
      "GET / HTTP/1.1\r\nHost: a/b\r\n",
      "GET /%zz HTTP/1.1\r\nHost: x\r\n",
  };
  auto serve = [&](const std::string& head) {
    auto c = testing::RawConn::Tcp(ts.port());
    EXPECT_TRUE(c);
    if (!c) return std::string();
    // A request behind it ends the connection when the head keeps it open.
    c->Send(head + "\r\nGET /end HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string got = c->ReadUntilClose(std::chrono::seconds(10));
    // The Date lines may differ by a second.
    for (size_t at; (at = got.find("\r\nDate: ")) != std::string::npos;) {
      got.erase(at, got.find("\r\n", at + 2) - at);
    }
    return got;
  };
  for (const auto& head : heads) {
    SCOPED_TRACE(head);
    std::string fast = serve(head);
    std::string general = serve(head + "Expect: 100-continue\r\n");
    EXPECT_THAT(fast, ::testing::StartsWith("HTTP/1.1 "));
    EXPECT_EQ(fast, general);
  }
}

// The head with every LF that lacks its CR given one, up to and including
// the empty line; what follows is kept as it is.
std::string WithCRLF(std::string_view in) {
  std::string out;
  size_t line_start = 0;
  bool done = false;
  for (size_t i = 0; i < in.size(); ++i) {
    if (done || in[i] != '\n') {
      out += in[i];
      continue;
    }
    const bool cr = i > 0 && in[i - 1] == '\r';
    out += cr ? "\n" : "\r\n";
    done = i - line_start == (cr ? 1u : 0u);
    line_start = i + 1;
  }
  return out;
}

// Mended as it arrives, in whatever pieces and with the parser taking
// whatever it has seen, a head comes out as if rewritten whole: the mender
// keeps its place and the byte before it across reads and consumption.
TEST(LineEndMenderTest, MendsAsIfTheHeadWereRewrittenWhole) {
  const char alphabet[] = {'\r', '\n', '\n', 'a', ':', ' '};
  std::mt19937 rng(2024);
  for (int i = 0; i < 20000; ++i) {
    std::string in;
    const size_t len = rng() % 40;
    for (size_t k = 0; k < len; ++k) in += alphabet[rng() % sizeof alphabet];
    LineEndMender m;
    std::string buf, out;
    for (size_t at = 0; at < in.size();) {
      const size_t piece = 1 + rng() % 6;
      buf.append(in, at, piece);
      at += piece;
      if (size_t missing = m.Scan(buf)) {
        const size_t size = buf.size();
        buf.resize(size + missing, '?');
        m.Mend(buf.data(), size);
      }
      const size_t took = rng() % (buf.size() + 1);
      out.append(buf, 0, took);
      buf.erase(0, took);
      m.Consumed(took);
    }
    out += buf;
    ASSERT_EQ(out, WithCRLF(in)) << ::testing::PrintToString(in);
  }
  // Real heads: the mended one reads as the CRLF one, and what follows it
  // (a body, the next request) is left alone.
  struct Case {
    std::string in, rest;
  } heads[] = {
      {"GET /a HTTP/1.1\nHost: h\nX-A: 1\r\nX-Fold: a\n b\n\nGET /b HTTP/1.1\n\n", "GET /b HTTP/1.1\n\n"},
      {"POST /p HTTP/1.1\r\nHost: h\nContent-Length: 5\n\r\na\n\nb\n", "a\n\nb\n"},
  };
  for (const auto& c : heads) {
    LineEndMender m;
    std::string buf = c.in;
    if (size_t missing = m.Scan(buf)) {
      buf.resize(c.in.size() + missing);
      m.Mend(buf.data(), c.in.size());
    }
    std::optional<Parsed> mended = RunReference(buf, kLimit);
    ASSERT_TRUE(mended) << ::testing::PrintToString(buf);
    EXPECT_EQ(buf.substr(mended->consumed), c.rest);
    std::string crlf = buf.substr(0, mended->consumed);
    EXPECT_EQ(crlf.find("\r\n\r\n"), crlf.size() - 4);
    EXPECT_EQ(std::count(crlf.begin(), crlf.end(), '\n'), std::count(crlf.begin(), crlf.end(), '\r'));
  }
}

TEST(RequestLineTest, WellFormedWhateverTheVersion) {
  struct Case {
    std::string line;
    bool well_formed;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: a\r\n\r\n", true},
      {"GET / HTTP/2.0\r\n", true},
      {"M-S.E_A~R!C#H /a?b=c HTTP/0.9\n", true},
      {"OPTIONS * HTTP/9.9", true},
      {"GET /a b HTTP/1.1\r\n", false},
      {"GET / HTTP/1.1 \r\n", false},
      {"GET  / HTTP/1.1\r\n", false},
      {" GET / HTTP/1.1\r\n", false},
      {"GET / HTTP/1.10\r\n", false},
      {"GET / HTTP/11\r\n", false},
      {"GET / http/1.1\r\n", false},
      {"GET / HTTP/1.x\r\n", false},
      {"GET / HTTP/1.1\rHost: a\r\n", false},
      {"GET /\r\n", false},
      {"G(T / HTTP/1.1\r\n", false},
      {"GET /\x7f HTTP/1.1\r\n", false},
      {"GET /\t HTTP/1.1\r\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(WellFormedRequestLine(c.line), c.well_formed) << ::testing::PrintToString(c.line);
}

// Response field values never break the head: CR, LF and NUL become spaces
// wherever they sit, and every other byte is kept.
TEST(ResponseHeadTest, FieldValuesCannotBreakLines) {
  std::vector<std::pair<std::string, std::string>> values;  // sent, expected on the wire
  for (size_t len : {1, 7, 8, 9, 15, 16, 17, 24}) {
    for (size_t pos : {size_t{0}, len / 2, len - 1}) {
      for (char bad : {'\r', '\n', '\0'}) {
        std::string v(len, 'a');
        v[pos] = bad;
        std::string want(len, 'a');
        want[pos] = ' ';
        values.emplace_back(v, want);
      }
    }
  }
  values.emplace_back("a\r\nSet-Cookie: x=1", "a  Set-Cookie: x=1");
  // Bytes next to the ones replaced, and the ends of the range, stay as sent.
  for (std::string clean : {"\x01\x09\x0b\x0c\x0e\x1f\x7f\x80\xff"s, "0123456789abcdef\x0c\x0e"s, ""s}) {
    values.emplace_back(clean, clean);
  }
  ServerOptions o;
  o.handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request&) -> Task<Error> {
    for (size_t i = 0; i < values.size(); ++i) w.Header().Add("X-V" + std::to_string(i), values[i].first);
    co_return co_await w.Write("ok");
  });
  testing::TestServer ts(std::move(o));
  auto c = testing::RawConn::Tcp(ts.port());
  ASSERT_TRUE(c);
  c->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string got = c->ReadUntilClose(std::chrono::seconds(10));
  const size_t head_end = got.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << got;
  const std::string head = got.substr(0, head_end + 2);
  std::string want_lines;
  for (size_t i = 0; i < values.size(); ++i) {
    want_lines += "X-V" + std::to_string(i) + ": " + values[i].second + "\r\n";
  }
  EXPECT_NE(head.find(want_lines), std::string::npos) << ::testing::PrintToString(head);
  // Only the head's own line ends: one per field line and the status line.
  size_t lines = 0;
  for (size_t at = 0; (at = head.find('\n', at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, static_cast<size_t>(std::count(head.begin(), head.end(), '\r')));
  EXPECT_EQ(got.substr(head_end + 4), "ok");
}

}  // namespace
}  // namespace orvak::http::internal
