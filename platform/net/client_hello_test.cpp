#include "platform/net/client_hello.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/net/reframe_testing.h"

namespace orvak::net {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Reframe;

// What an OpenSSL client sends first.
std::string OpenSSLHello(const char* sni, const std::vector<std::string>& alpn, int max_version = 0) {
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (max_version) SSL_CTX_set_max_proto_version(ctx.get(), max_version);
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), SSL_free);
  if (sni) SSL_set_tlsext_host_name(ssl.get(), sni);
  std::string wire;
  for (const auto& p : alpn) {
    wire.push_back(static_cast<char>(p.size()));
    wire += p;
  }
  if (!wire.empty()) SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()), wire.size());
  BIO* rbio = BIO_new(BIO_s_mem());
  BIO* wbio = BIO_new(BIO_s_mem());
  SSL_set_bio(ssl.get(), rbio, wbio);
  EXPECT_EQ(SSL_connect(ssl.get()), -1);
  std::string out(BIO_ctrl_pending(wbio), '\0');
  BIO_read(wbio, out.data(), static_cast<int>(out.size()));
  return out;
}

// Parses a heap copy of exactly `data`: a read past its end trips the
// address sanitizer.
HelloResult ParseExact(std::string_view data, size_t max_size = kMaxClientHelloSize) {
  std::vector<char> copy(data.begin(), data.end());
  return ParseClientHello(std::string_view(copy.data(), copy.size()), max_size);
}

TEST(ClientHello, ReadsWhatOpenSSLSends) {
  const std::string records = OpenSSLHello("example.test", {"h2", "http/1.1"});
  const HelloResult r = ParseExact(records + "trailing bytes of the next flight");
  ASSERT_EQ(r.status, HelloStatus::kComplete) << r.error;
  EXPECT_EQ(r.size, records.size());
  const ClientHello& h = r.hello;
  EXPECT_EQ(h.legacy_version, 0x0303);
  EXPECT_EQ(h.server_name, "example.test");
  EXPECT_THAT(h.alpn, ElementsAre("h2", "http/1.1"));
  EXPECT_THAT(h.cipher_suites, Contains(0x1301));            // TLS_AES_128_GCM_SHA256
  EXPECT_THAT(h.supported_versions, Contains(0x0304));       // TLS 1.3
  EXPECT_THAT(h.supported_groups, Contains(0x001d));         // x25519
  EXPECT_THAT(h.signature_schemes, Contains(0x0804));        // rsa_pss_rsae_sha256
  EXPECT_THAT(h.key_share_groups, ElementsAre(0x001d));
  for (uint16_t ext : {0, 10, 13, 16, 43, 51}) EXPECT_THAT(h.extensions, Contains(ext));

  // TLS 1.2 only: no supported_versions, no key share, no SNI or ALPN asked.
  const HelloResult old = ParseExact(OpenSSLHello(nullptr, {}, TLS1_2_VERSION));
  ASSERT_EQ(old.status, HelloStatus::kComplete) << old.error;
  EXPECT_TRUE(old.hello.server_name.empty());
  EXPECT_TRUE(old.hello.alpn.empty());
  EXPECT_TRUE(old.hello.supported_versions.empty());
  EXPECT_TRUE(old.hello.key_share_groups.empty());
}

TEST(ClientHello, EveryBeginningNeedsMore) {
  const std::string records = Reframe(OpenSSLHello("split.test", {"h2"}), 100);
  for (size_t n = 0; n < records.size(); ++n) {
    ASSERT_EQ(ParseExact(records.substr(0, n)).status, HelloStatus::kNeedMore) << n;
  }
  EXPECT_EQ(ParseExact(records).status, HelloStatus::kComplete);
}

TEST(ClientHello, SplitAcrossRecordsAndLargerThanOne) {
  const std::string one = OpenSSLHello("split.test", {"h2", "http/1.1"});
  const ClientHello want = ParseExact(one).hello;
  for (size_t chunk : {1, 2, 3, 4, 5, 37, 512}) {
    const std::string records = Reframe(one, chunk);
    const HelloResult r = ParseExact(records);
    ASSERT_EQ(r.status, HelloStatus::kComplete) << chunk << ": " << r.error;
    EXPECT_EQ(r.size, records.size());
    EXPECT_EQ(r.hello.server_name, want.server_name);
    EXPECT_EQ(r.hello.alpn, want.alpn);
    EXPECT_EQ(r.hello.cipher_suites, want.cipher_suites);
    EXPECT_EQ(r.hello.extensions, want.extensions);
  }

  // Over 16 KiB of ALPN names: OpenSSL itself spreads it over two records.
  std::vector<std::string> many(120, std::string(200, 'p'));
  many.back() = "h2";
  const std::string big = OpenSSLHello("big.test", many);
  ASSERT_GT(big.size(), size_t{16384 + 5});
  const HelloResult r = ParseExact(big);
  ASSERT_EQ(r.status, HelloStatus::kComplete) << r.error;
  EXPECT_EQ(r.size, big.size());
  EXPECT_EQ(r.hello.alpn.size(), 120u);
  EXPECT_EQ(r.hello.alpn.back(), "h2");
  EXPECT_EQ(r.hello.server_name, "big.test");

  // Beyond the cap: refused as soon as the message header tells its size.
  const HelloResult capped = ParseExact(big.substr(0, 9), 16 << 10);
  EXPECT_EQ(capped.status, HelloStatus::kMalformed);
  EXPECT_THAT(capped.error, HasSubstr("larger than 16384"));
}

// A ClientHello with the given extensions block, in one record.
std::string Hello(std::string_view extensions, std::string_view after = {}) {
  std::string body = "\x03\x03" + std::string(32, 'r') + std::string("\x00\x00\x02\x13\x01\x01\x00", 7);
  if (!extensions.empty()) {
    body.push_back(static_cast<char>(extensions.size() >> 8));
    body.push_back(static_cast<char>(extensions.size() & 0xff));
    body += extensions;
  }
  std::string msg = std::string("\x01\x00", 2);
  msg.push_back(static_cast<char>(body.size() >> 8));
  msg.push_back(static_cast<char>(body.size() & 0xff));
  msg += body;
  msg += after;
  std::string rec = "\x16\x03\x01";
  rec.push_back(static_cast<char>(msg.size() >> 8));
  rec.push_back(static_cast<char>(msg.size() & 0xff));
  return rec + msg;
}

TEST(ClientHello, RefusesWhatIsNotAClientHello) {
  using namespace std::string_literals;
  const std::string sni = "\x00\x00\x00\x0b\x00\x09\x00\x00\x06" "a.test"s;
  struct Case {
    std::string name, in;
    HelloStatus want;
    std::string error;
  } cases[] = {
      {"plain HTTP", "GET / HTTP/1.1\r\n", HelloStatus::kNotTLS, "not a TLS handshake record"},
      {"SSL 2 style", "\x16\x02\x00"s, HelloStatus::kNotTLS, "version"},
      {"a minimal hello", Hello(""), HelloStatus::kComplete, ""},
      {"one server name", Hello(sni), HelloStatus::kComplete, ""},
      {"alert instead of the rest",
       "\x16\x03\x01\x00\x04\x01\x00\x00\x29"s + "\x15\x03\x03\x00\x02\x02\x28"s, HelloStatus::kMalformed,
       "record of type 21"},
      {"empty record", "\x16\x03\x01\x00\x00"s, HelloStatus::kMalformed, "bad record length 0"},
      {"oversized record", "\x16\x03\x01\x40\x01"s, HelloStatus::kMalformed, "bad record length 16385"},
      {"ServerHello", "\x16\x03\x03\x00\x04\x02\x00\x00\x00"s, HelloStatus::kMalformed, "handshake message 2"},
      {"bytes after the message", Hello("", "x"), HelloStatus::kMalformed, "data after the ClientHello"},
      {"duplicate extension", Hello(sni + sni), HelloStatus::kMalformed, "duplicate extension 0"},
      {"extension past its list", Hello("\x00\x10\x00\x09\x00\x03\x02h2"s), HelloStatus::kMalformed,
       "bad extension list"},
      {"ALPN list longer than the extension", Hello("\x00\x10\x00\x05\x00\x04\x02h2"s), HelloStatus::kMalformed,
       "bad ALPN"},
      {"empty ALPN name", Hello("\x00\x10\x00\x03\x00\x01\x00"s), HelloStatus::kMalformed, "bad ALPN protocol name"},
      {"odd supported groups", Hello("\x00\x0a\x00\x03\x00\x01\x00"s), HelloStatus::kMalformed,
       "bad supported_groups"},
      {"NUL in server name", Hello("\x00\x00\x00\x06\x00\x04\x00\x00\x01\x00"s), HelloStatus::kMalformed,
       "bad server name"},
      {"key share without key", Hello("\x00\x33\x00\x06\x00\x04\x00\x1d\x00\x00"s), HelloStatus::kMalformed,
       "bad key_share entry"},
  };
  for (const Case& c : cases) {
    const HelloResult r = ParseExact(c.in);
    EXPECT_EQ(r.status, c.want) << c.name << ": " << r.error;
    if (!c.error.empty()) {
      EXPECT_THAT(r.error, HasSubstr(c.error)) << c.name;
    }
  }
  EXPECT_EQ(ParseExact(Hello(sni)).hello.server_name, "a.test");
}

}  // namespace
}  // namespace orvak::net
