/*
 * Drives the ACME server in process against a SQLite file in a temporary directory, with requests
 * signed as a client would sign them, and checks the replies, the stored states and how often the
 * signer ran. No identifier is contacted: answering a challenge returns a job, and the test
 * reports its outcome itself through CompleteValidation or AbandonValidation. The usual path is
 * account, order, authorizations, validation, finalize, certificate, and a test leaves it at the
 * point it is about. The last tests work on the database directly, passing the time in as a
 * number, so expiry needs no waiting.
 */
#include "modules/orvakpki/acmeserver/protocol.h"
#include "modules/orvakpki/acmeserver/client_test_util.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <sqlite3.h>

#include <string>
#include <vector>

#include <fmt/format.h>

#include "bexor/acme/jws.h"
#include "bexor/acme/openssl.h"
#include "modules/orvakpki/certs.h"
#include "modules/orvakpki/pki_test_util.h"
#include "platform/base/base64.h"
#include "platform/json/value.h"

namespace orvak::modules::orvakpki::acmeserver {
namespace {

namespace acme = bexor::acme;
using orvakpki::testing::MakeCSR;
using orvakpki::testing::TempDir;
using namespace acmeserver::testing;  // NOLINT

// Holds one database and one root certificate for the length of a test, and a server over them
// that Reset can replace halfway. Accounts and orders live in the database, so they outlast a
// replaced server.
class ACMEServerTest : public ::testing::Test, protected TestClient {
 protected:
  // The database and the root must exist before Reset: the server takes its share of db_ there,
  // and the signer reads root_ when it is called.
  void SetUp() override {
    auto opened = DB::Open(dir_.file("db"));
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    // Shared with the server, so a test can close the database while the server goes on holding
    // it.
    db_ = std::shared_ptr<DB>(std::move(*opened));
    auto root = generateRoot("Test Root");
    ASSERT_TRUE(root.has_value());
    root_ = *root;
    Reset({});
  }

  // Starts a new server with the given options on the same database. The name and the signer are
  // overwritten whatever the caller set; empty options therefore mean all three challenge types,
  // every identifier allowed and a limiter with the default bounds.
  void Reset(ServerOptions opts) {
    opts.name = "local";
    // The lambda captures the fixture, not a copy of the root, so the server must not outlive the
    // fixture.
    opts.sign = [this](X509_REQ* csr) -> Result<std::string> {
      // Counted before the signing is tried, so a count of 0 shows that the signer was not even
      // reached, not merely that it failed.
      ++signed_;
      auto leaf = signLeaf(csr, root_.cert.get(), root_.key.get(), std::chrono::hours(12));
      if (!leaf) return Fail(leaf.error());
      return pemEncodeCertificate(leaf->get());
    };
    // The assignment destroys the previous server, so the raw pointer the client helpers use has
    // to be set again right after it; until then it points at the destroyed one.
    server_ = std::make_unique<Server>(db_, std::move(opts));
    server = server_.get();
  }

  // Declared first and so destroyed last: the server goes before the database, and the database
  // before the directory its file lies in.
  TempDir dir_;
  std::shared_ptr<DB> db_;
  CertAndKey root_;
  std::unique_ptr<Server> server_;
  // Runs on across Reset, since it belongs to the fixture and not to the server.
  int signed_ = 0;
};

// The provisioner's name is part of every URL in the directory, and a path under another name
// finds nothing even though the server is the same.
TEST_F(ACMEServerTest, DirectoryAndNonces) {
  ACMEResponse d = Get("local/directory");
  ASSERT_EQ(d.status, 200);
  json::Value v = Body(d);
  EXPECT_EQ(Str(v, "newNonce"), std::string(kDir) + "/new-nonce");
  EXPECT_EQ(Str(v, "newAccount"), std::string(kDir) + "/new-account");
  EXPECT_EQ(Str(v, "newOrder"), std::string(kDir) + "/new-order");
  EXPECT_EQ(Get("other/directory").status, 404);

  // A GET answers 204, having no body to give; the nonce travels in the header. no-store matters
  // because a cached reply would hand the same nonce to two requests, and the second would be
  // refused.
  ACMEResponse n = Get("local/new-nonce");
  EXPECT_EQ(n.status, 204);
  EXPECT_EQ(n.Header("Cache-Control"), "no-store");
  EXPECT_NE(n.Header("Replay-Nonce"), Nonce());
}

// Each refusal names its RFC 8555 type and leaves nothing behind: the
// account still has no orders.
TEST_F(ACMEServerTest, RefusedRequests) {
  // A pair: the account's key, and its URL, which serves as the kid of later requests.
  auto acct = Account();
  const std::string ids = R"({"identifiers":[{"type":"dns","value":"a.test"}]})";
  const std::string order_url = std::string(kDir) + "/new-order";
  // Signs the same order payload with a nonce, kid, key and URL of the caller's choice, so that a
  // case can get one of them wrong and leave the rest right. An empty kid puts the public key
  // itself into the header.
  auto signed_body = [&](std::string nonce, const std::string& kid, const std::shared_ptr<EVP_PKEY>& key,
                         std::string url) {
    return acme::jwsEncodeJSON(json::RawMessage{ids}, key.get(), kid, nonce, url).value();
  };
  // A sound key that belongs to no account.
  auto stranger = NewKey();
  // A request signed as a client would, with extra protected members.
  auto with_header = [&](const std::string& extra) {
    // The header is put together by hand because jwsEncodeJSON has no parameter for further
    // members. The signature is made over the header with the extra members in it, so it verifies,
    // and a refusal can come only from those members.
    const std::string head = Base64URLEncode(R"({"alg":"ES256","kid":")" + acct.second + R"(","nonce":")" + Nonce() +
                                             R"(","url":")" + order_url + "\"," + extra + "}");
    const std::string payload = Base64URLEncode(ids);
    unsigned char md[32];
    // A JWS signs the two encoded parts joined by a dot, not the decoded JSON.
    const std::string input = head + "." + payload;
    SHA256(reinterpret_cast<const unsigned char*>(input.data()), input.size(), md);
    // jwsSign gets the finished SHA-256 digest, not the text, so the hash computed above must be
    // the one that ES256 in the header calls for.
    auto sig = acme::jwsSign(acct.first.get(), EVP_sha256(), std::string(reinterpret_cast<char*>(md), sizeof md));
    return Raw("local/new-order", acme::jwsFinal(sig.value(), head, payload).value());
  };

  // The request is a closure rather than a ready body, so its nonce is fetched when the case runs.
  // The closures capture by reference and must be called while this test's locals are alive.
  struct Case {
    std::string name;
    std::function<ACMEResponse()> send;
    std::string type;
    int status;
  };
  // Spent by the order on the next line, which has to succeed: the reused nonce case depends on
  // this value having been valid once.
  const std::string used = Nonce();
  ASSERT_EQ(Raw("local/new-order", signed_body(used, acct.second, acct.first, order_url)).status, 201);
  // Counts the account's orders by asking the server for its list, with no payload, which makes
  // the request a read.
  auto listed = [&] {
    return Body(Post(Rel(acct.second) + "/orders", nullptr, acct.first, acct.second)).Find("orders")->array().size();
  };
  // The one order that spent the nonce. Were the list to leave orders out, the comparison at the
  // end would prove nothing.
  ASSERT_EQ(listed(), 1u);

  // Each case departs from a good request in one respect, so the problem type it gets back can be
  // traced to that respect.
  const std::vector<Case> cases = {
      {"bad signature",
       [&] {
         // Signed correctly first, then taken apart.
         const std::string body = signed_body(Nonce(), acct.second, acct.first, order_url);
         auto doc = json::ParseAll(body).value();
         std::string sig = *Base64URLDecode(Str(doc, "signature"));
         // One bit is flipped in the decoded bytes, not in the base64 text, so the length and the
         // encoding stay right and it is the verification that has to fail.
         sig[5] ^= 1;
         return Raw("local/new-order", R"({"protected":")" + Str(doc, "protected") + R"(","payload":")" +
                                           Str(doc, "payload") + R"(","signature":")" + Base64URLEncode(sig) + "\"}");
       },
       std::string(acme::kProblemMalformed), 400},
      {"signed by another key",
       [&] { return Raw("local/new-order", signed_body(Nonce(), acct.second, stranger, order_url)); },
       std::string(acme::kProblemMalformed), 400},
      {"reused nonce", [&] { return Raw("local/new-order", signed_body(used, acct.second, acct.first, order_url)); },
       std::string(acme::kProblemBadNonce), 400},
      {"made-up nonce",
       [&] { return Raw("local/new-order", signed_body("bm9uY2U", acct.second, acct.first, order_url)); },
       std::string(acme::kProblemBadNonce), 400},
      {"unknown account",
       [&] {
         // The key is registered, but the kid names an account that does not exist. The server
         // looks the account up by the kid and does not fall back to the key.
         return Raw("local/new-order", signed_body(Nonce(), std::string(kDir) + "/account/nobody", acct.first, order_url));
       },
       std::string(acme::kProblemAccountDoesNotExist), 400},
      {"url of another resource",
       [&] { return Raw("local/new-order", signed_body(Nonce(), acct.second, acct.first, std::string(kDir) + "/x")); },
       std::string(acme::kProblemUnauthorized), 401},
      {"jwk where a kid belongs", [&] { return Raw("local/new-order", signed_body(Nonce(), "", acct.first, order_url)); },
       std::string(acme::kProblemMalformed), 400},
      {"wrong content type",
       [&] {
         // The body is a good JWS; the content type alone is refused. The status is 415 while the
         // problem type stays malformed.
         return Raw("local/new-order", signed_body(Nonce(), acct.second, acct.first, order_url), "application/json");
       },
       std::string(acme::kProblemMalformed), 415},
      {"not a JWS", [&] { return Raw("local/new-order", R"({"payload":"e30"})"); }, std::string(acme::kProblemMalformed),
       400},
      {"HMAC algorithm",
       [&] {
         // Built by hand, as the signing helper works with the account's EC key. The signature is
         // a filler: the answer names the algorithm, not the signature, so the algorithm is judged
         // first.
         const std::string head = Base64URLEncode(R"({"alg":"HS256","kid":")" + acct.second + R"(","nonce":")" +
                                                  Nonce() + R"(","url":")" + order_url + R"("})");
         return Raw("local/new-order",
                    R"({"protected":")" + head + R"(","payload":"e30","signature":"c2ln"})");
       },
       std::string(acme::kProblemBadSignatureAlgorithm), 400},
      {"algorithm not the key's",
       [&] {
         // An ES384 header over a P-256 key's signature.
         std::string body = signed_body(Nonce(), acct.second, acct.first, order_url);
         auto doc = json::ParseAll(body).value();
         std::string head = *Base64URLDecode(Str(doc, "protected"));
         // Both names have five characters, so nothing else in the header moves. If the header did
         // not contain ES256, replace would throw instead of quietly sending a good request.
         head.replace(head.find("ES256"), 5, "ES384");
         // The old signature no longer fits the changed header either, yet the expected type is
         // the one for algorithms: the check of the algorithm against the key comes before the
         // verification.
         return Raw("local/new-order", R"({"protected":")" + Base64URLEncode(head) + R"(","payload":")" +
                                           Str(doc, "payload") + R"(","signature":")" + Str(doc, "signature") + "\"}");
       },
       std::string(acme::kProblemBadSignatureAlgorithm), 400},
      {"critical extension", [&] { return with_header(R"("crit":["exp"],"exp":1)"); },
       std::string(acme::kProblemMalformed), 400},
      {"empty critical list", [&] { return with_header(R"("crit":[])"); }, std::string(acme::kProblemMalformed), 400},
      {"unencoded payload", [&] { return with_header(R"("b64":false,"crit":["b64"])"); },
       std::string(acme::kProblemMalformed), 400},
      {"b64 alone", [&] { return with_header(R"("b64":true)"); }, std::string(acme::kProblemMalformed), 400},
  };
  // The helper's requests are sound without the extra members.
  ASSERT_EQ(with_header(R"("x":1)").status, 201);
  // The order that spent the nonce and the one just made through with_header. This is the number
  // the refusals must leave unchanged.
  ASSERT_EQ(listed(), 2u);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ACMEResponse r = c.send();
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Str(Body(r), "type"), c.type) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "application/problem+json");
    // A refusal carries a fresh nonce too, so a client can correct its request and send it again
    // without first asking for one.
    EXPECT_FALSE(r.Header("Replay-Nonce").empty());
  }
  // Counted once after all cases: an order left behind by any of them would show here.
  EXPECT_EQ(listed(), 2u);
}

// An account is found by its key. An empty kid sends the key along, as new-account needs it; once
// the account exists, its URL takes the place of the key.
TEST_F(ACMEServerTest, Accounts) {
  auto key = NewKey();
  // Asking for an existing account with an unknown key is an error and must not create one.
  ACMEResponse missing =
      Post("new-account", json::RawMessage{R"({"onlyReturnExisting":true})"}, key, "");
  EXPECT_EQ(Str(Body(missing), "type"), acme::kProblemAccountDoesNotExist);

  // The contact is a telephone URI; the accepted request below uses a mailto one.
  ACMEResponse bad = Post("new-account", json::RawMessage{R"({"contact":["tel:+1555"]})"}, key, "");
  EXPECT_EQ(Str(Body(bad), "type"), std::string(acme::kProblemNS) + "invalidContact");

  ACMEResponse created =
      Post("new-account", json::RawMessage{R"({"contact":["mailto:a@b.test"],"termsOfServiceAgreed":true})"}, key, "");
  // 201 and not 200: neither of the two refused requests above left an account behind for this
  // key.
  ASSERT_EQ(created.status, 201);
  const std::string url = created.Header("Location");
  EXPECT_TRUE(url.starts_with(std::string(kDir) + "/account/")) << url;
  EXPECT_EQ(Str(Body(created), "status"), "valid");

  // The same key finds the same account.
  ACMEResponse again = Post("new-account", json::RawMessage{R"({"onlyReturnExisting":true})"}, key, "");
  // 200 instead of 201 tells the client that the account was there already; the Location is how it
  // learns the URL again.
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.Header("Location"), url);

  // Deactivated, the account signs nothing more.
  ACMEResponse off = Post(Rel(url), json::RawMessage{R"({"status":"deactivated"})"}, key, url);
  EXPECT_EQ(Str(Body(off), "status"), "deactivated");
  // Even reading its own account is refused, with a signature that is still correct.
  ACMEResponse after = Post(Rel(url), nullptr, key, url);
  EXPECT_EQ(Str(Body(after), "type"), acme::kProblemUnauthorized);
  // Nor does new-account bring it back or hand out its URL.
  for (const std::string payload : {R"({"onlyReturnExisting":true})", R"({"termsOfServiceAgreed":true})"}) {
    // One payload asks for the existing account, the other would register a new one. Both are
    // refused, so a deactivated key cannot start over.
    ACMEResponse r = Post("new-account", json::RawMessage{payload}, key, "");
    EXPECT_EQ(r.status, 401) << payload;
    EXPECT_EQ(Str(Body(r), "type"), acme::kProblemUnauthorized) << payload;
    EXPECT_TRUE(r.Header("Location").empty());
  }
  // Asked once more after the new-account attempts, to show that they did not revive the account
  // behind their refusals.
  EXPECT_EQ(Str(Body(Post(Rel(url), nullptr, key, url)), "type"), acme::kProblemUnauthorized);
}

// A ready order is finalized only while every authorization still holds:
// one deactivated after the order became ready makes it invalid.
TEST_F(ACMEServerTest, FinalizeRechecksAuthorizations) {
  auto acct = Account();
  ACMEResponse made = Order(acct, R"([{"type":"dns","value":"a.test"},{"type":"dns","value":"b.test"}])");
  json::Value order = Body(made);
  // Proves both names, so the order becomes ready; the next line makes sure of it before one of
  // them is withdrawn.
  Validate(acct, order, "http-01");
  ASSERT_EQ(Str(Body(Post(Rel(made.Header("Location")), nullptr, acct.first, acct.second)), "status"), "ready");

  // The second authorization, so that a check looking at just the first one would miss the change.
  const std::string authz = Rel(order.Find("authorizations")->array()[1].AsString());
  ACMEResponse off = Post(authz, json::RawMessage{R"({"status":"deactivated"})"}, acct.first, acct.second);
  ASSERT_EQ(Str(Body(off), "status"), "deactivated") << off.body;

  // The CSR holds exactly the two names of the order. Its refusal can thus come only from the
  // withdrawn authorization.
  ACMEResponse fin = Post(Rel(Str(order, "finalize")),
                          json::RawMessage{R"({"csr":")" +
                                           Base64URLEncode(DER(MakeCSR("", {"a.test", "b.test"}).get())) + "\"}"},
                          acct.first, acct.second);
  EXPECT_EQ(fin.status, 403) << fin.body;
  EXPECT_EQ(Str(Body(fin), "type"), acme::kProblemOrderNotReady);
  // The recheck comes before the signer, so no certificate exists that would have to be taken
  // back.
  EXPECT_EQ(signed_, 0);
  // The finalize reply said that the order was not ready; the order itself keeps the cause,
  // unauthorized, and has become invalid for good rather than pending again.
  json::Value now = Body(Post(Rel(made.Header("Location")), nullptr, acct.first, acct.second));
  EXPECT_EQ(Str(now, "status"), "invalid");
  EXPECT_EQ(Str(*now.Find("error"), "type"), acme::kProblemUnauthorized);
}

// Follows one order from creation to download. The steps build on each other: the bad CSRs are
// tried while the order is ready, because earlier they would be refused for the order's state and
// later the order is finished.
TEST_F(ACMEServerTest, OrderToCertificate) {
  auto acct = Account();
  ACMEResponse made = Order(acct, R"([{"type":"dns","value":"B.test"},{"type":"dns","value":"a.test"}])");
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string order_url = made.Header("Location");
  json::Value order = Body(made);
  EXPECT_EQ(Str(order, "status"), "pending");
  ASSERT_EQ(order.Find("authorizations")->array().size(), 2u);
  // Ordered as B.test: names are stored in lower case, and the identifiers keep the sequence in
  // which they were asked for.
  EXPECT_EQ(order.Find("identifiers")->array()[0].Find("value")->AsString(), "b.test");

  json::Value authz = Body(Post(Rel(order.Find("authorizations")->array()[0].AsString()), nullptr, acct.first,
                                acct.second));
  std::vector<std::string> types;
  for (const json::Value& c : authz.Find("challenges")->array()) types.push_back(Str(c, "type"));
  // The fixture's options name no challenge types, which offers all three. Other tests rely on
  // http-01 being the first.
  EXPECT_EQ(types, (std::vector<std::string>{"http-01", "dns-01", "tls-alpn-01"}));

  // Not ready yet.
  const std::string finalize = Rel(Str(order, "finalize"));
  // Makes a finalize payload from a CSR with these alternative names and no common name.
  auto csr_for = [](std::vector<std::string> names) {
    return json::RawMessage{R"({"csr":")" + Base64URLEncode(DER(MakeCSR("", names).get())) + "\"}"};
  };
  // The CSR is the right one, so the refusal is about the state of the order alone.
  ACMEResponse early = Post(finalize, csr_for({"a.test", "b.test"}), acct.first, acct.second);
  EXPECT_EQ(early.status, 403);
  EXPECT_EQ(Str(Body(early), "type"), acme::kProblemOrderNotReady);

  Validate(acct, order, "http-01");
  json::Value ready = Body(Post(Rel(order_url), nullptr, acct.first, acct.second));
  EXPECT_EQ(Str(ready, "status"), "ready");

  // A CSR whose names differ from the order's issues nothing.
  for (const auto& names : std::vector<std::vector<std::string>>{{"a.test"}, {"a.test", "b.test", "c.test"}, {"a.test", "c.test"}}) {
    // The three lists are a subset, a superset and a list of the right length with one wrong name;
    // comparing just the number of names would let the last one through.
    ACMEResponse r = Post(finalize, csr_for(names), acct.first, acct.second);
    EXPECT_EQ(Str(Body(r), "type"), acme::kProblemBadCSR) << r.body;
  }
  // The alternative names match the order, but the common name is one that nobody proved.
  ACMEResponse cn = Post(finalize,
                         json::RawMessage{R"({"csr":")" +
                                          Base64URLEncode(DER(MakeCSR("evil.test", {"a.test", "b.test"}).get())) + "\"}"},
                         acct.first, acct.second);
  EXPECT_EQ(Str(Body(cn), "type"), acme::kProblemBadCSR);
  // The names match, but the subject or the name extension holds more than
  // the order proves: the signer would copy it into the certificate.
  struct Extra {
    // Further subject fields, and further entries for the name extension, added to a CSR that is
    // right otherwise.
    std::vector<std::pair<std::string, std::string>> subject;
    std::string san;
  };
  // In turn an organization, a second common name, a registered ID and a URI. The second common
  // name is refused although b.test is in the order, and the URI although its host is.
  for (const Extra& extra : std::vector<Extra>{{{{"O", "Evil Corp"}}, ""},
                                               {{{"CN", "b.test"}}, ""},
                                               {{}, "RID:1.2.3.4"},
                                               {{}, "URI:https://a.test/"}}) {
    ACMEResponse r = Post(finalize,
                          json::RawMessage{R"({"csr":")" +
                                           Base64URLEncode(DER(MakeCSR("a.test", {"a.test", "b.test"}, extra.subject,
                                                                       extra.san).get())) +
                                           "\"}"},
                          acct.first, acct.second);
    EXPECT_EQ(Str(Body(r), "type"), acme::kProblemBadCSR) << r.body;
  }
  EXPECT_EQ(signed_, 0);
  // A bad CSR does not use up the order: it stays ready, so the client can finalize it again with
  // a correct one.
  EXPECT_EQ(Str(Body(Post(Rel(order_url), nullptr, acct.first, acct.second)), "status"), "ready");

  // The names come in another sequence than in the order and one in upper case. Both must be
  // levelled out before the comparison, or a correct client would be refused.
  ACMEResponse done = Post(finalize, csr_for({"b.test", "A.test"}), acct.first, acct.second);
  ASSERT_EQ(done.status, 200) << done.body;
  json::Value valid = Body(done);
  EXPECT_EQ(Str(valid, "status"), "valid");
  EXPECT_EQ(signed_, 1);
  ACMEResponse cert = Post(Rel(Str(valid, "certificate")), nullptr, acct.first, acct.second);
  EXPECT_EQ(cert.Header("Content-Type"), "application/pem-certificate-chain");
  auto leaf = pemDecodeCertificateChain(cert.body);
  ASSERT_TRUE(leaf.has_value());
  // The fixture's signer returns the leaf without the root, so the chain is a single certificate.
  ASSERT_EQ(leaf->size(), 1u);

  // Another account sees neither the order nor the certificate.
  auto other = Account();
  // The other account is in good standing and signs correctly; knowing the URL is not enough to
  // read the resource.
  EXPECT_EQ(Post(Rel(order_url), nullptr, other.first, other.second).status, 403);
  EXPECT_EQ(Post(Rel(Str(valid, "certificate")), nullptr, other.first, other.second).status, 403);
  // Finalizing twice issues nothing more.
  EXPECT_EQ(Post(finalize, csr_for({"a.test", "b.test"}), acct.first, acct.second).status, 403);
  EXPECT_EQ(signed_, 1);
}

// One failed challenge runs through everything above it: the authorization becomes invalid, then
// the order, and finalizing is refused.
TEST_F(ACMEServerTest, FailedValidationNeverIssues) {
  auto acct = Account();
  ACMEResponse made = Order(acct, R"([{"type":"dns","value":"a.test"}])");
  json::Value order = Body(made);
  // Given this problem, Validate reports it as the outcome of the check instead of a success.
  acme::Problem p;
  p.Type = std::string(acme::kProblemIncorrectResponse);
  p.Detail = "wrong answer";
  Validate(acct, order, "http-01", p);

  json::Value authz =
      Body(Post(Rel(order.Find("authorizations")->array()[0].AsString()), nullptr, acct.first, acct.second));
  EXPECT_EQ(Str(authz, "status"), "invalid");
  // The first challenge is http-01, the one reported as failed; it keeps the problem, so the
  // client can read why.
  const json::Value& ch = authz.Find("challenges")->array()[0];
  EXPECT_EQ(Str(ch, "status"), "invalid");
  EXPECT_EQ(Str(*ch.Find("error"), "type"), acme::kProblemIncorrectResponse);
  // The other challenges of a failed authorization cannot be tried again.
  const json::Value& other = authz.Find("challenges")->array()[1];
  // An empty JSON object is how a client says that a challenge is ready to be checked. No job may
  // come back, since running one could make the failed authorization valid after all.
  ACMEResponse retry = Post(Rel(Str(other, "url")), json::RawMessage{"{}"}, acct.first, acct.second);
  EXPECT_FALSE(retry.validate.has_value());

  EXPECT_EQ(Str(Body(Post(Rel(made.Header("Location")), nullptr, acct.first, acct.second)), "status"), "invalid");
  ACMEResponse fin = Post(Rel(Str(order, "finalize")),
                          json::RawMessage{R"({"csr":")" + Base64URLEncode(DER(MakeCSR("", {"a.test"}).get())) + "\"}"},
                          acct.first, acct.second);
  // An invalid order gets the same answer as one still pending; the client has to read the order
  // to tell them apart.
  EXPECT_EQ(Str(Body(fin), "type"), acme::kProblemOrderNotReady);
  EXPECT_EQ(signed_, 0);
}

// A challenge whose check was stopped can be tried again; a closed
// database fails requests with problems instead of touching the file.
TEST_F(ACMEServerTest, AbandonedValidationAndClosedDatabase) {
  auto acct = Account();
  json::Value order = Body(Order(acct, R"([{"type":"dns","value":"a.test"}])"));
  const std::string authz = Rel(order.Find("authorizations")->array()[0].AsString());
  const std::string challenge = Rel(Str(Body(Post(authz, nullptr, acct.first, acct.second)).Find("challenges")->array()[0], "url"));
  ACMEResponse first = Post(challenge, json::RawMessage{"{}"}, acct.first, acct.second);
  ASSERT_TRUE(first.validate.has_value());
  // An Error is true when it holds a failure, so ASSERT_FALSE means that the call succeeded.
  ASSERT_FALSE(server->AbandonValidation(*first.validate));
  // Abandoning is not failing: the authorization is open again, where a reported problem would
  // have closed it.
  json::Value az = Body(Post(authz, nullptr, acct.first, acct.second));
  EXPECT_EQ(Str(az, "status"), "pending");
  EXPECT_EQ(Str(az.Find("challenges")->array()[0], "status"), "pending");
  // The outcome of the stopped check, should it come late, changes nothing.
  ASSERT_FALSE(server->CompleteValidation(*first.validate, std::nullopt));
  EXPECT_EQ(Str(Body(Post(authz, nullptr, acct.first, acct.second)), "status"), "pending");
  // Answered a second time, the same challenge gives a new job; the first one has been dealt with
  // and can no longer change anything.
  ACMEResponse second = Post(challenge, json::RawMessage{"{}"}, acct.first, acct.second);
  ASSERT_TRUE(second.validate.has_value());
  // This outcome counts, because the challenge is being checked again when it arrives.
  ASSERT_FALSE(server->CompleteValidation(*second.validate, std::nullopt));
  EXPECT_EQ(Str(Body(Post(authz, nullptr, acct.first, acct.second)), "status"), "valid");

  // The server keeps its share of the database object, so the calls below reach an object that is
  // still alive but closed.
  ASSERT_FALSE(db_->Close());
  EXPECT_EQ(db_->Get(Table::kAuthzs, "x").error().message(), "database is closed");
  EXPECT_EQ(db_->Put(Table::kAuthzs, "x", "y", "{}").message(), "database is closed");
  // The server can store no new nonce, so its reply has none to give.
  EXPECT_TRUE(Nonce().empty());
  // The nonce is passed explicitly because the server no longer hands any out. The reply is 500
  // and not badNonce: the nonce could not be looked up, which says nothing about whether it was
  // good.
  ACMEResponse late = Post("new-account", json::RawMessage{"{}"}, NewKey(), "", "bm9uY2U");
  EXPECT_EQ(late.status, 500);
  EXPECT_EQ(Str(Body(late), "type"), acme::kProblemServerInternal);
  // The outcome could not be recorded, and the caller is told so instead of taking the validation
  // as stored.
  EXPECT_TRUE(server->CompleteValidation(*second.validate, std::nullopt));
}

TEST_F(ACMEServerTest, IdentifiersAndChallenges) {
  ServerOptions opts;
  // Refuses a single name. The wildcard flag is ignored here.
  opts.allow = [](const acme::Identifier& id, bool) { return id.Value != "denied.test"; };
  // Reset takes a copy, so opts keeps the allow function for the second Reset further down.
  Reset(opts);
  auto acct = Account();
  struct Case {
    std::string ids;
    std::string problem;                  // empty: accepted
    std::vector<std::string> challenges;  // of the first authorization
  };
  const std::vector<Case> cases = {
      {R"([{"type":"dns","value":"*.w.test"}])", "", {"dns-01"}},
      {R"([{"type":"ip","value":"127.000.0.1"}])", std::string(acme::kProblemMalformed), {}},
      {R"([{"type":"ip","value":"::1"}])", "", {"http-01"}},
      {R"([{"type":"dns","value":"denied.test"}])", std::string(acme::kProblemRejectedIdentifier), {}},
      {R"([{"type":"dns","value":"bad_name.test"}])", std::string(acme::kProblemRejectedIdentifier), {}},
      // Addresses ordered as DNS names, in every spelling a resolver reads
      // as one: never issued as DNS names.
      {R"([{"type":"dns","value":"127.0.0.1"}])", std::string(acme::kProblemRejectedIdentifier), {}},
      {R"([{"type":"dns","value":"*.10.0.0.1"}])", std::string(acme::kProblemRejectedIdentifier), {}},
      {R"([{"type":"dns","value":"127.1"}])", std::string(acme::kProblemRejectedIdentifier), {}},
      {R"([{"type":"dns","value":"2130706433"}])", std::string(acme::kProblemRejectedIdentifier), {}},
      {R"([{"type":"dns","value":"::1"}])", std::string(acme::kProblemRejectedIdentifier), {}},
      {R"([{"type":"dns","value":"1.2.3.4.example"}])", "", {"http-01", "dns-01", "tls-alpn-01"}},
      {R"([{"type":"email","value":"a@b.test"}])", std::string(acme::kProblemUnsupportedIdentifier), {}},
      {R"([])", std::string(acme::kProblemMalformed), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ids);
    ACMEResponse r = Order(acct, c.ids);
    json::Value v = Body(r);
    if (!c.problem.empty()) {
      EXPECT_EQ(Str(v, "type"), c.problem) << r.body;
      // A refused order has no authorizations to look at.
      continue;
    }
    ASSERT_EQ(r.status, 201) << r.body;
    json::Value authz =
        Body(Post(Rel(v.Find("authorizations")->array()[0].AsString()), nullptr, acct.first, acct.second));
    std::vector<std::string> types;
    for (const json::Value& ch : authz.Find("challenges")->array()) types.push_back(Str(ch, "type"));
    // Compared with the sequence included, not as a set.
    EXPECT_EQ(types, c.challenges);
  }

  // Members the server has no use for are ignored: clients send whole
  // order resources.
  ACMEResponse whole = Post("new-order", json::RawMessage{R"({"status":"","expires":"0001-01-01T00:00:00Z",)"
                                                          R"("identifiers":[{"type":"dns","value":"c.test"}],)"
                                                          R"("authorizations":[],"finalize":"","certificate":""})"},
                            acct.first, acct.second);
  EXPECT_EQ(whole.status, 201) << whole.body;

  // Only the configured challenge types are offered; a wildcard without
  // dns-01 cannot be ordered.
  opts.challenges = {"http-01"};
  // The account was made through the previous server and is still valid here, as it lives in the
  // database.
  Reset(opts);
  EXPECT_EQ(Str(Body(Order(acct, R"([{"type":"dns","value":"*.w.test"}])")), "type"), acme::kProblemRejectedIdentifier);
}

// Validations in flight are bounded per account and in all. A challenge
// past a bound is refused as rate-limited and stays pending; once a
// running validation gives its slot back, it can be answered again.
TEST_F(ACMEServerTest, ValidationsInFlightAreBounded) {
  ServerOptions opts;
  opts.challenges = {"http-01"};
  // At most two for one account and three in all, small enough to reach both bounds with two
  // accounts.
  opts.validations = std::make_shared<ValidationLimiter>(2, 3);
  // With http-01 as the one type on offer, the first challenge of an authorization is its only
  // one.
  Reset(opts);
  const auto a = Account();
  const auto b = Account();
  // The challenge URL of each authorization of a new order for n names.
  auto challenges = [&](const std::pair<std::shared_ptr<EVP_PKEY>, std::string>& acct, int n, const std::string& tag) {
    std::string ids = "[";
    // For n = 3 and the tag "a" this gives a0.test, a1.test and a2.test, with a comma before each
    // but the first. The doubled braces are fmt's way of writing a literal one.
    for (int i = 0; i < n; ++i) ids += fmt::format(R"({}{{"type":"dns","value":"{}{}.test"}})", i ? "," : "", tag, i);
    ids += "]";
    ACMEResponse o = Order(acct, ids);
    EXPECT_EQ(o.status, 201) << o.body;
    std::vector<std::string> urls;
    // Kept in a variable because the loop below runs over an array inside it; a temporary would be
    // gone before the first pass.
    const json::Value order = Body(o);
    for (const json::Value& az : order.Find("authorizations")->array()) {
      json::Value authz = Body(Post(Rel(az.AsString()), nullptr, acct.first, acct.second));
      urls.push_back(Str(authz.Find("challenges")->array()[0], "url"));
    }
    return urls;
  };
  const std::vector<std::string> of_a = challenges(a, 3, "a");
  const std::vector<std::string> of_b = challenges(b, 2, "b");
  auto answer = [&](const std::pair<std::shared_ptr<EVP_PKEY>, std::string>& acct, const std::string& url) {
    return Post(Rel(url), json::RawMessage{"{}"}, acct.first, acct.second);
  };
  // Reads a challenge without a payload, which does not start a check the way the empty object
  // does.
  auto status_of = [&](const std::pair<std::shared_ptr<EVP_PKEY>, std::string>& acct, const std::string& url) {
    return Str(Body(Post(Rel(url), nullptr, acct.first, acct.second)), "status");
  };

  // Keeps the admitted jobs alive. Each holds its slot in the limiter, so the bounds are reached
  // just as long as the responses stay in here.
  std::vector<ACMEResponse> running;
  struct Case {
    const std::pair<std::shared_ptr<EVP_PKEY>, std::string>* acct;
    std::string url;
    bool admitted;
  };
  // The sequence matters. After two rows a holds 2 slots, its own bound, and is refused a third
  // although only 2 of 3 are taken in all. b then takes the third; its second is refused with just
  // 1 of its own 2 in use, because the server is full.
  const std::vector<Case> cases = {
      {&a, of_a[0], true},
      {&a, of_a[1], true},
      {&a, of_a[2], false},  // the account's bound
      {&b, of_b[0], true},
      {&b, of_b[1], false},  // the bound in all
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    ACMEResponse r = answer(*c.acct, c.url);
    if (c.admitted) {
      ASSERT_EQ(r.status, 200) << r.body;
      ASSERT_TRUE(r.validate.has_value());
      // Moved rather than dropped at the end of the pass: destroying the response would give its
      // slot back and let the next row in.
      running.push_back(std::move(r));
      continue;
    }
    EXPECT_EQ(r.status, 429) << r.body;
    EXPECT_EQ(Str(Body(r), "type"), "urn:ietf:params:acme:error:rateLimited");
    EXPECT_EQ(r.Header("Retry-After"), std::to_string(kValidationRetryAfterSeconds));
    EXPECT_FALSE(r.validate.has_value());
    // The refusal must not have marked the challenge as being checked, or nothing would ever
    // finish it and the client could not answer it again.
    EXPECT_EQ(status_of(*c.acct, c.url), "pending");
  }

  // One of a's validations ends: a's third challenge gets its slot, and the
  // server is full again for b.
  ASSERT_FALSE(server->CompleteValidation(*running[0].validate, std::nullopt));
  // Recording the outcome takes the job as const and leaves its slot alone; the slot is free once
  // this last copy of the job is destroyed.
  running.erase(running.begin());
  ACMEResponse again = answer(a, of_a[2]);
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(again.validate.has_value());
  // a holds 2 again and b holds 1, which makes 3 in all. b's challenge is therefore still refused.
  EXPECT_EQ(answer(b, of_b[1]).status, 429);
}

// Nonces: a client holds at most kMaxNoncesPerClient (its oldest go first,
// other clients keep theirs); expired ones are swept by age through an
// index, once per kNoncePruneIntervalSeconds rather than on every request.
TEST_F(ACMEServerTest, NonceBounds) {
  // A made-up time in seconds; the database calls take the current time as an argument, so the
  // test moves the clock by adding to it.
  const int64_t t0 = 1'000'000;
  std::vector<std::string> flood;
  ASSERT_FALSE(db_->AddNonce("other", "192.0.2.9", t0));
  // Ten more than the bound, so n0 to n9 are pushed out and n10 is the oldest one left. All have
  // the same creation time, so the time alone cannot decide which is oldest.
  for (int64_t i = 0; i < kMaxNoncesPerClient + 10; ++i) {
    flood.push_back(fmt::format("n{}", i));
    ASSERT_FALSE(db_->AddNonce(flood.back(), "192.0.2.1", t0));
  }
  EXPECT_EQ(db_->NonceCount("192.0.2.1").value_or(-1), kMaxNoncesPerClient);
  struct Use {
    std::string nonce;
    bool live;
  };
  // The two sides of the edge, n9 gone and n10 kept, with the first and last of the flood and the
  // nonce of a client that stayed below the bound.
  for (const Use& u : std::vector<Use>{{flood[0], false}, {flood[9], false}, {flood[10], true}, {flood.back(), true},
                                       {"other", true}}) {
    // On a database error value_or gives the opposite of what is expected, so an error fails the
    // check for live and dead nonces alike.
    EXPECT_EQ(db_->UseNonce(u.nonce, t0).value_or(!u.live), u.live) << u.nonce;
  }

  // The sweep: one ran at t0; the next, due a minute later, runs with the
  // next nonce and removes only what has expired by then.
  auto count = [&](std::string_view client) { return db_->NonceCount(client).value_or(-1); };
  // One second younger than the flood, so the sweep at swept finds it still one second short of
  // its lifetime.
  ASSERT_FALSE(db_->AddNonce("late", "198.51.100.1", t0 + 1));
  const int64_t swept = t0 + kNonceLifetimeSeconds;
  // Adding a nonce is what sets off a sweep that is due; the nonce itself does not matter here.
  ASSERT_FALSE(db_->AddNonce("p", "203.0.113.1", swept));
  EXPECT_EQ(count("198.51.100.1"), 1);
  // Expired since that sweep, it stays until the next is due, never usable.
  ASSERT_FALSE(db_->AddNonce("q", "203.0.113.1", swept + 2));
  EXPECT_EQ(count("198.51.100.1"), 1);
  // The age is checked at use as well, so the bound on sweeping does not lengthen a nonce's life.
  // An error counts as true and fails the check.
  EXPECT_FALSE(db_->UseNonce("late", swept + 2).value_or(true));
  // Exactly one interval after the sweep at swept, which is when the next one is due.
  ASSERT_FALSE(db_->AddNonce("r", "203.0.113.1", swept + kNoncePruneIntervalSeconds));
  EXPECT_EQ(count("198.51.100.1"), 0);
  EXPECT_EQ(count("192.0.2.1"), 0);
  // p, q and r are at most one interval old and survive the sweep that r set off.
  EXPECT_EQ(count("203.0.113.1"), 3);

  // The sweep's query reads an index, not the whole table.
  sqlite3* raw = nullptr;
  // A second, read-only connection to the file that db_ still has open.
  ASSERT_EQ(sqlite3_open_v2(dir_.file("db").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* plan = nullptr;
  // EXPLAIN QUERY PLAN describes how the statement would run without running it, so no rows are
  // deleted. The condition has to keep the shape of the sweep's own, or the plan would be that of
  // another query.
  ASSERT_EQ(sqlite3_prepare_v2(raw, "EXPLAIN QUERY PLAN DELETE FROM nonces WHERE created < 5", -1, &plan, nullptr),
            SQLITE_OK);
  std::string detail;
  while (sqlite3_step(plan) == SQLITE_ROW) detail += reinterpret_cast<const char*>(sqlite3_column_text(plan, 3));
  // Must come before the close: sqlite3_close refuses to close a connection that still has an
  // unfinalized statement.
  sqlite3_finalize(plan);
  sqlite3_close(raw);
  // Column 3 of a plan row is its description. A scan of the table itself names no index there.
  EXPECT_NE(detail.find("INDEX"), std::string::npos) << detail;

  // Requests count with their client's address, an IPv6 one by its /64.
  auto nonce_from = [&](const std::string& peer) {
    // Built by hand and passed straight to Handle, because each call needs a client address of its
    // own.
    ACMERequest req{.method = "HEAD", .path = "local/new-nonce", .base = base, .content_type = {}, .body = {},
                    .client = peer};
    return server->Handle(req).Header("Replay-Nonce");
  };
  ASSERT_FALSE(nonce_from("192.0.2.7:4711").empty());
  ASSERT_FALSE(nonce_from("[2001:db8:1:2::5]:443").empty());
  ASSERT_FALSE(nonce_from("[2001:db8:1:2:ffff::9]:80").empty());
  // Counted under the bare address: the port is dropped, or every new connection would start with
  // a fresh allowance.
  EXPECT_EQ(db_->NonceCount("192.0.2.7").value_or(-1), 1);
  // Both IPv6 peers share the first four groups, 2001:db8:1:2, and differ after them, so they
  // count as one client with two nonces.
  EXPECT_EQ(db_->NonceCount("2001:db8:1:2::/64").value_or(-1), 2);
}

// A database file from before nonces named their client opens with its
// rows kept, and takes nonces with the bound from then on.
TEST(ACMEDatabase, OpensAFileWithTheOlderNonceTable) {
  orvakpki::testing::TempDir dir;
  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(dir.file("db").c_str(), &raw), SQLITE_OK);
  // Creates the table with its two older columns, without one for the client, and a row that must
  // still be there after opening.
  ASSERT_EQ(sqlite3_exec(raw,
                         "CREATE TABLE nonces(id TEXT PRIMARY KEY, created INTEGER NOT NULL);"
                         "INSERT INTO nonces VALUES('kept', 100)",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(raw);
  auto db = DB::Open(dir.file("db"));
  ASSERT_TRUE(db.has_value()) << db.error().message();
  // The old row has no client to its name and is counted under the empty one.
  EXPECT_EQ((*db)->NonceCount("").value_or(-1), 1);
  // Added at the time of the old row's creation, so no sweep can take that row for expired.
  ASSERT_FALSE((*db)->AddNonce("new", "192.0.2.1", 100));
  // Used at the second it was created: the old nonce is still good, not just still stored.
  EXPECT_TRUE((*db)->UseNonce("kept", 100).value_or(false));
  EXPECT_TRUE((*db)->UseNonce("new", 100).value_or(false));
}

}  // namespace
}  // namespace orvak::modules::orvakpki::acmeserver
