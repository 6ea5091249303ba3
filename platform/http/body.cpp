#include "platform/http/body.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "platform/async/io_pool.h"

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

class MaxBytes final : public Body {
 public:
  MaxBytes(std::shared_ptr<Body> inner, int64_t limit, std::function<void()> exceeded)
      : inner_(std::move(inner)), left_(std::max<int64_t>(limit, 0)), exceeded_(std::move(exceeded)) {}

  Task<Result<size_t>> Read(std::span<char> buf) override {
    if (failed_) co_return Fail(Error::Of(kBodyTooLarge));
    if (buf.empty()) co_return co_await inner_->Read(buf);
    // One byte more than allowed tells a body at the limit from a longer one.
    const size_t want = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), left_ + 1));
    Result<size_t> n = co_await inner_->Read(buf.first(want));
    if (!n) co_return n;
    if (static_cast<int64_t>(*n) <= left_) {
      left_ -= static_cast<int64_t>(*n);
      co_return *n;
    }
    failed_ = true;
    if (exceeded_) std::exchange(exceeded_, nullptr)();
    // What fits goes to the caller first; the next read fails.
    if (left_ > 0) {
      const auto fit = static_cast<size_t>(left_);
      left_ = 0;
      co_return fit;
    }
    co_return Fail(Error::Of(kBodyTooLarge));
  }
  Error Close() override { return inner_->Close(); }

 private:
  std::shared_ptr<Body> inner_;
  int64_t left_;
  std::function<void()> exceeded_;
  bool failed_ = false;
};

}  // namespace

std::shared_ptr<Body> MaxBytesBody(std::shared_ptr<Body> inner, int64_t limit, std::function<void()> exceeded) {
  return std::make_shared<MaxBytes>(std::move(inner), limit, std::move(exceeded));
}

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

namespace {

// What a read that cannot await shares with the coroutine doing it: the
// coroutine may outlive the caller when the loop stops under it.
struct NowRead {
  std::shared_ptr<Body> body;
  std::string data;
  size_t limit = 0;
  bool done = false;
  Error err;
};

Task<void> ReadInto(std::shared_ptr<NowRead> st) {
  char buf[16384];
  while (st->data.size() < st->limit) {
    const size_t want = std::min(sizeof buf, st->limit - st->data.size());
    auto n = co_await st->body->Read(std::span<char>(buf, want));
    if (!n) {
      if (!n.error().Is(kEOF)) st->err = n.error();
      co_return;
    }
    st->data.append(buf, *n);
  }
  st->err = Error::Of(kBodyTooLarge);
}

}  // namespace

Error ReadNow(std::shared_ptr<Body> body, std::string& out, size_t limit) {
  namespace asio = boost::asio;
  thread_local int depth = 0;
  if (depth >= kMaxNestedReads) return Error::Of(kBusy);
  asio::io_context* worker = async::CurrentWorkerContext();
  std::optional<asio::io_context> own;
  asio::io_context& loop = worker ? *worker : own.emplace(1);
  auto st = std::make_shared<NowRead>();
  st->body = std::move(body);
  st->limit = limit;
  asio::co_spawn(loop, ReadInto(st), [st](std::exception_ptr e) {
    if (e) st->err = Error::New("body read failed");
    st->done = true;
  });
  ++depth;
  while (!st->done) {
    // Inside a handler of the same loop, what its last wait brought sits in
    // the outer run's own queue: polling hands that over before waiting.
    if (loop.poll_one() > 0) continue;
    if (st->done || loop.run_one() == 0) break;
  }
  --depth;
  out = std::move(st->data);
  if (!st->done) return Error::Of(kServerClosed);
  return st->err;
}

}  // namespace orvak::http
