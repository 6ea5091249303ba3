#include "platform/http/request.h"

#include <charconv>

namespace orvak::http {

const std::any* RequestContext::Value(std::string_view key) const {
  for (const Node* n = head_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

RequestContext RequestContext::With(std::string key, std::any value) const {
  RequestContext out;
  out.head_ = std::make_shared<const Node>(Node{std::move(key), std::move(value), head_});
  return out;
}

Result<HTTPVersion> ParseHTTPVersion(std::string_view proto) {
  auto bad = [&] { return Fail(Errorf("malformed HTTP version \"{}\"", proto)); };
  if (proto == "HTTP/1.1") return HTTPVersion{1, 1};
  if (proto == "HTTP/1.0") return HTTPVersion{1, 0};
  if (!proto.starts_with("HTTP/")) return bad();
  std::string_view rest = proto.substr(5);
  size_t dot = rest.find('.');
  if (dot == std::string_view::npos) return bad();
  HTTPVersion v;
  auto parse = [](std::string_view s, int& out) {
    if (s.empty() || s.size() > 3) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out >= 0;
  };
  if (!parse(rest.substr(0, dot), v.major) || !parse(rest.substr(dot + 1), v.minor)) return bad();
  return v;
}

}  // namespace orvak::http
