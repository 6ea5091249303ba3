#include "bexor/acme/jws.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/rsa.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>

#include "bexor/acme/keys_fixture_test.h"
#include "platform/base/base64.h"
#include "platform/json/value.h"

namespace orvak::bexor::acme {
namespace {

using testing::ECPublicKey;
using testing::NewECKey;
using testing::NewKeyOfType;
using testing::NewRSAKey;
using testing::PublicOnly;
using testing::RSAPublicKey;

// RFC 7638, section 3.1.
constexpr std::string_view kRFC7638N =
    "0vx7agoebGcQSuuPiLJXZptN9nndrQmbXEps2aiAFbWhM78LhWx4cbbfAAtVT86zwu1RK7aPFFxuhDR1L6tSoc_BJECPebWKRXjBZCiFV4n3oknj"
    "hMstn64tZ_2W-5JsGY4Hc5n9yBXArwl93lqt7_RN5w6Cf0h4QyQ5v-65YGjQR0_FDW2QvzqY368QQMicAtaSqzs8KJZgnYb9c7d0zgdAZHzu6qMQv"
    "RL5hajrn1n91CbOpbISD08qNLyrdkt-bFTWhAI4vMQFh6WeZu0fM4lFd2NcRwr3XPksINHaQ-G_xBniIqbw0Ls1jF44-csFCur-kEgU8awapJzKn"
    "qDKgw";

EVPKeyPtr RFC7638Key() { return RSAPublicKey(*Base64URLDecode(kRFC7638N), *Base64URLDecode("AQAB")); }

std::string B64(std::string_view s) { return Base64URLEncode(s); }
std::string Unb64(std::string_view s) {
  auto d = Base64URLDecode(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or("");
}

struct Parts {
  std::string protected_b64, payload_b64, signature_b64;
};

// The JWS object must be exactly the three members, in order, unpadded.
Parts Split(const std::string& jws) {
  static const std::regex kShape(
      R"re(\{"protected":"([A-Za-z0-9_-]+)","payload":"([A-Za-z0-9_-]*)","signature":"([A-Za-z0-9_-]+)"\})re");
  std::smatch m;
  if (!std::regex_match(jws, m, kShape)) {
    ADD_FAILURE() << "not a flattened JWS: " << jws;
    return {};
  }
  return {m[1], m[2], m[3]};
}

// JOSE r||s back to the DER form OpenSSL verifies.
std::string ECDSAToDER(std::string_view rs) {
  const int n = static_cast<int>(rs.size() / 2);
  const auto* p = reinterpret_cast<const unsigned char*>(rs.data());
  ECDSA_SIG* sig = ECDSA_SIG_new();
  ECDSA_SIG_set0(sig, BN_bin2bn(p, n, nullptr), BN_bin2bn(p + n, n, nullptr));
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

// Verifies `sig` (as OpenSSL writes it) over `input` with the public key.
bool Verifies(EVP_PKEY* pub, const EVP_MD* md, std::string_view input, std::string_view sig) {
  OpenSSLPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  return EVP_DigestVerifyInit(ctx.get(), nullptr, md, nullptr, pub) == 1 &&
         EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(input.data()), input.size()) == 1;
}

// The same check by the openssl command, a verifier that shares no code
// path with ours beyond the library.
bool CommandVerifies(EVP_PKEY* pub, const char* digest, std::string_view input, std::string_view sig) {
  const auto dir = std::filesystem::temp_directory_path() / ("jws_test." + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  {
    OpenSSLPtr<BIO> bio(BIO_new_file((dir / "pub.pem").c_str(), "w"));
    PEM_write_bio_PUBKEY(bio.get(), pub);
  }
  std::ofstream(dir / "input", std::ios::binary) << input;
  std::ofstream(dir / "sig", std::ios::binary) << sig;
  const std::string cmd = "openssl dgst -" + std::string(digest) + " -verify " + (dir / "pub.pem").string() +
                          " -signature " + (dir / "sig").string() + " " + (dir / "input").string() + " >/dev/null 2>&1";
  const bool ok = std::system(cmd.c_str()) == 0;
  std::filesystem::remove_all(dir);
  return ok;
}

TEST(JWKTest, MatchesRFC7638Example) {
  auto key = RFC7638Key();
  ASSERT_TRUE(key);
  EXPECT_EQ(jwkEncode(key.get()).value(), R"({"e":"AQAB","kty":"RSA","n":")" + std::string(kRFC7638N) + R"("})");
  EXPECT_EQ(jwkThumbprint(key.get()).value(), "NzbLsXh8uDCcd-6MNwXF4W_7noWXFZAfHkxZsRGC9Xs");
}

// For every supported key: the algorithm, a JWK that names the same public
// key, the thumbprint of that exact text, and a signed request that the
// public key alone verifies, by the library and by the openssl command.
TEST(JWSTest, SignsAndVerifiesWithEachKeyType) {
  struct Case {
    const char* name;
    EVPKeyPtr key;
    const char* alg;
    const char* digest;
    size_t sig_size;
    const char* crv;  // null for RSA
    size_t coord;
  };
  Case cases[] = {
      {"P-256", NewECKey("P-256"), "ES256", "sha256", 64, "P-256", 32},
      {"P-384", NewECKey("P-384"), "ES384", "sha384", 96, "P-384", 48},
      {"P-521", NewECKey("P-521"), "ES512", "sha512", 132, "P-521", 66},
      {"prime256v1", NewECKey("prime256v1"), "ES256", "sha256", 64, "P-256", 32},
      {"RSA-2048", NewRSAKey(2048), "RS256", "sha256", 256, nullptr, 0},
      {"RSA-3072", NewRSAKey(3072), "RS256", "sha256", 384, nullptr, 0},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key);
    const JWSAlgorithm algo = jwsHasher(c.key.get());
    EXPECT_EQ(algo.alg, c.alg);
    ASSERT_NE(algo.hash, nullptr);
    EXPECT_STREQ(EVP_MD_get0_name(algo.hash), EVP_MD_get0_name(EVP_get_digestbyname(c.digest)));

    auto jwk = jwkEncode(c.key.get());
    ASSERT_TRUE(jwk) << jwk.error();
    auto parsed = json::ParseAll(*jwk).value();
    EVPKeyPtr rebuilt;
    if (c.crv) {
      EXPECT_THAT(*jwk, ::testing::MatchesRegex(std::string(R"(\{"crv":")") + c.crv +
                                                R"(","kty":"EC","x":"[A-Za-z0-9_-]+","y":"[A-Za-z0-9_-]+"\})"));
      const std::string x = Unb64(parsed.Find("x")->AsString()), y = Unb64(parsed.Find("y")->AsString());
      EXPECT_EQ(x.size(), c.coord);
      EXPECT_EQ(y.size(), c.coord);
      rebuilt = ECPublicKey(c.crv, x, y);
    } else {
      EXPECT_THAT(*jwk, ::testing::MatchesRegex(R"(\{"e":"AQAB","kty":"RSA","n":"[A-Za-z0-9_-]+"\})"));
      const std::string n = Unb64(parsed.Find("n")->AsString());
      EXPECT_NE(n[0], '\0');
      rebuilt = RSAPublicKey(n, Unb64("AQAB"));
    }
    ASSERT_TRUE(rebuilt);
    EXPECT_EQ(EVP_PKEY_eq(rebuilt.get(), c.key.get()), 1);

    unsigned char sum[32];
    SHA256(reinterpret_cast<const unsigned char*>(jwk->data()), jwk->size(), sum);
    EXPECT_EQ(jwkThumbprint(c.key.get()).value(), B64(std::string_view(reinterpret_cast<char*>(sum), 32)));

    const std::map<std::string, std::string> payload{{"status", "deactivated"}};
    auto jws = jwsEncodeJSON(payload, c.key.get(), "https://ca.test/acct/1", "nonce-1", "https://ca.test/acct/1");
    ASSERT_TRUE(jws) << jws.error();
    const Parts p = Split(*jws);
    EXPECT_EQ(Unb64(p.protected_b64),
              fmt::format(R"({{"alg":"{}","kid":"https://ca.test/acct/1","nonce":"nonce-1","url":"https://ca.test/acct/1"}})",
                          c.alg));
    EXPECT_EQ(Unb64(p.payload_b64), R"({"status":"deactivated"})");
    const std::string sig = Unb64(p.signature_b64);
    EXPECT_EQ(sig.size(), c.sig_size);
    const std::string input = p.protected_b64 + "." + p.payload_b64;
    const std::string openssl_sig = c.crv ? ECDSAToDER(sig) : sig;
    auto pub = PublicOnly(c.key.get());
    EXPECT_TRUE(Verifies(pub.get(), algo.hash, input, openssl_sig));
    EXPECT_TRUE(CommandVerifies(pub.get(), c.digest, input, openssl_sig));
    EXPECT_FALSE(Verifies(pub.get(), algo.hash, input + "x", openssl_sig));
  }
}

TEST(JWSTest, RefusesOtherKeyTypes) {
  struct Case {
    const char* name;
    EVPKeyPtr key;
  };
  Case cases[] = {
      {"Ed25519", NewKeyOfType("ED25519")},
      {"Ed448", NewKeyOfType("ED448")},
      {"P-224", NewECKey("P-224")},
      {"brainpoolP256r1", NewECKey("brainpoolP256r1")},
  };
  const std::string want = "unknown key type; only RSA and ECDSA are supported";
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.key);
    EXPECT_EQ(jwsHasher(c.key.get()).alg, "");
    EXPECT_EQ(jwsHasher(c.key.get()).hash, nullptr);
    for (const Error& err : {jwkEncode(c.key.get()).error(), jwkThumbprint(c.key.get()).error(),
                             jwsEncodeJSON(nullptr, c.key.get(), "", "n", "https://ca.test/new-acct").error(),
                             jwsEncodeJSON(nullptr, c.key.get(), "kid", "n", "https://ca.test/x").error(),
                             jwsEncodeEAB(c.key.get(), "mac", "kid", "https://ca.test/new-acct").error()}) {
      EXPECT_EQ(err.message(), want);
      EXPECT_TRUE(err.Is(kUnknownKeyType));
    }
  }
}

// The header members in their order: kid replaces jwk, and an empty nonce
// leaves its member out. A null payload is POST-as-GET: an empty payload
// member and a signing input that ends with the dot.
TEST(JWSTest, HeaderMembersAndPostAsGet) {
  auto key = NewECKey("P-256");
  const std::string jwk = jwkEncode(key.get()).value();
  struct Case {
    const char* kid;
    const char* nonce;
    std::string header;
  } cases[] = {
      {"https://ca.test/acct/7", "abc", R"({"alg":"ES256","kid":"https://ca.test/acct/7","nonce":"abc","url":"https://ca.test/u"})"},
      {"", "abc", R"({"alg":"ES256","jwk":)" + jwk + R"(,"nonce":"abc","url":"https://ca.test/u"})"},
      {"https://ca.test/acct/7", "", R"({"alg":"ES256","kid":"https://ca.test/acct/7","url":"https://ca.test/u"})"},
      {"", "", R"({"alg":"ES256","jwk":)" + jwk + R"(,"url":"https://ca.test/u"})"},
  };
  auto pub = PublicOnly(key.get());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(Unb64(jwsHead("ES256", c.nonce, "https://ca.test/u", c.kid, key.get()).value()), c.header);
    auto jws = jwsEncodeJSON(nullptr, key.get(), c.kid, c.nonce, "https://ca.test/u");
    ASSERT_TRUE(jws) << jws.error();
    const Parts p = Split(*jws);
    EXPECT_EQ(Unb64(p.protected_b64), c.header);
    EXPECT_EQ(p.payload_b64, "");
    EXPECT_TRUE(Verifies(pub.get(), EVP_sha256(), p.protected_b64 + ".", ECDSAToDER(Unb64(p.signature_b64))));
  }
}

// Nonces and URLs come from the CA: quotes, control bytes and invalid UTF-8
// in them still give a header that is valid JSON with the bytes replaced.
TEST(JWSTest, HeaderStaysValidJSONForHostileText) {
  auto key = NewECKey("P-256");
  const std::string nonce = "a\"b\\c\x01\xff\xfe";
  const std::string url = "https://ca.test/\xc3(\n";
  auto jws = jwsEncodeJSON(nullptr, key.get(), "", nonce, url);
  ASSERT_TRUE(jws) << jws.error();
  const std::string header = Unb64(Split(*jws).protected_b64);
  auto parsed = json::ParseAll(header);
  ASSERT_TRUE(parsed) << parsed.error() << " in " << header;
  EXPECT_EQ(parsed->Find("nonce")->AsString(), "a\"b\\c\x01\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(parsed->Find("url")->AsString(), "https://ca.test/\xEF\xBF\xBD(\n");
}

TEST(JWSTest, PayloadWriterErrorIsReturned) {
  auto key = NewECKey("P-256");
  const std::map<std::string, double> bad{{"x", std::nan("")}};
  auto jws = jwsEncodeJSON(bad, key.get(), "kid", "n", "https://ca.test/u");
  ASSERT_FALSE(jws);
  EXPECT_TRUE(jws.error().Is(json::kUnsupportedValue)) << jws.error();
}

// A leading zero byte of a coordinate is kept: x is always the curve's size.
TEST(JWKTest, KeepsLeadingZeroOfCoordinate) {
  EVPKeyPtr key;
  std::string x;
  for (int i = 0; i < 4096 && !key; ++i) {
    auto k = NewECKey("P-256");
    x = Unb64(json::ParseAll(jwkEncode(k.get()).value())->Find("x")->AsString());
    if (x[0] == '\0') key = std::move(k);
  }
  ASSERT_TRUE(key) << "no key with a short x found";
  EXPECT_EQ(x.size(), 32u);
  auto parsed = json::ParseAll(jwkEncode(key.get()).value()).value();
  auto rebuilt = ECPublicKey("P-256", x, Unb64(parsed.Find("y")->AsString()));
  ASSERT_TRUE(rebuilt);
  EXPECT_EQ(EVP_PKEY_eq(rebuilt.get(), key.get()), 1);
}

// About half of all P-521 values of r and s fit in 65 bytes: the signature
// stays 132 bytes with the short value left-filled, and still verifies.
TEST(JWSTest, P521SignatureIsLeftFilled) {
  auto key = NewECKey("P-521");
  auto pub = PublicOnly(key.get());
  unsigned char digest[64];
  SHA512(reinterpret_cast<const unsigned char*>("input"), 5, digest);
  const std::string_view d(reinterpret_cast<char*>(digest), sizeof digest);
  int short_values = 0;
  for (int i = 0; i < 24; ++i) {
    auto sig = jwsSign(key.get(), EVP_sha512(), d);
    ASSERT_TRUE(sig) << sig.error();
    ASSERT_EQ(sig->size(), 132u);
    short_values += ((*sig)[0] == '\0') + ((*sig)[66] == '\0');
    const std::string der = ECDSAToDER(*sig);
    OpenSSLPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(pub.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(ctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(), digest,
                              sizeof digest),
              1);
  }
  EXPECT_GT(short_values, 0);
}

// The inner JWS of a key change carries the new key's jwk and no nonce; the
// outer one, signed by the old key with the account URL, carries the inner
// object byte for byte as its payload.
TEST(JWSTest, KeyChangeNestsInnerJWS) {
  auto old_key = NewECKey("P-384");
  auto new_key = NewRSAKey(2048);
  const std::string old_jwk = jwkEncode(old_key.get()).value();
  const json::RawMessage inner_payload{R"({"account":"https://ca.test/acct/1","oldKey":)" + old_jwk + "}"};
  auto inner = jwsEncodeJSON(inner_payload, new_key.get(), "", "", "https://ca.test/key-change");
  ASSERT_TRUE(inner) << inner.error();
  const Parts ip = Split(*inner);
  EXPECT_EQ(Unb64(ip.protected_b64),
            R"({"alg":"RS256","jwk":)" + jwkEncode(new_key.get()).value() + R"(,"url":"https://ca.test/key-change"})");
  EXPECT_EQ(Unb64(ip.payload_b64), inner_payload.bytes);
  auto new_pub = PublicOnly(new_key.get());
  EXPECT_TRUE(Verifies(new_pub.get(), EVP_sha256(), ip.protected_b64 + "." + ip.payload_b64, Unb64(ip.signature_b64)));

  auto outer = jwsEncodeJSON(json::RawMessage{*inner}, old_key.get(), "https://ca.test/acct/1", "n0",
                             "https://ca.test/key-change");
  ASSERT_TRUE(outer) << outer.error();
  const Parts op = Split(*outer);
  EXPECT_EQ(Unb64(op.payload_b64), *inner);
  EXPECT_EQ(Unb64(op.protected_b64),
            R"({"alg":"ES384","kid":"https://ca.test/acct/1","nonce":"n0","url":"https://ca.test/key-change"})");
  auto old_pub = PublicOnly(old_key.get());
  EXPECT_TRUE(Verifies(old_pub.get(), EVP_sha384(), op.protected_b64 + "." + op.payload_b64,
                       ECDSAToDER(Unb64(op.signature_b64))));
}

// Known answer, computed apart from this code: RFC 7638's key as the
// account key, MAC key 00..1f.
TEST(EABTest, KnownAnswer) {
  auto key = RFC7638Key();
  std::string mac;
  for (int i = 0; i < 32; ++i) mac += static_cast<char>(i);
  auto jws = jwsEncodeEAB(key.get(), mac, "kid-1", "https://ca.example/acme/new-acct");
  ASSERT_TRUE(jws) << jws.error();
  const Parts p = Split(*jws);
  EXPECT_EQ(Unb64(p.protected_b64), R"({"alg":"HS256","kid":"kid-1","url":"https://ca.example/acme/new-acct"})");
  EXPECT_EQ(Unb64(p.payload_b64), jwkEncode(key.get()).value());
  EXPECT_EQ(p.signature_b64, "Q2Zpq80zSwIvu3bSyo5aUTrBd7jeCojCyWWpS8qQTPk");

  // A different MAC key gives a different tag; an EC account key works too.
  auto other = jwsEncodeEAB(key.get(), "another key", "kid-1", "https://ca.example/acme/new-acct").value();
  EXPECT_NE(Split(other).signature_b64, p.signature_b64);
  EXPECT_TRUE(jwsEncodeEAB(NewECKey("P-256").get(), mac, "kid-1", "https://ca.example/acme/new-acct"));

  auto empty_kid = jwsEncodeEAB(key.get(), mac, "", "https://ca.example/acme/new-acct");
  ASSERT_FALSE(empty_kid);
  EXPECT_EQ(empty_kid.error().message(), "external account binding needs a key ID");
}

}  // namespace
}  // namespace orvak::bexor::acme
