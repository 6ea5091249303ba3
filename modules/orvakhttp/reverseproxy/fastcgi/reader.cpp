#include <algorithm>
#include <charconv>
#include <cstring>

#include "modules/orvakhttp/reverseproxy/fastcgi/client.h"
#include "modules/orvakhttp/reverseproxy/threadbuffers.h"
#include "platform/base/strings.h"
#include "platform/http/errors.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

namespace {

// Raw reads from the connection go through this much buffer; larger reads
// of record content bypass it.
constexpr size_t kRawBuffer = 16384;

// One error for every stream's end, the outcome of each exchange: errors
// never change once made.
orvak::Error eof() {
  static const orvak::Error e = orvak::Error::Of(http::kEOF);
  return e;
}

// A worker has a few dozen exchanges in flight; a fresh buffer of this size
// for each would cost malloc a consolidation pass on every request.
using rawBuffers = threadBuffers<kRawBuffer, 64>;
using lineBuffers = threadBuffers<bufReader::kSize, 64>;

}  // namespace

// ---- streamReader

streamReader::~streamReader() {
  if (in_) rawBuffers::Put(std::move(in_));
}

Task<Result<size_t>> streamReader::readRaw(std::span<char> p) {
  if (inPos_ == inLen_) {
    if (p.size() >= kRawBuffer) co_return co_await rwc_->ReadSome(p);
    if (!in_) {
      in_ = rawBuffers::Get();
      in_->resize(kRawBuffer);
    }
    inPos_ = inLen_ = 0;
    Result<size_t> n = co_await rwc_->ReadSome(std::span<char>(in_->data(), kRawBuffer));
    if (!n) co_return n;
    inLen_ = *n;
  }
  const size_t n = std::min(p.size(), inLen_ - inPos_);
  std::memcpy(p.data(), in_->data() + inPos_, n);
  inPos_ += n;
  co_return n;
}

Task<orvak::Error> streamReader::readFullRaw(std::span<char> p) {
  size_t got = 0;
  while (got < p.size()) {
    Result<size_t> n = co_await readRaw(p.subspan(got));
    if (!n) {
      // The end of the connection before a header begins ends the stream;
      // inside one it is an error.
      if (n.error().Is(http::kEOF) && got > 0) co_return orvak::Error::Of(http::kUnexpectedEOF);
      co_return n.error();
    }
    got += *n;
  }
  co_return orvak::Error();
}

Task<orvak::Error> streamReader::skipRaw(size_t n) {
  char scratch[256];
  while (n > 0) {
    Result<size_t> got = co_await readRaw(std::span<char>(scratch, std::min(n, sizeof scratch)));
    if (!got) co_return got.error();
    n -= *got;
  }
  co_return orvak::Error();
}

Task<orvak::Error> streamReader::fill() {
  if (rec.padding > 0) {
    if (orvak::Error err = co_await skipRaw(rec.padding)) co_return err;
    rec.padding = 0;
  }
  char raw[kHeaderLen];
  if (orvak::Error err = co_await readFullRaw(std::span<char>(raw, kHeaderLen))) co_return err;
  rec.h = header::decode(raw);
  if (rec.h.Version != kVersion1) co_return orvak::Error::New("fcgi: invalid header version");
  // The end-request record's content (exit and protocol status) is left
  // unread: the connection closes after the response anyway.
  if (rec.h.Type == kEndRequest) co_return eof();
  rec.lr = rec.h.ContentLength;
  rec.padding = rec.h.PaddingLength;
  co_return orvak::Error();
}

Task<Result<size_t>> streamReader::Read(std::span<char> p) {
  if (ended_) co_return Fail(eof());
  if (p.empty()) co_return size_t{0};
  while (rec.lr == 0) {
    if (orvak::Error err = co_await fill()) {
      if (err.Is(http::kEOF)) ended_ = true;
      co_return Fail(err);
    }
    if (rec.h.Type == kStderr) {
      const size_t at = stderr_.size();
      stderr_.resize(at + rec.lr);
      if (orvak::Error err = co_await readFullRaw(std::span<char>(stderr_.data() + at, rec.lr))) {
        co_return Fail(err.Is(http::kEOF) ? orvak::Error::Of(http::kUnexpectedEOF) : err);
      }
      rec.lr = 0;
    }
  }
  Result<size_t> n = co_await readRaw(p.first(std::min(p.size(), rec.lr)));
  if (!n) co_return Fail(n.error().Is(http::kEOF) ? orvak::Error::Of(http::kUnexpectedEOF) : n.error());
  rec.lr -= *n;
  co_return *n;
}

// ---- bufReader

bufReader::bufReader(streamReader& src) : src_(src), buf_(lineBuffers::Get()) {
  buf_->resize(kSize);
  data_ = buf_->data();
}

bufReader::~bufReader() { lineBuffers::Put(std::move(buf_)); }

Task<orvak::Error> bufReader::refill() {
  if (r_ > 0) {
    std::memmove(data_, data_ + r_, w_ - r_);
    w_ -= r_;
    r_ = 0;
  }
  Result<size_t> n = co_await src_.Read(std::span<char>(data_ + w_, kSize - w_));
  if (!n) co_return n.error();
  w_ += *n;
  co_return orvak::Error();
}

Task<Result<size_t>> bufReader::Read(std::span<char> p) {
  if (p.empty()) co_return size_t{0};
  if (r_ == w_) {
    // Nothing buffered: a large read goes straight to the stream.
    if (p.size() >= kSize) co_return co_await src_.Read(p);
    r_ = w_ = 0;
    if (orvak::Error err = co_await refill()) co_return Fail(err);
  }
  const size_t n = std::min(p.size(), w_ - r_);
  std::memcpy(p.data(), data_ + r_, n);
  r_ += n;
  co_return n;
}

Task<Result<std::string>> bufReader::readLine() {
  std::string line;
  for (;;) {
    std::string_view avail(data_ + r_, w_ - r_);
    const size_t nl = avail.find('\n');
    if (nl != std::string_view::npos) {
      line.append(avail.substr(0, nl));
      r_ += nl + 1;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      co_return line;
    }
    line.append(avail);
    r_ = w_ = 0;
    if (orvak::Error err = co_await refill()) {
      if (err.Is(http::kEOF) && !line.empty()) {
        if (line.back() == '\r') line.pop_back();
        co_return line;
      }
      co_return Fail(err);
    }
  }
}

// ---- chunkedReader

Task<Result<size_t>> chunkedReader::Read(std::span<char> p) {
  auto malformed = [] { return orvak::Error::New("fcgi: malformed chunked encoding"); };
  auto unexpected = [](const orvak::Error& err) {
    return err.Is(http::kEOF) ? orvak::Error::Of(http::kUnexpectedEOF) : err;
  };
  if (done_) co_return Fail(eof());
  if (p.empty()) co_return size_t{0};
  while (!inChunk_) {
    Result<std::string> line = co_await src_.readLine();
    if (!line) co_return Fail(unexpected(line.error()));
    std::string_view size = *line;
    if (size_t semi = size.find(';'); semi != std::string_view::npos) size = size.substr(0, semi);
    size = TrimBlanks(size);
    uint64_t n = 0;
    auto [end, ec] = std::from_chars(size.data(), size.data() + size.size(), n, 16);
    if (size.empty() || ec != std::errc() || end != size.data() + size.size()) co_return Fail(malformed());
    if (n == 0) {
      // The trailer section, up to its empty line; its fields are dropped.
      for (;;) {
        Result<std::string> t = co_await src_.readLine();
        if (!t) co_return Fail(unexpected(t.error()));
        if (t->empty()) break;
      }
      done_ = true;
      co_return Fail(eof());
    }
    left_ = n;
    inChunk_ = true;
  }
  Result<size_t> n = co_await src_.Read(p.first(static_cast<size_t>(std::min<uint64_t>(p.size(), left_))));
  if (!n) co_return Fail(unexpected(n.error()));
  left_ -= *n;
  if (left_ == 0) {
    Result<std::string> crlf = co_await src_.readLine();
    if (!crlf) co_return Fail(unexpected(crlf.error()));
    if (!crlf->empty()) co_return Fail(malformed());
    inChunk_ = false;
  }
  co_return *n;
}

// ---- the response head

Task<orvak::Error> readMIMEHeader(bufReader& br, http::Header& out) { co_return co_await br.readHead(out); }

// Lines are taken where they lie in the buffer; the field being read is
// copied out only when the buffer must move under it (a refill) or its value
// grows (a continued line).
Task<orvak::Error> bufReader::readHead(http::Header& out) {
  std::string_view name, value;  // the field being read, in the buffer
  std::string ownName, ownValue;  // or here
  bool have = false, owned = false;
  auto own = [&] {
    if (!have || owned) return;
    ownName.assign(name);
    ownValue.assign(value);
    owned = true;
  };
  auto commit = [&] {
    if (!have) return;
    if (owned) {
      out.AddCanonical(http::CanonicalHeaderKey(ownName), std::move(ownValue));
    } else {
      out.AddCanonical(http::CanonicalHeaderKey(name), std::string(value));
    }
    have = owned = false;
  };
  auto stripCR = [](std::string_view l) {
    if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
    return l;
  };
  std::string longLine;  // a line longer than the buffer
  bool first = true;
  for (;;) {
    std::string_view line;
    bool inBuffer = true;
    const std::string_view avail(data_ + r_, w_ - r_);
    if (const size_t nl = avail.find('\n'); nl != std::string_view::npos) {
      line = stripCR(avail.substr(0, nl));
      r_ += nl + 1;
    } else if (w_ - r_ < kSize) {
      own();
      if (orvak::Error err = co_await refill()) {
        // The unterminated rest at the end of the stream is a last line.
        if (!err.Is(http::kEOF) || r_ == w_) {
          commit();
          // A head cut short by the end of the stream is taken as it is.
          if (err.Is(http::kEOF)) co_return orvak::Error();
          co_return err;
        }
        line = stripCR(std::string_view(data_ + r_, w_ - r_));
        r_ = w_;
      } else {
        continue;
      }
    } else {
      own();
      Result<std::string> l = co_await readLine();
      if (!l) {
        commit();
        if (l.error().Is(http::kEOF)) co_return orvak::Error();
        co_return l.error();
      }
      longLine = std::move(*l);
      line = longLine;
      inBuffer = false;
    }

    if (line.empty()) break;
    if (line[0] == ' ' || line[0] == '\t') {
      if (first) co_return Errorf("malformed MIME header initial line: {}", line);
      const std::string_view more = TrimBlanks(line);
      if (!more.empty()) {
        own();
        if (!ownValue.empty()) ownValue.push_back(' ');
        ownValue.append(more);
      }
      continue;
    }
    first = false;
    commit();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos || !http::ValidHeaderFieldName(line.substr(0, colon))) {
      co_return Errorf("malformed MIME header line: {}", line);
    }
    name = line.substr(0, colon);
    value = TrimBlanks(line.substr(colon + 1));
    have = true;
    if (!inBuffer) own();
  }
  commit();
  co_return orvak::Error();
}

// ---- clientCloser

clientCloser::clientCloser(std::shared_ptr<net::Conn> rwc, std::unique_ptr<streamReader> r, Logger logger)
    : rwc(std::move(rwc)), r(std::move(r)), br_(std::make_unique<bufReader>(*this->r)), logger(std::move(logger)) {}

// A body dropped without Close (a failed head) still frees the connection.
clientCloser::~clientCloser() {
  if (!closed_) rwc->Close();
}

Task<Result<size_t>> clientCloser::Read(std::span<char> buf) {
  if (closed_) co_return Fail(orvak::Error::New("fcgi: read on closed body"));
  if (chunked_) co_return co_await chunked_->Read(buf);
  co_return co_await br_->Read(buf);
}

orvak::Error clientCloser::Close() {
  if (closed_) return {};
  closed_ = true;
  if (const std::string& out = r->stderrOutput(); !out.empty()) {
    logger.Write(status < 400 ? Level::kWarn : Level::kError, "stderr", {String("body", out)});
  }
  rwc->Close();
  return {};
}

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
