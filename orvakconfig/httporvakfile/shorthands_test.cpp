/*
 * Checks shorthand rewriting in both directions with tables of inputs and expected texts. The
 * first test runs two-token segments through one replacer and compares both tokens afterwards. The
 * second asks for the shorthand behind a long name, where an empty string means there is none.
 * Near misses, such as a wrong case, an unclosed brace or a dot where the form allows none, must
 * come through unchanged or unfound.
 */
#include <gtest/gtest.h>

#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

TEST(ShorthandReplacer, RewritesTokens) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"{host}", "{http.request.host}"},
      {"{hostport}", "{http.request.hostport}"},
      {"{path} and {path.1}", "{http.request.uri.path} and {http.request.uri.path.1}"},
      {"{file.base}", "{http.request.uri.path.file.base}"},
      {"{file_match.relative}", "{http.matchers.file.relative}"},
      {"{re.name.1}", "{http.regexp.name.1}"},
      {"{vars.a.b}", "{vars.a.b}"},
      {"{vars.a_b-c}", "{http.vars.a_b-c}"},
      {"{header.X-Forwarded-For}", "{http.request.header.X-Forwarded-For}"},
      {"{header.}", "{http.request.header.}"},
      {"{Host}", "{Host}"},
      {"\\{host}", "\\{http.request.host}"},
      {"{orig_?query}{%uri}{client_ip}", "{http.request.orig_uri.prefixed_query}{http.request.uri_escaped}"
                                         "{http.vars.client_ip}"},
      {"{{host}}", "{{http.request.host}}"},
      {"{host", "{host"},
      {"{rp.upstream.latency} {resp.status_code} {err.id}",
       "{http.reverse_proxy.upstream.latency} {http.intercept.status_code} {http.error.id}"},
      {"{cookie.sid}{labels.0}{query.q}", "{http.request.cookie.sid}{http.request.host.labels.0}"
                                          "{http.request.uri.query.q}"},
      {"{header.a b}", "{header.a b}"},
      {"plain text", "plain text"},
  };
  // One const replacer serves all cases, as applying it leaves no state behind.
  const ShorthandReplacer r = NewShorthandReplacer();
  for (const Case& c : cases) {
    Token name;
    name.Text = "{host}";  // the directive name is rewritten like any token
    Token arg;
    arg.Text = c.in;
    // A quoted argument is rewritten just like a bare one.
    arg.wasQuoted = '"';
    Segment seg{name, arg};
    r.ApplyToSegment(seg);
    EXPECT_EQ(seg[0].Text, "{http.request.host}");
    EXPECT_EQ(seg[1].Text, c.out) << c.in;
  }
}

TEST(WasReplacedPlaceholderShorthand, ReverseLookup) {
  struct Case {
    std::string placeholder;
    std::string shorthand;
  };
  // The "subject_extra" case extends a name that is in the table, which shows that the whole name
  // is compared and not a prefix.
  const Case cases[] = {
      {"http.vars.client_ip", "{client_ip}"},
      {"{http.vars.client_ip}", "{client_ip}"},
      {"{{http.request.host}}", "{host}"},
      {"http.request.header.Foo", ""},
      {"{http.request.tls.client.subject_extra}", ""},
      {"HTTP.REQUEST.HOST", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(WasReplacedPlaceholderShorthand(c.placeholder), c.shorthand) << c.placeholder;
}

}  // namespace
}  // namespace orvak::orvakconfig::httporvakfile
