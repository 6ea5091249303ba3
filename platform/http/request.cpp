#include "platform/http/request.h"

#include <algorithm>
#include <charconv>

namespace orvak::http {

const char* RequestContext::Entry::CopyKey(std::string_view key) {
  char* p = new char[key.size() + 1];
  std::memcpy(p, key.data(), key.size());
  return p;
}

RequestContext::Entry::Entry(const Entry& o)
    : key_(o.key_), key_size_(o.key_size_), owned_(o.owned_), value(o.value) {
  if (owned_) {
    char* p = new char[key_size_ + 1];
    std::memcpy(p, o.key_, key_size_);
    key_ = p;
  }
}

RequestContext::Entry::~Entry() {
  if (owned_) delete[] key_;
}

void RequestContext::CopyFrom(const RequestContext& o) {
  const size_t n = std::min(o.size_, kInlineEntries);
  for (size_t i = 0; i < n; ++i) {
    ::new (static_cast<void*>(Inline() + i)) Entry(o.Inline()[i]);
    size_ = i + 1;  // what is built so far is destroyed if a copy throws
  }
  key_bits_ = o.key_bits_;
  more_.reserve(o.more_.size());
  for (const Entry& e : o.more_) {
    more_.emplace_back(e);
    ++size_;
  }
}

void RequestContext::Clear() {
  const size_t n = std::min(size_, kInlineEntries);
  for (size_t i = 0; i < n; ++i) Inline()[i].~Entry();
  more_.clear();
  size_ = 0;
  key_bits_ = 0;
}

RequestContext::Slot& RequestContext::PlaceMore(std::string_view key, bool is_static) {
  Entry& e = more_.emplace_back(key, is_static);
  ++size_;
  return e.value;
}

const RequestContext::Slot* RequestContext::FindSlow(std::string_view key) const {
  const size_t n = std::min(size_, kInlineEntries);
  const Entry* in = Inline();
  for (size_t i = 0; i < n; ++i) {
    // The key constants are usually the very same text.
    if (in[i].key_size_ == key.size() &&
        (in[i].key_ == key.data() || std::memcmp(in[i].key_, key.data(), key.size()) == 0)) {
      return &in[i].value;
    }
  }
  for (const Entry& e : more_) {
    if (e.key() == key) return &e.value;
  }
  return nullptr;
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
