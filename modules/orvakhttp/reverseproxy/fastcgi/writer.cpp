#include <algorithm>
#include <cstring>

#include "modules/orvakhttp/reverseproxy/fastcgi/client.h"
#include "modules/orvakhttp/reverseproxy/threadbuffers.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

namespace {

// Buffers grown past this (by a request body's records) are not kept.
constexpr size_t kKeptRecordBuffer = 128 * 1024;
using recordBuffers = threadBuffers<kKeptRecordBuffer, 32>;

}  // namespace

recordBuffer::recordBuffer() : buf_(recordBuffers::Get()) { buf_->clear(); }
recordBuffer::~recordBuffer() { recordBuffers::Put(std::move(buf_)); }

paramsWriter::paramsWriter(std::string& buf, uint16_t reqID) : buf_(buf), reqID_(reqID) {
  const header h = header::make(kBeginRequest, reqID, 8);
  const size_t at = buf_.size();
  buf_.resize(at + 2 * kHeaderLen);
  h.encode(buf_.data() + at);
  char* body = buf_.data() + at + kHeaderLen;
  std::memset(body, 0, 8);
  body[1] = static_cast<char>(kRoleResponder);
  open();
}

void paramsWriter::open() {
  open_ = buf_.size();
  buf_.append(kHeaderLen, '\0');
}

void paramsWriter::complete() {
  const size_t content = buf_.size() - open_ - kHeaderLen;
  const header h = header::make(kParams, reqID_, content);
  h.encode(buf_.data() + open_);
  buf_.append(paddingBlock().substr(0, h.PaddingLength));
}

void paramsWriter::add(std::string_view name, std::string_view value) {
  if (name.size() + value.size() + 8 > kMaxWrite) {
    // A name this long leaves no room for a value in any record.
    if (name.size() > kMaxWrite - 8) {
      if (!err_) err_ = Errorf("fcgi: environment variable name of {} bytes does not fit in a record", name.size());
      return;
    }
    value = value.substr(0, kMaxWrite - 8 - name.size());
  }
  const size_t nl = pairLengthSize(name.size()), vl = pairLengthSize(value.size());
  const size_t pairSize = name.size() + value.size() + nl + vl;
  if (buf_.size() - open_ - kHeaderLen + pairSize > kMaxWrite) {
    complete();
    open();
  }
  const size_t at = buf_.size();
  buf_.resize(at + pairSize);
  char* out = buf_.data() + at;
  auto length = [&out](size_t n, size_t size) {
    if (size == 1) {
      *out++ = static_cast<char>(n);
      return;
    }
    const uint32_t v = static_cast<uint32_t>(n) | 0x80000000u;
    *out++ = static_cast<char>(v >> 24);
    *out++ = static_cast<char>(v >> 16 & 0xFF);
    *out++ = static_cast<char>(v >> 8 & 0xFF);
    *out++ = static_cast<char>(v & 0xFF);
  };
  length(name.size(), nl);
  length(value.size(), vl);
  if (!name.empty()) std::memcpy(out, name.data(), name.size());
  if (!value.empty()) std::memcpy(out + name.size(), value.data(), value.size());
}

void paramsWriter::finish() {
  complete();
  // The empty record that ends the stream.
  const size_t at = buf_.size();
  buf_.resize(at + kHeaderLen);
  header::make(kParams, reqID_, 0).encode(buf_.data() + at);
}


void streamWriter::openRecord() {
  open_ = buf.size();
  buf.append(kHeaderLen, '\0');
}

void streamWriter::completeRecord() {
  if (open_ == std::string::npos) return;
  const size_t content = buf.size() - open_ - kHeaderLen;
  const header h = header::make(recType, c.reqID, content);
  h.encode(buf.data() + open_);
  buf.append(paddingBlock().substr(0, h.PaddingLength));
  open_ = std::string::npos;
}

void streamWriter::writeRecord(uint8_t type, std::string_view content) {
  completeRecord();
  const header h = header::make(type, c.reqID, content.size());
  const size_t at = buf.size();
  buf.resize(at + kHeaderLen);
  h.encode(buf.data() + at);
  buf.append(content);
  buf.append(paddingBlock().substr(0, h.PaddingLength));
}

Task<Result<size_t>> streamWriter::Write(std::string_view p) {
  size_t taken = 0;
  while (!p.empty()) {
    if (open_ == std::string::npos) openRecord();
    const size_t room = kMaxWrite - (buf.size() - open_ - kHeaderLen);
    const size_t n = std::min(room, p.size());
    buf.append(p.substr(0, n));
    p.remove_prefix(n);
    taken += n;
    if (n == room) {
      if (orvak::Error err = co_await Flush()) co_return Fail(err);
    }
  }
  co_return taken;
}

Task<orvak::Error> streamWriter::Flush() {
  completeRecord();
  if (buf.size() >= kMaxWrite) co_return co_await send();
  co_return orvak::Error();
}

Task<orvak::Error> streamWriter::FlushStream() {
  if (orvak::Error err = co_await Flush()) co_return err;
  writeRecord(recType, {});
  co_return orvak::Error();
}

Task<orvak::Error> streamWriter::send() {
  completeRecord();
  if (buf.empty()) co_return orvak::Error();
  orvak::Error err = co_await c.rwc->Write(buf);
  buf.clear();
  co_return err;
}

Task<orvak::Error> streamWriter::sendCompleted() {
  const size_t end = open_ == std::string::npos ? buf.size() : open_;
  if (end == 0) co_return orvak::Error();
  std::string_view done(buf.data(), end);
  orvak::Error err = co_await c.rwc->Write(done);
  buf.erase(0, end);
  if (open_ != std::string::npos) open_ = 0;
  co_return err;
}

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
