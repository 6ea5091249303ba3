// Upstreams and the shared state of their addresses: a Host per dial text,
// kept in a process-wide pool so that its counters survive a reload that
// keeps the upstream.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/replacer.h"
#include "core/usagepool.h"
#include "platform/base/error.h"
#include "platform/http/request.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::reverseproxy {

// The counters of one backend address, shared by every static upstream with
// the same dial text.
class Host final : public PoolValue {
 public:
  int64_t NumRequests() const { return numRequests.load(); }
  int64_t Fails() const { return fails.load(); }
  int64_t activeHealthPasses() const { return activePasses.load(); }
  int64_t activeHealthFails() const { return activeFails.load(); }
  // Add `delta`; a result below 0 stays but is reported.
  orvak::Error countRequest(int64_t delta) { return count(numRequests, delta); }
  orvak::Error countFail(int64_t delta) { return count(fails, delta); }
  orvak::Error countHealthPass(int64_t delta) { return count(activePasses, delta); }
  orvak::Error countHealthFail(int64_t delta) { return count(activeFails, delta); }
  // Both probe counters back to 0, at a change of health.
  void resetHealth() {
    activePasses.store(0);
    activeFails.store(0);
  }

 private:
  static orvak::Error count(std::atomic<int64_t>& c, int64_t delta);
  std::atomic<int64_t> numRequests{0};
  std::atomic<int64_t> fails{0};
  std::atomic<int64_t> activePasses{0};
  std::atomic<int64_t> activeFails{0};
};

struct PassiveHealthChecks;

// A module of namespace http.reverse_proxy.circuit_breakers, handed to every
// upstream of its handler: it may close an upstream to new requests and is
// told of every response.
class CircuitBreaker {
 public:
  virtual ~CircuitBreaker() = default;
  // Whether requests may go to the upstream.
  virtual bool OK() = 0;
  // The status and latency of every round trip that got a response.
  virtual void RecordMetric(int statusCode, std::chrono::nanoseconds latency) = 0;
};

struct Upstream;
class pinnedInFlight;

// Where one attempt connects.
class DialInfo final : public Stringer {
 public:
  const Upstream* upstream = nullptr;
  std::string Network;
  // host:port (IPv6 in brackets), or the bare path of a Unix socket.
  std::string Address;
  std::string Host;
  std::string Port;

  // network/host:port, the host alone for sockets and descriptors.
  std::string String() const override;
};

struct Upstream {
  std::shared_ptr<reverseproxy::Host> host;
  std::string Dial;
  // 0 or less: no limit.
  int64_t MaxRequests = 0;
  static const json::Record<Upstream>& JsonFields();

  // Set by the active checker only, by compare-and-swap: 1 while a probe
  // judged this upstream down.
  std::atomic<int32_t> unhealthy{0};
  // Probes go to this port when not 0.
  int activeHealthCheckPort = 0;
  // The handler's passive policy; its max_fails judges the host's fails.
  std::shared_ptr<const PassiveHealthChecks> healthCheckPolicy;
  // The handler's circuit breaker, if it has one.
  std::shared_ptr<CircuitBreaker> cb;

  // The dial text as configured, placeholders unexpanded.
  const std::string& String() const { return Dial; }
  // Not marked down by probes, fewer passive failures counted on the host
  // than max_fails, and not held back by the circuit breaker.
  bool Healthy() const;
  bool Full() const { return MaxRequests > 0 && host && host->NumRequests() >= MaxRequests; }
  bool Available() const { return Healthy() && !Full(); }

  Result<DialInfo> fillDialInfo(const Replacer& repl) const;
  // What every attempt at a dial text without placeholders gets, made once.
  struct FixedDial {
    std::string dial;  // the text it was made from
    std::shared_ptr<const DialInfo> info;
    std::string address;                  // info->String()
    std::shared_ptr<const Stringer> var;  // the dial info request variable's value
    std::shared_ptr<const pinnedInFlight> inFlight;
  };
  // The fixed dial of the current dial text; null when it has placeholders
  // (or is invalid, which each attempt then reports).
  const FixedDial* fixedDial() const {
    return fixed_ && fixed_->dial == Dial ? fixed_.get() : nullptr;
  }
  // Attaches the pooled Host of this dial text, taking one reference, and
  // makes the fixed dial.
  void fillHost();
  // Attaches the Host of this dial text in the dynamic-host table, which
  // dynamic upstreams share; marks it used now.
  void fillDynamicHost();

 private:
  void fillFixedDial();
  std::shared_ptr<const FixedDial> fixed_;
};

using UpstreamPool = std::vector<std::shared_ptr<Upstream>>;

// The pool of static upstreams' hosts, by dial text; one reference per
// configured upstream, given back by the handler's cleanup.
UsagePool& hosts();

// The Hosts of dynamic upstreams, by dial text. An entry unused for an hour
// goes at the next sweep, which runs every five minutes once the first
// dynamic upstream of the process was seen.
class dynamicHostTable {
 public:
  // The Host of `dial`, made when new; its last use becomes `now`.
  std::shared_ptr<Host> fill(const std::string& dial, std::chrono::system_clock::time_point now);
  // Drops the entries last used more than an hour before `now`.
  void sweep(std::chrono::system_clock::time_point now);
  // Visits every entry under the read lock.
  void Range(const std::function<void(const std::string& dial, const Host& host)>& f) const;

 private:
  struct entry {
    std::shared_ptr<Host> host;
    std::chrono::system_clock::time_point lastSeen;
  };
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, entry> entries_;
};
dynamicHostTable& dynamicHosts();

// The request variable that carries the attempt's DialInfo.
inline constexpr std::string_view kDialInfoVar = "reverse_proxy.dial_info";
void SetDialInfo(const http::RequestContext& ctx, std::shared_ptr<const DialInfo> info);
// The same with a value DialInfoVar made.
void SetDialInfoVar(const http::RequestContext& ctx, std::shared_ptr<const Stringer> var);
// The dial info variable's value for `info`.
std::shared_ptr<const Stringer> DialInfoVar(std::shared_ptr<const DialInfo> info);
// The DialInfo of the request, or null.
const DialInfo* GetDialInfo(const http::RequestContext& ctx);

// Requests being proxied, by upstream address, over every handler.
void incInFlightRequest(const std::string& address);
void decInFlightRequest(const std::string& address);
// The in-flight count of `address`, kept in the table while the handle
// lives, so that its holder counts without a lookup.
class pinnedInFlight {
 public:
  explicit pinnedInFlight(std::string address);
  ~pinnedInFlight();
  pinnedInFlight(const pinnedInFlight&) = delete;
  pinnedInFlight& operator=(const pinnedInFlight&) = delete;
  void inc() const { count_->fetch_add(1); }
  void dec() const { count_->fetch_sub(1); }

 private:
  std::string address_;
  std::shared_ptr<std::atomic<int64_t>> count_;
};
std::map<std::string, int64_t> getInFlightRequests();

}  // namespace orvak::modules::orvakhttp::reverseproxy
