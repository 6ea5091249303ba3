#include "tolvane/keys.h"

#include <gtest/gtest.h>

#include <openssl/pem.h>

#include "bexor/acme/openssl.h"
#include "platform/blake3/blake3.h"
#include "tolvane/csr.h"
#include "tolvane/fixtures_test.h"
#include "tolvane/resource_fixtures_test.h"

namespace orvak::tolvane {
namespace {

std::string FirstLine(std::string_view pem) { return std::string(pem.substr(0, pem.find('\n'))); }

// The key in PKCS #8 under the plain "PRIVATE KEY" label, as other tools
// write it.
std::string PKCS8PEM(EVP_PKEY* key) {
  bexor::acme::OpenSSLPtr<BIO> bio(BIO_new(BIO_s_mem()));
  PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr);
  return bexor::acme::BIOBytes(bio.get());
}

// The DER of the first PEM block.
std::string PEMBody(const std::string& pem) {
  bexor::acme::OpenSSLPtr<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) return {};
  std::string der(reinterpret_cast<char*>(data), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return der;
}

TEST(KeysTest, EveryKeyTypeRoundTripsThroughPEM) {
  struct Case {
    std::string type;
    int base_id;
    int bits;
    std::string label;
    std::string curve_oid;  // the named curve the SEC 1 body must carry
  } cases[] = {
      {"", EVP_PKEY_EC, 256, "EC PRIVATE KEY", "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"},
      {"p256", EVP_PKEY_EC, 256, "EC PRIVATE KEY", "\x06\x08\x2a\x86\x48\xce\x3d\x03\x01\x07"},
      {"p384", EVP_PKEY_EC, 384, "EC PRIVATE KEY", "\x06\x05\x2b\x81\x04\x00\x22"},
      {"ed25519", EVP_PKEY_ED25519, 256, "ED25519 PRIVATE KEY", ""},
      {"rsa2048", EVP_PKEY_RSA, 2048, "RSA PRIVATE KEY", ""},
      {"rsa4096", EVP_PKEY_RSA, 4096, "RSA PRIVATE KEY", ""},
      {"rsa8192", EVP_PKEY_RSA, 8192, "RSA PRIVATE KEY", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    StandardKeyGenerator gen(c.type);
    auto key = gen.GenerateKey();
    ASSERT_TRUE(key) << key.error();
    EXPECT_EQ(EVP_PKEY_get_base_id(key->get()), c.base_id);
    EXPECT_EQ(EVP_PKEY_get_bits(key->get()), c.bits);

    auto pem = PEMEncodePrivateKey(key->get());
    ASSERT_TRUE(pem) << pem.error();
    EXPECT_EQ(FirstLine(*pem), "-----BEGIN " + c.label + "-----");
    EXPECT_TRUE(pem->ends_with("-----END " + c.label + "-----\n"));
    // Body lines of 64 characters, the last one possibly shorter.
    std::vector<size_t> lengths;
    for (size_t at = pem->find('\n') + 1; at < pem->size();) {
      const size_t nl = pem->find('\n', at);
      lengths.push_back(nl - at);
      at = nl + 1;
    }
    lengths.pop_back();  // the END line
    if (!c.curve_oid.empty()) {
      EXPECT_NE(PEMBody(*pem).find(c.curve_oid), std::string::npos);
    }
    for (size_t i = 0; i + 1 < lengths.size(); i++) EXPECT_EQ(lengths[i], 64u);
    EXPECT_LE(lengths.back(), 64u);

    auto back = PEMDecodePrivateKey(*pem);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(EVP_PKEY_eq(back->get(), key->get()), 1);

    auto p8 = PEMDecodePrivateKey(PKCS8PEM(key->get()));
    ASSERT_TRUE(p8) << p8.error();
    EXPECT_EQ(EVP_PKEY_eq(p8->get(), key->get()), 1);
  }
}

TEST(KeysTest, NewConfigurationsMakeP256KeysByDefault) {
  auto gen = std::dynamic_pointer_cast<StandardKeyGenerator>(DefaultConfig().KeySource);
  ASSERT_TRUE(gen);
  EXPECT_EQ(gen->KeyType, "p256");
}

TEST(KeysTest, TheLabelDoesNotChooseTheParser) {
  auto ec = StandardKeyGenerator("p256").GenerateKey();
  ASSERT_TRUE(ec);
  std::string pem = *PEMEncodePrivateKey(ec->get());
  std::string relabelled = pem;
  for (size_t at; (at = relabelled.find("EC PRIVATE KEY")) != std::string::npos;) {
    relabelled.replace(at, 14, "RSA PRIVATE KEY");
  }
  auto back = PEMDecodePrivateKey("leading text\n" + relabelled);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(EVP_PKEY_eq(back->get(), ec->get()), 1);
}

TEST(KeysTest, BadKeysAreRefusedByName) {
  bexor::acme::EVPKeyPtr ed448(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448"));
  const std::string cert = testing::SelfSignedPEM({"a.example"}, std::chrono::system_clock::now());
  struct Case {
    std::string pem;
    std::string want;
  } cases[] = {
      {"", "failed to decode PEM block containing private key"},
      {"no PEM here", "failed to decode PEM block containing private key"},
      {cert, "unknown PEM header \"CERTIFICATE\""},
      {"-----BEGIN EC PRIVATE KEY-----\nAAAA\n-----END EC PRIVATE KEY-----\n", "unknown private key type"},
      {PKCS8PEM(ed448.get()), "found unknown private key type in PKCS#8 wrapping: ED448"},
  };
  for (const auto& c : cases) {
    auto got = PEMDecodePrivateKey(c.pem);
    ASSERT_FALSE(got) << c.want;
    EXPECT_EQ(got.error().message(), c.want);
  }
  auto enc = PEMEncodePrivateKey(ed448.get());
  ASSERT_FALSE(enc);
  EXPECT_EQ(enc.error().message(), "unsupported key type: ED448");
  EXPECT_EQ(PEMEncodePrivateKey(nullptr).error().message(), "unsupported key type: <nil>");

  for (const char* type : {"p521", "P256", "rsa1024", "x25519", "ed448"}) {
    auto key = StandardKeyGenerator(type).GenerateKey();
    ASSERT_FALSE(key) << type;
    EXPECT_EQ(key.error().message(), std::string("unrecognized or unsupported key type: ") + type);
  }
}

TEST(KeysTest, BundlesYieldTheirCertificatesInOrder) {
  const auto now = std::chrono::system_clock::now();
  const std::string a = testing::SelfSignedPEM({"a.example"}, now);
  const std::string b = testing::SelfSignedPEM({"b.example"}, now);
  auto key = StandardKeyGenerator("p256").GenerateKey();
  const std::string bundle = a + *PEMEncodePrivateKey(key->get()) + "\ncomment\n" + b;
  auto certs = parseCertsFromPEMBundle(bundle);
  ASSERT_TRUE(certs) << certs.error();
  ASSERT_EQ(certs->size(), 2u);
  auto cn = [](X509* c) {
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(c), NID_commonName, buf, sizeof buf);
    return std::string(buf);
  };
  EXPECT_EQ(cn((*certs)[0].get()), "a.example");
  EXPECT_EQ(cn((*certs)[1].get()), "b.example");

  EXPECT_EQ(parseCertsFromPEMBundle(*PEMEncodePrivateKey(key->get())).error().message(),
            "no certificates found in bundle");
  EXPECT_EQ(parseCertsFromPEMBundle("").error().message(), "no certificates found in bundle");
  EXPECT_FALSE(parseCertsFromPEMBundle(a + "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
}

TEST(KeysTest, ChainHashCoversEveryCertificateInOrder) {
  EXPECT_EQ(hashCertificateChain({}), "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262");
  EXPECT_EQ(hashCertificateChain({"leaf", "intermediate"}), blake3::HexHash("leafintermediate"));
  EXPECT_NE(hashCertificateChain({"leaf", "intermediate"}), hashCertificateChain({"intermediate", "leaf"}));
}

TEST(KeysTest, NamesFromCSRKeepEveryNameInOrder) {
  Config cfg;
  cfg.Logger = std::make_shared<testing::RecordingLogger>();
  auto key = StandardKeyGenerator("p256").GenerateKey();
  auto csr = generateCSR(cfg, key->get(),
                         {"example.com", "example.com", "https://example.com/x", "192.0.2.7", "me@example.com",
                          "2001:db8::1"},
                         true);
  ASSERT_TRUE(csr) << csr.error();
  EXPECT_EQ(namesFromCSR(**csr), (std::vector<std::string>{"example.com", "example.com", "me@example.com",
                                                           "192.0.2.7", "2001:db8::1", "https://example.com/x"}));
}

}  // namespace
}  // namespace orvak::tolvane
