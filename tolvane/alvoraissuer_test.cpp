#include "tolvane/alvoraissuer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/x509v3.h>

#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/test_env.h"
#include "platform/dns/fake_server_testing.h"
#include "platform/http/harness_test.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "tolvane/dns01.h"
#include "tolvane/dns01_internal.h"
#include "tolvane/filestorage.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/resource.h"
#include "tolvane/resource_fixtures_test.h"

namespace orvak::tolvane {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kAPIKey = "topsecret-key-42";

// A signed request for CN=a.example.test with the DNS names given.
std::shared_ptr<X509_REQ> MakeRequest(const char* san) {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  std::shared_ptr<X509_REQ> req(X509_REQ_new(), X509_REQ_free);
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("a.example.test"), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key);
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san));
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  EXPECT_GT(X509_REQ_sign(req.get(), key, EVP_sha256()), 0);
  EVP_PKEY_free(key);
  return req;
}

int FreePort() { return testing_env::FreeLoopbackPort(); }

// One GET on a fresh connection; the whole answer as read until close.
std::string Get(int port, const std::string& host, const std::string& path, const std::string& method = "GET") {
  auto conn = http::testing::RawConn::Tcp(static_cast<uint16_t>(port));
  if (!conn) return "";
  conn->Send(method + " " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  return conn->ReadUntil("\x01never");
}

constexpr const char* kErrorBody =
    R"({"success":false,"error":{"code":2,"type":"permission_denied","details":{}}})";

// The certificate the fake hands out: the file for a.example.test and a
// CNAME pair for each name.
const std::string kCreated = R"({"id":"c1","status":"draft","validation":{"other_methods":{
  "a.example.test":{"file_validation_url_http":"http://a.example.test/.well-known/pki-validation/F1.txt",
                    "file_validation_url_https":"https://a.example.test/.well-known/pki-validation/F1.txt",
                    "file_validation_content":["line1","line2"],
                    "cname_validation_p1":"_h1.a.example.test","cname_validation_p2":"t1.ca.test"},
  "b.example.test":{"file_validation_url_http":"http://b.example.test/.well-known/pki-validation/F2.txt",
                    "file_validation_url_https":"","file_validation_content":["other"],
                    "cname_validation_p1":"_h2.b.example.test","cname_validation_p2":"t2.ca.test"}}}})";

// The REST API on loopback: each "METHOD /path" has an answer, which a test
// may replace; every call is recorded.
class FakeAlvora {
 public:
  struct Call {
    std::string method, path, query, body;
  };
  using Answer = std::function<std::pair<int, std::string>(const Call&)>;

  FakeAlvora() : server_(Options()) {
    On("POST /api/certificates", [](const Call&) { return std::pair{200, kCreated}; });
    On("POST /api/certificates/c1/challenges",
       [](const Call&) { return std::pair{200, std::string(R"({"id":"c1","status":"pending_validation"})")}; });
    On("GET /api/certificates/c1", [this](const Call&) {
      const int n = ++polls_;
      return std::pair{200, std::string(n < 2 ? R"({"id":"c1","status":"pending_validation"})"
                                              : R"({"id":"c1","status":"issued"})")};
    });
    On("GET /api/certificates/c1/download/return", [](const Call&) {
      return std::pair{200, std::string(R"({"certificate.crt":"LEAF\n","ca_bundle.crt":"CHAIN\n"})")};
    });
    On("POST /api/certificates/c1/cancel", [](const Call&) { return std::pair{200, std::string(R"({"success":1})")}; });
    On("POST /api/certificates/c1/revoke", [](const Call&) { return std::pair{200, std::string(R"({"success":1})")}; });
  }

  void On(const std::string& route, Answer a) {
    std::lock_guard lk(mu_);
    answers_[route] = std::move(a);
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  std::vector<std::string> Routes() {
    std::vector<std::string> out;
    for (const auto& c : Calls()) out.push_back(c.method + " " + c.path);
    return out;
  }
  bool Called(const std::string& route) {
    for (const auto& r : Routes())
      if (r == route) return true;
    return false;
  }
  std::string Base() const { return server_.Url("/api"); }

 private:
  http::ServerOptions Options() {
    http::ServerOptions o;
    o.handler = std::make_shared<http::HandlerFunc>([this](http::ResponseWriter& w, http::Request& r) -> http::Task<Error> {
      auto body = co_await http::ReadAll(*r.body);
      if (!body) co_return body.error();
      Call call{r.method, r.url.path, r.url.raw_query, *body};
      Answer answer;
      {
        std::lock_guard lk(mu_);
        calls_.push_back(call);
        if (auto it = answers_.find(call.method + " " + call.path); it != answers_.end()) answer = it->second;
      }
      auto [status, reply] = answer ? answer(call) : std::pair{404, std::string(kErrorBody)};
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      co_return co_await w.Write(reply);
    });
    o.io = std::make_shared<async::IoPool>(2);
    return o;
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<Call> calls_;
  std::atomic<int> polls_{0};
  http::testing::TestServer server_;
};

class AlvoraIssuerTest : public ::testing::Test {
 protected:
  AlvoraIssuerTest() {
    iss_.APIKey = kAPIKey;
    iss_.BaseURL = ca_.Base();
    iss_.ListenHost = "127.0.0.1";
    iss_.AltHTTPPort = port_;
    iss_.PollInterval = std::chrono::milliseconds(10);
    iss_.Logger = log_;
  }

  // Nothing the issuer logged or returned shows the key.
  void ExpectKeyHidden(const Error& err) {
    EXPECT_THAT(log_->AllText(), Not(HasSubstr(kAPIKey)));
    if (err) EXPECT_THAT(err.message(), Not(HasSubstr(kAPIKey)));
  }

  int port_ = FreePort();
  FakeAlvora ca_;
  std::shared_ptr<testing::RecordingLogger> log_ = std::make_shared<testing::RecordingLogger>();
  AlvoraIssuer iss_;
};

TEST_F(AlvoraIssuerTest, HTTPFileValidationCreateVerifyWaitDownloadRevoke) {
  testing::TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir.path());
  iss_.Storage = storage;
  const std::string recordKey = "alvora/challenge_tokens/a.example.test.json";

  std::string served, otherName, wrongMethod, stored;
  ca_.On("POST /api/certificates/c1/challenges", [&](const FakeAlvora::Call&) {
    // What the CA sees when it fetches the file while validating.
    served = Get(port_, "a.example.test", "/.well-known/pki-validation/F1.txt");
    otherName = Get(port_, "b.example.test", "/.well-known/pki-validation/F2.txt");
    wrongMethod = Get(port_, "a.example.test", "/.well-known/pki-validation/F1.txt", "HEAD");
    auto s = storage->Load(BackgroundContext(), recordKey);
    stored = s ? *s : "";
    return std::pair{200, std::string(R"({"id":"c1","status":"pending_validation"})")};
  });

  auto got = iss_.Issue(BackgroundContext(), MakeRequest("DNS:a.example.test,DNS:b.example.test"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ((*got)->Certificate, "LEAF\nCHAIN\n");
  EXPECT_THAT(json::Encode((*got)->Metadata), HasSubstr(R"("status":"issued")"));

  EXPECT_THAT(served, HasSubstr("200 OK"));
  EXPECT_THAT(served, HasSubstr("Content-Type: text/plain"));
  EXPECT_THAT(served, HasSubstr("\r\n\r\nline1\nline2"));
  // Only the first name's file is there; other requests go on to 404.
  EXPECT_THAT(otherName, HasSubstr("404"));
  EXPECT_THAT(wrongMethod, HasSubstr("404"));
  auto rec = json::ParseAll(stored);
  ASSERT_TRUE(rec) << stored;
  ASSERT_TRUE(rec->Find("url") && rec->Find("token") && rec->Find("identifier"));
  EXPECT_EQ(rec->Find("url")->AsString(), "http://a.example.test/.well-known/pki-validation/F1.txt");
  EXPECT_EQ(rec->Find("token")->AsString(), "line1\nline2");
  EXPECT_EQ(rec->Find("identifier")->Find("value")->AsString(), "a.example.test");
  EXPECT_FALSE(storage->Exists(BackgroundContext(), recordKey));

  const auto calls = ca_.Calls();
  ASSERT_GE(calls.size(), 5u);
  EXPECT_EQ(calls[1].body, R"({"validation_method":"HTTP_CSR_HASH"})");
  EXPECT_FALSE(ca_.Called("POST /api/certificates/c1/cancel"));
  EXPECT_EQ(ca_.Routes().back(), "GET /api/certificates/c1/download/return");
  EXPECT_EQ(calls.back().query, "access_key=" + std::string(kAPIKey));
  EXPECT_EQ(log_->WithMessage("served HTTP validation credential").size(), 1u);
  EXPECT_EQ(log_->WithMessage("looking up info for HTTP validation").size(), 1u);

  // Revocation reads the ID from what Issue handed back.
  CertificateResource res;
  res.IssuerData = json::Encode((*got)->Metadata);
  ASSERT_FALSE(iss_.Revoke(BackgroundContext(), res, 1));
  EXPECT_EQ(ca_.Calls().back().path, "/api/certificates/c1/revoke");
  EXPECT_THAT(ca_.Calls().back().query, HasSubstr("reason=keyCompromise"));
  ExpectKeyHidden(Error());
}

TEST_F(AlvoraIssuerTest, RevocationReasons) {
  CertificateResource res;
  res.IssuerData = R"({"id":"c1","status":"issued"})";
  struct Case {
    int code;
    std::string sent;  // empty: refused before any call
  } cases[] = {{0, "unspecified"},   {1, "keyCompromise"}, {3, "affiliationChanged"}, {4, "Superseded"},
               {5, "cessationOfOperation"}, {2, ""},     {6, ""},                  {-1, ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const size_t before = ca_.Calls().size();
    Error err = iss_.Revoke(BackgroundContext(), res, c.code);
    if (c.sent.empty()) {
      EXPECT_EQ(err.message(), fmt::format("unsupported reason: {}", c.code));
      EXPECT_EQ(ca_.Calls().size(), before);
    } else {
      EXPECT_FALSE(err) << err;
      EXPECT_EQ(ca_.Calls().back().query, "access_key=" + std::string(kAPIKey) + "&reason=" + c.sent);
    }
  }
  res.IssuerData = "{not json";
  EXPECT_TRUE(iss_.Revoke(BackgroundContext(), res, 0));
  ca_.On("POST /api/certificates/c1/revoke", [](const FakeAlvora::Call&) { return std::pair{200, std::string(kErrorBody)}; });
  res.IssuerData = R"({"id":"c1"})";
  Error err = iss_.Revoke(BackgroundContext(), res, 0);
  EXPECT_THAT(err.message(), HasSubstr("permission_denied"));
  ExpectKeyHidden(err);
}

TEST_F(AlvoraIssuerTest, FailuresCancelOnlyAfterTheFilePresented) {
  const auto error = [](const FakeAlvora::Call&) { return std::pair{200, std::string(kErrorBody)}; };
  const auto status = [](std::string s) {
    return [s](const FakeAlvora::Call&) { return std::pair{200, R"({"id":"c1","status":")" + s + R"("})"}; };
  };
  struct Case {
    std::string name;
    std::string route;
    FakeAlvora::Answer answer;
    std::string error;  // prefix
    bool cancelled;
  } cases[] = {
      {"create refused", "POST /api/certificates", error, "creating certificate: API error 2 (permission_denied)", false},
      {"verify refused", "POST /api/certificates/c1/challenges", error, "verifying identifiers: API error 2", true},
      {"verify odd status", "POST /api/certificates/c1/challenges", status("canceled"),
       "unexpected certificate status: canceled", false},
      {"poll odd status", "GET /api/certificates/c1", status("expired"),
       "waiting for certificate to be issued: unexpected certificate status: expired", true},
      {"poll refused", "GET /api/certificates/c1", error, "waiting for certificate to be issued: API error 2", true},
      {"download refused", "GET /api/certificates/c1/download/return", error, "downloading certificate: API error 2",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeAlvora ca;
    iss_.BaseURL = ca.Base();
    ca.On(c.route, c.answer);
    auto got = iss_.Issue(BackgroundContext(), MakeRequest("DNS:a.example.test"));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().message().starts_with(c.error)) << got.error();
    EXPECT_EQ(ca.Called("POST /api/certificates/c1/cancel"), c.cancelled);
    ExpectKeyHidden(got.error());
  }
  EXPECT_FALSE(log_->WithMessage("canceled certificate").empty());

  // A failed cancel is logged; the issuance error stands.
  ca_.On("GET /api/certificates/c1/download/return", error);
  ca_.On("POST /api/certificates/c1/cancel", error);
  iss_.BaseURL = ca_.Base();
  auto got = iss_.Issue(BackgroundContext(), MakeRequest("DNS:a.example.test"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message().starts_with("downloading certificate: ")) << got.error();
  auto failed = log_->WithMessage("unable to cancel certificate");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, LogLevel::kError);
  ExpectKeyHidden(got.error());

  // A record that cannot be stored: the file is never presented, and the
  // certificate is cancelled.
  testing::TempDir dir;
  const std::string notADir = dir.path() + "/file";
  { std::ofstream(notADir) << "x"; }
  iss_.Storage = std::make_shared<FileStorage>(notADir);
  FakeAlvora unstored;
  iss_.BaseURL = unstored.Base();
  auto presented = iss_.Issue(BackgroundContext(), MakeRequest("DNS:a.example.test"));
  ASSERT_FALSE(presented);
  EXPECT_TRUE(presented.error().message().starts_with("presenting validation file for verification: "))
      << presented.error();
  EXPECT_FALSE(unstored.Called("POST /api/certificates/c1/challenges"));
  EXPECT_TRUE(unstored.Called("POST /api/certificates/c1/cancel"));

  // The listener cannot be had: the stored record goes again.
  auto storage = std::make_shared<FileStorage>(dir.path() + "/store");
  iss_.Storage = storage;
  iss_.ListenHost = "192.0.2.1";  // no address of this machine
  FakeAlvora unlistened;
  iss_.BaseURL = unlistened.Base();
  presented = iss_.Issue(BackgroundContext(), MakeRequest("DNS:a.example.test"));
  ASSERT_FALSE(presented);
  EXPECT_TRUE(presented.error().message().starts_with("presenting validation file for verification: "))
      << presented.error();
  EXPECT_TRUE(unlistened.Called("POST /api/certificates/c1/cancel"));
  EXPECT_FALSE(storage->Exists(BackgroundContext(), "alvora/challenge_tokens/a.example.test.json"));
  iss_.ListenHost = "127.0.0.1";
  iss_.Storage = nullptr;
  iss_.BaseURL = ca_.Base();

  // A request without names creates nothing.
  std::shared_ptr<X509_REQ> empty(X509_REQ_new(), X509_REQ_free);
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  X509_REQ_set_pubkey(empty.get(), key);
  X509_REQ_sign(empty.get(), key, EVP_sha256());
  EVP_PKEY_free(key);
  const size_t before = ca_.Calls().size();
  auto none = iss_.Issue(BackgroundContext(), empty);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no identifiers on CSR");
  EXPECT_EQ(ca_.Calls().size(), before);
}

TEST_F(AlvoraIssuerTest, CancelledWaitStillCancelsAtTheCA) {
  async::CancelContext ctx;
  ca_.On("GET /api/certificates/c1", [&](const FakeAlvora::Call&) {
    ctx.Cancel();
    return std::pair{200, std::string(R"({"id":"c1","status":"pending_validation"})")};
  });
  auto got = iss_.Issue(ctx, MakeRequest("DNS:a.example.test"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "waiting for certificate to be issued: context canceled");
  EXPECT_TRUE(ca_.Called("POST /api/certificates/c1/cancel"));
}

// A zone served on loopback for the SOA walk, and a provider recording the
// records it is asked to add and remove.
class CNAMEProvider final : public DNSProvider {
 public:
  Result<std::vector<ranlow::Record>> AppendRecords(const async::Context&, std::string_view,
                                                    const std::vector<ranlow::Record>& recs) override {
    std::lock_guard lk(mu);
    if (failOn >= 0 && static_cast<int>(added.size()) == failOn) return Fail(Error::New("provider refused"));
    for (const auto& r : recs) added.push_back(r.ToRR());
    return recs;
  }
  Result<std::vector<ranlow::Record>> DeleteRecords(const async::Context&, std::string_view,
                                                    const std::vector<ranlow::Record>& recs) override {
    std::lock_guard lk(mu);
    for (const auto& r : recs) deleted.push_back(r.ToRR());
    return recs;
  }
  std::mutex mu;
  int failOn = -1;
  std::vector<ranlow::RR> added, deleted;
};

class AlvoraCNAMETest : public AlvoraIssuerTest {
 protected:
  AlvoraCNAMETest()
      : dns_([](const dns::Message& q, bool) -> std::optional<dns::Message> {
          dns::Message m;
          m.authoritative = true;
          if (q.question[0].name == "example.test." && q.question[0].type == dns::kSOA) {
            m.answer.push_back(dns::testing::SOARecord("example.test.", "ns1.example.test."));
          } else if (!q.question[0].name.ends_with("example.test.")) {
            m.rcode = dns::kRefused;
          }
          return m;
        }) {
    detail::clearSOACache();
    auto mgr = std::make_shared<DNSManager>();
    mgr->DNSProvider = provider_;
    mgr->Resolvers = {dns_.Address()};
    mgr->PropagationTimeout = std::chrono::nanoseconds(-1);
    mgr->Logger = log_;
    iss_.CNAMEValidation = mgr;
  }
  ~AlvoraCNAMETest() override { detail::clearSOACache(); }

  dns::testing::FakeServer dns_;
  std::shared_ptr<CNAMEProvider> provider_ = std::make_shared<CNAMEProvider>();
};

TEST_F(AlvoraCNAMETest, RecordsMadeForEveryNameAndRemoved) {
  testing::TempDir dir;
  iss_.Storage = std::make_shared<FileStorage>(dir.path());
  std::string listener;
  ca_.On("POST /api/certificates/c1/challenges", [&](const FakeAlvora::Call&) {
    listener = Get(port_, "a.example.test", "/.well-known/pki-validation/F1.txt");
    return std::pair{200, std::string(R"({"id":"c1","status":"issued"})")};
  });
  auto got = iss_.Issue(BackgroundContext(), MakeRequest("DNS:a.example.test,DNS:b.example.test"));
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(listener, "");  // no listener was started
  EXPECT_FALSE(iss_.Storage->Exists(BackgroundContext(), "alvora/challenge_tokens/a.example.test.json"));
  EXPECT_EQ(ca_.Calls()[1].body, R"({"validation_method":"CNAME_CSR_HASH"})");
  EXPECT_FALSE(ca_.Called("GET /api/certificates/c1"));  // issued at once: no polling

  std::lock_guard lk(provider_->mu);
  ASSERT_EQ(provider_->added.size(), 2u);
  std::set<std::pair<std::string, std::string>> made;
  for (const auto& rr : provider_->added) {
    EXPECT_EQ(rr.Type, "CNAME");
    made.insert({rr.Name, rr.Data});
  }
  EXPECT_EQ(made, (std::set<std::pair<std::string, std::string>>{{"_h1.a", "t1.ca.test."}, {"_h2.b", "t2.ca.test."}}));
  EXPECT_EQ(provider_->deleted.size(), 2u);
}

TEST_F(AlvoraCNAMETest, FailedSecondRecordRemovesTheFirstAndDoesNotCancel) {
  provider_->failOn = 1;
  auto got = iss_.Issue(BackgroundContext(), MakeRequest("DNS:a.example.test,DNS:b.example.test"));
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), HasSubstr("creating CNAME record: "));
  EXPECT_THAT(got.error().message(), HasSubstr("provider refused"));
  EXPECT_FALSE(ca_.Called("POST /api/certificates/c1/challenges"));
  EXPECT_FALSE(ca_.Called("POST /api/certificates/c1/cancel"));
  std::lock_guard lk(provider_->mu);
  ASSERT_EQ(provider_->added.size(), 1u);
  ASSERT_EQ(provider_->deleted.size(), 1u);
  EXPECT_EQ(provider_->deleted[0].Name, provider_->added[0].Name);
}

// The answer to the CA's file requests in the process's own servers.
TEST(AlvoraHTTPValidationTest, Answers) {
  testing::TempDir dir;
  auto storage = std::make_shared<FileStorage>(dir.path());
  const auto put = [&](const std::string& host, const std::string& value) {
    ASSERT_FALSE(storage->Store(BackgroundContext(), "alvora/challenge_tokens/" + host + ".json", value));
  };
  put("a.test", R"({"url":"http://a.test/.well-known/pki-validation/F.txt","token":"T1\nT2","identifier":{"value":"a.test"}})");
  put("bad-url.test", R"({"url":"http://[::1","token":"x"})");
  put("corrupt.test", "{nope");

  auto log = std::make_shared<testing::RecordingLogger>();
  AlvoraIssuer shared;
  shared.Storage = storage;
  shared.Logger = log;
  AlvoraIssuer alone;  // no storage
  alone.Logger = log;
  auto teapot = std::make_shared<http::HandlerFunc>([](http::ResponseWriter& w, http::Request&) -> http::Task<Error> {
    w.WriteHeader(418);
    co_return Error();
  });
  http::ServerOptions o1, o2;
  o1.handler = shared.HTTPValidationHandler(teapot);
  o2.handler = alone.HTTPValidationHandler(teapot);
  http::testing::TestServer withStorage(std::move(o1)), without(std::move(o2));
  const auto portOf = [](const http::testing::TestServer& s) {
    const std::string u = s.Url("");
    return std::stoi(u.substr(u.rfind(':') + 1));
  };

  struct Case {
    std::string name;
    bool storage;
    std::string method, host, path;
    std::string status;
    std::string body;  // checked when set
  } cases[] = {
      {"the file", true, "GET", "a.test:8080", "/.well-known/pki-validation/F.txt", "200", "T1\nT2"},
      {"another path", true, "GET", "a.test", "/.well-known/pki-validation/G.txt", "404", ""},
      {"not GET", true, "POST", "a.test", "/.well-known/pki-validation/F.txt", "418", ""},
      {"outside the prefix", true, "GET", "a.test", "/.well-known/pki-validationF.txt", "418", ""},
      {"no record", true, "GET", "other.test", "/.well-known/pki-validation/F.txt", "418", ""},
      {"corrupted record", true, "GET", "corrupt.test", "/.well-known/pki-validation/F.txt", "418", ""},
      {"invalid URL", true, "GET", "bad-url.test", "/.well-known/pki-validation/F.txt", "500", ""},
      {"without storage", false, "GET", "a.test", "/.well-known/pki-validation/F.txt", "404", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string got = Get(portOf(c.storage ? withStorage : without), c.host, c.path, c.method);
    EXPECT_THAT(got, HasSubstr("HTTP/1.1 " + c.status));
    if (!c.body.empty()) EXPECT_THAT(got, HasSubstr("\r\n\r\n" + c.body));
  }
  auto warned = log->WithMessage("looking up info for HTTP validation");
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_THAT(log->AllText(), HasSubstr("corrupted?"));
  EXPECT_EQ(log->WithMessage("got invalid URL from CA").size(), 1u);
  auto served = log->WithMessage("served HTTP validation credential");
  ASSERT_EQ(served.size(), 1u);
  EXPECT_THAT(log->AllText(), HasSubstr("distributed=true"));
}

TEST(AlvoraIssuerBasics, KeyPortAndClient) {
  AlvoraIssuer iss;
  iss.APIKey = "k";
  EXPECT_EQ(iss.IssuerKey(), "alvora");
  EXPECT_EQ(iss.getClient().AccessKey, "k");
  EXPECT_EQ(iss.getClient().BaseURL, "");
  EXPECT_EQ(iss.getClient().HTTPClient, nullptr);
  const int saved = StandardHTTPPort();
  SetStandardHTTPPort(8080);
  EXPECT_EQ(iss.getHTTPPort(), 8080);
  iss.AltHTTPPort = 9090;
  EXPECT_EQ(iss.getHTTPPort(), 9090);
  SetStandardHTTPPort(saved);
}

}  // namespace
}  // namespace orvak::tolvane
