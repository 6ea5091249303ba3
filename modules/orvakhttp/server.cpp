// The request pipeline of a server: the headers every answer carries, the
// request's replacer and context values, the protocol checks, the primary
// routes, and the turning of a handler error into error routes, log
// entries and a status.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "core/context.h"
#include "core/log_encoder.h"
#include "core/logger.h"
#include "core/replacer.h"
#include "modules/orvakhttp/accesslog.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/client_ip.h"
#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/pathstats.h"
#include "modules/orvakhttp/replacer.h"
#include "modules/orvakhttp/responsewriter.h"
#include "modules/orvakhttp/routes.h"
#include "modules/orvakhttp/vars.h"
#include "modules/orvaktls/policies.h"
#include "modules/orvaktls/tls.h"
#include "platform/base/recycling_allocator.h"
#include "platform/base/strings.h"
#include "platform/http/body.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"
#include "platform/net/addr.h"

namespace orvak::modules::orvakhttp {

namespace {

constexpr size_t kMaxMethodLength = 32;

// Counts the request body bytes the handlers read.
class lengthReader final : public http::Body {
 public:
  lengthReader(std::shared_ptr<http::Body> source, std::shared_ptr<ByteCounter> length)
      : Source(std::move(source)), Length(std::move(length)) {}
  Task<Result<size_t>> Read(std::span<char> buf) override {
    Result<size_t> n = co_await Source->Read(buf);
    if (n) Length->fetch_add(static_cast<int64_t>(*n), std::memory_order_relaxed);
    co_return n;
  }
  orvak::Error Close() override { return Source->Close(); }

  std::shared_ptr<http::Body> Source;
  std::shared_ptr<ByteCounter> Length;
};

// The text form of http.response.duration.
class DurationText final : public Stringer {
 public:
  explicit DurationText(std::chrono::nanoseconds d) : d_(d) {}
  std::string String() const override { return FormatDurationString(d_); }

 private:
  std::chrono::nanoseconds d_;
};

// Writes one entry through every logger that takes it at `level`; the
// fields are built once, at the first such logger.
void WriteEach(const std::vector<Logger>& loggers, Level level, std::string_view msg,
               const std::function<std::vector<LogField>()>& build) {
  std::optional<std::vector<LogField>> fields;
  for (const Logger& lg : loggers) {
    CheckedEntry ce = lg.Check(level, msg);
    if (ce.empty()) continue;
    if (!fields) fields = build();
    ce.Write(*fields);
  }
}

}  // namespace

Task<orvak::Error> Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // One clock reading for the request's start_time and its logged duration.
  const Time now = Now();
  const auto start = now.mono ? *now.mono : std::chrono::steady_clock::now();
  if (enable_full_duplex && r.proto_major == 1) {
    if (orvak::Error err = w.EnableFullDuplex()) logger.Warn("failed to enable full duplex", {ErrorField(err)});
  }
  // A fresh response has no fields yet: append without the name lookup.
  if (http::Header& h = w.Header(); h.Empty()) {
    static const std::string kName = "Server", kValue = "Orvak";
    h.AddCanonical(kName, kValue);
  } else {
    h.Set("Server", "Orvak");
  }
  if (r.proto_major < 3) {
    if (http::Http3Server* h3 = h3ptr_.load(std::memory_order_acquire)) {
      if (orvak::Error err = h3->SetQUICHeaders(w.Header())) {
        logger.Error("setting HTTP/3 Alt-Svc header", {ErrorField(err)});
      }
    }
  }

  r.ctx.SetStatic(ResponseWriterCtxKey, &w);
  std::shared_ptr<Replacer> repl = NewRequestReplacer();
  PrepareRequest(r, repl, &w, now);
  const bool shouldLogCredentials = logs && logs->should_log_credentials;
  const bool logged_request = shouldLogRequest(r);
  // The request as received, for access and error entries; encoded only
  // when one is written.
  // Copying a request costs as much as the rest of a small request: only
  // access-logged requests keep one; error entries use the request as
  // restored for error handling.
  std::shared_ptr<const http::Request> logged;
  if (logged_request) logged = std::make_shared<const http::Request>(r);
  std::unique_ptr<responseRecorder> rec;
  std::shared_ptr<ByteCounter> bytes_read;
  std::chrono::nanoseconds duration{0};
  if (logged_request) {
    rec = std::make_unique<responseRecorder>(w, nullptr, nullptr);
    if (r.body && r.body != http::NoBody()) {
      bytes_read = std::make_shared<ByteCounter>(0);
      r.body = std::make_shared<lengthReader>(std::move(r.body), bytes_read);
      rec->setReadSize(bytes_read);
    }
  }
  // Written on every way out; an explicit call rather than a scope guard, so
  // that nothing runs from a coroutine frame that is destroyed unfinished.
  auto log_request = [&] {
    if (logged_request) {
      logRequest(*accessLogger, r, logged.get(), *rec, duration, *repl, bytes_read.get(), shouldLogCredentials);
    }
  };
  http::ResponseWriter& out = rec ? static_cast<http::ResponseWriter&>(*rec) : w;
  // ACME challenges are answered before any route, whatever the routes do.
  // Only a GET under /.well-known/ can be one: other requests skip the call
  // (and its coroutine frame).
  bool challenge = false;
  if (tlsApp && r.method == "GET" && r.url.path.starts_with("/.well-known/")) {
    challenge = co_await tlsApp->HandleHTTPChallenge(out, r);
  }
  if (challenge) {
    if (logged_request) duration = std::chrono::steady_clock::now() - start;
    log_request();
    co_return orvak::Error();
  }
  orvak::Error err = co_await serveHTTP(out, r);
  // Error handling is not part of the logged duration; only log entries
  // use it.
  if (logged_request || err) duration = std::chrono::steady_clock::now() - start;
  // An aborted response goes to the engine as it is: there is no answer to
  // give any more.
  if (err.Is(http::kAbortHandler)) {
    log_request();
    co_return err;
  }
  if (err) {
    const http::Request* shown = logged ? logged.get() : &r;
    co_await HandleError(out, r, err, shown, duration);
  }
  log_request();
  co_return orvak::Error();
}

void Server::logTrace(const MiddlewareHandler& h) const {
  if (!logs || !logs->trace || !traceLogger) return;
  const auto* mod = dynamic_cast<const Module*>(&h);
  const ModuleID id = mod ? mod->OrvakModule().ID : ModuleID();
  const std::string name = id.Name();
  CheckedEntry ce = traceLogger->Check(Level::kDebug, name);
  if (ce.empty()) return;
  // The module as configured.
  Result<std::string> config = mod ? ModuleConfigJSON(*mod) : Result<std::string>(std::string("{}"));
  ce.Write({RawJSON("module", config ? std::move(*config) : std::string("{}"))});
}

bool Server::shouldLogRequest(const http::Request& r) const {
  if (!accessLogger || !logs) return false;
  const std::string host = HostWithoutPort(r.host);
  // A host the logger names map names is logged even when a skip entry
  // matches it too.
  for (const auto& [key, names] : logs->logger_names) {
    if (MatchWildcard(host, key)) return true;
  }
  for (const std::string& skip : logs->skip_hosts) {
    if (MatchWildcard(host, skip)) return false;
  }
  return !logs->skip_unmapped_hosts;
}

void Server::logRequest(const Logger& accessLogger, const http::Request& r, const http::Request* logged,
                        ResponseRecorder& wrec, std::chrono::nanoseconds duration, Replacer& repl,
                        const std::atomic<int64_t>* bodyReader, bool shouldLogCredentials) const {
  const ReplacerValue skip = GetVar(r.ctx, "log_skip");
  if (const bool* b = skip.Get<bool>(); b && *b) return;

  const int status = wrec.Status();
  const int64_t size = wrec.Size();
  repl.Set("http.response.status", status);
  repl.Set("http.response.size", size);
  repl.Set("http.response.duration", std::shared_ptr<const Stringer>(std::make_shared<DurationText>(duration)));
  repl.Set("http.response.duration_ms", std::chrono::duration<double>(duration).count() * 1000);

  const std::vector<Logger> loggers = logs ? logs->wrapLogger(accessLogger, r) : std::vector<Logger>{accessLogger};
  const ReplacerValue unhandled = GetVar(r.ctx, "unhandled");
  const bool* nop = unhandled.Get<bool>();
  const std::string_view msg = nop && *nop ? "NOP" : "handled request";
  const Level level = status < 500 ? Level::kInfo : Level::kError;
  WriteEach(loggers, level, msg, [&] {
    std::vector<LogField> fields;
    if (logged) fields.push_back(LoggableHTTPRequest{logged, shouldLogCredentials}.MarshalLogObject("request"));
    fields.push_back(Int("bytes_read", bodyReader ? bodyReader->load(std::memory_order_relaxed) : 0));
    fields.push_back(String("user_id", repl.GetString("http.auth.user.id").first));
    fields.push_back(DurationField("duration", duration));
    fields.push_back(Int("size", size));
    fields.push_back(Int("status", status));
    fields.push_back(LoggableHTTPHeader{&wrec.Header(), shouldLogCredentials}.MarshalLogObject("resp_headers"));
    if (const ExtraLogFields* extra = ExtraLogFieldsOf(r)) {
      fields.insert(fields.end(), extra->fields().begin(), extra->fields().end());
    }
    return fields;
  });
}

namespace {
Task<orvak::Error> Failed(orvak::Error err) { co_return err; }
}  // namespace

// Not a coroutine itself: the common path hands the chain's own task back
// without a frame of its own.
Task<orvak::Error> Server::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.method.size() > kMaxMethodLength) {
    if (shouldLogRequest(r)) {
      accessLogger->Debug("rejecting request with long method",
                          {String("method_trunc", r.method.substr(0, kMaxMethodLength)),
                           String("remote_addr", r.remote_addr)});
    }
    return Failed(HandlerError(orvak::Error(), 405));
  }
  if (r.proto_major == 1 && r.proto_minor == 1 && r.host.empty()) {
    return Failed(HandlerError(orvak::Error::New("rfc9112 forbids empty Host"), 400));
  }
  return enforcementHandler(w, r, *primaryHandlerChain);
}

namespace {

Task<orvak::Error> misdirected(std::string server_name, std::string host) {
  co_return StatusError(
      421, Errorf("strict host matching: TLS ServerName ({}) and HTTP Host ({}) values differ", server_name, host));
}

}  // namespace

Task<orvak::Error> Server::enforcementHandler(http::ResponseWriter& w, http::Request& r, Handler& next) {
  if (strict_sni_host.value_or(false) && r.tls) {
    const std::optional<std::string_view> split = net::SplitHostView(r.host);
    const std::string_view host = split ? *split : std::string_view(r.host);
    if (!EqualFoldASCII(r.tls->server_name, host)) {
      r.close = true;
      return misdirected(r.tls->server_name, std::string(host));
    }
  }
  return next.ServeHTTP(w, r);
}

namespace {

// What every request gets from the server; the context holds aliasing
// pointers into it. A finished one is reset and kept for the next request
// on the thread that let it go, its maps' room with it.
struct RequestState {
  VarMap vars;
  RouteGroups groups;
  ExtraLogFields extra;
  PathStats paths;
  OriginalRequest original{.deferred = true};
  // The request ID (the variable `uuid`) stays an object of its own: the
  // variables are part of this state, and one pointing into it would keep
  // it alive for ever.

  // Back to what a new one holds.
  void Reset() {
    vars.clear();
    groups.names.clear();
    extra.Clear();
    paths.Clear();
    if (!original.deferred) {
      original = OriginalRequest();
      original.deferred = true;
    }
  }
};

// The finished states a thread keeps: enough for the requests one worker
// has in flight at a time; past it they are freed.
constexpr size_t kKeptRequestStates = 256;

struct KeptRequestStates {
  std::vector<std::unique_ptr<RequestState>> states;
  ~KeptRequestStates();
};
// Set once the thread's list is gone (its exit): later states are freed.
thread_local bool keptRequestStatesGone = false;
thread_local KeptRequestStates keptRequestStates;

KeptRequestStates::~KeptRequestStates() { keptRequestStatesGone = true; }

struct RequestStateRecycler {
  void operator()(RequestState* s) const {
    if (keptRequestStatesGone || keptRequestStates.states.size() >= kKeptRequestStates) {
      delete s;
      return;
    }
    s->Reset();
    keptRequestStates.states.emplace_back(s);
  }
};

std::shared_ptr<RequestState> NewRequestState() {
  std::unique_ptr<RequestState> s;
  if (!keptRequestStatesGone && !keptRequestStates.states.empty()) {
    s = std::move(keptRequestStates.states.back());
    keptRequestStates.states.pop_back();
  } else {
    s = std::make_unique<RequestState>();
  }
  return std::shared_ptr<RequestState>(s.release(), RequestStateRecycler{}, RecyclingAllocator<RequestState>());
}

}  // namespace

void Server::PrepareRequest(http::Request& r, std::shared_ptr<Replacer> repl, http::ResponseWriter* w,
                            const Time& start) {
  std::shared_ptr<RequestState> state = NewRequestState();
  Replacer& replacer = *repl;
  r.ctx.SetStatic(kReplacerCtxKey, std::move(repl));
  r.ctx.SetStatic(ServerCtxKey, static_cast<const RequestServer*>(this));
  auto [trusted_proxy, client_ip] = determineTrustedProxy(r, this);
  VarMap& vars = state->vars;
  vars.append_new("trusted_proxy", trusted_proxy);
  vars.append_new("client_ip", std::move(client_ip));
  addHTTPVarsToFreshRequest(replacer, r, w, vars, start);
  r.ctx.SetStatic(VarsCtxKey, std::shared_ptr<VarMap>(state, &vars));
  r.ctx.SetStatic(RouteGroupCtxKey, std::shared_ptr<RouteGroups>(state, &state->groups));
  r.ctx.SetStaticBorrowed(OriginalRequestCtxKey, &state->original, state);
  r.ctx.SetStatic(PathStatsCtxKey, std::shared_ptr<PathStats>(state, &state->paths));
  ExtraLogFields* extra = &state->extra;
  r.ctx.SetStatic(ExtraLogFieldsCtxKey, std::shared_ptr<ExtraLogFields>(std::move(state), extra));
}

void SaveOriginalRequest(http::Request& r) {
  // The record is the request's own (the server's, or one set by hand).
  auto* orig = const_cast<OriginalRequest*>(r.ctx.Get<OriginalRequest>(OriginalRequestCtxKey));
  if (!orig || !orig->deferred) return;
  orig->method = r.method;
  orig->remote_addr = r.remote_addr;
  orig->request_uri = r.request_uri;
  orig->url = r.url;
  orig->host = r.host;
  orig->header = r.header;
  orig->deferred = false;
}

std::optional<OriginalRequestView> OriginalRequestOf(const http::Request& r) {
  const auto* orig = r.ctx.Get<OriginalRequest>(OriginalRequestCtxKey);
  if (!orig) return std::nullopt;
  if (orig->deferred) return OriginalRequestView{r.method, r.remote_addr, r.request_uri, r.url, r.host, r.header};
  return OriginalRequestView{orig->method, orig->remote_addr, orig->request_uri, orig->url, orig->host, orig->header};
}

Task<void> Server::HandleError(http::ResponseWriter& w, http::Request& r, const orvak::Error& err,
                               const http::Request* logged, std::chrono::nanoseconds duration) {
  // Error routes see the request as it came in, whatever handlers rewrote.
  if (const auto* orig = r.ctx.Get<OriginalRequest>(OriginalRequestCtxKey); orig && !orig->deferred) {
    r.method = orig->method;
    r.remote_addr = orig->remote_addr;
    r.request_uri = orig->request_uri;
    r.url = orig->url;
  }
  const std::vector<Logger> loggers = logs ? logs->wrapLogger(errorLogger, r) : std::vector<Logger>{errorLogger};
  const bool shouldLogCredentials = logs && logs->should_log_credentials;
  // The request and duration come first, as if bound to the logger.
  auto with_context = [&](std::vector<LogField> own) {
    std::vector<LogField> fields;
    fields.reserve(own.size() + 2);
    if (logged) fields.push_back(LoggableHTTPRequest{logged, shouldLogCredentials}.MarshalLogObject("request"));
    fields.push_back(DurationField("duration", duration));
    for (LogField& f : own) fields.push_back(std::move(f));
    return fields;
  };
  ErrLogValues v = errLogValues(err);
  HTTPErrorConfig::WithError(r, err);

  const HandlerError* own = AsHandlerError(err);
  int status = v.status;
  if (errors && !errors->routes.empty() && errorHandlerChain) {
    orvak::Error second = co_await errorHandlerChain->ServeHTTP(w, r);
    if (!second) {
      WriteEach(loggers, Level::kDebug, v.msg, [&] { return with_context(v.fields()); });
      co_return;
    }
    WriteEach(loggers, Level::kError, "error handling handler error", [&] {
      std::vector<LogField> fields = {String("error", second.message()), Namespace("first_error"),
                                      String("msg", v.msg)};
      for (LogField& f : v.fields()) fields.push_back(std::move(f));
      return with_context(std::move(fields));
    });
    status = own ? own->StatusCode : 500;
  } else {
    WriteEach(loggers, v.status < 500 ? Level::kDebug : Level::kError, v.msg,
              [&] { return with_context(v.fields()); });
  }
  if (status < 100 || status > 999) status = 500;
  w.WriteHeader(status);
}

Task<Result<std::unique_ptr<net::Conn>>> Server::WrapConn(std::unique_ptr<net::Conn> conn, bool use_tls) {
  // TLS goes where the placeholder is, first when there is none.
  bool tls_done = !use_tls;
  auto add_tls = [&]() -> Task<Error> {
    tls_done = true;
    // A handshake gets the bound of a request head: silent or stalled
    // clients must not hold connections for ever.
    std::chrono::nanoseconds timeout = read_header_timeout.ToChrono();
    if (timeout.count() <= 0) timeout = read_timeout.ToChrono();
    auto wrapped = co_await tlsPolicies->Accept(std::move(conn), timeout);
    if (!wrapped) co_return wrapped.error();
    conn = std::move(*wrapped);
    co_return Error();
  };
  const bool placeholder = std::any_of(listenerWrappers.begin(), listenerWrappers.end(), [](const auto& m) {
    return dynamic_cast<TLSPlaceholder*>(m.get()) != nullptr;
  });
  if (!tls_done && !placeholder) {
    if (Error err = co_await add_tls()) co_return Fail(err);
  }
  for (auto& mod : listenerWrappers) {
    if (dynamic_cast<TLSPlaceholder*>(mod.get())) {
      if (!tls_done) {
        if (Error err = co_await add_tls()) co_return Fail(err);
      }
      continue;
    }
    auto* wrapper = dynamic_cast<ListenerWrapper*>(mod.get());
    if (!wrapper) continue;
    auto wrapped = co_await wrapper->WrapConn(std::move(conn));
    if (!wrapped) co_return Fail(wrapped.error());
    conn = std::move(*wrapped);
  }
  co_return std::move(conn);
}

}  // namespace orvak::modules::orvakhttp
