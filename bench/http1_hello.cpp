// A hello-world server on the bare HTTP/1.1 engine, and with `--h2c 1` on
// the HTTP/2 engine too: bench/http_app.sh measures the app against it.
//   http1_hello --listen 127.0.0.1:8080 --threads 4 [--h2c 1]
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/http/server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void OnSignal(int) { g_stop = 1; }

}  // namespace

int main(int argc, char** argv) {
  using namespace orvak::http;
  std::string listen = "127.0.0.1:8080";
  size_t threads = 0;
  bool h2c = false;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--listen") == 0) {
      listen = argv[i + 1];
    } else if (std::strcmp(argv[i], "--threads") == 0) {
      threads = std::strtoul(argv[i + 1], nullptr, 10);
    } else if (std::strcmp(argv[i], "--h2c") == 0) {
      h2c = std::strcmp(argv[i + 1], "0") != 0;
    }
  }
  auto l = Listener::Listen("tcp", listen);
  if (!l) {
    std::fprintf(stderr, "%s\n", l.error().message().c_str());
    return 1;
  }
  ServerOptions opts;
  opts.io = std::make_shared<async::IoPool>(threads, /*pin=*/true);  // as nginx's worker_cpu_affinity
  opts.idle_timeout = std::chrono::seconds(60);
  opts.read_header_timeout = std::chrono::seconds(10);
  opts.protocols.h2c = h2c;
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
