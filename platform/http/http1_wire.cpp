#include "platform/http/http1_wire.h"

#include <charconv>
#include <cstring>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>

#include "platform/http/errors.h"
#include "platform/http/status.h"

namespace orvak::http::internal {

namespace bhttp = boost::beast::http;

namespace {

std::string_view Sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

}  // namespace

void AppendUint(std::string& out, uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, p);
}

void AppendHex(std::string& out, uint64_t v) {
  char buf[24];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v, 16);
  out.append(buf, p);
}

// "HTTP/1.1 200 OK\r\n" and the like, built once.
void AppendStatusLine(std::string& out, int code) {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> v(1000);
    for (int c = 100; c < 1000; ++c) v[c] = fmt::format("HTTP/1.1 {} {}\r\n", c, StatusText(c));
    return v;
  }();
  out += lines[static_cast<size_t>(code)];
}

namespace {

// Bytes a field value may not carry on the wire.
struct FieldValueTable {
  bool bad[256];
  constexpr FieldValueTable() : bad() { bad['\r'] = bad['\n'] = bad['\0'] = true; }
};
constexpr FieldValueTable kFieldValueBytes;

// Copies `v` to `w` with CR, LF and NUL turned into spaces, eight bytes a
// step; returns the end.
char* CopyFieldValue(char* w, std::string_view v) {
  auto copy_byte = [](char c) { return kFieldValueBytes.bad[static_cast<unsigned char>(c)] ? ' ' : c; };
  // A word with a byte below 0x0e (CR, LF and NUL among them, or rarely a
  // tab) takes the byte loop; every other word is copied as it is.
  auto copy8 = [&](char* d, const char* s) {
    constexpr uint64_t kOnes = 0x0101010101010101ull;
    constexpr uint64_t kHighs = 0x8080808080808080ull;
    uint64_t x;
    std::memcpy(&x, s, 8);
    if (((x - kOnes * 0x0e) & ~x & kHighs) == 0) {
      std::memcpy(d, &x, 8);
    } else {
      for (int i = 0; i < 8; ++i) d[i] = copy_byte(s[i]);
    }
  };
  const char* p = v.data();
  const size_t n = v.size();
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) w[i] = copy_byte(p[i]);
    return w + n;
  }
  size_t i = 0;
  for (; i + 8 <= n; i += 8) copy8(w + i, p + i);
  // The rest as the last eight bytes: the overlap is written twice, alike.
  if (i < n) copy8(w + n - 8, p + n - 8);
  return w + n;
}

}  // namespace

// A field line with CR, LF and NUL in the value turned into spaces, so that a
// value cannot inject header lines. One size check and one pass over the value.
void AppendField(std::string& out, std::string_view name, std::string_view value) {
  const size_t at = out.size();
  const size_t size = at + name.size() + value.size() + 4;
  // Returns `size`, not the length it is given: libstdc++ 12 may pass a
  // larger one after growing.
  out.resize_and_overwrite(size, [&](char* p, size_t) {
    char* w = p + at;
    std::memcpy(w, name.data(), name.size());
    w += name.size();
    *w++ = ':';
    *w++ = ' ';
    w = CopyFieldValue(w, value);
    *w++ = '\r';
    *w = '\n';
    return size;
  });
}

// Beast's parser feeding our ResponseHead; body bytes go to the sink Put
// names.
class ResponseParser::Impl final : public bhttp::basic_parser<false> {
 public:
  Impl(ResponseHead* head, Header* trailer) : head_(head), trailer_(trailer) {}
  std::string* sink = nullptr;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code&) override {
    head_->status_code = code;
    head_->status = reason.empty() ? fmt::format("{} {}", code, StatusText(code))
                                   : fmt::format("{} {}", code, Sv(reason));
    head_->proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    (head_done_ ? *trailer_ : head_->header).AddCanonical(CanonicalHeaderKey(Sv(name)), std::string(Sv(value)));
  }
  void on_header_impl(boost::beast::error_code&) override {
    head_done_ = true;
    if (auto cl = content_length()) head_->content_length = static_cast<int64_t>(*cl);
    head_->chunked = chunked();
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    sink->append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    sink->append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  ResponseHead* head_;
  Header* trailer_;
  bool head_done_ = false;
};

// Field lines a response head usually has, room for which is made at once.
constexpr size_t kUsualResponseFields = 12;

ResponseParser::ResponseParser(bool head_request, size_t max_header_bytes, uint64_t max_body_bytes)
    : impl_(std::make_unique<Impl>(&head_, &trailer_)) {
  impl_->eager(true);
  impl_->header_limit(static_cast<std::uint32_t>(std::min<size_t>(max_header_bytes, UINT32_MAX)));
  if (max_body_bytes > 0) {
    impl_->body_limit(max_body_bytes);
  } else {
    impl_->body_limit(boost::none);
  }
  if (head_request) impl_->skip(true);
  // A usual response's fields in one allocation, not one per doubling.
  head_.header.Reserve(kUsualResponseFields);
}

ResponseParser::~ResponseParser() = default;

namespace {

Error ParseError(const boost::beast::error_code& ec) {
  if (ec == bhttp::error::body_limit) return Error::Of(kBodyTooLarge);
  if (ec == bhttp::error::header_limit) return Error::New("response head too large");
  return Errorf("malformed HTTP response: {}", ec.message());
}

}  // namespace

Result<size_t> ResponseParser::Put(std::string_view in, std::string& body) {
  impl_->sink = &body;
  size_t total = 0;
  // Beast stops at each chunk boundary: go on while it makes progress.
  while (total < in.size() && !impl_->is_done()) {
    boost::beast::error_code ec;
    size_t n = impl_->put(boost::asio::const_buffer(in.data() + total, in.size() - total), ec);
    total += n;
    if (ec == bhttp::error::need_more) break;
    if (ec) return Fail(ParseError(ec));
    if (n == 0) break;
  }
  return total;
}

Error ResponseParser::PutEOF() {
  if (impl_->is_done()) return {};
  if (!impl_->got_some()) return Error::Wrap(Error::Of(kUnexpectedEOF), "connection closed before a response");
  boost::beast::error_code ec;
  impl_->put_eof(ec);
  if (ec == bhttp::error::partial_message) {
    return Error::Wrap(Error::Of(kUnexpectedEOF), "connection closed in the middle of a response");
  }
  if (ec) return ParseError(ec);
  return {};
}

bool ResponseParser::HeadDone() const { return impl_->is_header_done(); }
bool ResponseParser::Done() const { return impl_->is_done(); }
bool ResponseParser::KeepAlive() const { return impl_->keep_alive() && !impl_->need_eof(); }

}  // namespace orvak::http::internal
