#include "modules/orvaktls/standardstek/standardstek.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/orvak.h"
#include "modules/filestorage/filestorage.h"
#include "modules/orvakevents/app.h"
#include "modules/orvaktls/tls.h"
#include "platform/net/tls_conn.h"
#include "tolvane/certs_testing.h"
#include "tolvane/filestorage.h"

namespace orvak::modules::orvaktls::standardstek {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

const auto kStart = std::chrono::system_clock::time_point(std::chrono::hours(24 * 365 * 50));

// A full handshake over memory, server side on `server`; the session the
// client got, and whether it resumed `resume`.
struct Handshake {
  std::shared_ptr<SSL_SESSION> session;
  bool resumed = false;
  bool ok = false;
};

Handshake Connect(SSL_CTX* server, const std::shared_ptr<SSL_SESSION>& resume) {
  Handshake out;
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  SSL* c = SSL_new(cctx);
  SSL* s = SSL_new(server);
  BIO *cb = nullptr, *sb = nullptr;
  BIO_new_bio_pair(&cb, 0, &sb, 0);
  SSL_set_bio(c, cb, cb);
  SSL_set_bio(s, sb, sb);
  SSL_set_connect_state(c);
  SSL_set_accept_state(s);
  SSL_set_tlsext_host_name(c, "tickets.test");
  if (resume) SSL_set_session(c, resume.get());
  bool cdone = false, sdone = false;
  for (int i = 0; i < 100 && !(cdone && sdone); ++i) {
    if (!cdone) cdone = SSL_do_handshake(c) == 1;
    if (!sdone) sdone = SSL_do_handshake(s) == 1;
  }
  out.ok = cdone && sdone;
  // TLS 1.3 tickets come after the handshake.
  char buf[1];
  SSL_write(s, "x", 1);
  SSL_read(c, buf, 1);
  out.resumed = SSL_session_reused(c) == 1;
  if (SSL_SESSION* sess = SSL_get1_session(c)) out.session.reset(sess, SSL_SESSION_free);
  // A connection freed without a shutdown spoils its session.
  SSL_set_shutdown(c, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_set_shutdown(s, SSL_SENT_SHUTDOWN | SSL_RECEIVED_SHUTDOWN);
  SSL_free(c);
  SSL_free(s);
  SSL_CTX_free(cctx);
  return out;
}

struct STEKTest : ::testing::Test {
  static void SetUpTestSuite() { Register(); }
  STEKTest() {
    resetProcessKeysForTest();
    std::filesystem::create_directories(dir);
    cfg->storage_in_use = std::make_shared<tolvane::FileStorage>((dir / "storage").string());
    std::tie(ctx, cancel) = NewContextForConfig(Context(), cfg);
    cert = tolvane::testing::MakeCert({.cn = "tickets.test", .dns = {"tickets.test"}});
  }
  ~STEKTest() override {
    cancel(Error());
    std::filesystem::remove_all(dir);
  }

  Result<std::shared_ptr<SessionTicketService>> Service(std::string_view json) {
    auto s = std::make_shared<SessionTicketService>();
    if (Error err = StrictUnmarshalJSON(json, *s)) return Fail(err);
    s->clock = &clock;
    s->random = &random;
    if (Error err = s->provision(ctx)) return Fail(err);
    return s;
  }

  net::SslCtx ServerContext() {
    auto c = net::NewServerContext(cert.cert, cert.key);
    EXPECT_TRUE(c) << c.error();
    return *c;
  }

  // Waits (briefly, in real time) for the service's keys to become other
  // than `old`.
  STEKs KeysAfter(const SessionTicketService& s, const STEKs& old) {
    for (int i = 0; i < 2000 && s.currentKeys() == old; ++i) std::this_thread::sleep_for(1ms);
    return s.currentKeys();
  }
  // Waits until the rotation task is back on its timer.
  void Settle() {
    for (int i = 0; i < 2000 && clock.Waiters() == 0; ++i) std::this_thread::sleep_for(1ms);
  }

  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("standardstek-test-" + std::to_string(::getpid()));
  std::shared_ptr<Config> cfg = std::make_shared<Config>();
  Context ctx;
  CancelCauseFunc cancel;
  ManualSTEKClock clock{kStart};
  async::SeededRandom random{7};
  tolvane::testing::CertPEM cert;
};

TEST_F(STEKTest, DefaultsAndBounds) {
  struct Case {
    std::string json;
    std::chrono::nanoseconds interval;
    int max_keys;
  };
  const Case cases[] = {
      {"{}", 12h, 4},
      {R"({"rotation_interval":"1h","max_keys":2})", 1h, 2},
      {R"({"rotation_interval":0,"max_keys":-3})", 12h, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    resetProcessKeysForTest();
    auto s = Service(c.json);
    ASSERT_TRUE(s) << s.error();
    EXPECT_NE(dynamic_cast<standardSTEKProvider*>((*s)->provider()), nullptr);
    EXPECT_EQ((*s)->rotation_interval.ToChrono(), c.interval);
    EXPECT_EQ((*s)->max_keys, c.max_keys);
    EXPECT_TRUE((*s)->started());
    EXPECT_EQ((*s)->currentKeys().size(), 1u);
  }
  auto bad = Service(R"({"key_source":{"provider":"nowhere"}})");
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(), HasSubstr("loading TLS session ticket ephemeral keys provider module: "));
}

TEST_F(STEKTest, RotationKeepsTheNewestKeysNewestFirst) {
  SessionTicketService s;
  s.random = &random;
  for (int max : {1, 4}) {
    SCOPED_TRACE(max);
    s.max_keys = max;
    STEKs keys;
    std::vector<STEKs> seen;
    for (int i = 0; i < 5; ++i) {
      const STEKs before = keys;
      auto next = s.RotateSTEKs(keys);
      ASSERT_TRUE(next);
      EXPECT_EQ(keys, before);  // the given list is left alone
      keys = *next;
      seen.push_back(keys);
    }
    ASSERT_EQ(keys.size(), static_cast<size_t>(max));
    // keys[i] is the key made i rotations before the last.
    for (int i = 0; i < max; ++i) EXPECT_EQ(keys[static_cast<size_t>(i)], seen[static_cast<size_t>(4 - i)].front());
  }
}

TEST_F(STEKTest, ATimerRotationReachesRegisteredContextsAndOldTicketsResumeUntilDropped) {
  auto s = Service(R"({"rotation_interval":"1h","max_keys":2})");
  ASSERT_TRUE(s) << s.error();
  // Two policies' contexts share the keys, so a session from one resumes
  // on the other.
  net::SslCtx a = ServerContext(), b = ServerContext();
  ConnectSessionTickets(ctx, *s, a);
  ConnectSessionTickets(ctx, *s, b);
  Handshake first = Connect(a.get(), nullptr);
  ASSERT_TRUE(first.ok);
  EXPECT_FALSE(first.resumed);
  EXPECT_TRUE(Connect(b.get(), first.session).resumed);

  // A context the service does not know keeps its own keys.
  net::SslCtx own = ServerContext();
  EXPECT_FALSE(Connect(own.get(), first.session).resumed);

  const STEKs k1 = (*s)->currentKeys();
  Settle();
  clock.Advance(59min);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*s)->currentKeys(), k1);
  clock.Advance(1min);
  const STEKs k2 = KeysAfter(**s, k1);
  ASSERT_EQ(k2.size(), 2u);
  EXPECT_EQ(k2[1], k1[0]);
  EXPECT_TRUE(Connect(b.get(), first.session).resumed);  // the older key still decrypts
  const Handshake mid = Connect(b.get(), nullptr);  // under k2's newest

  Settle();
  clock.Advance(1h);
  const STEKs k3 = KeysAfter(**s, k2);
  EXPECT_THAT(k3, ElementsAre(::testing::_, k2[0]));
  EXPECT_FALSE(Connect(a.get(), first.session).resumed);  // its key is gone
  EXPECT_TRUE(Connect(a.get(), mid.session).resumed);

  // Unregistered at the configuration's end: the contexts keep k3.
  cancel(Error());
  Settle();
  clock.Advance(1h);
  EXPECT_NE(KeysAfter(**s, k3), k3);
  EXPECT_TRUE(Connect(a.get(), mid.session).resumed);
}

TEST_F(STEKTest, AReloadWithinTheIntervalKeepsTheKeysAndRotatesOnTheOldSchedule) {
  auto old = Service("{}");
  ASSERT_TRUE(old) << old.error();
  const STEKs keys = (*old)->currentKeys();
  (*old)->stop();
  clock.Advance(1h);
  auto next = Service("{}");
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ((*next)->currentKeys(), keys);
  Settle();
  clock.Advance(11h - 1s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ((*next)->currentKeys(), keys);
  clock.Advance(1s);
  EXPECT_EQ(KeysAfter(**next, keys).size(), 2u);

  // Past the interval a new service rotates at once.
  (*next)->stop();
  const STEKs latest = (*next)->currentKeys();
  clock.Advance(13h);
  auto late = Service("{}");
  ASSERT_TRUE(late) << late.error();
  EXPECT_EQ((*late)->currentKeys().size(), 3u);
  EXPECT_EQ((*late)->currentKeys()[1], latest[0]);
}

TEST_F(STEKTest, DisabledTurnsTicketsOffAndDisableRotationLeavesTheStackItsOwnKeys) {
  auto disabled = Service(R"({"disabled":true})");
  ASSERT_TRUE(disabled) << disabled.error();
  EXPECT_FALSE((*disabled)->started());
  net::SslCtx off = ServerContext();
  ConnectSessionTickets(ctx, *disabled, off);
  Handshake h = Connect(off.get(), nullptr);
  ASSERT_TRUE(h.ok);
  EXPECT_FALSE(Connect(off.get(), h.session).resumed);

  auto own = Service(R"({"disable_rotation":true})");
  ASSERT_TRUE(own) << own.error();
  EXPECT_FALSE((*own)->started());
  EXPECT_TRUE((*own)->currentKeys().empty());
  net::SslCtx a = ServerContext(), b = ServerContext();
  ConnectSessionTickets(ctx, *own, a);
  ConnectSessionTickets(ctx, *own, b);
  Handshake first = Connect(a.get(), nullptr);
  EXPECT_TRUE(Connect(a.get(), first.session).resumed);
  EXPECT_FALSE(Connect(b.get(), first.session).resumed);  // each context's own keys
}

TEST_F(STEKTest, TheTLSAppProvisionsTheServiceAndStopsItAtCleanup) {
  orvakevents::Register();
  filestorage::Register();
  orvaktls::Register();
  const std::string head = R"({"admin":{"disabled":true,"config":{"persist":false}},
      "storage":{"module":"file_system","root":")" + (dir / "app").string() + R"("},"apps":{"tls":)";
  Error err = Load(head + R"({"session_tickets":{"key_source":{"provider":"nowhere"}}}}})", true);
  ASSERT_TRUE(err);
  EXPECT_THAT(err.message(), HasSubstr("provisioning session tickets configuration: loading TLS session ticket "
                                       "ephemeral keys provider module: "));

  ASSERT_FALSE(Load(head + R"({"session_tickets":{"max_keys":2}}}})", true));
  auto app = ActiveContext().AppIfConfigured("tls");
  ASSERT_TRUE(app);
  std::shared_ptr<SessionTicketService> service = dynamic_cast<TLS&>(**app).sessionTickets();
  ASSERT_TRUE(service);
  EXPECT_TRUE(service->started());
  EXPECT_EQ(service->max_keys, 2);
  EXPECT_EQ(service->currentKeys().size(), 1u);
  ASSERT_FALSE(Stop());
  EXPECT_TRUE(service->stopped());
}

}  // namespace
}  // namespace orvak::modules::orvaktls::standardstek
