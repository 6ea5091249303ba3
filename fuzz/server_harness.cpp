#include "fuzz/server_harness.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "platform/http/body.h"
#include "platform/net/conn.h"
#include "platform/http/handler.h"
#include "platform/async/io_pool.h"
#include "platform/http/server.h"

namespace orvak::fuzz {
namespace {

namespace asio = boost::asio;
using http::Request;
using http::ResponseWriter;
using http::Task;

// Lets the worker run whatever else is ready (handlers, the write loop), as
// a socket read would while waiting for the network.
Task<void> Yield(int times) {
  auto ex = co_await asio::this_coro::executor;
  for (int i = 0; i < times; ++i) co_await asio::post(ex, asio::use_awaitable);
}

// A client connection that sends the input in reads of varying size and
// then closes its side.
class MemConn final : public net::Conn {
 public:
  MemConn(std::string_view input, uint16_t split) : input_(input), rng_(split | 1u) {
    // Low bits: the largest read, from 1 byte to the whole input.
    const unsigned shift = split & 15;
    max_read_ = shift == 15 ? input_.size() + 1 : size_t{1} << shift;
  }

  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    co_await Yield(2);
    if (closed_) co_return Fail(Error::Of(http::kConnClosed));
    if (at_ == input_.size()) {
      // Give what the last bytes started a chance to finish before the end.
      co_await Yield(16);
      if (closed_) co_return Fail(Error::Of(http::kConnClosed));
      co_return Fail(Error::Of(http::kEOF));
    }
    size_t n = std::min({buf.size(), input_.size() - at_, 1 + Next() % max_read_});
    std::copy_n(input_.data() + at_, n, buf.data());
    at_ += n;
    co_return n;
  }
  Task<Error> Write(std::string_view data) override {
    if (closed_) co_return Error::Of(http::kConnClosed);
    written_ += data.size();
    co_return Error();
  }
  Error CloseWrite() override { return {}; }
  void Close() override { closed_ = true; }
  std::string RemoteAddr() const override { return "192.0.2.1:40000"; }
  std::string LocalAddr() const override { return "192.0.2.2:80"; }
  std::string_view Network() const override { return "tcp"; }

 private:
  size_t Next() {
    // xorshift32: cheap and fixed by the input.
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 17;
    rng_ ^= rng_ << 5;
    return rng_;
  }

  std::string input_;
  size_t at_ = 0;
  uint32_t rng_;
  size_t max_read_;
  size_t written_ = 0;
  bool closed_ = false;
};

Task<Error> Serve(ResponseWriter& w, Request& r) {
  if (r.url.path == "/echo") {
    auto body = co_await http::ReadAll(*r.body, 1 << 20);
    if (!body) co_return body.error();
    w.Header().Set("Content-Type", "application/octet-stream");
    co_return co_await w.Write(*body);
  }
  if (r.url.path == "/part") {
    char buf[7];
    auto n = co_await r.body->Read(buf);
    w.WriteHeader(202);
    if (n) co_return co_await w.Write(std::string_view(buf, *n));
    co_return Error();
  }
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("Cache-Control", "no-store");
  if (Error err = co_await w.Write("static response\n")) co_return err;
  co_return co_await w.Flush();
}

http::Server& TheServer() {
  static http::Server* server = [] {
    http::ServerOptions o;
    o.handler = std::make_shared<http::HandlerFunc>(Serve);
    o.io = std::make_shared<async::IoPool>(1);
    o.protocols.h1 = true;
    o.protocols.h2c = true;
    // Small windows and buffers, so flow control and back-pressure are
    // reached by small inputs.
    o.http2.initial_window_size = 1024;
    o.http2.connection_window_size = 4096;
    o.http2.stream_write_buffer = 512;
    o.http2.max_concurrent_streams = 16;
    return new http::Server(std::move(o));  // lives as long as the process
  }();
  return *server;
}

}  // namespace

SplitInput TakeSplit(std::string_view input) {
  SplitInput s;
  if (input.size() >= 2) {
    s.split = static_cast<uint16_t>(static_cast<uint8_t>(input[0]) | static_cast<uint8_t>(input[1]) << 8);
    input.remove_prefix(2);
  }
  s.rest = input;
  return s;
}

void ServeInput(std::string_view bytes, uint16_t split) {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err = TheServer().ServeConn(std::make_unique<MemConn>(bytes, split), [&] {
    std::lock_guard lk(mu);
    done = true;
    cv.notify_one();
  });
  if (err) {
    std::fprintf(stderr, "fuzz server: %s\n", err.message().c_str());
    std::abort();
  }
  std::unique_lock lk(mu);
  cv.wait(lk, [&] { return done; });
}

}  // namespace orvak::fuzz
