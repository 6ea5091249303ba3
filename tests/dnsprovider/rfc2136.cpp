#include "tests/dnsprovider/rfc2136.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <chrono>
#include <cctype>
#include <mutex>
#include <random>

#include "platform/base/base64.h"
#include "platform/dns/client.h"
#include "platform/dns/message.h"
#include "ranlow/names.h"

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
  } else {
    return Fail(Errorf("rfc2136: unsupported record type {}", rr.Type));
  }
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

Error RFC2136Provider::update(const async::Context& ctx, std::string_view zone,
                              const std::vector<ranlow::Record>& records, bool add) const {
  dns::Message m;
  static std::mutex mu;
  static std::mt19937 rng{std::random_device{}()};
  {
    std::lock_guard lk(mu);
    m.id = static_cast<uint16_t>(rng());
  }
  m.opcode = kOpcodeUpdate;
  m.question.push_back(dns::Question{dns::Fqdn(zone), dns::kSOA, dns::kClassIN});
  for (const auto& r : records) {
    auto rr = toUpdateRecord(r.ToRR(), zone, add);
    if (!rr) return rr.error();
    m.authority.push_back(std::move(*rr));
  }
  if (!secret_.empty()) {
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
  }
  auto r = dns::Exchange(ctx, m, server, dns::ExchangeOptions{true});
  if (!r) return Wrapf(r.error(), "rfc2136 update of {}: {}", zone, r.error());
  if (r->rcode != dns::kNoError) return Errorf("rfc2136 update of {}: server answered {}", zone, dns::RcodeString(r->rcode));
  return {};
}

Result<std::vector<ranlow::Record>> RFC2136Provider::AppendRecords(const async::Context& ctx, std::string_view zone,
                                                                   const std::vector<ranlow::Record>& records) {
  if (auto e = update(ctx, zone, records, true)) return Fail(e);
  return records;
}

Result<std::vector<ranlow::Record>> RFC2136Provider::DeleteRecords(const async::Context& ctx, std::string_view zone,
                                                                   const std::vector<ranlow::Record>& records) {
  if (auto e = update(ctx, zone, records, false)) return Fail(e);
  return records;
}

void Register() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<RFC2136Provider>(); });
}

}  // namespace orvak::tests::dnsprovider
