/*
 * Runs lists of routes against a request. Routes are matched in turn, and one that applies runs
 * its handlers as a chain: each handler is given the position after it, and the chain's end leads
 * to the following routes or, for a terminal route, to a fixed end handler. RouteChain uses
 * ServeRoutes, which makes these positions in coroutine frames for each request, while Compile
 * returns a CompiledRoutes that makes them once. Later routes are matched when the chain reaches
 * them, so they see what earlier handlers changed. Provisioning has to come before Compile, which
 * copies the routes as they are.
 */
#include "modules/orvakhttp/routes.h"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>
#include <utility>

#include "platform/base/quote.h"

namespace orvak::modules::orvakhttp {

namespace {

// The position after handler `index` of a matching route: runs that
// handler with a cursor to the one after it, or, past the last handler,
// the route's chain end.
class HandlerCursor final : public Handler {
 public:
  HandlerCursor(const Route* route, size_t index, Handler* end, const RequestServer* server)
      : route_(route), index_(index), end_(end), server_(server) {}
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  const Route* route_;
  size_t index_;
  Handler* end_;
  const RequestServer* server_;
};

// The coroutine frame of one handler call holds the cursor its handler is
// given as next, so the cursor lives exactly as long as the call.
Task<orvak::Error> RunHandler(const Route* route, size_t index, Handler* end, const RequestServer* server,
                              http::ResponseWriter& w, http::Request& r) {
  HandlerCursor next(route, index + 1, end, server);
  MiddlewareHandler& h = *route->Handlers[index];
  if (server) server->LogHandlerTrace(r, h);
  // Awaited here rather than returned, because `next` lives in this frame and must outlast the
  // handler's task.
  co_return co_await h.ServeHTTP(w, r, next);
}

// With two handlers, cursors 0 and 1 each run one, and cursor 2 is past the last and calls the
// end. RunHandler takes the fields by value, so its frame does not depend on this cursor.
Task<orvak::Error> HandlerCursor::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (index_ >= route_->Handlers.size()) return end_->ServeHTTP(w, r);
  return RunHandler(route_, index_, end_, server_, w, r);
}

Task<orvak::Error> ServeRoutes(std::span<const Route> routes, size_t index, Handler* next, http::ResponseWriter& w,
                               http::Request& r);

// The routes from `index` on, then next.
class RouteCursor final : public Handler {
 public:
  RouteCursor(std::span<const Route> routes, size_t index, Handler* next)
      : routes_(routes), index_(index), next_(next) {}
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    return ServeRoutes(routes_, index_, next_, w, r);
  }

 private:
  std::span<const Route> routes_;
  size_t index_;
  Handler* next_;
};

RouteGroups& GroupsOf(http::Request& r) {
  if (const auto* g = r.ctx.Get<std::shared_ptr<RouteGroups>>(RouteGroupCtxKey); g && *g) return **g;
  // Requests from the server always carry the set; one made elsewhere gets
  // it here, so that groups still hold within the request.
  auto groups = std::make_shared<RouteGroups>();
  // The context's copy of the pointer keeps the set alive once this function has returned a
  // reference to it.
  r.SetValue(std::string(RouteGroupCtxKey), groups);
  return *groups;
}

// Takes the place of the list's next for a terminal route. An error that is stored but empty
// counts as none.
Handler* TerminalEnd(const http::Request& r) {
  const auto* err = r.ctx.Get<orvak::Error>(ErrorCtxKey);
  return err && *err ? &errorStatusHandler() : &unhandledHandler();
}

Task<orvak::Error> ServeRoutes(std::span<const Route> routes, size_t index, Handler* next, http::ResponseWriter& w,
                               http::Request& r) {
  // Routes that do not apply are skipped in this loop rather than through
  // a frame each.
  for (; index < routes.size(); ++index) {
    const Route& route = routes[index];
    Result<bool> matched = route.MatcherSets.AnyMatchWithError(r);
    if (!matched) co_return matched.error();
    if (!*matched) continue;
    // The group is claimed after the match, so a route that does not apply leaves it open. If two
    // routes of group `g` match, the first adds `g` and the second is skipped, even when it is
    // reached later through `rest`.
    if (!route.group.empty()) {
      RouteGroups& groups = GroupsOf(r);
      if (groups.Contains(route.group)) continue;
      groups.Add(route.group);
    }
    RouteCursor rest(routes, index + 1, next);
    // After the last route the chain goes straight to next; before that, it goes on with the
    // remaining routes.
    Handler* end = next;
    if (route.terminal) {
      end = TerminalEnd(r);
    } else if (index + 1 < routes.size()) {
      end = &rest;
    }
    const RequestServer* server = ServerOf(r);
    // ServeRoute is given the chain from position 0, so its call takes in the route's handlers and
    // whatever the chain's end leads to.
    if (const auto& metrics = route.Metrics()) {
      HandlerCursor chain(&route, 0, end, server);
      co_return co_await metrics->ServeRoute(route.HandlerName(), w, r, chain);
    }
    // Has to come before Handlers[0] is read. A route without handlers still claims its group and,
    // if terminal, still ends the list.
    if (route.Handlers.empty()) co_return co_await end->ServeHTTP(w, r);
    // The first handler runs from this frame (a route often has one).
    HandlerCursor after_first(&route, 1, end, server);
    MiddlewareHandler& first = *route.Handlers[0];
    if (server) server->LogHandlerTrace(r, first);
    co_return co_await first.ServeHTTP(w, r, after_first);
  }
  co_return co_await next->ServeHTTP(w, r);
}

// CompiledRoutes::Serve is not a coroutine but has to return a task, so this wraps its error in
// one.
Task<orvak::Error> Failed(orvak::Error err) { co_return err; }

// A compiled route list: its own copy of the routes in front of next. The
// positions its chains pass on as `next` (the rest of a route's handlers,
// the routes after one) are made once, here, so that a request goes from
// route to handler to handler without a coroutine frame of the list's own.
class CompiledRoutes final : public Handler {
 public:
  // Three routes get four rests, the last of which finds no route and calls next; a route with two
  // handlers gets three steps, the last of which goes to the route's end. The extra step lets
  // RunStep use `index + 1` unchecked. Counts come from routes_, as the parameter has been moved
  // from.
  CompiledRoutes(std::vector<Route> routes, Handler* next, std::shared_ptr<Handler> keep)
      : routes_(std::move(routes)), next_(next), keep_(std::move(keep)) {
    rests_.reserve(routes_.size() + 1);
    steps_.resize(routes_.size());
    for (size_t i = 0; i <= routes_.size(); ++i) rests_.emplace_back(this, i);
    for (size_t i = 0; i < routes_.size(); ++i) {
      steps_[i].reserve(routes_[i].Handlers.size() + 1);
      for (size_t j = 0; j <= routes_[i].Handlers.size(); ++j) steps_[i].emplace_back(this, i, j);
    }
  }
  // Rests and steps point back at this object, so those of a copy would run the original's routes.
  CompiledRoutes(const CompiledRoutes&) = delete;
  CompiledRoutes& operator=(const CompiledRoutes&) = delete;

  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override { return Serve(0, w, r); }

 private:
  // The routes from `index` on, then next.
  class Rest final : public Handler {
   public:
    Rest(const CompiledRoutes* owner, size_t index) : owner_(owner), index_(index) {}
    Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      return owner_->Serve(index_, w, r);
    }

   private:
    const CompiledRoutes* owner_;
    size_t index_;
  };
  // Handler `index` of route `route` on, then the route's end.
  class Step final : public Handler {
   public:
    Step(const CompiledRoutes* owner, size_t route, size_t index) : owner_(owner), route_(route), index_(index) {}
    Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
      return owner_->RunStep(route_, index_, w, r);
    }

   private:
    const CompiledRoutes* owner_;
    size_t route_;
    size_t index_;
  };

  // Returns the task of the chosen step without awaiting it, as the positions belong to the list
  // and not to a frame. The list itself is not written to while serving; what differs between
  // requests is kept in `r`.
  Task<orvak::Error> Serve(size_t index, http::ResponseWriter& w, http::Request& r) const {
    for (; index < routes_.size(); ++index) {
      const Route& route = routes_[index];
      Result<bool> matched = route.MatcherSets.AnyMatchWithError(r);
      if (!matched) return Failed(matched.error());
      if (!*matched) continue;
      if (!route.group.empty()) {
        RouteGroups& groups = GroupsOf(r);
        if (groups.Contains(route.group)) continue;
        groups.Add(route.group);
      }
      Step& chain = steps_[index][0];
      if (const auto& metrics = route.Metrics()) return metrics->ServeRoute(route.HandlerName(), w, r, chain);
      return RunStep(index, 0, w, r);
    }
    return next_->ServeHTTP(w, r);
  }

  Task<orvak::Error> RunStep(size_t route_index, size_t index, http::ResponseWriter& w, http::Request& r) const {
    const Route& route = routes_[route_index];
    if (index >= route.Handlers.size()) {
      Handler* end = next_;
      // Decided when the chain gets this far, so an error that the route's handlers stored in the
      // request counts.
      if (route.terminal) {
        end = TerminalEnd(r);
      } else if (route_index + 1 < routes_.size()) {
        end = &rests_[route_index + 1];
      }
      return end->ServeHTTP(w, r);
    }
    MiddlewareHandler& h = *route.Handlers[index];
    if (const RequestServer* server = ServerOf(r)) server->LogHandlerTrace(r, h);
    return h.ServeHTTP(w, r, steps_[route_index][index + 1]);
  }

  std::vector<Route> routes_;
  // Borrowed; when keep_ is null, the caller of Compile has to keep it alive.
  Handler* next_;
  std::shared_ptr<Handler> keep_;
  // Handlers take their next by non-const reference.
  mutable std::vector<Rest> rests_;
  mutable std::vector<std::vector<Step>> steps_;
};

std::string Literal(const MatcherSet::Entry& e) { return e.type ? TypeLiteral(*e.type) : "<nil>"; }

}  // namespace

std::string TypeLiteral(const std::type_info& type) {
  int status = 0;
  char* d = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && d ? d : type.name();
  // The demangler allocates its result with malloc, and `name` holds a copy by now. After a
  // failure this frees null, which does nothing.
  std::free(d);
  // The longer prefix is tried first and at most one is removed: `orvak::modules::orvakhttp::X`
  // becomes `orvakhttp::X`. The other order would leave `modules::orvakhttp::X`.
  for (std::string_view prefix : {"orvak::modules::", "orvak::"}) {
    if (name.starts_with(prefix)) {
      name.erase(0, prefix.size());
      break;
    }
  }
  return name;
}

const RequestServer* ServerOf(const http::Request& r) {
  const auto* s = r.ctx.Get<const RequestServer*>(ServerCtxKey);
  return s ? *s : nullptr;
}

bool RouteGroups::Contains(std::string_view g) const {
  for (const std::string& n : names) {
    if (n == g) return true;
  }
  return false;
}

// Entries are joined by "and", so an empty set matches. The form that can report an error is
// preferred where an entry has it, and the first mismatch or error ends the walk.
Result<bool> MatcherSet::MatchWithError(const http::Request& r) const {
  for (const Entry& e : matchers_) {
    if (e.with_error) {
      Result<bool> m = e.with_error->MatchWithError(r);
      if (!m || !*m) return m;
      continue;
    }
    if (e.matcher) {
      if (e.matcher->Match(r)) continue;
      // A plain matcher answers yes or no, so its no may hide a failure; this variable, which
      // MatcherSets::AnyMatch fills, tells the two apart.
      ReplacerValue stored = GetVar(r.ctx, "matchers.error");
      if (const orvak::Error* err = stored.Get<orvak::Error>(); err && *err) {
        orvak::Error out = *err;
        // Cleared so that a plain mismatch later in the request is not taken for this failure.
        SetVar(r.ctx, "matchers.error", ReplacerValue());
        return Fail(std::move(out));
      }
      return false;
    }
    return Fail(Errorf("matcher is not a RequestMatcher or RequestMatcherWithError: {}", Literal(e)));
  }
  return true;
}

// An error counts as no match here and is dropped.
bool MatcherSet::Match(const http::Request& r) const {
  for (const Entry& e : matchers_) {
    if (e.with_error) {
      Result<bool> m = e.with_error->MatchWithError(r);
      if (!m || !*m) return false;
    } else if (e.matcher) {
      if (!e.matcher->Match(r)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// Sets are alternatives, tried in order. An error ends the search as a match does, so a later set
// that would match is not tried.
Result<bool> MatcherSets::AnyMatchWithError(const http::Request& r) const {
  for (const MatcherSet& set : *this) {
    Result<bool> m = set.MatchWithError(r);
    if (!m || *m) return m;
  }
  // True for a list without sets, which makes such a route apply to every request; false when
  // there were sets and none matched.
  return empty();
}

bool MatcherSets::AnyMatch(const http::Request& r) const {
  Result<bool> m = AnyMatchWithError(r);
  if (!m) {
    SetVar(r.ctx, "matchers.error", m.error());
    return false;
  }
  return *m;
}

// Appends, so a second call adds to the sets of the first, and a failure leaves the sets finished
// before it in place.
orvak::Error MatcherSets::FromInterface(const LoadedMatcherSets& loaded) {
  for (const auto& mods : loaded) {
    MatcherSet set;
    for (const auto& [name, mod] : mods) {
      const bool ok =
          dynamic_cast<const RequestMatcherWithError*>(mod.get()) || dynamic_cast<const RequestMatcher*>(mod.get());
      if (!ok) {
        // A null module fails both casts, and typeid on it would throw, hence the test before it.
        return Errorf("decoded module is not a RequestMatcher or RequestMatcherWithError: {}",
                      mod ? TypeLiteral(typeid(*mod)) : std::string("<nil>"));
      }
      set.Add(mod);
    }
    push_back(std::move(set));
  }
  return {};
}

std::string MatcherSets::String() const {
  std::string s = "[";
  for (const MatcherSet& set : *this) {
    for (const auto& e : set.matchers()) s += " " + Literal(e);
  }
  return s + "]";
}

const json::Record<Route>& Route::JsonFields() {
  static const json::Record<Route> r{
      json::Field("group", &Route::group, json::kOmitEmpty),
      json::Field("match", &Route::match, json::kOmitEmpty, "namespace=http.matchers"),
      json::Field("handle", &Route::handle, json::kOmitEmpty, "namespace=http.handlers inline_key=handler"),
      json::Field("terminal", &Route::terminal, json::kOmitEmpty),
  };
  return r;
}

orvak::Error Route::Provision(Context& ctx, std::shared_ptr<const RouteMetrics> metrics) {
  if (orvak::Error err = ProvisionMatchers(ctx)) return err;
  return ProvisionHandlers(ctx, std::move(metrics));
}

orvak::Error Route::ProvisionMatchers(Context& ctx) {
  auto loaded = ctx.LoadModule(*this, &Route::match);
  if (!loaded) return Wrapf(loaded.error(), "loading matcher modules: {}", loaded.error());
  return MatcherSets.FromInterface(*loaded);
}

orvak::Error Route::ProvisionHandlers(Context& ctx, std::shared_ptr<const RouteMetrics> metrics) {
  auto loaded = ctx.LoadModuleAs<MiddlewareHandler>(*this, &Route::handle);
  if (!loaded) return Wrapf(loaded.error(), "loading handler modules: {}", loaded.error());
  // Has to precede the loop, which moves the loaded pointers out and fills Handlers. A route that
  // already has handlers keeps its name as it was.
  if (Handlers.empty() && !loaded->empty()) handler_name_ = GetModuleName(loaded->front());
  for (std::shared_ptr<MiddlewareHandler>& h : *loaded) Handlers.push_back(std::move(h));
  metrics_ = std::move(metrics);
  return {};
}

// `next` is borrowed and must outlive the result. The copied route shares its handler objects with
// this one.
std::shared_ptr<Handler> Route::Compile(Handler& next) const {
  return std::make_shared<CompiledRoutes>(std::vector<Route>{*this}, &next, nullptr);
}

// Looks at the raw configuration and at the loaded modules, so a route whose matchers or handlers
// were added in code is not empty either.
bool Route::Empty() const {
  return match.empty() && MatcherSets.empty() && handle.empty() && Handlers.empty() && group.empty() && !terminal;
}

std::string Route::String() const {
  std::string sets = "[";
  for (size_t i = 0; i < match.size(); ++i) {
    if (i > 0) sets += " ";
    sets += "map[";
    bool first = true;
    for (const auto& [name, raw] : match[i]) {
      if (!first) sets += " ";
      first = false;
      sets += name + ":" + raw.bytes;
    }
    sets += "]";
  }
  sets += "]";
  std::string handlers = "[";
  for (const json::RawMessage& h : handle) handlers += " " + h.bytes;
  handlers += "]";
  return fmt::format("{{Group:{} MatcherSetsRaw:{} HandlersRaw:{} Terminal:{}}}", QuoteText(group), sets, handlers,
                     terminal);
}

// Matchers of the whole list come first, so a bad matcher in the last route is reported before any
// handler is loaded.
orvak::Error RouteList::Provision(Context& ctx) {
  if (orvak::Error err = ProvisionMatchers(ctx)) return err;
  return ProvisionHandlers(ctx, nullptr);
}

orvak::Error RouteList::ProvisionMatchers(Context& ctx) {
  for (size_t i = 0; i < size(); ++i) {
    if (orvak::Error err = (*this)[i].ProvisionMatchers(ctx)) return Wrapf(err, "route {}: {}", i, err);
  }
  return {};
}

orvak::Error RouteList::ProvisionHandlers(Context& ctx, std::shared_ptr<const RouteMetrics> metrics) {
  for (size_t i = 0; i < size(); ++i) {
    // The pointer is copied for each route; moving it would leave the second route without
    // metrics.
    if (orvak::Error err = (*this)[i].ProvisionHandlers(ctx, metrics)) return Wrapf(err, "route {}: {}", i, err);
  }
  return {};
}

std::shared_ptr<Handler> RouteList::Compile(Handler& next) const {
  return std::make_shared<CompiledRoutes>(std::vector<Route>(begin(), end()), &next, nullptr);
}

std::shared_ptr<Handler> RouteList::Compile(std::shared_ptr<Handler> next) const {
  // Taken before the call below, because a moved-from pointer is null and function arguments have
  // no fixed order of evaluation.
  Handler* n = next.get();
  return std::make_shared<CompiledRoutes>(std::vector<Route>(begin(), end()), n, std::move(next));
}

// The cast selects the decoding of a plain vector of routes instead of this type's own.
orvak::Error RouteList::UnmarshalJSON(std::string_view raw) {
  return json::Unmarshal(raw, static_cast<std::vector<Route>&>(*this));
}

void RouteList::MarshalJSON(json::Writer& w) const { json::Encode(w, static_cast<const std::vector<Route>&>(*this)); }

// ServeRoutes gets a span and not a copy, so the routes have to outlive the task.
Task<orvak::Error> RouteChain::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  return ServeRoutes(routes_, 0, next_, w, r);
}

}  // namespace orvak::modules::orvakhttp
