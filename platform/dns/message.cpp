#include "platform/dns/message.h"

#include <ares.h>
#include <arpa/inet.h>

#include <array>
#include <cctype>
#include <random>

#include <fmt/format.h>

namespace orvak::dns {

namespace {

struct TypeName {
  uint16_t type;
  const char* name;
};

constexpr std::array<TypeName, 11> kTypeNames{{{kA, "A"},
                                               {kNS, "NS"},
                                               {kCNAME, "CNAME"},
                                               {kSOA, "SOA"},
                                               {kPTR, "PTR"},
                                               {kMX, "MX"},
                                               {kTXT, "TXT"},
                                               {kAAAA, "AAAA"},
                                               {kSRV, "SRV"},
                                               {kOPT, "OPT"},
                                               {65, "HTTPS"}}};

constexpr std::array<const char*, 11> kRcodeNames{"NOERROR", "FORMERR",  "SERVFAIL", "NXDOMAIN", "NOTIMP",  "REFUSED",
                                                  "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE"};

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void Put32(std::string& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v & 0xffff));
}

Error PutName(std::string& out, std::string_view name) {
  if (name.empty() || name == ".") {
    out.push_back(0);
    return {};
  }
  if (name.back() == '.') name.remove_suffix(1);
  size_t total = 1;
  while (true) {
    size_t dot = name.find('.');
    std::string_view label = name.substr(0, dot);
    if (label.empty() || label.size() > 63) return Errorf("invalid DNS name label {:?}", std::string(label));
    total += label.size() + 1;
    if (total > 255) return Error::New("DNS name too long");
    out.push_back(static_cast<char>(label.size()));
    out.append(label);
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return {};
}

Error PutCharString(std::string& out, std::string_view s) {
  // Long texts become several strings of at most 255 bytes.
  do {
    std::string_view part = s.substr(0, 255);
    out.push_back(static_cast<char>(part.size()));
    out.append(part);
    s.remove_prefix(part.size());
  } while (!s.empty());
  return {};
}

Result<std::string> PackRdata(const ResourceRecord& rr) {
  std::string out;
  switch (rr.type) {
    case kNS:
    case kCNAME:
    case kPTR:
      if (rr.target.empty()) break;
      if (auto e = PutName(out, rr.target)) return Fail(e);
      return out;
    case kMX:
      if (rr.target.empty()) break;
      Put16(out, rr.preference);
      if (auto e = PutName(out, rr.target)) return Fail(e);
      return out;
    case kTXT:
      if (rr.txt.empty()) break;
      for (const auto& s : rr.txt) PutCharString(out, s);
      return out;
    case kA:
    case kAAAA: {
      if (rr.address.empty()) break;
      unsigned char buf[16];
      int family = rr.type == kA ? AF_INET : AF_INET6;
      if (inet_pton(family, rr.address.c_str(), buf) != 1) return Fail(Errorf("invalid address {:?}", rr.address));
      out.append(reinterpret_cast<const char*>(buf), rr.type == kA ? 4 : 16);
      return out;
    }
    case kSOA:
      if (!rr.soa) break;
      if (auto e = PutName(out, rr.soa->mname)) return Fail(e);
      if (auto e = PutName(out, rr.soa->rname)) return Fail(e);
      Put32(out, rr.soa->serial);
      Put32(out, rr.soa->refresh);
      Put32(out, rr.soa->retry);
      Put32(out, rr.soa->expire);
      Put32(out, rr.soa->minimum);
      return out;
    case kSRV:
      if (!rr.srv) break;
      Put16(out, rr.srv->priority);
      Put16(out, rr.srv->weight);
      Put16(out, rr.srv->port);
      if (auto e = PutName(out, rr.srv->target)) return Fail(e);
      return out;
    default:
      break;
  }
  return rr.rdata;
}

Error PutRecord(std::string& out, const ResourceRecord& rr) {
  if (auto e = PutName(out, rr.name)) return e;
  Put16(out, rr.type);
  Put16(out, rr.klass);
  Put32(out, rr.ttl);
  auto rdata = PackRdata(rr);
  if (!rdata) return rdata.error();
  if (rdata->size() > 0xffff) return Error::New("DNS record data too long");
  Put16(out, static_cast<uint16_t>(rdata->size()));
  out += *rdata;
  return {};
}

// Reads the wire form with bounds checks; names go through c-ares, which
// follows compression pointers and guards against their loops.
class Reader {
 public:
  explicit Reader(std::string_view wire) : wire_(wire) {}

  size_t pos() const { return pos_; }
  bool Has(size_t n) const { return pos_ + n <= wire_.size(); }

  Result<uint16_t> U16() {
    if (!Has(2)) return Fail(Short());
    auto p = reinterpret_cast<const unsigned char*>(wire_.data() + pos_);
    pos_ += 2;
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
  }
  Result<uint32_t> U32() {
    auto hi = U16();
    if (!hi) return Fail(hi.error());
    auto lo = U16();
    if (!lo) return Fail(lo.error());
    return static_cast<uint32_t>(*hi) << 16 | *lo;
  }
  Result<std::string> Name() { return NameAt(pos_, &pos_); }
  Result<std::string> NameAt(size_t at, size_t* next) {
    if (at >= wire_.size()) return Fail(Short());
    char* s = nullptr;
    long len = 0;
    auto base = reinterpret_cast<const unsigned char*>(wire_.data());
    int rc = ares_expand_name(base + at, base, static_cast<int>(wire_.size()), &s, &len);
    if (rc != ARES_SUCCESS) return Fail(Error::New("malformed DNS name"));
    std::string name(s);
    ares_free_string(s);
    if (next) *next = at + static_cast<size_t>(len);
    return Fqdn(name);
  }
  Result<std::string_view> Bytes(size_t n) {
    if (!Has(n)) return Fail(Short());
    auto v = wire_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  static Error Short() { return Error::New("DNS message too short"); }
  std::string_view wire_;
  size_t pos_ = 0;
};

Error DecodeRdata(Reader& r, size_t start, size_t len, ResourceRecord& rr, std::string_view wire) {
  auto end = start + len;
  auto name_in = [&](size_t at, size_t* next) -> Result<std::string> {
    auto n = r.NameAt(at, next);
    if (n && next && *next > end) return Fail(Error::New("DNS record data overrun"));
    return n;
  };
  auto u16_at = [&](size_t at) -> uint16_t {
    auto p = reinterpret_cast<const unsigned char*>(wire.data() + at);
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
  };
  auto u32_at = [&](size_t at) -> uint32_t { return static_cast<uint32_t>(u16_at(at)) << 16 | u16_at(at + 2); };
  std::string raw;  // names uncompressed
  switch (rr.type) {
    case kNS:
    case kCNAME:
    case kPTR: {
      auto n = name_in(start, nullptr);
      if (!n) return n.error();
      rr.target = *n;
      break;
    }
    case kMX: {
      if (len < 3) return Error::New("malformed MX record");
      rr.preference = u16_at(start);
      auto n = name_in(start + 2, nullptr);
      if (!n) return n.error();
      rr.target = *n;
      break;
    }
    case kTXT: {
      size_t p = start;
      while (p < end) {
        size_t n = static_cast<unsigned char>(wire[p]);
        if (p + 1 + n > end) return Error::New("malformed TXT record");
        rr.txt.emplace_back(wire.substr(p + 1, n));
        p += 1 + n;
      }
      break;
    }
    case kA:
    case kAAAA: {
      size_t want = rr.type == kA ? 4 : 16;
      if (len != want) return Error::New("malformed address record");
      char buf[INET6_ADDRSTRLEN];
      inet_ntop(rr.type == kA ? AF_INET : AF_INET6, wire.data() + start, buf, sizeof buf);
      rr.address = buf;
      break;
    }
    case kSOA: {
      size_t next = 0;
      auto m = name_in(start, &next);
      if (!m) return m.error();
      auto n = name_in(next, &next);
      if (!n) return n.error();
      if (next + 20 > end) return Error::New("malformed SOA record");
      rr.soa = SOAData{*m, *n, u32_at(next), u32_at(next + 4), u32_at(next + 8), u32_at(next + 12), u32_at(next + 16)};
      break;
    }
    case kSRV: {
      if (len < 7) return Error::New("malformed SRV record");
      auto n = name_in(start + 6, nullptr);
      if (!n) return n.error();
      rr.srv = SRVData{u16_at(start), u16_at(start + 2), u16_at(start + 4), *n};
      break;
    }
    default:
      break;
  }
  auto packed = PackRdata(rr);
  rr.rdata = packed && !packed->empty() ? *packed : std::string(wire.substr(start, len));
  return {};
}

Result<ResourceRecord> ReadRecord(Reader& r, std::string_view wire) {
  ResourceRecord rr;
  auto name = r.Name();
  if (!name) return Fail(name.error());
  rr.name = *name;
  auto type = r.U16();
  auto klass = r.U16();
  auto ttl = r.U32();
  auto len = r.U16();
  if (!type || !klass || !ttl || !len) return Fail(Error::New("DNS message too short"));
  rr.type = *type;
  rr.klass = *klass;
  rr.ttl = *ttl;
  size_t start = r.pos();
  if (!r.Bytes(*len)) return Fail(Error::New("DNS message too short"));
  if (auto e = DecodeRdata(r, start, *len, rr, wire)) return Fail(e);
  return rr;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7e) {
      out += fmt::format("\\{:03d}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace

std::string TypeString(uint16_t type) {
  for (const auto& t : kTypeNames)
    if (t.type == type) return t.name;
  return fmt::format("TYPE{}", type);
}

std::optional<uint16_t> ParseType(std::string_view mnemonic) {
  for (const auto& t : kTypeNames) {
    std::string_view n = t.name;
    if (n.size() != mnemonic.size()) continue;
    bool eq = true;
    for (size_t i = 0; i < n.size() && eq; ++i)
      eq = std::toupper(static_cast<unsigned char>(mnemonic[i])) == n[i];
    if (eq) return t.type;
  }
  return std::nullopt;
}

std::string RcodeString(int rcode) {
  if (rcode >= 0 && static_cast<size_t>(rcode) < kRcodeNames.size()) return kRcodeNames[rcode];
  return fmt::format("RCODE{}", rcode);
}

std::string Fqdn(std::string_view name) {
  std::string out(name);
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

std::string ResourceRecord::JoinedTXT() const {
  std::string out;
  for (const auto& s : txt) out += s;
  return out;
}

std::string ResourceRecord::DataString() const {
  switch (type) {
    case kNS:
    case kCNAME:
    case kPTR:
      return target;
    case kMX:
      return fmt::format("{} {}", preference, target);
    case kTXT: {
      std::string out;
      for (const auto& s : txt) {
        if (!out.empty()) out.push_back(' ');
        out += Quote(s);
      }
      return out;
    }
    case kA:
    case kAAAA:
      return address;
    case kSOA:
      if (!soa) break;
      return fmt::format("{} {} {} {} {} {} {}", soa->mname, soa->rname, soa->serial, soa->refresh, soa->retry,
                         soa->expire, soa->minimum);
    case kSRV:
      if (!srv) break;
      return fmt::format("{} {} {} {}", srv->priority, srv->weight, srv->port, srv->target);
    default:
      break;
  }
  std::string hex;
  for (unsigned char c : rdata) hex += fmt::format("{:02x}", c);
  return fmt::format("\\# {} {}", rdata.size(), hex);
}

std::string ResourceRecord::ToString() const {
  if (type == kOPT) return fmt::format("; EDNS: version 0; udp: {}", klass);
  std::string cls = klass == kClassIN ? "IN" : fmt::format("CLASS{}", klass);
  return fmt::format("{}\t{}\t{}\t{}\t{}", name, ttl, cls, TypeString(type), DataString());
}

std::string Message::ToString() const {
  std::string flags;
  auto flag = [&](bool on, const char* n) {
    if (!on) return;
    flags += ' ';
    flags += n;
  };
  flag(response, "qr");
  flag(authoritative, "aa");
  flag(truncated, "tc");
  flag(recursion_desired, "rd");
  flag(recursion_available, "ra");
  std::string out = fmt::format(";; opcode: {}, status: {}, id: {}\n;; flags:{}; QUERY: {}, ANSWER: {}, AUTHORITY: {}, ADDITIONAL: {}\n",
                                opcode == 0 ? std::string("QUERY") : std::to_string(opcode), RcodeString(rcode), id,
                                flags, question.size(), answer.size(), authority.size(), additional.size());
  if (!question.empty()) {
    out += "\n;; QUESTION SECTION:\n";
    for (const auto& q : question) out += fmt::format(";{}\tIN\t {}\n", q.name, TypeString(q.type));
  }
  auto section = [&](const char* title, const std::vector<ResourceRecord>& rrs) {
    if (rrs.empty()) return;
    out += fmt::format("\n;; {} SECTION:\n", title);
    for (const auto& rr : rrs) out += rr.ToString() + "\n";
  };
  section("ANSWER", answer);
  section("AUTHORITY", authority);
  section("ADDITIONAL", additional);
  return out;
}

Message NewQuery(std::string_view name, uint16_t type, uint16_t udp_payload) {
  thread_local std::mt19937 rng{std::random_device{}()};
  Message m;
  m.id = static_cast<uint16_t>(rng());
  m.recursion_desired = true;
  m.question.push_back(Question{Fqdn(name), type, kClassIN});
  if (udp_payload > 0) {
    ResourceRecord opt;
    opt.name = ".";
    opt.type = kOPT;
    opt.klass = udp_payload;
    m.additional.push_back(std::move(opt));
  }
  return m;
}

Result<std::string> Pack(const Message& m) {
  std::string out;
  Put16(out, m.id);
  uint16_t flags = 0;
  if (m.response) flags |= 0x8000;
  flags |= static_cast<uint16_t>((m.opcode & 0xf) << 11);
  if (m.authoritative) flags |= 0x0400;
  if (m.truncated) flags |= 0x0200;
  if (m.recursion_desired) flags |= 0x0100;
  if (m.recursion_available) flags |= 0x0080;
  flags |= static_cast<uint16_t>(m.rcode & 0xf);
  Put16(out, flags);
  Put16(out, static_cast<uint16_t>(m.question.size()));
  Put16(out, static_cast<uint16_t>(m.answer.size()));
  Put16(out, static_cast<uint16_t>(m.authority.size()));
  Put16(out, static_cast<uint16_t>(m.additional.size()));
  for (const auto& q : m.question) {
    if (auto e = PutName(out, q.name)) return Fail(e);
    Put16(out, q.type);
    Put16(out, q.klass);
  }
  for (const auto* sec : {&m.answer, &m.authority, &m.additional})
    for (const auto& rr : *sec)
      if (auto e = PutRecord(out, rr)) return Fail(e);
  return out;
}

Result<Message> Unpack(std::string_view wire) {
  Reader r(wire);
  Message m;
  auto id = r.U16();
  auto flags = r.U16();
  auto qd = r.U16();
  auto an = r.U16();
  auto ns = r.U16();
  auto ar = r.U16();
  if (!id || !flags || !qd || !an || !ns || !ar) return Fail(Error::New("DNS message too short"));
  m.id = *id;
  m.response = *flags & 0x8000;
  m.opcode = (*flags >> 11) & 0xf;
  m.authoritative = *flags & 0x0400;
  m.truncated = *flags & 0x0200;
  m.recursion_desired = *flags & 0x0100;
  m.recursion_available = *flags & 0x0080;
  m.rcode = *flags & 0xf;
  for (int i = 0; i < *qd; ++i) {
    auto name = r.Name();
    if (!name) return Fail(name.error());
    auto type = r.U16();
    auto klass = r.U16();
    if (!type || !klass) return Fail(Error::New("DNS message too short"));
    m.question.push_back(Question{*name, *type, *klass});
  }
  // A truncated answer may end in the middle of a section: keep what is whole.
  auto read_section = [&](int count, std::vector<ResourceRecord>& into) -> Error {
    for (int i = 0; i < count; ++i) {
      auto rr = ReadRecord(r, wire);
      if (!rr) return rr.error();
      into.push_back(std::move(*rr));
    }
    return {};
  };
  for (auto [count, sec] : {std::pair{*an, &m.answer}, std::pair{*ns, &m.authority}, std::pair{*ar, &m.additional}}) {
    if (auto e = read_section(count, *sec)) {
      if (m.truncated) break;
      return Fail(e);
    }
  }
  // The extended bits of the response code live in the OPT record.
  for (const auto& rr : m.additional)
    if (rr.type == kOPT) m.rcode |= static_cast<int>((rr.ttl >> 24) & 0xff) << 4;
  return m;
}

}  // namespace orvak::dns
