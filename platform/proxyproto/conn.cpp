#include "platform/proxyproto/conn.h"

#include <algorithm>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <cstring>

#include "platform/http/errors.h"

namespace orvak::proxyproto {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string DurationText(std::chrono::nanoseconds d) {
  if (d % 1s == 0ns) return fmt::format("{}s", d / 1s);
  if (d % 1ms == 0ns) return fmt::format("{}ms", d / 1ms);
  return fmt::format("{}ns", d.count());
}

struct HeaderRead {
  Parsed parsed;     // kHeader, kNoHeader or kInvalid when the read ended normally
  std::string data;  // every byte read
  bool timed_out = false;
  Error error;  // a failed read
};

// Bounds the wait of one connection that has no deadlines of its own: when
// the time runs out first, the connection is closed.
struct Watchdog {
  net::Conn* conn = nullptr;
  bool done = false;
  bool fired = false;
};

// Reads until the bytes form a header or cannot begin one, asking for no more
// than the parser says a header still needs.
http::Task<HeaderRead> ReadHeader(net::Conn& conn, std::chrono::nanoseconds timeout, const ParseOptions& parse) {
  HeaderRead r;
  std::shared_ptr<Watchdog> watchdog;
  std::unique_ptr<asio::steady_timer> timer;
  bool deadline_set = false;
  if (timeout > 0ns) {
    if (!conn.SetReadDeadline(std::chrono::steady_clock::now() + timeout)) {
      deadline_set = true;
    } else {
      watchdog = std::make_shared<Watchdog>();
      watchdog->conn = &conn;
      auto ex = co_await asio::this_coro::executor;
      timer = std::make_unique<asio::steady_timer>(ex, timeout);
      // An expiry already queued when the read ends still runs: `done` tells.
      timer->async_wait([watchdog](const boost::system::error_code& ec) {
        if (ec || watchdog->done) return;
        watchdog->fired = true;
        watchdog->conn->Close();
      });
    }
  }
  for (;;) {
    r.parsed = Parse(r.data, parse);
    if (r.parsed.outcome != Outcome::kNeedMore) break;
    const size_t have = r.data.size();
    r.data.resize(have + r.parsed.need);
    auto n = co_await conn.ReadSome(std::span<char>(r.data.data() + have, r.parsed.need));
    if (!n) {
      r.data.resize(have);
      if (n.error().Is(http::kTimeout) && deadline_set) {
        r.timed_out = true;
      } else if (watchdog && watchdog->fired) {
        r.error = Errorf("none complete within {}", DurationText(timeout));
      } else {
        r.error = n.error();
      }
      break;
    }
    r.data.resize(have + *n);
  }
  if (deadline_set) (void)conn.SetReadDeadline(http::Deadline{});
  if (watchdog) {
    watchdog->done = true;
    timer->cancel();
  }
  co_return r;
}

}  // namespace

std::string_view PolicyName(Policy p) {
  switch (p) {
    case Policy::kUse:
      return "USE";
    case Policy::kIgnore:
      return "IGNORE";
    case Policy::kReject:
      return "REJECT";
    case Policy::kRequire:
      return "REQUIRE";
    case Policy::kSkip:
      return "SKIP";
  }
  return "";
}

HeaderConn::HeaderConn(std::unique_ptr<net::Conn> inner, std::optional<Header> header, bool use_addresses,
                       std::string replay)
    : ReplayConn(std::move(inner), std::move(replay)), header_(std::move(header)), use_addresses_(use_addresses) {}

std::string HeaderConn::RemoteAddr() const { return use_addresses_ ? header_->SourceAddr() : inner_->RemoteAddr(); }

std::string HeaderConn::LocalAddr() const { return use_addresses_ ? header_->DestinationAddr() : inner_->LocalAddr(); }

std::string_view HeaderConn::Network() const {
  if (!use_addresses_) return inner_->Network();
  return header_->family == Family::kUnix ? "unix" : "tcp";
}

http::Task<Result<std::unique_ptr<net::Conn>>> Wrap(std::unique_ptr<net::Conn> conn,
                                                     std::shared_ptr<const Options> options) {
  Policy policy = Policy::kUse;
  if (options->policy) {
    const std::string peer = conn->RemoteAddr();
    Result<Policy> p = options->policy(conn->Network(), peer);
    if (!p) {
      conn->Close();
      co_return Fail(Wrapf(p.error(), "PROXY policy for {}: {}", peer, p.error()));
    }
    policy = *p;
  }
  if (policy == Policy::kSkip) co_return std::move(conn);

  const auto timeout =
      options->header_timeout == 0ns ? std::chrono::nanoseconds(kDefaultHeaderTimeout) : options->header_timeout;
  HeaderRead read = co_await ReadHeader(*conn, timeout, options->parse);

  // The peer closing before its first byte is no header, like any other
  // first byte that cannot begin one.
  const bool closed_at_once = read.error && read.data.empty() && read.error.Is(http::kEOF);
  if (read.error && !closed_at_once) {
    conn->Close();
    co_return Fail(Wrapf(read.error, "reading PROXY header: {}", read.error));
  }
  if (!read.error && !read.timed_out && read.parsed.outcome == Outcome::kInvalid) {
    conn->Close();
    co_return Fail(read.parsed.error);
  }
  if (!read.error && !read.timed_out && read.parsed.outcome == Outcome::kHeader) {
    if (policy == Policy::kReject) {
      conn->Close();
      co_return Fail(Error::Of(kHeaderRejected));
    }
    const bool use = (policy == Policy::kUse || policy == Policy::kRequire) && read.parsed.header.HasAddresses();
    co_return std::make_unique<HeaderConn>(std::move(conn), std::move(read.parsed.header), use, std::string());
  }
  // No header.
  if (policy == Policy::kRequire) {
    conn->Close();
    std::string why = read.timed_out ? fmt::format("none within {}", DurationText(timeout)) : "none sent";
    co_return Fail(Error::New(fmt::format("{}: {}", kHeaderRequired.name, why), &kHeaderRequired));
  }
  if (read.data.empty()) co_return std::move(conn);
  co_return std::make_unique<HeaderConn>(std::move(conn), std::nullopt, false, std::move(read.data));
}

std::function<http::Task<Result<std::unique_ptr<net::Conn>>>(std::unique_ptr<net::Conn>)> ConnWrapper(
    Options options) {
  auto shared = std::make_shared<const Options>(std::move(options));
  return [shared](std::unique_ptr<net::Conn> conn) { return Wrap(std::move(conn), shared); };
}

}  // namespace orvak::proxyproto
