#include "platform/http/client.h"

#include <cstring>
#include <exception>
#include <optional>

#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>

#include "platform/http/asio_internal.h"
#include "platform/http/url.h"
#include "platform/net/addr.h"

namespace orvak::http {

namespace {

namespace asio = boost::asio;
namespace bhttp = boost::beast::http;
using internal::ErrorCode;
using internal::kDeferredTuple;
using GenericSocket = asio::generic::stream_protocol::socket;

std::string_view Sv(boost::beast::string_view s) { return {s.data(), s.size()}; }

class ResponseParser final : public bhttp::basic_parser<false> {
 public:
  explicit ResponseParser(Response* r) : resp_(r) {}

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view reason, int version,
                        boost::beast::error_code&) override {
    resp_->status_code = code;
    resp_->status = fmt::format("{} {}", code, Sv(reason));
    resp_->proto = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
  }
  void on_field_impl(bhttp::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    (header_done_ ? resp_->trailer : resp_->header)
        .AddCanonical(CanonicalHeaderKey(Sv(name)), std::string(Sv(value)));
  }
  void on_header_impl(boost::beast::error_code&) override {
    header_done_ = true;
    if (auto cl = content_length()) resp_->content_length = static_cast<int64_t>(*cl);
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    resp_->body.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code&) override {
    resp_->body.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  Response* resp_;
  bool header_done_ = false;
};

std::string SerializeRequest(const ClientRequest& req, const URL& url) {
  std::string out = fmt::format("{} {} HTTP/1.1\r\n", req.method, url.RequestURI());
  std::string_view host = req.header.Get("Host");
  out += "Host: ";
  out += host.empty() ? std::string_view(url.host) : host;
  out += "\r\n";
  for (const auto& f : req.header) {
    if (EqualFold(f.name, "Host") || !ValidHeaderFieldName(f.name)) continue;
    out += f.name;
    out += ": ";
    for (char c : f.value) out.push_back(c == '\r' || c == '\n' ? ' ' : c);
    out += "\r\n";
  }
  bool wants_length = !req.body.empty() || req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (wants_length && !req.header.Has("Content-Length")) out += fmt::format("Content-Length: {}\r\n", req.body.size());
  if (!req.header.Has("Connection")) out += "Connection: close\r\n";
  out += "\r\n";
  out += req.body;
  return out;
}

Task<Result<Response>> Exchange(const ClientOptions& opts, const ClientRequest& req, const URL& url,
                                GenericSocket& sock) {
  auto ex = co_await asio::this_coro::executor;
  // Connect.
  if (opts.network == "unix") {
    asio::local::stream_protocol::endpoint ep(opts.address);
    auto [ec] = co_await sock.async_connect(asio::generic::stream_protocol::endpoint(ep), kDeferredTuple);
    if (ec) co_return Fail(Errorf("dial unix {}: {}", opts.address, ec.message()));
  } else if (opts.network == "tcp" || opts.network == "tcp4" || opts.network == "tcp6") {
    std::string hostport = opts.address.empty() ? url.host : opts.address;
    std::string host, port;
    if (auto hp = net::SplitHostPort(hostport)) {
      host = hp->host;
      port = hp->port;
    } else {
      host = std::string(url.Hostname());
      port = "80";
    }
    asio::ip::tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, port, kDeferredTuple);
    if (rec) co_return Fail(Errorf("dial tcp {}: {}", hostport, rec.message()));
    ErrorCode last = asio::error::host_not_found;
    for (const auto& entry : results) {
      ErrorCode ignored;
      sock.close(ignored);
      auto [ec] =
          co_await sock.async_connect(asio::generic::stream_protocol::endpoint(entry.endpoint()), kDeferredTuple);
      last = ec;
      if (!ec) break;
    }
    if (last) co_return Fail(Errorf("dial tcp {}: {}", hostport, last.message()));
  } else {
    co_return Fail(Errorf("unknown network {}", opts.network));
  }

  // Send.
  std::string wire = SerializeRequest(req, url);
  {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(wire), kDeferredTuple);
    if (ec) co_return Fail(Errorf("write request: {}", ec.message()));
  }

  // Read. Interim responses (100, 103) are skipped.
  std::string in;
  size_t start = 0;
  char buf[16384];
  for (;;) {
    Response resp;
    ResponseParser parser(&resp);
    parser.body_limit(opts.max_body_bytes);
    parser.eager(true);
    if (req.method == "HEAD") parser.skip(true);
    for (;;) {
      if (start < in.size()) {
        boost::beast::error_code ec;
        size_t n = parser.put(asio::const_buffer(in.data() + start, in.size() - start), ec);
        start += n;
        if (ec && ec != bhttp::error::need_more) co_return Fail(Errorf("read response: {}", ec.message()));
        if (parser.is_done()) break;
        if (n > 0 && !ec) continue;
      }
      if (start > 0) {
        in.erase(0, start);
        start = 0;
      }
      auto [ec, n] = co_await sock.async_read_some(asio::buffer(buf), kDeferredTuple);
      if (ec == asio::error::eof) {
        if (!parser.got_some()) co_return Fail(Errorf("read response: connection closed before a response"));
        boost::beast::error_code pec;
        parser.put_eof(pec);
        if (pec) co_return Fail(Errorf("read response: {}", pec.message()));
        break;
      }
      if (ec) co_return Fail(Errorf("read response: {}", ec.message()));
      in.append(buf, n);
    }
    if (resp.status_code >= 100 && resp.status_code < 200 && resp.status_code != 101) continue;
    co_return resp;
  }
}

}  // namespace

Result<Response> Client::Do(const ClientRequest& req) const {
  auto url = ParseURL(req.url);
  if (!url) return Fail(url.error());
  if (url->scheme != "http") return Fail(Errorf("unsupported protocol scheme \"{}\"", url->scheme));
  if (url->host.empty() && opts_.network != "unix") return Fail(Errorf("no host in request URL"));

  asio::io_context ctx(1);
  GenericSocket sock(ctx);
  asio::steady_timer timer(ctx);
  bool timed_out = false;
  std::optional<Result<Response>> out;
  if (opts_.timeout.count() > 0) {
    timer.expires_after(opts_.timeout);
    timer.async_wait([&](const ErrorCode& ec) {
      if (ec) return;
      timed_out = true;
      ErrorCode ignored;
      sock.close(ignored);
    });
  }
  asio::co_spawn(ctx, Exchange(opts_, req, *url, sock),
                 [&](std::exception_ptr e, Result<Response> r) {
                   timer.cancel();
                   if (e) {
                     try {
                       std::rethrow_exception(e);
                     } catch (const std::exception& ex) {
                       out = Fail(Errorf("{} {}: {}", req.method, req.url, ex.what()));
                     }
                     return;
                   }
                   out = std::move(r);
                 });
  ctx.run();
  if (timed_out) return Fail(Errorf("{} {}: timeout after {}ms", req.method, req.url, opts_.timeout.count()));
  if (!out) return Fail(Errorf("{} {}: no result", req.method, req.url));
  if (!*out) return Fail(Wrapf(out->error(), "{} {}: {}", req.method, req.url, out->error()));
  return std::move(*out);
}

}  // namespace orvak::http
