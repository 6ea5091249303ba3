// Routes: matcher sets that decide whether a route applies and the handler
// modules that run when it does. A route list is provisioned once per
// configuration; serving walks it with small cursor values, so a request
// allocates no chain of wrappers, only the coroutine frames of the handlers
// it runs.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/vars.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp {

struct Route;

// A matcher module (namespace http.matchers). Matchers are shared by every
// request once provisioned, hence const; per-request results go into the
// request's context (variables, replacer).
class RequestMatcherWithError {
 public:
  virtual ~RequestMatcherWithError() = default;
  virtual Result<bool> MatchWithError(const http::Request& r) const = 0;
};

// The older matcher interface: an error is reported by storing it in the
// request variable "matchers.error" and returning false.
class RequestMatcher {
 public:
  virtual ~RequestMatcher() = default;
  virtual bool Match(const http::Request& r) const = 0;
};

// Matchers that must all match (AND), in order.
class MatcherSet {
 public:
  struct Entry {
    std::shared_ptr<const void> keep;  // owns the matcher
    const RequestMatcherWithError* with_error = nullptr;
    const RequestMatcher* matcher = nullptr;
    const std::type_info* type = nullptr;
  };

  // Adds a matcher; a value of neither matcher kind is kept and fails the
  // match with an error.
  template <class T>
  void Add(std::shared_ptr<T> m) {
    Entry e;
    e.with_error = dynamic_cast<const RequestMatcherWithError*>(m.get());
    e.matcher = dynamic_cast<const RequestMatcher*>(m.get());
    e.type = &typeid(*m);
    e.keep = std::move(m);
    matchers_.push_back(std::move(e));
  }

  Result<bool> MatchWithError(const http::Request& r) const;
  // Errors count as no match.
  bool Match(const http::Request& r) const;

  const std::vector<Entry>& matchers() const { return matchers_; }
  bool empty() const { return matchers_.empty(); }
  size_t size() const { return matchers_.size(); }

 private:
  std::vector<Entry> matchers_;
};

// Loaded matcher modules, one map per JSON object of a `match` member.
using LoadedMatcherSets = std::vector<std::map<std::string, std::shared_ptr<Module>>>;

// Sets of which one must match (OR); no set matches every request.
class MatcherSets : public std::vector<MatcherSet> {
 public:
  using std::vector<MatcherSet>::vector;

  // The first error or the first matching set ends the evaluation.
  Result<bool> AnyMatchWithError(const http::Request& r) const;
  // Like AnyMatchWithError, but an error is stored in the request variable
  // "matchers.error" and counts as no match.
  bool AnyMatch(const http::Request& r) const;
  // Appends one set per loaded map.
  orvak::Error FromInterface(const LoadedMatcherSets& loaded);
  std::string String() const;
};

// The JSON form of matcher sets: objects of matcher name to configuration.
using RawMatcherSets = std::vector<json::ModuleMap>;

// Route instrumentation of the HTTP app's metrics: wraps a matching route's
// chain, labelled with the route's handler name.
class RouteMetrics {
 public:
  virtual ~RouteMetrics() = default;
  virtual Task<orvak::Error> ServeRoute(std::string_view handler_name, http::ResponseWriter& w, http::Request& r,
                                        Handler& chain) const = 0;
};

// The route-group names a request has entered, shared by every route list
// it passes through.
struct RouteGroups {
  std::vector<std::string> names;
  bool Contains(std::string_view g) const;
  void Add(std::string g) { names.push_back(std::move(g)); }
};

// The server that received a request, as route chains and handlers see it;
// stored in the request context under ServerCtxKey as a
// `const RequestServer*` by the server, which outlives its requests.
class RequestServer {
 public:
  virtual ~RequestServer() = default;
  // The provisioned named route, or null.
  virtual const Route* NamedRoute(std::string_view name) const = 0;
  // Serves a request made inside the server (a template's sub-request)
  // through all of its routes, as if a client had sent it.
  virtual Task<orvak::Error> ServeVirtual(http::ResponseWriter& w, http::Request& r) const {
    (void)w;
    (void)r;
    co_return Errorf("server cannot serve virtual requests");
  }
  // Writes the trace log entry of a handler about to run.
  virtual void LogHandlerTrace(const http::Request& r, const MiddlewareHandler& h) const {
    (void)r;
    (void)h;
  }
};

// The request's server, or null.
const RequestServer* ServerOf(const http::Request& r);

struct Route {
  // Configuration.
  std::string group;
  RawMatcherSets match;
  std::vector<json::RawMessage> handle;
  bool terminal = false;
  static const json::Record<Route>& JsonFields();

  // Filled by provisioning; loading empties `match` and `handle`.
  orvakhttp::MatcherSets MatcherSets;
  std::vector<std::shared_ptr<MiddlewareHandler>> Handlers;

  orvak::Error Provision(Context& ctx, std::shared_ptr<const RouteMetrics> metrics);
  orvak::Error ProvisionMatchers(Context& ctx);
  orvak::Error ProvisionHandlers(Context& ctx, std::shared_ptr<const RouteMetrics> metrics);

  // This route alone in front of `next` (which must outlive the result).
  std::shared_ptr<Handler> Compile(Handler& next) const;

  bool Empty() const;
  std::string String() const;

  // The module name of the first handler; empty without handlers.
  const std::string& HandlerName() const { return handler_name_; }
  const std::shared_ptr<const RouteMetrics>& Metrics() const { return metrics_; }

 private:
  std::shared_ptr<const RouteMetrics> metrics_;
  std::string handler_name_;
};

class RouteList : public std::vector<Route> {
 public:
  using std::vector<Route>::vector;

  // Every route's matchers, then every route's handlers, without metrics.
  orvak::Error Provision(Context& ctx);
  orvak::Error ProvisionMatchers(Context& ctx);
  orvak::Error ProvisionHandlers(Context& ctx, std::shared_ptr<const RouteMetrics> metrics);

  // A handler over a copy of the routes, in front of `next`. The first form
  // needs `next` to outlive the result; the second keeps it.
  std::shared_ptr<Handler> Compile(Handler& next) const;
  std::shared_ptr<Handler> Compile(std::shared_ptr<Handler> next) const;

  orvak::Error UnmarshalJSON(std::string_view raw);
  void MarshalJSON(json::Writer& w) const;
};

// Routes in front of `next`, without copying either: for chains that live
// only as long as one request (subroutes, invoked routes), kept on the
// caller's coroutine frame.
class RouteChain final : public Handler {
 public:
  RouteChain(std::span<const Route> routes, Handler& next) : routes_(routes), next_(&next) {}
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::span<const Route> routes_;
  Handler* next_;
};

// The type of a value written as a source-like literal for error texts.
std::string TypeLiteral(const std::type_info& type);

}  // namespace orvak::modules::orvakhttp
