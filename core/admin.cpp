/*
 * Serves the administration API: a local endpoint and, if configured, a remote one behind mutual
 * TLS. A request passes the access, host and origin checks of `AdminServerHandler`, is routed by
 * `AdminMux`, and has its error turned into a JSON reply by `ErrorReplyHandler`. Slow work such as
 * reading or changing the configuration is moved from the two I/O workers to a blocking pool. The
 * running servers sit in `Slots()` under one mutex; replacing one starts the new server before the
 * old one is stopped, outside that lock.
 */
#include "core/admin.h"

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <xxhash.h>

#include "core/context.h"
#include "core/logging.h"
#include "core/metrics.h"
#include "core/modules.h"
#include "core/orvak.h"
#include "core/replacer.h"
#include "platform/async/blocking_pool.h"
#include "platform/async/runtime.h"
#include "platform/base/strings.h"
#include "platform/http/errors.h"
#include "platform/async/io_pool.h"
#include "platform/http/server.h"
#include "platform/json/writer.h"
#include "platform/base/base64.h"
#include "platform/net/addr.h"
#include "platform/net/tls_conn.h"
#include "tolvane/certmanager.h"
#include "tolvane/handshake.h"

namespace orvak {

// The environment is read once, at the first call; later changes to ORVAK_ADMIN have no effect on
// the running process.
const std::string& DefaultAdminListen() {
  static const std::string addr = [] {
    const char* env = std::getenv("ORVAK_ADMIN");
    return env ? std::string(env) : std::string("localhost:2019");
  }();
  return addr;
}

// A marker that handleError compares against, not a failure to report. It is allocated once and
// not freed, so the reference stays valid during exit as well.
const Error& ErrInternalRedir() {
  static const Error* e = new Error(Error::New("internal redirect; re-authorization required"));
  return *e;
}

namespace {

// The admin endpoints share a few workers of their own: they must never
// compete with the HTTP app's workers, and loads they trigger run on the
// blocking threads, never on a worker.
async::IoPool& AdminIo() {
  static async::IoPool* p = new async::IoPool(2);
  return *p;
}

BufferPool& ConfigReadPool() {
  static BufferPool* p = new BufferPool();
  return *p;
}
BufferPool& ConfigBodyPool() {
  static BufferPool* p = new BufferPool();
  return *p;
}

constexpr std::string_view kNotFound = "404 page not found\n";

// Request headers whose values are credentials: the request log shows that
// they came, never what they hold.
constexpr std::string_view kRedacted = "REDACTED";
bool IsCredentialHeader(std::string_view name) {
  // Header names are case-insensitive in HTTP, so `authorization` has to be caught as well as
  // `Authorization`.
  return EqualFoldASCII(name, "Authorization") || EqualFoldASCII(name, "Proxy-Authorization") ||
         EqualFoldASCII(name, "Cookie");
}

Logger AdminLog() { return Log().Named("admin"); }
Logger AdminAPILog() { return Log().Named("admin.api"); }

// GCC 12 mishandles temporaries with destructors inside a co_await
// expression (it frees them from the wrong place): coroutines here take
// views and callers name their temporaries first.
http::Task<Error> WriteText(http::ResponseWriter& w, int status, std::string_view content_type,
                            std::string_view body) {
  // Both headers must be set before WriteHeader, which sends them off with the status. `nosniff`
  // keeps a browser from guessing another type than the one declared.
  w.Header().Set("Content-Type", content_type);
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  co_return co_await w.Write(body);
}

// The clean form of a URL path: no empty, "." or ".." segments; a final
// slash kept.
std::string CleanURLPath(std::string_view p) {
  // Examples: an empty path gives "/", "a//b/../c" gives "/a/c", and "/a//b/" gives "/a/b/".
  // AdminMux redirects when the result differs from the path it was given, so a path that is
  // already clean must come back unchanged.
  if (p.empty()) return "/";
  std::string in(p);
  if (in[0] != '/') in.insert(in.begin(), '/');
  std::string out = std::filesystem::path(in).lexically_normal().generic_string();
  // lexically_normal keeps a "/.." at the root and leaves "//" prefixes alone.
  while (out.starts_with("/../")) out.erase(0, 3);
  if (out == "/..") out = "/";
  while (out.starts_with("//")) out.erase(0, 1);
  if (out.empty()) out = "/";
  // These two steps make the result end in a slash exactly when the input did, the root aside. For
  // example, "/a/b/.." normalises to "/a/" and leaves here as "/a".
  if (in.back() == '/' && out.back() != '/') out.push_back('/');
  // "/a/." normalises to "/a/": the dot asked for no trailing slash.
  if (in.back() != '/' && out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A route table: exact patterns and subtree patterns (ending in "/"); the
// longest match wins.
class AdminMux {
 public:
  void Handle(std::string pattern, std::shared_ptr<http::Handler> h) {
    // Two handlers for one pattern are a programming error, so the process ends here and does not
    // silently keep one of them.
    if (routes_.contains(pattern)) Fatal("admin: multiple registrations for " + pattern);
    routes_.emplace(std::move(pattern), std::move(h));
  }

  // Tries in turn a redirect to the clean path, a matching route, a redirect to the same path with
  // a slash, and a 404. The table is not locked: newAdminHandler fills it before the server
  // starts, and it must not change after that.
  http::Task<Error> Serve(http::ResponseWriter& w, http::Request& r) const {
    const std::string& path = r.url.path;
    // The target of a CONNECT request is a host and port, not a path, so there is nothing to
    // clean.
    if (r.method != "CONNECT") {
      std::string clean = CleanURLPath(path);
      if (clean != path) co_return co_await Redirect(w, r, clean);
    }
    if (auto h = Match(path)) co_return co_await h->ServeHTTP(w, r);
    // "/config" matches no route, but "/config/" is registered, so the client is sent there. This
    // comes after Match, so an exact route or a shorter subtree that covers the path is used
    // first.
    if (std::string subtree = path + "/"; !path.ends_with('/') && routes_.contains(subtree)) {
      co_return co_await Redirect(w, r, subtree);
    }
    co_return co_await WriteText(w, 404, "text/plain; charset=utf-8", kNotFound);
  }

 private:
  // "/debug/pprof/cmdline" is found as an exact pattern, while "/debug/pprof/other" falls back to
  // the subtree "/debug/pprof/" with length 13. Returns null when nothing fits.
  std::shared_ptr<http::Handler> Match(const std::string& path) const {
    if (auto it = routes_.find(path); it != routes_.end()) return it->second;
    std::shared_ptr<http::Handler> best;
    size_t best_len = 0;
    for (const auto& [pattern, h] : routes_) {
      if (pattern.ends_with('/') && path.starts_with(pattern) && pattern.size() > best_len) {
        best = h;
        best_len = pattern.size();
      }
    }
    return best;
  }

  static http::Task<Error> Redirect(http::ResponseWriter& w, http::Request& r, std::string_view to) {
    std::string target(to);
    // The query is carried over, since a Location without it would lose the client's parameters.
    if (!r.url.raw_query.empty()) target += "?" + r.url.raw_query;
    w.Header().Set("Location", target);
    const std::string body = fmt::format("<a href=\"{}\">Moved Permanently</a>.\n\n", target);
    co_return co_await WriteText(w, 301, "text/html; charset=utf-8", body);
  }

  std::map<std::string, std::shared_ptr<http::Handler>> routes_;
};

// Process introspection endpoints. They report what the process can tell
// about itself; profiles this runtime cannot take answer 501.
http::Task<Error> ServePprofIndex(http::ResponseWriter& w, http::Request& r) {
  std::string_view name = r.url.path;
  // Relies on the route: the handler is registered for the subtree "/debug/pprof/", so the path
  // has this prefix. Removing more characters than the view holds would be undefined.
  name.remove_prefix(std::string_view("/debug/pprof/").size());
  if (!name.empty()) {
    co_return co_await WriteText(w, 404, "text/plain; charset=utf-8", "Unknown profile\n");
  }
  co_return co_await WriteText(w, 200, "text/plain; charset=utf-8",
                               "/debug/pprof/\n\nProfiles:\n  cmdline\n  profile\n  symbol\n  trace\n\n"
                               "Process variables: /debug/vars\n");
}

// The kernel ends each argument with a NUL, so "orvak\0run\0" gives two arguments, and an empty
// argument is kept as an empty string. If the file cannot be read, the list is empty.
std::vector<std::string> ProcessCmdline() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  size_t start = 0;
  for (size_t i = 0; i < all.size(); i++) {
    if (all[i] == '\0') {
      args.push_back(all.substr(start, i - start));
      start = i + 1;
    }
  }
  // Takes in a last argument that is not ended by a NUL.
  if (start < all.size()) args.push_back(all.substr(start));
  return args;
}

http::Task<Error> ServePprofCmdline(http::ResponseWriter& w, http::Request&) {
  std::string out;
  for (const auto& a : ProcessCmdline()) {
    if (!out.empty()) out.push_back('\0');
    out += a;
  }
  co_return co_await WriteText(w, 200, "text/plain; charset=utf-8", out);
}

http::Task<Error> ServePprofUnavailable(http::ResponseWriter& w, http::Request&) {
  co_return co_await WriteText(w, 501, "text/plain; charset=utf-8", "profiling is not available in this build\n");
}

// Resolves the hexadecimal program addresses given in the query or body.
http::Task<Error> ServePprofSymbol(http::ResponseWriter& w, http::Request& r) {
  // A POST takes its addresses from the body, up to 1 MiB; if the body cannot be read, the query
  // stays as the input.
  std::string input = r.url.raw_query;
  if (r.method == "POST") {
    auto body = co_await http::ReadAll(*r.body, 1 << 20);
    if (body) input = *body;
  }
  std::string out;
  if (r.method != "POST" && r.url.raw_query.empty()) {
    // Without addresses a GET is the profiling tool's probe: a count above zero tells it that
    // symbols can be looked up here.
    out = "num_symbols: 1\n";
  } else {
    for (char& c : input) {
      // Addresses are joined with plus signs; turned into spaces, "0x4a10+0x4b20" reads as two
      // words.
      if (c == '+') c = ' ';
    }
    std::istringstream words(input);
    std::string word;
    while (words >> word) {
      char* end = nullptr;
      const unsigned long long addr = std::strtoull(word.c_str(), &end, 16);
      // No digit was consumed, so the word is not a number and is passed over. Base 16 accepts
      // addresses with or without the 0x.
      if (end == word.c_str()) continue;
      Dl_info info{};
      // dladdr succeeds for an address inside a loaded object even if no symbol covers it, and the
      // name is then null. Such addresses are left out of the reply.
      if (::dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname) {
        out += fmt::format("{:#x} {}\n", addr, info.dli_sname);
      }
    }
  }
  co_return co_await WriteText(w, 200, "text/plain; charset=utf-8", out);
}

http::Task<Error> ServeVars(http::ResponseWriter& w, http::Request&) {
  json::Value vars = json::Value::Object();
  json::Value cmdline = json::Value::Array();
  for (const auto& a : ProcessCmdline()) cmdline.array().push_back(json::Value(a));
  vars.Set("cmdline", std::move(cmdline));
  json::Value mem = json::Value::Object();
  // The first two fields are the total and the resident size in pages, hence the multiplication:
  // 2560 resident pages of 4096 bytes make 10485760 bytes. If the file cannot be opened,
  // `memstats` stays an empty object.
  if (std::ifstream statm("/proc/self/statm"); statm) {
    unsigned long long size = 0, resident = 0;
    statm >> size >> resident;
    const long page = ::sysconf(_SC_PAGESIZE);
    mem.Set("virtual_bytes", json::Value(static_cast<double>(size * page)));
    mem.Set("resident_bytes", json::Value(static_cast<double>(resident * page)));
  }
  vars.Set("memstats", std::move(mem));
  // The kernel keeps one directory per thread under /proc/self/task, so counting them counts the
  // threads.
  vars.Set("threads", json::Value(static_cast<double>(std::distance(
                          std::filesystem::directory_iterator("/proc/self/task"), std::filesystem::directory_iterator{}))));
  const std::string body = json::Encode(vars) + "\n";
  co_return co_await WriteText(w, 200, "application/json; charset=utf-8", body);
}

std::shared_ptr<http::Handler> Func(std::function<http::Task<Error>(http::ResponseWriter&, http::Request&)> f) {
  return std::make_shared<http::HandlerFunc>(std::move(f));
}

// Declared ahead because ErrorReplyHandler points to its owner; its ServeHTTP is defined further
// down, where the owner's type is complete.
class AdminServerHandler;

// Runs an admin route and turns its error into the error reply.
class ErrorReplyHandler final : public http::Handler {
 public:
  ErrorReplyHandler(std::string pattern, std::shared_ptr<AdminHandler> h, AdminServerHandler* owner)
      : pattern_(std::move(pattern)), h_(std::move(h)), owner_(owner) {}
  http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override;

 private:
  std::string pattern_;
  std::shared_ptr<AdminHandler> h_;
  // A plain pointer, since the owner holds this handler through its route table and so outlives
  // it. A shared pointer back would form a cycle, and neither would be freed.
  AdminServerHandler* owner_;
};

// The HTTP handler of one admin server.
class AdminServerHandler final : public http::Handler {
 public:
  AdminMux mux;
  // When false, the origin is still checked for requests that carry an `Origin` or
  // `Sec-Fetch-Mode` header.
  bool enforceOrigin = false;
  bool enforceHost = false;
  // An entry without a scheme matches every scheme. The list stays empty for the remote server, so
  // a request there that names an origin is refused.
  std::vector<http::URL> allowedOrigins;
  bool remote = false;
  // The remote server's access rules; checked before anything else.
  std::shared_ptr<const RemoteAdmin> access;
  // The routers whose routes are registered here; they live as long as it.
  std::vector<std::shared_ptr<Module>> routers;

  // The entry point from the HTTP server. An internal redirect re-enters serveHTTP and not this
  // method, so it does not add a second "received request" line. Errors have been answered or
  // logged by then, hence the empty result.
  http::Task<Error> ServeHTTP(http::ResponseWriter& w, http::Request& r) override {
    LogRequest(r);
    co_await serveHTTP(w, r);
    co_return Error();
  }

  // Runs the checks, then the route. It can run twice for one request: handleConfigID rewrites the
  // path and asks for another pass, so nothing here may assume that the path is the one the client
  // sent.
  http::Task<void> serveHTTP(http::ResponseWriter& w, http::Request& r) {
    const auto& h = r.header;
    Error refused;
    // On a second pass the rules are applied to the rewritten path, so permission for "/id/" alone
    // does not open the object that the ID stands for. `access` is null on the local server, which
    // skips this step.
    if (access) refused = access->enforceAccessControls(r);
    if (refused) {
      co_await handleError(w, r, refused);
      co_return;
    }
    if (h.Get("Upgrade").find("websocket") != std::string_view::npos) {
      refused = NewAPIError(400, Error::New("websocket connections aren't allowed"),
                            "WebSocket connections aren't allowed.");
    } else if (h.Get("Sec-Fetch-Mode").find("no-cors") != std::string_view::npos) {
      refused = NewAPIError(
          400, Error::New("client attempted to make request by disabling same-origin policy using no-cors mode"),
          "Disabling same-origin restrictions is not allowed.");
    } else if (h.Get("Origin") == "null") {
      refused =
          NewAPIError(400, Error::New("invalid origin 'null'"), "Buggy browser is sending null Origin header.");
    } else if (enforceHost) {
      refused = checkHost(r);
    }
    if (refused) {
      co_await handleError(w, r, refused);
      co_return;
    }
    // Browsers add these headers, so their requests are checked even when enforcement is off. A
    // command-line client that sends neither passes unless `enforceOrigin` is set.
    if (enforceOrigin || h.Has("Origin") || h.Has("Sec-Fetch-Mode")) {
      auto origin = checkOrigin(r);
      if (!origin) {
        refused = origin.error();
        co_await handleError(w, r, refused);
        co_return;
      }
      if (r.method == "OPTIONS") {
        w.Header().Set("Access-Control-Allow-Methods", "OPTIONS, GET, POST, PUT, PATCH, DELETE");
        w.Header().Set("Access-Control-Allow-Headers", "Content-Type, Content-Length, Cache-Control");
        w.Header().Set("Access-Control-Allow-Credentials", "true");
      }
      // Names the one origin that matched and not "*", which browsers reject for requests with
      // credentials. It must be set before the route runs, because the route writes the headers
      // out.
      w.Header().Set("Access-Control-Allow-Origin", *origin);
    }
    // Admin routes have already answered their own errors through ErrorReplyHandler, so what
    // arrives here comes from writing a reply or from a plain route.
    Error err = co_await mux.Serve(w, r);
    if (err) AdminAPILog().Error("writing response", {ErrorField(err)});
  }

  // Writes the reply for a failed request. An `APIError` in the error's detail supplies status and
  // message; other errors give status 500 with their own text, so a plain error "x" becomes
  // {"error":"x"}.
  http::Task<void> handleError(http::ResponseWriter& w, http::Request& r, const Error& err) {
    if (!err) co_return;
    // The new pass writes the reply, so a handler that returns this marker must not have written
    // anything itself.
    if (err == ErrInternalRedir()) {
      co_await serveHTTP(w, r);
      co_return;
    }
    APIError api;
    // The cast gives null both when there is no detail and when it is of another type, and both
    // cases take the 500 branch.
    if (auto* d = dynamic_cast<const APIError*>(err.detail())) {
      api = *d;
    } else {
      api.HTTPStatus = 500;
    }
    if (api.HTTPStatus == 0) api.HTTPStatus = 500;
    if (api.Message.empty()) api.Message = err.message();
    AdminAPILog().Error("request error", {ErrorField(err), Int("status_code", api.HTTPStatus)});
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(api.HTTPStatus);
    json::Value body = json::Value::Object();
    body.Set("error", json::Value(api.Message));
    const std::string text = json::Encode(body) + "\n";
    if (Error werr = co_await w.Write(text)) {
      AdminAPILog().Error("failed to encode error response", {ErrorField(werr)});
    }
  }

  // Compares the whole Host value, port included: with "localhost:2019" allowed, "localhost" alone
  // is refused. A different name that merely resolves to this address is refused too.
  Error checkHost(const http::Request& r) const {
    for (const auto& o : allowedOrigins) {
      if (r.host == o.host) return {};
    }
    return NewAPIError(403, Errorf("host not allowed: {}", r.host));
  }

  // The origin text and its parsed form (none when it does not parse).
  std::pair<std::string, std::optional<http::URL>> getOrigin(const http::Request& r) const {
    std::string origin(r.header.Get("Origin"));
    // Stands in when a client sends no Origin. With neither header the result is an empty URL,
    // which checkOrigin compares like any other.
    if (origin.empty()) origin = std::string(r.header.Get("Referer"));
    if (origin.empty()) return {origin, http::URL()};
    auto u = http::ParseURL(origin);
    if (!u) return {origin, std::nullopt};
    u->path.clear();
    u->raw_path.clear();
    u->fragment.clear();
    u->raw_fragment.clear();
    u->raw_query.clear();
    u->force_query = false;
    return {origin, *u};
  }

  Result<std::string> checkOrigin(const http::Request& r) const {
    auto [origin, parsed] = getOrigin(r);
    if (!parsed) return Fail(NewAPIError(403, Error::New("required Origin header is missing or invalid")));
    for (const auto& allowed : allowedOrigins) {
      if ((allowed.scheme.empty() || allowed.scheme == parsed->scheme) && allowed.host == parsed->host) {
        return parsed->scheme + "://" + parsed->host;
      }
    }
    return Fail(NewAPIError(403, Errorf("client is not allowed to access from origin '{}'", origin)));
  }

 private:
  void LogRequest(const http::Request& r) const {
    // Metrics are usually polled at short intervals, so those requests are logged at debug level
    // to keep them out of the normal log.
    const Level level = r.request_uri == "/metrics" ? Level::kDebug : Level::kInfo;
    Logger log = AdminAPILog();
    // Leaves before the fields are gathered, which would be wasted work for a level that is
    // switched off.
    if (!log.Enabled(level)) return;
    // If the address does not split into host and port, its whole text is logged as the IP with an
    // empty port.
    std::string ip = r.remote_addr, port;
    if (auto hp = net::SplitHostPort(r.remote_addr)) {
      ip = hp->host;
      port = hp->port;
    }
    // Repeated headers are joined under one name. The map sorts its keys, so `order` is kept
    // beside it to log the names as they first appeared.
    std::vector<std::string> order;
    std::map<std::string, std::vector<std::string>> values;
    for (const auto& f : r.header) {
      auto [it, fresh] = values.try_emplace(f.name);
      if (fresh) order.push_back(f.name);
      it->second.push_back(f.value);
    }
    std::vector<LogField> headers;
    for (const auto& name : order) {
      // Replaces the whole list of values, so not even the number of credentials is shown.
      if (IsCredentialHeader(name)) values[name] = {std::string(kRedacted)};
      headers.push_back(Strings(name, values[name]));
    }
    std::vector<LogField> fields = {String("method", r.method),      String("host", r.host),
                                    String("uri", r.request_uri),    String("remote_ip", ip),
                                    String("remote_port", port),     Object("headers", std::move(headers))};
    log.Write(level, "received request", std::move(fields));
  }
};

http::Task<Error> ErrorReplyHandler::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  // The error is answered here and an empty one returned, so serveHTTP does not log it again as a
  // failed write. handleError does nothing when there is no error.
  Error err = co_await h_->ServeHTTP(w, r);
  if (err) CountAdminRequestError(pattern_, r.method);
  co_await owner_->handleError(w, r, err);
  co_return Error();
}

// The two current servers and the lock that guards them.
struct AdminServer {
  std::string address;
  // Empty until the options are complete and the server is published in its slot; stopAdminServer
  // checks for that.
  std::unique_ptr<http::Server> server;
  std::shared_ptr<AdminServerHandler> handler;
  std::shared_ptr<Closer> listener;  // our reference to the pooled socket
};

// Never destroyed: a server still held at exit must not close its listener
// after the listener pool is gone.
struct ServerSlots {
  // Guards the two pointers below. It is held for brief steps and not while a server shuts down,
  // which can take ten seconds.
  std::mutex mu;
  std::shared_ptr<AdminServer> local;
  std::shared_ptr<AdminServer> remote;
};

// What opening an admin server gives: its record, its listener and the
// server options both admin servers share; each adds its own.
struct OpenedAdminServer {
  std::shared_ptr<AdminServer> srv;
  std::shared_ptr<http::Listener> listener;
  http::ServerOptions opts;
};

// Opens the listener and gathers the shared options, but neither creates nor starts the server.
// The caller first adds its own options, and the finished record goes into a slot.
Result<OpenedAdminServer> openAdminServer(Context& ctx, const NetworkAddress& addr,
                                          std::shared_ptr<AdminServerHandler> handler) {
  std::shared_ptr<Closer> pooled;
  auto http_ln = ListenForHTTP(ctx, addr, 0, ListenConfig{}, pooled);
  if (!http_ln) {
    // Replaces the general error with one that names the address; other errors are passed on
    // unchanged.
    if (http_ln.error().Is(kNotStreamListener)) {
      return Fail(Errorf("admin listener is not a stream listener: {}", addr.String()));
    }
    return Fail(http_ln.error());
  }
  OpenedAdminServer out;
  out.srv = std::make_shared<AdminServer>();
  out.srv->address = addr.String();
  out.srv->handler = std::move(handler);
  out.srv->listener = pooled;
  out.listener = std::move(*http_ln);
  out.opts.handler = out.srv->handler;
  // The options want shared ownership, but the pool lives as long as the process, so the deleter
  // does nothing.
  out.opts.io = std::shared_ptr<async::IoPool>(&AdminIo(), [](async::IoPool*) {});
  // These limits keep slow or idle clients from holding connections open indefinitely. The headers
  // have 5 of the 10 seconds and may take 64 KiB.
  out.opts.read_timeout = std::chrono::seconds(10);
  out.opts.read_header_timeout = std::chrono::seconds(5);
  out.opts.idle_timeout = std::chrono::seconds(60);
  out.opts.max_header_bytes = 65536;
  return out;
}

// Starts serving; a server that ends other than by closing is logged.
void serveAdmin(AdminServer& srv, std::shared_ptr<http::Listener> ln, Logger log, std::string_view message) {
  // Copies the logger and the message because the callback may run long after this function has
  // returned. `kServerClosed` is the normal outcome of a shutdown and is not logged.
  auto report = [log, message = std::string(message)](Error done) {
    if (done && !done.Is(http::kServerClosed)) log.Error(message, {ErrorField(done)});
  };
  // An error returned here means that serving did not start; how a started server ends is told to
  // `report`.
  if (Error err = srv.server->Serve(std::move(ln), report)) log.Error(message, {ErrorField(err)});
}

ServerSlots& Slots() {
  static ServerSlots* s = new ServerSlots();
  return *s;
}

// The config API.

std::string makeEtag(std::string_view path, uint64_t digest) { return fmt::format("\"{} {:016x}\"", path, digest); }

// GET returns the configuration at the path; POST, PUT, PATCH and DELETE change it. Returned
// errors become JSON replies in ErrorReplyHandler, so nothing may be written to `w` before the
// last check that can fail.
http::Task<Error> handleConfig(http::ResponseWriter& w, http::Request& r) {
  const std::string path = r.url.path;
  if (r.method == "GET") {
    w.Header().Set("Content-Type", "application/json");
    PooledBuffer buf(ConfigReadPool());
    // The lambda captures locals by reference, which holds because the coroutine waits here until
    // it has run. On the blocking pool it does not tie up one of the two I/O workers.
    Error err = co_await AdminBlockingPool().Run([&] { return readConfig(path, buf.buf); });
    if (err) co_return NewAPIError(400, err);
    // The tag holds the path and the digest as 16 hex digits in quotes. It ties the digest to the
    // place that was read, so equal content at two paths has different tags; a client can return
    // it in If-Match.
    w.Header().Set("Etag", makeEtag(path, XXH64(buf.buf.data(), buf.buf.size(), 0)));
    if (Error werr = co_await w.Write(buf.buf)) co_return NewAPIError(500, werr);
    co_return Error();
  }
  if (r.method == "POST" || r.method == "PUT" || r.method == "PATCH" || r.method == "DELETE") {
    PooledBuffer body(ConfigBodyPool());
    // DELETE takes no body, so its content type is not checked and the buffer goes on empty.
    if (r.method != "DELETE") {
      const std::string_view ct = r.header.Get("Content-Type");
      // "application/json; charset=utf-8" passes because the text is searched for "/json";
      // "application/problem+json" lacks the slash and is refused.
      if (ct.find("/json") == std::string_view::npos) {
        co_return NewAPIError(400, Errorf("unacceptable content-type: {}; 'application/json' required", ct));
      }
      if (Error err = co_await ReadRequestBody(r, body.buf)) co_return err;
    }
    const bool force = r.header.Get("Cache-Control") == "must-revalidate";
    const std::string if_match(r.header.Get("If-Match"));
    const std::string method = r.method;
    Error err = co_await AdminBlockingPool().Run([&] { return changeConfig(method, path, body.buf, if_match, force); });
    // A change that leaves the configuration as it was counts as success. Other errors return
    // here, so a refused change does not reach the call below.
    if (err && !err.Is(kConfigUnchanged)) co_return err;
    ClearLastConfigIfDifferent(r.header.Get("Orvak-Config-Source-File"), r.header.Get("Orvak-Config-Source-Adapter"));
    co_return Error();
  }
  co_return NewAPIError(405, Errorf("method {} not allowed", r.method));
}

// Translates an object ID into its configuration path. If `foo` stands at /config/apps/x,
// "/id/foo/y" becomes "/config/apps/x/y". The request then runs again from the checks onward, with
// the rewritten path.
http::Task<Error> handleConfigID(http::ResponseWriter&, http::Request& r) {
  std::vector<std::string> parts;
  {
    std::string_view p = r.url.path;
    size_t start = 0;
    while (true) {
      size_t slash = p.find('/', start);
      parts.emplace_back(p.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
  }
  // "/id/foo" splits into "", "id" and "foo". "/id/" also gives three parts, but the last is
  // empty, which is why both conditions are needed.
  if (parts.size() < 3 || parts[2].empty()) co_return NewAPIError(400, Error::New("request path is missing object ID"));
  if (!parts[0].empty() || parts[1] != "id") co_return NewAPIError(400, Error::New("malformed object path"));
  const std::string id = parts[2];
  auto expanded = co_await AdminBlockingPool().Run([&] { return LookupConfigObjectID(id); });
  if (!expanded) co_return NewAPIError(404, Errorf("unknown object ID '{}'", id));
  std::string joined = *expanded;
  for (size_t i = 3; i < parts.size(); i++) joined += "/" + parts[i];
  std::string clean = CleanURLPath(joined);
  // "/id/foo/" would otherwise leave a slash at the end, where the object itself is meant.
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  r.url.path = clean;
  // The raw form still holds the path the client sent and would contradict the new one.
  r.url.raw_path.clear();
  co_return ErrInternalRedir();
}

http::Task<Error> handleStop(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") co_return NewAPIError(405, Error::New("method not allowed"));
  // Stopping the apps can take a while: never on a worker.
  co_await AdminBlockingPool().Run([] {
    Logger l = AdminAPILog();
    exitProcess(Context(), &l);
  });
  // Written after the blocking call has returned, so the client's 200 follows the stopping of the
  // process's work and does not merely announce it.
  w.WriteHeader(200);
  co_return Error();
}

// Gives open requests up to 10 seconds to finish. After a timeout the text reads "shutting down
// admin server: stopping admin server: 10s timeout". A null record, or one without a server, is an
// error and not a silent success.
Error stopAdminServer(const std::shared_ptr<AdminServer>& srv) {
  if (!srv || !srv->server) return Error::New("no admin server");
  constexpr int kTimeoutSeconds = 10;
  Error err = srv->server->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(kTimeoutSeconds));
  // Closed even when the shutdown failed or timed out; otherwise our reference would keep the
  // pooled socket in use.
  if (srv->listener) srv->listener->Close();
  if (err) {
    if (err.Is(http::kShutdownTimeout)) err = Errorf("stopping admin server: {}s timeout", kTimeoutSeconds);
    return Wrapf(err, "shutting down admin server: {}", err);
  }
  AdminLog().Info("stopped previous server", {String("address", srv->address)});
  return {};
}

}  // namespace

// Hands out the buffer returned last, emptied but with its capacity, which saves growing it again.
// With none free the caller gets a new empty string.
std::string BufferPool::Get() {
  std::lock_guard lock(mu_);
  if (free_.empty()) return {};
  std::string b = std::move(free_.back());
  free_.pop_back();
  b.clear();
  return b;
}

void BufferPool::Put(std::string b) {
  // Very large buffers are let go rather than pinned for the process's life.
  if (b.capacity() > (8u << 20)) return;
  std::lock_guard lock(mu_);
  // With at most 16 buffers of up to 8 MiB each, a pool retains no more than 128 MiB. Further
  // buffers are freed when `b` goes out of scope.
  if (free_.size() < 16) free_.push_back(std::move(b));
}

// Separate from the I/O workers because its jobs wait on locks, files or a whole configuration
// load. With four threads, a slow load leaves room for other requests.
async::BlockingPool& AdminBlockingPool() {
  static async::BlockingPool* p = new async::BlockingPool(4);
  return *p;
}

// Replaces placeholders first, then parses. A range such as "localhost:2019-2021" covers three
// ports and is refused, because an admin server has one listener.
Result<NetworkAddress> parseAdminListenAddr(std::string_view listen, std::string_view default_addr) {
  auto repl = NewReplacer();
  auto replaced = repl->ReplaceOrErr(std::string(listen), true, true);
  if (!replaced) return Fail(Wrapf(replaced.error(), "replacing listen address: {}", replaced.error()));
  // The default is used when nothing is left after the replacement, and its own text is not
  // searched for placeholders.
  std::string input = replaced->empty() ? std::string(default_addr) : std::move(*replaced);
  auto addr = ParseNetworkAddressWithDefaults(input, "tcp", 0);
  if (!addr) return Fail(Wrapf(addr.error(), "parsing listener address: {}", addr.error()));
  if (addr->PortRangeSize() != 1) {
    return Fail(Errorf("must be exactly one listener address; cannot listen on: {}", addr->String()));
  }
  return addr;
}

std::vector<http::URL> allowedOrigins(const AdminConfig& admin, const NetworkAddress& addr) {
  std::set<std::string> set;
  if (admin.origins) set.insert(admin.origins->begin(), admin.origins->end());
  if (!admin.origins && !addr.Network.starts_with("unix") && !addr.Network.starts_with("fd")) {
    if (addr.isLoopback()) {
      const std::string port = std::to_string(addr.StartPort);
      for (const char* host : {"localhost", "::1", "127.0.0.1"}) set.insert(net::JoinHostPort(host, port));
    } else {
      set.insert(addr.JoinHostPort(0));
    }
  }
  std::vector<http::URL> out;
  for (const auto& o : set) {
    if (o.find("://") != std::string::npos) {
      auto u = http::ParseURL(o);
      // An origin that does not parse is left out, so it cannot match a request.
      if (!u) continue;
      u->path.clear();
      u->raw_path.clear();
      u->fragment.clear();
      u->raw_fragment.clear();
      u->raw_query.clear();
      u->force_query = false;
      out.push_back(std::move(*u));
    } else {
      http::URL u;
      // With the scheme left empty, checkOrigin accepts this host under every scheme.
      u.host = o;
      out.push_back(std::move(u));
    }
  }
  return out;
}

namespace {

// Builds the handler of an admin server and provisions its routers.
Result<std::shared_ptr<AdminServerHandler>> newAdminHandler(const AdminConfig& admin, const NetworkAddress& addr,
                                                            bool remote, Context& ctx) {
  auto h = std::make_shared<AdminServerHandler>();
  h->remote = remote;
  // The remote server relies on client certificates instead: its handler keeps these defaults, and
  // the caller attaches the access rules.
  if (!remote) {
    // A wildcard address, a Unix socket and an inherited descriptor do not tell by which name
    // clients will call, so there is no Host value to insist on.
    h->enforceHost = !(addr.isWildcardInterface() || addr.Network.starts_with("unix") || addr.Network.starts_with("fd"));
    h->allowedOrigins = allowedOrigins(admin, addr);
    h->enforceOrigin = admin.enforce_origin;
  }
  AdminServerHandler* owner = h.get();
  // Wraps the handler twice: the inner layer turns its error into a reply, the outer one counts
  // requests, so error replies are counted as well.
  auto admin_route = [&](std::string pattern, std::shared_ptr<AdminHandler> handler) {
    auto wrapped = std::make_shared<ErrorReplyHandler>(pattern, std::move(handler), owner);
    h->mux.Handle(pattern, instrumentHandlerCounter(pattern, "admin", wrapped));
  };
  // For handlers that write their whole answer themselves and have no `APIError` to translate.
  auto plain_route = [&](std::string pattern, std::shared_ptr<http::Handler> handler) {
    h->mux.Handle(pattern, instrumentHandlerCounter(pattern, "admin", std::move(handler)));
  };
  admin_route("/config/", std::make_shared<AdminHandlerFunc>(handleConfig));
  admin_route("/id/", std::make_shared<AdminHandlerFunc>(handleConfigID));
  admin_route("/stop", std::make_shared<AdminHandlerFunc>(handleStop));
  plain_route("/debug/pprof/", Func(ServePprofIndex));
  plain_route("/debug/pprof/cmdline", Func(ServePprofCmdline));
  plain_route("/debug/pprof/profile", Func(ServePprofUnavailable));
  plain_route("/debug/pprof/symbol", Func(ServePprofSymbol));
  plain_route("/debug/pprof/trace", Func(ServePprofUnavailable));
  plain_route("/debug/vars", Func(ServeVars));

  for (const ModuleInfo& info : GetModules("admin.api")) {
    std::shared_ptr<Module> mod = info.New();
    auto* router = dynamic_cast<AdminRouter*>(mod.get());
    if (!router) Fatal(fmt::format("module is not an admin router: {}", info.String()));
    // Routes are registered before the router is provisioned below. The server does not start
    // until this function has succeeded, so no request can reach a router that is not ready.
    for (auto& route : router->Routes()) admin_route(route.Pattern, route.Handler);
    h->routers.push_back(std::move(mod));
  }
  // provisionAdminRouters: the first error stops the rest.
  for (auto& mod : h->routers) {
    // Provisioning is optional; a router that does not implement `Provisioner` is used as it is.
    if (auto* p = dynamic_cast<Provisioner*>(mod.get())) {
      if (Error err = p->Provision(ctx)) return Fail(err);
    }
  }
  return h;
}

}  // namespace

// Starts the server that `cfg` asks for, then stops the previous one. If a step fails before the
// new server is published, the slot is unchanged and the old server goes on serving, so a bad
// configuration does not cut off the API needed to correct it.
Error replaceLocalAdminServer(Context& ctx, Config& cfg) {
  std::shared_ptr<AdminServer> old;
  {
    std::lock_guard lock(Slots().mu);
    // Copied and not moved, so that the slot still holds the old server if the replacement fails.
    old = Slots().local;
  }
  // Wrapped in a lambda so that each early return still reaches the decision about the old server
  // below.
  Error result = [&]() -> Error {
    // Writes the default into `cfg` itself, so later readers of the configuration find an admin
    // section with the address in use.
    if (!cfg.admin) {
      cfg.admin = std::make_shared<AdminConfig>();
      cfg.admin->listen = DefaultAdminListen();
    }
    const AdminConfig& admin = *cfg.admin;
    if (admin.disabled) {
      AdminLog().Warn("admin endpoint disabled");
      std::lock_guard lock(Slots().mu);
      // Disabling is a success, so the old server is stopped below just as after a replacement.
      Slots().local.reset();
      return {};
    }
    auto addr = parseAdminListenAddr(admin.listen, DefaultAdminListen());
    if (!addr) return addr.error();
    auto handler = newAdminHandler(admin, *addr, false, ctx);
    if (!handler) return handler.error();

    auto setup = openAdminServer(ctx, *addr, *handler);
    if (!setup) return setup.error();
    auto& [srv, http_ln, opts] = *setup;
    opts.error_log = [](std::string_view line) { AdminLog().Error(line); };
    {
      std::lock_guard lock(Slots().mu);
      srv->server = std::make_unique<http::Server>(std::move(opts));
      // Published before serving starts, so that stopAdminServers can find the server from the
      // moment it takes requests.
      Slots().local = srv;
    }
    serveAdmin(*srv, http_ln, AdminLog(), "admin server shutdown for unknown reason");

    std::vector<std::string> origins;
    for (const auto& o : srv->handler->allowedOrigins) {
      // An entry without a scheme is logged as "//host", to set it apart from one tied to http or
      // https.
      origins.push_back(o.scheme.empty() ? "//" + o.host : o.String());
    }
    AdminLog().Info("admin endpoint started", {String("address", srv->address),
                                               Bool("enforce_origin", srv->handler->enforceOrigin),
                                               Strings("origins", std::move(origins))});
    if (!srv->handler->enforceHost) {
      AdminLog().Warn("admin endpoint on open interface; host checking disabled",
                      {String("address", srv->address)});
    }
    return {};
  }();
  // Stopping can take up to ten seconds, which the caller should not have to wait for. The
  // lambda's own copy of `old` keeps the server alive until it has stopped.
  if (!result && old) {
    // Stops in the background, as a task the exit waits for; once the exit
    // has begun, here.
    auto stop = [old] {
      if (Error err = stopAdminServer(old)) AdminLog().Error("stopping current admin endpoint", {ErrorField(err)});
    };
    if (!async::Go(async::ProcessTasks(), stop)) stop();
  }
  return result;
}

// ---- the remote admin endpoint ----

const json::Record<AdminPermissions>& AdminPermissions::JsonFields() {
  // Both members may be missing, and enforceAccessControls reads a missing list as no restriction.
  static const json::Record<AdminPermissions> r{
      json::Field("paths", &AdminPermissions::paths, json::kOmitEmpty),
      json::Field("methods", &AdminPermissions::methods, json::kOmitEmpty),
  };
  return r;
}

// The parsed keys in `publicKeys` are not part of the JSON; replaceRemoteAdminServer fills them
// from the `public_keys` texts.
const json::Record<AdminAccess>& AdminAccess::JsonFields() {
  static const json::Record<AdminAccess> r{
      json::Field("public_keys", &AdminAccess::public_keys, json::kOmitEmpty),
      json::Field("permissions", &AdminAccess::permissions, json::kOmitEmpty),
  };
  return r;
}

const json::Record<RemoteAdmin>& RemoteAdmin::JsonFields() {
  static const json::Record<RemoteAdmin> r{
      json::Field("listen", &RemoteAdmin::listen, json::kOmitEmpty),
      json::Field("access_control", &RemoteAdmin::access_control, json::kOmitEmpty),
  };
  return r;
}

namespace {

using X509Chain = std::vector<std::shared_ptr<X509>>;

Result<std::shared_ptr<X509>> decodeBase64DERCert(std::string_view text) {
  auto der = Base64StdDecode(text);
  if (!der) return Fail(der.error());
  const auto* p = reinterpret_cast<const unsigned char*>(der->data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der->size()));
  // d2i_X509 moves `p` past what it parsed, so anything short of the end means that bytes follow
  // the certificate, and the text is refused. X509_free accepts null, so one branch serves both
  // cases.
  if (!x || p != reinterpret_cast<const unsigned char*>(der->data()) + der->size()) {
    X509_free(x);
    return Fail(Errorf("x509: malformed certificate"));
  }
  return std::shared_ptr<X509>(x, X509_free);
}

Logger RemoteLog() { return Log().Named("admin.remote"); }

// The TLS side of the remote endpoint: the identity's certificate, and a
// client certificate that chains to one of `clients`.
Result<net::SslCtx> remoteTLSContext(const std::vector<std::shared_ptr<X509>>& clients) {
  net::SslCtx ctx = net::AdoptSslCtx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Fail(Errorf("creating TLS context"));
  SSL_CTX* raw = ctx.get();
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  // Tickets and the session cache are switched off here and below, so sessions are not resumed.
  // Each connection makes a full handshake with a client certificate, and the access rules read
  // the chain verified in it.
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION |
                               SSL_OP_NO_TICKET);
  SSL_CTX_set_num_tickets(raw, 0);
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  // These calls return 1 on success. The cipher list governs TLS 1.2; the suites of TLS 1.3 are
  // configured separately in OpenSSL.
  if (SSL_CTX_set1_groups_list(raw, "X25519:P-256") != 1 ||
      SSL_CTX_set_cipher_list(raw,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
                              "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1) {
    return Fail(Errorf("configuring TLS context"));
  }
  // `store` and `names` pass to the context further down, which frees them, so they are not
  // released here.
  X509_STORE* store = X509_STORE_new();
  STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
  for (const auto& c : clients) {
    X509_STORE_add_cert(store, c.get());
    // The subject name belongs to the certificate and the list will own its entries, hence the
    // copy. The server sends these names so that a client can pick a suitable certificate.
    sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(c.get())));
  }
  // A configured client certificate is trusted in itself, not only as the
  // root of a chain.
  X509_STORE_set_flags(store, X509_V_FLAG_PARTIAL_CHAIN);
  SSL_CTX_set_cert_store(raw, store);
  SSL_CTX_set_client_CA_list(raw, names);
  // Requesting a certificate is not enough: without the second flag a client that sends none would
  // still complete the handshake.
  SSL_CTX_set_verify(raw, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  return ctx;
}

}  // namespace

// Looks for the first certificate in the verified chain whose key appears in a rule. The chain
// starts with the client's own certificate, so a rule for that key is found before one for its
// issuer. No chain or no match gives 401; a matched rule that forbids the request gives 403.
Error RemoteAdmin::enforceAccessControls(const http::Request& r) const {
  const X509Chain* chain = r.ctx.Get<X509Chain>(kVerifiedChainKey);
  for (size_t c = 0; chain && c < chain->size(); ++c) {
    EVP_PKEY* key = X509_get0_pubkey((*chain)[c].get());
    if (!key) continue;
    for (const AdminAccess& rule : access_control) {
      for (const auto& allowed : rule.publicKeys) {
        // Only 1 means equal; other results include mismatched types and errors. Keys are compared
        // and not certificates, so one reissued with the same key still matches.
        if (EVP_PKEY_eq(key, allowed.get()) != 1) continue;
        // The first matching rule decides alone; each of its entries must
        // allow the request.
        for (const AdminPermissions& p : rule.permissions) {
          // A missing list sets no limit, while a list that is present but empty refuses each
          // request. With one entry for GET and another for "/config/", a request must satisfy
          // both.
          if (p.methods && std::find(p.methods->begin(), p.methods->end(), r.method) == p.methods->end()) {
            return NewAPIError(403, Error::New("not authorized to use this method"));
          }
          if (p.paths && std::none_of(p.paths->begin(), p.paths->end(),
                                      [&](const std::string& prefix) { return r.url.path.starts_with(prefix); })) {
            return NewAPIError(403, Error::New("not authorized to access this path"));
          }
        }
        // Also reached by a rule without permissions, which thereby allows every request.
        return {};
      }
    }
  }
  return NewAPIError(401, Error::New("client identity not authorized"));
}

// Replaces or removes the remote server. Unlike the local one, the old server is stopped even if
// the new one cannot be set up, so access granted by the former configuration does not outlast it.
Error replaceRemoteAdminServer(Context& ctx, Config& cfg) {
  std::shared_ptr<AdminServer> old;
  {
    std::lock_guard lock(Slots().mu);
    // Moved out, which empties the slot at once; after a failure below there is no remote server.
    old = std::move(Slots().remote);
  }
  Error result = [&]() -> Error {
    // Without a remote section there is nothing to start, and the old server is stopped below.
    if (!cfg.admin || cfg.admin->remote.empty() || cfg.admin->remote.bytes == "null") return {};
    auto remote = std::make_shared<RemoteAdmin>();
    if (Error err = StrictUnmarshalJSON(cfg.admin->remote.bytes, *remote)) {
      return Wrapf(err, "decoding admin.remote: {}", err);
    }
    auto addr = parseAdminListenAddr(remote->listen, kDefaultRemoteAdminListen);
    if (!addr) return addr.error();
    auto handler = newAdminHandler(*cfg.admin, *addr, true, ctx);
    if (!handler) return handler.error();

    std::vector<std::shared_ptr<X509>> clients;
    for (size_t i = 0; i < remote->access_control.size(); ++i) {
      AdminAccess& rule = remote->access_control[i];
      for (size_t j = 0; j < rule.public_keys.size(); ++j) {
        auto cert = decodeBase64DERCert(rule.public_keys[j]);
        if (!cert) {
          // Both positions count from 0, so "access control 0 public key 1" means the second key
          // of the first rule.
          return Wrapf(cert.error(), "access control {} public key {}: parsing base64 certificate DER: {}", i, j,
                       cert.error());
        }
        EVP_PKEY* key = X509_get0_pubkey(cert->get());
        if (key) {
          // The key is borrowed from the certificate, so a reference is added before the rule
          // takes shared ownership of it.
          EVP_PKEY_up_ref(key);
          rule.publicKeys.emplace_back(key, EVP_PKEY_free);
        }
        // The certificate is also kept for the TLS context. It thus serves twice: in the handshake
        // as a trust anchor, and by its key in the access rules.
        clients.push_back(std::move(*cert));
      }
    }
    // Without an identity section the default values are used, and tolvaneConfig decides whether
    // they are sufficient.
    IdentityConfig identity;
    if (!cfg.admin->identity.empty() && cfg.admin->identity.bytes != "null") {
      if (Error err = StrictUnmarshalJSON(cfg.admin->identity.bytes, identity)) {
        return Wrapf(err, "decoding admin.identity: {}", err);
      }
    }
    auto manager = identity.tolvaneConfig(RemoteLog(), false);
    if (!manager) {
      return Errorf(
          "cannot enable remote admin without a certificate cache; configure identity management to initialize a "
          "certificate cache");
    }
    auto tls_ctx = remoteTLSContext(clients);
    if (!tls_ctx) return tls_ctx.error();
    (*handler)->access = remote;

    // The access rules are attached before the socket opens. A handler with a null `access` skips
    // the rule check, so this order must be kept.
    auto setup = openAdminServer(ctx, *addr, *handler);
    if (!setup) return setup.error();
    auto& [srv, http_ln, opts] = *setup;
    opts.error_log = [](std::string_view line) { RemoteLog().Debug(line); };
    net::TlsServerOptions tls;
    tls.ctx = *tls_ctx;
    tls.handshake_timeout = std::chrono::seconds(10);
    std::shared_ptr<tolvane::Config> identity_cfg = *manager;
    // The TLS context has no certificate of its own; it is looked up in each handshake from the
    // client's hello. The captured copy keeps the identity's configuration alive as long as the
    // server may need it.
    tls.on_client_hello = [identity_cfg](net::TlsHandshake& hs) -> net::Task<Error> {
      SSL* ssl = hs.ssl();
      if (!ssl) co_return Errorf("creating TLS connection");
      auto cert = tolvane::GetCertificateWithContext(*identity_cfg, async::BackgroundContext(), hs.hello());
      if (!cert) co_return cert.error();
      co_return tolvane::UseCertificate(ssl, **cert);
    };
    opts.wrap_conn = net::TlsWrapper(std::move(tls));
    // The chain the client's certificate was verified along, for the
    // access rules.
    opts.conn_context = [](http::RequestContext rc, const http::ConnInfo& info) {
      if (const auto* c = dynamic_cast<const net::TlsConn*>(info.conn)) {
        X509Chain chain;
        if (STACK_OF(X509)* verified = SSL_get0_verified_chain(c->ssl())) {
          for (int i = 0; i < sk_X509_num(verified); ++i) {
            X509* x = sk_X509_value(verified, i);
            // OpenSSL lends out the chain without passing ownership, so each certificate gets its
            // own reference and can outlive the connection's SSL object.
            X509_up_ref(x);
            chain.emplace_back(x, X509_free);
          }
        }
        // Stored even when empty; enforceAccessControls then finds no key and answers 401.
        rc.Set(kVerifiedChainKey, std::move(chain));
      }
      return rc;
    };
    {
      std::lock_guard lock(Slots().mu);
      srv->server = std::make_unique<http::Server>(std::move(opts));
      Slots().remote = srv;
    }
    serveAdmin(*srv, http_ln, RemoteLog(), "admin remote server shutdown for unknown reason");
    RemoteLog().Info("secure admin remote control endpoint started", {String("address", srv->address)});
    return {};
  }();
  // Runs whatever `result` is, in contrast to the local server. As there, the stop goes to the
  // background unless the exit has begun.
  if (old) {
    auto stop = [old] {
      if (Error err = stopAdminServer(old)) {
        AdminLog().Error("stopping current secure admin endpoint", {ErrorField(err)});
      }
    };
    if (!async::Go(async::ProcessTasks(), stop)) stop();
  }
  return result;
}

// Takes both servers out of their slots under the lock and stops them after releasing it, so a
// second call finds nothing to do. A failure with the remote server does not keep the local one
// from being stopped; the result is true if neither failed.
bool stopAdminServers(const Logger& log) {
  std::shared_ptr<AdminServer> remote, local;
  {
    std::lock_guard lock(Slots().mu);
    remote = std::move(Slots().remote);
    local = std::move(Slots().local);
  }
  bool ok = true;
  if (remote) {
    if (Error err = stopAdminServer(remote)) {
      log.Error("failed to stop remote admin server gracefully", {ErrorField(err)});
      ok = false;
    }
  }
  if (local) {
    if (Error err = stopAdminServer(local)) {
      log.Error("failed to stop local admin server gracefully", {ErrorField(err)});
      ok = false;
    }
  }
  return ok;
}

// Reads the body into `out`, replacing its content. A body over the limit gives 413, and a failed
// read 400.
http::Task<Error> ReadRequestBody(http::Request& r, std::string& out) {
  out.clear();
  auto too_large = [] {
    // The cause is `kBodyTooLarge`, so callers can recognise the case without comparing texts. The
    // shift by 20 turns the byte limit into MiB.
    Error err = Error::New(fmt::format("request body too large: the admin API takes at most {} bytes ({} MiB)",
                                       kMaxAdminRequestBody, kMaxAdminRequestBody >> 20),
                           &http::kBodyTooLarge);
    return NewAPIError(413, Wrapf(err, "reading request body: {}", err));
  };
  // Refuses by the declared length before a byte is read. A body that declares no length passes
  // here and is caught by the running count below.
  if (r.content_length > static_cast<int64_t>(kMaxAdminRequestBody)) co_return too_large();
  // A declared length is only a hint: never reserve more than a modest
  // buffer before the bytes arrive.
  if (r.content_length > 0) out.reserve(static_cast<size_t>(std::min<int64_t>(r.content_length, 1 << 20)));
  char chunk[16384];
  while (true) {
    auto n = co_await r.body->Read(std::span<char>(chunk, sizeof chunk));
    if (!n) {
      if (n.error().Is(http::kEOF)) co_return Error();
      co_return NewAPIError(400, Wrapf(n.error(), "reading request body: {}", n.error()));
    }
    // Checked before appending, so `out` does not grow past the limit. Clearing it leaves the
    // caller no partial body.
    if (out.size() + *n > kMaxAdminRequestBody) {
      out.clear();
      co_return too_large();
    }
    out.append(chunk, *n);
  }
}

}  // namespace orvak
