// Fixtures of the reverse proxy's tests: the modules registered once, a pool
// of upstreams whose hosts are given back, and a transport that answers
// from a script.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "modules/orvakevents/app.h"
#include "modules/orvakhttp/reverseproxy/reverseproxy.h"
#include "modules/orvakhttp/reverseproxy/selectionpolicies.h"
#include "platform/http/body.h"

namespace orvak::modules::orvakhttp::reverseproxy::testing {

// http.reverse_proxy.transport.scripted: answers each request with the next
// scripted reply (200 "ok" when none is left) and keeps what it was sent.
class ScriptedTransport final : public Module, public JSONModule<ScriptedTransport>, public RoundTripper {
 public:
  struct Reply {
    int status = 200;
    std::string body = "ok";
    std::string location;
    bool fail = false;  // a transport error in place of a response
  };
  struct Sent {
    std::string method, url, host, dial, body;
    http::Header header;
  };
  static const json::Record<ScriptedTransport>& JsonFields() {
    static const json::Record<ScriptedTransport> r{};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"http.reverse_proxy.transport.scripted", [] { return std::make_unique<ScriptedTransport>(); }};
  }
  Task<Result<http::ClientResponse>> RoundTrip(http::Request& req) override {
    Sent s{req.method, req.url.scheme + "://" + req.url.host + req.url.RequestURI(), req.host, "", "", req.header};
    if (const DialInfo* di = GetDialInfo(req.ctx)) s.dial = di->String();
    if (req.body) {
      std::string buf(4096, '\0');
      for (;;) {
        auto n = co_await req.body->Read(std::span<char>(buf.data(), buf.size()));
        if (!n) break;
        s.body.append(buf.data(), *n);
      }
    }
    Reply reply;
    {
      std::lock_guard lock(mu());
      sent().push_back(s);
      if (!script().empty()) {
        reply = script().front();
        script().pop_front();
      }
    }
    if (reply.fail) co_return Fail(orvak::Error::New("dial tcp: connection refused"));
    http::ClientResponse res;
    res.status_code = reply.status;
    res.proto = "HTTP/1.1";
    if (!reply.location.empty()) res.header.Set("Location", reply.location);
    res.body = http::StringBody(reply.body);
    co_return res;
  }

  static std::mutex& mu() {
    static std::mutex m;
    return m;
  }
  static std::deque<Reply>& script() {
    static std::deque<Reply> s;
    return s;
  }
  static std::vector<Sent>& sent() {
    static std::vector<Sent> s;
    return s;
  }
  static void Reset(std::deque<Reply> replies = {}) {
    std::lock_guard lock(mu());
    script() = std::move(replies);
    sent().clear();
  }
};

inline void RegisterForTests() {
  static const bool once = [] {
    Register();
    orvakevents::Register();
    RegisterModule<ScriptedTransport>();
    return true;
  }();
  (void)once;
}

// Upstreams over hosts of the pool, handed back when it goes.
struct TestPool {
  UpstreamPool pool;
  explicit TestPool(const std::vector<std::string>& dials) {
    for (const auto& d : dials) {
      auto u = std::make_shared<Upstream>();
      u->Dial = d;
      u->fillHost();
      pool.push_back(u);
    }
  }
  ~TestPool() {
    for (auto& u : pool) {
      (void)u->host->countRequest(-u->host->NumRequests());
      hosts().Delete(u->String());
    }
  }
  // Index of `u` in the pool, -1 for none.
  int IndexOf(const std::shared_ptr<Upstream>& u) const {
    for (size_t i = 0; i < pool.size(); ++i) {
      if (pool[i] == u) return static_cast<int>(i);
    }
    return -1;
  }
  void SetRequests(size_t i, int64_t n) { (void)pool[i]->host->countRequest(n - pool[i]->host->NumRequests()); }
  void SetDown(size_t i, bool down) { pool[i]->unhealthy.store(down ? 1 : 0); }
};

}  // namespace orvak::modules::orvakhttp::reverseproxy::testing
