// The request pipeline of a server: the headers every answer carries, the
// request's replacer and context values, the protocol checks, the primary
// routes, and the turning of a handler error into error routes, log
// entries and a status.
#include <chrono>

#include "core/context.h"
#include "core/logger.h"
#include "core/replacer.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/client_ip.h"
#include "modules/orvakhttp/replacer.h"
#include "modules/orvakhttp/vars.h"
#include "platform/http/body.h"
#include "platform/http/errors.h"
#include "platform/http/url.h"

namespace orvak::modules::orvakhttp {

namespace {

constexpr size_t kMaxMethodLength = 32;

// The status, message and fields of an error's log entry.
struct ErrLogValues {
  int status = 500;
  std::string msg;
  std::vector<LogField> fields;
};

ErrLogValues errLogValues(const orvak::Error& err) {
  ErrLogValues v;
  if (const HandlerError* he = err.As<HandlerError>()) {
    v.status = he->StatusCode;
    v.msg = he->Err ? he->Err.message() : err.message();
    v.fields = {Int("status", he->StatusCode), String("err_id", he->ID), String("err_trace", he->Trace)};
  } else {
    v.msg = err.message();
    v.fields = {ErrorField(err)};
  }
  return v;
}

// Enough of the request to find it again in the logs.
LogField RequestField(const http::Request& r) {
  std::string ip = r.remote_addr, port;
  if (auto hp = http::SplitHostPort(r.remote_addr)) {
    ip = hp->host;
    port = hp->port;
  }
  return Object("request", {String("remote_ip", ip), String("remote_port", port), String("proto", r.proto),
                            String("method", r.method), String("host", r.host), String("uri", r.request_uri)});
}

}  // namespace

Task<orvak::Error> Server::ServeHTTP(http::ResponseWriter& w, http::Request& r) {
  if (enable_full_duplex && r.proto_major == 1) {
    if (orvak::Error err = w.EnableFullDuplex()) logger.Warn("failed to enable full duplex", {ErrorField(err)});
  }
  w.Header().Set("Server", "Orvak");

  r.SetValue(std::string(ResponseWriterCtxKey), &w);
  PrepareRequest(r, NewReplacer());
  orvak::Error err;
  if (preloadBody_ && r.body && r.body != http::NoBody()) {
    auto body = co_await http::ReadAll(*r.body);
    if (body) {
      auto shared = std::make_shared<const std::string>(std::move(*body));
      r.body = http::StringBody(*shared);
      r.SetValue(std::string(RequestBodyCtxKey), std::move(shared));
    } else {
      err = StatusError(400, Wrapf(body.error(), "reading request body: {}", body.error()));
    }
  }
  if (!err) err = co_await serveHTTP(w, r);
  // An aborted response goes to the engine as it is: there is no answer to
  // give any more.
  if (err.Is(http::kAbortHandler)) co_return err;
  if (err) co_await HandleError(w, r, err);
  co_return orvak::Error();
}

Task<orvak::Error> Server::serveHTTP(http::ResponseWriter& w, http::Request& r) {
  if (r.method.size() > kMaxMethodLength) co_return orvak::Error(HandlerError(orvak::Error(), 405));
  if (r.proto_major == 1 && r.proto_minor == 1 && r.host.empty()) {
    co_return orvak::Error(HandlerError(orvak::Error::New("rfc9112 forbids empty Host"), 400));
  }
  co_return co_await primaryHandlerChain->ServeHTTP(w, r);
}

Task<orvak::Error> Server::enforcementHandler(http::ResponseWriter& w, http::Request& r, Handler& next) {
  // The strict SNI check compares a request's TLS server name with its Host;
  // requests of this build carry no TLS state, so there is nothing to check.
  co_return co_await next.ServeHTTP(w, r);
}

void Server::PrepareRequest(http::Request& r, std::shared_ptr<Replacer> repl) {
  r.SetValue(std::string(kReplacerCtxKey), std::move(repl));
  r.SetValue(std::string(ServerCtxKey), static_cast<const RequestServer*>(this));
  auto vars = std::make_shared<VarMap>();
  auto [trusted_proxy, client_ip] = determineTrustedProxy(r, this);
  (*vars)["trusted_proxy"] = trusted_proxy;
  (*vars)["client_ip"] = std::move(client_ip);
  r.SetValue(std::string(VarsCtxKey), std::move(vars));
  r.SetValue(std::string(RouteGroupCtxKey), std::make_shared<RouteGroups>());
  r.SetValue(std::string(OriginalRequestCtxKey), OriginalRequest{r.method, r.remote_addr, r.request_uri, r.url});
  addHTTPVarsToReplacer(*ReplacerOf(r), r, ResponseWriterOf(r));
}

Task<void> Server::HandleError(http::ResponseWriter& w, http::Request& r, const orvak::Error& err) {
  // Error routes see the request as it came in, whatever handlers rewrote.
  if (const auto* orig = r.ctx.Get<OriginalRequest>(OriginalRequestCtxKey)) {
    r.method = orig->method;
    r.remote_addr = orig->remote_addr;
    r.request_uri = orig->request_uri;
    r.url = orig->url;
  }
  const Logger log = errorLogger.With({RequestField(r)});
  ErrLogValues v = errLogValues(err);
  HTTPErrorConfig::WithError(r, err);

  const HandlerError* own = AsHandlerError(err);
  int status = v.status;
  if (errors && !errors->routes.empty() && errorHandlerChain) {
    orvak::Error second = co_await errorHandlerChain->ServeHTTP(w, r);
    if (!second) {
      log.Debug(v.msg, v.fields);
      co_return;
    }
    std::vector<LogField> fields = {String("error", second.message()), Namespace("first_error"),
                                    String("msg", v.msg)};
    fields.insert(fields.end(), v.fields.begin(), v.fields.end());
    log.Error("error handling handler error", std::move(fields));
    status = own ? own->StatusCode : 500;
  } else if (v.status < 500) {
    log.Debug(v.msg, v.fields);
  } else {
    log.Error(v.msg, v.fields);
  }
  if (status < 100 || status > 999) status = 500;
  w.WriteHeader(status);
}

Task<Result<std::unique_ptr<http::Conn>>> Server::WrapConn(std::unique_ptr<http::Conn> conn) {
  for (auto& mod : listenerWrappers) {
    // Null and the placeholder mark the TLS place; TLS itself is not part
    // of this build.
    auto* wrapper = dynamic_cast<ListenerWrapper*>(mod.get());
    if (!wrapper) continue;
    auto wrapped = co_await wrapper->WrapConn(std::move(conn));
    if (!wrapped) co_return Fail(wrapped.error());
    conn = std::move(*wrapped);
  }
  co_return std::move(conn);
}

}  // namespace orvak::modules::orvakhttp
