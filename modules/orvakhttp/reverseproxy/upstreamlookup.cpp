#include "modules/orvakhttp/reverseproxy/upstreamlookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <utility>

#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "platform/async/runtime.h"
#include "platform/dns/client.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

std::string srvName(const std::string& service, const std::string& proto, const std::string& name) {
  if (service.empty() && proto.empty()) return name;
  return fmt::format("_{}._{}.{}", service, proto, name);
}

bool isIPLiteral(const std::string& host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// A host name as SRV targets must be: labels of letters, digits, '-' and
// '_', each 1 to 63 long, 253 in all; "." is the root (no service).
bool isDomainName(std::string_view s) {
  if (s == ".") return true;
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  if (s.empty() || s.size() > 253) return false;
  size_t label = 0;
  for (char c : s) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
      continue;
    }
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_') return false;
    if (++label > 63) return false;
  }
  return label > 0;
}

// The records of a DNS answer as a source takes them: malformed targets
// left out (and said), the rest in the order the priorities and weights
// give.
SRVAnswer takeSRV(const std::string& qname, const std::vector<dns::SRVTarget>& targets) {
  SRVAnswer out;
  for (const auto& t : targets) {
    if (!isDomainName(t.target)) {
      out.err = Errorf("lookup {}: DNS response contained records which contain invalid names", qname);
      continue;
    }
    out.records.push_back(SRVRecord{t.target, t.port, t.priority, t.weight});
  }
  orderSRV(out.records, async::SystemRandom());
  return out;
}

bool wantsV4(std::string_view network) { return network != "ip6"; }
bool wantsV6(std::string_view network) { return network != "ip4"; }

Result<std::vector<std::string>> literalAddress(const std::string& network, const std::string& host) {
  const bool v6 = host.find(':') != std::string::npos;
  if (v6 ? !wantsV6(network) : !wantsV4(network)) {
    return Fail(Errorf("lookup {}: no suitable address found", host));
  }
  return std::vector<std::string>{host};
}

// getaddrinfo; blocks, so it runs on the blocking pool.
Result<std::vector<std::string>> systemHostLookup(const std::string& network, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = network == "ip4" ? AF_INET : network == "ip6" ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res); rc != 0) {
    return Fail(Errorf("lookup {}: {}", host, rc == EAI_SYSTEM ? std::string(strerror(errno)) : gai_strerror(rc)));
  }
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    const void* addr = ai->ai_family == AF_INET6
                           ? static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr)
                           : static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr);
    if (ai->ai_family != AF_INET && ai->ai_family != AF_INET6) continue;
    if (!inet_ntop(ai->ai_family, addr, buf, sizeof buf)) continue;
    if (std::find(out.begin(), out.end(), buf) == out.end()) out.emplace_back(buf);
  }
  ::freeaddrinfo(res);
  if (out.empty()) return Fail(Errorf("lookup {}: no such host", host));
  return out;
}

class systemLookup final : public upstreamLookup {
 public:
  async::Task<SRVAnswer> LookupSRV(std::string service, std::string proto, std::string name) override {
    const std::string qname = srvName(service, proto, name);
    auto r = co_await resolver().LookupSRV(qname);
    if (!r) co_return SRVAnswer{{}, r.error()};
    co_return takeSRV(qname, *r);
  }

  async::Task<Result<std::vector<std::string>>> LookupIPAddr(std::string network, std::string host) override {
    if (isIPLiteral(host)) co_return literalAddress(network, host);
    auto lookup = [&] { return systemHostLookup(network, host); };
    co_return co_await async::Blocking().Run(lookup);
  }

 private:
  // The system's servers, read once on first use.
  static const dns::Resolver& resolver() {
    static const dns::Resolver* r = new dns::Resolver();
    return *r;
  }
};

class serverLookup final : public upstreamLookup {
 public:
  struct server {
    std::string address;  // host:port
    bool tcp = false;
  };

  serverLookup(std::vector<server> servers, std::chrono::nanoseconds timeout)
      : servers_(std::move(servers)), timeout_(timeout) {}

  async::Task<SRVAnswer> LookupSRV(std::string service, std::string proto, std::string name) override {
    const std::string qname = srvName(service, proto, name);
    orvak::Error last = noServers(qname);
    for (const server& s : shuffled()) {
      const dns::Resolver resolver = resolverOf(s);
      auto r = co_await resolver.LookupSRV(qname);
      if (r) co_return takeSRV(qname, *r);
      last = r.error();
      if (final(last)) break;
    }
    co_return SRVAnswer{{}, last};
  }

  async::Task<Result<std::vector<std::string>>> LookupIPAddr(std::string network, std::string host) override {
    if (isIPLiteral(host)) co_return literalAddress(network, host);
    orvak::Error last = noServers(host);
    for (const server& s : shuffled()) {
      const dns::Resolver resolver = resolverOf(s);
      auto r = co_await resolver.LookupIP(host, wantsV4(network), wantsV6(network));
      if (r) co_return std::move(*r);
      last = r.error();
      if (final(last)) break;
    }
    co_return Fail(last);
  }

 private:
  static orvak::Error noServers(const std::string& name) {
    return Errorf("lookup {}: the resolver has no server addresses", name);
  }
  // An answer that no other server would change.
  static bool final(const orvak::Error& err) { return err.Is(dns::kNotFound) || err.Is(dns::kCanceled); }

  std::vector<server> shuffled() const {
    std::vector<server> out = servers_;
    async::Random& random = async::SystemRandom();
    for (size_t i = out.size(); i > 1; --i) std::swap(out[i - 1], out[random.Below(i)]);
    return out;
  }

  dns::Resolver resolverOf(const server& s) const {
    dns::QueryOptions opts;
    if (timeout_.count() > 0) {
      opts.timeout = std::max(std::chrono::milliseconds(1),
                              std::chrono::ceil<std::chrono::milliseconds>(timeout_));
    }
    opts.tcp = s.tcp;
    return dns::Resolver({s.address}, opts);
  }

  std::vector<server> servers_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

Result<std::vector<NetworkAddress>> ParseAddresses(const UpstreamResolver& resolver) {
  std::vector<NetworkAddress> out;
  for (const std::string& a : resolver.Addresses) {
    auto addr = ParseNetworkAddressWithDefaults(a, "udp", 53);
    if (!addr) return Fail(addr.error());
    if (addr->PortRangeSize() != 1) {
      return Fail(Errorf("resolver address must have exactly one address; cannot call {}", addr->String()));
    }
    out.push_back(std::move(*addr));
  }
  return out;
}

std::shared_ptr<upstreamLookup> systemUpstreamLookup() {
  static const auto* lookup = new std::shared_ptr<upstreamLookup>(std::make_shared<systemLookup>());
  return *lookup;
}

Result<std::shared_ptr<upstreamLookup>> serverUpstreamLookup(std::vector<NetworkAddress> servers,
                                                             std::chrono::nanoseconds timeout) {
  std::vector<serverLookup::server> out;
  for (const NetworkAddress& a : servers) {
    const std::string& n = a.Network;
    const bool tcp = n == "tcp" || n == "tcp4" || n == "tcp6";
    if (!tcp && n != "udp" && n != "udp4" && n != "udp6") {
      return Fail(Errorf("resolver address {}: DNS servers are asked over udp or tcp, not {}", a.String(), n));
    }
    out.push_back({a.JoinHostPort(0), tcp});
  }
  return std::shared_ptr<upstreamLookup>(std::make_shared<serverLookup>(std::move(out), timeout));
}

void orderSRV(std::vector<SRVRecord>& records, async::Random& random) {
  std::stable_sort(records.begin(), records.end(),
                   [](const SRVRecord& a, const SRVRecord& b) { return a.Priority < b.Priority; });
  for (auto group = records.begin(); group != records.end();) {
    auto end = std::find_if(group, records.end(), [&](const SRVRecord& r) { return r.Priority != group->Priority; });
    // Each place goes to one of the records left, with a chance in
    // proportion to its weight; once only weights of 0 are left, they keep
    // their order.
    uint64_t sum = 0;
    for (auto it = group; it != end; ++it) sum += it->Weight;
    for (auto first = group; sum > 0 && std::distance(first, end) > 1; ++first) {
      const uint64_t pick = random.Below(sum);
      uint64_t running = 0;
      for (auto it = first; it != end; ++it) {
        running += it->Weight;
        if (running > pick) {
          std::iter_swap(first, it);
          break;
        }
      }
      sum -= first->Weight;
    }
    group = end;
  }
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
