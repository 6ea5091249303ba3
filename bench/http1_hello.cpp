// A hello-world server on the bare HTTP/1.1 engine, and with `--h2c 1` on
// the HTTP/2 engine too: bench/http_app.sh measures the app against it. With
// a certificate and key (PEM files) it serves HTTP/1.1 over TLS instead, ALPN
// http/1.1, for bench/http_tls.sh.
//   http1_hello --listen 127.0.0.1:8080 --threads 4 [--h2c 1]
//   http1_hello --listen 127.0.0.1:8443 --threads 4 --tls-cert cert.pem --tls-key key.pem
#include <openssl/ssl.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "platform/http/server.h"
#include "platform/net/tls_conn.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

bool ReadFile(const std::string& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  *out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace orvak::http;
  std::string listen = "127.0.0.1:8080";
  size_t threads = 0;
  bool h2c = false;
  std::string cert_file, key_file;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) {
      listen = argv[i + 1];
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threads = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--h2c") == 0) {
      h2c = std::strcmp(argv[i + 1], "0") != 0;
    } else if (std::strcmp(argv[i], "--tls-cert") == 0) {
      cert_file = argv[i + 1];
    } else if (std::strcmp(argv[i], "--tls-key") == 0) {
      key_file = argv[i + 1];
    }
  }
  if (cert_file.empty() != key_file.empty()) {
    std::fprintf(stderr, "--tls-cert and --tls-key go together\n");
    return 1;
  }
  auto l = Listener::Listen("tcp", listen);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return 1;
  }
  ServerOptions opts;
  opts.io = std::make_shared<orvak::async::IoPool>(threads, /*pin=*/true);  // as nginx's worker_cpu_affinity
  opts.idle_timeout = std::chrono::seconds(60);
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.protocols.h2c = h2c;
  if (!cert_file.empty()) {
    std::string cert_pem, key_pem;
    if (!ReadFile(cert_file, &cert_pem) || !ReadFile(key_file, &key_pem)) {
      std::fprintf(stderr, "cannot read %s or %s\n", cert_file.c_str(), key_file.c_str());
      return 1;
    }
    auto ctx = orvak::net::NewServerContext(cert_pem, key_pem, {"http/1.1"});
    if (!ctx) {
      std::fprintf(stderr, "%s\n", ctx.error().message().c_str());
      return 1;
    }
    // No session cache and no tickets, as the nginx it is measured against:
    // every new connection pays a full handshake on both.
    SSL_CTX_set_session_cache_mode(ctx->get(), SSL_SESS_CACHE_OFF);
    SSL_CTX_set_options(ctx->get(), SSL_OP_NO_TICKET);
    orvak::net::TlsServerOptions tls;
    tls.ctx = *ctx;
    tls.handshake_timeout = std::chrono::seconds(10);
    opts.protocols.h2c = false;
    opts.wrap_conn = orvak::net::TlsWrapper(std::move(tls));
  }
  opts.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request&) -> Task<orvak::Error> {
    w.Header().Set("Content-Type", "text/plain");
    co_return co_await w.Write("Hello, World!");
  });
  Server server(opts);
  if (auto err = server.Serve(*l)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  std::printf("listening on %s with %zu threads\n", (*l)->Addr().c_str(), opts.io->Size());
  std::fflush(stdout);
  while (!g_stop) pause();
  server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(2));
  return 0;
}
