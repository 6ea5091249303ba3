#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "bexor/acme/client.h"
#include "bexor/acme/fake_ca_test.h"
#include "bexor/acme/keys_fixture_test.h"
#include "platform/base/time_text.h"

namespace orvak::bexor::acme {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;
using testing::FakeRequest;
using Fixture = testing::ClientFixture;

const async::Context& Bg() { return async::BackgroundContext(); }

struct TestCert {
  OpenSSLPtr<X509> cert;
  EVPKeyPtr key;
  std::string pem;
};

// A self-signed certificate with the serial, authority key ID (none when
// empty) and DNS names given.
TestCert MakeCert(long serial, std::string_view aki, const std::vector<std::string>& names = {"a.example"}) {
  TestCert t;
  t.key = testing::NewECKey("P-256");
  t.cert.reset(X509_new());
  X509* x = t.cert.get();
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial);
  X509_gmtime_adj(X509_getm_notBefore(x), 0);
  X509_gmtime_adj(X509_getm_notAfter(x), 86400);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("test"), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509_set_pubkey(x, t.key.get());
  std::string san;
  for (const auto& n : names) san += (san.empty() ? "DNS:" : ",DNS:") + n;
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str())) {
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  if (!aki.empty()) {
    AUTHORITY_KEYID* id = AUTHORITY_KEYID_new();
    id->keyid = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(id->keyid, reinterpret_cast<const unsigned char*>(aki.data()), static_cast<int>(aki.size()));
    X509_add1_ext_i2d(x, NID_authority_key_identifier, id, 0, X509V3_ADD_DEFAULT);
    AUTHORITY_KEYID_free(id);
  }
  X509_sign(x, t.key.get(), EVP_sha256());
  OpenSSLPtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_X509(bio.get(), x);
  t.pem = BIOBytes(bio.get());
  return t;
}

FakeReply Chain(std::string pem, std::vector<std::pair<std::string, std::string>> links = {},
                std::string type = "application/pem-certificate-chain") {
  FakeReply r;
  r.body = std::move(pem);
  r.Header("Content-Type", std::move(type));
  for (auto& [rel, url] : links) r.Header("Link", "<" + url + ">;rel=\"" + rel + "\"");
  return r;
}

FakeReply Window(std::string_view start, std::string_view end) {
  return FakeReply::JSON(fmt::format(R"({{"suggestedWindow":{{"start":"{}","end":"{}"}},"explanationURL":"https://ca/why"}})",
                                     start, end));
}

TEST(ARITest, UniqueIdentifier) {
  const std::string aki("\x69\x88\x5B\x6B\x87\x46\x40\x41\xE1\xB3\x7B\x84\x7B\xA0\xAE\x2C\xDE\x01\xC8\xD4", 20);
  struct Case {
    long serial;
    std::string aki;
    std::string want;
  };
  const Case cases[] = {
      {161, aki, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AKE"},
      {161, "", ".AKE"},
      {0x87654321, aki, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AIdlQyE"},
      {1, aki, "aYhba4dGQEHhs3uEe6CuLN4ByNQ.AQ"},
  };
  for (const Case& tc : cases) {
    TestCert c = MakeCert(tc.serial, tc.aki);
    EXPECT_EQ(ARIUniqueIdentifier(c.cert.get()).value(), tc.want) << tc.serial;
  }
  EXPECT_EQ(ARIUniqueIdentifier(nullptr).error().message(), "no serial number");
}

TEST(ChainTest, DefaultAlternatesAndUpLinks) {
  TestCert leaf = MakeCert(1, ""), alt1 = MakeCert(2, ""), alt2 = MakeCert(3, ""), inter = MakeCert(4, "");
  Fixture f;
  f.ca.Script("/cert/1", {Chain(leaf.pem, {{"alternate", f.URL("/cert/1/1")}, {"alternate", f.URL("/cert/1/2")},
                                           {"up", f.URL("/issuer")}})});
  f.ca.Script("/cert/1/1", {Chain(alt1.pem, {}, "application/pem-certificate-chain; charset=utf-8")});
  f.ca.Script("/cert/1/2", {Chain(alt2.pem)});
  f.ca.Script("/issuer", {Chain(inter.pem)});
  auto [certs, err] = f.client.GetCertificateChain(Bg(), f.account, f.URL("/cert/1"));
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(certs.size(), 3u);
  EXPECT_EQ(certs[0].URL, f.URL("/cert/1"));
  EXPECT_EQ(certs[0].ChainPEM, leaf.pem + inter.pem);
  EXPECT_EQ(certs[1].ChainPEM, alt1.pem);
  EXPECT_EQ(certs[2].URL, f.URL("/cert/1/2"));
  for (const auto& c : certs) {
    EXPECT_EQ(c.CA, f.URL("/dir"));
    EXPECT_EQ(c.Account, f.account.Location);
    EXPECT_FALSE(c.RenewalInfo.has_value());  // the directory has no renewalInfo
  }
  for (const auto& r : f.ca.server.Requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.Kid(), f.account.Location);
      EXPECT_EQ(r.payload, "");
    }
  }
}

TEST(ChainTest, Failures) {
  TestCert leaf = MakeCert(1, "");
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::vector<FakeReply>>> script;  // paths relative to the CA
    std::string want_error;
    size_t want_records;
  };
  std::vector<Case> cases = {
      {"wrong media type", {{"/cert/1", {Chain(leaf.pem, {}, "text/plain")}}},
       "unrecognized Content-Type from server: text/plain", 0},
      {"failing alternate",
       {{"/cert/1", {Chain(leaf.pem, {{"alternate", "@/cert/1/1"}})}},
        {"/cert/1/1", {FakeReply::Problem(500, "urn:ietf:params:acme:error:serverInternal", "gone")}}},
       "retrieving alternate certificate chain at @/cert/1/1: attempt 3: @/cert/1/1: HTTP 500", 0},
      {"failing up link",
       {{"/cert/1", {Chain(leaf.pem, {{"up", "@/issuer"}})}},
        {"/issuer", {FakeReply::Problem(404, "urn:ietf:params:acme:error:malformed", "no")}}},
       "retrieving next certificate in chain: @/issuer: attempt 1: @/issuer: HTTP 404", 1},
  };
  // Ten certificates in a row, each pointing up at the next.
  Case deep{"too many up links", {}, "retrieving next certificate in chain: @/c/1: ", 1};
  const std::string deep_cause = "retrieving next certificate in chain: @/c/9: more than 8 \"up\" links";
  for (int i = 0; i < 10; ++i) {
    deep.script.push_back({i == 0 ? "/cert/1" : "/c/" + std::to_string(i),
                           {Chain(leaf.pem, {{"up", "@/c/" + std::to_string(i + 1)}})}});
  }
  cases.push_back(deep);
  for (Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    auto at = [&](std::string s) {
      for (size_t p; (p = s.find('@')) != std::string::npos;) s.replace(p, 1, f.URL(""));
      return s;
    };
    for (auto& [path, replies] : tc.script) {
      for (auto& r : replies) {
        for (auto& [k, v] : r.headers) v = at(v);
      }
      f.ca.Script(path, replies);
    }
    auto [certs, err] = f.client.GetCertificateChain(Bg(), f.account, f.URL("/cert/1"));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().rfind(at(tc.want_error), 0), 0u) << err;
    EXPECT_EQ(certs.size(), tc.want_records);
    if (tc.name == deep.name) EXPECT_NE(err.message().find(at(deep_cause)), std::string::npos) << err;
  }
}

TEST(ChainTest, UpLinkCycleEnds) {
  TestCert a = MakeCert(1, ""), b = MakeCert(2, "");
  Fixture f;
  f.ca.Script("/cert/a", {Chain(a.pem, {{"up", f.URL("/cert/b")}})});
  f.ca.Script("/cert/b", {Chain(b.pem, {{"up", f.URL("/cert/a")}})});
  auto [certs, err] = f.client.GetCertificateChain(Bg(), f.account, f.URL("/cert/a"));
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(certs[0].ChainPEM, a.pem + b.pem);
  EXPECT_EQ(f.ca.Posts("/cert/a").size(), 1u);
}

std::string Iso(Time t) { return FormatRFC3339NanoUTC(t); }

TEST(ARITest, AttemptsWaitsAndSelection) {
  const std::string aki("\x01\x02\x03", 3);
  TestCert cert = MakeCert(161, aki);
  const std::string path = "/ari/" + ARIUniqueIdentifier(cert.cert.get()).value();
  FakeReply with_retry = Window("2027-01-20T10:00:00Z", "2027-01-20T10:00:02Z");
  with_retry.Header("Retry-After", "3600");
  FakeReply bad_retry = Window("2027-01-20T10:00:00Z", "2027-01-22T10:00:00Z");
  bad_retry.Header("Retry-After", "whenever");
  const FakeReply failing = FakeReply::Problem(400, "urn:ietf:params:acme:error:malformed", "bad id");
  struct Case {
    const char* name;
    std::vector<FakeReply> replies;
    std::vector<std::chrono::nanoseconds> want_waits;
    std::string want_error;
    bool want_id;
  };
  const Case cases[] = {
      {"invalid then valid", {Window("2027-01-20T10:00:00Z", "2027-01-20T10:00:01Z"), with_retry}, {2s}, "", true},
      {"always invalid", {Window("2027-01-20T10:00:00Z", "2027-01-20T10:00:01Z")}, {2s, 5s}, "", false},
      {"always failing", {failing}, {2s, 5s}, "could not get a valid ARI response; last error: HTTP 400 ", false},
      {"unreadable retry-after", {bad_retry}, {}, "", true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    Fixture f;
    f.ca.directory_extra = R"(,"renewalInfo":")" + f.URL("/ari") + "\"";
    f.ca.Script(path, tc.replies);
    const Time asked = f.clock.Now();
    auto [ri, err] = f.client.GetRenewalInfo(Bg(), cert.cert.get());
    EXPECT_EQ(f.waits, tc.want_waits);
    if (!tc.want_error.empty()) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.message().rfind(tc.want_error, 0), 0u) << err;
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(ri.UniqueIdentifier.empty(), !tc.want_id);
    EXPECT_EQ(ri.ExplanationURL, "https://ca/why");
    const std::string name = tc.name;
    if (name == "invalid then valid") {
      // Two seconds of window leave one second to choose.
      EXPECT_EQ(Iso(ri.SelectedTime), "2027-01-20T10:00:01Z");
      ASSERT_TRUE(ri.RetryAfter.has_value());
      EXPECT_EQ(*ri.RetryAfter, asked + 2s + 1h);
      EXPECT_FALSE(ri.NeedsRefresh(asked + 2s + 1h));
      EXPECT_TRUE(ri.NeedsRefresh(asked + 2s + 1h + 1s));
    } else if (name == "always invalid") {
      EXPECT_EQ(Iso(ri.SelectedTime), "2027-01-20T10:00:01Z");
    } else {
      EXPECT_FALSE(ri.RetryAfter.has_value());
      EXPECT_GE(ri.SelectedTime, ri.SuggestedWindow.Start + 1s);
      EXPECT_LE(ri.SelectedTime, ri.SuggestedWindow.End - 1s);
    }
  }

  Fixture none;
  auto [ri, err] = none.client.GetRenewalInfo(Bg(), cert.cert.get());
  EXPECT_TRUE(err.Is(kUnsupportedByServer));
  EXPECT_EQ(err.message(),
            "unsupported by ACME server: directory does not indicate ARI support (missing renewalInfo)");
}

TEST(ARITest, SelectionIsSpreadOverTheWindow) {
  TestCert cert = MakeCert(161, "k");
  Fixture f;
  f.ca.directory_extra = R"(,"renewalInfo":")" + f.URL("/ari") + "\"";
  f.ca.Script("/ari/" + ARIUniqueIdentifier(cert.cert.get()).value(),
              {Window("2027-01-20T10:00:00Z", "2027-01-20T10:00:05Z")});
  std::set<std::string> seen;
  for (int i = 0; i < 40; ++i) {
    auto [ri, err] = f.client.GetRenewalInfo(Bg(), cert.cert.get());
    ASSERT_FALSE(err) << err;
    seen.insert(Iso(ri.SelectedTime));
  }
  EXPECT_EQ(seen, (std::set<std::string>{"2027-01-20T10:00:01Z", "2027-01-20T10:00:02Z", "2027-01-20T10:00:03Z",
                                         "2027-01-20T10:00:04Z"}));
}

TEST(ChainTest, RenewalInformationDuringDownload) {
  TestCert leaf = MakeCert(161, "k"), other = MakeCert(162, "k");
  Fixture f;
  f.ca.directory_extra = R"(,"renewalInfo":")" + f.URL("/ari") + "\"";
  f.ca.Script("/cert/1", {Chain(leaf.pem + other.pem, {{"alternate", f.URL("/cert/2")}})});
  f.ca.Script("/cert/2", {Chain(other.pem)});
  f.ca.Script("/ari/" + ARIUniqueIdentifier(leaf.cert.get()).value(),
              {Window("2027-01-20T10:00:00Z", "2027-01-22T10:00:00Z")});
  // The alternate's lookup fails: logged, and the download goes on.
  auto [certs, err] = f.client.GetCertificateChain(Bg(), f.account, f.URL("/cert/1"));
  ASSERT_FALSE(err) << err;
  ASSERT_EQ(certs.size(), 2u);
  ASSERT_TRUE(certs[0].RenewalInfo.has_value());
  EXPECT_EQ(certs[0].RenewalInfo->UniqueIdentifier, ARIUniqueIdentifier(leaf.cert.get()).value());
  ASSERT_TRUE(certs[1].RenewalInfo.has_value());
  EXPECT_EQ(*certs[1].RenewalInfo, RenewalInfo());

  Fixture bad;
  bad.ca.directory_extra = R"(,"renewalInfo":")" + bad.URL("/ari") + "\"";
  bad.ca.Script("/cert/1", {Chain("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n")});
  auto [none, berr] = bad.client.GetCertificateChain(Bg(), bad.account, bad.URL("/cert/1"));
  ASSERT_TRUE(berr);
  EXPECT_EQ(berr.message().rfind("invalid first PEM block of chain: ", 0), 0u) << berr;
}

TEST(RevocationTest, SignsAsAccountOrWithTheCertificateKey) {
  TestCert cert = MakeCert(5, "");
  Fixture f;
  f.ca.directory_extra = R"(,"revokeCert":")" + f.URL("/revoke") + "\"";
  f.ca.Script("/revoke", {FakeReply()});
  // The account key, as another handle to the same key: compared by value.
  EVPKeyPtr same(EVP_PKEY_dup(f.account.PrivateKey.get()));
  ASSERT_FALSE(f.client.RevokeCertificate(Bg(), f.account, cert.cert.get(), same.get(), 0));
  ASSERT_FALSE(f.client.RevokeCertificate(Bg(), f.account, cert.cert.get(), cert.key.get(), 4));
  auto posts = f.ca.Posts("/revoke");
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].Kid(), f.account.Location);
  EXPECT_FALSE(posts[0].HasJWK());
  EXPECT_EQ(posts[1].Kid(), "");
  EXPECT_TRUE(posts[1].HasJWK());
  unsigned char* der = nullptr;
  int len = i2d_X509(cert.cert.get(), &der);
  const std::string b64 = Base64URLEncode(std::string_view(reinterpret_cast<char*>(der), len));
  OPENSSL_free(der);
  EXPECT_EQ(posts[0].payload, R"({"certificate":")" + b64 + R"(","reason":0})");
  EXPECT_EQ(posts[1].payload, R"({"certificate":")" + b64 + R"(","reason":4})");

  f.ca.Script("/revoke", {FakeReply::Problem(400, "urn:ietf:params:acme:error:alreadyRevoked", "done")});
  Error err = f.client.RevokeCertificate(Bg(), f.account, cert.cert.get(), cert.key.get(), 0);
  ASSERT_NE(err.As<Problem>(), nullptr);
  EXPECT_EQ(err.As<Problem>()->Type, "urn:ietf:params:acme:error:alreadyRevoked");
}

}  // namespace
}  // namespace orvak::bexor::acme

namespace orvak::bexor::acme {
namespace {

class RecordingLogger final : public Logger {
 public:
  struct Entry {
    LogLevel level;
    std::string message;
    std::vector<LogField> fields;
  };
  mutable std::mutex mu;
  mutable std::vector<Entry> entries;
  void Log(LogLevel level, std::string_view message, const std::vector<LogField>& fields) const override {
    std::lock_guard lock(mu);
    entries.push_back({level, std::string(message), fields});
  }
  bool Has(LogLevel level, std::string_view message) const {
    std::lock_guard lock(mu);
    for (const auto& e : entries) {
      if (e.level == level && e.message == message) return true;
    }
    return false;
  }
};

TEST(LoggingTest, FailedLookupsAreLoggedAndRequestsNeverShowTheirSignedBodies) {
  TestCert leaf = MakeCert(161, "k");
  Fixture f;
  auto logger = std::make_shared<RecordingLogger>();
  f.client.Logger = logger;
  f.ca.directory_extra = R"(,"renewalInfo":")" + f.URL("/ari") + "\"";
  f.ca.Script("/cert/1", {Chain(leaf.pem)});
  auto [certs, err] = f.client.GetCertificateChain(Bg(), f.account, f.URL("/cert/1"));
  ASSERT_FALSE(err) << err;
  EXPECT_TRUE(logger->Has(LogLevel::kDebug, "http request"));
  EXPECT_TRUE(logger->Has(LogLevel::kDebug, "getting renewal info"));
  EXPECT_TRUE(logger->Has(LogLevel::kWarn, "error getting ARI response"));
  EXPECT_TRUE(logger->Has(LogLevel::kError, "failed getting renewal information"));
  const std::string jwk = jwkEncode(f.account.PrivateKey.get()).value();
  for (const auto& e : logger->entries) {
    for (const auto& field : e.fields) {
      EXPECT_EQ(field.value.find("\"protected\""), std::string::npos) << e.message << " " << field.key;
      EXPECT_EQ(field.value.find("\"signature\""), std::string::npos) << e.message << " " << field.key;
      EXPECT_EQ(field.value.find(jwk), std::string::npos) << e.message << " " << field.key;
    }
  }
}

TEST(CancellationTest, AWaitEndsWithTheContext) {
  Fixture f;
  f.client.Sleep = nullptr;  // real waits
  f.client.PollInterval = std::chrono::hours(1);
  f.ca.Script("/authz/1", {FakeReply::JSON(R"({"status":"pending"})")});
  async::CancelContext ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  Authorization authz;
  authz.Location = f.URL("/authz/1");
  const auto start = std::chrono::steady_clock::now();
  auto [out, err] = f.client.PollAuthorization(ctx, f.account, authz);
  canceller.join();
  EXPECT_EQ(err.message(), "context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace orvak::bexor::acme
