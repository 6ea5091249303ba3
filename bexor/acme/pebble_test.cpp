// The client against a real ACME server: pebble, started on loopback with
// its own configuration and TLS certificate, trusted only through the
// client's CA bundle. Skipped when pebble is not installed.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <filesystem>
#include <fstream>

#include "bexor/acme/client.h"
#include "platform/async/clock.h"
#include "platform/http/client.h"
#include "bexor/acme/keys_fixture_test.h"
#include "platform/base/base64.h"

namespace orvak::bexor::acme {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kMACKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

std::string PebblePath() {
  for (const char* dir : {"/usr/bin", "/usr/local/bin"}) {
    fs::path p = fs::path(dir) / "pebble";
    if (fs::exists(p)) return p.string();
  }
  return "";
}

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool Accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Counts the nonce rejections the client survived.
class CountingLogger final : public Logger {
 public:
  mutable std::atomic<int> bad_nonces{0};
  void Log(LogLevel, std::string_view message, const std::vector<LogField>&) const override {
    if (message == "server rejected our nonce; retrying") ++bad_nonces;
  }
};

// One pebble process with its own directory of files.
class Pebble {
 public:
  explicit Pebble(bool eab_required) {
    dir_ = fs::temp_directory_path() / ("orvak-pebble-" + std::to_string(::getpid()) + "-" +
                                        std::to_string(counter_++));
    fs::create_directories(dir_);
    // A test root and a localhost certificate it signs, for pebble's API.
    const std::string script = fmt::format(
        "cd '{}' && "
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout root.key -out root.pem "
        "-days 1 -subj /CN=orvak-test-root && "
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout key.pem -out leaf.csr "
        "-subj /CN=localhost && "
        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\\n' > ext.cnf && "
        "openssl x509 -req -in leaf.csr -CA root.pem -CAkey root.key -CAcreateserial -out cert.pem -days 1 "
        "-extfile ext.cnf",
        dir_.string());
    ok_ = std::system(("(" + script + ") >'" + (dir_ / "openssl.log").string() + "' 2>&1").c_str()) == 0;
    if (!ok_) return;
    port_ = FreePort();
    std::ofstream(dir_ / "config.json") << fmt::format(
        R"({{"pebble":{{"listenAddress":"127.0.0.1:{}","managementListenAddress":"127.0.0.1:{}",)"
        R"("certificate":"{}","privateKey":"{}","httpPort":{},"tlsPort":{},"ocspResponderURL":"",)"
        R"("externalAccountBindingRequired":{},"externalAccountMACKeys":{{"kid-1":"{}"}}}}}})",
        port_, FreePort(), (dir_ / "cert.pem").string(), (dir_ / "key.pem").string(), FreePort(), FreePort(),
        eab_required ? "true" : "false", kMACKey);
    pid_ = ::fork();
    if (pid_ == 0) {
      int log = ::open((dir_ / "pebble.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(log, 1);
      ::dup2(log, 2);
      ::setenv("PEBBLE_VA_ALWAYS_VALID", "1", 1);
      ::setenv("PEBBLE_VA_NOSLEEP", "1", 1);
      ::setenv("PEBBLE_WFE_NONCEREJECT", "30", 1);
      ::setenv("PEBBLE_ALTERNATE_ROOTS", "1", 1);
      const std::string config = (dir_ / "config.json").string();
      ::execl(PebblePath().c_str(), "pebble", "-config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && !Accepts(port_); ++i) std::this_thread::sleep_for(50ms);
    ok_ = Accepts(port_);
  }
  ~Pebble() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  bool ok() const { return ok_; }
  std::string Log() const { return ReadFile(dir_ / "openssl.log") + ReadFile(dir_ / "pebble.log"); }
  std::string DirectoryURL() const { return fmt::format("https://localhost:{}/dir", port_); }
  std::shared_ptr<const http::Client> HTTPClient() const {
    http::ClientOptions opts;
    opts.timeout = 30s;
    opts.connect_timeout = 5s;
    opts.max_body_bytes = kMaxResponseBody;
    opts.tls.ca_pem = ReadFile(dir_ / "root.pem");
    return std::make_shared<const http::Client>(opts);
  }
  void Setup(Client& c, std::shared_ptr<const Logger> logger) const {
    c.Directory = DirectoryURL();
    c.HTTPClient = HTTPClient();
    c.Logger = std::move(logger);
    c.UserAgent = "orvak-test";
  }

 private:
  static inline std::atomic<int> counter_{0};
  fs::path dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ok_ = false;
};

std::shared_ptr<EVP_PKEY> Share(EVPKeyPtr k) { return std::shared_ptr<EVP_PKEY>(k.release(), EVP_PKEY_free); }

const async::Context& Bg() { return async::BackgroundContext(); }

std::string ProblemType(const Error& err) {
  const Problem* p = err.As<Problem>();
  return p ? p->Type : "(no problem: " + err.message() + ")";
}

// A DER CSR for the names, signed by `key`.
std::string MakeCSR(EVP_PKEY* key, const std::vector<std::string>& names) {
  OpenSSLPtr<X509_REQ> req(X509_REQ_new());
  X509_REQ_set_version(req.get(), 0);
  X509_REQ_set_pubkey(req.get(), key);
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str()));
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  X509_REQ_sign(req.get(), key, EVP_sha256());
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  std::string out(reinterpret_cast<char*>(der), len);
  OPENSSL_free(der);
  return out;
}

OpenSSLPtr<X509> FirstCert(const std::string& pem) {
  OpenSSLPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return OpenSSLPtr<X509>(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
}

int CountCerts(const std::string& pem) {
  int n = 0;
  for (size_t p = 0; (p = pem.find("-----BEGIN CERTIFICATE-----", p)) != std::string::npos; ++p) ++n;
  return n;
}

class PebbleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (PebblePath().empty()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps installs it)";
  }
};

// Issues a certificate for `names` through the whole order flow.
std::vector<Certificate> Issue(Client& c, const Account& acct, EVP_PKEY* cert_key,
                               const std::vector<std::string>& names) {
  Order order;
  for (const auto& n : names) order.Identifiers.push_back({"dns", n});
  auto [created, err] = c.NewOrder(Bg(), acct, order);
  EXPECT_FALSE(err) << err;
  EXPECT_EQ(created.Status, "pending");
  for (const std::string& url : created.Authorizations) {
    auto [authz, aerr] = c.GetAuthorization(Bg(), acct, url);
    EXPECT_FALSE(aerr) << aerr;
    auto http01 = std::find_if(authz.Challenges.begin(), authz.Challenges.end(),
                               [](const Challenge& ch) { return ch.Type == "http-01"; });
    EXPECT_NE(http01, authz.Challenges.end());
    if (http01 == authz.Challenges.end()) return {};
    EXPECT_EQ(http01->KeyAuthorization, http01->Token + "." + acct.Thumbprint().value());
    auto [started, cerr] = c.InitiateChallenge(Bg(), acct, *http01);
    EXPECT_FALSE(cerr) << cerr;
    auto [done, perr] = c.PollAuthorization(Bg(), acct, authz);
    EXPECT_FALSE(perr) << perr;
    EXPECT_EQ(done.Status, "valid");
  }
  auto [final_order, ferr] = c.FinalizeOrder(Bg(), acct, created, MakeCSR(cert_key, names));
  EXPECT_FALSE(ferr) << ferr;
  EXPECT_EQ(final_order.Status, "valid");
  EXPECT_FALSE(final_order.Certificate.empty());
  auto [certs, gerr] = c.GetCertificateChain(Bg(), acct, final_order.Certificate);
  EXPECT_FALSE(gerr) << gerr;
  return certs;
}

TEST_F(PebbleTest, AccountsOrdersChainsAndRevocation) {
  Pebble pebble(false);
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  auto logger = std::make_shared<CountingLogger>();
  Client c;
  pebble.Setup(c, logger);

  auto dir = c.GetDirectory(Bg());
  ASSERT_TRUE(dir.has_value()) << dir.error() << pebble.Log();
  EXPECT_EQ(dir->NewAccount.rfind("https://localhost:", 0), 0u);
  EXPECT_FALSE(dir->KeyChange.empty());

  Account acct;
  acct.PrivateKey = Share(testing::NewECKey("P-256"));
  acct.Contact = {"mailto:admin@example.com"};
  acct.TermsOfServiceAgreed = true;
  auto [registered, err] = c.NewAccount(Bg(), acct);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(registered.Status, "valid");
  ASSERT_FALSE(registered.Location.empty());

  // The account of a key, found without knowing its URL.
  Account lookup;
  lookup.PrivateKey = acct.PrivateKey;
  auto [found, ferr] = c.GetAccount(Bg(), lookup);
  ASSERT_FALSE(ferr) << ferr;
  EXPECT_EQ(found.Location, registered.Location);
  Account stranger;
  stranger.PrivateKey = Share(testing::NewECKey("P-256"));
  EXPECT_EQ(ProblemType(c.GetAccount(Bg(), stranger).second), "urn:ietf:params:acme:error:accountDoesNotExist");

  Account changed = registered;
  changed.Contact = {"mailto:other@example.com"};
  auto [updated, uerr] = c.UpdateAccount(Bg(), changed);
  ASSERT_FALSE(uerr) << uerr;
  EXPECT_EQ(updated.Contact, changed.Contact);
  EXPECT_EQ(updated.Location, registered.Location);

  // Key roll-over: the account is found by the new key only.
  auto new_key = Share(testing::NewRSAKey(2048));
  auto [rolled, rerr] = c.AccountKeyRollover(Bg(), updated, new_key);
  ASSERT_FALSE(rerr) << rerr;
  EXPECT_EQ(rolled.PrivateKey, new_key);
  Account by_new;
  by_new.PrivateKey = new_key;
  EXPECT_EQ(c.GetAccount(Bg(), by_new).first.Location, registered.Location);
  EXPECT_EQ(ProblemType(c.GetAccount(Bg(), lookup).second), "urn:ietf:params:acme:error:accountDoesNotExist");

  // Orders: a chain with the alternates pebble offers.
  auto cert_key = Share(testing::NewECKey("P-256"));
  auto chains = Issue(c, rolled, cert_key.get(), {"a.orvak.test", "b.orvak.test"});
  ASSERT_GE(chains.size(), 2u);
  for (const Certificate& chain : chains) {
    EXPECT_GE(CountCerts(chain.ChainPEM), 2) << chain.ChainPEM;
    EXPECT_EQ(chain.CA, pebble.DirectoryURL());
    EXPECT_EQ(chain.Account, registered.Location);
  }
  EXPECT_EQ(chains[0].URL.find("alternate"), std::string::npos);
  // Every alternate carries the same leaf.
  auto leaf = FirstCert(chains[0].ChainPEM);
  ASSERT_TRUE(leaf);
  for (const Certificate& chain : chains) EXPECT_EQ(X509_cmp(leaf.get(), FirstCert(chain.ChainPEM).get()), 0);

  // Revocation as the account, then with the certificate's own key.
  EXPECT_FALSE(c.RevokeCertificate(Bg(), rolled, leaf.get(), rolled.PrivateKey.get(), 0));
  EXPECT_EQ(ProblemType(c.RevokeCertificate(Bg(), rolled, leaf.get(), rolled.PrivateKey.get(), 0)),
            "urn:ietf:params:acme:error:alreadyRevoked");
  auto second_key = Share(testing::NewECKey("P-256"));
  auto second = Issue(c, rolled, second_key.get(), {"c.orvak.test"});
  ASSERT_FALSE(second.empty());
  auto second_leaf = FirstCert(second[0].ChainPEM);
  EXPECT_FALSE(c.RevokeCertificate(Bg(), rolled, second_leaf.get(), second_key.get(), 4));

  // Deactivation ends the account.
  Account deactivate = rolled;
  deactivate.Status = "deactivated";
  auto [gone, derr] = c.UpdateAccount(Bg(), deactivate);
  ASSERT_FALSE(derr) << derr;
  EXPECT_EQ(gone.Status, "deactivated");
  Order after;
  after.Identifiers = {{"dns", "d.orvak.test"}};
  EXPECT_EQ(ProblemType(c.NewOrder(Bg(), rolled, after).second), "urn:ietf:params:acme:error:unauthorized");

  // Pebble rejected nonces on purpose all along; every request came through.
  EXPECT_GT(logger->bad_nonces.load(), 0);
}

TEST_F(PebbleTest, ExternalAccountBinding) {
  Pebble pebble(true);
  ASSERT_TRUE(pebble.ok()) << pebble.Log();
  Client c;
  pebble.Setup(c, nullptr);
  auto dir = c.GetDirectory(Bg());
  ASSERT_TRUE(dir.has_value()) << dir.error();
  ASSERT_TRUE(dir->Meta.has_value());
  EXPECT_TRUE(dir->Meta->ExternalAccountRequired);

  Account acct;
  acct.PrivateKey = Share(testing::NewECKey("P-256"));
  acct.TermsOfServiceAgreed = true;
  EXPECT_EQ(ProblemType(c.NewAccount(Bg(), acct).second), "urn:ietf:params:acme:error:externalAccountRequired");

  Account wrong = acct;
  ASSERT_FALSE(wrong.SetExternalAccountBinding(Bg(), c, {"kid-1", Base64URLEncode("not the key")}));
  EXPECT_TRUE(c.NewAccount(Bg(), wrong).second);

  ASSERT_FALSE(acct.SetExternalAccountBinding(Bg(), c, {"kid-1", std::string(kMACKey)}));
  auto [registered, err] = c.NewAccount(Bg(), acct);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(registered.Status, "valid");
  EXPECT_FALSE(registered.Location.empty());
}

}  // namespace
}  // namespace orvak::bexor::acme
