// The reverse proxy handler (`reverse_proxy`): picks an upstream, sends it
// a prepared copy of the request through its transport and writes the
// upstream's response back to the client.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/orvak.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/headers/headers.h"
#include "modules/orvakhttp/responsewriter.h"
#include "modules/orvakhttp/rewrite/rewrite.h"
#include "modules/orvakhttp/reverseproxy/healthchecks.h"
#include "modules/orvakhttp/reverseproxy/hosts.h"
#include "modules/orvakhttp/reverseproxy/transport.h"
#include "modules/orvakhttp/routes.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/async/clock.h"
#include "platform/async/gate.h"
#include "platform/http/client.h"
#include "platform/json/fields.h"
#include "platform/net/addr.h"

namespace orvak::orvakconfig::httporvakfile {
class Helper;
}  // namespace orvak::orvakconfig::httporvakfile

namespace orvak::modules::orvakhttp::reverseproxy {

class connectionRegistry;

// A transport with request and response buffer sizes of its own, which the
// handler takes where its own settings are 0.
class BufferedTransport {
 public:
  virtual ~BufferedTransport() = default;
  // (request buffers, response buffers)
  virtual std::pair<int64_t, int64_t> DefaultBufferSizes() const = 0;
};

// Picks the upstream of one attempt, or none.
class Selector {
 public:
  virtual ~Selector() = default;
  virtual std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r,
                                           http::ResponseWriter& w) = 0;
};

// Module `http.reverse_proxy.selection_policies.random`: one available
// upstream, each equally likely.
class RandomSelection final : public Module,
                              public JSONModule<RandomSelection>,
                              public Selector,
                              public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<RandomSelection>& JsonFields();
  ModuleInfo OrvakModule() const override;
  std::shared_ptr<Upstream> Select(const UpstreamPool& pool, const http::Request& r, http::ResponseWriter& w) override;
  // In selectionpolicies.cpp, with the other policies' parsers.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// The header names never forwarded in either direction.
const std::vector<std::string_view>& hopByHopHeaders();
// Deletes the fields named by the Connection field's values.
void removeConnectionHeaders(http::Header& h);

struct LoadBalancing {
  json::RawMessage SelectionPolicyRaw;
  int64_t Retries = 0;
  Duration TryDuration;
  Duration TryInterval;
  RawMatcherSets RetryMatchRaw;
  static const json::Record<LoadBalancing>& JsonFields();

  // None when `retry_match` is absent or empty.
  std::optional<MatcherSets> RetryMatch;

  // Whether the failed request gets another try, after waiting
  // `try_interval`; a cancelled `ctx` (the configuration unloading) ends
  // the wait with false.
  Task<bool> tryAgain(const Context& ctx, std::chrono::steady_clock::time_point start, int64_t tries,
                      const orvak::Error& err, const http::Request& req, const Logger& logger) const;
};

class UpstreamSource;

// Module `http.handlers.reverse_proxy`.
class Handler final : public Module,
                      public JSONModule<Handler>,
                      public Provisioner,
                      public CleanerUpper,
                      public MiddlewareHandler,
                      public orvakconfig::orvakfile::Unmarshaler {
 public:
  json::RawMessage TransportRaw;
  json::RawMessage CBRaw;
  std::shared_ptr<reverseproxy::LoadBalancing> LoadBalancing;
  UpstreamPool Upstreams;
  // A source of upstreams per request, in place of `upstreams` unless it
  // fails.
  json::RawMessage DynamicUpstreamsRaw;
  Duration FlushInterval;
  std::vector<std::string> TrustedProxies;
  std::shared_ptr<headers::Handler> Headers;
  int64_t RequestBuffers = 0;
  int64_t ResponseBuffers = 0;
  // Settings of upgraded connections.
  Duration StreamTimeout;
  Duration StreamCloseDelay;
  std::shared_ptr<rewrite::Rewrite> Rewrite;
  std::vector<ResponseHandler> HandleResponse;
  bool VerboseLogs = false;
  static const json::Record<Handler>& JsonFields();

  // The Orvakfile block (orvakfile.cpp). FinalizeUnmarshalOrvakfile must
  // follow with the adapter's helper: it turns the saved handle_response
  // blocks into routes.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
  orvak::Error FinalizeUnmarshalOrvakfile(const orvakconfig::httporvakfile::Helper& h);

  ModuleInfo OrvakModule() const override;
  orvak::Error Provision(Context& ctx) override;
  orvak::Error Cleanup() override;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) override;

  // The outgoing copy of `r`, ready for any upstream.
  http::Request prepareRequest(const http::Request& r) const;
  void addForwardedHeaders(http::Request& out) const;
  const std::vector<net::IPPrefix>& trustedProxies() const { return trustedProxies_; }

 private:
  // What one attempt ended with.
  struct attemptResult {
    bool done = false;
    orvak::Error err;
  };
  // The attempt's upstream among `upstreams`, or null when none is
  // available.
  std::shared_ptr<Upstream> selectUpstream(const UpstreamPool& upstreams, const http::Request& out,
                                           http::ResponseWriter& w) const;
  // The dynamic source's upstreams for one attempt, provisioned; none when
  // the source failed (upstreams.cpp).
  Task<std::optional<UpstreamPool>> dynamicUpstreams(const http::Request& out);
  void provisionUpstream(Upstream& upstream, bool dynamic) const;
  Task<attemptResult> proxyLoopIteration(http::Request& out, http::Request& r, http::ResponseWriter& w,
                                         orvak::Error proxyErr, std::chrono::steady_clock::time_point start,
                                         int64_t tries, Replacer& repl, const http::Header* savedHeader,
                                         const std::string& savedHost, orvakhttp::Handler& next);
  // The round trip and the response; `succeeded` tells a failure of the
  // handle_response routes (after the upstream answered) from the rest.
  Task<orvak::Error> reverseProxy(http::ResponseWriter& w, http::Request& out, http::Request& r, Replacer& repl,
                                  const DialInfo& di, orvakhttp::Handler& next, bool& succeeded);
  friend class CopyResponseHandler;
  Task<orvak::Error> finalizeResponse(http::ResponseWriter& w, const http::Request& out, http::ClientResponse& res,
                                      Replacer& repl, std::chrono::steady_clock::time_point start);

  // The open upgraded connections (upgrade.cpp).
  std::shared_ptr<connectionRegistry> connections;

  // Parse-only state of the Orvakfile block.
  std::map<std::string, ResponseMatcher> responseMatchers;
  std::vector<orvakconfig::orvakfile::Dispenser> handleResponseSegments;

  Context ctx_;
  std::shared_ptr<Module> transportModule_;
  RoundTripper* Transport = nullptr;
  // The loaded circuit breaker (sharing the module's ownership), or null.
  std::shared_ptr<CircuitBreaker> CB;
  std::shared_ptr<headers::HeaderOps> transportHeaderOps;
  std::shared_ptr<Module> selectorModule_;
  Selector* selectionPolicy_ = nullptr;
  std::shared_ptr<UpstreamSource> DynamicUpstreams;
  std::vector<net::IPPrefix> trustedProxies_;
  Logger logger;

  // ---- health (healthchecks.cpp)
 public:
  // Stops the background tasks that refer to the handler.
  ~Handler() override;
  std::shared_ptr<reverseproxy::HealthChecks> HealthChecks;

  // Counts one passive failure of the upstream's host, forgotten again
  // after fail_duration. Never blocks.
  void countFailure(const Upstream& upstream);
  // After a round trip that got a response: the failures its status and
  // its latency count.
  void countResponseFailures(const Upstream& upstream, int status, std::chrono::nanoseconds latency);
  // One probe of `upstream` at `hostAddr` and its bookkeeping.
  Task<orvak::Error> doActiveHealthCheck(DialInfo dialInfo, std::string hostAddr, std::string networkAddr,
                                         std::shared_ptr<Upstream> upstream);
  // The clock of the health checks and the gauge updater (tests).
  void setHealthClock(async::Clock& c) { healthClock_ = &c; }

 private:
  friend struct ActiveHealthChecks;
  orvak::Error provisionHealthChecks(Context& ctx);
  // The passive settings' request limit and policy on `upstream`.
  void usePassiveHealthChecks(Upstream& upstream) const;
  // Stops the checker, the probes and the gauge updater, and waits for them.
  void stopHealthChecks();
  // Runs a task of the active checker; a crash is logged as `crash_message`.
  bool spawnHealthTask(Task<void> task, std::string_view crash_message);
  Task<void> activeHealthChecker();
  void doActiveHealthCheckForAllHosts();
  Task<void> probeUpstream(std::shared_ptr<Upstream> upstream);
  void countActiveResult(Upstream& upstream, const std::string& hostAddr, bool passed);

  WeakContext healthCtx_;
  std::shared_ptr<EventEmitter> events_;
  async::Clock* healthClock_ = nullptr;
  std::shared_ptr<async::Gate> healthTasks_;
  Logger metricsLogger_;
};

// What the handle_response routes of one response share, in the request
// context under kHandleResponseCtxKey; copy_response finalises through it.
struct handleResponseContext {
  Handler* handler = nullptr;
  http::ClientResponse* response = nullptr;
  std::chrono::steady_clock::time_point start;
  bool isFinalized = false;
};
inline constexpr std::string_view kHandleResponseCtxKey = "reverse_proxy_handle_response_context";

// The status an attempt's error answers with: 502, 504 on a timeout, 499
// on cancellation, or the status the error carries.
orvak::Error statusError(orvak::Error err);
// Whether the request's client went away.
bool clientGone(const http::Request& r);

// Registers the handler, the HTTP transport, the selection policies and the
// upstreams admin module.
void Register();

}  // namespace orvak::modules::orvakhttp::reverseproxy
