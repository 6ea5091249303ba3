/*
 * Decides which upstreams are fit for traffic, from two sources that meet on the counters of the
 * shared Host. Provisioning starts a loop that probes the upstreams in the background;
 * countActiveResult takes each verdict and flips the unhealthy flag once enough passes or failures
 * have gathered. Failures of real requests are counted by countFailure and withdrawn by a timer
 * task after fail_duration. Loops and probes run in the gate healthTasks_ and use the handler by
 * raw pointer, while the passive timers stand outside it. provisionHealthChecks comes first, since
 * it sets the clock, the gate and the defaults that the loops read.
 */
#include "modules/orvakhttp/reverseproxy/healthchecks.h"

#include <re2/re2.h>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/listen.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/reverseproxy/metrics.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "modules/orvakhttp/vars.h"
#include "platform/async/runtime.h"
#include "platform/base/stacktrace.h"
#include "platform/http/body.h"

namespace orvak::modules::orvakhttp::reverseproxy {

namespace {

using namespace std::chrono_literals;

// Logs what escaped a background task under `message`; the task ends.
async::CrashHandler logCrash(Logger log, std::string message) {
  return [log = std::move(log), message = std::move(message)](std::exception_ptr e) {
    std::string what = "unknown";
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& x) {
      what = x.what();
    } catch (...) {
    }
    log.Error(message, {String("error", what), String("stack", StackTrace())});
  };
}

// The parameters are taken by value because the coroutine outlives its caller: its frame keeps the
// host alive until the count is withdrawn. The clock is a bare pointer and must last as long as
// the sleep. The sleep's result is ignored, so the failure is withdrawn also when the sleep is cut
// short.
Task<void> forgetFailure(std::shared_ptr<Host> host, std::chrono::nanoseconds after, async::Clock* clock, Logger log,
                         std::string dial) {
  (void)co_await clock->Sleep(after);
  if (orvak::Error err = host->countFail(-1)) {
    log.Error("could not forget failure", {String("host", dial), ErrorField(err)});
  }
}

bool isRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Points `url` at a redirect's Location, relative or absolute.
bool followLocation(http::URL& url, std::string_view location) {
  auto loc = http::ParseURL(location);
  if (!loc) return false;
  if (!loc->host.empty()) url.host = loc->host;
  if (!loc->scheme.empty()) url.scheme = loc->scheme;
  // A path without a leading slash is resolved against the directory of the current one: from
  // /a/h, the Location ok gives /a/ok. raw_path held only the Location's own part, so it is
  // cleared once the paths are joined.
  if (!loc->path.empty() && loc->path.front() != '/') {
    const size_t slash = url.path.rfind('/');
    loc->path = (slash == std::string::npos ? "/" : url.path.substr(0, slash + 1)) + loc->path;
    loc->raw_path.clear();
  }
  // A Location that is only a query, such as ?q=1, has neither path nor host and keeps the current
  // path. The query is replaced in either case, so the old one does not carry over.
  if (!loc->path.empty() || !loc->host.empty()) {
    url.path = loc->path;
    url.raw_path = loc->raw_path;
  }
  url.raw_query = loc->raw_query;
  return true;
}

// What one probe got: an error of sending, or the status and the (limited)
// body read.
struct probeResult {
  orvak::Error sendErr;
  int status = 0;
  std::string body;
  orvak::Error readErr;
};

}  // namespace

bool statusMatches(int status, int64_t expect) {
  // With expect 5, status 503 gives 503 / 100 = 5 and matches. A value such as 50 takes this
  // branch too and matches no three-digit status.
  if (expect < 100) return status / 100 == expect;
  return status == expect;
}

bool isCanceled(const orvak::Error& err) {
  return err.Is(kCanceled) || fmt::format("{}", err).find("operation was canceled") != std::string::npos;
}

// ---- configuration

const json::Record<PassiveHealthChecks>& PassiveHealthChecks::JsonFields() {
  static const json::Record<PassiveHealthChecks> r{
      json::Field("fail_duration", &PassiveHealthChecks::FailDuration, json::kOmitEmpty),
      json::Field("max_fails", &PassiveHealthChecks::MaxFails, json::kOmitEmpty),
      json::Field("unhealthy_request_count", &PassiveHealthChecks::UnhealthyRequestCount, json::kOmitEmpty),
      json::Field("unhealthy_status", &PassiveHealthChecks::UnhealthyStatus, json::kOmitEmpty),
      json::Field("unhealthy_latency", &PassiveHealthChecks::UnhealthyLatency, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ActiveHealthChecks>& ActiveHealthChecks::JsonFields() {
  static const json::Record<ActiveHealthChecks> r{
      json::Field("path", &ActiveHealthChecks::Path, json::kOmitEmpty),
      json::Field("uri", &ActiveHealthChecks::URI, json::kOmitEmpty),
      json::Field("upstream", &ActiveHealthChecks::Upstream, json::kOmitEmpty),
      json::Field("port", &ActiveHealthChecks::Port, json::kOmitEmpty),
      json::Field("headers", &ActiveHealthChecks::Headers, json::kOmitEmpty),
      json::Field("method", &ActiveHealthChecks::Method, json::kOmitEmpty),
      json::Field("body", &ActiveHealthChecks::Body, json::kOmitEmpty),
      json::Field("follow_redirects", &ActiveHealthChecks::FollowRedirects, json::kOmitEmpty),
      json::Field("interval", &ActiveHealthChecks::Interval, json::kOmitEmpty),
      json::Field("timeout", &ActiveHealthChecks::Timeout, json::kOmitEmpty),
      json::Field("passes", &ActiveHealthChecks::Passes, json::kOmitEmpty),
      json::Field("fails", &ActiveHealthChecks::Fails, json::kOmitEmpty),
      json::Field("max_size", &ActiveHealthChecks::MaxSize, json::kOmitEmpty),
      json::Field("expect_status", &ActiveHealthChecks::ExpectStatus, json::kOmitEmpty),
      json::Field("expect_body", &ActiveHealthChecks::ExpectBody, json::kOmitEmpty),
  };
  return r;
}

const json::Record<HealthChecks>& HealthChecks::JsonFields() {
  static const json::Record<HealthChecks> r{
      json::Field("active", &HealthChecks::Active, json::kOmitEmpty),
      json::Field("passive", &HealthChecks::Passive, json::kOmitEmpty),
  };
  return r;
}

bool ActiveHealthChecks::IsEnabled() const { return !Path.empty() || !URI.empty() || Port != 0; }

orvak::Error ActiveHealthChecks::Provision(Context&, Handler& h) {
  if (!IsEnabled()) return {};
  // Names that differ only in case are merged: x-a with 1 and X-A with 2 become one X-A. The map
  // sorts capitals first, so its values end up as 2, 1. doActiveHealthCheck relies on the
  // canonical form when it looks for "Host".
  std::map<std::string, std::vector<std::string>> canonical;
  for (auto& [name, values] : Headers) {
    auto& into = canonical[http::CanonicalHeaderKey(name)];
    into.insert(into.end(), values.begin(), values.end());
  }
  Headers = std::move(canonical);
  if (Method.empty()) Method = "GET";
  logger = h.logger.Named("health_checker.active");
  if (!Path.empty()) logger.Warn("the 'path' option is deprecated, please use 'uri' instead!");
  if (!URI.empty()) {
    auto parsed = http::ParseURL(URI);
    if (!parsed) return parsed.error();
    uri = std::move(*parsed);
  }
  clientTimeout = Timeout.Nanoseconds() != 0 ? std::chrono::nanoseconds(Timeout.Nanoseconds()) : 5s;
  for (auto& u : h.Upstreams) {
    if (Upstream.empty() && Port != 0) u->activeHealthCheckPort = static_cast<int>(Port);
  }
  // Zero becomes 30 seconds, but a negative interval passes through and is caught by
  // activeHealthChecker.
  if (Interval.Nanoseconds() == 0) Interval = Duration(30s);
  if (!ExpectBody.empty()) {
    auto re = std::make_shared<re2::RE2>(ExpectBody, re2::RE2::Quiet);
    if (!re->ok()) return Errorf("expect_body: compiling regular expression: {}", re->error());
    bodyRegexp = std::move(re);
  }
  if (Passes <= 0) Passes = 1;
  if (Fails <= 0) Fails = 1;
  return {};
}

// ---- handler side

Handler::~Handler() { stopHealthChecks(); }

// Reads the logger through HealthChecks->Active, so it may only be called when active checks are
// configured. The gauge updater, which runs without them too, is spawned directly.
bool Handler::spawnHealthTask(Task<void> task, std::string_view crash_message) {
  return async::Spawn(healthTasks_, std::move(task), logCrash(HealthChecks->Active->logger, std::string(crash_message)));
}

orvak::Error Handler::provisionHealthChecks(Context& ctx) {
  healthCtx_ = WeakContext(ctx);
  if (!healthClock_) healthClock_ = &async::SystemClock();
  healthTasks_ = std::make_shared<async::Gate>();
  // The callback captures the gate and not the handler, so it can still run when the handler is
  // already gone.
  ctx.AfterDone([gate = healthTasks_] { gate->RequestStop(); });

  std::shared_ptr<PassiveHealthChecks> passive = HealthChecks ? HealthChecks->Passive : nullptr;
  if (passive) {
    passive->logger = logger.Named("health_checker.passive");
    if (passive->MaxFails == 0) passive->MaxFails = 1;
    for (auto& u : Upstreams) usePassiveHealthChecks(*u);
  }

  std::shared_ptr<ActiveHealthChecks> active = HealthChecks ? HealthChecks->Active : nullptr;
  if (active) {
    if (orvak::Error err = active->Provision(ctx, *this)) return err;
    if (active->IsEnabled()) {
      // Without a configuration there is no events app to ask for; events_ then stays null and
      // state changes are not announced.
      if (ctx.cfg()) {
        auto app = ctx.App("events");
        if (!app) return Wrapf(app.error(), "getting events app: {}", app.error());
        events_ = std::dynamic_pointer_cast<EventEmitter>(*app);
      }
      spawnHealthTask(activeHealthChecker(), "active health checker panicked");
    }
  }

  metricsLogger_ = logger.Named("reverse_proxy.metrics");
  if (auto reg = ctx.GetMetricsRegistry()) initReverseProxyMetrics(*reg);
  // The series of earlier handlers are dropped before the updater starts, so that its first round
  // is not wiped.
  resetUpstreamsHealthy();
  // The lambda captures nothing and takes the handler as a parameter: parameters are copied into
  // the coroutine frame, while captures would live in the closure, which is destroyed when this
  // function returns.
  auto updater = [](Handler* h) -> Task<void> {
    for (;;) {
      updateUpstreamsHealthy(h->Upstreams);
      const bool slept = co_await h->healthClock_->Sleep(10s);
      if (!slept) co_return;
    }
  };
  async::Spawn(healthTasks_, updater(this), logCrash(metricsLogger_, "upstreams healthy metrics updater panicked"));
  return {};
}

void Handler::stopHealthChecks() {
  if (healthTasks_) healthTasks_->Close();
}

void Handler::usePassiveHealthChecks(Upstream& upstream) const {
  const std::shared_ptr<PassiveHealthChecks>& passive = HealthChecks->Passive;
  // The passive limit fills in only where the upstream has none: with a count of 3, an upstream
  // without max_requests gets 3 and one with 7 keeps 7.
  if (passive->UnhealthyRequestCount > 0 && upstream.MaxRequests == 0) {
    upstream.MaxRequests = passive->UnhealthyRequestCount;
  }
  upstream.healthCheckPolicy = passive;
}

// A zero FailDuration, a missing passive policy or an upstream without a host means that nothing
// is counted.
void Handler::countFailure(const Upstream& upstream) {
  if (!HealthChecks || !HealthChecks->Passive) return;
  const PassiveHealthChecks& p = *HealthChecks->Passive;
  const auto after = std::chrono::nanoseconds(p.FailDuration.Nanoseconds());
  if (after.count() == 0 || !upstream.host) return;
  // The count goes up before the forgetter is started, and a failed count returns here, so a
  // withdrawal is not made without its addition.
  if (orvak::Error err = upstream.host->countFail(1)) {
    p.logger.Error("could not count failure", {String("host", upstream.Dial), ErrorField(err)});
    return;
  }
  // The forgetter belongs to the process, not to this configuration: a
  // failure counts for its whole fail_duration on the shared host, across a
  // reload, and is then forgotten whichever configuration is running.
  async::Clock* clock = healthClock_ ? healthClock_ : &async::SystemClock();
  if (!async::Spawn(forgetFailure(upstream.host, after, clock, p.logger, upstream.Dial),
                    logCrash(p.logger, "passive health check failure forgetter panicked"))) {
    (void)upstream.host->countFail(-1);  // exiting: nothing would forget it
  }
}

void Handler::countResponseFailures(const Upstream& upstream, int status, std::chrono::nanoseconds latency) {
  if (!HealthChecks || !HealthChecks->Passive) return;
  const PassiveHealthChecks& p = *HealthChecks->Passive;
  // The loop does not stop at the first match: with [5, 503], a 503 answer counts twice and a 502
  // once. Latency is judged apart, so a slow bad answer adds one more.
  for (int64_t s : p.UnhealthyStatus) {
    if (statusMatches(status, s)) countFailure(upstream);
  }
  if (p.UnhealthyLatency.Nanoseconds() > 0 && latency.count() >= p.UnhealthyLatency.Nanoseconds()) {
    countFailure(upstream);
  }
}

Task<void> Handler::activeHealthChecker() {
  const auto interval = std::chrono::nanoseconds(HealthChecks->Active->Interval.Nanoseconds());
  // Provision has replaced zero, so it is a negative interval that ends up here; it would leave no
  // pause between sweeps.
  if (interval <= 0ns) {
    HealthChecks->Active->logger.Error("active health checker panicked",
                                       {String("error", "non-positive interval for ticker"),
                                        String("stack", StackTrace())});
    co_return;
  }
  for (;;) {
    // The sweep comes before the sleep, so the first probes leave at startup. They are spawned and
    // not awaited: a slow upstream does not hold up the others, and probes of two sweeps can
    // overlap when the interval is shorter than an exchange.
    doActiveHealthCheckForAllHosts();
    const bool slept = co_await healthClock_->Sleep(interval);
    if (!slept) co_return;
  }
}

void Handler::doActiveHealthCheckForAllHosts() {
  for (const auto& u : Upstreams) spawnHealthTask(probeUpstream(u), "active health checker panicked");
}

Task<void> Handler::probeUpstream(std::shared_ptr<Upstream> upstream) {
  const ActiveHealthChecks& a = *HealthChecks->Active;
  std::shared_ptr<Replacer> repl = NewReplacer();
  // No client request exists here, so a dial address that needs one cannot be resolved. Such an
  // upstream is logged and left out of this sweep, as are a bad address and a port range, without
  // touching its health counters.
  auto dial = repl->ReplaceOrErr(upstream->Dial, true, true);
  if (!dial) {
    a.logger.Error("invalid use of placeholders in dial address for active health checks",
                   {String("address", upstream->Dial), ErrorField(dial.error())});
    co_return;
  }
  auto addr = ParseNetworkAddress(*dial);
  if (!addr) {
    a.logger.Error("bad network address", {String("address", *dial), ErrorField(addr.error())});
    co_return;
  }
  // The port override comes before the range check and collapses a range: 8000-8001 with port 9
  // becomes 9-9, which is one address. Without it the same upstream would be refused below.
  if (upstream->activeHealthCheckPort != 0) {
    if (addr->IsUnixNetwork() || addr->IsFdNetwork()) addr->Network = "tcp";
    addr->StartPort = addr->EndPort = static_cast<unsigned>(upstream->activeHealthCheckPort);
  }
  if (addr->PortRangeSize() > 1) {
    a.logger.Error("multiple addresses (upstream must map to only one address)", {String("address", *dial)});
    co_return;
  }
  const std::string hostAddr =
      addr->IsUnixNetwork() || addr->IsFdNetwork() ? std::string("localhost") : addr->JoinHostPort(0);

  // target only decides where the connection goes. The result is still counted on upstream, even
  // when another address was probed in its place.
  std::shared_ptr<Upstream> target = upstream;
  if (!a.Upstream.empty()) {
    target = std::make_shared<Upstream>();
    target->Dial = a.Upstream;
  } else if (upstream->activeHealthCheckPort != 0) {
    target = std::make_shared<Upstream>();
    target->Dial = hostAddr;
  }
  DialInfo di;
  if (auto d = target->fillDialInfo(*repl)) di = std::move(*d);
  if (orvak::Error err = co_await doActiveHealthCheck(std::move(di), hostAddr, *dial, upstream)) {
    a.logger.Error("active health check failed", {String("address", hostAddr), ErrorField(err)});
  }
}

// Sends one probe and judges it. A failed probe is no error to the caller: it is logged, counted
// through countActiveResult, and an empty error is returned. dialInfo sets where the transport
// connects, while hostAddr is the basis of the URL and the name used in logs and events.
Task<orvak::Error> Handler::doActiveHealthCheck(DialInfo dialInfo, std::string hostAddr, std::string networkAddr,
                                                std::shared_ptr<Upstream> upstream) {
  const ActiveHealthChecks& a = *HealthChecks->Active;
  http::URL url;
  url.scheme = "http";
  url.host = hostAddr;
  std::string host = hostAddr;
  if (auto hp = net::SplitHostPort(hostAddr)) host = hp->host;
  std::string port;
  if (auto hp = net::SplitHostPort(hostAddr)) port = hp->port;
  if (!a.Upstream.empty()) {
    url.host = a.Upstream;
  } else if (a.Port != 0) {
    url.host = net::JoinHostPort(host, std::to_string(a.Port));
  }
  if (auto* o = dynamic_cast<const HealthCheckSchemeOverriderTransport*>(transportModule_.get())) {
    o->OverrideHealthCheckScheme(url, port);
  }
  // URI wins over Path when both are set. Only its path and query are copied, so a scheme or host
  // written in it has no effect.
  if (!a.URI.empty()) {
    url.path = a.uri.path;
    url.raw_path = a.uri.raw_path;
    url.raw_query = a.uri.raw_query;
  } else {
    url.path = a.Path;
  }

  std::shared_ptr<Replacer> repl = NewReplacer();
  // The body is expanded before target_upstream is set further down, so that placeholder comes out
  // empty here, while the headers see its value.
  std::string body = a.Body.empty() ? std::string() : repl->ReplaceAll(a.Body, "");

  http::Request req;
  req.method = a.Method;
  req.url = url;
  req.host = url.host;
  req.SetValue(std::string(kReplacerCtxKey), NewReplacer());
  req.SetValue(std::string(VarsCtxKey), std::make_shared<VarMap>());
  // The transport dials what this says, whatever the URL's host.
  SetDialInfo(req.ctx, std::make_shared<const DialInfo>(std::move(dialInfo)));
  req.SetValue(std::string(OriginalRequestCtxKey), OriginalRequest{req.method, "", url.RequestURI(), url});
  if (!body.empty()) {
    req.content_length = static_cast<int64_t>(body.size());
    req.body = http::StringBody(std::move(body));
  } else {
    req.content_length = 0;
    req.body = http::NoBody();
  }

  repl->Set("http.reverse_proxy.active.target_upstream", networkAddr);
  for (const auto& [rawName, values] : a.Headers) {
    const std::string name = repl->ReplaceAll(rawName, "");
    // Host goes to req.host and not into the header map, and only its first value counts. There an
    // unknown placeholder becomes empty, whereas ReplaceKnown leaves it as written: probe.{nope}
    // turns into "probe." but {nope} in another field stays.
    if (name == "Host") {
      if (!values.empty()) req.host = repl->ReplaceAll(values.front(), "");
      continue;
    }
    for (const std::string& v : values) req.header.Add(name, repl->ReplaceKnown(v, ""));
  }

  // The exchange, redirects and body included, bounded by the timeout.
  auto exchange = [](Handler* h, http::Request* req) -> Task<probeResult> {
    const ActiveHealthChecks& a = *h->HealthChecks->Active;
    probeResult out;
    auto res = co_await h->Transport->RoundTrip(*req);
    while (res && a.FollowRedirects && isRedirect(res->status_code)) {
      const std::string location(res->header.Get("Location"));
      // Without a usable Location the loop ends and the redirect itself is judged, its body still
      // open for the reading below.
      if (location.empty() || !followLocation(req->url, location)) break;
      (void)res->body->Close();
      req->host = req->url.host;
      // A 303 asks for the result to be fetched with GET, so the method changes and the body is
      // dropped; the other redirects keep the method.
      if (res->status_code == 303 && req->method != "HEAD") {
        req->method = "GET";
        req->body = http::NoBody();
        req->content_length = 0;
      }
      res = co_await h->Transport->RoundTrip(*req);
    }
    if (!res) {
      out.sendErr = res.error();
      co_return out;
    }
    out.status = res->status_code;
    // Read what the limit allows, always, so that the connection can be
    // used again; keep it only when it is to be judged.
    const uint64_t limit = a.MaxSize > 0 ? static_cast<uint64_t>(a.MaxSize) : UINT64_MAX;
    uint64_t got = 0;
    std::string buf(16 * 1024, '\0');
    while (got < limit) {
      // The last read is cut to what the limit leaves: with a max_size of 20000, a first read that
      // fills the 16384 bytes is followed by one of at most 3616.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), limit - got));
      auto n = co_await res->body->Read(std::span<char>(buf.data(), want));
      if (!n) {
        // The end of the body is the normal way out. Other errors are kept, and they fail the
        // probe only when a body pattern is set.
        if (!n.error().Is(http::kEOF)) out.readErr = n.error();
        break;
      }
      got += *n;
      if (a.bodyRegexp) out.body.append(buf.data(), *n);
    }
    (void)res->body->Close();
    co_return out;
  };
  // This sleeps on real time and not on healthClock_, so a clock set by a test drives the sweeps
  // but not this limit.
  auto timeout = [](std::chrono::nanoseconds d) -> Task<void> { (void)co_await async::Sleep(d); };
  using namespace boost::asio::experimental::awaitable_operators;
  // The operator runs both and cancels the slower one; index 0 means that the exchange finished
  // first. The exchange gets req by pointer, which works because this frame, and req in it, waits
  // until the race is over.
  auto raced = co_await (exchange(this, &req) || timeout(a.clientTimeout));
  probeResult res;
  if (raced.index() == 0) {
    res = std::move(std::get<0>(raced));
  } else {
    res.sendErr = Errorf("{} {}: timeout awaiting response", req.method, url.RequestURI());
  }

  // A probe cut short by the end of the configuration says nothing of the
  // upstream: the shared counters must not carry it into the next one.
  if (healthTasks_ && healthTasks_->StopRequested()) co_return orvak::Error();

  if (res.sendErr) {
    a.logger.Info("HTTP request failed", {String("host", hostAddr), ErrorField(res.sendErr)});
    countActiveResult(*upstream, hostAddr, false);
    co_return orvak::Error();
  }
  if (a.ExpectStatus > 0 ? !statusMatches(res.status, a.ExpectStatus) : res.status / 100 != 2) {
    a.logger.Info(a.ExpectStatus > 0 ? "unexpected status code" : "status code out of tolerances",
                  {Int("status_code", res.status), String("host", hostAddr)});
    countActiveResult(*upstream, hostAddr, false);
    co_return orvak::Error();
  }
  if (a.bodyRegexp) {
    if (res.readErr) {
      a.logger.Info("failed to read response body", {String("host", hostAddr), ErrorField(res.readErr)});
      countActiveResult(*upstream, hostAddr, false);
      co_return orvak::Error();
    }
    // PartialMatch finds the pattern anywhere in the text unless it is anchored. It sees only what
    // max_size let through: of "hello world" with a limit of 5, world is not found but ^hel is.
    if (!re2::RE2::PartialMatch(res.body, *a.bodyRegexp)) {
      a.logger.Info("response body failed expectations", {String("host", hostAddr)});
      countActiveResult(*upstream, hostAddr, false);
      co_return orvak::Error();
    }
  }
  countActiveResult(*upstream, hostAddr, true);
  co_return orvak::Error();
}

// Keeps the running counts and turns the state over at the thresholds. A pass does not clear
// earlier failures, nor the reverse: with fails at 2, the answers 500, 200, 500 mark the upstream
// down. Only a change of state resets the counts here.
void Handler::countActiveResult(Upstream& upstream, const std::string& hostAddr, bool passed) {
  const ActiveHealthChecks& a = *HealthChecks->Active;
  if (!upstream.host) return;
  Host& host = *upstream.host;
  const EventData data{{"host", json::Value(hostAddr)}};
  if (passed) {
    if (orvak::Error err = host.countHealthPass(1)) {
      a.logger.Error("could not count active health pass", {String("host", upstream.Dial), ErrorField(err)});
      return;
    }
    int32_t down = 1;
    // The exchange from 1 to 0 succeeds for one caller only, so overlapping probes announce a
    // change once. While the upstream is already up it fails, and passes just go on counting.
    if (host.activeHealthPasses() >= a.Passes && upstream.unhealthy.compare_exchange_strong(down, 0)) {
      a.logger.Info("host is up", {String("host", hostAddr)});
      if (events_) events_->Emit(healthCtx_.Lock(), "healthy", data);
      host.resetHealth();
    }
    return;
  }
  if (orvak::Error err = host.countHealthFail(1)) {
    a.logger.Error("could not count active health failure", {String("host", upstream.Dial), ErrorField(err)});
    return;
  }
  int32_t up = 0;
  if (host.activeHealthFails() >= a.Fails && upstream.unhealthy.compare_exchange_strong(up, 1)) {
    if (events_) events_->Emit(healthCtx_.Lock(), "unhealthy", data);
    host.resetHealth();
  }
}

}  // namespace orvak::modules::orvakhttp::reverseproxy
