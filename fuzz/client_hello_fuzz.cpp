// Fuzzes the ClientHello reader: a complete answer must not depend on bytes
// after the records it used, every shorter beginning of those records must
// ask for more, and the same message framed in other record sizes must read
// the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/net/client_hello.h"
#include "platform/net/reframe_testing.h"

namespace net = orvak::net;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "client_hello_fuzz: %s\n", what);
  std::abort();
}

#define FUZZ_CHECK(cond) \
  do {                   \
    if (!(cond)) Die(#cond); \
  } while (0)

bool Same(const net::ClientHello& a, const net::ClientHello& b) {
  return a.legacy_version == b.legacy_version && a.server_name == b.server_name && a.alpn == b.alpn &&
         a.cipher_suites == b.cipher_suites && a.supported_versions == b.supported_versions &&
         a.supported_groups == b.supported_groups && a.signature_schemes == b.signature_schemes &&
         a.key_share_groups == b.key_share_groups && a.extensions == b.extensions;
}

// Parses a copy of exactly `src`, so that a read past its end trips the
// address sanitizer.
net::HelloResult ParseExact(std::string_view src) {
  auto copy = std::make_unique<char[]>(src.size() + 1);
  std::copy(src.begin(), src.end(), copy.get());
  return net::ParseClientHello(std::string_view(copy.get(), src.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  const net::HelloResult whole = ParseExact(src);
  if (whole.status == net::HelloStatus::kNotTLS || whole.status == net::HelloStatus::kMalformed) {
    FUZZ_CHECK(!whole.error.empty());
  }
  if (whole.status != net::HelloStatus::kComplete) return 0;
  FUZZ_CHECK(whole.size > 0 && whole.size <= src.size());
  const net::HelloResult exact = ParseExact(src.substr(0, whole.size));
  FUZZ_CHECK(exact.status == net::HelloStatus::kComplete && exact.size == whole.size);
  FUZZ_CHECK(Same(exact.hello, whole.hello));
  // Beginnings of the records need more (a few spots: every one is quadratic).
  for (size_t cut : {size_t{0}, size_t{1}, size_t{5}, whole.size / 2, whole.size - 1}) {
    if (cut >= whole.size) continue;
    FUZZ_CHECK(ParseExact(src.substr(0, cut)).status == net::HelloStatus::kNeedMore);
  }
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{16384}}) {
    const std::string again = net::testing::Reframe(src, chunk, whole.size);
    const net::HelloResult r = ParseExact(again);
    FUZZ_CHECK(r.status == net::HelloStatus::kComplete && r.size == again.size());
    FUZZ_CHECK(Same(r.hello, whole.hello));
  }
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  using namespace std::string_view_literals;
  static const std::string_view kSeeds[] = {
      "",
      "GET / HTTP/1.1\r\n\r\n",
      "\x16\x03\x01\x00"sv,
      // A minimal ClientHello: one suite, no extensions.
      "\x16\x03\x01\x00\x2d\x01\x00\x00\x29\x03\x03"
      "0123456789abcdef0123456789abcdef"
      "\x00\x00\x02\x13\x01\x01\x00"sv,
      // The same with SNI "a.test" and ALPN "h2", split over two records.
      "\x16\x03\x01\x00\x10\x01\x00\x00\x43\x03\x03"
      "0123456789"
      "\x16\x03\x01\x00\x37"
      "abcdef0123456789abcdef"
      "\x00\x00\x02\x13\x01\x01\x00\x00\x18"
      "\x00\x00\x00\x0b\x00\x09\x00\x00\x06"
      "a.test"
      "\x00\x10\x00\x05\x00\x03\x02h2"sv,
  };
  return kSeeds;
}
