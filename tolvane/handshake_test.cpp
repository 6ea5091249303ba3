#include "tolvane/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "tolvane/cache.h"
#include "tolvane/certs_testing.h"

namespace orvak::tolvane {
namespace {

using testing::CertTemplate;
using testing::MakeCert;

struct HandshakeFixture : ::testing::Test {
  HandshakeFixture() {
    CacheOptions o;
    o.GetConfigForCert = [](const Certificate&) -> Result<std::shared_ptr<Config>> { return nullptr; };
    cache = NewCache(o);
  }

  std::shared_ptr<Config> config(std::string default_name, std::string fallback_name) {
    return New(cache, {.OnEvent = [this](const Context&, std::string_view, const EventData&) { return veto; },
                       .DefaultServerName = std::move(default_name),
                       .FallbackServerName = std::move(fallback_name),
                       .Issuers = std::vector<std::shared_ptr<Issuer>>{},
                       .Logger = NopLogger()});
  }

  // Caches a certificate and remembers its hash under `label`.
  void add(const std::string& label, const CertTemplate& tmpl) {
    testing::CertPEM pem = MakeCert(tmpl);
    auto hash = config("", "")->CacheUnmanagedCertificatePEMBytes(BackgroundContext(), pem.cert, pem.key, {label});
    ASSERT_TRUE(hash) << hash.error();
    labels[*hash] = label;
  }

  std::shared_ptr<Cache> cache;
  std::map<std::string, std::string> labels;
  Error veto;
};

TEST_F(HandshakeFixture, ChoosesByNameWildcardLocalAddressDefaultAndFallback) {
  add("exact", {.cn = "a.example.com", .dns = {"a.example.com"}});
  add("wildcard", {.cn = "*.example.com", .dns = {"*.example.com"}});
  add("deep-wildcard", {.cn = "*.*.example.org", .dns = {"*.*.example.org"}});
  add("default", {.cn = "default.test", .dns = {"default.test"}});
  add("fallback", {.cn = "fallback.test", .dns = {"fallback.test"}});
  add("ipv4", {.cn = "", .ips = {"127.0.0.1"}});
  add("ipv6", {.cn = "", .ips = {"fe80::1"}});

  struct Case {
    std::string sni;
    std::string local;
    std::string default_name;
    std::string fallback_name;
    std::string want;  // a label, or the error
    bool defaulted;
  };
  const Case cases[] = {
      {"A.Example.COM ", "", "", "", "exact", false},
      {"b.example.com", "", "", "", "wildcard", false},
      // Labels are replaced from the left, one more each time: *.example.com
      // is never a candidate of a name two labels deeper.
      {"x.b.example.com", "", "", "fallback.test", "fallback", true},
      {"x.y.example.org", "", "", "", "deep-wildcard", false},
      // The default name is for handshakes without a server name only.
      {"other.test", "", "default.test", "", "no certificate available for 'other.test'", false},
      {"other.test", "", "default.test", " Fallback.Test", "fallback", true},
      {"", "127.0.0.1:8443", "default.test", "", "ipv4", false},
      {"", "[fe80::1%eth0]:443", "", "", "ipv6", false},
      {"", "127.0.0.2:8443", "Default.Test", "fallback.test", "default", true},
      {"", "", "", "fallback.test", "fallback", true},
      {"", "", "", "", "no certificate available for ''", false},
      {"", "10.1.1.1:443", "", "", "no certificate available for '10.1.1.1'", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni + " / " + c.local + " / " + c.default_name + " / " + c.fallback_name);
    auto cfg = config(c.default_name, c.fallback_name);
    net::ClientHello hello;
    hello.server_name = c.sni;
    HelloConn conn{c.local, c.local.empty() ? "" : "192.0.2.1:5000"};
    auto got = GetCertificateWithContext(*cfg, BackgroundContext(), hello, conn);
    if (c.want.starts_with("no certificate")) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), c.want);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(labels[(*got)->Hash()], c.want);
    CacheLookup hit = getCertificateFromCache(*cfg, hello, conn);
    EXPECT_EQ(hit.defaulted, c.defaulted);
    EXPECT_EQ(hit.matched, !c.defaulted);
  }
}

TEST_F(HandshakeFixture, AnEventHandlerErrorAbortsTheHandshake) {
  add("exact", {.cn = "a.example.com", .dns = {"a.example.com"}});
  veto = Errorf("not today");
  net::ClientHello hello;
  hello.server_name = "a.example.com";
  auto got = GetCertificateWithContext(*config("", ""), BackgroundContext(), hello);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "handshake aborted by event handler: not today");
}

// The handshake's event (and the client hello it carries) is made only for
// a hook that wants it; unasked, the hook is taken to want every event.
TEST_F(HandshakeFixture, TheHandshakeEventGoesOnlyToAHookThatWantsIt) {
  add("exact", {.cn = "a.example.com", .dns = {"a.example.com"}});
  veto = Errorf("not today");
  net::ClientHello hello;
  hello.server_name = "a.example.com";
  const struct {
    const char* name;
    std::function<bool(std::string_view)> wanted;
    bool aborted;
  } cases[] = {
      {"not asked", nullptr, true},
      {"wanted", [](std::string_view e) { return e == "tls_get_certificate"; }, true},
      {"not wanted", [](std::string_view) { return false; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    auto cfg = config("", "");
    cfg->EventWanted = c.wanted ? std::function<bool(std::string_view)>([&, w = c.wanted](std::string_view e) {
      asked.emplace_back(e);
      return w(e);
    })
                                : nullptr;
    auto got = GetCertificateWithContext(*cfg, BackgroundContext(), hello);
    if (c.aborted) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "handshake aborted by event handler: not today");
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(labels[(*got)->Hash()], "exact");
    }
    if (c.wanted) EXPECT_THAT(asked, ::testing::ElementsAre("tls_get_certificate"));
  }
}

TEST(DefaultCertificateSelector, PrefersUsableAndCurrentlyValid) {
  const auto now = std::chrono::system_clock::now();
  auto make = [&](const std::string& cn, bool expired) {
    testing::CertPEM pem = MakeCert({.cn = cn,
                                     .dns = {"a.test"},
                                     .not_before = now - std::chrono::hours(48),
                                     .not_after = expired ? now - std::chrono::hours(1) : now + std::chrono::hours(24)});
    auto c = makeCertificate(pem.cert, pem.key);
    EXPECT_TRUE(c);
    return std::make_shared<const Certificate>(std::move(*c));
  };
  auto expired1 = make("expired1", true);
  auto expired2 = make("expired2", true);
  auto valid = make("valid", false);

  net::ClientHello ecdsa;
  ecdsa.signature_schemes = {0x0403, 0x0804};
  net::ClientHello rsa_only;
  rsa_only.signature_schemes = {0x0804, 0x0401};

  struct Case {
    const char* name;
    const net::ClientHello& hello;
    std::vector<std::shared_ptr<const Certificate>> choices;
    std::shared_ptr<const Certificate> want;
  };
  const Case cases[] = {
      {"one is returned untested", rsa_only, {expired1}, expired1},
      {"the currently valid one", ecdsa, {expired1, valid, expired2}, valid},
      {"none valid: the last usable", ecdsa, {expired1, expired2}, expired2},
      {"none usable: the first", rsa_only, {expired1, valid, expired2}, expired1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DefaultCertificateSelector(c.hello, c.choices);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, c.want);
  }
  auto none = DefaultCertificateSelector(ecdsa, {});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no certificates available");
}

}  // namespace
}  // namespace orvak::tolvane
