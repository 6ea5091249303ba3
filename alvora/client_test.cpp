/*
 * Tests the client from its pure helpers up to whole requests. URL building, lenient booleans, CSR
 * identifiers and the written JSON are checked directly. The rest runs against FakeCA, a loopback
 * server: a test sets the answer, makes a call, then compares the recorded request or the returned
 * result and error. In these checks an Error converts to true when it holds a failure, so
 * EXPECT_FALSE on one means success.
 */
#include "alvora/client.h"

#include <openssl/x509v3.h>

#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bexor/acme/keys_fixture_test.h"
#include "platform/async/context.h"
#include "platform/base/base64.h"
#include "platform/http/harness_test.h"

namespace orvak::alvora {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// The space, slash, plus and ampersand make the escaped spelling differ from the plain one, so a
// test can look for either form separately.
constexpr const char* kKey = "s3cr3t key/+&";  // needs escaping in a query
const std::string kEscapedKey = http::QueryEscape(kKey);

// Used wherever cancellation is not what the test is about.
const async::Context& Ctx() { return async::BackgroundContext(); }

// A signed CSR with a subject common name and a subjectAltName in OpenSSL's
// text form; its DER in `der`.
std::shared_ptr<const bexor::CertificateRequest> MakeCSR(const char* cn, const char* san, std::string& der) {
  // A fresh key for each CSR means its DER differs from run to run, so tests compare against the
  // returned bytes and not a fixed text.
  auto key = bexor::acme::testing::NewECKey("P-256");
  bexor::acme::OpenSSLPtr<X509_REQ> req(X509_REQ_new());
  // The first -1 lets OpenSSL measure the string; the second -1 and the 0 append the entry as a
  // new component of the subject.
  X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  X509_REQ_set_pubkey(req.get(), key.get());
  // The request receives its own encoding of the extensions, so the stack and its elements still
  // belong to this function and are freed right after the call.
  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  sk_X509_EXTENSION_push(exts, X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san));
  X509_REQ_add_extensions(req.get(), exts);
  sk_X509_EXTENSION_pop_free(exts, X509_EXTENSION_free);
  // Signing comes last because the signature covers the subject, the public key and the
  // extensions; a change made afterwards would invalidate it. The call returns the signature's
  // size, or 0 on failure.
  EXPECT_GT(X509_REQ_sign(req.get(), key.get(), EVP_sha256()), 0);
  // With a null pointer passed in, i2d_X509_REQ allocates the buffer itself, which is why it is
  // released with OPENSSL_free after the copy.
  unsigned char* out = nullptr;
  const int len = i2d_X509_REQ(req.get(), &out);
  der.assign(reinterpret_cast<char*>(out), len);
  OPENSSL_free(out);
  auto csr = bexor::ParseCertificateRequest(der);
  EXPECT_TRUE(csr) << csr.error();
  // A parse failure gives null, so callers assert on the pointer before using it.
  return csr ? *csr : nullptr;
}

// Covers slash handling, the default base, replacement of an existing key and the order of query
// parameters.
TEST(AlvoraURLTest, Building) {
  http::Values with_key;
  // A value that must not survive: the client's own key has to take its place.
  with_key.Set("access_key", "earlier");
  with_key.Set("zeta", "z z");
  http::Values cross;
  cross.Set("include_cross_signed", "1");
  struct Case {
    std::string base;
    std::string path;
    const http::Values* query;
    std::string want;
  } cases[] = {
      {"https://ca.test/api/", "certificates", nullptr, "https://ca.test/api/certificates?access_key=K"},
      {"https://ca.test/api", "/certificates", nullptr, "https://ca.test/api/certificates?access_key=K"},
      // Only one trailing slash goes.
      {"https://ca.test//", "x", nullptr, "https://ca.test//x?access_key=K"},
      {"", "/certificates", nullptr, std::string(kDefaultBaseURL) + "/certificates?access_key=K"},
      // The key replaces a given one; keys are sorted.
      {"http://h", "/c", &with_key, "http://h/c?access_key=K&zeta=z+z"},
      {"http://h", "/c/1/download/return", &cross, "http://h/c/1/download/return?access_key=K&include_cross_signed=1"},
  };
  for (const auto& c : cases) {
    Client client{"K", c.base, nullptr};
    EXPECT_EQ(client.url(c.path, c.query), c.want) << c.base << " " << c.path;
  }
  // The table uses a key that needs no escaping; this one shows that the real client key is
  // escaped, and that the masked form also overrides a key given in the query.
  Client client{kKey, "http://h", nullptr};
  EXPECT_EQ(client.url("/c"), "http://h/c?access_key=" + kEscapedKey);
  EXPECT_EQ(client.maskedURL("/c", &with_key), "http://h/c?access_key=redacted&zeta=z+z");
}

// The inputs are raw JSON texts, so strings carry their quotes. The false rows include near misses
// such as 1.0, "t" and a "yes" with a leading space.
TEST(AlvoraAnyBoolTest, LenientReading) {
  struct Case {
    std::string raw;
    bool want;
  } cases[] = {
      {"1", true},         {"\"1\"", true},      {"\"y\"", true},     {"\"Y\"", true},      {"true", true},
      {"\"yes\"", true},   {"\"YeS\"", true},    {"\"true\"", true},  {"\"TRUE\"", true},   {"TRUE", true},
      {"false", false},    {"0", false},         {"\"0\"", false},    {"\"no\"", false},    {"null", false},
      {"2", false},        {"1.0", false},       {"\"t\"", false},    {"\" yes\"", false},  {"{}", false},
  };
  for (const auto& c : cases) {
    // Starts from the opposite of the expected value, so a reader that left the member untouched
    // would fail the check.
    anyBool b{!c.want};
    EXPECT_FALSE(b.UnmarshalJSON(c.raw)) << c.raw;
    EXPECT_EQ(b.value, c.want) << c.raw;
  }
  anyBool b;
  // Empty text is the one input in this test that yields an error instead of false.
  EXPECT_TRUE(b.UnmarshalJSON(""));
  // However it was read, the value is written back as a plain JSON boolean.
  EXPECT_EQ(json::Marshal(anyBool{true}).value(), "true");
  EXPECT_EQ(json::Marshal(anyBool{false}).value(), "false");
}

// One CSR carries each kind of subject alternative name that the identifier list draws on, with
// both an IPv4 and an IPv6 address. The expected order is by kind, with the common name first.
TEST(AlvoraCSRTest, PEMAndIdentifiers) {
  std::string raw;
  auto csr = MakeCSR("c.test",
                     "DNS:c.test,DNS:d.test,email:a@c.test,IP:10.0.0.1,IP:2001:db8::1,URI:spiffe://c.test/x", raw);
  ASSERT_TRUE(csr);

  // The common name is listed even though it is a DNS name too.
  EXPECT_THAT(identifiersFromCSR(*csr), ::testing::ElementsAre("c.test", "c.test", "d.test", "a@c.test", "10.0.0.1",
                                                                "2001:db8::1", "spiffe://c.test/x"));
  const std::string pem = csr2pem(raw);
  const std::string b64 = Base64Encode(raw);
  EXPECT_EQ(pem, "-----BEGIN CERTIFICATE REQUEST-----\n" + b64 + "\n-----END CERTIFICATE REQUEST-----");
  // Confirms that the encoder does not wrap long output, which the single-line PEM body relies on.
  EXPECT_EQ(b64.find('\n'), std::string::npos);
}

// Pins the exact text, since this form is stored beside the certificate: first for a default
// object, then for a full one that is read and written again.
TEST(AlvoraJSONTest, CertificateObjectWrittenForm) {
  CertificateObject empty;
  // Of the unset members, those flagged as omittable vanish, while the fingerprint and the brand
  // validation remain as null.
  EXPECT_EQ(json::Marshal(empty).value(),
            R"({"id":"","type":"","common_name":"","additional_domains":"","created":"","expires":"","status":"",)"
            R"("fingerprint_sha1":null,"brand_validation":null})");

  const std::string read =
      R"({"id":"c1","type":"1","common_name":"a.test","additional_domains":"b.test","created":"2026-01-01",)"
      R"("expires":"2027-01-01","status":"draft","validation_type":"HTTP_CSR_HASH","validation_emails":"",)"
      R"("replacement_for":"c0","fingerprint_sha1":"ab","brand_validation":{"z":1, "a":[true]},)"
      R"("validation":{"other_methods":{"a.test":{"file_validation_url_http":"http://a.test/.well-known/pki-validation/F.txt",)"
      R"("file_validation_url_https":"https://a.test/x","file_validation_content":["l1","l2"],)"
      R"("cname_validation_p1":"p1","cname_validation_p2":"p2"}}},"signature_algorithm_properties":{"k":"v"},)"
      R"("unknown":1})";
  CertificateObject obj;
  // Decodes with the same option as the client. The input's "unknown" member must be tolerated,
  // and it is absent from the text written afterwards.
  ASSERT_FALSE(json::Unmarshal(read, obj, json::DecodeOptions{.disallow_unknown_fields = false}));
  EXPECT_EQ(obj.ID, "c1");
  ASSERT_TRUE(obj.Validation);
  EXPECT_THAT(obj.Validation->OtherMethods["a.test"].FileValidationContent, ::testing::ElementsAre("l1", "l2"));
  // An optional member present but empty is still written; the raw member
  // keeps its own order.
  EXPECT_EQ(json::Marshal(obj).value(),
            R"({"id":"c1","type":"1","common_name":"a.test","additional_domains":"b.test","created":"2026-01-01",)"
            R"("expires":"2027-01-01","status":"draft","validation_type":"HTTP_CSR_HASH","validation_emails":"",)"
            R"("replacement_for":"c0","fingerprint_sha1":"ab","brand_validation":{"z":1,"a":[true]},)"
            R"("validation":{"other_methods":{"a.test":{"file_validation_url_http":"http://a.test/.well-known/pki-validation/F.txt",)"
            R"("file_validation_url_https":"https://a.test/x","file_validation_content":["l1","l2"],)"
            R"("cname_validation_p1":"p1","cname_validation_p2":"p2"}}},"signature_algorithm_properties":{"k":"v"}})");
}

// A loopback stand-in for the CA: records each request and answers with the
// status and body set for the next one.
class FakeCA {
 public:
  // One request as the handler received it. A default-constructed record has an empty method,
  // which a test can take as proof that no request arrived.
  struct Seen {
    std::string method;
    std::string target;  // escaped path and query
    std::string content_type;
    std::string body;
  };

  // The handler captures this object's address, so a FakeCA has to stay where it was constructed;
  // its mutex already rules out copying and moving.
  FakeCA() : server_(Options()) {}

  // The answer stays in force until it is set again, so one call can serve several requests in a
  // row.
  void Answer(int status, std::string body) {
    std::lock_guard lk(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  // Returns a copy taken under the lock the handler also uses, so a later request cannot change
  // what the test is looking at.
  Seen Last() {
    std::lock_guard lk(mu_);
    return last_;
  }
  // The base ends in a slash here but not in Base(), so expected URLs built from Base() also check
  // that the client drops it.
  Client NewClient() const { return Client{kKey, server_.Url("/api/"), nullptr}; }
  std::string Base() const { return server_.Url("/api"); }

 private:
  http::ServerOptions Options() {
    http::ServerOptions o;
    o.handler = std::make_shared<http::HandlerFunc>([this](http::ResponseWriter& w, http::Request& r) -> http::Task<Error> {
      // The body is read to its end before the lock is taken, so the coroutine does not suspend
      // while holding the mutex.
      auto body = co_await http::ReadAll(*r.body);
      if (!body) co_return body.error();
      int status;
      std::string reply;
      {
        // Recording the request and picking up the answer happen in one locked step, and the block
        // ends before the reply is written, again so that no suspension falls inside the lock.
        std::lock_guard lk(mu_);
        // The escaped path and raw query are kept instead of decoded values, because the tests
        // check the escaping itself.
        last_ = Seen{r.method, r.url.EscapedPath() + "?" + r.url.raw_query, std::string(r.header.Get("Content-Type")), *body};
        status = status_;
        reply = body_;
      }
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(status);
      co_return co_await w.Write(reply);
    });
    return o;
  }

  std::mutex mu_;
  int status_ = 200;
  std::string body_ = "{}";
  Seen last_;
  // Declared last on purpose of order: members are initialised from top to bottom and destroyed in
  // reverse, so the mutex and the answer exist before the server can run the handler and are still
  // there while it shuts down.
  http::testing::TestServer server_;
};

// Checks method, target, content type and body for the calls other than creation, which has its
// own test.
TEST(AlvoraClientTest, RequestsOnTheWire) {
  FakeCA ca;
  Client client = ca.NewClient();
  const std::string q = "access_key=" + kEscapedKey;

  ca.Answer(200, R"({"id":"a b/c","status":"draft"})");
  auto got = client.GetCertificate(Ctx(), "a b/c");
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->ID, "a b/c");
  auto seen = ca.Last();
  EXPECT_EQ(seen.method, "GET");
  // The slash in the id arrives as %2F, so the id remains one segment. A GET has no body and thus
  // no content type.
  EXPECT_EQ(seen.target, "/api/certificates/a+b%2Fc?" + q);
  EXPECT_EQ(seen.content_type, "");

  ca.Answer(200, R"({"certificate.crt":"LEAF","ca_bundle.crt":"CHAIN"})");
  auto bundle = client.DownloadCertificate(Ctx(), "c1", true);
  ASSERT_TRUE(bundle) << bundle.error();
  EXPECT_EQ(bundle->CertificateCrt, "LEAF");
  EXPECT_EQ(bundle->CABundleCrt, "CHAIN");
  // The access key comes first because the query is written in key order, not in the order the
  // parameters were set.
  EXPECT_EQ(ca.Last().target, "/api/certificates/c1/download/return?" + q + "&include_cross_signed=1");
  ASSERT_TRUE(client.DownloadCertificate(Ctx(), "c1", false));
  EXPECT_EQ(ca.Last().target, "/api/certificates/c1/download/return?" + q);

  ca.Answer(200, R"({"id":"c1"})");
  ASSERT_TRUE(client.VerifyIdentifiers(Ctx(), "c1", kVerificationEmail, {"a@x.test", "b@x.test"}));
  seen = ca.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/certificates/c1/challenges?" + q);
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, R"({"validation_method":"EMAIL","validation_email":"a@x.test,b@x.test"})");
  // Addresses go only with the e-mail method.
  ASSERT_TRUE(client.VerifyIdentifiers(Ctx(), "c1", kVerificationHTTPCSRHash, {"a@x.test"}));
  EXPECT_EQ(ca.Last().body, R"({"validation_method":"HTTP_CSR_HASH"})");
  // With the e-mail method but no addresses, the member is left out altogether instead of being
  // sent as an empty string.
  ASSERT_TRUE(client.VerifyIdentifiers(Ctx(), "c1", kVerificationEmail, {}));
  EXPECT_EQ(ca.Last().body, R"({"validation_method":"EMAIL"})");

  ca.Answer(200, R"({"success":true})");
  ASSERT_FALSE(client.RevokeCertificate(Ctx(), "c1", "key compromise"));
  seen = ca.Last();
  EXPECT_EQ(seen.method, "POST");
  // The reason is in the query, with its space escaped as a plus, and the body stays empty even
  // though this is a POST.
  EXPECT_EQ(seen.target, "/api/certificates/c1/revoke?" + q + "&reason=key+compromise");
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(seen.content_type, "");
  ASSERT_FALSE(client.CancelCertificate(Ctx(), "c1"));
  EXPECT_EQ(ca.Last().target, "/api/certificates/c1/cancel?" + q);
}

// Common name c and DNS names c and d must arrive as "c,c,d", duplicate included.
TEST(AlvoraClientTest, CreateCertificateBody) {
  std::string raw;
  auto csr = MakeCSR("c", "DNS:c,DNS:d", raw);
  ASSERT_TRUE(csr);

  FakeCA ca;
  Client client = ca.NewClient();
  ca.Answer(200, R"({"id":"new"})");
  // A validity of 0 days means the member is missing from the body; the second call, with 90,
  // shows it between the CSR and strict_domains.
  auto created = client.CreateCertificate(Ctx(), *csr, 0);
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->ID, "new");
  auto seen = ca.Last();
  EXPECT_EQ(seen.target, "/api/certificates?access_key=" + kEscapedKey);
  EXPECT_EQ(seen.content_type, "application/json");
  // The PEM text contains line breaks, which have to be escaped as JSON before it can be compared
  // with the raw body.
  const std::string pem_json = json::Quote(csr2pem(raw));
  EXPECT_EQ(seen.body, R"({"certificate_domains":"c,c,d","certificate_csr":)" + pem_json + R"(,"strict_domains":1})");

  ASSERT_TRUE(client.CreateCertificate(Ctx(), *csr, 90));
  EXPECT_EQ(ca.Last().body, R"({"certificate_domains":"c,c,d","certificate_csr":)" + pem_json +
                                R"(,"certificate_validity_days":90,"strict_domains":1})");
}

// Runs many answers through one call to fix what counts as success, then looks at the error's
// kind, its detail and the wording of both decoding failures.
TEST(AlvoraClientTest, AnswersAndFailures) {
  FakeCA ca;
  Client client = ca.NewClient();
  const std::string masked_get = ca.Base() + "/certificates/c1?access_key=redacted";
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool ok;
    // Left empty in a failing row when the text comes from the JSON reader; the loop then checks
    // only that the call failed and that the escaped key is absent.
    std::string error;  // the whole message, when it fails
  } cases[] = {
      // The status code is not consulted.
      {"500 with success", 500, R"({"success":true,"id":"c1"})", true, ""},
      {"success absent", 200, R"({"id":"c1"})", true, ""},
      {"success null", 200, R"({"success":null,"id":"c1"})", true, ""},
      {"success YES", 200, R"({"success":"YES","id":"c1"})", true, ""},
      {"success 1", 200, R"({"success":1,"id":"c1"})", true, ""},
      {"success \"1\"", 200, R"({"success":"1","id":"c1"})", true, ""},
      {"first value only", 200, R"({"id":"c1"} trailing <html>)", true, ""},
      {"empty body", 200, "", false, "decoding JSON error body failed: EOF (raw=)"},
      {"success \"0\"", 200, R"({"success":"0"})", false, "<missing error info>"},
      {"success no", 200, R"({"success":"no","error":{}})", false, "<missing error info>"},
      {"api error", 400,
       R"({"success":false,"error":{"code":2832,"type":"domain_verification_failed","details":)"
       R"({"a.test":{"http":{"file_found":0,"error":true,"error_slug":"not_found","error_info":"404"}}}}})",
       false,
       "API error 2832 (domain_verification_failed): " + masked_get +
           " (details=map[a.test:map[http:{{0 0   } {0 true not_found 404}}]])"},
      {"not an object", 200, R"(["success"])", false, ""},
      {"html", 502, "<html>bad gateway</html>", false, ""},
      {"result does not fit", 200, R"({"success":true,"id":17})", false, ""},
  };
  for (const auto& c : cases) {
    ca.Answer(c.status, c.body);
    auto got = client.GetCertificate(Ctx(), "c1");
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    if (got) {
      EXPECT_EQ(got->ID, "c1") << c.name;
      continue;
    }
    // A reference into got, valid for the rest of this pass because got is not reassigned here.
    const std::string& msg = got.error().message();
    if (!c.error.empty()) {
      EXPECT_EQ(msg, c.error) << c.name;
    }
    EXPECT_THAT(msg, Not(HasSubstr(kEscapedKey))) << c.name;
  }

  ca.Answer(200, R"({"success":"no","error":{"code":7,"type":"t"}})");
  auto got = client.GetCertificate(Ctx(), "c1");
  ASSERT_FALSE(got);
  // The kind identifies an error reported by the CA, and the detail gives access to its code and
  // to the URL with the key masked.
  EXPECT_TRUE(got.error().Is(kAPIError));
  const APIError* api = got.error().As<APIError>();
  ASSERT_NE(api, nullptr);
  EXPECT_EQ(api->ErrorInfo.Code, 7);
  EXPECT_EQ(api->URL, masked_get);

  // This text fails in the first decoding, as an error object. The next answer passes that step
  // and fails in the second, because an array does not fit a string id; the two prefixes tell the
  // cases apart.
  ca.Answer(200, "<p>");
  EXPECT_THAT(got = client.GetCertificate(Ctx(), "c1"), ::testing::Property(&Result<CertificateObject>::has_value, false));
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("decoding JSON error body failed: "));
  EXPECT_THAT(got.error().message(), ::testing::EndsWith("(raw=<p>)"));
  ca.Answer(200, R"({"success":true,"id":[]})");
  got = client.GetCertificate(Ctx(), "c1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("request succeeded, but decoding JSON response body failed: "));
  EXPECT_THAT(got.error().message(), ::testing::EndsWith(R"((raw={"success":true,"id":[]}))"));

  // Revoke and cancel need a true "success".
  for (const char* body : {"{}", R"({"success":null})"}) {
    // Both bodies pass the general check, where an absent or null "success" is no failure. The
    // value then stays false in the decoded answer, and the method itself reports it.
    ca.Answer(200, body);
    Error err = client.RevokeCertificate(Ctx(), "c1", "r");
    EXPECT_EQ(err.message(), "got {false} without any error status") << body;
    err = client.CancelCertificate(Ctx(), "c1");
    EXPECT_EQ(err.message(), "got {false} without any error status") << body;
  }
  ca.Answer(200, R"({"success":"false"})");
  // An explicit "false" is caught earlier, in the general check, so the message is that of an API
  // error without details.
  EXPECT_EQ(client.RevokeCertificate(Ctx(), "c1", "r").message(), "<missing error info>");
}

// Provokes a transport failure, whose text can contain the request URL, and a decoding failure
// that quotes the body. The first covers the escaped spelling of the key, the second the plain
// one.
TEST(AlvoraClientTest, AccessKeyNeverInErrors) {
  // Nothing listens on the port once the server is gone.
  std::string base;
  {
    // Leaving the block destroys the server and closes its port, so the request that follows fails
    // to connect.
    FakeCA ca;
    base = ca.Base();
  }
  Client client{kKey, base, nullptr};
  auto got = client.GetCertificate(Ctx(), "c1");
  ASSERT_FALSE(got);
  std::string chain;
  // Joins the messages of the error and its causes, since the key could hide in a deeper one.
  for (Error e = got.error(); e; e = e.cause()) chain += e.message() + "\n";
  // Makes the two checks below meaningful: the URL really was in the message, with its key
  // replaced.
  EXPECT_THAT(chain, HasSubstr("access_key=redacted"));
  EXPECT_THAT(chain, Not(HasSubstr(kEscapedKey)));
  EXPECT_THAT(chain, Not(HasSubstr(kKey)));

  // A body that echoes the key does not carry it into the error either.
  FakeCA ca;
  client = ca.NewClient();
  // The id is an object where a string is expected, so decoding fails after the success check and
  // the error quotes this body. None of the key's characters needs escaping in JSON, so it appears
  // there in plain form.
  ca.Answer(200, std::string(R"({"success":true,"id":{"key":")") + kKey + R"("}})");
  got = client.GetCertificate(Ctx(), "c1");
  ASSERT_FALSE(got);
  chain.clear();
  for (Error e = got.error(); e; e = e.cause()) chain += e.message() + "\n";
  EXPECT_THAT(chain, HasSubstr("redacted"));
  EXPECT_THAT(chain, Not(HasSubstr(kKey)));
}

// A scope already ended.
class EndedContext final : public async::Context {
 public:
  bool Done() const override { return true; }
  Error Err() const override { return Error::New("context canceled"); }
  bool WaitFor(std::chrono::nanoseconds) const override { return true; }
  const std::any* Value(std::string_view) const override { return nullptr; }
};

TEST(AlvoraClientTest, EndedContextSendsNothing) {
  FakeCA ca;
  Client client = ca.NewClient();
  ca.Answer(200, R"({"id":"c1"})");
  EndedContext ended;
  auto got = client.GetCertificate(ended, "c1");
  ASSERT_FALSE(got);
  // The context's own error comes back unchanged, with no wrapping text around it.
  EXPECT_EQ(got.error().message(), "context canceled");
  // An empty method means the handler did not run, although an answer was ready for it.
  EXPECT_EQ(ca.Last().method, "");
}

// The limit is 5 << 20, or 5242880 bytes. The first body has that many x characters inside a
// string, so the cut falls within the string and leaves it unterminated.
TEST(AlvoraClientTest, OversizedBodyIsCut) {
  FakeCA ca;
  Client client = ca.NewClient();
  // Valid JSON only past the limit: the cut body fails to decode.
  std::string body = R"({"id":"c1","status":")" + std::string(kMaxResponseBytes, 'x') + R"("})";
  ca.Answer(200, body);
  auto got = client.GetCertificate(Ctx(), "c1");
  ASSERT_FALSE(got);
  EXPECT_THAT(got.error().message(), ::testing::StartsWith("decoding JSON error body failed: "));
  // Whitespace past the limit is dropped unseen.
  ca.Answer(200, R"({"id":"c1"})" + std::string(kMaxResponseBytes, ' '));
  EXPECT_TRUE(client.GetCertificate(Ctx(), "c1"));
}

}  // namespace
}  // namespace orvak::alvora
