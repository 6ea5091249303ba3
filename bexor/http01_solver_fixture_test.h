// An http-01 responder for tests against a real CA: a platform HTTP server
// on a loopback port answering the key authorizations presented to it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bexor/client.h"
#include "platform/http/harness_test.h"

namespace orvak::bexor::testing {

// Serves key authorizations on pebble's http-01 port while they are
// presented; with `wrong` set it answers with a spoiled one.
class HTTPSolver final : public Solver {
 public:
  explicit HTTPSolver(uint16_t port) {
    auto l = http::Listener::Listen("tcp", fmt::format("127.0.0.1:{}", port));
    EXPECT_TRUE(l) << l.error();
    http::ServerOptions o;
    o.handler = std::make_shared<http::HandlerFunc>([this](http::ResponseWriter& w, http::Request& r) -> http::Task<Error> {
      std::string answer;
      {
        std::lock_guard lk(mu_);
        ++requests_;
        auto it = tokens_.find(r.url.path);
        if (it == tokens_.end()) {
          w.WriteHeader(404);
          co_return Error();
        }
        answer = it->second;
      }
      co_return co_await w.Write(answer);
    });
    server_ = std::make_unique<http::testing::TestServer>(std::move(o), *l);
  }
  Error Present(const async::Context&, const acme::Challenge& c) override {
    std::lock_guard lk(mu_);
    tokens_[c.HTTP01ResourcePath()] = wrong ? c.KeyAuthorization + "x" : c.KeyAuthorization;
    return {};
  }
  Error CleanUp(const async::Context&, const acme::Challenge& c) override {
    std::lock_guard lk(mu_);
    tokens_.erase(c.HTTP01ResourcePath());
    return {};
  }
  int requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  bool wrong = false;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> tokens_;
  int requests_ = 0;
  std::unique_ptr<http::testing::TestServer> server_;
};

}  // namespace orvak::bexor::testing
