// The server over TLS: the engines serve connections a TLS listener wrapper
// made, and real clients (curl, openssl s_client, gnutls-cli, Python's ssl)
// get answers over HTTP/1.1 and, by ALPN, HTTP/2.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/harness_test.h"
#include "platform/net/tls_conn.h"

namespace orvak::http {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using namespace orvak::http::testing;
using namespace std::chrono_literals;

struct TestCert {
  std::filesystem::path dir;
  std::string cert_file, cert_pem, key_pem;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A self-signed certificate for localhost and 127.0.0.1, made for this run;
// clients trust it by name, the system's trust store is never touched.
const TestCert& Cert() {
  static const TestCert cert = [] {
    TestCert c;
    c.dir = std::filesystem::temp_directory_path() / ("orvak_tls_server_test_" + std::to_string(::getpid()));
    std::filesystem::create_directories(c.dir);
    auto out = http::testing::Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
                   "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                   (c.dir / "key.pem").string() + " -out " + (c.dir / "cert.pem").string());
    EXPECT_EQ(out.exit_code, 0) << out.output;
    c.cert_file = (c.dir / "cert.pem").string();
    c.cert_pem = ReadFile(c.dir / "cert.pem");
    c.key_pem = ReadFile(c.dir / "key.pem");
    return c;
  }();
  return cert;
}

Task<Error> Describe(ResponseWriter& w, Request& r) {
  auto body = co_await ReadAll(*r.body);
  if (!body) co_return body.error();
  w.Header().Set("X-Proto", r.proto);
  w.Header().Set("X-Tls", r.tls ? r.tls->version_name : "none");
  w.Header().Set("X-Sni", r.tls ? r.tls->server_name : "");
  w.Header().Set("X-Alpn", r.tls ? r.tls->negotiated_protocol : "");
  co_return co_await w.Write(fmt::format("hello over {}, {} bytes\n", r.proto, body->size()));
}

struct Tls {
  std::atomic<int> hellos{0};
  std::vector<std::string> errors;
  std::mutex mu;
};

ServerOptions TlsServerOptions(Tls& t) {
  ServerOptions o;
  o.handler = std::make_shared<HandlerFunc>(Describe);
  o.protocols.h2 = true;
  auto ctx = net::NewServerContext(Cert().cert_pem, Cert().key_pem, {"h2", "http/1.1"});
  EXPECT_TRUE(ctx) << ctx.error();
  net::TlsServerOptions tls;
  tls.ctx = *ctx;
  tls.handshake_timeout = 2s;
  tls.on_client_hello = [&t](net::TlsHandshake& hs) -> Task<Error> {
    ++t.hellos;
    if (hs.hello().server_name == "refused.test") co_return Errorf("no certificate for refused.test");
    co_return Error();
  };
  o.wrap_conn = net::TlsWrapper(std::move(tls));
  o.error_log = [&t](std::string_view line) {
    std::lock_guard lk(t.mu);
    t.errors.emplace_back(line);
  };
  return o;
}

TEST(TlsServer, RealClientsOverHttp1AndHttp2) {
  Tls t;
  TestServer ts(TlsServerOptions(t));
  const std::string port = std::to_string(ts.port());
  const std::string url = "https://localhost:" + port + "/x";
  const std::string curl = "-sv --cacert " + Cert().cert_file + " --resolve localhost:" + port + ":127.0.0.1 ";
  const std::string request = "printf 'GET / HTTP/1.1\\r\\nHost: localhost\\r\\nConnection: close\\r\\n\\r\\n'";
  const auto big_body = Cert().dir / "body.bin";
  { std::ofstream(big_body) << std::string(300000, 'b'); }
  struct Case {
    std::string name, command;
    std::vector<std::string> want;
  } cases[] = {
      {"curl HTTP/1.1", "curl --noproxy '*' --max-time 10 --http1.1 " + curl + url,
       {"< HTTP/1.1 200", "< X-Proto: HTTP/1.1", "< X-Alpn: http/1.1", "< X-Sni: localhost", "< X-Tls: TLSv1.3",
        "hello over HTTP/1.1, 0 bytes"}},
      {"curl HTTP/2", "curl --noproxy '*' --max-time 10 --http2 " + curl + url,
       {"< HTTP/2 200", "< x-proto: HTTP/2.0", "< x-alpn: h2", "hello over HTTP/2.0, 0 bytes"}},
      {"curl HTTP/2 over TLS 1.2 with a body",
       "curl --noproxy '*' --max-time 10 --http2 --tlsv1.2 --tls-max 1.2 --data-binary @" + big_body.string() + " " +
           curl + url,
       {"< HTTP/2 200", "< x-tls: TLSv1.2", "hello over HTTP/2.0, 300000 bytes"}},
      {"curl HTTP/1.1 with a body",
       "curl --noproxy '*' --max-time 10 --http1.1 --data-binary @" + big_body.string() + " " + curl + url,
       {"< HTTP/1.1 200", "hello over HTTP/1.1, 300000 bytes"}},
      {"openssl s_client", request + " | openssl s_client -quiet -verify_return_error -CAfile " + Cert().cert_file +
                               " -servername localhost -alpn http/1.1 -connect 127.0.0.1:" + port,
       {"HTTP/1.1 200 OK", "X-Sni: localhost", "hello over HTTP/1.1"}},
      {"gnutls-cli", "(" + request + "; sleep 2) | timeout 10 gnutls-cli --x509cafile=" + Cert().cert_file +
                         " --alpn=http/1.1 -p " + port + " localhost",
       {"HTTP/1.1 200 OK", "X-Alpn: http/1.1", "hello over HTTP/1.1"}},
      {"nghttp", "nghttp -v https://127.0.0.1:" + port + "/x", {"h2", ":status: 200", "hello over HTTP/2.0"}},
  };
  for (const Case& c : cases) {
    auto out = http::testing::Run(c.command);
    EXPECT_EQ(out.exit_code, 0) << c.name << "\n" << out.output;
    for (const auto& w : c.want) EXPECT_THAT(out.output, HasSubstr(w)) << c.name << "\n" << out.output;
  }
  EXPECT_GE(t.hellos.load(), 7);
  std::lock_guard lk(t.mu);
  EXPECT_TRUE(t.errors.empty()) << t.errors.front();
}

// Python's ssl sends ALPN names it is given: enough of them make the
// ClientHello larger than one record can carry.
TEST(TlsServer, ClientHelloLargerThanARecord) {
  Tls t;
  TestServer ts(TlsServerOptions(t));
  const std::string script = Cert().dir / "big_hello.py";
  {
    std::ofstream(script) << R"(import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.set_alpn_protocols(['p%03d' % i + 'x' * 180 for i in range(120)] + ['http/1.1'])
with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as raw:
    with ctx.wrap_socket(raw, server_hostname='localhost') as s:
        print('alpn', s.selected_alpn_protocol())
        s.sendall(b'GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n')
        data = b''
        while True:
            chunk = s.recv(4096)
            if not chunk:
                break
            data += chunk
        sys.stdout.write(data.decode())
)";
  }
  auto out = http::testing::Run("timeout 10 /usr/bin/python3 " + script + " " + std::to_string(ts.port()) + " " +
                                Cert().cert_file);
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("alpn http/1.1"));
  EXPECT_THAT(out.output, HasSubstr("hello over HTTP/1.1"));
}

// HTTP/1.1 reads and writes its records on the socket itself: a response
// larger than the socket takes, to a client that reads it slowly, arrives
// whole; requests that follow on the connection, one by one and pipelined,
// are answered in order; the end is a close_notify.
TEST(TlsServer, Http1OnTheSocketKeepsOrderUnderBackPressure) {
  Tls t;
  ServerOptions o = TlsServerOptions(t);
  o.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/big") {
      w.Header().Set("Content-Length", std::to_string(64 * 262144));
      for (int i = 0; i < 64; ++i) {
        const std::string chunk(262144, static_cast<char>('a' + i % 26));
        if (Error err = co_await w.Write(chunk)) co_return err;
      }
      co_return Error();
    }
    auto body = co_await ReadAll(*r.body);
    if (!body) co_return body.error();
    co_return co_await w.Write("[" + r.url.path + " " + std::to_string(body->size()) + "]");
  });
  TestServer ts(std::move(o));
  const std::string script = Cert().dir / "slow_reader.py";
  {
    std::ofstream(script) << R"(import hashlib, socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.set_alpn_protocols(['http/1.1'])
def response(f):
    head = b''
    while not head.endswith(b'\r\n\r\n'):
        head += f.read(1)
    n = int([l.split(b':')[1] for l in head.split(b'\r\n') if l.lower().startswith(b'content-length')][0])
    return f.read(n)
with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as raw:
    with ctx.wrap_socket(raw, server_hostname='localhost') as s:
        f = s.makefile('rb')
        s.sendall(b'GET /big HTTP/1.1\r\nHost: localhost\r\n\r\n')
        time.sleep(0.5)
        body = response(f)
        want = b''.join(bytes([97 + i % 26]) * 262144 for i in range(64))
        print('big', len(body), body == want)
        s.sendall(b'POST /one HTTP/1.1\r\nHost: localhost\r\nContent-Length: 5\r\n\r\nhello')
        print(response(f).decode())
        s.sendall(b'GET /two HTTP/1.1\r\nHost: localhost\r\n\r\nGET /three HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n')
        print(response(f).decode(), response(f).decode())
        print('end', repr(f.read()))
)";
  }
  auto out = http::testing::Run("timeout 20 /usr/bin/python3 -u " + script + " " + std::to_string(ts.port()) + " " +
                                Cert().cert_file);
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("big 16777216 True"));
  EXPECT_THAT(out.output, HasSubstr("[/one 5]"));
  EXPECT_THAT(out.output, HasSubstr("[/two 0] [/three 0]"));
  EXPECT_THAT(out.output, HasSubstr("end b''"));
  std::lock_guard lk(t.mu);
  EXPECT_TRUE(t.errors.empty()) << t.errors.front();
}

// An idle connection waits for its socket only when TLS holds no input:
// records that came in one segment with the last request's, or the rest of
// a cut one, are served without the socket turning readable again.
TEST(TlsServer, Http1RecordsBufferedInTlsAreServedWithoutAWait) {
  Tls t;
  ServerOptions o = TlsServerOptions(t);
  o.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request& r) -> Task<Error> {
    co_return co_await w.Write("[" + r.url.path + "]");
  });
  TestServer ts(std::move(o));
  const std::string script = Cert().dir / "records.py";
  {
    std::ofstream(script) << R"(import socket, ssl, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.set_alpn_protocols(['http/1.1'])
raw = socket.create_connection(('127.0.0.1', int(sys.argv[1])))
raw.settimeout(3)
inc, out = ssl.MemoryBIO(), ssl.MemoryBIO()
tls = ctx.wrap_bio(inc, out, server_hostname='localhost')
def fill():
    data = raw.recv(65536)
    if not data:
        sys.exit('closed')
    inc.write(data)
while True:
    try:
        tls.do_handshake()
        break
    except ssl.SSLWantReadError:
        raw.sendall(out.read())
        fill()
raw.sendall(out.read())
def records(*paths):
    for p in paths:
        tls.write(b'GET ' + p + b' HTTP/1.1\r\nHost: localhost\r\n\r\n')  # a record each
    return out.read()
def until(marker):
    got = b''
    while marker not in got:
        try:
            got += tls.read(65536)
        except ssl.SSLWantReadError:
            fill()
    return got
raw.sendall(records(b'/a', b'/b'))
print('together', until(b'[/b]').count(b'HTTP/1.1 200'))
data = records(b'/c', b'/d')
raw.sendall(data[:10])
time.sleep(0.3)
raw.sendall(data[10:])
print('cut', until(b'[/d]').count(b'HTTP/1.1 200'))
)";
  }
  auto out = http::testing::Run("timeout 20 /usr/bin/python3 -u " + script + " " + std::to_string(ts.port()) + " " +
                                Cert().cert_file);
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("together 2"));
  EXPECT_THAT(out.output, HasSubstr("cut 2"));
}

// A connection the client asks to close ends with close_notify after the
// whole response, over either version: a client that refuses a ragged end
// reads the stream to its end cleanly.
TEST(TlsServer, Http1ConnectionCloseEndsWithCloseNotify) {
  Tls t;
  ServerOptions o = TlsServerOptions(t);
  o.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request&) -> Task<Error> {
    w.Header().Set("Content-Length", "100000");
    const std::string body(100000, 'x');
    co_return co_await w.Write(body);
  });
  TestServer ts(std::move(o));
  const std::string script = Cert().dir / "close_notify.py";
  {
    std::ofstream(script) << R"(import socket, ssl, sys
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.minimum_version = ctx.maximum_version = getattr(ssl.TLSVersion, sys.argv[3])
ctx.options &= ~getattr(ssl, 'OP_IGNORE_UNEXPECTED_EOF', 0)  # an end without close_notify is an error
with socket.create_connection(('127.0.0.1', int(sys.argv[1]))) as raw:
    s = ctx.wrap_socket(raw, server_hostname='localhost', suppress_ragged_eofs=False)
    s.sendall(b'GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n')
    got = b''
    try:
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        end = 'close_notify'
    except ssl.SSLError:
        end = 'ragged'
    print(end, got.endswith(b'\r\n\r\n' + b'x' * 100000))
)";
  }
  for (std::string version : {"TLSv1_2", "TLSv1_3"}) {
    auto out = http::testing::Run("timeout 20 /usr/bin/python3 -u " + script + " " + std::to_string(ts.port()) + " " +
                                  Cert().cert_file + " " + version);
    EXPECT_THAT(out.output, HasSubstr("close_notify True")) << version << ": " << out.output;
  }
  std::lock_guard lk(t.mu);
  EXPECT_TRUE(t.errors.empty()) << t.errors.front();
}

// Over TLS the watch for the client's going sees records, not requests:
// only the end of the stream (after a close_notify or without one) or a
// reset count.
TEST(TlsServer, Http1ClientGoneOverTls) {
  Tls t;
  ServerOptions o = TlsServerOptions(t);
  std::mutex mu;
  std::map<std::string, std::pair<bool, std::chrono::steady_clock::duration>> seen;
  o.handler = std::make_shared<HandlerFunc>([&](ResponseWriter& w, Request& r) -> Task<Error> {
    const auto t0 = std::chrono::steady_clock::now();
    const bool gone = co_await WaitForClientGone(r, 10s);
    {
      std::lock_guard lk(mu);
      seen[r.url.path] = {gone, std::chrono::steady_clock::now() - t0};
    }
    co_return co_await w.Write("done");
  });
  TestServer ts(std::move(o));
  const std::string script = Cert().dir / "leaving_client.py";
  {
    std::ofstream(script) << R"(import socket, ssl, struct, sys, time
ctx = ssl.create_default_context(cafile=sys.argv[2])
ctx.set_alpn_protocols(['http/1.1'])
s = ctx.wrap_socket(socket.create_connection(('127.0.0.1', int(sys.argv[1]))), server_hostname='localhost')
s.sendall(b'GET /' + sys.argv[3].encode() + b' HTTP/1.1\r\nHost: localhost\r\n\r\n')
time.sleep(0.3)
if sys.argv[3] == 'close-notify':
    s.settimeout(0.2)  # close_notify goes out; the server's is not awaited
    try:
        s.unwrap()
    except (ssl.SSLError, OSError):
        pass
    s.close()
elif sys.argv[3] == 'reset':
    s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack('ii', 1, 0))
    s.close()
else:
    s.shutdown(socket.SHUT_WR)
    time.sleep(1)
print('left')
)";
  }
  for (std::string mode : {"close-notify", "reset", "fin"}) {
    auto out = http::testing::Run("timeout 20 /usr/bin/python3 -u " + script + " " + std::to_string(ts.port()) + " " +
                                  Cert().cert_file + " " + mode);
    EXPECT_THAT(out.output, HasSubstr("left")) << mode;
    for (int i = 0; i < 1000; ++i) {
      {
        std::lock_guard lk(mu);
        if (seen.count("/" + mode)) break;
      }
      std::this_thread::sleep_for(10ms);
    }
    std::lock_guard lk(mu);
    ASSERT_TRUE(seen.count("/" + mode)) << mode;
    EXPECT_TRUE(seen["/" + mode].first) << mode;
    EXPECT_LT(seen["/" + mode].second, 5s) << mode;
  }
}

TEST(TlsServer, RefusedHandshakesEndTheConnection) {
  Tls t;
  TestServer ts(TlsServerOptions(t));
  const std::string port = std::to_string(ts.port());
  {
    // Plain HTTP on the TLS port.
    auto c = RawConn::Tcp(ts.port());
    ASSERT_TRUE(c);
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    bool closed = false;
    EXPECT_EQ(c->ReadUntilClose(3s, &closed), "");
    EXPECT_TRUE(closed);
  }
  {
    // A client that never finishes its ClientHello meets the handshake timeout.
    auto c = RawConn::Tcp(ts.port());
    ASSERT_TRUE(c);
    c->Send(std::string("\x16\x03\x01\x02\x00\x01", 6));
    bool closed = false;
    const auto start = std::chrono::steady_clock::now();
    c->ReadUntilClose(10s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  }
  // The hook refuses a name.
  auto out = Curl("-sv --cacert " + Cert().cert_file + " --resolve refused.test:" + port +
                  ":127.0.0.1 https://refused.test:" + port + "/");
  EXPECT_NE(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, Not(HasSubstr("hello over")));

  std::string log;
  for (int i = 0; i < 50; ++i) {
    {
      std::lock_guard lk(t.mu);
      log.clear();
      for (const auto& e : t.errors) log += e + "\n";
    }
    if (log.find("refused.test") != std::string::npos) break;
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_THAT(log, HasSubstr("tls: first record does not look like a TLS handshake"));
  EXPECT_THAT(log, HasSubstr("tls: reading ClientHello: i/o timeout"));
  EXPECT_THAT(log, HasSubstr("no certificate for refused.test"));
}

}  // namespace
}  // namespace orvak::http
