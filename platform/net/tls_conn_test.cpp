#include "platform/net/tls_conn.h"

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net/asio_internal.h"
#include "platform/net/reframe_testing.h"

namespace orvak::net {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A self-signed certificate for localhost, made for this run.
struct TestCert {
  std::string cert_file, cert_pem, key_pem;
  std::string other_key_pem;  // a key that does not go with the certificate
};
const TestCert& Cert() {
  static const TestCert cert = [] {
    static const auto dir =
        std::filesystem::temp_directory_path() / ("orvak_tls_conn_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // The files are read by path until the end of the run.
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    const std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                            "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                            (dir / "key.pem").string() + " -out " + (dir / "cert.pem").string() + " 2>/dev/null";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    const std::string other = "openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out " +
                              (dir / "other.pem").string() + " 2>/dev/null";
    EXPECT_EQ(std::system(other.c_str()), 0);
    return TestCert{(dir / "cert.pem").string(), ReadFile(dir / "cert.pem"), ReadFile(dir / "key.pem"),
                    ReadFile(dir / "other.pem")};
  }();
  return cert;
}

template <class T>
T RunBoth(boost::asio::io_context& io, Task<T> a, Task<T> b, T* second) {
  std::optional<T> ra, rb;
  // Both done: deadline timers still armed need not run out.
  boost::asio::co_spawn(io, std::move(a), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    ra = std::move(v);
    if (rb) io.stop();
  });
  boost::asio::co_spawn(io, std::move(b), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    rb = std::move(v);
    if (ra) io.stop();
  });
  io.run_for(10s);
  EXPECT_TRUE(ra && rb) << "timed out";
  if (second && rb) *second = std::move(*rb);
  return ra ? std::move(*ra) : T();
}

// The two ends of a socketpair as Conns.
std::pair<std::unique_ptr<Conn>, std::unique_ptr<Conn>> Pair(boost::asio::io_context& io) {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0, fds), 0);
  auto make = [&](int fd) {
    internal::Socket s(io.get_executor(), boost::asio::generic::stream_protocol(AF_UNIX, 0), fd);
    return std::make_unique<internal::SocketConn>(std::move(s), "unix", "@", "@");
  };
  return {make(fds[0]), make(fds[1])};
}

// Passes the client's first flight on in records of `chunk` bytes: the
// ClientHello arrives split as some clients and middleboxes send it.
class Rechunk final : public ForwardingConn {
 public:
  Rechunk(std::unique_ptr<Conn> inner, size_t chunk) : ForwardingConn(std::move(inner)), chunk_(chunk) {}
  Task<Error> Write(std::string_view data) override {
    if (done_) co_return co_await inner_->Write(data);
    done_ = true;
    const std::string out = testing::Reframe(data, chunk_);
    // One record at a time, so the server reads them apart too.
    for (size_t pos = 0; pos < out.size(); pos += 5 + chunk_) {
      if (Error err = co_await inner_->Write(std::string_view(out).substr(pos, 5 + chunk_))) co_return err;
    }
    co_return Error();
  }

 private:
  size_t chunk_;
  bool done_ = false;
};

using ConnResult = Result<std::unique_ptr<TlsConn>>;

// The client handshake; with `refusal_expected`, also a first read, where
// a TLS 1.3 client learns that the server refused its certificate.
Task<ConnResult> ConnectAndRead(std::unique_ptr<Conn> conn, TlsClientOptions co, bool refusal_expected) {
  auto r = co_await TlsConn::Connect(std::move(conn), co);
  if (r && refusal_expected) {
    std::string buf(8, '\0');
    auto n = co_await (*r)->ReadSome(buf);
    if (!n && !n.error().Is(kEOF)) co_return Fail(n.error());
  }
  co_return r;
}

TlsClientOptions Client(std::string server_name, std::string ca_pem, std::string ca_file = "",
                        bool insecure_skip_verify = false) {
  TlsClientOptions o;
  o.server_name = std::move(server_name);
  o.ca_pem = std::move(ca_pem);
  o.ca_file = std::move(ca_file);
  o.insecure_skip_verify = insecure_skip_verify;
  o.handshake_timeout = 5s;
  return o;
}

TEST(TlsConn, HandshakeOverSplitClientHelloThenData) {
  auto ctx = NewServerContext(Cert().cert_pem, Cert().key_pem, {"h2", "http/1.1"});
  ASSERT_TRUE(ctx) << ctx.error();
  for (size_t chunk : {size_t{1}, size_t{40}, size_t{16384}}) {
    boost::asio::io_context io;
    auto [a, b] = Pair(io);
    std::string seen_sni;
    TlsServerOptions so;
    so.ctx = *ctx;
    so.handshake_timeout = 5s;
    so.on_client_hello = [&](TlsHandshake& hs) -> Task<Error> {
      seen_sni = hs.hello().server_name;
      co_return Error();
    };
    TlsClientOptions co;
    co.server_name = "localhost";
    co.alpn = {"http/1.1", "h2"};
    co.ca_pem = Cert().cert_pem;
    auto server = [&]() -> Task<ConnResult> {
      auto c = co_await TlsConn::Accept(std::move(a), so);
      if (!c) co_return c;
      std::string got(5, '\0');
      auto n = co_await (*c)->ReadSome(got);
      if (!n) co_return Fail(n.error());
      got.resize(*n);
      std::string_view parts[] = {"echo:", got};
      if (Error err = co_await (*c)->Writev(parts)) co_return Fail(err);
      if (Error err = (*c)->CloseWrite()) co_return Fail(err);
      co_return c;
    };
    auto client = [&]() -> Task<ConnResult> {
      auto c = co_await TlsConn::Connect(std::make_unique<Rechunk>(std::move(b), chunk), co);
      if (!c) co_return c;
      if (Error err = co_await (*c)->Write("hello")) co_return Fail(err);
      std::string all, buf(64, '\0');
      for (;;) {
        auto n = co_await (*c)->ReadSome(buf);
        if (!n) {
          // close_notify ends the stream as EOF.
          if (!n.error().Is(kEOF)) co_return Fail(n.error());
          break;
        }
        all.append(buf, 0, *n);
      }
      EXPECT_EQ(all, "echo:hello");
      co_return c;
    };
    ConnResult cr = Fail(Error());
    ConnResult sr = RunBoth<ConnResult>(io, server(), client(), &cr);
    ASSERT_TRUE(sr) << chunk << ": " << sr.error();
    ASSERT_TRUE(cr) << chunk << ": " << cr.error();
    EXPECT_EQ(seen_sni, "localhost");
    const TlsConn& s = **sr;
    ASSERT_NE(s.client_hello(), nullptr);
    EXPECT_THAT(s.client_hello()->alpn, ::testing::ElementsAre("http/1.1", "h2"));
    // The server's preference wins.
    EXPECT_EQ(s.Protocol(), "h2");
    EXPECT_EQ((*cr)->Protocol(), "h2");
    auto st = s.TlsState();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->version_name, "TLSv1.3");
    EXPECT_EQ(st->server_name, "localhost");
    EXPECT_EQ(st->negotiated_protocol, "h2");
    EXPECT_NE(st->cipher_suite, 0);
    EXPECT_TRUE(st->peer_certificates.empty());  // no client certificate
    EXPECT_EQ((*cr)->TlsState()->peer_certificates.size(), 1u);
  }
}

TEST(TlsConn, HookChoosesContextAndSetsOptions) {
  auto plain = NewServerContext(Cert().cert_pem, Cert().key_pem, {"http/1.1"});
  auto h2 = NewServerContext(Cert().cert_pem, Cert().key_pem, {"h2"});
  ASSERT_TRUE(plain && h2);
  struct Case {
    std::string name;
    bool require_client_cert;
    std::string want_error;  // on the server
  } cases[] = {
      {"context switched by SNI", false, ""},
      // Set on the SSL in the hook, verification applies to this handshake.
      {"client certificate required on the SSL", true, "tls: handshake: peer did not return a certificate"},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    auto [a, b] = Pair(io);
    TlsServerOptions so;
    so.ctx = *plain;
    so.on_client_hello = [&](TlsHandshake& hs) -> Task<Error> {
      // Waits as a certificate lookup would.
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 20ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      if (hs.hello().server_name == "localhost") hs.UseContext(*h2);
      if (c.require_client_cert) SSL_set_verify(hs.ssl(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      co_return Error();
    };
    TlsClientOptions co;
    co.server_name = "localhost";
    co.alpn = {"h2", "http/1.1"};
    co.ca_file = Cert().cert_file;
    auto server = [&]() -> Task<ConnResult> { co_return co_await TlsConn::Accept(std::move(a), so); };
    ConnResult cr = Fail(Error());
    ConnResult sr = RunBoth<ConnResult>(io, server(), ConnectAndRead(std::move(b), co, c.require_client_cert), &cr);
    if (c.want_error.empty()) {
      ASSERT_TRUE(sr) << c.name << ": " << sr.error();
      EXPECT_EQ((*sr)->Protocol(), "h2") << c.name;
    } else {
      ASSERT_FALSE(sr) << c.name;
      EXPECT_THAT(sr.error().message(), HasSubstr(c.want_error)) << c.name;
      EXPECT_FALSE(cr) << c.name;
    }
  }
}

TEST(TlsConn, ClientVerificationAndServerRefusals) {
  auto ctx = NewServerContext(Cert().cert_pem, Cert().key_pem);
  ASSERT_TRUE(ctx);
  struct Case {
    std::string name;
    TlsClientOptions client;
    std::string client_error, server_error;
  } cases[] = {
      {"trusted", Client("localhost", Cert().cert_pem), "", ""},
      {"by IP address", Client("127.0.0.1", Cert().cert_pem), "", ""},
      {"wrong name", Client("example.test", Cert().cert_pem),
       "tls: handshake: certificate verify failed (hostname mismatch)", "tls: handshake: "},
      {"unknown root", Client("localhost", "", "/nonexistent/ca.pem"), "tls: CA file /nonexistent/ca.pem", ""},
      {"skip verification when asked", Client("example.test", "", "", true), "", ""},
      {"no name, no skip", Client("", Cert().cert_pem), "tls: a server name", ""},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    auto [a, b] = Pair(io);
    TlsServerOptions so;
    so.ctx = *ctx;
    so.handshake_timeout = 300ms;
    auto server = [&]() -> Task<ConnResult> { co_return co_await TlsConn::Accept(std::move(a), so); };
    auto client = [&]() -> Task<ConnResult> { co_return co_await TlsConn::Connect(std::move(b), c.client); };
    ConnResult cr = Fail(Error());
    ConnResult sr = RunBoth<ConnResult>(io, server(), client(), &cr);
    if (c.client_error.empty()) {
      EXPECT_TRUE(cr) << c.name << ": " << cr.error();
      EXPECT_TRUE(sr) << c.name << ": " << sr.error();
      continue;
    }
    ASSERT_FALSE(cr) << c.name;
    EXPECT_THAT(cr.error().message(), HasSubstr(c.client_error)) << c.name;
    // A client that gives up before its first byte leaves the server to EOF.
    ASSERT_FALSE(sr) << c.name;
    if (!c.server_error.empty()) {
      EXPECT_THAT(sr.error().message(), HasSubstr(c.server_error)) << c.name;
    }
  }
}

// A server that requires a client certificate gets the one configured; a
// certificate without its key, or with another key, never reaches a
// handshake, and CheckClientMaterial says so up front.
TEST(TlsConn, ClientCertificate) {
  auto ctx = NewServerContext(Cert().cert_pem, Cert().key_pem);
  ASSERT_TRUE(ctx);
  struct Case {
    std::string name;
    std::string cert, key, ca;
    std::string error;  // empty: the server sees the certificate
  } cases[] = {
      {"certificate and key", Cert().cert_pem, Cert().key_pem, Cert().cert_pem, ""},
      {"none: the server refuses", "", "", Cert().cert_pem, "server:peer did not return a certificate"},
      {"certificate without key", Cert().cert_pem, "", Cert().cert_pem, "tls: a client certificate without its key"},
      {"key without certificate", "", Cert().key_pem, Cert().cert_pem, "tls: a client key without its certificate"},
      {"key of another certificate", Cert().cert_pem, Cert().other_key_pem, Cert().cert_pem,
       "tls: client private key: "},
      {"not a certificate", "garbage", Cert().key_pem, Cert().cert_pem, "tls: client certificate: "},
      {"roots without a certificate", Cert().cert_pem, Cert().key_pem, "garbage", "tls: CA PEM holds no certificate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsClientOptions co = Client("localhost", c.ca);
    co.cert_pem = c.cert;
    co.key_pem = c.key;
    const bool server_side = c.error.starts_with("server:");
    Error checked = CheckClientMaterial(co);
    if (c.error.empty() || server_side) {
      EXPECT_FALSE(checked) << checked;
    } else {
      EXPECT_THAT(checked.message(), HasSubstr(c.error));
    }

    boost::asio::io_context io;
    auto [a, b] = Pair(io);
    TlsServerOptions so;
    so.ctx = *ctx;
    so.handshake_timeout = 2s;
    so.on_client_hello = [&](TlsHandshake& hs) -> Task<Error> {
      // The self-signed certificate is its own root.
      X509_STORE* store = X509_STORE_new();
      std::unique_ptr<BIO, decltype(&BIO_free)> bio(
          BIO_new_mem_buf(Cert().cert_pem.data(), static_cast<int>(Cert().cert_pem.size())), BIO_free);
      X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
      X509_STORE_add_cert(store, root);
      X509_free(root);
      SSL_set0_verify_cert_store(hs.ssl(), store);
      SSL_set_verify(hs.ssl(), SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
      co_return Error();
    };
    auto server = [&]() -> Task<ConnResult> { co_return co_await TlsConn::Accept(std::move(a), so); };
    ConnResult cr = Fail(Error());
    ConnResult sr = RunBoth<ConnResult>(io, server(), ConnectAndRead(std::move(b), co, !c.error.empty()), &cr);
    if (c.error.empty()) {
      ASSERT_TRUE(cr) << cr.error();
      ASSERT_TRUE(sr) << sr.error();
      ASSERT_EQ((*sr)->TlsState()->peer_certificates.size(), 1u);
      continue;
    }
    EXPECT_FALSE(sr);
    if (server_side) {
      EXPECT_THAT(sr.error().message(), HasSubstr(c.error.substr(7)));
    } else {
      ASSERT_FALSE(cr);
      EXPECT_THAT(cr.error().message(), HasSubstr(c.error));
    }
  }
}

TEST(TlsConn, AcceptRefusesWhatIsNotAHandshake) {
  auto ctx = NewServerContext(Cert().cert_pem, Cert().key_pem);
  ASSERT_TRUE(ctx);
  struct Case {
    std::string name, send;
    std::string want;
    const ErrorKind* kind;
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", "tls: first record does not look like a TLS handshake",
       nullptr},
      {"broken hello", std::string("\x16\x03\x01\x00\x05\x02\x00\x00\x01\x00", 10),
       "tls: malformed ClientHello: handshake message 2 instead of ClientHello", nullptr},
      {"silent client", "", "tls: reading ClientHello: i/o timeout", &kTimeout},
      {"half a hello", std::string("\x16\x03\x01\x01\x00\x01", 6), "tls: reading ClientHello: i/o timeout", &kTimeout},
  };
  for (const Case& c : cases) {
    boost::asio::io_context io;
    auto [a, b] = Pair(io);
    TlsServerOptions so;
    so.ctx = *ctx;
    so.handshake_timeout = 200ms;
    bool hooked = false;
    so.on_client_hello = [&](TlsHandshake&) -> Task<Error> {
      hooked = true;
      co_return Error();
    };
    auto server = [&]() -> Task<ConnResult> { co_return co_await TlsConn::Accept(std::move(a), so); };
    auto peer = [&]() -> Task<ConnResult> {
      if (!c.send.empty()) (void)co_await b->Write(c.send);
      boost::asio::steady_timer t(co_await boost::asio::this_coro::executor, 400ms);
      co_await t.async_wait(boost::asio::use_awaitable);
      co_return Fail(Error());
    };
    const auto start = std::chrono::steady_clock::now();
    ConnResult sr = RunBoth<ConnResult>(io, server(), peer(), nullptr);
    ASSERT_FALSE(sr) << c.name;
    EXPECT_EQ(sr.error().message(), c.want) << c.name;
    if (c.kind) {
      EXPECT_TRUE(sr.error().Is(*c.kind)) << c.name;
    }
    EXPECT_FALSE(hooked) << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << c.name;
  }
}

}  // namespace
}  // namespace orvak::net
