#include "tolvane/handshake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <algorithm>
#include <map>

#include "platform/net/tls_conn.h"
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

// Every handshake picks its certificate: entries of a level the logger does
// not write are not even handed to it, with fields made for them.
TEST_F(HandshakeFixture, AHandshakeHandsNoEntryToALoggerThatSkipsItsLevel) {
  add("exact", {.cn = "a.example.com", .dns = {"a.example.com"}});
  struct LevelLogger final : Logger {
    LogLevel min;
    mutable std::vector<LogLevel> seen;
    explicit LevelLogger(LogLevel m) : min(m) {}
    void Log(LogLevel level, std::string_view, const std::vector<LogField>&) const override { seen.push_back(level); }
    bool Enabled(LogLevel level) const override { return level >= min; }
  };
  for (const LogLevel min : {LogLevel::kInfo, LogLevel::kDebug}) {
    auto log = std::make_shared<LevelLogger>(min);
    auto cfg = New(cache, {.Issuers = std::vector<std::shared_ptr<Issuer>>{}, .Logger = log});
    net::ClientHello hello;
    hello.server_name = "a.example.com";
    auto got = GetCertificateWithContext(*cfg, BackgroundContext(), hello, HelloConn{"127.0.0.1:443", "192.0.2.1:5000"});
    ASSERT_TRUE(got) << got.error();
    const bool any_debug = std::find(log->seen.begin(), log->seen.end(), LogLevel::kDebug) != log->seen.end();
    // With debug on, the selection's entries still come.
    EXPECT_EQ(any_debug, min == LogLevel::kDebug);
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


// Moves what `from` wrote into `to`'s input.
void Pass(BIO* from, BIO* to) {
  char buf[4096];
  for (int n; (n = BIO_read(from, buf, sizeof buf)) > 0;) BIO_write(to, buf, n);
}

// A handshake between `client` and `server` over memory; whether both
// finished.
bool HandshakeOverMemory(SSL* server, SSL* client) {
  BIO* bios[4];
  for (BIO*& b : bios) {
    b = BIO_new(BIO_s_mem());
    BIO_set_mem_eof_return(b, -1);
  }
  SSL_set_bio(server, bios[0], bios[1]);
  SSL_set_bio(client, bios[2], bios[3]);
  SSL_set_accept_state(server);
  SSL_set_connect_state(client);
  for (int turn = 0; turn < 20; ++turn) {
    const int c = SSL_do_handshake(client);
    Pass(bios[3], bios[0]);
    const int srv = SSL_do_handshake(server);
    Pass(bios[1], bios[2]);
    if (c == 1 && srv == 1) return true;
  }
  return false;
}

int SelectH2(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
             void*) {
  static const unsigned char h2[] = {2, 'h', '2'};
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, h2, sizeof h2, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

TEST(CertificateContexts, HandshakesSwitchToTheContextMadeOnceForTheCertificate) {
  testing::CertPEM pem = MakeCert({.cn = "a.test", .dns = {"a.test"}});
  auto made = makeCertificate(pem.cert, pem.key);
  ASSERT_TRUE(made) << made.error();
  auto cert = std::make_shared<Certificate>(std::move(*made));
  cert->OCSPStaple = "the staple";
  net::SslCtx client_ctx = net::AdoptSslCtx(SSL_CTX_new(TLS_client_method()));
  int configured = 0;
  auto configure = [&](SSL_CTX* raw) {
    ++configured;
    SSL_CTX_set_alpn_select_cb(raw, SelectH2, nullptr);
    return Error();
  };
  // A connection made from `base` is served the certificate through its
  // context: the chain, the staple and what `configure` set (ALPN).
  auto serve = [&](const net::SslCtx& base) -> SSL_CTX* {
    SSL* server = SSL_new(base.get());
    SSL* client = SSL_new(client_ctx.get());
    SSL_set_tlsext_status_type(client, TLSEXT_STATUSTYPE_ocsp);
    SSL_set_alpn_protos(client, reinterpret_cast<const unsigned char*>("\x02h2\x08http/1.1"), 12);
    SSL_CTX* used = nullptr;
    if (Error err = UseCertificateContext(server, *cert, base, configure)) {
      ADD_FAILURE() << err;
    } else if (!HandshakeOverMemory(server, client)) {
      ADD_FAILURE() << "handshake failed";
    } else {
      used = SSL_get_SSL_CTX(server);
      EXPECT_NE(used, base.get());
      EXPECT_EQ(BaseContext(server), base.get());
      EXPECT_EQ(X509_cmp(SSL_get0_peer_certificate(client), cert->Leaf.get()), 0);
      const unsigned char* staple = nullptr;
      const long n = SSL_get_tlsext_status_ocsp_resp(client, &staple);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(staple), n > 0 ? static_cast<size_t>(n) : 0), "the staple");
      const unsigned char* proto = nullptr;
      unsigned int proto_len = 0;
      SSL_get0_alpn_selected(client, &proto, &proto_len);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(proto), proto_len), "h2");
    }
    SSL_free(client);
    SSL_free(server);
    return used;
  };

  net::SslCtx base = net::AdoptSslCtx(SSL_CTX_new(TLS_server_method()));
  SSL_CTX* first = serve(base);
  SSL_CTX* second = serve(base);
  EXPECT_NE(first, nullptr);
  EXPECT_EQ(first, second);
  EXPECT_EQ(configured, 1);
  EXPECT_EQ(cert->contexts.size(), 1u);

  // A changed record is a copy, which serves nothing its predecessor made.
  Certificate renewed = *cert;
  EXPECT_EQ(renewed.contexts.size(), 0u);

  // Another base gets a context of its own; one made from a base that is
  // gone goes then.
  net::SslCtx other = net::AdoptSslCtx(SSL_CTX_new(TLS_server_method()));
  EXPECT_NE(serve(other), first);
  EXPECT_EQ(cert->contexts.size(), 2u);
  base.reset();
  net::SslCtx third = net::AdoptSslCtx(SSL_CTX_new(TLS_server_method()));
  serve(third);
  EXPECT_EQ(configured, 3);
  EXPECT_EQ(cert->contexts.size(), 2u);

  // A context that cannot be set up fails the handshake and is not kept.
  net::SslCtx failing = net::AdoptSslCtx(SSL_CTX_new(TLS_server_method()));
  SSL* server = SSL_new(failing.get());
  const Error err = UseCertificateContext(server, *cert, failing, [](SSL_CTX*) { return Errorf("no good"); });
  EXPECT_EQ(err.message(), "no good");
  EXPECT_EQ(SSL_get_SSL_CTX(server), failing.get());
  SSL_free(server);
  EXPECT_EQ(cert->contexts.size(), 2u);
}

}  // namespace
}  // namespace orvak::tolvane
