// A Knot DNS server on loopback for tests: one zone, dynamic updates allowed
// with one TSIG key, started in the foreground and stopped with the fixture.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "core/test_env.h"
#include "platform/dns/client.h"

namespace orvak::dns::testing {

class KnotServer {
 public:
  static constexpr char kKeyName[] = "orvak-test";
  static constexpr char kSecret[] = "c2VjcmV0LXRlc3Qta2V5LWZvci1vcnZhaw==";

  // `records`: more zone-file lines, relative to the zone.
  explicit KnotServer(std::string zone, std::string records = "") : zone_(std::move(zone)) {
    char tmpl[] = "/tmp/orvak-knot-XXXXXX";
    dir_ = mkdtemp(tmpl);
    port_ = freePort();
    std::ofstream(dir_ / "knot.conf") << "server:\n  rundir: \"" << dir_.string() << "\"\n  listen: 127.0.0.1@" << port_
                                      << "\ndatabase:\n  storage: \"" << dir_.string()
                                      << "/db\"\nlog:\n  - target: stderr\n    any: warning\nkey:\n  - id: " << kKeyName
                                      << "\n    algorithm: hmac-sha256\n    secret: " << kSecret
                                      << "\nacl:\n  - id: update\n    key: " << kKeyName
                                      << "\n    action: [update, transfer]\ntemplate:\n  - id: default\n    storage: \""
                                      << dir_.string() << "\"\n    zonefile-sync: -1\n    journal-content: none\nzone:\n"
                                      << "  - domain: " << zone_ << "\n    file: zone.txt\n    acl: update\n";
    std::ofstream(dir_ / "zone.txt") << "$ORIGIN " << zone_ << ".\n$TTL 60\n@ SOA ns1 hostmaster 1 3600 600 86400 60\n"
                                     << "@ NS ns1\nns1 A 127.0.0.1\n"
                                     << records;
    pid_ = fork();
    if (pid_ == 0) {
      std::string log = (dir_ / "knotd.log").string();
      freopen(log.c_str(), "w", stderr);
      freopen("/dev/null", "w", stdout);
      std::string conf = (dir_ / "knot.conf").string();
      execlp("knotd", "knotd", "-c", conf.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    for (int i = 0; i < 100 && !ready_; ++i) {
      auto r = dns::Query(async::BackgroundContext(), zone_, dns::kSOA, {Address()},
                          dns::QueryOptions{std::chrono::milliseconds(200)});
      ready_ = r.response && !r.response->answer.empty();
      if (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  ~KnotServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The TXT values at `name`, each record's strings joined.
  std::vector<std::string> TXT(const std::string& name) const {
    auto r = dns::Query(async::BackgroundContext(), name, dns::kTXT, {Address()});
    std::vector<std::string> out;
    if (r.response)
      for (const auto& rr : r.response->answer)
        if (rr.type == dns::kTXT) out.push_back(rr.JoinedTXT());
    return out;
  }

 private:
  // knotd binds the port itself, for UDP and TCP: one held for this test.
  static int freePort() { return orvak::testing_env::FreeLoopbackPort(); }

  std::string zone_;
  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace orvak::dns::testing
