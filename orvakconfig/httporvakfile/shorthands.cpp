// Placeholder shorthands: {host} and friends in directive arguments become
// the long HTTP placeholder names before any directive parser reads them.
#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

// Each key is compared whole, braces included, and case-sensitively, so "{Host}" is left as
// written. The long forms must stay distinct, because the reverse lookup returns the first row
// that fits. When adding a row, raise the array size with it.
constexpr std::array<std::pair<std::string_view, std::string_view>, 35> kPlainShorthands{{
    {"{host}", "{http.request.host}"},
    {"{hostport}", "{http.request.hostport}"},
    {"{port}", "{http.request.port}"},
    {"{orig_method}", "{http.request.orig_method}"},
    {"{orig_uri}", "{http.request.orig_uri}"},
    {"{orig_path}", "{http.request.orig_uri.path}"},
    {"{orig_dir}", "{http.request.orig_uri.path.dir}"},
    {"{orig_file}", "{http.request.orig_uri.path.file}"},
    {"{orig_query}", "{http.request.orig_uri.query}"},
    {"{orig_?query}", "{http.request.orig_uri.prefixed_query}"},
    {"{method}", "{http.request.method}"},
    {"{uri}", "{http.request.uri}"},
    {"{%uri}", "{http.request.uri_escaped}"},
    {"{path}", "{http.request.uri.path}"},
    {"{%path}", "{http.request.uri.path_escaped}"},
    {"{dir}", "{http.request.uri.path.dir}"},
    {"{file}", "{http.request.uri.path.file}"},
    {"{query}", "{http.request.uri.query}"},
    {"{%query}", "{http.request.uri.query_escaped}"},
    {"{?query}", "{http.request.uri.prefixed_query}"},
    {"{remote}", "{http.request.remote}"},
    {"{remote_host}", "{http.request.remote.host}"},
    {"{remote_port}", "{http.request.remote.port}"},
    {"{scheme}", "{http.request.scheme}"},
    {"{uuid}", "{http.request.uuid}"},
    {"{tls_cipher}", "{http.request.tls.cipher_suite}"},
    {"{tls_version}", "{http.request.tls.version}"},
    {"{tls_client_fingerprint}", "{http.request.tls.client.fingerprint}"},
    {"{tls_client_issuer}", "{http.request.tls.client.issuer}"},
    {"{tls_client_serial}", "{http.request.tls.client.serial}"},
    {"{tls_client_subject}", "{http.request.tls.client.subject}"},
    {"{tls_client_certificate_pem}", "{http.request.tls.client.certificate_pem}"},
    {"{tls_client_certificate_der_base64}", "{http.request.tls.client.certificate_der_base64}"},
    {"{upstream_hostport}", "{http.reverse_proxy.upstream.hostport}"},
    {"{client_ip}", "{http.vars.client_ip}"},
}};

// One pattern form: `search` followed by a name of [\w-] characters (and
// dots when allowed) and a closing brace; the name replaces $1 in `replace`.
// The forms are fixed and this simple, so they are matched directly rather
// than through a regular-expression engine; the result is the same as the
// leftmost, non-overlapping replacement of "<search>([\w-]*)}".
struct ComplexShorthandReplacer {
  // Holds the opening brace and the trailing dot, which keeps "{file." from matching
  // "{file_match.relative}".
  std::string_view search;
  // With false, a second dot ends the name early: "{vars.a.b}" stops after "a", finds no closing
  // brace there and stays as it is. With true, "{re.name.1}" takes "name.1" as its name.
  bool dots;
  // Must contain "$1", since expand() cuts the text at that spot without checking that it was
  // found.
  std::string_view replace;
};

// The forms run in this order, each over the output of the one before. Every result begins with
// "{http.", which no search text matches, so a rewritten placeholder is not rewritten again; a new
// row must keep that true.
constexpr std::array<ComplexShorthandReplacer, 12> kPatternShorthands{{
    {"{header.", false, "{http.request.header.$1}"},
    {"{cookie.", false, "{http.request.cookie.$1}"},
    {"{labels.", false, "{http.request.host.labels.$1}"},
    {"{path.", false, "{http.request.uri.path.$1}"},
    {"{file.", false, "{http.request.uri.path.file.$1}"},
    {"{query.", false, "{http.request.uri.query.$1}"},
    {"{re.", true, "{http.regexp.$1}"},
    {"{vars.", false, "{http.vars.$1}"},
    {"{rp.", true, "{http.reverse_proxy.$1}"},
    {"{resp.", true, "{http.intercept.$1}"},
    {"{err.", true, "{http.error.$1}"},
    {"{file_match.", false, "{http.matchers.file.$1}"},
}};

// Plain ASCII ranges make the result independent of the locale; a byte of a multi-byte UTF-8
// character ends the name.
bool isNameChar(char c, bool dots) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
         (dots && c == '.');
}

std::string expand(std::string_view replace, std::string_view name) {
  std::string out;
  const size_t at = replace.find("$1");
  out.append(replace.substr(0, at));
  out.append(name);
  out.append(replace.substr(at + 2));
  return out;
}

// `copied` marks the first character of `text` not yet written to `out`. For "{path.1}" the name
// starts at 6 and the brace is at 7, so "{http.request.uri.path.1}" is written and `copied`
// becomes 8.
std::string applyPattern(const ComplexShorthandReplacer& form, const std::string& text) {
  std::string out;
  size_t copied = 0;
  for (size_t pos = text.find(form.search); pos != std::string::npos; pos = text.find(form.search, pos)) {
    size_t end = pos + form.search.size();
    while (end < text.size() && isNameChar(text[end], form.dots)) ++end;
    // The name may be empty: "{header.}" becomes "{http.request.header.}".
    if (end < text.size() && text[end] == '}') {
      out.append(text, copied, pos - copied);
      out += expand(form.replace, std::string_view(text).substr(pos + form.search.size(), end - pos - form.search.size()));
      copied = end + 1;
      pos = end + 1;
    } else {
      // Moving on by one character, not past the scanned name, still finds a form that starts
      // right after a failed one, as in "{vars.{vars.a}".
      ++pos;
    }
  }
  // A match sets `copied` to at least 1, so 0 means that nothing was replaced.
  if (copied == 0) return text;
  out.append(text, copied, std::string::npos);
  return out;
}

// Removes whole runs of either brace at both ends, so "{{x}}", "{x}" and "x" compare equal. The
// result is a view into the argument and must not outlive it.
std::string_view stripBraces(std::string_view s) {
  while (!s.empty() && (s.front() == '{' || s.front() == '}')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == '{' || s.back() == '}')) s.remove_suffix(1);
  return s;
}

}  // namespace

struct ShorthandReplacer::Impl {
  // The views point at string literals, which live as long as the program, so no text is copied.
  std::unordered_map<std::string_view, std::string_view> plain;
  // Upper bound for a candidate's length, braces included; it spares the lookup for longer brace
  // pairs.
  size_t longest_plain = 0;

  Impl() {
    for (const auto& [shorthand, long_form] : kPlainShorthands) {
      plain.emplace(shorthand, long_form);
      longest_plain = std::max(longest_plain, shorthand.size());
    }
  }

  // Every shorthand is "{name}" without inner braces, so at a "{" only the
  // text up to the next "}" can be one: a single left-to-right scan.
  std::string replacePlain(const std::string& text) const {
    if (text.find('{') == std::string::npos) return text;
    std::string out;
    out.reserve(text.size());
    size_t i = 0;
    while (i < text.size()) {
      if (text[i] == '{') {
        const size_t close = text.find('}', i + 1);
        // Both braces count towards the length: "{host}" at 0 closes at 5, giving 6.
        if (close != std::string::npos && close - i + 1 <= longest_plain) {
          auto it = plain.find(std::string_view(text).substr(i, close - i + 1));
          if (it != plain.end()) {
            out.append(it->second);
            // Continuing after the closing brace keeps the inserted long form from being scanned.
            i = close + 1;
            continue;
          }
        }
      }
      // Only this one character is copied, so a later brace gets its own try. In "{{host}}" the
      // candidate "{{host}" fails, then "{host}" matches, giving "{{http.request.host}}".
      out.push_back(text[i]);
      ++i;
    }
    return out;
  }
};

ShorthandReplacer::ShorthandReplacer() : impl_(std::make_shared<const Impl>()) {}

// Changes only the text of each token, in place, and treats the first token like the rest.
void ShorthandReplacer::ApplyToSegment(Segment& segment) const {
  for (Token& token : segment) {
    std::string text = impl_->replacePlain(token.Text);
    // Every pattern form starts with an opening brace, so text without one can skip all twelve
    // passes.
    if (text.find('{') != std::string::npos) {
      for (const ComplexShorthandReplacer& form : kPatternShorthands) text = applyPattern(form, text);
    }
    token.Text = std::move(text);
  }
}

ShorthandReplacer NewShorthandReplacer() { return ShorthandReplacer(); }

// Covers the plain table only; a name produced by a pattern form, such as
// "http.request.header.Foo", gives an empty string. Braces around the argument are optional, but
// the name between them must match exactly.
std::string WasReplacedPlaceholderShorthand(std::string_view placeholder) {
  const std::string_view wanted = stripBraces(placeholder);
  for (const auto& [shorthand, long_form] : kPlainShorthands) {
    if (stripBraces(long_form) == wanted) return std::string(shorthand);
  }
  return {};
}

}  // namespace orvak::orvakconfig::httporvakfile
