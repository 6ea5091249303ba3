#include "platform/http/client_h3.h"

#include <algorithm>
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <gnutls/x509.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <openssl/rand.h>
#include <poll.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "platform/http/harness_test.h"
#include "platform/http/http3_server.h"
#include "platform/net/tls_conn.h"
#include "platform/quic/endpoint.h"
#include "platform/quic/packet_io.h"

namespace orvak::http {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Self-signed, for 127.0.0.1 and localhost, valid until 2126.
constexpr char kCertPEM[] = R"(-----BEGIN CERTIFICATE-----
MIIBljCCAT2gAwIBAgIUKEjZ+uVfOcdFBN86Rs4qCCV5HEAwCgYIKoZIzj0EAwIw
EjEQMA4GA1UEAwwHaDMgdGVzdDAgFw0yNjEyMjcyMDMxMzZaGA8yMTI2MTIwMzIw
MzEzNlowEjEQMA4GA1UEAwwHaDMgdGVzdDBZMBMGByqGSM49AgEGCCqGSM49AwEH
A0IABPF4961ovHDjsO+EPxSwiMrr4uANQlPKlBsfxU+iFdAfvkbmdHv8iJ5u41Q1
SAzt0qxKiWG56I/CQxTKB9Wg5cijbzBtMB0GA1UdDgQWBBRf1O7VEfyJvMZTatxv
Sojt1II6KjAfBgNVHSMEGDAWgBRf1O7VEfyJvMZTatxvSojt1II6KjAaBgNVHREE
EzARhwR/AAABgglsb2NhbGhvc3QwDwYDVR0TAQH/BAUwAwEB/zAKBggqhkjOPQQD
AgNHADBEAiAPb04uZJlc8R8I1RPE4gSVJfUamwfz4np/5SpRev7TxAIgIyp6DzoI
9hqF2es8z1QYhvhHYIoXol01VEBLvpijwDE=
-----END CERTIFICATE-----
)";
constexpr char kKeyPEM[] = R"(-----BEGIN PRIVATE KEY-----
MIGHAgEAMBMGByqGSM49AgEGCCqGSM49AwEHBG0wawIBAQQgFyHTBwjogiDP7eBj
qtohr2FwNYqna35jeXyxlntNEt6hRANCAATxePetaLxw47DvhD8UsIjK6+LgDUJT
ypQbH8VPohXQH75G5nR7/IiebuNUNUgM7dKsSolhueiPwkMUygfVoOXI
-----END PRIVATE KEY-----
)";

std::string CertDER() {
  gnutls_x509_crt_t crt;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t pem{reinterpret_cast<unsigned char*>(const_cast<char*>(kCertPEM)), sizeof(kCertPEM) - 1};
  gnutls_x509_crt_import(crt, &pem, GNUTLS_X509_FMT_PEM);
  gnutls_datum_t der{};
  gnutls_x509_crt_export2(crt, GNUTLS_X509_FMT_DER, &der);
  std::string out(reinterpret_cast<char*>(der.data), der.size);
  gnutls_free(der.data);
  gnutls_x509_crt_deinit(crt);
  return out;
}

// A UDP socket on a loopback port; `port` tells which.
int BoundUDP(uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

// Hands the endpoint's connections to the server until closed.
class TestListener final : public quic::Listener {
 public:
  explicit TestListener(std::shared_ptr<quic::Endpoint> ep) : ep_(std::move(ep)) {}
  Error Accept(quic::Acceptor accept) override {
    const uint64_t id = ep_->AddAcceptor(std::move(accept));
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
    ep_->RemoveAcceptor(id);
    return Error::New("closed");
  }
  quic::Addr LocalAddr() const override { return ep_->LocalAddr(); }
  Error Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  std::shared_ptr<quic::Endpoint> ep_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// Orvak's own HTTP/3 server on a loopback port, with `handler`.
class Server {
 public:
  // With `require_client_cert`, handshakes without a client certificate fail.
  explicit Server(std::shared_ptr<Handler> handler, bool require_client_cert = false, quic::EndpointOptions eo = {},
                  Http3Options so = {}) {
    gnutls_certificate_allocate_credentials(&cred_);
    gnutls_datum_t c{reinterpret_cast<unsigned char*>(const_cast<char*>(kCertPEM)), sizeof(kCertPEM) - 1};
    gnutls_datum_t k{reinterpret_cast<unsigned char*>(const_cast<char*>(kKeyPEM)), sizeof(kKeyPEM) - 1};
    EXPECT_EQ(gnutls_certificate_set_x509_key_mem2(cred_, &c, &k, GNUTLS_X509_FMT_PEM, nullptr, 0), 0);
    auto tls = std::make_shared<quic::TlsConfig>();
    tls->configure = [cred = cred_, require_client_cert](gnutls_session_int* s,
                                                         const quic::TlsConfig::Hello&) -> Error {
      if (gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred) != 0) return Error::New("credentials");
      if (require_client_cert) gnutls_certificate_server_set_request(s, GNUTLS_CERT_REQUIRE);
      return {};
    };
    fd_ = BoundUDP(port);
    auto ep = quic::Endpoint::Start(fd_, eo, [tls]() -> std::shared_ptr<const quic::TlsConfig> { return tls; });
    EXPECT_TRUE(ep);
    ep_ = *ep;
    listener_ = std::make_shared<TestListener>(ep_);
    Http3Options o = std::move(so);
    o.handler = std::move(handler);
    server_ = std::make_unique<Http3Server>(std::move(o));
    thread_ = std::thread([this] { (void)server_->Serve(listener_); });
  }
  ~Server() {
    (void)server_->Shutdown(std::chrono::steady_clock::now() + 1s);
    listener_->Close();
    thread_.join();
    ep_->Close();
    ::close(fd_);
    gnutls_certificate_free_credentials(cred_);
  }
  std::string URL(std::string_view path) const { return fmt::format("https://127.0.0.1:{}{}", port, path); }
  size_t Connections() const { return server_->ActiveConnections(); }
  size_t HandshakesInFlight() const {
    std::promise<size_t> n;
    asio::post(ep_->Context(), [&] { n.set_value(ep_->HandshakesInFlight()); });
    return n.get_future().get();
  }
  quic::Addr Addr() const { return ep_->LocalAddr(); }
  size_t BufferedBytes() const { return server_->BufferedResponseBytes(); }

  uint16_t port = 0;

 private:
  gnutls_certificate_credentials_t cred_ = nullptr;
  int fd_ = -1;
  std::shared_ptr<quic::Endpoint> ep_;
  std::shared_ptr<TestListener> listener_;
  std::unique_ptr<Http3Server> server_;
  std::thread thread_;
};

H3ClientOptions Trusting() {
  H3ClientOptions o;
  o.tls.system_roots = false;
  o.tls.roots_der = {CertDER()};
  return o;
}

// Runs `body` with a transport of `opts` as a coroutine on a loop of its
// own, until it and what the transport leaves (destroyed at the end, on
// the loop) are done.
void RunClient(const H3ClientOptions& opts, std::function<Task<void>(H3Transport&)> body) {
  auto t = H3Transport::New(opts);
  ASSERT_TRUE(t) << t.error();
  asio::io_context ioc;
  asio::co_spawn(
      ioc,
      [&]() -> Task<void> {
        co_await body(**t);
        t->reset();
      },
      asio::detached);
  ioc.run();
}

struct Got {
  int status = 0;
  std::string proto, body;
  Header trailer;
  Error err;
};

Task<Got> Fetch(H3Transport& t, ClientRequest req) {
  Got g;
  auto r = co_await t.RoundTrip(req);
  if (!r) {
    g.err = r.error();
    co_return g;
  }
  g.status = r->status_code;
  g.proto = r->proto;
  auto body = co_await ReadAll(*r->body);
  if (!body) {
    g.err = body.error();
    co_return g;
  }
  g.body = std::move(*body);
  g.trailer = *r->trailer;
  co_return g;
}

ClientRequest Get(std::string url) {
  ClientRequest r;
  r.url = std::move(url);
  return r;
}

// What the test server answers.
std::shared_ptr<Handler> Routes(std::atomic<size_t>* big_written = nullptr) {
  return std::make_shared<HandlerFunc>([big_written](ResponseWriter& w, Request& r) -> Task<Error> {
    const std::string path = r.url.path;
    if (path == "/echo") {
      auto body = co_await ReadAll(*r.body);
      if (!body) co_return body.error();
      co_return co_await w.Write(fmt::format("{} {}", body->size(), std::hash<std::string>()(*body)));
    }
    if (path == "/trailer") {
      w.Header().Set("Trailer", "X-Sum");
      if (Error err = co_await w.Write("with trailer")) co_return err;
      w.Header().Set("X-Sum", "42");
      co_return Error();
    }
    if (path == "/client") {
      const size_t certs = r.tls ? r.tls->peer_certificates.size() : 0;
      co_return co_await w.Write(fmt::format("client certificates: {}", certs));
    }
    if (path == "/slow") {
      co_await testing::Sleep(1500ms);
      co_return co_await w.Write("late");
    }
    if (path == "/big") {
      const std::string chunk(64 << 10, 'b');
      for (int i = 0; i < 128; i++) {
        if (Error err = co_await w.Write(chunk)) co_return err;
        if (big_written) *big_written += chunk.size();
      }
      co_return Error();
    }
    co_return co_await w.Write("hello " + r.proto);
  });
}

TEST(H3ClientTest, RequestsShareOneConnection) {
  Server srv(Routes());
  // More at once than the server allows streams (100): the rest wait for
  // streams to free up rather than fail or open connections.
  constexpr int kRequests = 150;
  std::vector<Got> got(kRequests);
  size_t conns = 0;
  RunClient(Trusting(), [&](H3Transport& t) -> Task<void> {
    int done = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kRequests; i++) {
      asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            got[i] = co_await Fetch(t, Get(srv.URL(fmt::format("/n/{}", i))));
            done++;
          },
          asio::detached);
    }
    while (done < kRequests) co_await testing::Sleep(10ms);
    conns = t.Connections();
  });
  for (int i = 0; i < kRequests; i++) {
    ASSERT_FALSE(got[i].err) << i << ": " << got[i].err;
    EXPECT_EQ(got[i].status, 200);
    EXPECT_EQ(got[i].proto, "HTTP/3.0");
    EXPECT_EQ(got[i].body, "hello HTTP/3.0");
  }
  EXPECT_EQ(conns, 1u);
}

// A host name is looked up off the worker, then verified as the server
// name: two requests, the second over the connection the first made.
TEST(H3ClientTest, UpstreamByHostName) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  ASSERT_EQ(::getaddrinfo("localhost", nullptr, &hints, &res), 0);
  const bool v4 = res->ai_family == AF_INET &&
                  reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr.s_addr == htonl(INADDR_LOOPBACK);
  ::freeaddrinfo(res);
  if (!v4) GTEST_SKIP() << "localhost does not resolve to 127.0.0.1 first here";
  Server srv(Routes());
  Got first, second;
  size_t conns = 0;
  RunClient(Trusting(), [&](H3Transport& t) -> Task<void> {
    first = co_await Fetch(t, Get(fmt::format("https://localhost:{}/a", srv.port)));
    second = co_await Fetch(t, Get(fmt::format("https://localhost:{}/b", srv.port)));
    conns = t.Connections();
  });
  for (const Got* g : {&first, &second}) {
    ASSERT_FALSE(g->err) << g->err;
    EXPECT_EQ(g->status, 200);
    EXPECT_EQ(g->body, "hello HTTP/3.0");
  }
  EXPECT_EQ(conns, 1u);
}

TEST(H3ClientTest, BodiesBothWaysAndTrailers) {
  Server srv(Routes());
  std::string payload(3 << 20, '\0');
  for (size_t i = 0; i < payload.size(); i++) payload[i] = static_cast<char>(i * 7 + i / 1000);
  const std::string want = fmt::format("{} {}", payload.size(), std::hash<std::string>()(payload));
  Got streamed, inline_body, trailer;
  RunClient(Trusting(), [&](H3Transport& t) -> Task<void> {
    ClientRequest post = Get(srv.URL("/echo"));
    post.method = "POST";
    post.body_source = StringBody(payload);
    post.content_length = -1;  // length unknown: streamed to its end
    streamed = co_await Fetch(t, post);
    post.body_source = nullptr;
    post.body = "small";
    inline_body = co_await Fetch(t, post);
    trailer = co_await Fetch(t, Get(srv.URL("/trailer")));
  });
  ASSERT_FALSE(streamed.err) << streamed.err;
  EXPECT_EQ(streamed.body, want);
  ASSERT_FALSE(inline_body.err) << inline_body.err;
  EXPECT_EQ(inline_body.body, fmt::format("5 {}", std::hash<std::string>()("small")));
  ASSERT_FALSE(trailer.err) << trailer.err;
  EXPECT_EQ(trailer.body, "with trailer");
  EXPECT_EQ(trailer.trailer.Get("X-Sum"), "42");
}

TEST(H3ClientTest, ResponseBodyFollowsTheReader) {
  std::atomic<size_t> written{0};
  Server srv(Routes(&written));
  size_t before_reading = 0, total = 0;
  Error err;
  RunClient(Trusting(), [&](H3Transport& t) -> Task<void> {
    auto r = co_await t.RoundTrip(Get(srv.URL("/big")));
    if (!r) {
      err = r.error();
      co_return;
    }
    // Unread, the body holds the server back to about the windows.
    co_await testing::Sleep(500ms);
    before_reading = written;
    auto body = co_await ReadAll(*r->body);
    if (!body) {
      err = body.error();
      co_return;
    }
    total = body->size();
  });
  ASSERT_FALSE(err) << err;
  EXPECT_LT(before_reading, size_t{2} << 20);
  EXPECT_EQ(total, size_t{8} << 20);
}

TEST(H3ClientTest, Failures) {
  Server srv(Routes());
  uint16_t silent_port = 0;
  const int silent = BoundUDP(silent_port);
  // Held for this test, never bound.
  const auto closed_port = static_cast<uint16_t>(testing_env::FreeLoopbackPort());

  struct Case {
    std::string name;
    H3ClientOptions opts;
    ClientRequest req;
    std::string want;  // in the error
    bool timeout = false;
  };
  H3ClientOptions untrusting;
  untrusting.tls.system_roots = false;
  H3ClientOptions wrong_name = Trusting();
  wrong_name.tls.server_name = "other.test";
  H3ClientOptions quick = Trusting();
  quick.handshake_timeout = 300ms;
  quick.response_header_timeout = 300ms;
  ClientRequest upgrade = Get(srv.URL("/"));
  upgrade.header.Set("Upgrade", "websocket");
  Case cases[] = {
      {"untrusted", untrusting, Get(srv.URL("/")), "failed to verify certificate"},
      {"wrong name", wrong_name, Get(srv.URL("/")), "failed to verify certificate"},
      {"refused", Trusting(), Get(fmt::format("https://127.0.0.1:{}/", closed_port)), "connection refused"},
      {"silent", quick, Get(fmt::format("https://127.0.0.1:{}/", silent_port)), "timeout", true},
      {"slow head", quick, Get(srv.URL("/slow")), "timeout awaiting response headers", true},
      {"upgrade", Trusting(), upgrade, "protocol upgrades and CONNECT are not possible over HTTP/3"},
      {"plain http", Trusting(), Get(fmt::format("http://127.0.0.1:{}/", srv.port)), "unsupported protocol scheme"},
  };
  for (Case& c : cases) {
    Got g;
    const auto start = std::chrono::steady_clock::now();
    RunClient(c.opts, [&](H3Transport& t) -> Task<void> { g = co_await Fetch(t, c.req); });
    ASSERT_TRUE(g.err) << c.name << ": status " << g.status;
    EXPECT_NE(g.err.message().find(c.want), std::string::npos) << c.name << ": " << g.err;
    EXPECT_EQ(g.err.Is(kTimeout), c.timeout) << c.name << ": " << g.err;
    // Below the default handshake timeout that the quick options replace.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s) << c.name;
  }
  ::close(silent);
}

TEST(H3ClientTest, ClientCertificates) {
  Server srv(Routes(), /*require_client_cert=*/true);
  const H3ClientCertificate pair{kCertPEM, kKeyPEM};
  H3ClientOptions fixed = Trusting();
  fixed.tls.certificate = pair;
  // Asked at each handshake: the first candidate whose key the server
  // takes (a broken one is passed over).
  int asked = 0;
  H3ClientOptions chosen = Trusting();
  chosen.tls.certificates = [&]() -> Result<std::vector<H3ClientCertificate>> {
    asked++;
    return std::vector<H3ClientCertificate>{{"not a certificate", "not a key"}, pair};
  };
  H3ClientOptions refusing = Trusting();
  refusing.tls.certificates = []() -> Result<std::vector<H3ClientCertificate>> {
    return Fail(Error::New("no client certificate found for automate name: client.test"));
  };
  struct Case {
    std::string name;
    H3ClientOptions opts;
    std::string want;  // the body, or in the error
  } cases[] = {
      {"fixed", fixed, "client certificates: 1"},
      {"chosen", chosen, "client certificates: 1"},
      {"refusing", refusing, "no client certificate found for automate name: client.test"},
      {"none", Trusting(), "TLS alert"},
  };
  for (Case& c : cases) {
    Got g;
    RunClient(c.opts, [&](H3Transport& t) -> Task<void> { g = co_await Fetch(t, Get(srv.URL("/client"))); });
    if (c.want.starts_with("client certificates")) {
      ASSERT_FALSE(g.err) << c.name << ": " << g.err;
      EXPECT_EQ(g.body, c.want) << c.name;
    } else {
      ASSERT_TRUE(g.err) << c.name << ": " << g.body;
      EXPECT_NE(g.err.message().find(c.want), std::string::npos) << c.name << ": " << g.err;
    }
  }
  EXPECT_EQ(asked, 1);
}

TEST(H3ClientTest, ClosedConnectionIsReplaced) {
  std::optional<Server> srv(std::in_place, Routes());
  const uint16_t port = srv->port;
  std::optional<Server> again;
  Got first, during, after;
  size_t conns = 0;
  RunClient(Trusting(), [&](H3Transport& t) -> Task<void> {
    first = co_await Fetch(t, Get(srv->URL("/")));
    // The server goes away: its connection closes, and the next request
    // does not wait on it.
    srv.reset();
    during = co_await Fetch(t, Get(fmt::format("https://127.0.0.1:{}/", port)));
    again.emplace(Routes());
    after = co_await Fetch(t, Get(again->URL("/")));
    conns = t.Connections();
  });
  ASSERT_FALSE(first.err) << first.err;
  EXPECT_TRUE(during.err);
  ASSERT_FALSE(after.err) << after.err;
  EXPECT_EQ(after.body, "hello HTTP/3.0");
  EXPECT_EQ(conns, 1u) << "the closed connection is gone from the pool";
}

TEST(H3ClientTest, IdleConnectionIsReplaced) {
  Server srv(Routes());
  H3ClientOptions o = Trusting();
  o.idle_timeout = 300ms;
  Got first, second;
  size_t idle_conns = 1;
  RunClient(o, [&](H3Transport& t) -> Task<void> {
    first = co_await Fetch(t, Get(srv.URL("/")));
    co_await testing::Sleep(1000ms);
    idle_conns = t.Connections();
    second = co_await Fetch(t, Get(srv.URL("/")));
  });
  ASSERT_FALSE(first.err) << first.err;
  EXPECT_EQ(idle_conns, 0u) << "an idle connection leaves the pool when it times out";
  ASSERT_FALSE(second.err) << second.err;
  EXPECT_EQ(second.body, "hello HTTP/3.0");
}

// A real client's first Initial to `to` from `from`, of a client connection
// that goes no further.
std::vector<uint8_t> ClientInitial(const quic::Addr& from, const quic::Addr& to) {
  struct Client {
    ngtcp2_crypto_conn_ref ref{[](ngtcp2_crypto_conn_ref* r) { return static_cast<Client*>(r->user_data)->conn; },
                               this};
    ngtcp2_conn* conn = nullptr;
    gnutls_session_t session = nullptr;
    gnutls_certificate_credentials_t cred = nullptr;
    ~Client() {
      if (conn) ngtcp2_conn_del(conn);
      if (session) gnutls_deinit(session);
      if (cred) gnutls_certificate_free_credentials(cred);
    }
  } c;
  ngtcp2_callbacks cb{};
  quic::SetClientCallbacks(cb);
  ngtcp2_settings settings;
  ngtcp2_settings_default(&settings);
  settings.initial_ts = quic::NowNanos();
  ngtcp2_transport_params params;
  ngtcp2_transport_params_default(&params);
  params.initial_max_streams_bidi = 10;
  params.initial_max_data = 1 << 20;
  uint8_t ids[32];
  RAND_bytes(ids, sizeof(ids));
  ngtcp2_cid dcid, scid;
  ngtcp2_cid_init(&dcid, ids, 16);
  ngtcp2_cid_init(&scid, ids + 16, 16);
  ngtcp2_path path{{const_cast<sockaddr*>(from.sa()), from.len}, {const_cast<sockaddr*>(to.sa()), to.len}, nullptr};
  EXPECT_EQ(ngtcp2_conn_client_new(&c.conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                                   &c),
            0);
  gnutls_init(&c.session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
  EXPECT_FALSE(quic::SetTlsPriorities(c.session));
  EXPECT_EQ(ngtcp2_crypto_gnutls_configure_client_session(c.session), 0);
  gnutls_session_set_ptr(c.session, &c.ref);
  gnutls_certificate_allocate_credentials(&c.cred);
  gnutls_credentials_set(c.session, GNUTLS_CRD_CERTIFICATE, c.cred);
  gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
  gnutls_alpn_set_protocols(c.session, &alpn, 1, 0);
  gnutls_server_name_set(c.session, GNUTLS_NAME_DNS, "localhost", 9);
  ngtcp2_conn_set_tls_native_handle(c.conn, c.session);
  std::vector<uint8_t> out(quic::kMaxPacket);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  const ngtcp2_ssize n = ngtcp2_conn_write_pkt(c.conn, &ps.path, &pi, out.data(), out.size(), quic::NowNanos());
  EXPECT_GT(n, 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

TEST(H3ServerTest, AbandonedHandshakesAreBoundedAskedForRetryAndFreed) {
  quic::EndpointOptions eo;
  eo.retry_handshakes = 4;
  eo.max_handshakes = 8;
  Http3Options so;
  // Long enough that no held handshake ends while the clients below are
  // still being answered on a busy machine.
  so.handshake_timeout = 5s;
  // The served client's connection ends within the wait below too, should
  // its close be lost on a busy machine.
  so.idle_timeout = 8s;
  Server srv(Routes(), false, eo, so);
  // Clients that send their first Initial and nothing more, each from a
  // port of its own.
  constexpr int kClients = 12;
  std::vector<int> fds;
  int retries = 0;
  for (int i = 0; i < kClients; i++) {
    uint16_t port = 0;
    fds.push_back(BoundUDP(port));
    quic::Addr from;
    from.len = sizeof(from.ss);
    ::getsockname(fds.back(), from.sa(), &from.len);
    const quic::Addr to = srv.Addr();
    const std::vector<uint8_t> initial = ClientInitial(from, to);
    // Each is answered before the next goes out: the connection's first
    // flight or a Retry. Like a real client, it sends its Initial again
    // when no answer came in a second (a busy machine may drop a datagram).
    bool answered = false;
    for (int attempt = 0; attempt < 10 && !answered; attempt++) {
      ASSERT_EQ(::sendto(fds.back(), initial.data(), initial.size(), 0, to.sa(), to.len),
                static_cast<ssize_t>(initial.size()));
      pollfd p{fds.back(), POLLIN, 0};
      answered = ::poll(&p, 1, 1000) == 1;
    }
    ASSERT_TRUE(answered) << "client " << i << " got no answer";
    uint8_t buf[2048];
    const ssize_t got = ::recv(fds.back(), buf, sizeof(buf), 0);
    ASSERT_GT(got, 0);
    if ((buf[0] & 0xf0) == 0xf0) retries++;
  }
  EXPECT_EQ(srv.HandshakesInFlight(), 4u) << "past the threshold the server keeps no state";
  EXPECT_EQ(retries, kClients - 4) << "the others were asked for a Retry";

  // A client that goes through the Retry is served meanwhile.
  Got got;
  RunClient(Trusting(), [&](H3Transport& t) -> Task<void> { got = co_await Fetch(t, Get(srv.URL("/"))); });
  ASSERT_FALSE(got.err) << got.err;
  EXPECT_EQ(got.body, "hello HTTP/3.0");

  // The abandoned handshakes give up after the handshake timeout, and with
  // them what they held.
  const auto until = std::chrono::steady_clock::now() + 20s;
  while ((srv.HandshakesInFlight() != 0 || srv.Connections() != 0) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(srv.HandshakesInFlight(), 0u);
  EXPECT_EQ(srv.Connections(), 0u);
  for (int fd : fds) ::close(fd);
}

TEST(H3ServerTest, RequestBodiesLeftUnreadGiveTheirWindowBack) {
  // The default route answers without reading the body: what the client
  // sent of it must not keep the connection's flow-control window, or a
  // few such requests leave no room for any body on the connection.
  Server srv(Routes());
  const std::string payload(1 << 20, 'p');
  const std::string want = fmt::format("{} {}", payload.size(), std::hash<std::string>()(payload));
  H3ClientOptions o = Trusting();
  // Without room the connection goes quiet: it ends at the idle timeout.
  o.idle_timeout = 5s;
  std::vector<Got> early;
  Got echoed;
  RunClient(o, [&](H3Transport& t) -> Task<void> {
    ClientRequest post = Get(srv.URL("/"));
    post.method = "POST";
    post.body = payload;
    for (int i = 0; i < 8; i++) early.push_back(co_await Fetch(t, post));
    post.url = srv.URL("/echo");
    echoed = co_await Fetch(t, post);
  });
  for (const Got& g : early) {
    EXPECT_FALSE(g.err) << g.err;
    EXPECT_EQ(g.body, "hello HTTP/3.0");
  }
  ASSERT_FALSE(echoed.err) << echoed.err;
  EXPECT_EQ(echoed.body, want);
}

TEST(H3ServerTest, RequestBodiesOfStreamsGivenUpGiveTheirWindowBack) {
  // Handlers that hold their request, reading none of its body, until the
  // client gives the request up (its stream reset): the bytes that came
  // for a closed stream held the connection's window as much.
  std::atomic<int> started{0}, ended{0};
  auto routes = Routes();
  auto handler = std::make_shared<HandlerFunc>([&, routes](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path != "/hold") co_return co_await routes->ServeHTTP(w, r);
    started++;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!r.client_gone->Fired() && std::chrono::steady_clock::now() < until) co_await testing::Sleep(10ms);
    ended++;
    co_return Error();
  });
  Server srv(handler);
  const std::string payload(1 << 20, 'p');
  const std::string want = fmt::format("{} {}", payload.size(), std::hash<std::string>()(payload));
  H3ClientOptions o = Trusting();
  o.idle_timeout = 5s;
  Got echoed;
  int given_up = 0;
  bool stalled = false;
  RunClient(o, [&](H3Transport& t) -> Task<void> {
    auto ex = co_await asio::this_coro::executor;
    ClientRequest post = Get(srv.URL("/hold"));
    post.method = "POST";
    post.body = payload;
    auto waitFor = [&](std::function<bool()> done) -> Task<void> {
      const auto until = std::chrono::steady_clock::now() + 20s;
      while (!done() && std::chrono::steady_clock::now() < until) co_await testing::Sleep(10ms);
      stalled = stalled || !done();
    };
    for (int i = 0; i < 6 && !stalled; i++) {
      asio::cancellation_signal cancel;
      bool done = false;
      asio::co_spawn(ex, t.RoundTrip(post),
                     asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, Result<ClientResponse> r) {
                       if (!r) given_up++;
                       done = true;
                     }));
      co_await waitFor([&] { return started > i; });
      // Meanwhile the body fills the stream's window.
      co_await testing::Sleep(100ms);
      cancel.emit(asio::cancellation_type::terminal);
      co_await waitFor([&] { return done && ended > i; });
    }
    post.url = srv.URL("/echo");
    echoed = co_await Fetch(t, post);
  });
  ASSERT_FALSE(stalled) << "a request did not get through: the connection's window is gone";
  EXPECT_EQ(given_up, 6);
  ASSERT_FALSE(echoed.err) << echoed.err;
  EXPECT_EQ(echoed.body, want);
}

TEST(H3ServerTest, StreamsWithShutWindowsHoldABoundedBufferAndAreReset) {
  // Handlers that write 4 MiB at once each to streams whose client reads
  // nothing.
  std::atomic<int> failed{0};
  auto handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request&) -> Task<Error> {
    const std::string body(4 << 20, 'z');
    Error err = co_await w.Write(body);
    if (err) failed++;
    co_return err;
  });
  Http3Options so;
  so.write_timeout = 1s;
  Server srv(handler, false, {}, so);
  constexpr int kStreams = 50;
  size_t held = 0;
  RunClient(Trusting(), [&](H3Transport& t) -> Task<void> {
    // All at once, each holding its response unread until the end.
    bool done = false;
    int ended = 0;
    auto ex = co_await asio::this_coro::executor;
    for (int i = 0; i < kStreams; i++) {
      asio::co_spawn(
          ex,
          [&, i]() -> Task<void> {
            auto r = co_await t.RoundTrip(Get(srv.URL(fmt::format("/z/{}", i))));
            while (r && !done) co_await testing::Sleep(50ms);
            ended++;
          },
          asio::detached);
    }
    // Nothing is read: each stream is reset after the write timeout. The
    // most the server held meanwhile is sampled, whenever its handlers got
    // to write on a busy machine.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (failed < kStreams && std::chrono::steady_clock::now() < until) {
      held = std::max(held, srv.BufferedBytes());
      co_await testing::Sleep(10ms);
    }
    done = true;
    while (ended < kStreams) co_await testing::Sleep(50ms);
  });
  // The connection's budget, not a buffer per stream.
  EXPECT_GT(held, 0u);
  EXPECT_LE(held, size_t{1} << 20);
  EXPECT_EQ(failed.load(), kStreams) << "every stalled stream was reset";
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (srv.Connections() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(srv.Connections(), 0u) << "the connection and its buffers are gone";
}

}  // namespace
}  // namespace orvak::http
