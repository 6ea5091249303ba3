#include "tests/dnsprovider/rfc2136.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <mutex>
#include <random>
#include <utility>

#include "platform/base/base64.h"
#include "platform/dns/client.h"
#include "platform/dns/message.h"
#include "ranlow/names.h"
#include "ranlow/svcparams.h"

namespace orvak::tests::dnsprovider {

namespace {

constexpr uint16_t kTSIG = 250;
constexpr uint16_t kClassANY = 255;
constexpr uint16_t kClassNONE = 254;
constexpr int kOpcodeUpdate = 5;

void put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

// A name in canonical wire form: lower case, uncompressed.
std::string wireName(std::string_view name) {
  std::string out;
  std::string n = dns::Fqdn(name);
  size_t start = 0;
  while (start < n.size() - 1) {
    size_t dot = n.find('.', start);
    out.push_back(static_cast<char>(dot - start));
    for (size_t i = start; i < dot; ++i) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(n[i]))));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

constexpr uint16_t kHTTPS = 65;
constexpr uint16_t kAXFR = 252;

// Service-binding parameter keys this provider converts.
constexpr std::pair<uint16_t, std::string_view> kSvcKeys[] = {
    {1, "alpn"}, {2, "no-default-alpn"}, {3, "port"}, {5, "ech"}};

// HTTPS record data from presentation form ("2 . alpn=h2 ech=...").
Result<std::string> packHTTPS(std::string_view data) {
  const size_t sp1 = data.find(' ');
  if (sp1 == std::string_view::npos) return Fail(Errorf("rfc2136: bad HTTPS data {:?}", data));
  const size_t sp2 = data.find(' ', sp1 + 1);
  const std::string_view target = data.substr(sp1 + 1, sp2 == std::string_view::npos ? std::string_view::npos : sp2 - sp1 - 1);
  auto params = ranlow::ParseSvcParams(sp2 == std::string_view::npos ? "" : data.substr(sp2 + 1));
  if (!params) return Fail(params.error());
  std::string out;
  put16(out, static_cast<uint16_t>(std::stoi(std::string(data.substr(0, sp1)))));
  out += target == "." ? std::string(1, '\0') : wireName(target);
  std::vector<std::pair<uint16_t, std::string>> wire;
  for (const auto& [key, values] : *params) {
    uint16_t code = 0;
    for (const auto& [c, name] : kSvcKeys) {
      if (name == key) code = c;
    }
    if (code == 0) return Fail(Errorf("rfc2136: unsupported service parameter {}", key));
    std::string v;
    if (key == "alpn") {
      for (const std::string& a : values) {
        v.push_back(static_cast<char>(a.size()));
        v += a;
      }
    } else if (key == "port") {
      put16(v, static_cast<uint16_t>(std::stoi(values.at(0))));
    } else if (key == "ech") {
      auto b = Base64StdDecode(values.at(0));
      if (!b) return Fail(b.error());
      v = std::move(*b);
    }
    wire.emplace_back(code, std::move(v));
  }
  std::sort(wire.begin(), wire.end());
  for (const auto& [code, v] : wire) {
    put16(out, code);
    put16(out, static_cast<uint16_t>(v.size()));
    out += v;
  }
  return out;
}

uint16_t get16(std::string_view b, size_t at) {
  return static_cast<uint16_t>(static_cast<uint8_t>(b[at]) << 8 | static_cast<uint8_t>(b[at + 1]));
}

// HTTPS record data in presentation form; names in it are uncompressed, as
// the standard requires for this type.
Result<std::string> unpackHTTPS(std::string_view rdata) {
  if (rdata.size() < 3) return Fail(Errorf("rfc2136: short HTTPS record"));
  std::string out = std::to_string(get16(rdata, 0)) + " ";
  size_t at = 2;
  std::string target;
  while (at < rdata.size() && rdata[at] != 0) {
    const size_t n = static_cast<uint8_t>(rdata[at]);
    if (at + 1 + n > rdata.size()) return Fail(Errorf("rfc2136: bad HTTPS target"));
    target += std::string(rdata.substr(at + 1, n)) + ".";
    at += 1 + n;
  }
  ++at;
  out += target.empty() ? "." : target;
  ranlow::SvcParams params;
  while (at + 4 <= rdata.size()) {
    const uint16_t code = get16(rdata, at), len = get16(rdata, at + 2);
    if (at + 4 + len > rdata.size()) return Fail(Errorf("rfc2136: bad HTTPS parameter"));
    std::string_view v = rdata.substr(at + 4, len);
    at += 4 + len;
    std::string_view key;
    for (const auto& [c, name] : kSvcKeys) {
      if (c == code) key = name;
    }
    if (key.empty()) return Fail(Errorf("rfc2136: unsupported service parameter key{}", code));
    auto& values = params[std::string(key)];
    if (key == "alpn") {
      for (size_t i = 0; i < v.size();) {
        const size_t n = static_cast<uint8_t>(v[i]);
        values.emplace_back(v.substr(i + 1, n));
        i += 1 + n;
      }
    } else if (key == "port") {
      values.push_back(std::to_string(get16(v, 0)));
    } else if (key == "ech") {
      values.push_back(Base64Encode(v));
    }
  }
  if (!params.empty()) out += " " + params.String();
  return out;
}

Result<dns::ResourceRecord> toUpdateRecord(const ranlow::RR& rr, std::string_view zone, bool add) {
  dns::ResourceRecord out;
  out.name = dns::Fqdn(ranlow::AbsoluteName(rr.Name, zone));
  out.klass = add ? dns::kClassIN : kClassNONE;
  out.ttl = add ? static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(rr.TTL).count()) : 0;
  if (rr.Type == "TXT") {
    out.type = dns::kTXT;
    out.txt = {rr.Data};
  } else if (rr.Type == "CNAME") {
    out.type = dns::kCNAME;
    out.target = dns::Fqdn(rr.Data);
  } else if (rr.Type == "HTTPS") {
    out.type = kHTTPS;
    auto data = packHTTPS(rr.Data);
    if (!data) return Fail(data.error());
    out.rdata = std::move(*data);
  } else {
    return Fail(Errorf("rfc2136: unsupported record type {}", rr.Type));
  }
  return out;
}

// Deletes every record of the name and type (class ANY, no data).
dns::ResourceRecord deleteRRset(const dns::ResourceRecord& rr) {
  dns::ResourceRecord out;
  out.name = rr.name;
  out.type = rr.type;
  out.klass = kClassANY;
  return out;
}

}  // namespace

const json::Record<RFC2136Provider>& RFC2136Provider::JsonFields() {
  using P = RFC2136Provider;
  static const json::Record<P> r{
      json::Field("server", &P::server),
      json::Field("key_name", &P::key_name, json::kOmitEmpty),
      json::Field("key_algorithm", &P::key_algorithm, json::kOmitEmpty),
      json::Field("key", &P::key, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo RFC2136Provider::OrvakModule() const {
  return {"dns.providers.rfc2136", [] { return std::make_unique<RFC2136Provider>(); }};
}

Error RFC2136Provider::Provision(Context&) {
  if (server.empty()) return Error::New("rfc2136: server is required");
  server = dns::WithDefaultPort(server);
  if (key_algorithm.empty()) key_algorithm = "hmac-sha256";
  if (key_algorithm != "hmac-sha256") return Errorf("rfc2136: unsupported key algorithm {:?}", key_algorithm);
  if (!key.empty()) {
    auto s = Base64StdDecode(key);
    // The secret's text stays out of the message.
    if (!s) return Error::New("rfc2136: key is not valid base64");
    secret_ = std::move(*s);
    if (key_name.empty()) return Error::New("rfc2136: key_name is required with a key");
  }
  return {};
}

Error RFC2136Provider::sign(dns::Message& m) const {
  if (secret_.empty()) return {};
  auto wire = dns::Pack(m);
  if (!wire) return wire.error();
  const uint64_t now = static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  std::string time_fudge;
  put16(time_fudge, static_cast<uint16_t>(now >> 32));
  put16(time_fudge, static_cast<uint16_t>((now >> 16) & 0xffff));
  put16(time_fudge, static_cast<uint16_t>(now & 0xffff));
  put16(time_fudge, 300);
  // The MAC covers the message, then the key name, class, TTL, algorithm,
  // time, fudge, error and other data.
  std::string signed_data = *wire + wireName(key_name);
  put16(signed_data, kClassANY);
  signed_data += std::string(4, '\0');
  signed_data += wireName(key_algorithm) + time_fudge;
  put16(signed_data, 0);
  put16(signed_data, 0);
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int mac_len = 0;
  HMAC(EVP_sha256(), secret_.data(), static_cast<int>(secret_.size()),
       reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size(), mac, &mac_len);
  dns::ResourceRecord tsig;
  tsig.name = dns::Fqdn(key_name);
  tsig.type = kTSIG;
  tsig.klass = kClassANY;
  tsig.rdata = wireName(key_algorithm) + time_fudge;
  put16(tsig.rdata, static_cast<uint16_t>(mac_len));
  tsig.rdata.append(reinterpret_cast<const char*>(mac), mac_len);
  put16(tsig.rdata, m.id);  // the original ID: the transport picks a new one
  put16(tsig.rdata, 0);
  put16(tsig.rdata, 0);
  m.additional.push_back(std::move(tsig));
  return {};
}

namespace {

uint16_t newID() {
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  std::lock_guard lk(mu);
  return static_cast<uint16_t>(rng());
}

}  // namespace

Error RFC2136Provider::update(const async::Context& ctx, std::string_view zone,
                              const std::vector<ranlow::Record>& records, Op op) const {
  dns::Message m;
  m.id = newID();
  m.opcode = kOpcodeUpdate;
  m.question.push_back(dns::Question{dns::Fqdn(zone), dns::kSOA, dns::kClassIN});
  for (const auto& r : records) {
    auto rr = toUpdateRecord(r.ToRR(), zone, op != Op::kDelete);
    if (!rr) return rr.error();
    if (op == Op::kReplace) m.authority.push_back(deleteRRset(*rr));
    m.authority.push_back(std::move(*rr));
  }
  if (Error err = sign(m)) return err;
  auto r = dns::Exchange(ctx, m, server, dns::ExchangeOptions{true});
  if (!r) return Wrapf(r.error(), "rfc2136 update of {}: {}", zone, r.error());
  if (r->rcode != dns::kNoError) return Errorf("rfc2136 update of {}: server answered {}", zone, dns::RcodeString(r->rcode));
  return {};
}

Result<std::vector<ranlow::Record>> RFC2136Provider::GetRecords(const async::Context& ctx, std::string_view zone) {
  dns::Message m;
  m.id = newID();
  m.question.push_back(dns::Question{dns::Fqdn(zone), kAXFR, dns::kClassIN});
  if (Error err = sign(m)) return Fail(err);
  auto r = dns::Exchange(ctx, m, server, dns::ExchangeOptions{true});
  if (!r) return Fail(Wrapf(r.error(), "rfc2136 transfer of {}: {}", zone, r.error()));
  if (r->rcode != dns::kNoError) {
    return Fail(Errorf("rfc2136 transfer of {}: server answered {}", zone, dns::RcodeString(r->rcode)));
  }
  std::vector<ranlow::Record> out;
  bool soaSeen = false;
  for (const dns::ResourceRecord& rr : r->answer) {
    // The transfer ends with the SOA it began with.
    if (rr.type == dns::kSOA && std::exchange(soaSeen, true)) break;
    std::string data;
    if (rr.type == kHTTPS) {
      auto text = unpackHTTPS(rr.rdata);
      if (!text) return Fail(text.error());
      data = std::move(*text);
    } else if (rr.type == dns::kTXT) {
      data = rr.JoinedTXT();
    } else {
      data = rr.DataString();
    }
    out.push_back(ranlow::RR{ranlow::RelativeName(rr.name, dns::Fqdn(zone)), std::chrono::seconds(rr.ttl),
                             dns::TypeString(rr.type), std::move(data)});
  }
  return out;
}

Result<std::vector<ranlow::Record>> RFC2136Provider::SetRecords(const async::Context& ctx, std::string_view zone,
                                                                const std::vector<ranlow::Record>& records) {
  if (auto e = update(ctx, zone, records, Op::kReplace)) return Fail(e);
  return records;
}

Result<std::vector<ranlow::Record>> RFC2136Provider::AppendRecords(const async::Context& ctx, std::string_view zone,
                                                                   const std::vector<ranlow::Record>& records) {
  if (auto e = update(ctx, zone, records, Op::kAdd)) return Fail(e);
  return records;
}

Result<std::vector<ranlow::Record>> RFC2136Provider::DeleteRecords(const async::Context& ctx, std::string_view zone,
                                                                   const std::vector<ranlow::Record>& records) {
  if (auto e = update(ctx, zone, records, Op::kDelete)) return Fail(e);
  return records;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<RFC2136Provider>(); });
}

}  // namespace orvak::tests::dnsprovider
