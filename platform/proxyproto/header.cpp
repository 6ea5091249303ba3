/*
 * Recognises, parses and writes PROXY protocol headers of both versions. Parse picks the version
 * by the first byte and passes the bytes to V1Scanner or ParseV2; each call starts again from the
 * beginning of the data, so nothing is kept between reads. While the outcome is open, the answer
 * is kNeedMore with a count that cannot reach past the end of a valid header, so a caller that
 * reads that many bytes and parses again leaves what follows unread. Format goes the other way,
 * and both directions share the IP text helpers, the v2 family table and the checksum.
 */
#include "platform/proxyproto/header.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <optional>

#include "platform/base/quote.h"
#include "platform/http/url.h"
#include "platform/net/addr.h"

namespace orvak::proxyproto {
namespace {

constexpr std::string_view kV1Prefix = "PROXY ";
// "PROXY UNKNOWN\r\n": nothing shorter is a header of either version.
constexpr size_t kV1MinSize = 15;
// The size of each path field in a v2 Unix block; a path that fills it has no NUL after it.
constexpr size_t kUnixPathSize = 108;

// Attaches kInvalidHeader, the kind by which a caller recognises a malformed header. The errors of
// Format do not carry it.
Error Invalid(int version, std::string detail) {
  return Error::New(fmt::format("invalid PROXY v{} header: {}", version, detail), &kInvalidHeader);
}

// n is at least 1 and at most what the shortest valid header beginning with these bytes still
// lacks; a larger count would make the reader take bytes that belong to whatever follows the
// header.
Parsed NeedMore(size_t n) {
  Parsed p;
  p.outcome = Outcome::kNeedMore;
  p.need = n;
  return p;
}

Parsed NoHeader() {
  Parsed p;
  p.outcome = Outcome::kNoHeader;
  return p;
}

Parsed Bad(Error err) {
  Parsed p;
  p.outcome = Outcome::kInvalid;
  p.error = std::move(err);
  return p;
}

Parsed Complete(Header h, size_t size) {
  Parsed p;
  p.outcome = Outcome::kHeader;
  p.header = std::move(h);
  p.size = size;
  return p;
}

// Whether `data` agrees with `prefix` as far as both go.
bool MayBegin(std::string_view data, std::string_view prefix) {
  size_t n = std::min(data.size(), prefix.size());
  return data.substr(0, n) == prefix.substr(0, n);
}

std::string AddrText(const Address& a, Family family) {
  switch (family) {
    case Family::kInet:
      return net::JoinHostPort(a.host, std::to_string(a.port));
    case Family::kInet6: {
      in6_addr in6{};
      if (::inet_pton(AF_INET6, a.host.c_str(), &in6) == 1 && IN6_IS_ADDR_V4MAPPED(&in6)) {
        char ip[INET_ADDRSTRLEN] = {};
        ::inet_ntop(AF_INET, &in6.s6_addr[12], ip, sizeof ip);
        return net::JoinHostPort(ip, std::to_string(a.port));
      }
      return net::JoinHostPort(a.host, std::to_string(a.port));
    }
    case Family::kUnix:
      return a.host.empty() ? "@" : a.host;
    case Family::kUnspec:
      break;
  }
  return "";
}

// The canonical text of an address of the family, or empty when `text` is
// not one.
std::string CanonicalIP(int af, std::string_view text) {
  // inet_pton stops at a NUL: "1.2.3.4\0junk" would pass as 1.2.3.4.
  if (text.size() > INET6_ADDRSTRLEN || text.find('\0') != std::string_view::npos) return "";
  // inet_pton needs a terminating NUL, which a view does not promise; the extra zeroed byte
  // supplies it even for the longest text let through.
  char in[INET6_ADDRSTRLEN + 1] = {};
  std::memcpy(in, text.data(), text.size());
  unsigned char bytes[16];
  // Going through the bytes gives equal addresses equal text: 2001:DB8:0:0:0:0:0:9 becomes
  // 2001:db8::9.
  if (::inet_pton(af, in, bytes) != 1) return "";
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(af, bytes, out, sizeof out);
  return out;
}

std::string IPText(int af, const unsigned char* bytes) {
  char out[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(af, bytes, out, sizeof out);
  return out;
}

// A decimal port without sign or leading zeros.
bool ParsePort(std::string_view s, uint16_t* out) {
  // At most five digits keep v below 100000, so it cannot overflow before the range check. 0
  // passes; 080 and 65536 do not.
  if (s.empty() || s.size() > 5 || (s.size() > 1 && s[0] == '0')) return false;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint32_t>(c - '0');
  }
  if (v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// Needs at + 1 inside s, so callers check sizes first. The casts to uint8_t matter where char is
// signed: a byte above 7f would otherwise spread its sign over the upper bits. The bytes 13 88
// give 5000.
uint16_t Be16(std::string_view s, size_t at) {
  return static_cast<uint16_t>((static_cast<uint8_t>(s[at]) << 8) | static_cast<uint8_t>(s[at + 1]));
}

// Keeps the low 16 bits and drops the rest, so a larger value has to be refused before it gets
// here.
void PutBe16(std::string& out, size_t v) {
  out.push_back(static_cast<char>((v >> 8) & 0xff));
  out.push_back(static_cast<char>(v & 0xff));
}

// ---- version 1 ----

struct V1Protocol {
  std::string_view name;
  Family family;
  size_t min_addr;  // the shortest address text of the family
};
constexpr V1Protocol kV1Protocols[] = {
    {"TCP4", Family::kInet, 7},   // 0.0.0.0
    {"TCP6", Family::kInet6, 2},  // ::
    {"UNKNOWN", Family::kUnspec, 0},
};

// The shortest complete line for the protocol.
size_t V1MinLine(const V1Protocol& p) {
  // For TCP4: 6 + 4 + 2 for prefix, name and CRLF, then 4 + 14 + 2, in all 32. TCP6 gives 22 and
  // UNKNOWN 15, which is kV1MinSize.
  size_t n = kV1Prefix.size() + p.name.size() + 2;
  if (p.family != Family::kUnspec) n += 4 + 2 * p.min_addr + 2;  // four spaces, two addresses, two 1-digit ports
  return n;
}

// Wants the whole name: TCP passes the prefix test in Step while it is arriving, but finds nothing
// here as a finished token.
const V1Protocol* V1Lookup(std::string_view name) {
  for (const auto& p : kV1Protocols) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

// A line is judged byte by byte, in order, and the first byte that settles
// it decides: the verdict on some bytes is the verdict on every longer run
// of them, so it cannot depend on how the reads cut the line.
class V1Scanner {
 public:
  // The data must start with all of kV1Prefix, which Parse checks, because scanning begins behind
  // it. A scanner serves one Run, since the finished header is moved out of h_.
  explicit V1Scanner(std::string_view data) : data_(data) {}

  Parsed Run() {
    for (size_t i = kV1Prefix.size(); i < data_.size(); ++i) {
      if (std::optional<Parsed> decided = Step(i)) return std::move(*decided);
      // Refuses the line as soon as even its shortest ending would pass kV1MaxSize: a TCP4 source
      // field of 83 bytes gives 94 + 14 = 108. This comes after Step, so a fault in the same byte
      // is named first, and Need does not meet a token that no protocol begins with.
      if (i + 1 + Need(i + 1) > kV1MaxSize) {
        return Bad(Invalid(1, fmt::format("no line end within {} bytes", kV1MaxSize)));
      }
    }
    return NeedMore(Need(data_.size()));
  }

 private:
  // The shortest address or port text of a field (1, 2: addresses; 3, 4: ports).
  size_t MinField(size_t f) const { return f <= 2 ? proto_->min_addr : 1; }

  // The fewest bytes a valid line beginning with the first `have` bytes
  // still needs.
  size_t Need(size_t have) const {
    if (cr_) return 1;
    if (unknown_rest_) return 2;
    const size_t cur = have - start_;
    if (field_ == 0) {
      const std::string_view token = data_.substr(start_, cur);
      size_t best = std::numeric_limits<size_t>::max();
      for (const auto& p : kV1Protocols) {
        // After PROXY T, 7 bytes, TCP4 would need 25 more and TCP6 15, so the answer is 15; asking
        // for 25 could read past the end of a short TCP6 line.
        if (p.name.starts_with(token)) best = std::min(best, V1MinLine(p) - have);
      }
      return best;
    }
    // For PROXY TCP4 1.2 there are 14 bytes, 3 of them in this field: 4 more here, 8 + 2 + 2 for
    // the later fields and 2 for CRLF make 18, and 14 + 18 is the 32 of V1MinLine.
    size_t need = MinField(field_) > cur ? MinField(field_) - cur : 0;
    for (size_t f = field_ + 1; f <= 4; ++f) need += 1 + MinField(f);
    return need + 2;
  }

  // Takes the field that has just ended into the header.
  Error EndField(std::string_view token) {
    // proto_ is TCP4 or TCP6 here: fields begin after the protocol's token, and text after UNKNOWN
    // is not passed in.
    const int af = proto_->family == Family::kInet ? AF_INET : AF_INET6;
    switch (field_) {
      case 1:
        h_.source.host = CanonicalIP(af, token);
        if (h_.source.host.empty()) return Invalid(1, fmt::format("invalid source address {}", QuoteText(token)));
        return {};
      case 2:
        h_.destination.host = CanonicalIP(af, token);
        if (h_.destination.host.empty()) {
          return Invalid(1, fmt::format("invalid destination address {}", QuoteText(token)));
        }
        return {};
      case 3:
        if (!ParsePort(token, &h_.source.port)) {
          return Invalid(1, fmt::format("invalid source port {}", QuoteText(token)));
        }
        return {};
      default:
        if (!ParsePort(token, &h_.destination.port)) {
          return Invalid(1, fmt::format("invalid destination port {}", QuoteText(token)));
        }
        return {};
    }
  }

  // The byte at `i`; an outcome when it settles one.
  std::optional<Parsed> Step(size_t i) {
    const char c = data_[i];
    // Comes before the test for a bare LF, which would otherwise refuse the LF that ends the line.
    // The token stops short of the CR at i - 1.
    if (cr_) {
      if (c != '\n') return Bad(Invalid(1, "CR not followed by LF"));
      return Line(data_.substr(start_, i - 1 - start_), i + 1);
    }
    if (c == '\n') return Bad(Invalid(1, "line ends in LF without CR"));
    if (c == '\r') {
      cr_ = true;  // the line's last token is judged with the LF
      return std::nullopt;
    }
    // Stands after the CR and LF tests, so that an UNKNOWN line can still end.
    if (unknown_rest_) return std::nullopt;  // anything may follow UNKNOWN
    if (c != ' ') {
      if (field_ == 0) {
        const std::string_view token = data_.substr(start_, i + 1 - start_);
        // Refuses a name at its first wrong byte: UNKWOWN fails with the token UNKW, without
        // waiting for the line to end.
        const bool known =
            std::any_of(std::begin(kV1Protocols), std::end(kV1Protocols), [&](const V1Protocol& p) {
              return p.name.starts_with(token);
            });
        if (!known) return Bad(Invalid(1, fmt::format("unknown protocol {}", QuoteText(token))));
      }
      return std::nullopt;
    }
    const std::string_view token = data_.substr(start_, i - start_);
    if (field_ == 0) {
      proto_ = V1Lookup(token);
      if (!proto_) return Bad(Invalid(1, fmt::format("unknown protocol {}", QuoteText(token))));
      unknown_rest_ = proto_->family == Family::kUnspec;
    } else {
      // The field is judged before the count, so a bad fourth field is reported as such even when
      // a fifth follows. Two spaces in a row give an empty token, which neither an address nor a
      // port accepts.
      if (Error err = EndField(token)) return Bad(std::move(err));
      if (field_ == 4) return Bad(Invalid(1, fmt::format("more than 4 fields after {}", proto_->name)));
    }
    ++field_;
    start_ = i + 1;
    return std::nullopt;
  }

  // The whole line has arrived; `last` is its last token, `size` its length
  // with the CRLF.
  Parsed Line(std::string_view last, size_t size) {
    // The protocol's token ended in CR and not in a space, so Step has not looked it up. A bare
    // PROXY UNKNOWN line comes this way.
    if (field_ == 0) {
      proto_ = V1Lookup(last);
      if (!proto_) return Bad(Invalid(1, fmt::format("unknown protocol {}", QuoteText(last))));
      unknown_rest_ = proto_->family == Family::kUnspec;
    }
    h_.version = 1;
    h_.command = Command::kProxy;
    if (unknown_rest_) return Complete(std::move(h_), size);
    // field_ is the number of the last token, so it serves as the count: PROXY TCP6 ::1 ::2 80
    // ends with 3.
    if (field_ != 4) {
      return Bad(Invalid(1, fmt::format("{} needs 4 fields after the protocol, got {}", proto_->name, field_)));
    }
    if (Error err = EndField(last)) return Bad(std::move(err));
    h_.family = proto_->family;
    h_.transport = Transport::kStream;
    return Complete(std::move(h_), size);
  }

  std::string_view data_;
  const V1Protocol* proto_ = nullptr;  // once the protocol's token has ended
  bool unknown_rest_ = false;          // after "UNKNOWN ": the rest of the line is ignored
  bool cr_ = false;                    // the line's CR has come
  size_t field_ = 0;                   // 0: the protocol; 1 to 4: addresses and ports
  size_t start_ = kV1Prefix.size();    // where the current token began
  Header h_;
};

Parsed ParseV1(std::string_view data) { return V1Scanner(data).Run(); }

// ---- version 2 ----

// The families and transports a sender may name in a PROXY header, with the
// size of their address block.
struct V2Family {
  // Byte 13 of the header: the family in the high half, the transport in the low half.
  uint8_t byte;
  Family family;
  Transport transport;
  // Both addresses and, for IP, both 2-byte ports: 2 * 4 + 4 = 12 and 2 * 16 + 4 = 36.
  size_t block;
};
constexpr V2Family kV2Families[] = {
    {0x00, Family::kUnspec, Transport::kUnspec, 0},
    {0x11, Family::kInet, Transport::kStream, 12},
    {0x12, Family::kInet, Transport::kDgram, 12},
    {0x21, Family::kInet6, Transport::kStream, 36},
    {0x22, Family::kInet6, Transport::kDgram, 36},
    {0x31, Family::kUnix, Transport::kStream, 2 * kUnixPathSize},
    {0x32, Family::kUnix, Transport::kDgram, 2 * kUnixPathSize},
};

const V2Family* V2FamilyOf(uint8_t b) {
  for (const auto& f : kV2Families) {
    if (f.byte == b) return &f;
  }
  return nullptr;
}

const char* FamilyName(Family f) {
  switch (f) {
    case Family::kInet:
      return "IPv4";
    case Family::kInet6:
      return "IPv6";
    case Family::kUnix:
      return "Unix";
    case Family::kUnspec:
      break;
  }
  return "unspecified";
}

// Cuts at the first NUL; without one, find returns npos and the whole field is the path.
std::string UnixPath(std::string_view field) { return std::string(field.substr(0, field.find('\0'))); }

// Parses the TLVs of `tlvs`, which begin at `base` in `whole`. The header's
// own TLVs (`top`, as opposed to those nested in an SSL TLV) are checked
// where the protocol constrains them.
Error ParseTlvs(std::string_view whole, size_t base, std::string_view tlvs, bool top, std::vector<Tlv>* out) {
  constexpr int version = 2;
  size_t pos = 0;
  while (pos < tlvs.size()) {
    // A TLV starts with its type and a 2-byte length. The subtractions below rely on at least
    // these 3 bytes being there.
    if (tlvs.size() - pos < 3) return Invalid(version, fmt::format("truncated TLV at byte {}", base + pos));
    const uint8_t type = static_cast<uint8_t>(tlvs[pos]);
    const size_t len = Be16(tlvs, pos + 1);
    // With 10 bytes left and a length of 9, 7 bytes follow the first 3, and the error reports an
    // overrun of 2.
    if (tlvs.size() - pos - 3 < len) {
      return Invalid(version, fmt::format("TLV 0x{:02x} at byte {} overruns the header by {} bytes", type, base + pos,
                                          len - (tlvs.size() - pos - 3)));
    }
    Tlv t{type, std::string(tlvs.substr(pos + 3, len))};
    if (top && type == kTlvCrc32c) {
      if (len != 4) return Invalid(version, fmt::format("CRC32C TLV of {} bytes, want 4", len));
      // The checksum is defined over the whole header, signature included, with its own 4 bytes
      // zero, so a copy is zeroed there before summing. base turns a position in tlvs into one in
      // whole; a wrong base would clear other bytes.
      std::string zeroed(whole);
      std::memset(zeroed.data() + base + pos + 3, 0, 4);
      const uint32_t want = (static_cast<uint32_t>(Be16(t.value, 0)) << 16) | Be16(t.value, 2);
      const uint32_t got = Crc32c(zeroed);
      if (got != want)
        return Invalid(version, fmt::format("CRC32C mismatch: header says {:08x}, bytes give {:08x}", want, got));
    }
    if (top && type == kTlvUniqueId && len > kUniqueIdMaxSize) {
      return Invalid(version, fmt::format("unique ID of {} bytes exceeds {}", len, kUniqueIdMaxSize));
    }
    out->push_back(std::move(t));
    pos += 3 + len;
  }
  return {};
}

Parsed ParseV2(std::string_view data, const ParseOptions& options) {
  if (data.size() < kV2FixedSize) return NeedMore(kV2FixedSize - data.size());
  const uint8_t vc = static_cast<uint8_t>(data[12]);
  const uint8_t fam = static_cast<uint8_t>(data[13]);
  if (vc >> 4 != 2) return Bad(Invalid(2, fmt::format("unsupported version {}", vc >> 4)));
  if ((vc & 0x0f) > 1) return Bad(Invalid(2, fmt::format("unknown command 0x{:x}", vc & 0x0f)));
  const Command cmd = (vc & 0x0f) == 1 ? Command::kProxy : Command::kLocal;
  const size_t len = Be16(data, 14);
  const size_t total = kV2FixedSize + len;
  const V2Family* f = V2FamilyOf(fam);
  // A LOCAL header may name an unknown family or have a short block, since its addresses are not
  // read. Below, f can therefore be null for LOCAL but not for PROXY.
  if (cmd == Command::kProxy) {
    // Checked before waiting for the body: a bad fixed part fails at once.
    if (!f) return Bad(Invalid(2, fmt::format("unknown address family and transport 0x{:02x}", fam)));
    if (len < f->block) {
      return Bad(Invalid(
          2, fmt::format("length {} too short for {} addresses ({} bytes)", len, FamilyName(f->family), f->block)));
    }
  }
  // Tested before more bytes are asked for, so too long a header is refused from its fixed part
  // alone.
  if (total > options.max_v2_size) {
    return Bad(Invalid(2, fmt::format("{} bytes exceed the limit of {}", total, options.max_v2_size)));
  }
  if (data.size() < total) return NeedMore(total - data.size());

  const std::string_view whole = data.substr(0, total);
  const std::string_view block = whole.substr(kV2FixedSize);
  Header h;
  h.version = 2;
  h.command = cmd;
  if (cmd == Command::kLocal || f->family == Family::kUnspec) {
    // The addresses are to be ignored; TLVs are kept when they can be found
    // and make sense, and the header stands either way.
    if (f && len >= f->block) {
      // Filled apart from h, because ParseTlvs leaves the TLVs before a fault in its output; after
      // an error the header gets none of them.
      std::vector<Tlv> tlvs;
      if (!ParseTlvs(whole, kV2FixedSize + f->block, block.substr(f->block), true, &tlvs)) h.tlvs = std::move(tlvs);
    }
    return Complete(std::move(h), total);
  }
  h.family = f->family;
  h.transport = f->transport;
  // The length check above ensures that the block holds the fields read here: source, destination,
  // then for IP the two ports.
  const auto* b = reinterpret_cast<const unsigned char*>(block.data());
  switch (f->family) {
    case Family::kInet:
      h.source.host = IPText(AF_INET, b);
      h.destination.host = IPText(AF_INET, b + 4);
      h.source.port = Be16(block, 8);
      h.destination.port = Be16(block, 10);
      break;
    case Family::kInet6:
      h.source.host = IPText(AF_INET6, b);
      h.destination.host = IPText(AF_INET6, b + 16);
      h.source.port = Be16(block, 32);
      h.destination.port = Be16(block, 34);
      break;
    case Family::kUnix:
      h.source.host = UnixPath(block.substr(0, kUnixPathSize));
      h.destination.host = UnixPath(block.substr(kUnixPathSize, kUnixPathSize));
      break;
    case Family::kUnspec:
      break;
  }
  if (Error err = ParseTlvs(whole, kV2FixedSize + f->block, block.substr(f->block), true, &h.tlvs)) return Bad(err);
  return Complete(std::move(h), total);
}

// ---- writing ----

// Writes the 4 or 16 bytes of an address of the family; IPv4 text in an IPv6
// header becomes its mapped form.
bool PutIP(std::string& out, Family family, const std::string& text) {
  unsigned char bytes[16] = {};
  if (family == Family::kInet) {
    if (::inet_pton(AF_INET, text.c_str(), bytes) != 1) return false;
    out.append(reinterpret_cast<const char*>(bytes), 4);
    return true;
  }
  if (::inet_pton(AF_INET6, text.c_str(), bytes) != 1) {
    if (::inet_pton(AF_INET, text.c_str(), bytes + 12) != 1) return false;
    std::memset(bytes, 0, 10);
    bytes[10] = bytes[11] = 0xff;
  }
  out.append(reinterpret_cast<const char*>(bytes), 16);
  return true;
}

Result<std::string> FormatV1(const Header& h) {
  if (!h.tlvs.empty()) return Fail(Errorf("PROXY v1 headers carry no TLVs"));
  // Decided before the family and transport are looked at, so they cannot make a header without
  // addresses fail.
  if (!h.HasAddresses()) return std::string("PROXY UNKNOWN\r\n");
  if (h.family == Family::kUnix) return Fail(Errorf("PROXY v1 headers carry no Unix addresses"));
  if (h.transport != Transport::kStream) return Fail(Errorf("PROXY v1 headers are for TCP only"));
  std::string src, dst;
  if (h.family == Family::kInet) {
    src = CanonicalIP(AF_INET, h.source.host);
    dst = CanonicalIP(AF_INET, h.destination.host);
  } else {
    // Goes through PutIP so that IPv4 text is accepted in a TCP6 header. When it fails, src stays
    // empty, which the checks below turn into an error.
    std::string bytes;
    if (PutIP(bytes, h.family, h.source.host))
      src = IPText(AF_INET6, reinterpret_cast<const unsigned char*>(bytes.data()));
    bytes.clear();
    if (PutIP(bytes, h.family, h.destination.host)) {
      dst = IPText(AF_INET6, reinterpret_cast<const unsigned char*>(bytes.data()));
    }
  }
  if (src.empty()) return Fail(Errorf("invalid {} source address {}", FamilyName(h.family), QuoteText(h.source.host)));
  if (dst.empty()) {
    return Fail(Errorf("invalid {} destination address {}", FamilyName(h.family), QuoteText(h.destination.host)));
  }
  return fmt::format("PROXY {} {} {} {} {}\r\n", h.family == Family::kInet ? "TCP4" : "TCP6", src, dst, h.source.port,
                     h.destination.port);
}

Result<std::string> FormatV2(const Header& h) {
  const V2Family* f = nullptr;
  for (const auto& c : kV2Families) {
    if (c.family == h.family && c.transport == h.transport) f = &c;
  }
  if (!f) return Fail(Errorf("PROXY v2 headers cannot combine family {} with that transport", FamilyName(h.family)));
  std::string out(kV2Signature);
  out.push_back(static_cast<char>(0x20 | (h.command == Command::kProxy ? 1 : 0)));
  out.push_back(static_cast<char>(f->byte));
  PutBe16(out, 0);  // the length, filled in below
  switch (h.family) {
    case Family::kInet:
    case Family::kInet6:
      if (!PutIP(out, h.family, h.source.host)) {
        return Fail(Errorf("invalid {} source address {}", FamilyName(h.family), QuoteText(h.source.host)));
      }
      if (!PutIP(out, h.family, h.destination.host)) {
        return Fail(Errorf("invalid {} destination address {}", FamilyName(h.family), QuoteText(h.destination.host)));
      }
      PutBe16(out, h.source.port);
      PutBe16(out, h.destination.port);
      break;
    case Family::kUnix:
      for (const std::string* path : {&h.source.host, &h.destination.host}) {
        // A path of exactly 108 bytes fits, without a terminator. A NUL inside is refused because
        // UnixPath would cut the path there on reading.
        if (path->size() > kUnixPathSize || path->find('\0') != std::string::npos) {
          return Fail(Errorf("invalid Unix socket path {}", QuoteText(*path)));
        }
        out += *path;
        out.append(kUnixPathSize - path->size(), '\0');
      }
      break;
    case Family::kUnspec:
      break;
  }
  // 0 stands for no checksum: a real position is at least 19, behind the fixed part and the TLV's
  // type and length.
  size_t crc_at = 0;
  for (const Tlv& t : h.tlvs) {
    if (t.value.size() > 65535) return Fail(Errorf("TLV 0x{:02x} of {} bytes is too long", t.type, t.value.size()));
    out.push_back(static_cast<char>(t.type));
    // The value given in h is not used; the field stays zero until the rest of the header is
    // final.
    if (t.type == kTlvCrc32c) {
      if (crc_at) return Fail(Errorf("more than one CRC32C TLV"));
      PutBe16(out, 4);
      crc_at = out.size();
      out.append(4, '\0');
      continue;
    }
    PutBe16(out, t.value.size());
    out += t.value;
  }
  if (out.size() > kV2MaxSize) return Fail(Errorf("PROXY v2 header of {} bytes is too long", out.size()));
  const size_t len = out.size() - kV2FixedSize;
  out[14] = static_cast<char>(len >> 8);
  out[15] = static_cast<char>(len & 0xff);
  if (crc_at) {
    // Comes last, as the checksum covers the length bytes too and its own field must still be
    // zero, which is how ParseTlvs recomputes it.
    const uint32_t crc = Crc32c(out);
    for (int i = 0; i < 4; ++i) out[crc_at + i] = static_cast<char>((crc >> (24 - 8 * i)) & 0xff);
  }
  return out;
}

constexpr std::array<uint32_t, 256> kCrc32cTable = [] {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit: the mask is all ones when the low bit is set and zero otherwise, so the
    // constant is mixed in without a branch. Entry 128 is shifted down to 1 in seven steps and
    // becomes the constant itself in the eighth.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0x82F63B78u & (0u - (c & 1u)));
    t[i] = c;
  }
  return t;
}();

// The first of several TLVs of one type wins. The pointer goes into the vector and is good until
// that changes.
const Tlv* FindTlv(const std::vector<Tlv>& tlvs, uint8_t type) {
  for (const Tlv& t : tlvs) {
    if (t.type == type) return &t;
  }
  return nullptr;
}

}  // namespace

std::string Header::SourceAddr() const { return HasAddresses() ? AddrText(source, family) : ""; }
std::string Header::DestinationAddr() const { return HasAddresses() ? AddrText(destination, family) : ""; }
const Tlv* Header::Find(uint8_t type) const { return FindTlv(tlvs, type); }
const Tlv* SslInfo::Find(uint8_t type) const { return FindTlv(tlvs, type); }

Parsed Parse(std::string_view data, const ParseOptions& options) {
  // With nothing read yet, 15 is the most that can be asked for, being the size of the shortest
  // header.
  if (data.empty()) return NeedMore(kV1MinSize);
  if (data[0] == 'P') {
    if (!MayBegin(data, kV1Prefix)) return NoHeader();
    // V1Scanner starts at position 6, so a shorter beginning such as PROX waits here; it asks for
    // 11 bytes.
    if (data.size() < kV1Prefix.size()) return NeedMore(kV1MinSize - data.size());
    return ParseV1(data);
  }
  if (!MayBegin(data, kV2Signature)) return NoHeader();
  return ParseV2(data, options);
}

Result<std::string> Format(const Header& h) {
  if (h.version == 1) return FormatV1(h);
  if (h.version == 2) return FormatV2(h);
  return Fail(Errorf("unknown PROXY protocol version {}", h.version));
}

uint32_t Crc32c(std::string_view data) {
  // Starts from all ones and inverts at the end, as CRC-32C is defined; the text 123456789 gives
  // e3069283.
  uint32_t c = 0xffffffffu;
  for (char ch : data) c = kCrc32cTable[(c ^ static_cast<uint8_t>(ch)) & 0xff] ^ (c >> 8);
  return ~c;
}

Result<SslInfo> ParseSsl(std::string_view value) {
  if (value.size() < 5)
    return Fail(Error::New(fmt::format("SSL TLV of {} bytes, want at least 5", value.size()), &kInvalidHeader));
  SslInfo info;
  info.client = static_cast<uint8_t>(value[0]);
  info.verify = (static_cast<uint32_t>(Be16(value, 1)) << 16) | Be16(value, 3);
  std::vector<Tlv> tlvs;
  // The nested TLVs begin at byte 5, after one byte for client and four for verify. Positions in
  // errors therefore count from the start of value, not of the header, and false leaves out the
  // checks meant for the header's own TLVs.
  if (Error err = ParseTlvs(value, 5, value.substr(5), false, &tlvs)) return Fail(err);
  info.tlvs = std::move(tlvs);
  return info;
}

}  // namespace orvak::proxyproto
