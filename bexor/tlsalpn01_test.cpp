#include "bexor/tlsalpn01.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "bexor/acme/openssl.h"

namespace orvak::bexor {
namespace {

using acme::OpenSSLPtr;

acme::Challenge ChallengeFor(std::string type, std::string value) {
  acme::Challenge c;
  c.Type = "tls-alpn-01";
  c.Token = "tok";
  c.KeyAuthorization = "tok.thumbprint-of-the-account-key";
  c.Identifier = {std::move(type), std::move(value)};
  return c;
}

std::string Bytes(const ASN1_STRING* s) {
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), ASN1_STRING_length(s));
}

// Every property of the certificate, read back with OpenSSL's parser.
void CheckCertificate(const TLSCertificate& tc, int san_type, const std::string& san_value,
                      const std::string& key_authorization) {
  ASSERT_EQ(tc.Certificate.size(), 1u);
  X509* cert = tc.Certificate[0].get();
  ASSERT_TRUE(tc.PrivateKey);
  EXPECT_EQ(X509_check_private_key(cert, tc.PrivateKey.get()), 1);
  EXPECT_TRUE(EVP_PKEY_is_a(tc.PrivateKey.get(), "EC"));
  char group[32];
  size_t len = 0;
  ASSERT_TRUE(EVP_PKEY_get_group_name(tc.PrivateKey.get(), group, sizeof group, &len));
  EXPECT_STREQ(group, "prime256v1");

  // Self-signed with ECDSA and SHA-256, by a subject of one common name.
  EXPECT_EQ(X509_get_version(cert), X509_VERSION_3);
  EXPECT_EQ(X509_get_signature_nid(cert), NID_ecdsa_with_SHA256);
  EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
  X509_NAME* subject = X509_get_subject_name(cert);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(X509_NAME_get_entry(subject, 0))), NID_commonName);
  EXPECT_EQ(Bytes(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0))), "ACME challenge");
  EXPECT_EQ(X509_NAME_cmp(subject, X509_get_issuer_name(cert)), 0);

  // Serial in [0, 2^128); valid from now for 365 days.
  OpenSSLPtr<BIGNUM> serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr));
  EXPECT_FALSE(BN_is_negative(serial.get()));
  EXPECT_LE(BN_num_bits(serial.get()), 128);
  int days = 0, secs = 0;
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert)));
  EXPECT_EQ(days, 365);
  EXPECT_EQ(secs, 0);
  ASSERT_TRUE(ASN1_TIME_diff(&days, &secs, nullptr, X509_get0_notBefore(cert)));
  EXPECT_EQ(days, 0);
  EXPECT_LE(std::abs(secs), 5);

  // Not a CA, no key usage, server authentication only.
  const uint32_t flags = X509_get_extension_flags(cert);
  EXPECT_TRUE(flags & EXFLAG_BCONS);
  EXPECT_FALSE(flags & EXFLAG_CA);
  EXPECT_EQ(X509_get_key_usage(cert), UINT32_MAX);
  OpenSSLPtr<EXTENDED_KEY_USAGE> eku(
      static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr)));
  ASSERT_TRUE(eku);
  ASSERT_EQ(sk_ASN1_OBJECT_num(eku.get()), 1);
  EXPECT_EQ(OBJ_obj2nid(sk_ASN1_OBJECT_value(eku.get(), 0)), NID_server_auth);

  // Exactly one subject alternative name.
  OpenSSLPtr<GENERAL_NAMES> sans(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  ASSERT_TRUE(sans);
  ASSERT_EQ(sk_GENERAL_NAME_num(sans.get()), 1);
  int type = 0;
  auto* value = static_cast<ASN1_STRING*>(GENERAL_NAME_get0_value(sk_GENERAL_NAME_value(sans.get(), 0), &type));
  EXPECT_EQ(type, san_type);
  EXPECT_EQ(Bytes(value), san_value);

  // acmeIdentifier: critical, 34 bytes, 04 20 and the digest.
  OpenSSLPtr<ASN1_OBJECT> oid(OBJ_txt2obj("1.3.6.1.5.5.7.1.31", 1));
  const int at = X509_get_ext_by_OBJ(cert, oid.get(), -1);
  ASSERT_GE(at, 0);
  EXPECT_EQ(X509_get_ext_by_OBJ(cert, oid.get(), at), -1);
  X509_EXTENSION* ext = X509_get_ext(cert, at);
  EXPECT_EQ(X509_EXTENSION_get_critical(ext), 1);
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(key_authorization.data()), key_authorization.size(), digest);
  EXPECT_EQ(Bytes(X509_EXTENSION_get_data(ext)), std::string("\x04\x20", 2) + std::string(reinterpret_cast<char*>(digest), 32));
  EXPECT_EQ(X509_get_ext_count(cert), 4);
}

TEST(TLSALPN01Test, CertificateProperties) {
  struct Case {
    std::string type, value;
    int san_type;
    std::string san;
  } cases[] = {
      {"dns", "a.example", GEN_DNS, "a.example"},
      {"dns", "b\xC3\xBC" "cher.example", GEN_DNS, "xn--bcher-kva.example"},
      {"dns", "M\xC3\xBC" "nchen.Example", GEN_DNS, "xn--Mnchen-3ya.Example"},
      {"ip", "192.0.2.7", GEN_IPADD, std::string("\xC0\x00\x02\x07", 4)},
      {"ip", "2001:db8::1", GEN_IPADD, std::string("\x20\x01\x0d\xb8", 4) + std::string(11, '\0') + "\x01"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    const acme::Challenge ch = ChallengeFor(c.type, c.value);
    auto tc = TLSALPN01ChallengeCert(ch);
    ASSERT_TRUE(tc) << tc.error();
    CheckCertificate(*tc, c.san_type, c.san, ch.KeyAuthorization);
  }
}

TEST(TLSALPN01Test, Errors) {
  struct Case {
    std::string type, value, message;
  } cases[] = {
      {"email", "a@b.example", "unsupported identifier type: email"},
      {"", "a.example", "unsupported identifier type: "},
      {"ip", "a.example", "invalid ip identifier: a.example"},
      {"ip", "192.0.2.1/24", "invalid ip identifier: 192.0.2.1/24"},
      {"ip", "fe80::1%eth0", "invalid ip identifier: fe80::1%eth0"},
      {"ip", std::string("192.0.2.1\0x", 11), std::string("invalid ip identifier: 192.0.2.1\0x", 34)},
      {"dns", "bad\xFF.example", "idna: invalid UTF-8 in label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    auto tc = TLSALPN01ChallengeCert(ChallengeFor(c.type, c.value));
    ASSERT_FALSE(tc);
    EXPECT_EQ(tc.error().message(), c.message);
  }
}

TEST(TLSALPN01Test, NewKeyAndSerialEachCall) {
  const acme::Challenge ch = ChallengeFor("dns", "a.example");
  auto a = TLSALPN01ChallengeCert(ch).value();
  auto b = TLSALPN01ChallengeCert(ch).value();
  EXPECT_NE(EVP_PKEY_eq(a.PrivateKey.get(), b.PrivateKey.get()), 1);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(a.Certificate[0].get()),
                             X509_get0_serialNumber(b.Certificate[0].get())),
            0);
}

// The openssl command reads the same certificate the same way.
TEST(TLSALPN01Test, OpenSSLCommandShowsExtensions) {
  auto tc = TLSALPN01ChallengeCert(ChallengeFor("dns", "b\xC3\xBC" "cher.example")).value();
  const auto path = std::filesystem::temp_directory_path() / ("tlsalpn01_test." + std::to_string(getpid()) + ".pem");
  {
    OpenSSLPtr<BIO> bio(BIO_new_file(path.c_str(), "w"));
    ASSERT_EQ(PEM_write_bio_X509(bio.get(), tc.Certificate[0].get()), 1);
  }
  FILE* p = popen(("openssl x509 -noout -text -in " + path.string() + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string text;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) text.append(buf, n);
  EXPECT_EQ(pclose(p), 0);
  std::filesystem::remove(path);
  EXPECT_THAT(text, ::testing::HasSubstr("Subject: CN = ACME challenge"));
  EXPECT_THAT(text, ::testing::HasSubstr("Issuer: CN = ACME challenge"));
  EXPECT_THAT(text, ::testing::HasSubstr("Signature Algorithm: ecdsa-with-SHA256"));
  EXPECT_THAT(text, ::testing::HasSubstr("NIST CURVE: P-256"));
  EXPECT_THAT(text, ::testing::ContainsRegex("X509v3 Basic Constraints: critical\\s+CA:FALSE"));
  EXPECT_THAT(text, ::testing::ContainsRegex("X509v3 Extended Key Usage:\\s+TLS Web Server Authentication\n"));
  EXPECT_THAT(text, ::testing::ContainsRegex("X509v3 Subject Alternative Name:\\s+DNS:xn--bcher-kva\\.example\n"));
  EXPECT_THAT(text, ::testing::HasSubstr("1.3.6.1.5.5.7.1.31: critical"));
  EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr(" X509v3 Key Usage")));
}

// RFC 3492's sample strings, label by label, and labels left alone.
TEST(PunycodeTest, ToASCII) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"example.com", "example.com"},
      {"EXAMPLE.com.", "EXAMPLE.com."},
      {"", ""},
      {"b\xC3\xBC" "cher", "xn--bcher-kva"},
      // (B) Chinese (simplified), (L) 3<nen>B<gumi><kinpachi><sensei>.
      {"\xE4\xBB\x96\xE4\xBB\xAC\xE4\xB8\xBA\xE4\xBB\x80\xE4\xB9\x88\xE4\xB8\x8D\xE8\xAF\xB4\xE4\xB8\xAD\xE6\x96\x87",
       "xn--ihqwcrb4cv8a8dqg056pqjye"},
      {"3\xE5\xB9\xB4" "B\xE7\xB5\x84\xE9\x87\x91\xE5\x85\xAB\xE5\x85\x88\xE7\x94\x9F", "xn--3B-ww4c5e180e575a65lsy2b"},
      {"a.\xF0\x9F\x98\x80.b", "a.xn--e28h.b"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PunycodeToASCII(c.in).value(), c.out) << c.in;
  }
}

}  // namespace
}  // namespace orvak::bexor
