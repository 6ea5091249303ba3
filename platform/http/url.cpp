#include "platform/http/url.h"
#include "platform/base/strings.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>
#include <array>

namespace orvak::http {

namespace {

enum class Mode { kPath, kPathSegment, kHost, kZone, kUserPassword, kQueryComponent, kFragment };

constexpr bool IsAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
constexpr bool IsHex(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int Unhex(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 0;
}
constexpr char kUpperHex[] = "0123456789ABCDEF";

// Whether `c` must be escaped in the given part of a URL (RFC 3986 reserved
// and unreserved sets, per component).
bool ShouldEscape(unsigned char c, Mode mode) {
  if (IsAlnum(c)) return false;
  if (mode == Mode::kHost || mode == Mode::kZone) {
    // Sub-delims, the IPv6 brackets and the port colon stay; "<", ">" and '"'
    // too, since some resolvers accept them in names.
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+':
      case ',': case ';': case '=': case ':': case '[': case ']': case '<': case '>': case '"':
        return false;
      default:
        break;
    }
  }
  switch (c) {
    case '-': case '_': case '.': case '~':
      return false;
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '?': case '@':
      switch (mode) {
        case Mode::kPath:
          return c == '?';  // "/" and ";" are structure of the path
        case Mode::kPathSegment:
          return c == '/' || c == ';' || c == ',' || c == '?';
        case Mode::kUserPassword:
          return c == '@' || c == '/' || c == '?' || c == ':';
        case Mode::kQueryComponent:
          return true;
        case Mode::kFragment:
          return false;
        default:
          break;
      }
      break;
    default:
      break;
  }
  if (mode == Mode::kFragment) {
    switch (c) {
      case '!': case '(': case ')': case '*':
        return false;
      default:
        break;
    }
  }
  return true;
}

std::string Escape(std::string_view s, Mode mode) {
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (!ShouldEscape(c, mode)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ' && mode == Mode::kQueryComponent) {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 15]);
    }
  }
  return out;
}

Error EscapeError(std::string_view s) {
  return Error::New(fmt::format("invalid URL escape \"{}\"", s), &kInvalidURLEscape);
}

Result<std::string> Unescape(std::string_view s, Mode mode) {
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      // In a host, escapes are only there for non-ASCII bytes; "%25" is the
      // one ASCII escape allowed (it introduces an IPv6 zone).
      if (mode == Mode::kHost && Unhex(s[i + 1]) < 8 && s.substr(i, 3) != "%25") {
        return Fail(EscapeError(s.substr(i, 3)));
      }
      if (mode == Mode::kZone) {
        unsigned char v = static_cast<unsigned char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2]));
        if (s.substr(i, 3) != "%25" && v != ' ' && ShouldEscape(v, Mode::kHost)) {
          return Fail(EscapeError(s.substr(i, 3)));
        }
      }
      i += 3;
      continue;
    }
    if ((mode == Mode::kHost || mode == Mode::kZone) && c < 0x80 && c != '+' && ShouldEscape(c, mode)) {
      return Fail(Error::New(fmt::format("invalid character \"{}\" in host name", s.substr(i, 1)), &kInvalidHost));
    }
    ++i;
  }
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      out.push_back(static_cast<char>(Unhex(s[i + 1]) << 4 | Unhex(s[i + 2])));
      i += 2;
    } else if (c == '+' && mode == Mode::kQueryComponent) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Whether `s` is a valid escaped form for the mode: every byte is either
// allowed as it stands or part of an escape (escapes are checked by Unescape).
bool ValidEncoded(std::string_view s, Mode mode) {
  for (unsigned char c : s) {
    switch (c) {
      case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',':
      case ';': case '=': case ':': case '@': case '[': case ']': case '%':
        continue;
      default:
        if (ShouldEscape(c, mode)) return false;
    }
  }
  return true;
}

bool HasCTLByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    unsigned char c = static_cast<unsigned char>(ch);
    return c < 0x20 || c == 0x7f;
  });
}

bool ValidOptionalPort(std::string_view port) {
  if (port.empty()) return true;
  if (port[0] != ':') return false;
  return std::all_of(port.begin() + 1, port.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool ValidUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (IsAlnum(c)) continue;
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&': case '\'':
      case '(': case ')': case '*': case '+': case ',': case ';': case '=': case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

struct SchemeSplit {
  std::string_view scheme;
  std::string_view rest;
};

// "scheme:rest"; no scheme when the text before ":" is not a valid scheme.
Result<SchemeSplit> GetScheme(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') {
      if (i == 0) return SchemeSplit{{}, raw};
      continue;
    }
    if (c == ':') {
      if (i == 0) return Fail(Errorf("missing protocol scheme"));
      return SchemeSplit{raw.substr(0, i), raw.substr(i + 1)};
    }
    return SchemeSplit{{}, raw};
  }
  return SchemeSplit{{}, raw};
}

Result<std::string> ParseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t i = host.rfind(']');
    if (i == std::string_view::npos) return Fail(Errorf("missing ']' in host"));
    std::string_view colon_port = host.substr(i + 1);
    if (!ValidOptionalPort(colon_port)) return Fail(Errorf("invalid port \"{}\" after host", colon_port));
    // An IPv6 zone ("[fe80::1%25en0]") has its own, looser escaping.
    size_t zone = host.substr(0, i).find("%25");
    if (zone != std::string_view::npos) {
      auto h1 = Unescape(host.substr(0, zone), Mode::kHost);
      if (!h1) return Fail(h1.error());
      auto h2 = Unescape(host.substr(zone, i - zone), Mode::kZone);
      if (!h2) return Fail(h2.error());
      auto h3 = Unescape(host.substr(i), Mode::kHost);
      if (!h3) return Fail(h3.error());
      return *h1 + *h2 + *h3;
    }
  } else if (size_t i = host.rfind(':'); i != std::string_view::npos) {
    std::string_view colon_port = host.substr(i);
    if (!ValidOptionalPort(colon_port)) return Fail(Errorf("invalid port \"{}\" after host", colon_port));
  }
  return Unescape(host, Mode::kHost);
}

Error ParseAuthority(std::string_view authority, URL& url) {
  size_t at = authority.rfind('@');
  auto host = ParseHost(at == std::string_view::npos ? authority : authority.substr(at + 1));
  if (!host) return host.error();
  url.host = std::move(*host);
  if (at == std::string_view::npos) return {};
  std::string_view userinfo = authority.substr(0, at);
  if (!ValidUserinfo(userinfo)) return Errorf("invalid userinfo");
  Userinfo user;
  size_t colon = userinfo.find(':');
  auto name = Unescape(userinfo.substr(0, colon), Mode::kUserPassword);
  if (!name) return name.error();
  user.username = std::move(*name);
  if (colon != std::string_view::npos) {
    auto password = Unescape(userinfo.substr(colon + 1), Mode::kUserPassword);
    if (!password) return password.error();
    user.password = std::move(*password);
    user.password_set = true;
  }
  url.user = std::move(user);
  return {};
}

Error ParseInto(std::string_view raw, bool via_request, URL& url) {
  if (HasCTLByte(raw)) return Errorf("invalid control character in URL");
  if (raw.empty() && via_request) return Errorf("empty url");
  if (raw == "*") {
    url.path = "*";
    return {};
  }
  auto split = GetScheme(raw);
  if (!split) return split.error();
  url.scheme = ToLowerASCII(split->scheme);
  std::string_view rest = split->rest;
  if (!rest.empty() && rest.back() == '?' && std::count(rest.begin(), rest.end(), '?') == 1) {
    url.force_query = true;
    rest.remove_suffix(1);
  } else if (size_t q = rest.find('?'); q != std::string_view::npos) {
    url.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.empty() || rest[0] != '/') {
    if (!url.scheme.empty()) {
      // Rootless paths are opaque: "mailto:a@b".
      url.opaque = std::string(rest);
      return {};
    }
    if (via_request) return Errorf("invalid URI for request");
    // "a:b" without a scheme would read back as scheme "a".
    std::string_view segment = rest.substr(0, rest.find('/'));
    if (segment.find(':') != std::string_view::npos) {
      return Errorf("first path segment in URL cannot contain colon");
    }
  }
  if ((!url.scheme.empty() || (!via_request && !rest.starts_with("///"))) && rest.starts_with("//")) {
    std::string_view authority = rest.substr(2);
    rest = {};
    if (size_t slash = authority.find('/'); slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    }
    if (Error err = ParseAuthority(authority, url)) return err;
  }
  return url.SetPath(rest);
}

Result<URL> Parse(std::string_view raw, bool via_request) {
  URL url;
  if (Error err = ParseInto(raw, via_request, url)) {
    return Fail(Error::Wrap(err, fmt::format("parse \"{}\": {}", raw, err.message()), err.kind()));
  }
  return url;
}

}  // namespace

std::string Userinfo::String() const {
  std::string out = Escape(username, Mode::kUserPassword);
  if (password_set) {
    out.push_back(':');
    out += Escape(password, Mode::kUserPassword);
  }
  return out;
}

std::string_view Values::Get(std::string_view key) const {
  auto it = m_.find(key);
  if (it == m_.end() || it->second.empty()) return {};
  return it->second.front();
}

const std::vector<std::string>* Values::All(std::string_view key) const {
  auto it = m_.find(key);
  return it == m_.end() ? nullptr : &it->second;
}

void Values::Set(std::string key, std::string value) {
  auto& v = m_[std::move(key)];
  v.clear();
  v.push_back(std::move(value));
}

void Values::Add(std::string key, std::string value) { m_[std::move(key)].push_back(std::move(value)); }

void Values::Del(std::string_view key) {
  auto it = m_.find(key);
  if (it != m_.end()) m_.erase(it);
}

std::string Values::Encode() const {
  std::string out;
  for (const auto& [key, values] : m_) {
    std::string k = QueryEscape(key);
    for (const auto& v : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += QueryEscape(v);
    }
  }
  return out;
}

ParsedQuery ParseQuery(std::string_view query) {
  ParsedQuery out;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.find(';') != std::string_view::npos) {
      if (!out.err) out.err = Errorf("invalid semicolon separator in query");
      continue;
    }
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) {
      if (!out.err) out.err = key.error();
      continue;
    }
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) {
      if (!out.err) out.err = value.error();
      continue;
    }
    out.values.Add(std::move(*key), std::move(*value));
  }
  return out;
}

Error URL::SetPath(std::string_view escaped) {
  auto decoded = Unescape(escaped, Mode::kPath);
  if (!decoded) return decoded.error();
  path = std::move(*decoded);
  if (Escape(path, Mode::kPath) == escaped) {
    raw_path.clear();
  } else {
    raw_path = std::string(escaped);
  }
  return {};
}

std::string URL::EscapedPath() const {
  if (!raw_path.empty() && ValidEncoded(raw_path, Mode::kPath)) {
    auto p = Unescape(raw_path, Mode::kPath);
    if (p && *p == path) return raw_path;
  }
  if (path == "*") return "*";
  return Escape(path, Mode::kPath);
}

std::string URL::EscapedFragment() const {
  if (!raw_fragment.empty() && ValidEncoded(raw_fragment, Mode::kFragment)) {
    auto f = Unescape(raw_fragment, Mode::kFragment);
    if (f && *f == fragment) return raw_fragment;
  }
  return Escape(fragment, Mode::kFragment);
}

Values URL::Query() const { return ParseQuery(raw_query).values; }

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) {
    out += scheme;
    out.push_back(':');
  }
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (!scheme.empty() || !host.empty() || user) {
      if (!host.empty() || !path.empty() || user) out += "//";
      if (user) {
        out += user->String();
        out.push_back('@');
      }
      if (!host.empty()) out += Escape(host, Mode::kHost);
    }
    std::string p = EscapedPath();
    if (!p.empty() && p[0] != '/' && !host.empty()) out.push_back('/');
    if (out.empty()) {
      // A colon in the first segment would read back as a scheme.
      std::string_view segment = std::string_view(p).substr(0, p.find('/'));
      if (segment.find(':') != std::string_view::npos) out += "./";
    }
    out += p;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  if (!fragment.empty()) {
    out.push_back('#');
    out += EscapedFragment();
  }
  return out;
}

std::string URL::RequestURI() const {
  std::string out = opaque;
  if (out.empty()) {
    out = EscapedPath();
    if (out.empty()) out = "/";
  } else if (out.starts_with("//")) {
    out = scheme + ":" + out;
  }
  if (force_query || !raw_query.empty()) {
    out.push_back('?');
    out += raw_query;
  }
  return out;
}

std::string_view URL::Hostname() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) h = h.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  return h;
}

std::string_view URL::Port() const {
  std::string_view h = host;
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos && ValidOptionalPort(h.substr(colon))) return h.substr(colon + 1);
  return {};
}

namespace {

// "http://host[:port]/path[?query]" (or https) with nothing to unescape in
// host or path, nothing the default escaping would change, no fragment and
// no control byte: what the general parse gives, in one pass. Anything else
// is nullopt.
std::optional<URL> ParsePlainHTTP(std::string_view raw) {
  std::string_view scheme;
  if (raw.starts_with("http://")) {
    scheme = "http";
  } else if (raw.starts_with("https://")) {
    scheme = "https";
  } else {
    return std::nullopt;
  }
  const std::string_view rest = raw.substr(scheme.size() + 3);
  size_t i = 0;
  while (i < rest.size() && (IsAlnum(rest[i]) || rest[i] == '-' || rest[i] == '.')) ++i;
  if (i == 0) return std::nullopt;
  if (i < rest.size() && rest[i] == ':') {
    const size_t digits = ++i;
    while (i < rest.size() && rest[i] >= '0' && rest[i] <= '9') ++i;
    if (i == digits) return std::nullopt;
  }
  if (i == rest.size() || rest[i] != '/') return std::nullopt;
  const size_t path = i;
  while (i < rest.size() && !ShouldEscape(static_cast<unsigned char>(rest[i]), Mode::kPath)) ++i;
  if (i < rest.size() && rest[i] != '?') return std::nullopt;
  const std::string_view query = i < rest.size() ? rest.substr(i + 1) : std::string_view();
  if (HasCTLByte(query) || query.find('#') != std::string_view::npos) return std::nullopt;
  URL url;
  url.scheme = scheme;
  url.host = rest.substr(0, path);
  url.path = rest.substr(path, i - path);
  // The one "?" of the URL, with nothing after it.
  if (i < rest.size() && query.empty()) url.force_query = true;
  url.raw_query = query;
  return url;
}

}  // namespace

Result<URL> ParseURL(std::string_view raw) {
  if (std::optional<URL> plain = ParsePlainHTTP(raw)) return std::move(*plain);
  return internal::ParseURLGeneral(raw);
}

namespace internal {

Result<URL> ParseURLGeneral(std::string_view raw) {
  size_t hash = raw.find('#');
  auto url = Parse(raw.substr(0, hash), false);
  if (!url || hash == std::string_view::npos) return url;
  std::string_view frag = raw.substr(hash + 1);
  auto decoded = Unescape(frag, Mode::kFragment);
  if (!decoded) {
    Error err = decoded.error();
    return Fail(Error::Wrap(err, fmt::format("parse \"{}\": {}", raw, err.message()), err.kind()));
  }
  url->fragment = std::move(*decoded);
  if (Escape(url->fragment, Mode::kFragment) != frag) url->raw_fragment = std::string(frag);
  return url;
}

}  // namespace internal

Result<URL> ParseRequestURI(std::string_view raw) { return Parse(raw, true); }

namespace {

// The common origin-form target ("/a/b?x=1") whose path needs no decoding:
// no allocation beyond the parts themselves.
bool ParsePlainOriginForm(std::string_view target, URL& url) {
  // The bytes a path keeps as they are; '?' ends the path.
  static const auto kPlain = [] {
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x7f; ++c) {
      t[c] = c != '%' && !ShouldEscape(static_cast<unsigned char>(c), Mode::kPath);
    }
    return t;
  }();
  if (target.empty() || target[0] != '/') return false;
  size_t q = 1;
  while (q < target.size() && kPlain[static_cast<unsigned char>(target[q])]) ++q;
  if (q < target.size() && target[q] != '?') return false;
  std::string_view path = target.substr(0, q);
  if (q < target.size()) {
    std::string_view query = target.substr(q + 1);
    if (HasCTLByte(query)) return false;
    if (query.empty()) {
      url.force_query = true;
    } else {
      url.raw_query.assign(query);
    }
  }
  url.path.assign(path);
  return true;
}

}  // namespace

Error ParseRequestTargetInto(std::string_view method, std::string_view target, URL& url) {
  if (ParsePlainOriginForm(target, url)) return {};
  auto parsed = ParseRequestTarget(method, target);
  if (!parsed) return parsed.error();
  url = std::move(*parsed);
  return {};
}

Result<URL> ParseRequestTarget(std::string_view method, std::string_view target) {
  if (URL url; ParsePlainOriginForm(target, url)) return url;
  if (method == "CONNECT" && !target.starts_with("/")) {
    // Authority-form: parse as an absolute URL and keep only the authority.
    auto url = Parse("http://" + std::string(target), true);
    if (!url) return url;
    url->scheme.clear();
    return url;
  }
  return Parse(target, true);
}

std::string PathEscape(std::string_view s) { return Escape(s, Mode::kPathSegment); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, Mode::kPathSegment); }
std::string QueryEscape(std::string_view s) { return Escape(s, Mode::kQueryComponent); }
Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, Mode::kQueryComponent); }

Result<std::string> RedirectTarget(std::string_view request_url, int status, std::string_view location) {
  if (location.empty() || (status != 301 && status != 302 && status != 303 && status != 307 && status != 308)) {
    return std::string();
  }
  auto base = boost::urls::parse_absolute_uri(request_url);
  if (!base) return Fail(Errorf("invalid request URL {:?}", request_url));
  auto ref = boost::urls::parse_uri_reference(location);
  if (!ref) return Fail(Errorf("invalid redirect location {:?}", location));
  boost::urls::url out;
  if (!boost::urls::resolve(*base, *ref, out)) return Fail(Errorf("cannot resolve redirect location {:?}", location));
  out.remove_fragment();
  return std::string(out.buffer());
}

}  // namespace orvak::http
