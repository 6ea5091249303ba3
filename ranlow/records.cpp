/*
 * Converts DNS records between the generic RR, whose data is text, and the typed ones. Each ToRR
 * formats its fields into name, type and data, leaving the data empty when the data fields are
 * unset. RR::Parse goes the other way: it picks a function in detail by the type text, which takes
 * the data apart and returns an error if a piece is malformed. SRV and service bindings also keep
 * fields in the owner name as underscored labels, so a change to one direction must be matched in
 * the other.
 */
#include "ranlow/records.h"

#include <arpa/inet.h>

#include <string_view>

#include <fmt/format.h>

#include "platform/base/quote.h"
#include "platform/base/runes.h"
#include "platform/base/strings.h"

namespace orvak::ranlow {

namespace {

using net::IPAddr;
using internal::sockets::ParseUint;

// The text at runs of white space, none of them empty.
std::vector<std::string_view> SplitFields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means that no field is open. The views returned point into `s`, so its text must outlive
  // them.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    // Steps by whole runes, so white space of more than one byte is recognised and no character is
    // cut.
    const Rune r = DecodeRune(s, i);
    if (IsWhiteSpace(r.c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += r.len;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// At most `n` parts split at `sep`, the last keeping the rest.
std::vector<std::string_view> SplitN(std::string_view s, char sep, size_t n) {
  std::vector<std::string_view> out;
  // "a b c d" with n = 3 gives "a", "b" and "c d". There is at least one part even for empty
  // input, and adjacent separators give empty parts.
  while (out.size() + 1 < n) {
    const size_t at = s.find(sep);
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

std::string_view TrimUnderscore(std::string_view s) {
  if (s.starts_with('_')) s.remove_prefix(1);
  return s;
}

// Records at the apex keep only their underscored labels.
std::string DropApex(std::string name) {
  // "_sip._tcp.@" becomes "_sip._tcp", while a bare "@" has no dot before it and stays.
  if (name.ends_with(".@")) name.resize(name.size() - 2);
  return name;
}

std::string IPText(const IPAddr& ip) {
  // INET6_ADDRSTRLEN has room for the longest IPv6 text and its terminating NUL, so it also fits
  // IPv4.
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(ip.is4 ? AF_INET : AF_INET6, ip.bytes.data(), buf, sizeof buf)) return "";
  std::string out(buf);
  // inet_ntop knows nothing of zones, so the zone is added by hand, as in "fe80::1%eth0".
  if (!ip.zone.empty()) {
    out.push_back('%');
    out += ip.zone;
  }
  return out;
}

// The double-quoted text of `s` with its escapes decoded, as QuoteText
// writes it; nullopt when `s` is not such a text.
std::optional<std::string> Unquote(std::string_view s) {
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return std::nullopt;
  s = s.substr(1, s.size() - 2);
  std::string out;
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < s.size();) {
    const char c = s[i];
    // The outer quotes are already gone, so a bare quote here means that the text ended early.
    if (c == '"' || c == '\n') return std::nullopt;
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    // A backslash as the last character had only the closing quote after it, so that quote was
    // escaped and the text never ended.
    if (i + 1 >= s.size()) return std::nullopt;
    const char e = s[i + 1];
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); continue;
      case 'b': out.push_back('\b'); continue;
      case 'f': out.push_back('\f'); continue;
      case 'n': out.push_back('\n'); continue;
      case 'r': out.push_back('\r'); continue;
      case 't': out.push_back('\t'); continue;
      case 'v': out.push_back('\v'); continue;
      case '\\': out.push_back('\\'); continue;
      case '"': out.push_back('"'); continue;
      default: break;
    }
    if (e >= '0' && e <= '7') {
      // Three octal digits: one byte.
      if (i + 2 > s.size()) return std::nullopt;
      // "\101" starts at 1, then goes to 8 and 65, the letter A. "\400" would reach 256, which
      // does not fit a byte and is refused below.
      int v = e - '0';
      for (size_t k = 0; k < 2; ++k) {
        const char d = s[i + k];
        if (d < '0' || d > '7') return std::nullopt;
        v = v * 8 + (d - '0');
      }
      if (v > 255) return std::nullopt;
      out.push_back(static_cast<char>(v));
      i += 2;
      continue;
    }
    // The letter sets how many hex digits must follow, and 0 marks an unknown escape. Eight digits
    // at most fill the 32 bits of `v`, so it cannot overflow.
    size_t digits = e == 'x' ? 2 : e == 'u' ? 4 : e == 'U' ? 8 : 0;
    if (digits == 0 || i + digits > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < digits; ++k) {
      const int d = hex(s[i + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    i += digits;
    if (e == 'x') {
      out.push_back(static_cast<char>(v));
    } else {
      if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
      AppendRune(out, static_cast<char32_t>(v));
    }
  }
  return out;
}

Error TypeMismatch(std::string_view want, const RR& rr) { return Errorf("record type not {}: {}", want, rr.Type); }

}  // namespace

// The table is built on the first call and lives until the program ends, so the returned reference
// stays valid.
const json::Record<RR>& RR::JsonFields() {
  static const json::Record<RR> r{
      json::Field("name", &RR::Name),
      json::Field("ttl", &RR::TTL),
      json::Field("type", &RR::Type),
      json::Field("data", &RR::Data),
  };
  return r;
}

RR Address::ToRR() const {
  RR rr{Name, TTL, "A", ""};
  // Without an address the result is an A record with empty data.
  if (IP) {
    if (!IP->is4) rr.Type = "AAAA";
    rr.Data = IPText(*IP);
  }
  return rr;
}

RR CAA::ToRR() const {
  RR rr{Name, TTL, "CAA", ""};
  // An unset record gives empty data instead of zeros and empty quotes. Any one field is enough to
  // write all three, so flags 0 with a tag still give a leading "0".
  if (Flags != 0 || !Tag.empty() || !Value.empty()) rr.Data = fmt::format("{} {} {}", Flags, Tag, QuoteText(Value));
  return rr;
}

RR CNAME::ToRR() const { return RR{Name, TTL, "CNAME", Target}; }

RR MX::ToRR() const {
  RR rr{Name, TTL, "MX", ""};
  if (Preference != 0 || !Target.empty()) rr.Data = fmt::format("{} {}", Preference, Target);
  return rr;
}

RR NS::ToRR() const { return RR{Name, TTL, "NS", Target}; }

RR SRV::ToRR() const {
  std::string name = Name;
  // Service "sip", transport "tcp" and name "@" give "_sip._tcp.@", which is cut to "_sip._tcp".
  // With both labels empty the name is used untouched.
  if (!Service.empty() || !Transport.empty()) name = DropApex(fmt::format("_{}._{}.{}", Service, Transport, Name));
  RR rr{std::move(name), TTL, "SRV", ""};
  if (Priority != 0 || Weight != 0 || Port != 0 || !Target.empty()) {
    rr.Data = fmt::format("{} {} {} {}", Priority, Weight, Port, Target);
  }
  return rr;
}

RR ServiceBinding::ToRR() const {
  std::string type;
  std::string name;
  uint16_t port = URLSchemePort;
  // The four web schemes share the HTTPS type, and the data does not record which one it was:
  // parsing the result gives "https".
  if (Scheme == "https" || Scheme == "http" || Scheme == "wss" || Scheme == "ws") {
    type = "HTTPS";
    name = Name;
    // 443 and 80 are the default ports of these schemes and are left out of the name, so they read
    // back as port 0.
    if (port == 443 || port == 80) port = 0;
    // A port needs the scheme label too ("_8443._https.name"): that is the
    // owner name a client queries, and the only one that parses back.
    if (port != 0) name = fmt::format("_https.{}", name);
  } else {
    type = "SVCB";
    name = fmt::format("_{}.{}", Scheme, Name);
  }
  // The port goes outermost, after the scheme label is in place: scheme "dns", port 853 and name
  // "www" give "_dns.www" and then "_853._dns.www".
  if (port != 0) name = fmt::format("_{}.{}", port, name);
  const std::string params = Priority != 0 ? Params.String() : std::string();
  RR rr{DropApex(std::move(name)), TTL, std::move(type), ""};
  if (Priority != 0 || !Target.empty() || !params.empty()) {
    // With no parameters the data still ends in a space, so ToServiceBinding sees a third field
    // that is empty.
    rr.Data = fmt::format("{} {} {}", Priority, Target, params);
  }
  return rr;
}

RR TXT::ToRR() const { return RR{Name, TTL, "TXT", Text}; }

namespace detail {

Result<Address> ToAddress(const RR& rr) {
  if (rr.Type != "A" && rr.Type != "AAAA") return Fail(Errorf("record type not A or AAAA: {}", rr.Type));
  // The address family comes from the text and not from the type, and ToRR later derives the type
  // from it.
  auto ip = net::ParseIP(rr.Data);
  if (!ip) {
    return Fail(Errorf("invalid IP address {}: {}", QuoteText(rr.Data),
                       "not an IPv4 or IPv6 address in standard text form"));
  }
  Address a;
  a.Name = rr.Name;
  a.TTL = rr.TTL;
  a.IP = std::move(*ip);
  return a;
}

Result<CAA> ToCAA(const RR& rr) {
  if (rr.Type != "CAA") return Fail(TypeMismatch("CAA", rr));
  // Stopping at three parts keeps the spaces inside a quoted value, which all land in the last
  // part.
  const auto fields = SplitN(rr.Data, ' ', 3);
  if (fields.size() != 3) {
    return Fail(Errorf("malformed CAA value; expected {} fields in the form 'flags tag \"value\"'", 3));
  }
  auto flags = ParseUint(fields[0], 10, 8);
  if (!flags) return Fail(Errorf("invalid flags {}: {}", fields[0], flags.error()));
  CAA c;
  c.Name = rr.Name;
  c.TTL = rr.TTL;
  c.Flags = static_cast<uint8_t>(*flags);
  c.Tag = fields[1];
  // A value that is not a well-formed quoted text is not an error: it is taken as it stands.
  if (auto value = Unquote(fields[2])) {
    c.Value = std::move(*value);
  } else {
    c.Value = fields[2];
  }
  return c;
}

Result<CNAME> ToCNAME(const RR& rr) {
  if (rr.Type != "CNAME") return Fail(TypeMismatch("CNAME", rr));
  CNAME c;
  c.Name = rr.Name;
  c.TTL = rr.TTL;
  c.Target = rr.Data;
  return c;
}

Result<MX> ToMX(const RR& rr) {
  if (rr.Type != "MX") return Fail(TypeMismatch("MX", rr));
  // Any run of white space separates the fields, and a third field is an error.
  const auto fields = SplitFields(rr.Data);
  if (fields.size() != 2) {
    return Fail(Errorf("malformed MX value; expected {} fields in the form 'preference target'", 2));
  }
  auto preference = ParseUint(fields[0], 10, 16);
  if (!preference) return Fail(Errorf("invalid priority {}: {}", fields[0], preference.error()));
  MX m;
  m.Name = rr.Name;
  m.TTL = rr.TTL;
  m.Preference = static_cast<uint16_t>(*preference);
  m.Target = fields[1];
  return m;
}

Result<NS> ToNS(const RR& rr) {
  if (rr.Type != "NS") return Fail(TypeMismatch("NS", rr));
  NS n;
  n.Name = rr.Name;
  n.TTL = rr.TTL;
  n.Target = rr.Data;
  return n;
}

Result<SRV> ToSRV(const RR& rr) {
  if (rr.Type != "SRV") return Fail(TypeMismatch("SRV", rr));
  const auto fields = SplitFields(rr.Data);
  if (fields.size() != 4) {
    return Fail(Errorf("malformed SRV value; expected {} fields in the form 'priority weight port target'", 4));
  }
  uint16_t numbers[3];
  static constexpr const char* kWhat[3] = {"priority", "weight", "port"};
  // The index ties each number to its name in kWhat, so an error says which of the three was
  // wrong.
  for (size_t i = 0; i < 3; ++i) {
    auto n = ParseUint(fields[i], 10, 16);
    if (!n) return Fail(Errorf("invalid {} {}: {}", kWhat[i], fields[i], n.error()));
    numbers[i] = static_cast<uint16_t>(*n);
  }
  // "_sip._tcp.a.example" gives "_sip", "_tcp" and "a.example". The third part keeps its dots, and
  // when it is absent the record sits at the apex.
  const auto parts = SplitN(rr.Name, '.', 3);
  if (parts.size() < 2) {
    return Fail(Errorf(
        "name {} does not contain enough fields; expected format: '_service._proto.name' or '_service._proto'",
        rr.Name));
  }
  SRV s;
  // The underscore is optional here, but ToRR always writes it.
  s.Service = TrimUnderscore(parts[0]);
  s.Transport = TrimUnderscore(parts[1]);
  s.Name = parts.size() == 3 ? std::string(parts[2]) : std::string("@");
  s.TTL = rr.TTL;
  s.Priority = numbers[0];
  s.Weight = numbers[1];
  s.Port = numbers[2];
  s.Target = fields[3];
  return s;
}

Result<ServiceBinding> ToServiceBinding(const RR& rr) {
  if (rr.Type != "SVCB" && rr.Type != "HTTPS") return Fail(Errorf("record type not SVCB or HTTPS: {}", rr.Type));
  const auto fields = SplitN(rr.Data, ' ', 3);
  if (fields.size() < 2) {
    return Fail(Errorf("malformed HTTPS value; expected at least {} fields in the form 'priority target [SvcParams]'",
                       2));
  }
  auto priority = ParseUint(TrimSpace(fields[0]), 10, 16);
  if (!priority) return Fail(Errorf("invalid priority {}: {}", fields[0], priority.error()));
  SvcParams params;
  if (fields.size() == 3) {
    auto parsed = ParseSvcParams(fields[2]);
    if (!parsed) return Fail(Wrapf(parsed.error(), "invalid SvcParams: {}", parsed.error()));
    params = std::move(*parsed);
  }

  // Names at the apex were written without "@", so it is put back when underscored labels are all
  // there is: "_dns" gets it, and so does "_853._dns". In "_dns.www" the second part is already
  // the name.
  std::vector<std::string_view> parts = SplitN(rr.Name, '.', 3);
  if (parts.size() == 1 && parts[0].starts_with('_')) {
    parts.push_back("@");
  } else if (parts.size() == 2 && parts[1].starts_with('_')) {
    parts.push_back("@");
  }
  std::string scheme;
  uint16_t port = 0;
  // Index of the first part that belongs to the name: 2 after port and scheme, 1 after a scheme
  // alone, 0 without labels.
  size_t first_name_part = 0;
  // Two underscored labels must be port and scheme in that order, so "_8443._https.www" gives
  // 8443, "https" and "www". A first label that is not a number is an error.
  if (parts.size() >= 2 && parts[0].starts_with('_') && parts[1].starts_with('_')) {
    const std::string_view port_text = parts[0].substr(1);
    auto n = ParseUint(port_text, 10, 16);
    if (!n) return Fail(Errorf("invalid port {}: {}", port_text, n.error()));
    port = static_cast<uint16_t>(*n);
    scheme = parts[1].substr(1);
    first_name_part = 2;
  } else if (parts[0].starts_with('_')) {
    scheme = parts[0].substr(1);
    first_name_part = 1;
  }
  // An HTTPS name without labels implies "https". With labels it must have that scheme and a
  // nonzero port, so "_https.www" is refused, while SVCB takes any scheme but needs one.
  if (scheme.empty() && rr.Type == "HTTPS") {
    scheme = "https";
  } else if (!((scheme == "https" && port != 0 && rr.Type == "HTTPS") || (!scheme.empty() && rr.Type == "SVCB"))) {
    return Fail(Errorf("invalid name {}; expected format: '_port._proto.name' or '_proto.name'", QuoteText(rr.Name)));
  }

  ServiceBinding b;
  b.Scheme = std::move(scheme);
  b.URLSchemePort = port;
  // Joins the parts left over, since a plain name was split too: "a.b.c.d" came apart as "a", "b"
  // and "c.d".
  for (size_t i = first_name_part; i < parts.size(); ++i) {
    if (i > first_name_part) b.Name.push_back('.');
    b.Name += parts[i];
  }
  b.TTL = rr.TTL;
  b.Priority = static_cast<uint16_t>(*priority);
  b.Target = fields[1];
  b.Params = std::move(params);
  return b;
}

Result<TXT> ToTXT(const RR& rr) {
  if (rr.Type != "TXT") return Fail(TypeMismatch("TXT", rr));
  TXT t;
  t.Name = rr.Name;
  t.TTL = rr.TTL;
  t.Text = rr.Data;
  return t;
}

}  // namespace detail

namespace {

// Lifts a typed result into a Result<Record>, so the branches of Parse can return one type. An
// error passes through unchanged.
template <class T>
Result<Record> Wrap(Result<T> r) {
  if (!r) return Fail(std::move(r.error()));
  return Record(std::move(*r));
}

}  // namespace

Result<Record> RR::Parse() const {
  if (Type == "A" || Type == "AAAA") return Wrap(detail::ToAddress(*this));
  if (Type == "CAA") return Wrap(detail::ToCAA(*this));
  if (Type == "CNAME") return Wrap(detail::ToCNAME(*this));
  if (Type == "MX") return Wrap(detail::ToMX(*this));
  if (Type == "NS") return Wrap(detail::ToNS(*this));
  if (Type == "SRV") return Wrap(detail::ToSRV(*this));
  if (Type == "HTTPS" || Type == "SVCB") return Wrap(detail::ToServiceBinding(*this));
  if (Type == "TXT") return Wrap(detail::ToTXT(*this));
  // The Record holds a copy of this RR, which As<RR>() finds.
  return Record(*this);
}

}  // namespace orvak::ranlow
