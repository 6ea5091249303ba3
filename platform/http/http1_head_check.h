// Both readings of a request head side by side, for the tests and the fuzz
// target that hold the fast head parser to the general one: it must either
// decline a head or read exactly what the general parser reads.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/field.hpp>

#include "platform/http/header.h"
#include "platform/http/http1_head.h"

namespace orvak::http::internal::head_check {

namespace bhttp = boost::beast::http;

// What the engine takes from a request head.
struct Parsed {
  std::string method;
  std::string target;
  int version = 0;
  int host_count = 0;
  std::string host;
  std::vector<std::pair<std::string, std::string>> fields;  // canonical names, engine order
  bool te_seen = false;
  bool chunked = false;
  std::optional<uint64_t> content_length;
  bool keep_alive = false;
  bool done = false;
  size_t consumed = 0;

  bool operator==(const Parsed&) const = default;
};

inline std::string Show(const Parsed& p) {
  std::string s = p.method + " " + p.target + " v" + std::to_string(p.version) + " host=" + p.host + "x" +
                  std::to_string(p.host_count) + " ka=" + std::to_string(p.keep_alive) +
                  " done=" + std::to_string(p.done) + " consumed=" + std::to_string(p.consumed);
  for (const auto& [n, v] : p.fields) s += " [" + n + ": " + v + "]";
  return s;
}

inline std::string Sv(boost::beast::string_view s) { return std::string(s.data(), s.size()); }

// The general parser, collecting the facts the engine's parser collects the
// way it does.
class Reference final : public bhttp::basic_parser<true> {
 public:
  Parsed out;

 private:
  void on_request_impl(bhttp::verb, boost::beast::string_view m, boost::beast::string_view t, int v,
                       boost::beast::error_code&) override {
    out.method = Sv(m);
    out.target = Sv(t);
    out.version = v;
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(bhttp::field f, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    if (f == bhttp::field::host) {
      if (out.host_count++ == 0) out.host = Sv(value);
      return;
    }
    if (f == bhttp::field::transfer_encoding) {
      out.te_seen = true;
      return;
    }
    std::string canonical = f == bhttp::field::unknown ? CanonicalHeaderKey(Sv(name))
                                                       : CanonicalHeaderKey(Sv(bhttp::to_string(f)));
    out.fields.emplace_back(std::move(canonical), Sv(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  size_t on_body_impl(boost::beast::string_view b, boost::beast::error_code&) override { return b.size(); }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view b, boost::beast::error_code&) override {
    return b.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}
};

// The general parser's reading of `in` handed over whole, as the engine
// hands it its buffer; nullopt when it fails or wants more.
inline std::optional<Parsed> RunReference(std::string_view in, size_t limit) {
  Reference r;
  r.header_limit(static_cast<std::uint32_t>(limit));
  r.body_limit(boost::none);
  boost::beast::error_code ec;
  size_t n = r.put(boost::asio::const_buffer(in.data(), in.size()), ec);
  if (ec || !r.is_header_done()) return std::nullopt;
  Parsed p = std::move(r.out);
  p.consumed = n;
  p.chunked = r.chunked();
  if (auto cl = r.content_length()) p.content_length = *cl;
  p.keep_alive = r.keep_alive();
  p.done = r.is_done();
  return p;
}

// The simple parser's reading, with the facts the engine derives from it.
inline std::optional<Parsed> RunSimple(std::string_view in, size_t limit) {
  SimpleHead h;
  if (!ParseSimpleHead(in, limit, h)) return std::nullopt;
  Parsed p;
  p.method = h.method;
  p.target = h.target;
  p.version = h.version;
  p.host_count = h.host_count;
  p.host = h.host;
  for (size_t i = 0; i < h.field_count; ++i) {
    p.fields.emplace_back(CanonicalTokenName(h.fields[i].name), std::string(h.fields[i].value));
  }
  p.keep_alive = h.version == 11 && !h.close;
  p.done = true;
  p.consumed = h.size;
  return p;
}

}  // namespace orvak::http::internal::head_check
