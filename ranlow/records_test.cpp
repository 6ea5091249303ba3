/*
 * Checks the conversion of DNS records between typed structs and the generic RR, whose data is a
 * single text, in both directions. Tables feed typed records to ToRR and compare the resulting RR,
 * or feed an RR to Parse and compare a printed form of the typed result or the error text. A
 * further table sends records through ToRR and Parse in turn and expects the same record back,
 * while separate tests cover a port that is lost on the way, provider data, type checks and the
 * JSON form. The helpers at the top give both sides of a comparison the same TTL, so a difference
 * points at the conversion.
 */
#include "ranlow/records.h"

#include <chrono>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/json/fields.h"

namespace orvak::ranlow {
namespace {

using namespace std::chrono_literals;
using Values = std::vector<std::string>;

// Five minutes is 300 s, so count() prints 300000000000, the number found in the expected texts of
// the parse table. Changing this value means changing those texts too.
constexpr std::chrono::nanoseconds kTTL = 5min;

// Prints the parameters in key order, since SvcParams is a std::map, so the result does not depend
// on the order in which they were written. Values are joined with "|" rather than ",": the values
// h2 and h3 give " alpn=h2|h3", while one value holding a comma would show the comma. A key
// without values still prints its "=", as in " no-default-alpn=".
std::string ParamsText(const SvcParams& p) {
  std::string out;
  // The blank comes before each parameter, which is why the ServiceBinding format has none between
  // target and parameters; with no parameters the text ends right after the target, as in "1 .}".
  for (const auto& [k, v] : p) out += fmt::format(" {}={}", k, fmt::join(v, "|"));
  return out;
}

// Every field of a record but ProviderData, with the record's type, so
// tables compare whole records and failures show what differs.
std::string Describe(const Record& r) {
  // As gives a null pointer unless the record holds the type asked for, so at most one branch
  // applies. Doubled braces in the formats print one literal brace, and the square brackets mark
  // where free text starts and ends, so empty text and outer blanks stay visible.
  if (auto* x = r.As<RR>()) {
    return fmt::format("RR{{{} {} {} [{}]}}", x->Name, x->TTL.count(), x->Type, x->Data);
  }
  if (auto* x = r.As<Address>()) {
    return fmt::format("Address{{{} {} {}}}", x->Name, x->TTL.count(),
                       x->IP ? fmt::format("{}/{}", x->IP->is4 ? 4 : 6, x->ToRR().Data) : "unset");
  }
  if (auto* x = r.As<CAA>()) {
    return fmt::format("CAA{{{} {} {} {} [{}]}}", x->Name, x->TTL.count(), x->Flags, x->Tag, x->Value);
  }
  if (auto* x = r.As<CNAME>()) return fmt::format("CNAME{{{} {} {}}}", x->Name, x->TTL.count(), x->Target);
  if (auto* x = r.As<MX>()) {
    return fmt::format("MX{{{} {} {} {}}}", x->Name, x->TTL.count(), x->Preference, x->Target);
  }
  if (auto* x = r.As<NS>()) return fmt::format("NS{{{} {} {}}}", x->Name, x->TTL.count(), x->Target);
  if (auto* x = r.As<SRV>()) {
    return fmt::format("SRV{{{} {} {} {} {} {} {} {}}}", x->Service, x->Transport, x->Name, x->TTL.count(),
                       x->Priority, x->Weight, x->Port, x->Target);
  }
  if (auto* x = r.As<ServiceBinding>()) {
    return fmt::format("ServiceBinding{{{} {} {} {} {} {}{}}}", x->Scheme, x->URLSchemePort, x->Name, x->TTL.count(),
                       x->Priority, x->Target, ParamsText(x->Params));
  }
  if (auto* x = r.As<TXT>()) return fmt::format("TXT{{{} {} [{}]}}", x->Name, x->TTL.count(), x->Text);
  // A record type added to the conversions needs its own branch above. Without one, two different
  // records of that type would both print this text, and a test comparing descriptions would take
  // them for equal.
  return "unknown record";
}

// Takes a typed record by value, sets its TTL and moves it into a Record. A TTL set by the caller
// is overwritten, so a test that needs another one has to build the struct directly.
template <class T>
Record Make(T r) {
  r.TTL = kTTL;
  return Record(std::move(r));
}

// A null ip leaves the address unset, which is how the first case of the ToRR table gets an A
// record with empty data.
Record IPRecord(const char* name, const char* ip) {
  Address a;
  a.Name = name;
  if (ip) a.IP = net::ParseIP(ip);
  return Make(std::move(a));
}

// Uses the same TTL as Make, so a typed record and the RR expected from it can be equal.
RR R(const char* name, const char* type, const char* data) { return RR{name, kTTL, type, data}; }

// The expected names show how a service binding is written. Scheme https at port 443 or http at
// port 80 adds no prefix, while https at 8443 turns "www" into "_8443._https.www". An "@"
// disappears once there is a prefix, so wss at 8443 on "@" gives "_8443._https". These schemes
// yield type HTTPS; others, such as dns and foo, yield SVCB with the scheme in the name.
TEST(RecordsTest, TypedRecordsToRR) {
  struct Case {
    // Some inputs leave their main fields unset on purpose: CAA, MX, SRV and ServiceBinding then
    // give empty data rather than a line of zeros. An MX with preference 0 and target "." is a
    // real value and gives "0 .".
    Record in;
    // The blank after a service binding's target is written even when no parameters follow, hence
    // "1 . ". With priority 0 the parameters are dropped, so the alpn of the cdn.example.net. case
    // does not appear. An SRV without service and transport keeps its name as given, as with
    // "_ldap._tcp".
    RR want;
  } cases[] = {
      {IPRecord("www", nullptr), R("www", "A", "")},
      {IPRecord("www", "192.0.2.1"), R("www", "A", "192.0.2.1")},
      {IPRecord("www", "2001:db8:0:0:0:0:0:1"), R("www", "AAAA", "2001:db8::1")},
      {IPRecord("www", "::ffff:192.0.2.1"), R("www", "AAAA", "::ffff:192.0.2.1")},
      {Make(CAA{.Name = "@", .Flags = 0, .Tag = "issue", .Value = "ca.example.net"}),
       R("@", "CAA", "0 issue \"ca.example.net\"")},
      {Make(CAA{.Name = "@", .Flags = 128, .Tag = "iodef", .Value = "say \"x\\y\"\n"}),
       R("@", "CAA", "128 iodef \"say \\\"x\\\\y\\\"\\n\"")},
      {Make(CAA{.Name = "@"}), R("@", "CAA", "")},
      {Make(CNAME{.Name = "www", .Target = "example.net."}), R("www", "CNAME", "example.net.")},
      {Make(MX{.Name = "@", .Preference = 10, .Target = "mail.example.com."}), R("@", "MX", "10 mail.example.com.")},
      {Make(MX{.Name = "@", .Preference = 0, .Target = "."}), R("@", "MX", "0 .")},
      {Make(MX{.Name = "@"}), R("@", "MX", "")},
      {Make(NS{.Name = "sub", .Target = "ns1.example.net."}), R("sub", "NS", "ns1.example.net.")},
      {Make(TXT{.Name = "_acme-challenge", .Text = "token"}), R("_acme-challenge", "TXT", "token")},
      {Make(SRV{.Service = "xmpp", .Transport = "tcp", .Name = "@", .Priority = 5, .Port = 5222, .Target = "x."}),
       R("_xmpp._tcp", "SRV", "5 0 5222 x.")},
      {Make(SRV{.Service = "sip", .Transport = "udp", .Name = "chat", .Weight = 7, .Target = "sip."}),
       R("_sip._udp.chat", "SRV", "0 7 0 sip.")},
      {Make(SRV{.Name = "_ldap._tcp", .Priority = 1, .Weight = 2, .Port = 389, .Target = "ldap."}),
       R("_ldap._tcp", "SRV", "1 2 389 ldap.")},
      {Make(SRV{.Service = "x", .Name = "@"}), R("_x._", "SRV", "")},
      {Make(ServiceBinding{.Scheme = "https",
                           .URLSchemePort = 443,
                           .Name = "www",
                           .Priority = 1,
                           .Target = ".",
                           .Params = {{"alpn", Values{"h2", "h3"}}}}),
       R("www", "HTTPS", "1 . alpn=h2,h3")},
      {Make(ServiceBinding{.Scheme = "https", .URLSchemePort = 8443, .Name = "www", .Priority = 1, .Target = "."}),
       R("_8443._https.www", "HTTPS", "1 . ")},
      {Make(ServiceBinding{.Scheme = "wss", .URLSchemePort = 8443, .Name = "@", .Priority = 2, .Target = "a."}),
       R("_8443._https", "HTTPS", "2 a. ")},
      {Make(ServiceBinding{.Scheme = "http", .URLSchemePort = 80, .Name = "@", .Priority = 1, .Target = "."}),
       R("@", "HTTPS", "1 . ")},
      {Make(ServiceBinding{.Scheme = "https",
                           .Name = "www",
                           .Priority = 0,
                           .Target = "cdn.example.net.",
                           .Params = {{"alpn", Values{"h2"}}}}),
       R("www", "HTTPS", "0 cdn.example.net. ")},
      {Make(ServiceBinding{.Scheme = "https", .Name = "www"}), R("www", "HTTPS", "")},
      {Make(ServiceBinding{.Scheme = "dns",
                           .Name = "ns",
                           .Priority = 1,
                           .Target = "dot.example.",
                           .Params = {{"alpn", Values{"dot"}}, {"port", Values{"853"}}}}),
       R("_dns.ns", "SVCB", "1 dot.example. alpn=dot port=853")},
      {Make(ServiceBinding{.Scheme = "foo", .URLSchemePort = 8080, .Name = "@", .Priority = 1, .Target = "."}),
       R("_8080._foo", "SVCB", "1 . ")},
  };
  // The comparison uses the equality of RR itself; Describe serves the failure message alone.
  for (const Case& c : cases) EXPECT_EQ(c.in.ToRR(), c.want) << Describe(c.in.ToRR()) << " from " << Describe(c.in);
}

// For SRV the first two labels become service and transport, with or without their underscores,
// and the rest is the name: "_sip._udp.chat.example" gives sip, udp and chat.example. If nothing
// is left, the name becomes "@". An HTTPS name without prefix gets scheme https and port 0, where
// 0 means that no port was named.
TEST(RecordsTest, ParseGivesTypedRecords) {
  struct Case {
    RR in;
    // Holds the output of Describe, so a change of its format has to be made here as well. CAA
    // escapes differ from those of service parameters: `\101` is octal here and gives "A", whereas
    // a parameter value writes "A" as `\065`.
    std::string want;
  } cases[] = {
      {R("www", "A", "192.0.2.1"), "Address{www 300000000000 4/192.0.2.1}"},
      {R("www", "AAAA", "2001:db8::1"), "Address{www 300000000000 6/2001:db8::1}"},
      // The family is not compared with the type.
      {R("www", "AAAA", "192.0.2.1"), "Address{www 300000000000 4/192.0.2.1}"},
      {R("www", "A", "fe80::1%eth0"), "Address{www 300000000000 6/fe80::1%eth0}"},
      {R("@", "CAA", "0 issue \"ca.example.net\""), "CAA{@ 300000000000 0 issue [ca.example.net]}"},
      {R("@", "CAA", "128 iodef \"say \\\"x\\\\y\\\"\\n\""), "CAA{@ 300000000000 128 iodef [say \"x\\y\"\n]}"},
      {R("@", "CAA", "0 issue \"a b\""), "CAA{@ 300000000000 0 issue [a b]}"},
      // Not a valid quoted text: kept as written.
      {R("@", "CAA", "0 issue ca.example.net"), "CAA{@ 300000000000 0 issue [ca.example.net]}"},
      {R("@", "CAA", "0 issue \"a\"b\""), "CAA{@ 300000000000 0 issue [\"a\"b\"]}"},
      {R("@", "CAA", "0 issue \"\\q\""), "CAA{@ 300000000000 0 issue [\"\\q\"]}"},
      {R("@", "CAA", "0 issue \"\\101\\x42\\u00e9\""), "CAA{@ 300000000000 0 issue [AB\xc3\xa9]}"},
      {R("www", "CNAME", "example.net."), "CNAME{www 300000000000 example.net.}"},
      {R("@", "MX", " 10 \t mail.example.com.\n"), "MX{@ 300000000000 10 mail.example.com.}"},
      {R("sub", "NS", "ns1.example.net."), "NS{sub 300000000000 ns1.example.net.}"},
      {R("@", "TXT", "v=spf1 -all"), "TXT{@ 300000000000 [v=spf1 -all]}"},
      {R("_xmpp._tcp", "SRV", "5 0 5222 x."), "SRV{xmpp tcp @ 300000000000 5 0 5222 x.}"},
      {R("_sip._udp.chat.example", "SRV", "0  7\t0 sip."), "SRV{sip udp chat.example 300000000000 0 7 0 sip.}"},
      {R("xmpp.tcp", "SRV", "1 1 1 t."), "SRV{xmpp tcp @ 300000000000 1 1 1 t.}"},
      {R("www", "HTTPS", "1 . alpn=h2,h3"), "ServiceBinding{https 0 www 300000000000 1 . alpn=h2|h3}"},
      {R("_8443._https.www.sub", "HTTPS", "1 . "), "ServiceBinding{https 8443 www.sub 300000000000 1 .}"},
      {R("_8443._https", "HTTPS", "1 . "), "ServiceBinding{https 8443 @ 300000000000 1 .}"},
      {R("@", "HTTPS", "0 cdn.example.net."), "ServiceBinding{https 0 @ 300000000000 0 cdn.example.net.}"},
      {R("www", "HTTPS", "\t1 . no-default-alpn"), "ServiceBinding{https 0 www 300000000000 1 . no-default-alpn=}"},
      {R("_dns.ns", "SVCB", "1 dot.example. alpn=dot port=853"),
       "ServiceBinding{dns 0 ns 300000000000 1 dot.example. alpn=dot port=853}"},
      // The same name as HTTPS fails: an HTTPS record names its scheme only
      // with a port.
      {R("_https.www", "SVCB", "1 ."), "ServiceBinding{https 0 www 300000000000 1 .}"},
      {R("_8080._foo", "SVCB", "1 ."), "ServiceBinding{foo 8080 @ 300000000000 1 .}"},
      {R("_foo", "SVCB", "1 ."), "ServiceBinding{foo 0 @ 300000000000 1 .}"},
      // Types compare exactly; unknown ones stay generic.
      {R("www", "txt", "x"), "RR{www 300000000000 txt [x]}"},
      {R("www", "SPF", "v=spf1"), "RR{www 300000000000 SPF [v=spf1]}"},
      {R("", "", ""), "RR{ 300000000000  []}"},
  };
  for (const Case& c : cases) {
    auto got = c.in.Parse();
    // Has to stop the test on failure, because the next line dereferences the result. Cases after
    // the failing one are then not run.
    ASSERT_TRUE(got.has_value()) << Describe(c.in) << ": " << got.error();
    EXPECT_EQ(Describe(*got), c.want) << Describe(c.in);
  }
}

// The cases fix the order of the checks as well as the wording: the number of fields comes first,
// then the numbers from left to right. Numbers are plain digits, so "-1" and "+2" are invalid
// syntax, while 256 for CAA flags and 65536 for a priority or port are out of range. The DQUOTE
// position counts from the start of the parameters, not of the data: in `alpn=h"2` the quote is at
// 6, though it is at 10 in the whole text.
TEST(RecordsTest, ParseErrors) {
  struct Case {
    RR in;
    std::string want;
  } cases[] = {
      {R("www", "A", "not-an-ip"),
       "invalid IP address \"not-an-ip\": not an IPv4 or IPv6 address in standard text form"},
      {R("www", "A", ""), "invalid IP address \"\": not an IPv4 or IPv6 address in standard text form"},
      {R("www", "AAAA", "192.0.2.01"),
       "invalid IP address \"192.0.2.01\": not an IPv4 or IPv6 address in standard text form"},
      {R("@", "CAA", "0 issue"), "malformed CAA value; expected 3 fields in the form 'flags tag \"value\"'"},
      {R("@", "CAA", ""), "malformed CAA value; expected 3 fields in the form 'flags tag \"value\"'"},
      {R("@", "CAA", "256 issue \"x\""), "invalid flags 256: parsing \"256\": value out of range"},
      {R("@", "CAA", "-1 issue \"x\""), "invalid flags -1: parsing \"-1\": invalid syntax"},
      {R("@", "MX", "10"), "malformed MX value; expected 2 fields in the form 'preference target'"},
      {R("@", "MX", "10 a. b."), "malformed MX value; expected 2 fields in the form 'preference target'"},
      {R("@", "MX", "x mail."), "invalid priority x: parsing \"x\": invalid syntax"},
      {R("@", "MX", "65536 mail."), "invalid priority 65536: parsing \"65536\": value out of range"},
      {R("_x._tcp", "SRV", "1 2 3"),
       "malformed SRV value; expected 4 fields in the form 'priority weight port target'"},
      {R("_x._tcp", "SRV", "1 2 3 t. u."),
       "malformed SRV value; expected 4 fields in the form 'priority weight port target'"},
      {R("_x._tcp", "SRV", "a 2 3 t."), "invalid priority a: parsing \"a\": invalid syntax"},
      {R("_x._tcp", "SRV", "1 +2 3 t."), "invalid weight +2: parsing \"+2\": invalid syntax"},
      {R("_x._tcp", "SRV", "1 2 65536 t."), "invalid port 65536: parsing \"65536\": value out of range"},
      // The data is checked before the name.
      {R("srv", "SRV", "1 2 x t."), "invalid port x: parsing \"x\": invalid syntax"},
      {R("srv", "SRV", "1 2 3 t."),
       "name srv does not contain enough fields; expected format: '_service._proto.name' or '_service._proto'"},
      {R("www", "HTTPS", "1"),
       "malformed HTTPS value; expected at least 2 fields in the form 'priority target [SvcParams]'"},
      {R("_dns.ns", "SVCB", "1"),
       "malformed HTTPS value; expected at least 2 fields in the form 'priority target [SvcParams]'"},
      {R("www", "HTTPS", "\tx ."), "invalid priority \tx: parsing \"x\": invalid syntax"},
      {R("www", "HTTPS", "65536 ."), "invalid priority 65536: parsing \"65536\": value out of range"},
      {R("www", "HTTPS", "1 . alpn=h\"2"), "invalid SvcParams: illegal DQUOTE at position 6"},
      {R("_https.www", "HTTPS", "1 ."),
       "invalid name \"_https.www\"; expected format: '_port._proto.name' or '_proto.name'"},
      {R("_443._http.www", "HTTPS", "1 ."),
       "invalid name \"_443._http.www\"; expected format: '_port._proto.name' or '_proto.name'"},
      {R("_0._https.www", "HTTPS", "1 ."),
       "invalid name \"_0._https.www\"; expected format: '_port._proto.name' or '_proto.name'"},
      {R("www", "SVCB", "1 ."), "invalid name \"www\"; expected format: '_port._proto.name' or '_proto.name'"},
      {R("_.www", "SVCB", "1 ."), "invalid name \"_.www\"; expected format: '_port._proto.name' or '_proto.name'"},
      {R("_x._https.www", "HTTPS", "1 ."), "invalid port x: parsing \"x\": invalid syntax"},
      {R("_70000._foo", "SVCB", "1 ."), "invalid port 70000: parsing \"70000\": value out of range"},
  };
  for (const Case& c : cases) {
    auto got = c.in.Parse();
    // The message may dereference the result because it is built when the assertion fails, which
    // is exactly when a record is present.
    ASSERT_FALSE(got.has_value()) << Describe(c.in) << " gave " << Describe(*got);
    EXPECT_EQ(got.error().message(), c.want) << Describe(c.in);
  }
  // The parameter error stays reachable under its wrapper.
  auto wrapped = R("www", "HTTPS", "1 . k=\\256").Parse();
  ASSERT_FALSE(wrapped.has_value());
  // The cause is the error of ParseSvcParams without the "invalid SvcParams: " prefix. The escape
  // is decimal and 256 exceeds the limit of 255; the message shows the digits as written and then
  // the number read from them.
  EXPECT_EQ(wrapped.error().cause().message(), "invalid decimal octet in escape sequence: 256 (256)");
}

// Cases belong here only if ToRR loses nothing of them. An https binding therefore has port 0 or a
// port other than 443, a binding with priority 0 has no parameters, and no parameter value
// contains a comma, which would split into two when read. Records with empty data are left out,
// since Parse refuses that for several types.
TEST(RecordsTest, TypedRecordsReadBackUnchanged) {
  const Record cases[] = {
      IPRecord("www", "192.0.2.1"),
      IPRecord("www", "2001:db8::1"),
      Make(CAA{.Name = "@", .Flags = 128, .Tag = "issue", .Value = "ca.example; \"q\" \\ \x01 \xc3\xa9 tab\t"}),
      Make(CNAME{.Name = "www", .Target = "example.net."}),
      Make(MX{.Name = "@", .Preference = 65535, .Target = "mail."}),
      Make(NS{.Name = "@", .Target = "ns."}),
      Make(TXT{.Name = "t", .Text = "a \"b\" c"}),
      Make(SRV{.Service = "xmpp", .Transport = "tcp", .Name = "@", .Priority = 5, .Port = 5222, .Target = "x."}),
      Make(SRV{.Service = "sip", .Transport = "udp", .Name = "a.b", .Priority = 1, .Weight = 2, .Port = 3, .Target = "."}),
      Make(ServiceBinding{.Scheme = "https",
                          .Name = "www",
                          .Priority = 1,
                          .Target = ".",
                          .Params = {{"alpn", Values{"h2", "h3"}},
                                     {"no-default-alpn", Values{}},
                                     {"ech", Values{"AEj+DQBEAQAgACB/a=="}},
                                     {"ipv4hint", Values{"192.0.2.1"}},
                                     {"ipv6hint", Values{"2001:db8::1", "2001:db8::2"}},
                                     {"mandatory", Values{"alpn"}},
                                     {"key65333", Values{"a b"}}}}),
      Make(ServiceBinding{.Scheme = "https", .URLSchemePort = 8443, .Name = "@", .Priority = 1, .Target = "."}),
      Make(ServiceBinding{.Scheme = "https", .URLSchemePort = 8443, .Name = "a.b.c", .Priority = 3, .Target = "t."}),
      Make(ServiceBinding{.Scheme = "https", .Name = "@", .Priority = 0, .Target = "cdn."}),
      Make(ServiceBinding{.Scheme = "foo", .URLSchemePort = 53, .Name = "x.y", .Priority = 2, .Target = "."}),
  };
  for (const auto& rec : cases) {
    auto back = rec.ToRR().Parse();
    ASSERT_TRUE(back.has_value()) << Describe(rec) << ": " << back.error();
    // Comparing descriptions covers the record's type as well as its fields, so a record that came
    // back as a generic RR would fail here.
    EXPECT_EQ(Describe(*back), Describe(rec)) << Describe(rec.ToRR());
  }
}

// ToRR writes this binding under the plain name "www", so nothing in the RR tells port 443 from no
// port, and Parse reports 0.
TEST(RecordsTest, HttpsAtDefaultPortReadsBackWithoutPort) {
  const ServiceBinding b{.Scheme = "https", .URLSchemePort = 443, .Name = "www", .Priority = 1, .Target = "."};
  auto back = b.ToRR().Parse();
  ASSERT_TRUE(back.has_value());
  // The first 0 is the port and the second the TTL, which is unset because this record does not go
  // through Make.
  EXPECT_EQ(Describe(*back), "ServiceBinding{https 0 www 0 1 .}");
}

TEST(RecordsTest, ProviderDataIsNeitherReadNorSet) {
  // The explicit std::string matters: std::any stores the exact type it is given, and a bare
  // literal would be kept as a const char*, making the any_cast below throw.
  TXT t{.Name = "t", .Text = "x", .ProviderData = std::string("provider-id-7")};
  // The parentheses around the RR keep the commas inside its braces from being taken as separators
  // of macro arguments.
  EXPECT_EQ(t.ToRR(), (RR{"t", 0ns, "TXT", "x"}));
  auto back = t.ToRR().Parse();
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->As<TXT>(), nullptr);
  EXPECT_FALSE(back->As<TXT>()->ProviderData.has_value());
  EXPECT_EQ(std::any_cast<std::string>(t.ProviderData), "provider-id-7");
}

// Calls the conversions directly, because Parse picks one by the record's type and leaves unknown
// types generic, so a mismatch cannot be provoked through it.
TEST(RecordsTest, ConversionsCheckTheType) {
  const RR rr = R("www", "TXT", "x");
  EXPECT_EQ(detail::ToAddress(rr).error().message(), "record type not A or AAAA: TXT");
  EXPECT_EQ(detail::ToServiceBinding(rr).error().message(), "record type not SVCB or HTTPS: TXT");
  EXPECT_EQ(detail::ToCAA(rr).error().message(), "record type not CAA: TXT");
  EXPECT_EQ(detail::ToCNAME(rr).error().message(), "record type not CNAME: TXT");
  EXPECT_EQ(detail::ToMX(rr).error().message(), "record type not MX: TXT");
  EXPECT_EQ(detail::ToNS(rr).error().message(), "record type not NS: TXT");
  EXPECT_EQ(detail::ToSRV(rr).error().message(), "record type not SRV: TXT");
  // The type is compared with its case, so "txt" is refused here, just as Parse leaves it as a
  // generic RR.
  EXPECT_EQ(detail::ToTXT(R("www", "txt", "x")).error().message(), "record type not TXT: txt");
}

TEST(RecordsTest, RRJson) {
  const RR rr{"_acme-challenge", 120s, "TXT", "tok<en>"};
  auto text = json::Marshal(rr);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, R"({"name":"_acme-challenge","ttl":120000000000,"type":"TXT","data":"tok\u003cen\u003e"})");
  RR back;
  ASSERT_TRUE(json::Unmarshal(*text, back).ok());
  EXPECT_EQ(back, rr);
  // A duration in text form is a type error, since ttl is read as a number, and a field that RR
  // does not have is refused rather than skipped.
  EXPECT_TRUE(json::Unmarshal(R"({"ttl":"2m"})", back).Is(json::kTypeError));
  EXPECT_TRUE(json::Unmarshal(R"({"prio":1})", back).Is(json::kUnknownField));
}

}  // namespace
}  // namespace orvak::ranlow
