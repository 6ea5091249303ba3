// A real ACME CA for the protocol client's and the driver's tests: pebble on
// loopback, resolving names through pebble-challtestsrv (every name at
// 127.0.0.1), with its own TLS certificate made for the run and trusted only
// through the client's CA bundle. Both processes are stopped by PID.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "bexor/acme/client.h"
#include "core/test_env.h"
#include "bexor/acme/openssl.h"
#include "platform/http/client.h"

namespace orvak::bexor::testing {

// A loopback port held for this process: no other test is handed it.
inline uint16_t FreePort() { return static_cast<uint16_t>(testing_env::FreeLoopbackPort()); }

// `n` distinct such ports.
inline std::vector<uint16_t> FreePorts(size_t n) {
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < n; ++i) ports.push_back(FreePort());
  return ports;
}

inline bool PortAccepts(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) == 0;
  ::close(fd);
  return ok;
}

struct PebbleOptions {
  bool always_valid = false;     // PEBBLE_VA_ALWAYS_VALID
  int nonce_reject_percent = 0;  // PEBBLE_WFE_NONCEREJECT
  bool alternate_roots = false;  // PEBBLE_ALTERNATE_ROOTS=1
  bool eab_required = false;
  std::string eab_kid, eab_mac_key;  // one external account key when set
};

class Pebble {
 public:
  static bool Installed() { return ::access("/usr/bin/pebble", X_OK) == 0 && ::access("/usr/bin/pebble-challtestsrv", X_OK) == 0; }

  explicit Pebble(PebbleOptions opts = {}) {
    dir_ = std::filesystem::temp_directory_path() / fmt::format("orvak_pebble_{}_{}", ::getpid(), counter_++);
    std::filesystem::create_directories(dir_);
    const std::string cert = (dir_ / "cert.pem").string(), key = (dir_ / "key.pem").string();
    const std::string mk = fmt::format(
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout {} -out {} -days 1 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >{} 2>&1",
        key, cert, (dir_ / "openssl.log").string());
    if (std::system(mk.c_str()) != 0) {
      ADD_FAILURE() << "could not make pebble's certificate";
      return;
    }
    std::ifstream in(cert);
    std::stringstream ss;
    ss << in.rdbuf();
    ca_pem_ = ss.str();

    const std::vector<uint16_t> ports = FreePorts(6);
    port_ = ports[0];
    mgmt_port_ = ports[1];
    http_port = ports[2];
    tls_port = ports[3];
    dns_port_ = ports[4];
    chall_mgmt_port_ = ports[5];
    std::ofstream(dir_ / "pebble.json") << fmt::format(
        R"({{"pebble":{{"listenAddress":"127.0.0.1:{}","managementListenAddress":"127.0.0.1:{}",)"
        R"("certificate":"{}","privateKey":"{}","httpPort":{},"tlsPort":{},"ocspResponderURL":"",)"
        R"("externalAccountBindingRequired":{},"externalAccountMACKeys":{{{}}}}}}})",
        port_, mgmt_port_, cert, key, http_port, tls_port, opts.eab_required ? "true" : "false",
        opts.eab_kid.empty() ? std::string() : fmt::format(R"("{}":"{}")", opts.eab_kid, opts.eab_mac_key));

    chall_pid_ = Spawn({"/usr/bin/pebble-challtestsrv", "-defaultIPv4", "127.0.0.1", "-defaultIPv6", "",
                        "-dns01", fmt::format("127.0.0.1:{}", dns_port_), "-http01", "", "-https01", "",
                        "-tlsalpn01", "", "-management", fmt::format("127.0.0.1:{}", chall_mgmt_port_)},
                       {}, "challtestsrv.log");
    env_ = {"PEBBLE_VA_NOSLEEP=1", "PEBBLE_AUTHZREUSE=0",
            fmt::format("PEBBLE_WFE_NONCEREJECT={}", opts.nonce_reject_percent)};
    if (opts.always_valid) env_.push_back("PEBBLE_VA_ALWAYS_VALID=1");
    if (opts.alternate_roots) env_.push_back("PEBBLE_ALTERNATE_ROOTS=1");
    StartPebble();
  }

  // Stops pebble and starts it again on the same addresses: it forgets every
  // account, order and certificate, and makes new roots.
  void Restart() {
    if (pebble_pid_ > 0) {
      ::kill(pebble_pid_, SIGTERM);
      ::waitpid(pebble_pid_, nullptr, 0);
    }
    for (int i = 0; i < 500 && PortAccepts(port_); ++i) ::usleep(20000);
    StartPebble();
  }

  ~Pebble() {
    for (pid_t pid : {pebble_pid_, chall_pid_}) {
      if (pid <= 0) continue;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::string DirectoryURL() const { return fmt::format("https://127.0.0.1:{}/dir", port_); }
  // The management interface (roots, intermediates, certificate status).
  std::string ManagementURL() const { return fmt::format("https://127.0.0.1:{}", mgmt_port_); }
  // Pebble's own TLS certificate, the one root its clients must trust.
  const std::string& CAPEM() const { return ca_pem_; }

  // Points `c` at this CA, trusting its certificate.
  void Setup(acme::Client& c) const {
    c.Directory = DirectoryURL();
    http::ClientOptions o;
    o.tls.ca_pem = ca_pem_;
    o.timeout = std::chrono::seconds(30);
    o.connect_timeout = std::chrono::seconds(5);
    o.max_body_bytes = acme::kMaxResponseBody;
    c.HTTPClient = std::make_shared<http::Client>(o);
    c.PollInterval = std::chrono::milliseconds(100);
    c.PollTimeout = std::chrono::seconds(30);
  }

  std::shared_ptr<acme::Client> NewClient() const {
    auto c = std::make_shared<acme::Client>();
    Setup(*c);
    return c;
  }

  std::string Log() const {
    std::ifstream in(dir_ / "pebble.log");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  uint16_t http_port = 0;  // where pebble validates http-01
  uint16_t tls_port = 0;   // where pebble validates tls-alpn-01

 private:
  void StartPebble() {
    pebble_pid_ = Spawn({"/usr/bin/pebble", "-config", (dir_ / "pebble.json").string(), "-dnsserver",
                         fmt::format("127.0.0.1:{}", dns_port_)},
                        env_, "pebble.log");
    for (int i = 0; i < 500; ++i) {
      if (PortAccepts(port_) && PortAccepts(mgmt_port_) && PortAccepts(chall_mgmt_port_)) return;
      ::usleep(20000);
    }
    ADD_FAILURE() << "pebble did not start: " << Log();
  }

  pid_t Spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const char* log) {
    const std::string log_path = (dir_ / log).string();
    pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // not left behind by a test that crashed
      int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      for (const auto& e : env) ::putenv(const_cast<char*>(e.c_str()));
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    return pid;
  }

  static inline int counter_ = 0;
  std::filesystem::path dir_;
  std::string ca_pem_;
  std::vector<std::string> env_;
  uint16_t port_ = 0, mgmt_port_ = 0, dns_port_ = 0, chall_mgmt_port_ = 0;
  pid_t pebble_pid_ = -1, chall_pid_ = -1;
};

// A registered account with a fresh P-256 key.
inline acme::Account RegisterAccount(acme::Client& client, const async::Context& ctx) {
  acme::Account a;
  a.TermsOfServiceAgreed = true;
  a.Contact = {"mailto:driver@example.test"};
  a.PrivateKey = acme::ShareKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  auto [created, err] = client.NewAccount(ctx, a);
  EXPECT_FALSE(err) << err;
  return created;
}

}  // namespace orvak::bexor::testing
