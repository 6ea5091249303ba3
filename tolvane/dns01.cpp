#include "tolvane/dns01.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "platform/dns/client.h"
#include "ranlow/names.h"
#include "tolvane/dns01_internal.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {

namespace {

using namespace std::chrono_literals;

constexpr auto kDNSTimeout = std::chrono::milliseconds(10000);
constexpr auto kDefaultPropagationTimeout = std::chrono::nanoseconds(2min);
constexpr auto kPropagationInterval = std::chrono::nanoseconds(2s);
constexpr size_t kSOACacheMax = 1000;

const std::vector<std::string>& fallbackResolvers() {
  static const std::vector<std::string> v{"8.8.8.8:53", "8.8.4.4:53", "1.1.1.1:53", "1.0.0.1:53"};
  return v;
}

void debug(const std::shared_ptr<const Logger>& l, std::string_view msg, std::vector<LogField> fields) {
  if (l) l->Debug(msg, fields);
}

std::shared_ptr<const Logger> child(const std::shared_ptr<const Logger>& l, std::string_view name) {
  return l ? NamedLogger(l, name) : nullptr;
}

// A list as errors show it: "[a b]".
std::string listText(const std::vector<std::string>& v) {
  std::string out = "[";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += ' ';
    out += v[i];
  }
  return out + "]";
}

// Never cancelled by anyone, but done once its time limit passed.
class deadlineContext final : public async::Context {
 public:
  explicit deadlineContext(std::chrono::nanoseconds limit) : deadline_(std::chrono::steady_clock::now() + limit) {}
  bool Done() const override { return std::chrono::steady_clock::now() >= deadline_; }
  Error Err() const override { return Done() ? Error::New("context deadline exceeded") : Error(); }
  bool WaitFor(std::chrono::nanoseconds timeout) const override {
    auto left = deadline_ - std::chrono::steady_clock::now();
    if (left <= std::chrono::nanoseconds(0)) return true;
    async::BackgroundContext().WaitFor(std::min<std::chrono::nanoseconds>(timeout, left));
    return Done();
  }
  const std::any* Value(std::string_view) const override { return nullptr; }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

struct soaCacheEntry {
  std::string zone;
  std::string primaryNs;
  std::chrono::system_clock::time_point expires;
};

std::mutex soaCacheMu;
std::map<std::string, soaCacheEntry> soaCache;

// Asks the servers in turn, as the platform's query does, with the time-out
// of this package.
dns::QueryResult dnsQuery(const async::Context& ctx, std::string_view fqdn, uint16_t qtype,
                          const std::vector<std::string>& nameservers) {
  return dns::Query(ctx, std::string(fqdn), qtype, nameservers, dns::QueryOptions{kDNSTimeout});
}

bool equalNoTrailingDot(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  return a == b;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

class providerAdapter final : public DNSProvider {
 public:
  providerAdapter(std::shared_ptr<void> owner, ranlow::RecordAppender* a, ranlow::RecordDeleter* d)
      : owner_(std::move(owner)), appender_(a), deleter_(d) {}
  Result<std::vector<ranlow::Record>> AppendRecords(const async::Context& ctx, std::string_view zone,
                                                    const std::vector<ranlow::Record>& recs) override {
    return appender_->AppendRecords(ctx, zone, recs);
  }
  Result<std::vector<ranlow::Record>> DeleteRecords(const async::Context& ctx, std::string_view zone,
                                                    const std::vector<ranlow::Record>& recs) override {
    return deleter_->DeleteRecords(ctx, zone, recs);
  }

 private:
  std::shared_ptr<void> owner_;
  ranlow::RecordAppender* appender_;
  ranlow::RecordDeleter* deleter_;
};

}  // namespace

std::shared_ptr<DNSProvider> NewDNSProvider(std::shared_ptr<void> owner, ranlow::RecordAppender* appender,
                                            ranlow::RecordDeleter* deleter) {
  return std::make_shared<providerAdapter>(std::move(owner), appender, deleter);
}

// ---- lookups ----

namespace detail {

void clearSOACache() {
  std::lock_guard lk(soaCacheMu);
  soaCache.clear();
}

size_t soaCacheSize() {
  std::lock_guard lk(soaCacheMu);
  return soaCache.size();
}

std::string recordsText(const std::vector<ranlow::RR>& rrs) {
  std::string out = "[";
  for (size_t i = 0; i < rrs.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{{{} {} {} {}}}", rrs[i].Name, DurationField(rrs[i].TTL), rrs[i].Type, rrs[i].Data);
  }
  return out + "]";
}

std::vector<std::string> recursiveNameservers(const std::vector<std::string>& custom, const std::string& resolv_conf) {
  std::vector<std::string> servers = custom;
  if (servers.empty()) {
    std::ifstream in(resolv_conf);
    std::string line;
    while (in && std::getline(in, line)) {
      std::istringstream words(line);
      std::string key, value;
      if (words >> key >> value && key == "nameserver") servers.push_back(value);
    }
    if (servers.empty()) servers = fallbackResolvers();
  }
  for (auto& s : servers) s = dns::WithDefaultPort(s);
  return servers;
}

Result<std::vector<std::string>> lookupNameservers(const async::Context& ctx, const std::shared_ptr<const Logger>& logger,
                                                   std::string_view fqdn, const std::vector<std::string>& resolvers) {
  auto zone = FindZoneByFQDN(ctx, logger, fqdn, resolvers);
  if (!zone) return Fail(Wrapf(zone.error(), "could not determine the zone for '{}': {}", fqdn, zone.error()));
  auto r = dnsQuery(ctx, *zone, dns::kNS, resolvers);
  if (r.error) return Fail(Errorf("querying NS resolver for zone '{}' recursively: {}", *zone, r.error));
  std::vector<std::string> out;
  if (r.response)
    for (const auto& rr : r.response->answer)
      if (rr.type == dns::kNS) out.push_back(lower(rr.target));
  if (out.empty()) return Fail(Error::New("could not determine authoritative nameservers"));
  return out;
}

Result<bool> checkDNSPropagation(const async::Context& ctx, const std::shared_ptr<const Logger>& logger,
                                 std::string_view fqdn_in, uint16_t qtype, std::string_view value, bool authoritative,
                                 const std::vector<std::string>& resolvers, int ns_port) {
  auto log = child(logger, "propagation");
  std::string fqdn = dns::Fqdn(fqdn_in);
  if (qtype != dns::kCNAME) {
    // Follow one CNAME, so a record delegated by alias is checked at its target.
    auto r = dnsQuery(ctx, fqdn, qtype, resolvers);
    if (r.error) return Fail(Errorf("CNAME dns query: {}", r.error));
    if (r.response && r.response->rcode == dns::kNoError) {
      for (const auto& rr : r.response->answer) {
        if (rr.type == dns::kCNAME && rr.name == fqdn) {
          fqdn = rr.target;
          break;
        }
      }
    }
  }
  std::vector<std::string> nameservers;
  if (authoritative) {
    auto ns = lookupNameservers(ctx, logger, fqdn, resolvers);
    if (!ns) return Fail(Errorf("looking up authoritative nameservers: {}", ns.error()));
    for (const auto& n : *ns) nameservers.push_back(fmt::format("{}:{}", n, ns_port));
  } else {
    nameservers = resolvers;
  }
  debug(log, "checking authoritative nameservers", {{"resolvers", listText(nameservers)}});
  for (const auto& ns : nameservers) {
    auto r = dnsQuery(ctx, fqdn, qtype, {ns});
    if (r.error) return Fail(Errorf("querying authoritative nameservers: {}", r.error));
    if (!r.response) continue;
    const auto& m = *r.response;
    if (m.rcode == dns::kNXDomain || m.rcode == dns::kServFail) return false;
    if (m.rcode != dns::kNoError) return Fail(Errorf("NS {} returned {} for {}", ns, dns::RcodeString(m.rcode), fqdn));
    for (const auto& rr : m.answer) {
      if (qtype == dns::kTXT) {
        if (rr.type == dns::kTXT && rr.JoinedTXT() == value) return true;
      } else if (qtype == dns::kCNAME) {
        if (rr.type == dns::kCNAME && equalNoTrailingDot(rr.target, value)) return true;
      } else {
        return Fail(Errorf("unsupported record type: {}", qtype));
      }
    }
  }
  return false;
}

}  // namespace detail

std::vector<std::string> RecursiveNameservers(const std::vector<std::string>& custom) {
  return detail::recursiveNameservers(custom, "/etc/resolv.conf");
}

Result<std::string> FindZoneByFQDN(const async::Context& ctx, const std::shared_ptr<const Logger>& logger,
                                   std::string_view fqdn_in, const std::vector<std::string>& nameservers) {
  std::string fqdn = dns::Fqdn(fqdn_in);
  auto log = child(logger, "soa_lookup");
  // Held across the queries: zone lookups of the process run one at a time.
  std::lock_guard lk(soaCacheMu);
  if (ctx.Done()) return Fail(ctx.Err());
  if (auto it = soaCache.find(fqdn); it != soaCache.end() && std::chrono::system_clock::now() <= it->second.expires) {
    debug(log, "using cached SOA result", {{"entry", it->second.zone}});
    return it->second.zone;
  }
  dns::QueryResult last;
  std::optional<soaCacheEntry> found;
  // The full name, then without its first label, down to the last label.
  for (size_t start = 0; start < fqdn.size() - 1 && !found;) {
    if (ctx.Done()) return Fail(ctx.Err());
    std::string candidate = fqdn.substr(start);
    size_t dot = fqdn.find('.', start);
    start = dot == std::string::npos ? fqdn.size() : dot + 1;
    last = dnsQuery(ctx, candidate, dns::kSOA, nameservers);
    if (last.error || !last.response) continue;
    const auto& m = *last.response;
    debug(log, "fetched SOA", {{"msg", m.ToString()}});
    if (m.rcode == dns::kNoError) {
      bool cname = std::any_of(m.answer.begin(), m.answer.end(), [](const auto& rr) { return rr.type == dns::kCNAME; });
      if (m.answer.empty() || cname) continue;
      for (const auto& rr : m.answer) {
        if (rr.type != dns::kSOA || !rr.soa) continue;
        found = soaCacheEntry{rr.name, rr.soa->mname,
                              std::chrono::system_clock::now() + std::chrono::seconds(rr.soa->refresh)};
        break;
      }
    } else if (m.rcode != dns::kNXDomain) {
      return Fail(Errorf("unexpected response code '{}' for {}", dns::RcodeString(m.rcode), candidate));
    }
  }
  if (!found) {
    std::vector<std::string> parts;
    if (last.response) parts.push_back(dns::RcodeString(last.response->rcode));
    if (last.error) parts.push_back(last.error.message());
    std::string suffix;
    for (const auto& p : parts) suffix += (suffix.empty() ? ": " : " ") + p;
    return Fail(Errorf("could not find the start of authority for {}{}", fqdn, suffix));
  }
  if (soaCache.size() >= kSOACacheMax) soaCache.erase(soaCache.begin());
  soaCache[fqdn] = *found;
  return found->zone;
}

// ---- the manager ----

std::shared_ptr<const tolvane::Logger> DNSManager::logger() const { return child(Logger, "dns_manager"); }

Result<zoneRecord> DNSManager::createRecord(const async::Context& ctx, std::string_view dnsName,
                                            std::string_view recordType, std::string_view recordValue) const {
  auto log = logger();
  auto zone = FindZoneByFQDN(ctx, log, dnsName, RecursiveNameservers(Resolvers));
  if (!zone)
    return Fail(Wrapf(zone.error(), "could not determine zone for domain {:?}: {}", std::string(dnsName), zone.error()));
  ranlow::RR rr{ranlow::RelativeName(std::string(dnsName) + ".", *zone), TTL, std::string(recordType),
                std::string(recordValue)};
  debug(log, "creating DNS record",
        {{"dns_name", std::string(dnsName)},
         {"zone", *zone},
         {"record_name", rr.Name},
         {"record_type", rr.Type},
         {"record_data", rr.Data},
         {"record_ttl", DurationField(rr.TTL)}});
  if (!DNSProvider) return Fail(Error::New("no DNS provider"));
  auto added = DNSProvider->AppendRecords(ctx, *zone, {ranlow::Record(rr)});
  if (!added)
    return Fail(Wrapf(added.error(), "adding temporary record for zone {:?}: {}", *zone, added.error()));
  if (added->size() != 1) {
    std::vector<ranlow::RR> rrs;
    for (const auto& r : *added) rrs.push_back(r.ToRR());
    return Fail(Errorf("expected one record, got {}: {}", added->size(), detail::recordsText(rrs)));
  }
  return zoneRecord{*zone, added->front().ToRR()};
}

Error DNSManager::wait(const async::Context& ctx, const zoneRecord& zrec) const {
  WaitClock& clock = waitClock ? *waitClock : SystemWaitClock();
  if (PropagationDelay > std::chrono::nanoseconds(0)) {
    if (auto e = clock.Sleep(ctx, PropagationDelay)) return e;
  }
  if (PropagationTimeout == std::chrono::nanoseconds(-1)) return {};
  auto log = logger();
  const auto resolvers = RecursiveNameservers(Resolvers);
  const uint16_t qtype = zrec.record.Type == "CNAME" ? dns::kCNAME : dns::kTXT;
  const std::string absName = ranlow::AbsoluteName(zrec.record.Name, zrec.zone);
  const auto timeout = PropagationTimeout.count() == 0 ? kDefaultPropagationTimeout : PropagationTimeout;
  const auto start = clock.Now();
  while (clock.Now() - start < timeout) {
    if (auto e = clock.Sleep(ctx, kPropagationInterval)) return e;
    debug(log, "checking DNS propagation",
          {{"fqdn", absName}, {"record_type", zrec.record.Type}, {"expected_data", zrec.record.Data},
           {"resolvers", listText(resolvers)}});
    auto ready = detail::checkDNSPropagation(ctx, log, absName, qtype, zrec.record.Data, Resolvers.empty(), resolvers);
    if (!ready)
      return Wrapf(ready.error(), "checking DNS propagation of {:?} (relative={} zone={} resolvers={}): {}", absName,
                   zrec.record.Name, zrec.zone, listText(resolvers), ready.error());
    if (*ready) return {};
  }
  // A failed check ends the wait at once, so here no check failed: the
  // record was just not seen in time.
  return Error::New(
      "timed out waiting for record to fully propagate; verify DNS provider configuration is correct - "
      "last error: none (no name server served the record yet)");
}

Error DNSManager::cleanUpRecord(const async::Context&, const zoneRecord& zrec) const {
  // Not the caller's context: a cancelled issuance still removes its record.
  deadlineContext ctx(PropagationTimeout > std::chrono::nanoseconds(0) ? PropagationTimeout
                                                                        : kDefaultPropagationTimeout);
  debug(logger(), "deleting DNS record",
        {{"zone", zrec.zone}, {"record_name", zrec.record.Name}, {"record_type", zrec.record.Type},
         {"record_data", zrec.record.Data}});
  if (!DNSProvider) return Error::New("no DNS provider");
  auto r = DNSProvider->DeleteRecords(ctx, zrec.zone, {ranlow::Record(zrec.record)});
  if (!r)
    return Wrapf(r.error(), "deleting temporary record for name {:?} in zone {:?}: {}", zrec.record.Name, zrec.zone,
                 r.error());
  return {};
}

void DNSManager::remember(std::string dnsName, zoneRecord zrec) {
  std::lock_guard lk(recordsMu);
  auto& list = records[dnsName];
  list.push_back(dnsPresentMemory{std::move(dnsName), std::move(zrec)});
}

Result<dnsPresentMemory> DNSManager::getDNSPresentMemory(std::string_view dnsName, std::string_view recType,
                                                         std::string_view value) const {
  std::lock_guard lk(recordsMu);
  if (auto it = records.find(dnsName); it != records.end()) {
    for (const auto& m : it->second)
      if (m.zoneRec.record.Type == recType && m.zoneRec.record.Data == value) return m;
  }
  return Fail(Errorf("no memory of presenting a DNS record for {:?} (usually OK if presenting also failed)",
                     std::string(dnsName)));
}

void DNSManager::deleteDNSPresentMemory(std::string_view dnsName, std::string_view value) {
  std::lock_guard lk(recordsMu);
  auto it = records.find(dnsName);
  if (it == records.end()) return;
  auto& list = it->second;
  auto m = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.zoneRec.record.Data == value; });
  if (m != list.end()) list.erase(m);
}

// ---- the solver ----

std::string DNS01Solver::dnsName(const bexor::acme::Challenge& chal) const {
  return DNSManager.OverrideDomain.empty() ? chal.DNS01TXTRecordName() : DNSManager.OverrideDomain;
}

Error DNS01Solver::Present(const async::Context& ctx, const bexor::acme::Challenge& chal) {
  const std::string name = dnsName(chal);
  auto zrec = DNSManager.createRecord(ctx, name, "TXT", chal.DNS01KeyAuthorization());
  if (!zrec) return zrec.error();
  DNSManager.remember(name, std::move(*zrec));
  return {};
}

Error DNS01Solver::Wait(const async::Context& ctx, const bexor::acme::Challenge& chal) {
  auto mem = DNSManager.getDNSPresentMemory(dnsName(chal), "TXT", chal.DNS01KeyAuthorization());
  if (!mem) return mem.error();
  return DNSManager.wait(ctx, mem->zoneRec);
}

Error DNS01Solver::CleanUp(const async::Context& ctx, const bexor::acme::Challenge& chal) {
  const std::string name = dnsName(chal);
  const std::string value = chal.DNS01KeyAuthorization();
  struct forget {
    class DNSManager& m;
    const std::string& name;
    const std::string& value;
    ~forget() { m.deleteDNSPresentMemory(name, value); }
  } at_end{DNSManager, name, value};
  auto mem = DNSManager.getDNSPresentMemory(name, "TXT", value);
  if (!mem) return mem.error();
  return DNSManager.cleanUpRecord(ctx, mem->zoneRec);
}

}  // namespace orvak::tolvane
