#include "platform/http/body.h"

#include <algorithm>
#include <cstring>

namespace orvak::http {

namespace {

class EmptyBody final : public Body {
 public:
  Task<Result<size_t>> Read(std::span<char>) override { co_return Fail(Error::Of(kEOF)); }
};

class MemoryBody final : public Body {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}

  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (closed_) co_return Fail(Error::Of(kBodyClosed));
    if (pos_ >= data_.size()) co_return Fail(Error::Of(kEOF));
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    co_return n;
  }
  Error Close() override {
    closed_ = true;
    return {};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  bool closed_ = false;
};

}  // namespace

const std::shared_ptr<Body>& NoBody() {
  // One per thread: every request starts with a copy, and one shared
  // reference count would bounce between the workers' caches.
  thread_local const std::shared_ptr<Body> empty = std::make_shared<EmptyBody>();
  return empty;
}

std::shared_ptr<Body> StringBody(std::string data) { return std::make_shared<MemoryBody>(std::move(data)); }

Task<Result<std::string>> ReadAll(Body& body, size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = co_await body.Read(std::span<char>(buf, sizeof buf));
    if (!n) {
      if (n.error().Is(kEOF)) co_return out;
      co_return Fail(n.error());
    }
    if (out.size() + *n > limit) co_return Fail(Error::Of(kBodyTooLarge));
    out.append(buf, *n);
  }
}

}  // namespace orvak::http
