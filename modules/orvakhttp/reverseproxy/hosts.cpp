#include "modules/orvakhttp/reverseproxy/hosts.h"

#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "core/listen.h"
#include "platform/async/clock.h"
#include "platform/async/runtime.h"
#include "modules/orvakhttp/reverseproxy/healthchecks.h"
#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp::reverseproxy {

orvak::Error Host::count(std::atomic<int64_t>& c, int64_t delta) {
  const int64_t now = c.fetch_add(delta) + delta;
  if (now < 0) return Errorf("count below 0: {}", now);
  return {};
}

std::string DialInfo::String() const {
  return JoinNetworkAddress(Network, Host, Port);
}

const json::Record<Upstream>& Upstream::JsonFields() {
  static const json::Record<Upstream> r{
      json::Field("dial", &Upstream::Dial, json::kOmitEmpty),
      json::Field("max_requests", &Upstream::MaxRequests, json::kOmitEmpty),
  };
  return r;
}

bool Upstream::Healthy() const {
  if (unhealthy.load() != 0) return false;
  if (healthCheckPolicy && host && host->Fails() >= healthCheckPolicy->MaxFails) return false;
  if (cb && !cb->OK()) return false;
  return true;
}

Result<DialInfo> Upstream::fillDialInfo(const Replacer& repl) const {
  const std::string expanded = repl.ReplaceAll(Dial, "");
  auto addr = ParseNetworkAddressWithDefaults(expanded, "tcp", 0);
  if (!addr) return Fail(Wrapf(addr.error(), "upstream {}: invalid dial address {}: {}", Dial, expanded, addr.error()));
  if (const unsigned n = addr->PortRangeSize(); n != 1) {
    return Fail(Errorf("upstream {}: dial address must represent precisely one socket: {} represents {}", Dial, expanded,
                       n));
  }
  DialInfo d;
  d.upstream = this;
  d.Network = addr->Network;
  d.Address = addr->JoinHostPort(0);
  d.Host = addr->Host;
  d.Port = std::to_string(addr->StartPort);
  return d;
}

UsagePool& hosts() {
  static UsagePool* pool = new UsagePool();
  return *pool;
}

void Upstream::fillHost() {
  auto [value, loaded] = hosts().LoadOrStore(String(), std::make_shared<reverseproxy::Host>());
  host = std::static_pointer_cast<reverseproxy::Host>(value);
  fillFixedDial();
}

void Upstream::fillFixedDial() {
  fixed_.reset();
  if (Dial.find('{') != std::string::npos) return;
  // Without placeholders the replacer changes nothing: any one will do.
  static const std::shared_ptr<Replacer> none = NewEmptyReplacer();
  auto di = fillDialInfo(*none);
  if (!di) return;
  auto f = std::make_shared<FixedDial>();
  f->dial = Dial;
  f->info = std::make_shared<const DialInfo>(std::move(*di));
  f->address = f->info->String();
  f->var = DialInfoVar(f->info);
  f->inFlight = std::make_shared<const pinnedInFlight>(f->info->Address);
  fixed_ = std::move(f);
}

void Upstream::fillDynamicHost() { host = dynamicHosts().fill(String(), async::SystemClock().Now()); }

namespace {

constexpr std::chrono::nanoseconds kDynamicHostSweep = std::chrono::minutes(5);
constexpr std::chrono::hours kDynamicHostIdle{1};

async::Task<void> sweepDynamicHosts() {
  async::Clock& clock = async::SystemClock();
  for (;;) {
    const bool slept = co_await clock.Sleep(kDynamicHostSweep);
    if (!slept) co_return;
    dynamicHosts().sweep(clock.Now());
  }
}

}  // namespace

dynamicHostTable& dynamicHosts() {
  static auto* table = new dynamicHostTable();
  return *table;
}

std::shared_ptr<Host> dynamicHostTable::fill(const std::string& dial, std::chrono::system_clock::time_point now) {
  static std::once_flag sweeper;
  std::call_once(sweeper, [] { async::Spawn(sweepDynamicHosts()); });
  std::unique_lock lock(mu_);
  entry& e = entries_[dial];
  if (!e.host) e.host = std::make_shared<Host>();
  e.lastSeen = now;
  return e.host;
}

void dynamicHostTable::sweep(std::chrono::system_clock::time_point now) {
  std::unique_lock lock(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return now - kv.second.lastSeen > kDynamicHostIdle; });
}

void dynamicHostTable::Range(const std::function<void(const std::string&, const Host&)>& f) const {
  std::shared_lock lock(mu_);
  for (const auto& [dial, e] : entries_) f(dial, *e.host);
}

namespace {

// A Stringer in the variable map, so the value is printable like others.
struct dialInfoValue final : Stringer {
  std::shared_ptr<const DialInfo> info;
  std::string String() const override { return info->String(); }
};

struct inFlight {
  std::shared_mutex mu;
  std::unordered_map<std::string, std::shared_ptr<std::atomic<int64_t>>> counts;
};

inFlight& inFlightTable() {
  static inFlight* t = new inFlight();
  return *t;
}

}  // namespace

std::shared_ptr<const Stringer> DialInfoVar(std::shared_ptr<const DialInfo> info) {
  auto v = std::make_shared<dialInfoValue>();
  v->info = std::move(info);
  return v;
}

void SetDialInfo(const http::RequestContext& ctx, std::shared_ptr<const DialInfo> info) {
  SetVar(ctx, kDialInfoVar, DialInfoVar(std::move(info)));
}

void SetDialInfoVar(const http::RequestContext& ctx, std::shared_ptr<const Stringer> var) {
  SetVar(ctx, kDialInfoVar, std::move(var));
}

const DialInfo* GetDialInfo(const http::RequestContext& ctx) {
  ReplacerValue v = GetVar(ctx, kDialInfoVar);
  const auto* s = v.Get<std::shared_ptr<const Stringer>>();
  if (!s || !*s) return nullptr;
  const auto* d = dynamic_cast<const dialInfoValue*>(s->get());
  // The variable map keeps the value alive for the request.
  return d ? d->info.get() : nullptr;
}

void incInFlightRequest(const std::string& address) {
  auto& t = inFlightTable();
  {
    std::shared_lock lk(t.mu);
    if (auto it = t.counts.find(address); it != t.counts.end()) {
      it->second->fetch_add(1);
      return;
    }
  }
  std::unique_lock lk(t.mu);
  auto& c = t.counts[address];
  if (!c) c = std::make_shared<std::atomic<int64_t>>(0);
  c->fetch_add(1);
}

void decInFlightRequest(const std::string& address) {
  auto& t = inFlightTable();
  std::unique_lock lk(t.mu);
  auto it = t.counts.find(address);
  if (it == t.counts.end()) return;
  // A pinned count stays for its holder.
  if (it->second->fetch_sub(1) - 1 <= 0 && it->second.use_count() == 1) t.counts.erase(it);
}

pinnedInFlight::pinnedInFlight(std::string address) : address_(std::move(address)) {
  auto& t = inFlightTable();
  std::unique_lock lk(t.mu);
  auto& c = t.counts[address_];
  if (!c) c = std::make_shared<std::atomic<int64_t>>(0);
  count_ = c;
}

pinnedInFlight::~pinnedInFlight() {
  auto& t = inFlightTable();
  std::unique_lock lk(t.mu);
  auto it = t.counts.find(address_);
  const bool lastHolder = it != t.counts.end() && it->second == count_ && count_.use_count() == 2;
  count_.reset();
  if (lastHolder && it->second->load() <= 0) t.counts.erase(it);
}

std::map<std::string, int64_t> getInFlightRequests() {
  auto& t = inFlightTable();
  std::shared_lock lk(t.mu);
  std::map<std::string, int64_t> out;
  // Pinned counts stay at zero: only addresses in flight are listed.
  for (const auto& [k, v] : t.counts) {
    if (const int64_t n = v->load(); n > 0) out[k] = n;
  }
  return out;
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
