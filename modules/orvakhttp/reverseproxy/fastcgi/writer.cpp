#include <algorithm>

#include "modules/orvakhttp/reverseproxy/fastcgi/client.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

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

Task<orvak::Error> streamWriter::writePairs(const envVars& env) {
  openRecord();
  size_t running = 0;
  for (const auto& [name, fullValue] : env) {
    std::string_view value = fullValue;
    if (name.size() + value.size() + 8 > kMaxWrite) {
      // A name this long leaves no room for a value in any record.
      if (name.size() > kMaxWrite - 8) {
        co_return Errorf("fcgi: environment variable name of {} bytes does not fit in a record", name.size());
      }
      value = value.substr(0, kMaxWrite - 8 - name.size());
    }
    const size_t pairSize = name.size() + value.size() + pairLengthSize(name.size()) + pairLengthSize(value.size());
    if (running + pairSize > kMaxWrite) {
      if (orvak::Error err = co_await Flush()) co_return err;
      openRecord();
      running = 0;
    }
    appendPairLength(buf, static_cast<uint32_t>(name.size()));
    appendPairLength(buf, static_cast<uint32_t>(value.size()));
    buf.append(name);
    buf.append(value);
    running += pairSize;
  }
  co_return co_await FlushStream();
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
