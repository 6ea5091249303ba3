// URLs and request targets, with this system's escaping rules. The decoded
// path is what handlers match on; the raw path keeps the escaped form when it
// differs from the default encoding (so "%2F" survives a round trip), and
// String() puts a URL back together from its parts.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::http {

inline constexpr ErrorKind kInvalidURLEscape{"invalid URL escape"};
inline constexpr ErrorKind kInvalidHost{"invalid character in host name"};

// The user information of a URL: a name and an optional password.
struct Userinfo {
  std::string username;
  std::string password;
  bool password_set = false;

  // The escaped "name[:password]" form.
  std::string String() const;
  bool operator==(const Userinfo&) const = default;
};

// Query parameters: each key with its values in the order given.
class Values {
 public:
  // The first value of `key`, empty when absent.
  std::string_view Get(std::string_view key) const;
  const std::vector<std::string>* All(std::string_view key) const;
  bool Has(std::string_view key) const { return m_.find(key) != m_.end(); }
  void Set(std::string key, std::string value);
  void Add(std::string key, std::string value);
  void Del(std::string_view key);
  // "a=1&b=2" with keys sorted and parts query-escaped.
  std::string Encode() const;

  bool Empty() const { return m_.empty(); }
  auto begin() const { return m_.begin(); }
  auto end() const { return m_.end(); }
  bool operator==(const Values&) const = default;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

// Parses "a=1&b=2&b=3". Pairs that fail to decode are skipped and the first
// failure is reported alongside the pairs that did decode; a ";" separator
// is such a failure.
struct ParsedQuery {
  Values values;
  Error err;
};
ParsedQuery ParseQuery(std::string_view query);

class URL {
 public:
  std::string scheme;
  std::string opaque;  // the part after "scheme:" when it does not begin with "/"
  std::optional<Userinfo> user;
  std::string host;      // "host" or "host:port"; IPv6 in brackets
  std::string path;      // decoded
  std::string raw_path;  // the escaped form, only when it differs from the default encoding
  bool force_query = false;  // a "?" with nothing after it
  std::string raw_query;     // without the "?"
  std::string fragment;      // decoded
  std::string raw_fragment;  // the escaped form, only when it differs

  // The path in escaped form: raw_path when it is a valid encoding of path,
  // else path escaped by the default rules.
  std::string EscapedPath() const;
  std::string EscapedFragment() const;
  // Sets path and raw_path from an escaped path.
  Error SetPath(std::string_view escaped);

  // The parsed query (decode failures dropped).
  Values Query() const;
  // The URL in text form.
  std::string String() const;
  // The escaped path and query as sent in a request line ("/" when empty).
  std::string RequestURI() const;

  bool IsAbs() const { return !scheme.empty(); }
  // The host without port, IPv6 without brackets.
  std::string_view Hostname() const;
  // The port, empty when none.
  std::string_view Port() const;

  bool operator==(const URL&) const = default;
};

// Parses an absolute or relative URL, with fragment.
Result<URL> ParseURL(std::string_view raw);
namespace internal {
// ParseURL without its shortcut for plain http URLs; for the tests that hold
// the two to one result.
Result<URL> ParseURLGeneral(std::string_view raw);
}  // namespace internal
// Parses the target of a request line: origin-form ("/a?b"), absolute-form
// ("http://h/a"), asterisk-form ("*"); no fragment.
Result<URL> ParseRequestURI(std::string_view raw);
// ParseRequestURI, plus the authority-form ("host:port") of CONNECT requests,
// which yields a URL with only a host.
Result<URL> ParseRequestTarget(std::string_view method, std::string_view target);
// The same into a URL the caller owns (reset first): the engines' per-request
// path, which saves moving a URL around.
Error ParseRequestTargetInto(std::string_view method, std::string_view target, URL& url);

// Where a response sends its request next: `location` resolved against
// `request_url` (RFC 3986) when the status is 301, 302, 303, 307 or 308 and
// a location is given; empty for any other response. A location that does
// not resolve to an absolute URL is an error.
Result<std::string> RedirectTarget(std::string_view request_url, int status, std::string_view location);
// Clients that follow redirects stop after this many.
inline constexpr int kMaxRedirects = 10;

// Escaping of one path segment ("/" escaped) and of query components (space
// as "+").
std::string PathEscape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
std::string QueryEscape(std::string_view s);
Result<std::string> QueryUnescape(std::string_view s);

}  // namespace orvak::http
