#include "modules/orvaktls/ondemand.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "orvakconfig/orvakfile/dispenser.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "tolvane/certs_testing.h"
#include "tolvane/ondemand.h"
#include "tolvane/stub_http_test.h"

namespace orvak::modules::orvaktls {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

using tolvane::testing::StubHTTP;

TEST(PermissionByHTTP, AsksTheEndpointWithTheDomainAndJudgesByStatus) {
  StubHTTP stub([](const std::string& target) -> StubHTTP::Reply {
    if (target.find("domain=ok.example") != std::string::npos) return {200};
    if (target.find("domain=empty.example") != std::string::npos) return {204};
    if (target.find("domain=moved.example") != std::string::npos) return {301, "Location: /elsewhere\r\n"};
    return {403};
  });
  PermissionByHTTP p;
  p.endpoint = stub.Base() + "/check?token=abc&domain=stale";
  Context ctx;
  ASSERT_FALSE(p.Provision(ctx));

  EXPECT_FALSE(p.CertificateAllowed(async::BackgroundContext(), "ok.example"));
  EXPECT_FALSE(p.CertificateAllowed(async::BackgroundContext(), "empty.example"));
  // The endpoint keeps its own query; an earlier domain is replaced.
  EXPECT_EQ(stub.Targets().at(0), "/check?domain=ok.example&token=abc");

  Error refused = p.CertificateAllowed(async::BackgroundContext(), "no.example");
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused.Is(ErrCertificateNotAllowed));
  EXPECT_EQ(refused.message(), "no.example: certificate not allowed by permission module " + p.endpoint +
                                   " - non-2xx status code 403");

  // A redirect is never followed, and counts as a failure to ask.
  Error moved = p.CertificateAllowed(async::BackgroundContext(), "moved.example");
  ASSERT_TRUE(moved);
  EXPECT_FALSE(moved.Is(ErrCertificateNotAllowed));
  EXPECT_EQ(moved.message(), "checking " + p.endpoint +
                                 " to determine if certificate for hostname 'moved.example' should be allowed: "
                                 "following http redirects is not allowed");
  EXPECT_EQ(stub.Targets().size(), 4u);
}

TEST(PermissionByHTTP, FailuresToPrepareOrReachTheEndpoint) {
  PermissionByHTTP p;
  Context ctx;
  ASSERT_FALSE(p.Provision(ctx));
  p.endpoint = "http://127.0.0.1:1/{unknown.placeholder}";
  Error err = p.CertificateAllowed(async::BackgroundContext(), "a.example");
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), ::testing::StartsWith("preparing 'ask' endpoint: "));

  // Nothing listens there: the question fails without being a refusal.
  p.endpoint = "http://127.0.0.1:1/ask";
  err = p.CertificateAllowed(async::BackgroundContext(), "a.example");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrCertificateNotAllowed));
  EXPECT_THAT(err.message(), HasSubstr("to determine if certificate for hostname 'a.example' should be allowed: "));
}

TEST(PermissionByHTTP, AnEndpointThatDoesNotAnswerInTenSecondsFails) {
  StubHTTP stub([](const std::string&) -> StubHTTP::Reply { return {200, "", "", 13s}; });
  PermissionByHTTP p;
  p.endpoint = stub.Base() + "/ask";
  Context ctx;
  ASSERT_FALSE(p.Provision(ctx));
  const auto start = std::chrono::steady_clock::now();
  Error err = p.CertificateAllowed(async::BackgroundContext(), "slow.example");
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(ErrCertificateNotAllowed));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 12500ms);
}

TEST(HTTPCertGetter, SendsTheHelloAndReadsTheAnswer) {
  tolvane::testing::CertPEM pem = tolvane::testing::MakeCert({.cn = "got.example", .dns = {"got.example"}});
  StubHTTP stub([&](const std::string& target) -> StubHTTP::Reply {
    if (target.find("server_name=got.example") != std::string::npos) return {200, "", pem.cert + pem.key};
    if (target.find("server_name=none.example") != std::string::npos) return {204};
    return {404};
  });
  HTTPCertGetter g;
  Context ctx;
  EXPECT_EQ(g.Provision(ctx).message(), "URL is required");
  g.url = stub.Base() + "/cert?keep=1";
  ASSERT_FALSE(g.Provision(ctx));

  net::ClientHello hello;
  hello.server_name = "got.example";
  hello.signature_schemes = {0x0403, 0x0804};
  hello.cipher_suites = {0x1301, 0xc02b};
  async::WithValue withConn(async::BackgroundContext(), std::string(tolvane::HelloInfoContextKey),
                            tolvane::ClientHelloInfo{hello, {"[fe80::1%eth0]:443", "10.0.0.2:999"}});
  auto got = g.GetCertificate(withConn, hello);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_FALSE((*got)->Chain.empty());
  EXPECT_EQ(stub.Targets().at(0),
            "/cert?cipher_suites=1301%2Cc02b&keep=1&local_ip=fe80%3A%3A1&server_name=got.example&signature_schemes="
            "403%2C804");

  hello.server_name = "none.example";
  auto none = g.GetCertificate(async::BackgroundContext(), hello);
  ASSERT_TRUE(none) << none.error();
  EXPECT_FALSE(*none);
  hello.server_name = "missing.example";
  auto missing = g.GetCertificate(async::BackgroundContext(), hello);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "got HTTP 404");
}

// The endpoint may redirect, relatively or not, up to ten times.
TEST(HTTPCertGetter, FollowsRedirects) {
  tolvane::testing::CertPEM pem = tolvane::testing::MakeCert({.cn = "got.example", .dns = {"got.example"}});
  std::string base;
  StubHTTP stub([&](const std::string& target) -> StubHTTP::Reply {
    if (target.starts_with("/moved")) return {302, "Location: /hop?n=1\r\n"};
    if (target.starts_with("/hop")) return {307, "Location: " + base + "/final\r\n"};
    if (target.starts_with("/final")) return {200, "", pem.cert + pem.key};
    if (target.starts_with("/loop")) return {301, "Location: loop\r\n"};
    return {404};
  });
  base = stub.Base();
  net::ClientHello hello;
  hello.server_name = "got.example";
  HTTPCertGetter g;
  Context ctx;
  g.url = stub.Base() + "/moved";
  ASSERT_FALSE(g.Provision(ctx));
  auto got = g.GetCertificate(async::BackgroundContext(), hello);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);
  EXPECT_FALSE((*got)->Chain.empty());
  ASSERT_EQ(stub.Targets().size(), 3u);
  EXPECT_EQ(stub.Targets()[1], "/hop?n=1");
  EXPECT_EQ(stub.Targets()[2], "/final");

  g.url = stub.Base() + "/loop";
  auto looped = g.GetCertificate(async::BackgroundContext(), hello);
  ASSERT_FALSE(looped);
  EXPECT_THAT(looped.error().message(), HasSubstr("stopped after 10 redirects"));
  EXPECT_EQ(stub.Targets().size(), 3u + 11u);
}

TEST(Tailscale, AsksTheDaemonOnlyForNamesOfItsDomain) {
  tolvane::testing::CertPEM pem =
      tolvane::testing::MakeCert({.cn = "box.tail1.ts.net", .dns = {"box.tail1.ts.net"}});
  std::atomic<bool> statusDown{false};
  StubHTTP daemon([&](const std::string& target) -> StubHTTP::Reply {
    if (target == "/localapi/v0/status") {
      if (statusDown) return {500, "", "starting"};
      return {200, "", R"({"CertDomains":["box.tail1.ts.net"]})"};
    }
    if (target == "/localapi/v0/cert/box.tail1.ts.net?type=pair") return {200, "", pem.key + pem.cert};
    return {404, "", "no such cert"};
  });
  SetVPNDaemonEndpointForTest({"tcp", daemon.Base().substr(7)});
  Tailscale t;
  Context ctx;
  ASSERT_FALSE(t.Provision(ctx));
  net::ClientHello hello;

  hello.server_name = "box.example.com";
  auto outside = t.GetCertificate(async::BackgroundContext(), hello);
  ASSERT_TRUE(outside);
  EXPECT_FALSE(*outside);
  EXPECT_TRUE(daemon.Targets().empty());  // never asked

  hello.server_name = "box.tail1.ts.net";
  auto got = t.GetCertificate(async::BackgroundContext(), hello);
  ASSERT_TRUE(got) << got.error();
  ASSERT_TRUE(*got);

  hello.server_name = "other.tail1.ts.net";
  auto notListed = t.GetCertificate(async::BackgroundContext(), hello);
  ASSERT_TRUE(notListed);
  EXPECT_FALSE(*notListed);

  // A daemon that cannot report its status is still asked for the name.
  statusDown = true;
  auto refused = t.GetCertificate(async::BackgroundContext(), hello);
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().message(), HasSubstr("404"));
  EXPECT_EQ(daemon.Targets().back(), "/localapi/v0/cert/other.tail1.ts.net?type=pair");
  SetVPNDaemonEndpointForTest({});
}

TEST(OnDemandModules, OrvakfileForms) {
  struct Case {
    std::string snippet;
    std::string module;  // "permission" or "getter"
    std::string want;    // the argument read, or the error's start
    bool ok;
  };
  const Case cases[] = {
      {"http https://ask.example/check", "permission", "https://ask.example/check", true},
      {"http", "permission", "wrong argument count", false},
      {"http a b", "permission", "wrong argument count", false},
      {"http https://certs.example", "getter", "https://certs.example", true},
      {"http", "getter", "wrong argument count", false},
      {"http a b", "getter", "wrong argument count", false},
      {"http a {\n  x\n}", "getter", "block not allowed here", false},
      {"tailscale", "vpn", "", true},
      {"tailscale extra", "vpn", "wrong argument count", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.snippet);
    auto tokens = orvakconfig::orvakfile::Tokenize(c.snippet, "Testfile");
    ASSERT_TRUE(tokens);
    orvakconfig::orvakfile::Dispenser d(std::move(*tokens));
    Error err;
    std::string got;
    if (c.module == "permission") {
      PermissionByHTTP p;
      err = p.UnmarshalOrvakfile(d);
      got = p.endpoint;
    } else if (c.module == "getter") {
      HTTPCertGetter g;
      err = g.UnmarshalOrvakfile(d);
      got = g.url;
    } else {
      Tailscale t;
      err = t.UnmarshalOrvakfile(d);
    }
    if (c.ok) {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(got, c.want);
    } else {
      ASSERT_TRUE(err);
      EXPECT_THAT(err.message(), HasSubstr(c.want));
    }
  }
  // No tokens at all leave the permission module empty.
  orvakconfig::orvakfile::Dispenser empty(std::vector<orvakconfig::orvakfile::Token>{});
  PermissionByHTTP p;
  EXPECT_FALSE(p.UnmarshalOrvakfile(empty));
  EXPECT_EQ(p.endpoint, "");
}

}  // namespace
}  // namespace orvak::modules::orvaktls
