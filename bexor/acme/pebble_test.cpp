// The client against a real ACME server: pebble, started on loopback with
// its own configuration and TLS certificate, trusted only through the
// client's CA bundle. Skipped when pebble is not installed.
#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <atomic>

#include "bexor/acme/client.h"
#include "bexor/acme/keys_fixture_test.h"
#include "bexor/acme/pebble_fixture_test.h"
#include "platform/base/base64.h"

namespace orvak::bexor::acme {
namespace {

constexpr std::string_view kMACKey = "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W";

// Counts the nonce rejections the client survived.
class CountingLogger final : public Logger {
 public:
  mutable std::atomic<int> bad_nonces{0};
  void Log(LogLevel, std::string_view message, const std::vector<LogField>&) const override {
    if (message == "server rejected our nonce; retrying") ++bad_nonces;
  }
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
    if (!bexor::testing::Pebble::Installed()) GTEST_SKIP() << "pebble is not installed (scripts/install-deps installs it)";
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
  bexor::testing::Pebble pebble({.always_valid = true, .nonce_reject_percent = 30, .alternate_roots = true});
  auto logger = std::make_shared<CountingLogger>();
  Client c;
  pebble.Setup(c);
  c.Logger = logger;
  c.UserAgent = "orvak-test";

  auto dir = c.GetDirectory(Bg());
  ASSERT_TRUE(dir.has_value()) << dir.error() << pebble.Log();
  EXPECT_EQ(dir->NewAccount.rfind("https://127.0.0.1:", 0), 0u);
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
  bexor::testing::Pebble pebble({.always_valid = true, .nonce_reject_percent = 30, .eab_required = true,
                          .eab_kid = "kid-1", .eab_mac_key = std::string(kMACKey)});
  Client c;
  pebble.Setup(c);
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
