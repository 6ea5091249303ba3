/*
 * Answers plain HTTP that arrives on a TLS port with a redirect to HTTPS and passes other traffic
 * through. The wrapper only puts an httpRedirectConn around the connection; the work starts at its
 * first ReadSome, which reads ahead into `buffer_` and compares the first bytes with known request
 * beginnings. On a match, redirect() completes the request head, parses it, writes the answer and
 * returns an error that later reads repeat. Otherwise the bytes read ahead go back through Unread,
 * and reading continues in the base class.
 */
#include "modules/orvakhttp/listener_wrappers.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "platform/base/quote.h"
#include "platform/http/request.h"
#include "platform/http/url.h"
#include "platform/base/strings.h"

namespace orvak::modules::orvakhttp {

namespace {

// Has to equal the length of each entry in kHTTPPrefixes, since the peeked bytes are compared with
// whole entries.
constexpr size_t kPeekSize = 5;
// The read-ahead of a redirect connection, as a buffered reader would take.
constexpr size_t kBufferSize = 4096;

// How plain HTTP/1.x requests of the usual methods begin; TLS records and
// the HTTP/2 preface begin otherwise.
constexpr std::array<std::string_view, 5> kHTTPPrefixes = {"GET /", "HEAD ", "POST ", "PUT /", "OPTIO"};

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // strchr also finds the terminating NUL of its string, so a NUL character has to be ruled out
  // separately.
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), IsTokenChar); }

// The end of a request head (just past the empty line that ends it, LF or
// CR LF), looking from `from` on; npos while it is missing.
size_t HeadEnd(std::string_view data, size_t from) {
  // For "A\r\n\r\n" the first line feed is at 2, followed by CR LF, so the result is 5. When the
  // data stops right after a line feed nothing matches yet, and the caller has to look there again
  // once more has arrived.
  for (size_t nl = data.find('\n', from); nl != std::string_view::npos; nl = data.find('\n', nl + 1)) {
    if (nl + 1 < data.size() && data[nl + 1] == '\n') return nl + 2;
    if (nl + 2 < data.size() && data[nl + 1] == '\r' && data[nl + 2] == '\n') return nl + 3;
  }
  return std::string_view::npos;
}

// The lines of a complete request head, without their line ends.
std::vector<std::string_view> HeadLines(std::string_view head) {
  // The views point into `head` and are valid only while its storage stays unchanged.
  std::vector<std::string_view> lines;
  size_t start = 0;
  for (size_t nl; (nl = head.find('\n', start)) != std::string_view::npos; start = nl + 1) {
    std::string_view line = head.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    lines.push_back(line);
  }
  return lines;
}

// Where a plain-HTTP request asked to go.
struct RedirectTarget {
  std::string host;    // with its port, if any
  std::string target;  // path and query
};

// Needs at least one line. That holds for redirect(), because the head begins with one of
// kHTTPPrefixes and its first line is thus not empty.
Result<RedirectTarget> ParseRequestHead(const std::vector<std::string_view>& lines) {
  const std::string_view line = lines.front();
  const size_t sp1 = line.find(' ');
  // Without a first space the search is skipped: npos + 1 would wrap to 0 and start again at the
  // front. In "GET /a?b=1 HTTP/1.1" the spaces are at 3 and 10, which gives "GET", "/a?b=1" and
  // "HTTP/1.1".
  const size_t sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return Fail(Errorf("malformed request line {}", QuoteText(line)));
  const std::string_view method = line.substr(0, sp1);
  const std::string_view uri = line.substr(sp1 + 1, sp2 - sp1 - 1);
  const std::string_view proto = line.substr(sp2 + 1);
  if (!IsToken(method)) return Fail(Errorf("invalid method {}", QuoteText(method)));
  auto version = http::ParseHTTPVersion(proto);
  if (!version || version->major != 1) return Fail(Errorf("malformed HTTP version {}", QuoteText(proto)));
  auto url = http::ParseRequestTarget(method, uri);
  if (!url) return Fail(url.error());

  RedirectTarget out;
  bool have_host = false;
  for (size_t i = 1; i < lines.size(); i++) {
    const std::string_view field = lines[i];
    const size_t colon = field.find(':');
    // Folded lines and stray CRs are refused, not guessed at.
    if (colon == std::string_view::npos || !IsToken(field.substr(0, colon)) ||
        field.find('\r') != std::string_view::npos) {
      return Fail(Errorf("malformed header line {}", QuoteText(field)));
    }
    const std::string_view value = TrimBlanks(field.substr(colon + 1));
    if (EqualFoldASCII(field.substr(0, colon), "Host")) {
      // Two Host lines are refused even when they agree. With none at all, the host stays empty.
      if (have_host) return Fail(Errorf("too many Host headers"));
      have_host = true;
      out.host = std::string(value);
    }
  }
  // An absolute-form target names the host itself, whatever the header says.
  if (url->IsAbs()) {
    out.host = url->host;
    out.target = url->RequestURI();
  } else {
    // The target is kept as the client sent it, so escapes such as %2F reach the Location
    // unchanged.
    out.target = std::string(uri);
  }
  return out;
}

}  // namespace

// ---- tls ----

ModuleInfo tlsPlaceholderWrapper::OrvakModule() const {
  return {"orvak.listeners.tls", [] { return std::make_unique<tlsPlaceholderWrapper>(); }};
}

orvak::Error tlsPlaceholderWrapper::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser&) { return {}; }

// ---- http_redirect ----

const json::Record<HTTPRedirectListenerWrapper>& HTTPRedirectListenerWrapper::JsonFields() {
  static const json::Record<HTTPRedirectListenerWrapper> r{
      json::Field("max_header_bytes", &HTTPRedirectListenerWrapper::max_header_bytes, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo HTTPRedirectListenerWrapper::OrvakModule() const {
  return {"orvak.listeners.http_redirect", [] { return std::make_unique<HTTPRedirectListenerWrapper>(); }};
}

Task<Result<std::unique_ptr<net::Conn>>> HTTPRedirectListenerWrapper::WrapConn(std::unique_ptr<net::Conn> conn) {
  // A negative value is passed on, and redirect() treats it as a limit of zero bytes.
  const int64_t limit = max_header_bytes == 0 ? kDefaultRedirectMaxHeaderBytes : max_header_bytes;
  co_return std::make_unique<httpRedirectConn>(std::move(conn), limit);
}

orvak::Error HTTPRedirectListenerWrapper::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser&) { return {}; }

httpRedirectConn::httpRedirectConn(std::unique_ptr<net::Conn> conn, int64_t limit)
    : ReplayConn(std::move(conn), std::string()), limit(limit) {}

Task<orvak::Error> httpRedirectConn::fill(size_t n) {
  while (buffer_.size() < n) {
    const size_t have = buffer_.size();
    // Asks for as much as fits in kBufferSize, not only for the missing bytes: with 3 of 5 bytes
    // present it asks for 4093.
    const size_t want = std::max(n - have, kBufferSize - std::min(have, kBufferSize));
    buffer_.resize(have + want);
    auto got = co_await inner_->ReadSome(std::span<char>(buffer_.data() + have, want));
    // Cuts off the part the read did not fill, so that `buffer_` holds only received bytes, after
    // a failure too.
    buffer_.resize(have + (got ? *got : 0));
    if (!got) co_return got.error();
  }
  co_return orvak::Error();
}

Task<Result<size_t>> httpRedirectConn::ReadSome(std::span<char> buf) {
  if (failed_) co_return Fail(failed_);
  if (!once) {
    once = true;
    if (orvak::Error err = co_await fill(kPeekSize)) co_return Fail(err);
    const std::string_view first = std::string_view(buffer_).substr(0, kPeekSize);
    if (std::find(kHTTPPrefixes.begin(), kHTTPPrefixes.end(), first) != kHTTPPrefixes.end()) {
      // redirect() returns an error even when the answer was sent, so the reader above never sees
      // the plain-text request.
      failed_ = co_await redirect();
      co_return Fail(failed_);
    }
    // The whole read-ahead goes back, not just the five bytes that were compared.
    Unread(buffer_);
    buffer_ = std::string();
  }
  // An empty read is answered here while replayed bytes are still waiting.
  if (buf.empty() && !Pending().empty()) co_return 0;
  co_return co_await ReplayConn::ReadSome(buf);
}

Task<orvak::Error> httpRedirectConn::redirect() {
  // The limit covers the request head as a whole, the bytes already read
  // ahead included.
  const size_t limit_bytes = limit > 0 ? static_cast<size_t>(limit) : 0;
  size_t end = std::string_view::npos;
  size_t scanned = 0;
  orvak::Error read_err;
  for (;;) {
    // fill() may have read past the limit, so the search sees only the part within it. With a
    // 27-byte head and a limit of 26, the end stays hidden and the request is refused.
    const std::string_view visible = std::string_view(buffer_).substr(0, std::min(buffer_.size(), limit_bytes));
    // A line end seen before may start the empty line: look from just before.
    end = HeadEnd(visible, scanned >= 2 ? scanned - 2 : 0);
    scanned = visible.size();
    // Past this check `buffer_` is shorter than the limit, which keeps the subtraction below from
    // wrapping.
    if (end != std::string_view::npos || visible.size() >= limit_bytes) break;
    const size_t have = buffer_.size();
    const size_t want = std::min(kBufferSize, limit_bytes - have);
    buffer_.resize(have + want);
    auto got = co_await inner_->ReadSome(std::span<char>(buffer_.data() + have, want));
    buffer_.resize(have + (got ? *got : 0));
    if (!got) {
      read_err = got.error();
      break;
    }
  }
  if (end == std::string_view::npos) {
    // Reaching the limit sets no read error, so one is made here; a failed read keeps its own as
    // the cause.
    if (!read_err) read_err = Errorf("request header larger than {} bytes", limit_bytes);
    co_return orvak::Error::Wrap(read_err, "couldn't read HTTP request");
  }
  // `buffer_` must not change while these views are in use; the parsed target holds copies. Bytes
  // after the head, such as a body, are ignored.
  const std::vector<std::string_view> lines = HeadLines(std::string_view(buffer_).substr(0, end));
  auto target = ParseRequestHead(lines);
  if (!target) co_return orvak::Error::Wrap(target.error(), "couldn't read HTTP request");

  const std::string response =
      fmt::format("HTTP/1.0 308 Permanent Redirect\r\nLocation: https://{}{}\r\n\r\n", target->host, target->target);
  if (orvak::Error err = co_await inner_->Write(response)) {
    co_return orvak::Error::Wrap(err, "couldn't write HTTP->HTTPS redirect");
  }
  co_return orvak::Error::New("redirected HTTP request on HTTPS port");
}

}  // namespace orvak::modules::orvakhttp
