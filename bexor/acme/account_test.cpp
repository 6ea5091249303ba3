/*
 * Runs the account operations of the ACME client against an in-process fake CA and checks both
 * what they return and what they sent. Each test that needs a server starts its own, points a
 * client at its directory URL, and then reads the recorded requests to see whether a JWK or a kid
 * identified the signer. The rollover and binding tests also unpack the nested JWS to check its
 * header. The thumbprint test needs no server.
 */
#include <gtest/gtest.h>

#include "bexor/acme/client.h"
#include "bexor/acme/fake_ca_test.h"
#include "bexor/acme/keys_fixture_test.h"

namespace orvak::bexor::acme {
namespace {

using testing::FakeCA;
using testing::FakeReply;
using testing::FakeRequest;

// Hands ownership over with release(), so EVP_PKEY_free runs once, when the last shared owner
// goes. Tests can then compare key pointers to see whether an account kept its key.
std::shared_ptr<EVP_PKEY> Share(EVPKeyPtr k) { return std::shared_ptr<EVP_PKEY>(k.release(), EVP_PKEY_free); }

// newAccount answers with a Location; the account URL answers without one;
// key-change fails when `refuse_rollover` is set.
struct AccountCA {
  bool refuse_rollover = false;
  // The handler captures `this`, so an AccountCA must stay where it was built. Being declared
  // after the flag, the server is also destroyed before it.
  FakeCA server{[this](const FakeRequest& r) { return Serve(r); }};

  FakeReply Serve(const FakeRequest& r) {
    if (r.path == "/dir") {
      // This is an fmt pattern: doubled braces give literal ones, and each {0} becomes the
      // server's base URL.
      return FakeReply::JSON(fmt::format(
          R"({{"newNonce":"{0}/nonce","newAccount":"{0}/acct","newOrder":"{0}/order","keyChange":"{0}/kc"}})",
          server.URL()));
    }
    FakeReply reply;
    // The nonce text follows the number of requests recorded, so it changes as the test goes on.
    // It leaves only with the /nonce reply, as the later branches return replies of their own.
    reply.Header("Replay-Nonce", "n" + std::to_string(server.Requests().size()));
    if (r.path == "/nonce") return reply;
    if (r.path == "/acct") {
      reply = FakeReply::JSON(R"({"status":"valid","orders":"/orders/1","key":{"kty":"EC"}})", 201);
      reply.Header("Location", server.URL("/acct/1"));
      return reply;
    }
    // The status is fixed, whatever was posted. The update test therefore checks the posted
    // payload separately.
    if (r.path == "/acct/1") return FakeReply::JSON(R"({"status":"deactivated"})");
    if (r.path == "/kc") {
      if (refuse_rollover) return FakeReply::Problem(409, "urn:ietf:params:acme:error:conflict", "key in use");
      return FakeReply::JSON("{}");
    }
    return FakeReply::Problem(404, "urn:ietf:params:acme:error:malformed");
  }
};

const async::Context& Bg() { return async::BackgroundContext(); }

// Takes one account through three calls, each starting from the result of the first, then checks
// the three POSTs in the order they were made.
TEST(AccountTest, RegistrationLookupAndUpdate) {
  AccountCA ca;
  Client c;
  c.Directory = ca.server.URL("/dir");
  Account fresh;
  fresh.PrivateKey = Share(testing::NewECKey("P-256"));
  fresh.Contact = {"mailto:a@example.com"};
  fresh.TermsOfServiceAgreed = true;

  auto [created, err] = c.NewAccount(Bg(), fresh);
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(created.Location, ca.server.URL("/acct/1"));
  EXPECT_EQ(created.Status, "valid");
  // Compares pointers: the result must share the caller's key object, not hold an equal one.
  EXPECT_EQ(created.PrivateKey, fresh.PrivateKey);
  EXPECT_TRUE(fresh.Location.empty());  // the caller's record is untouched

  auto [found, gerr] = c.GetAccount(Bg(), created);
  ASSERT_FALSE(gerr) << gerr;

  Account update = created;
  update.Status = "deactivated";
  auto [updated, uerr] = c.UpdateAccount(Bg(), update);
  ASSERT_FALSE(uerr) << uerr;
  EXPECT_EQ(updated.Status, "deactivated");
  EXPECT_EQ(updated.Location, created.Location);  // no Location header: kept

  // Directory and nonce fetches are not POSTs, so filtering leaves one entry per account call and
  // the indexes below match the call order.
  std::vector<FakeRequest> posts;
  for (auto& r : ca.server.Requests()) {
    if (r.method == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 3u);
  // Registration: the JWK, and only the members that are set.
  EXPECT_TRUE(posts[0].HasJWK());
  EXPECT_EQ(posts[0].Kid(), "");
  // An exact match, so it also proves that the empty status and a false onlyReturnExisting are
  // left out.
  EXPECT_EQ(posts[0].payload, R"({"contact":["mailto:a@example.com"],"termsOfServiceAgreed":true})");
  // A lookup carries the JWK even for an account that knows its URL.
  EXPECT_TRUE(posts[1].HasJWK());
  EXPECT_EQ(posts[1].Kid(), "");
  // Only one member is looked for, because this payload is built from the created account and may
  // carry other members the server returned.
  EXPECT_NE(posts[1].payload.find(R"("onlyReturnExisting":true)"), std::string::npos) << posts[1].payload;
  // An update is signed as the account.
  EXPECT_FALSE(posts[2].HasJWK());
  EXPECT_EQ(posts[2].Kid(), created.Location);
  EXPECT_EQ(posts[2].path, "/acct/1");
  EXPECT_NE(posts[2].payload.find(R"("status":"deactivated")"), std::string::npos);
}

// Runs the same rollover against a server that accepts it and one that refuses it, since the key
// in the result must differ between the two.
TEST(AccountTest, KeyRollover) {
  for (bool refuse : {false, true}) {
    SCOPED_TRACE(refuse ? "refused" : "accepted");
    AccountCA ca;
    ca.refuse_rollover = refuse;
    Client c;
    c.Directory = ca.server.URL("/dir");
    Account acct;
    acct.PrivateKey = Share(testing::NewECKey("P-256"));
    // The account was never registered here, so its URL is set by hand. Rollover needs it for the
    // outer kid and for the inner "account" member.
    acct.Location = ca.server.URL("/acct/1");
    // The new key is RSA while the old one is P-256, so the RS256 checked below can only come from
    // the new key.
    auto new_key = Share(testing::NewRSAKey(2048));
    auto [rolled, err] = c.AccountKeyRollover(Bg(), acct, new_key);
    EXPECT_EQ(rolled.Location, acct.Location);
    if (refuse) {
      ASSERT_TRUE(err);
      // rfind with position 0 tests for a prefix, which leaves the rest of the server's error text
      // open.
      EXPECT_EQ(err.message().rfind("rolling key on server: attempt 1: ", 0), 0u) << err;
      // The problem document must stay reachable through the wrapping, so that callers can still
      // examine the CA's answer.
      ASSERT_NE(err.As<Problem>(), nullptr);
      EXPECT_EQ(rolled.PrivateKey, acct.PrivateKey);
      continue;
    }
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(rolled.PrivateKey, new_key);
    FakeRequest post;
    // Keeps the last POST, which is the key-change request.
    for (auto& r : ca.server.Requests()) {
      if (r.method == "POST") post = r;
    }
    EXPECT_EQ(post.Kid(), acct.Location);
    // The inner JWS: signed by the new key, with its JWK, no nonce, the URL.
    auto inner = json::Parse(post.payload);
    ASSERT_TRUE(inner.has_value()) << post.payload;
    auto header = json::Parse(*Base64URLDecode(inner->Find("protected")->AsString()));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(header->Find("alg")->AsString(), "RS256");
    EXPECT_NE(header->Find("jwk"), nullptr);
    EXPECT_EQ(header->Find("nonce"), nullptr);
    EXPECT_EQ(header->Find("kid"), nullptr);
    EXPECT_EQ(header->Find("url")->AsString(), ca.server.URL("/kc"));
    auto body = json::Parse(*Base64URLDecode(inner->Find("payload")->AsString()));
    EXPECT_EQ(body->Find("account")->AsString(), acct.Location);
    // oldKey must be the public JWK of the key being replaced, compared here as encoded JSON text.
    EXPECT_EQ(json::Encode(*body->Find("oldKey")), *jwkEncode(acct.PrivateKey.get()));
  }
}

// Each case binds a copy of one account, and either the resulting JWS or the exact error text is
// checked.
TEST(AccountTest, ExternalAccountBinding) {
  AccountCA ca;
  Client c;
  c.Directory = ca.server.URL("/dir");
  Account acct;
  acct.PrivateKey = Share(testing::NewECKey("P-256"));
  struct Case {
    EAB eab;
    const char* want_error;  // nullptr: bound
  };
  // The last two MAC keys each hold one character that is refused: the padding "=" in the first,
  // and in the second "+", which belongs to the standard base64 alphabet where base64url has "-".
  const Case cases[] = {
      {{"kid-1", "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W"}, nullptr},
      {{"", "zWNDZM6eQGHWpSRTPal5eIUYFTu7EajVIoguysqZ9wG44nMEtx3MUAsUDkMTQ12W"},
       "external account binding: empty key ID"},
      {{"kid-1", "c2VjcmV0="}, "base64-decoding MAC key: illegal base64url data"},
      {{"kid-1", "c2Vj+mV0"}, "base64-decoding MAC key: illegal base64url data"},
  };
  for (const Case& tc : cases) {
    // A new copy for each case, so the binding made by the first cannot upset the emptiness check
    // in the failing ones.
    Account a = acct;
    Error err = a.SetExternalAccountBinding(Bg(), c, tc.eab);
    if (!tc.want_error) {
      ASSERT_FALSE(err) << err;
      auto jws = json::Parse(a.ExternalAccountBinding.bytes);
      ASSERT_TRUE(jws.has_value());
      auto header = json::Parse(*Base64URLDecode(jws->Find("protected")->AsString()));
      EXPECT_EQ(header->Find("kid")->AsString(), "kid-1");
      EXPECT_EQ(header->Find("url")->AsString(), ca.server.URL("/acct"));
      continue;
    }
    EXPECT_EQ(err.message(), tc.want_error);
    // The MAC key never shows in the error.
    EXPECT_EQ(err.message().find(tc.eab.MACKey), std::string::npos);
    EXPECT_TRUE(a.ExternalAccountBinding.empty());
  }
}

// Covers an elliptic-curve and an RSA key, and last an account without a key, which must give an
// error rather than reach the hashing.
TEST(AccountTest, ThumbprintIsTheKeysThumbprint) {
  for (auto key : {Share(testing::NewECKey("P-384")), Share(testing::NewRSAKey(2048))}) {
    Account a;
    a.PrivateKey = key;
    EXPECT_EQ(a.Thumbprint().value(), jwkThumbprint(key.get()).value());
  }
  EXPECT_FALSE(Account().Thumbprint().has_value());
}

}  // namespace
}  // namespace orvak::bexor::acme
