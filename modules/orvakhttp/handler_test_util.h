// Helpers for this directory's tests: a recording response writer, requests
// prepared as the server prepares them, a coroutine runner, and small
// handler and matcher modules registered only in the test binaries.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "core/replacer.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/pathstats.h"
#include "modules/orvakhttp/routes.h"
#include "modules/orvakhttp/vars.h"
#include "platform/http/errors.h"
#include "platform/json/fields.h"

namespace orvak::modules::orvakhttp::testing {

// Runs a coroutine to its end on an io_context of its own.
template <class T>
T RunTask(Task<T> task) {
  boost::asio::io_context io;
  std::optional<T> out;
  std::exception_ptr ex;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
    ex = e;
    out = std::move(v);
  });
  io.run();
  if (ex) std::rethrow_exception(ex);
  return std::move(*out);
}

// A connection over fixed input that keeps what is written to it.
class FakeConn final : public net::Conn {
 public:
  explicit FakeConn(std::string input) : input_(std::move(input)) {}
  Task<Result<size_t>> ReadSome(std::span<char> buf) override {
    if (input_.empty()) co_return Fail(orvak::Error::Of(http::kEOF));
    size_t n = std::min(buf.size(), input_.size());
    std::copy_n(input_.data(), n, buf.data());
    input_.erase(0, n);
    co_return n;
  }
  Task<orvak::Error> Write(std::string_view data) override {
    written += data;
    ++writes;
    co_return orvak::Error();
  }
  void Close() override {}
  std::string RemoteAddr() const override { return "127.0.0.1:1"; }
  std::string LocalAddr() const override { return "127.0.0.1:2"; }
  std::string_view Network() const override { return "tcp"; }

  std::string written;
  int writes = 0;  // calls of Write

 private:
  std::string input_;
};

// What a client would see: every status passed on (informational ones
// included, each with the header fields it went out with) and the body.
class FakeWriter : public http::ResponseWriter {
 public:
  struct Sent {
    int status;
    http::Header header;
  };

  http::Header& Header() override { return header; }
  void WriteHeader(int status) override {
    if (final_status != 0) return;
    sent.push_back({status, header});
    if (status < 100 || status > 199) final_status = status;
  }
  Task<orvak::Error> Write(std::string_view data) override {
    if (final_status == 0) WriteHeader(200);
    body += data;
    co_return orvak::Error();
  }
  Task<orvak::Error> Flush() override {
    if (!can_flush) co_return orvak::Error::Of(http::kNotSupported);
    ++flushes;
    co_return orvak::Error();
  }
  orvak::Error Abort() override {
    aborted = true;
    return {};
  }
  Task<Result<http::Hijacked>> Hijack() override {
    if (!hijack_conn) co_return Fail(orvak::Error::Of(http::kNotSupported));
    co_return http::Hijacked{std::move(hijack_conn), hijack_buffered};
  }

  std::vector<int> Statuses() const {
    std::vector<int> out;
    for (const Sent& s : sent) out.push_back(s.status);
    return out;
  }

  http::Header header;
  std::vector<Sent> sent;
  int final_status = 0;
  std::string body;
  int flushes = 0;
  bool can_flush = true;
  bool aborted = false;
  std::unique_ptr<net::Conn> hijack_conn;
  std::string hijack_buffered;
};

// A request with the context values the server gives every request: a
// replacer, the variable map, the route-group set and, when given, the
// server.
inline http::Request NewRequest(std::string_view path = "/", const RequestServer* server = nullptr) {
  http::Request r;
  r.url.path = std::string(path);
  r.request_uri = std::string(path);
  r.SetValue(std::string(kReplacerCtxKey), NewReplacer());
  r.SetValue(std::string(VarsCtxKey), std::make_shared<VarMap>());
  r.SetValue(std::string(RouteGroupCtxKey), std::make_shared<RouteGroups>());
  r.SetValue(std::string(PathStatsCtxKey), std::make_shared<PathStats>());
  if (server) r.SetValue(std::string(ServerCtxKey), server);
  return r;
}

// The steps recorded in the request variable "trail".
inline std::vector<std::string> Trail(const http::Request& r) {
  ReplacerValue v = GetVar(r.ctx, "trail");
  const auto* list = v.Get<std::vector<std::string>>();
  return list ? *list : std::vector<std::string>{};
}
inline void AddTrail(const http::Request& r, std::string step) {
  std::vector<std::string> t = Trail(r);
  t.push_back(std::move(step));
  SetVar(r.ctx, "trail", std::move(t));
}

// http.handlers.test_step: records its tag, then optionally writes a
// status and body, fails with a status, or calls next.
class TestStep final : public Module, public JSONModule<TestStep>, public MiddlewareHandler {
 public:
  std::string tag;
  bool next = true;
  int fail = 0;             // return a HandlerError with this status
  bool fail_plain = false;  // return an error without status
  int status = 0;
  std::string write;
  static const json::Record<TestStep>& JsonFields() {
    static const json::Record<TestStep> r{
        json::Field("tag", &TestStep::tag),       json::Field("next", &TestStep::next),
        json::Field("fail", &TestStep::fail),     json::Field("fail_plain", &TestStep::fail_plain),
        json::Field("status", &TestStep::status), json::Field("write", &TestStep::write),
    };
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"http.handlers.test_step", [] { return std::make_unique<TestStep>(); }};
  }
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& nx) override {
    AddTrail(r, tag);
    if (fail) co_return StatusError(fail, Errorf("{} failed", tag));
    if (fail_plain) co_return Errorf("{} failed", tag);
    if (status) w.WriteHeader(status);
    if (!write.empty()) co_await w.Write(write);
    if (next) co_return co_await nx.ServeHTTP(w, r);
    co_return orvak::Error();
  }
};

// http.matchers.test_path: matches a path prefix; with `error`, a matching
// path fails with a 403 of that text. Records "?<prefix>" on each
// evaluation.
class TestPathMatcher final : public Module, public JSONModule<TestPathMatcher>, public RequestMatcherWithError {
 public:
  std::string prefix;
  std::string error;
  static const json::Record<TestPathMatcher>& JsonFields() {
    static const json::Record<TestPathMatcher> r{
        json::Field("prefix", &TestPathMatcher::prefix),
        json::Field("error", &TestPathMatcher::error),
    };
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"http.matchers.test_path", [] { return std::make_unique<TestPathMatcher>(); }};
  }
  Result<bool> MatchWithError(const http::Request& r) const override {
    AddTrail(r, "?" + prefix);
    const bool match = r.url.path.starts_with(prefix);
    if (match && !error.empty()) return Fail(StatusError(403, orvak::Error::New(error)));
    return match;
  }
};

// http.matchers.test_legacy: the older interface; reports `error` through
// the variable matchers.error.
class TestLegacyMatcher final : public Module, public JSONModule<TestLegacyMatcher>, public RequestMatcher {
 public:
  std::string prefix;
  std::string error;
  static const json::Record<TestLegacyMatcher>& JsonFields() {
    static const json::Record<TestLegacyMatcher> r{
        json::Field("prefix", &TestLegacyMatcher::prefix),
        json::Field("error", &TestLegacyMatcher::error),
    };
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"http.matchers.test_legacy", [] { return std::make_unique<TestLegacyMatcher>(); }};
  }
  bool Match(const http::Request& r) const override {
    if (!error.empty()) {
      SetVar(r.ctx, "matchers.error", orvak::Error::New(error));
      return false;
    }
    return r.url.path.starts_with(prefix);
  }
};

// http.matchers.test_neither: a module of the matcher namespace that is no
// matcher.
class TestNotAMatcher final : public Module {
 public:
  ModuleInfo OrvakModule() const override {
    return {"http.matchers.test_neither", [] { return std::make_unique<TestNotAMatcher>(); }};
  }
};

// A module of the handlers' namespace that is no handler.
class TestNotAHandler final : public Module {
 public:
  ModuleInfo OrvakModule() const override {
    return {"http.handlers.test_not_handler", [] { return std::make_unique<TestNotAHandler>(); }};
  }
};

inline void RegisterTestModules() {
  if (!GetModule("http.handlers.test_not_handler")) RegisterModule<TestNotAHandler>();
  if (!GetModule("http.handlers.test_step")) RegisterModule<TestStep>();
  if (!GetModule("http.matchers.test_path")) RegisterModule<TestPathMatcher>();
  if (!GetModule("http.matchers.test_legacy")) RegisterModule<TestLegacyMatcher>();
  if (!GetModule("http.matchers.test_neither")) RegisterModule<TestNotAMatcher>();
}

// The end of a chain under test: records "end" (with "+err" when the
// request carries a handler-chain error) and counts its calls.
class TestEnd final : public Handler {
 public:
  Task<orvak::Error> ServeHTTP(http::ResponseWriter&, http::Request& r) override {
    ++calls;
    const auto* err = r.ctx.Get<orvak::Error>(ErrorCtxKey);
    AddTrail(r, err && *err ? "end+err" : "end");
    co_return orvak::Error();
  }
  int calls = 0;
};

// A provisioned route list from its JSON.
inline RouteList ProvisionedRoutes(std::string_view json_text) {
  RouteList routes;
  orvak::Error err = routes.UnmarshalJSON(json_text);
  EXPECT_FALSE(err) << err;
  Context ctx;
  err = routes.Provision(ctx);
  EXPECT_FALSE(err) << err;
  return routes;
}

// A server with named routes.
class TestServer final : public RequestServer {
 public:
  const Route* NamedRoute(std::string_view name) const override {
    auto it = named.find(std::string(name));
    return it == named.end() ? nullptr : &it->second;
  }
  void LogHandlerTrace(const http::Request&, const MiddlewareHandler& h) const override {
    ++traced;
    (void)h;
  }
  std::map<std::string, Route> named;
  mutable int traced = 0;
};


// Loads in the test binaries start admin endpoints: on a free port, never
// the default one.
[[maybe_unused]] inline const bool kAdminOnFreePort = [] {
  ::setenv("ORVAK_ADMIN", "127.0.0.1:0", 0);
  return true;
}();

// Sends raw bytes to a loopback port and reads until the server closes
// (requests sent this way ask it to).
inline std::string RawExchange(int port, const std::string& bytes) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, bytes.data(), bytes.size(), 0);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

}  // namespace orvak::modules::orvakhttp::testing
