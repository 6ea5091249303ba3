/*
 * Rewrites or drops single log fields before they are encoded. Filter takes a field by value and
 * returns what should be written instead, or nothing to drop it. The hash, ip_mask, query and
 * regexp filters treat a string array one item at a time, while the cookie filter reads it as a
 * whole. Settings come from JSON through JsonFields or from an Orvakfile through
 * UnmarshalOrvakfile. Provision then prepares masks and compiled patterns and has to run before
 * Filter, which is const and reuses them from field to field.
 */
#include "modules/logging/filters.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "modules/logging/orvakfile_helpers.h"
#include "platform/base/quote.h"
#include "platform/base/strings.h"
#include "platform/net/addr.h"

namespace orvak::modules::logging {

// Keeps the first four bytes of the SHA-256 as eight hex digits: abc gives ba7816bf. Equal values
// keep equal hashes, so log lines can still be matched, but with 32 bits different values may
// share one.
std::string hash(std::string_view s) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(s.data(), s.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

namespace {

// Strings and string arrays go through `op`; other kinds pass unchanged.
template <class Op>
LogField StringOrArray(LogField f, const Op& op) {
  if (f.type == LogField::Type::kStrings) {
    for (auto& s : f.strings) s = op(s);
  } else if (f.type == LogField::Type::kString) {
    f.s = op(f.s);
  }
  return f;
}

}  // namespace

// ---- delete, hash, replace, rename ----

ModuleInfo DeleteFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.delete", [] { return std::make_unique<DeleteFilter>(); }};
}
// No value makes the filter encoder leave the field out; on an object that removes everything
// inside it.
std::optional<LogField> DeleteFilter::Filter(LogField) const { return std::nullopt; }

ModuleInfo HashFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.hash", [] { return std::make_unique<HashFilter>(); }};
}
std::optional<LogField> HashFilter::Filter(LogField f) const {
  return StringOrArray(std::move(f), [](const std::string& s) { return hash(s); });
}

const json::Record<ReplaceFilter>& ReplaceFilter::JsonFields() {
  static const json::Record<ReplaceFilter> r{json::Field("value", &ReplaceFilter::Value, json::kOmitEmpty)};
  return r;
}
ModuleInfo ReplaceFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.replace", [] { return std::make_unique<ReplaceFilter>(); }};
}
// Builds a new string field, so a number, an array or a whole object is replaced by the one string
// under the same key.
std::optional<LogField> ReplaceFilter::Filter(LogField f) const { return String(std::move(f.key), Value); }

const json::Record<RenameFilter>& RenameFilter::JsonFields() {
  static const json::Record<RenameFilter> r{json::Field("name", &RenameFilter::Name, json::kOmitEmpty)};
  return r;
}
ModuleInfo RenameFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.rename", [] { return std::make_unique<RenameFilter>(); }};
}
std::optional<LogField> RenameFilter::Filter(LogField f) const {
  f.key = Name;
  return f;
}

// ---- ip_mask ----

const json::Record<IPMaskFilter>& IPMaskFilter::JsonFields() {
  static const json::Record<IPMaskFilter> r{
      json::Field("ipv4_cidr", &IPMaskFilter::IPv4MaskRaw, json::kOmitEmpty),
      json::Field("ipv6_cidr", &IPMaskFilter::IPv6MaskRaw, json::kOmitEmpty),
  };
  return r;
}
ModuleInfo IPMaskFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.ip_mask", [] { return std::make_unique<IPMaskFilter>(); }};
}

namespace {

template <size_t N>
std::optional<std::array<uint8_t, N>> CIDRMask(int ones) {
  if (ones <= 0 || ones > static_cast<int>(N * 8)) return std::nullopt;
  std::array<uint8_t, N> m{};
  // Sets bits from the top down. For 20 of 32, bytes 0 and 1 become 0xff, and bits 16 to 19 make
  // byte 2 0xf0.
  for (int i = 0; i < ones; ++i) m[i / 8] |= static_cast<uint8_t>(0x80 >> (i % 8));
  return m;
}

}  // namespace

// A length left at 0 or out of range is no error here; it leaves the mask unset, and addresses of
// that family are then written as "<nil>".
Error IPMaskFilter::Provision(Context&) {
  v4Mask = CIDRMask<4>(IPv4MaskRaw);
  v6Mask = CIDRMask<16>(IPv6MaskRaw);
  return {};
}

std::string IPMaskFilter::mask(std::string_view text) const {
  std::string out;
  size_t start = 0;
  bool first = true;
  while (true) {
    const size_t comma = text.find(',', start);
    std::string_view piece =
        TrimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!first) out += ", ";
    first = false;
    std::string_view host = piece, port;
    // A piece that does not split, such as a bare IPv4 address, is taken whole as the host with no
    // port.
    if (auto hp = net::SplitHostPortView(piece)) {
      host = hp->host;
      port = hp->port;
    }
    const std::string h(host);
    uint8_t addr[16];
    std::string addr_text;
    if (inet_pton(AF_INET, h.c_str(), addr) == 1) {
      if (v4Mask) {
        for (int i = 0; i < 4; ++i) addr[i] &= (*v4Mask)[i];
        addr_text = fmt::format("{}.{}.{}.{}", addr[0], addr[1], addr[2], addr[3]);
      } else {
        addr_text = "<nil>";
      }
    } else if (h.find('%') == std::string::npos && inet_pton(AF_INET6, h.c_str(), addr) == 1) {
      static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
      if (std::memcmp(addr, kMapped, 12) == 0) {
        if (v4Mask) {
          for (int i = 0; i < 4; ++i) addr[12 + i] &= (*v4Mask)[i];
          addr_text = fmt::format("{}.{}.{}.{}", addr[12], addr[13], addr[14], addr[15]);
        } else {
          addr_text = "<nil>";
        }
      } else if (v6Mask) {
        for (int i = 0; i < 16; ++i) addr[i] &= (*v6Mask)[i];
        net::IPAddr ip;
        std::memcpy(ip.bytes.data(), addr, 16);
        addr_text = net::AddrString(ip);
      } else {
        addr_text = "<nil>";
      }
    } else {
      // Not an address, or an IPv6 one with a % zone: the piece is copied as it is, port included.
      out += piece;
      if (comma == std::string_view::npos) break;
      start = comma + 1;
      continue;
    }
    // An IPv6 address needs its brackets back before a port, or the port would read as part of the
    // address.
    if (!port.empty()) {
      if (addr_text.find(':') != std::string::npos) addr_text = "[" + addr_text + "]";
      addr_text += ":";
      addr_text += port;
    }
    out += addr_text;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

std::optional<LogField> IPMaskFilter::Filter(LogField f) const {
  return StringOrArray(std::move(f), [this](const std::string& s) { return mask(s); });
}

// ---- actions ----

Error filterAction::IsValid() const {
  // Compared exactly, so Hash or DELETE is refused. JSON settings reach this through Validate; the
  // Orvakfile parser makes the same test itself.
  if (text == "replace" || text == "hash" || text == "delete") return {};
  return Error::New("invalid action type");
}

const json::Record<queryFilterAction>& queryFilterAction::JsonFields() {
  static const json::Record<queryFilterAction> r{
      json::Field("type", &queryFilterAction::Type),
      json::Field("parameter", &queryFilterAction::Parameter),
      json::Field("value", &queryFilterAction::Value, json::kOmitEmpty),
  };
  return r;
}

const json::Record<cookieFilterAction>& cookieFilterAction::JsonFields() {
  static const json::Record<cookieFilterAction> r{
      json::Field("type", &cookieFilterAction::Type),
      json::Field("name", &cookieFilterAction::Name),
      json::Field("value", &cookieFilterAction::Value, json::kOmitEmpty),
  };
  return r;
}

// ---- query ----

const json::Record<QueryFilter>& QueryFilter::JsonFields() {
  static const json::Record<QueryFilter> r{json::Field("actions", &QueryFilter::Actions)};
  return r;
}
ModuleInfo QueryFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.query", [] { return std::make_unique<QueryFilter>(); }};
}
Error QueryFilter::Validate() {
  for (const auto& a : Actions) {
    if (Error err = filterAction{a.Type}.IsValid()) return err;
  }
  return {};
}

namespace {

int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding; false on a bad escape.
bool FormUnescape(std::string_view s, std::string& out) {
  out.clear();
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out.push_back(' ');
    } else if (s[i] == '%') {
      // Two characters must follow the percent sign: %41 gives A, while %4 at the end is refused.
      if (i + 2 >= s.size()) return false;
      const int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
      if (hi < 0 || lo < 0) return false;
      out.push_back(static_cast<char>(hi << 4 | lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return true;
}

void FormEscape(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    // These stay as they are; a space becomes + and other bytes a percent sign with capital hex
    // digits, so a b/c turns into a+b%2Fc.
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

// A URI reference that would not parse: control bytes, or a bad escape
// outside the query.
bool ValidURIPart(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%') {
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) return false;
    }
  }
  return true;
}

}  // namespace

// Splits the URI into path, query and fragment, decodes the query into params, applies the actions
// and encodes it again. Because params is sorted by name and built anew, the query is normalised
// even where no action matches: b=2&a=1 comes out as a=1&b=2, and a lone a as a=. A URI that would
// not parse is returned unchanged.
std::string QueryFilter::processQueryString(std::string_view uri) const {
  // The fragment is cut off first, since a question mark after # belongs to it and starts no
  // query.
  const size_t hash_pos = uri.find('#');
  const std::string_view fragment = hash_pos == std::string_view::npos ? std::string_view() : uri.substr(hash_pos);
  const std::string_view before = uri.substr(0, hash_pos);
  const size_t q = before.find('?');
  const std::string_view path = before.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : before.substr(q + 1);
  if (!ValidURIPart(path) || !ValidURIPart(fragment.empty() ? fragment : fragment.substr(1))) return std::string(uri);
  for (unsigned char c : query) {
    if (c < 0x20 || c == 0x7f) return std::string(uri);
  }

  std::map<std::string, std::vector<std::string>> params;
  // Bounds the work: with 10000 separators or more params stays empty, and the result is the path
  // and fragment without a query.
  if (std::count(query.begin(), query.end(), '&') < 10000) {
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      if (amp == std::string_view::npos) amp = query.size();
      const std::string_view piece = query.substr(start, amp - start);
      start = amp + 1;
      // Empty pieces and pieces with a semicolon are dropped, as are those with a bad escape
      // below; the rest of the query is kept.
      if (piece.empty() || piece.find(';') != std::string_view::npos) continue;
      const size_t eq = piece.find('=');
      std::string name, value;
      if (!FormUnescape(piece.substr(0, eq), name)) continue;
      if (eq != std::string_view::npos && !FormUnescape(piece.substr(eq + 1), value)) continue;
      params[name].push_back(std::move(value));
    }
  }
  // Actions run in the order configured and more than one may hit a name: replace then hash logs
  // the hash of the replacement, while after delete a later action finds nothing.
  for (const auto& a : Actions) {
    auto it = params.find(a.Parameter);
    if (it == params.end()) continue;
    if (a.Type == "replace") {
      for (auto& v : it->second) v = a.Value;
    } else if (a.Type == "hash") {
      for (auto& v : it->second) v = hash(v);
    } else if (a.Type == "delete") {
      params.erase(it);
    }
  }
  std::string encoded;
  for (const auto& [name, values] : params) {
    for (const auto& v : values) {
      if (!encoded.empty()) encoded.push_back('&');
      FormEscape(encoded, name);
      encoded.push_back('=');
      FormEscape(encoded, v);
    }
  }
  std::string out(path);
  // /p? keeps its question mark because nothing stood after it, whereas /p?ref=x with ref deleted
  // becomes /p.
  const bool bare_question = q != std::string_view::npos && query.empty();
  if (!encoded.empty() || bare_question) {
    out.push_back('?');
    out += encoded;
  }
  out += fragment;
  return out;
}

std::optional<LogField> QueryFilter::Filter(LogField f) const {
  return StringOrArray(std::move(f), [this](const std::string& s) { return processQueryString(s); });
}

// ---- cookie ----

const json::Record<CookieFilter>& CookieFilter::JsonFields() {
  static const json::Record<CookieFilter> r{json::Field("actions", &CookieFilter::Actions)};
  return r;
}
ModuleInfo CookieFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.cookie", [] { return std::make_unique<CookieFilter>(); }};
}
Error CookieFilter::Validate() {
  for (const auto& a : Actions) {
    if (Error err = filterAction{a.Type}.IsValid()) return err;
  }
  return {};
}

namespace {

bool IsTokenChar(unsigned char c) {
  // The range test has to come first: strchr would also find the terminating zero for c equal to
  // 0.
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool ValidCookieValueByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\'; }

struct Cookie {
  std::string name;
  std::string value;
  // Remembers quotes stripped while reading, so they are put back on output.
  bool quoted = false;
};

// Reads cookie lines into pairs. A malformed pair is skipped without affecting its neighbours, and
// a name without = gets an empty value.
std::vector<Cookie> ReadCookies(const std::vector<std::string>& lines) {
  size_t pairs = 0;
  for (const auto& l : lines) pairs += std::count(l.begin(), l.end(), ';') + 1;
  std::vector<Cookie> out;
  // Bounds the work by counting semicolons across the lines first; over the limit no cookie is
  // returned, so the filtered field ends up empty.
  if (pairs > 3000) return out;
  for (const auto& line : lines) {
    std::string_view rest = TrimSpace(line);
    while (!rest.empty()) {
      const size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (part.empty()) continue;
      const size_t eq = part.find('=');
      std::string_view name = part.substr(0, eq);
      std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return IsTokenChar(c); })) continue;
      bool quoted = false;
      // The length test keeps a lone double quote from serving as both ends.
      if (value.size() > 1 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
        quoted = true;
      }
      if (!std::all_of(value.begin(), value.end(), [](char c) { return ValidCookieValueByte(c); })) continue;
      out.push_back({std::string(name), std::string(value), quoted});
    }
  }
  return out;
}

}  // namespace

// Merges the cookies of the array's lines into one string. With b deleted, the lines a=1; b=2 and
// c=3 become a=1; c=3. A field of another type, even a plain string, passes unchanged.
std::optional<LogField> CookieFilter::Filter(LogField f) const {
  if (f.type != LogField::Type::kStrings) return f;
  std::string joined;
  for (Cookie& c : ReadCookies(f.strings)) {
    const cookieFilterAction* action = nullptr;
    for (const auto& a : Actions) {
      if (a.Name == c.name) {
        // The first action for the name wins and the rest are ignored, unlike in the query filter.
        action = &a;
        break;
      }
    }
    if (action) {
      if (action->Type == "delete") continue;
      if (action->Type == "replace") c.value = action->Value;
      if (action->Type == "hash") c.value = hash(c.value);
    }
    if (!joined.empty()) joined += "; ";
    for (char ch : c.name) joined.push_back(ch == '\r' || ch == '\n' ? '-' : ch);
    joined.push_back('=');
    // A replacement from the settings may hold bytes a cookie value cannot carry; they are left
    // out here.
    std::string v;
    for (char ch : c.value) {
      if (ValidCookieValueByte(static_cast<unsigned char>(ch))) v.push_back(ch);
    }
    if (c.quoted || v.find_first_of(" ,") != std::string::npos) v = "\"" + v + "\"";
    joined += v;
  }
  f.strings.clear();
  // With no cookie left the array is empty, not an array with one empty string.
  if (!joined.empty()) f.strings.push_back(std::move(joined));
  return f;
}

// ---- regexp ----

std::string ReplaceAllRegexp(const re2::RE2& re, std::string_view src, std::string_view value) {
  const int ngroups = re.NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> m(ngroups);
  const auto& names = re.NamedCapturingGroups();
  // Writes value with its references filled in: $1 and ${1} by number, ${name} by name, $$ as one
  // dollar sign. Without braces the name runs as far as letters, digits and underscores do, so $1x
  // asks for a group called 1x, and ${1}x is needed for group 1 before an x.
  auto expand = [&](std::string& out) {
    for (size_t i = 0; i < value.size(); ++i) {
      if (value[i] != '$' || i + 1 >= value.size()) {
        out.push_back(value[i]);
        continue;
      }
      if (value[i + 1] == '$') {
        out.push_back('$');
        ++i;
        continue;
      }
      std::string_view name;
      size_t next;
      if (value[i + 1] == '{') {
        const size_t close = value.find('}', i + 2);
        if (close == std::string_view::npos) {
          // An unclosed brace is no reference: the dollar sign is written as it is and copying
          // goes on behind it.
          out.push_back('$');
          continue;
        }
        name = value.substr(i + 2, close - i - 2);
        next = close + 1;
      } else {
        size_t j = i + 1;
        while (j < value.size() && (std::isalnum(static_cast<unsigned char>(value[j])) || value[j] == '_')) ++j;
        name = value.substr(i + 1, j - i - 1);
        next = j;
      }
      if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
          })) {
        out.push_back('$');
        continue;
      }
      int idx = -1;
      if (std::all_of(name.begin(), name.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
        // Fewer than nine digits fit an int, so std::stoi cannot throw; a longer number names no
        // group.
        idx = name.size() < 9 ? std::stoi(std::string(name)) : -1;
      } else if (auto it = names.find(std::string(name)); it != names.end()) {
        idx = it->second;
      }
      // An unknown group, or one that took no part in the match and so has a null pointer, adds
      // nothing.
      if (idx >= 0 && idx < ngroups && m[idx].data() != nullptr) out.append(m[idx].data(), m[idx].size());
      i = next - 1;
    }
  };
  std::string out;
  size_t last_end = 0, pos = 0;
  bool any = false;
  const re2::StringPiece text(src.data(), src.size());
  while (pos <= src.size()) {
    if (!re.Match(text, pos, src.size(), re2::RE2::UNANCHORED, m.data(), ngroups)) break;
    const size_t a0 = m[0].data() - src.data(), a1 = a0 + m[0].size();
    out.append(src.substr(last_end, a0 - last_end));
    // An empty match touching the end of the previous one is not replaced. For a* with x, baaac
    // gives xbxcx: x before b, x for aaa, nothing between aaa and c, x at the end.
    if (a1 > last_end || a0 == 0 || !any) expand(out);
    any = true;
    last_end = a1;
    size_t width = 1;
    if (pos < src.size()) {
      const unsigned char c = src[pos];
      // Steps by a whole UTF-8 character, judged by its lead byte, so an empty match cannot make
      // the next search start inside one.
      width = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    }
    // The search moves on by at least one character even after an empty match, or the loop would
    // not end.
    if (pos + width > a1) {
      pos += width;
    } else if (pos + 1 > a1) {
      ++pos;
    } else {
      pos = a1;
    }
  }
  if (!any) return std::string(src);
  out.append(src.substr(std::min(last_end, src.size())));
  return out;
}

RegexpFilter::RegexpFilter() = default;
RegexpFilter::~RegexpFilter() = default;

const json::Record<RegexpFilter>& RegexpFilter::JsonFields() {
  static const json::Record<RegexpFilter> r{
      json::Field("regexp", &RegexpFilter::RawRegexp, json::kOmitEmpty),
      json::Field("value", &RegexpFilter::Value, json::kOmitEmpty),
  };
  return r;
}
ModuleInfo RegexpFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.regexp", [] { return std::make_unique<RegexpFilter>(); }};
}

namespace {
Result<std::shared_ptr<const re2::RE2>> Compile(std::string_view pattern) {
  re2::RE2::Options opts;
  // A bad pattern is reported through the returned error; without this RE2 would also write it to
  // its log.
  opts.set_log_errors(false);
  auto re = std::make_shared<const re2::RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return Fail(Error::New(re->error()));
  return re;
}
}  // namespace

Error RegexpFilter::Provision(Context&) {
  auto re = Compile(RawRegexp);
  if (!re) return re.error();
  regexp = std::move(*re);
  return {};
}

std::optional<LogField> RegexpFilter::Filter(LogField f) const {
  if (!regexp) return f;
  return StringOrArray(std::move(f), [this](const std::string& s) { return ReplaceAllRegexp(*regexp, s, Value); });
}

const json::Record<regexpFilterOperation>& regexpFilterOperation::JsonFields() {
  static const json::Record<regexpFilterOperation> r{
      json::Field("regexp", &regexpFilterOperation::RawRegexp),
      json::Field("value", &regexpFilterOperation::Value),
  };
  return r;
}

const json::Record<MultiRegexpFilter>& MultiRegexpFilter::JsonFields() {
  static const json::Record<MultiRegexpFilter> r{json::Field("operations", &MultiRegexpFilter::Operations)};
  return r;
}
ModuleInfo MultiRegexpFilter::OrvakModule() const {
  return {"orvak.logging.encoders.filter.multi_regexp", [] { return std::make_unique<MultiRegexpFilter>(); }};
}

// Checks and stores the pattern without compiling it; the null pointer is filled by Provision. The
// filter encoder uses this to merge regexp lines, and then goes on with the JSON form.
Error MultiRegexpFilter::AddOperation(std::string_view raw_regexp, std::string_view value) {
  if (Operations.size() >= kMaxOperations)
    return Errorf("cannot add operation: maximum {} operations allowed", kMaxOperations);
  if (raw_regexp.empty()) return Error::New("regexp pattern cannot be empty");
  if (raw_regexp.size() > kMaxPatternLength)
    return Errorf("regexp pattern too long: {} characters (maximum {})", raw_regexp.size(), kMaxPatternLength);
  Operations.push_back({std::string(raw_regexp), std::string(value), nullptr});
  return {};
}

// The limits are tested again because operations read from JSON have not gone through
// AddOperation. Compilation stops at the first bad pattern, whose position in the message counts
// from 0.
Error MultiRegexpFilter::Provision(Context&) {
  if (Operations.size() > kMaxOperations)
    return Errorf("too many regexp operations: {} (maximum {} allowed)", Operations.size(), kMaxOperations);
  for (size_t i = 0; i < Operations.size(); ++i) {
    auto& op = Operations[i];
    if (op.RawRegexp.size() > kMaxPatternLength)
      return Errorf("regexp pattern {} too long: {} characters (maximum {})", i, op.RawRegexp.size(),
                    kMaxPatternLength);
    if (op.RawRegexp.empty()) return Errorf("regexp pattern {} cannot be empty", i);
    auto re = Compile(op.RawRegexp);
    if (!re) return Errorf("compiling regexp pattern {} ({}): {}", i, op.RawRegexp, re.error());
    op.regexp = std::move(*re);
  }
  if (Operations.empty()) return Error::New("multi_regexp filter requires at least one operation");
  return {};
}

Error MultiRegexpFilter::Validate() {
  if (Operations.empty()) return Error::New("multi_regexp filter requires at least one operation");
  if (Operations.size() > kMaxOperations)
    return Errorf("too many regexp operations: {} (maximum {} allowed)", Operations.size(), kMaxOperations);
  for (size_t i = 0; i < Operations.size(); ++i) {
    const auto& op = Operations[i];
    if (op.RawRegexp.empty()) return Errorf("regexp pattern {} cannot be empty", i);
    if (op.RawRegexp.size() > kMaxPatternLength)
      return Errorf("regexp pattern {} too long: {} characters (maximum {})", i, op.RawRegexp.size(),
                    kMaxPatternLength);
    // Operations that pass the limits but were not compiled mean Provision did not run;
    // processString would skip them.
    if (!op.regexp) return Errorf("regexp pattern {} not compiled (call Provision first)", i);
  }
  return {};
}

// Operations run in order on each other's output: a to b followed by b to c turns a into c. The
// text is cut to the limit before the first and after each one, so growing replacements cannot add
// up.
std::string MultiRegexpFilter::processString(std::string s) const {
  if (s.size() > kMaxInputLength) s.resize(kMaxInputLength);
  for (const auto& op : Operations) {
    if (!op.regexp) continue;
    s = ReplaceAllRegexp(*op.regexp, s, op.Value);
    if (s.size() > kMaxInputLength) s.resize(kMaxInputLength);
  }
  return s;
}

std::optional<LogField> MultiRegexpFilter::Filter(LogField f) const {
  return StringOrArray(std::move(f), [this](const std::string& s) { return processString(s); });
}

// ---- Orvakfile forms ----
// Each parser starts on the filter's name; arguments are the rest of that
// line, subdirectives the lines of its block.

Error DeleteFilter::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  return {};
}

Error HashFilter::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  return {};
}

Error ReplaceFilter::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  if (d.NextArg()) Value = d.Val();
  return {};
}

Error RenameFilter::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  if (d.NextArg()) Name = d.Val();
  return {};
}

Error RegexpFilter::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  if (d.NextArg()) RawRegexp = d.Val();
  if (d.NextArg()) Value = d.Val();
  return {};
}

namespace {

// A prefix length as written; its range is checked when masking.
Error ParsePrefixLength(const Dispenser& d, const std::string& text, int& out) {
  auto v = ParseDecimal(text);
  // ParseDecimal can return more than an int holds, so the range is tested before the cast below
  // could change the number.
  if (v && (*v < std::numeric_limits<int>::min() || *v > std::numeric_limits<int>::max())) {
    v = Fail(Errorf("parsing {}: value out of range", QuoteText(text)));
  }
  if (!v) return d.Errf("error parsing {}: {}", text, v.error());
  out = static_cast<int>(*v);
  return {};
}

// The block of delete / hash / replace lines shared by `query` and `cookie`.
template <class Action, class Target>
Error ParseActions(Dispenser& d, std::vector<Action>& actions, Target target) {
  // target is a member pointer, since the two action types keep the name to look for in different
  // members, Parameter and Name.
  d.Next();
  d.RemainingArgs();  // words on the filter's own line are not used
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string type = d.Val();
    if (type != "delete" && type != "hash" && type != "replace") {
      return d.Errf("unrecognized subdirective {}", type);
    }
    Action a;
    a.Type = type;
    if (!d.NextArg()) return d.ArgErr();
    a.*target = d.Val();
    if (type == "replace") {
      if (!d.NextArg()) return d.ArgErr();
      a.Value = d.Val();
    }
    // Extra words are read off, or the block loop would take them for new subdirectives.
    d.RemainingArgs();
    actions.push_back(std::move(a));
  }
  return {};
}

}  // namespace

Error IPMaskFilter::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  // ip_mask 16 32 sets the IPv4 length to 16 and the IPv6 length to 32; a block after it can
  // override either.
  const std::vector<std::string> args = d.RemainingArgs();
  if (args.size() > 2) return d.Err("too many arguments");
  if (args.size() > 0) {
    if (Error err = ParsePrefixLength(d, args[0], IPv4MaskRaw)) return err;
  }
  if (args.size() > 1) {
    if (Error err = ParsePrefixLength(d, args[1], IPv6MaskRaw)) return err;
  }
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string subdir = d.Val();
    int* target = subdir == "ipv4" ? &IPv4MaskRaw : subdir == "ipv6" ? &IPv6MaskRaw : nullptr;
    if (!target) return d.Errf("unrecognized subdirective {}", subdir);
    if (!d.NextArg()) return d.ArgErr();
    if (Error err = ParsePrefixLength(d, d.Val(), *target)) return err;
    d.RemainingArgs();
  }
  return {};
}

Error QueryFilter::UnmarshalOrvakfile(Dispenser& d) { return ParseActions(d, Actions, &queryFilterAction::Parameter); }

Error CookieFilter::UnmarshalOrvakfile(Dispenser& d) { return ParseActions(d, Actions, &cookieFilterAction::Name); }

Error MultiRegexpFilter::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    if (d.Val() != "regexp") return d.Errf("unrecognized subdirective {}", d.Val());
    // Tests the limits of AddOperation on the spot; the operation is then stored uncompiled, as
    // that method does.
    if (Operations.size() >= kMaxOperations) {
      return d.Errf("too many regexp operations (maximum {} allowed)", kMaxOperations);
    }
    if (!d.NextArg()) return d.ArgErr();
    const std::string pattern = d.Val();
    if (pattern.size() > kMaxPatternLength) {
      return d.Errf("regexp pattern too long (maximum {} characters)", kMaxPatternLength);
    }
    if (pattern.empty()) return d.Err("regexp pattern cannot be empty");
    if (!d.NextArg()) return d.ArgErr();
    Operations.push_back({pattern, d.Val(), nullptr});
    d.RemainingArgs();
  }
  if (Operations.empty()) return d.Err("multi_regexp filter requires at least one regexp operation");
  return {};
}

void RegisterFilters() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule<DeleteFilter>();
    RegisterModule<HashFilter>();
    RegisterModule<ReplaceFilter>();
    RegisterModule<RenameFilter>();
    RegisterModule<IPMaskFilter>();
    RegisterModule<QueryFilter>();
    RegisterModule<CookieFilter>();
    RegisterModule<RegexpFilter>();
    RegisterModule<MultiRegexpFilter>();
  });
}

}  // namespace orvak::modules::logging
