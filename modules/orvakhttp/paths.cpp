// CleanPath and SanitizedPathJoin (declared in handler.h).
#include <string>
#include <string_view>

#include "modules/orvakhttp/handler.h"

namespace orvak::modules::orvakhttp {

namespace {

// Marks a slash that followed another one, so that lexical cleaning sees
// an element between them. 0xFF never occurs in valid UTF-8, and the walk
// below re-encodes invalid input, so no input byte survives as a marker.
constexpr char kMergeMarker = '\xff';

// Lexical cleaning of a slash-separated path: the shortest equivalent path
// with repeated slashes collapsed, "." elements dropped and ".." resolved
// against the element before it (never above the root); "" gives ".".
std::string CleanSlashPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0, dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && path[r] != '/'; ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

std::string cleanPath(std::string_view p) {
  std::string cleaned = CleanSlashPath(p);
  if (cleaned != "/" && p.ends_with('/')) cleaned.push_back('/');
  return cleaned;
}

// The length of the valid UTF-8 sequence at the start of `s`, or 0.
size_t ValidUTF8Length(std::string_view s) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return 1;
  auto cont = [&](size_t i, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    if (i >= s.size()) return false;
    const auto b = static_cast<unsigned char>(s[i]);
    return b >= lo && b <= hi;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) return cont(1) ? 2 : 0;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    // No overlong forms and no surrogates.
    const unsigned char lo = b0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = b0 == 0xED ? 0x9F : 0xBF;
    return cont(1, lo, hi) && cont(2) ? 3 : 0;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    const unsigned char lo = b0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

}  // namespace

std::string CleanPath(std::string_view p, bool collapse_slashes) {
  if (collapse_slashes) return cleanPath(p);
  std::string marked;
  marked.reserve(p.size() + 8);
  for (size_t i = 0; i < p.size();) {
    if (p[i] == '/' && i > 0 && p[i - 1] == '/') marked.push_back(kMergeMarker);
    size_t len = ValidUTF8Length(p.substr(i));
    if (len == 0) {
      marked += "\xEF\xBF\xBD";  // one replacement character per invalid byte
      ++i;
    } else {
      marked.append(p.substr(i, len));
      i += len;
    }
  }
  std::string cleaned = cleanPath(marked);
  std::erase(cleaned, kMergeMarker);
  return cleaned;
}

bool IsCleanSlashPath(std::string_view p) {
  if (p == "/" || p == ".") return true;
  if (p.empty() || p.back() == '/') return false;
  size_t start = p[0] == '/' ? 1 : 0;
  for (;;) {
    const size_t end = p.find('/', start);
    const std::string_view seg = p.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

void SanitizedPathJoinInto(std::string& out, std::string_view root, std::string_view req_path) {
  // The clean base, "" standing for ".", in room for the whole join.
  out.clear();
  out.reserve(root.size() + req_path.size() + 2);
  if (IsCleanSlashPath(root)) {
    if (root != ".") out.assign(root);
  } else if (!root.empty()) {
    out = CleanSlashPath(root);
    if (out == ".") out.clear();
  }
  // The request path's elements, cleaned as a rooted path and appended:
  // ".." stops at the base, so nothing climbs out of it.
  const size_t floor = out.size();
  const size_t n = req_path.size();
  for (size_t r = 0; r < n;) {
    if (req_path[r] == '/') {
      ++r;
      continue;
    }
    size_t e = req_path.find('/', r);
    if (e == std::string_view::npos) e = n;
    const std::string_view seg = req_path.substr(r, e - r);
    r = e;
    if (seg == ".") continue;
    if (seg == "..") {
      if (out.size() > floor) {
        size_t w = out.size() - 1;
        while (w > floor && out[w] != '/') --w;
        out.resize(w);
      }
      continue;
    }
    if (!out.empty() && out.back() != '/') out.push_back('/');
    out.append(seg);
  }
  if (out.empty()) out.push_back('.');
  if (n > 1 && req_path.back() == '/') out.push_back('/');
}

std::string SanitizedPathJoin(std::string_view root, std::string_view req_path) {
  std::string joined;
  SanitizedPathJoinInto(joined, root, req_path);
  return joined;
}

}  // namespace orvak::modules::orvakhttp
