// Fuzzes the PROXY header parser: read as a connection reader reads (asking
// for what `need` says, all at once or a byte at a time), it must stop
// exactly at a header's end and agree with a parse of the whole input, error
// included; whatever parses must format and parse back to
// the same header; failures carry the parser's kind.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/proxyproto/header.h"

namespace pp = orvak::proxyproto;

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "proxyproto_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)     \
  do {                               \
    if (!(cond)) Die(#cond, detail); \
  } while (0)

size_t CrcCount(const pp::Header& h) {
  size_t n = 0;
  for (const auto& t : h.tlvs) n += t.type == pp::kTlvCrc32c;
  return n;
}

void CheckParsed(std::string_view src, const pp::ParseOptions& options) {
  const pp::Parsed whole = pp::Parse(src, options);
  switch (whole.outcome) {
    case pp::Outcome::kNeedMore:
      FUZZ_CHECK(whole.need >= 1, src);
      break;
    case pp::Outcome::kInvalid:
      FUZZ_CHECK(whole.error.Is(pp::kInvalidHeader), whole.error.message());
      FUZZ_CHECK(!whole.error.message().empty(), src);
      break;
    case pp::Outcome::kNoHeader:
      break;
    case pp::Outcome::kHeader: {
      FUZZ_CHECK(whole.size >= 15 && whole.size <= src.size(), src);
      FUZZ_CHECK(whole.size <= (whole.header.version == 1 ? pp::kV1MaxSize : options.max_v2_size), src);
      // Bytes after the header change nothing.
      const pp::Parsed exact = pp::Parse(src.substr(0, whole.size), options);
      FUZZ_CHECK(exact.outcome == pp::Outcome::kHeader && exact.header == whole.header, src);
      auto bytes = pp::Format(whole.header);
      if (!bytes) {
        FUZZ_CHECK(CrcCount(whole.header) > 1, bytes.error().message());
        break;
      }
      const pp::Parsed again = pp::Parse(*bytes);
      FUZZ_CHECK(again.outcome == pp::Outcome::kHeader, again.error ? again.error.message() : *bytes);
      FUZZ_CHECK(again.size == bytes->size(), *bytes);
      FUZZ_CHECK(again.header == whole.header, *bytes);
      if (const pp::Tlv* ssl = whole.header.Find(pp::kTlvSsl)) {
        auto info = pp::ParseSsl(ssl->value);
        if (!info) FUZZ_CHECK(!info.error().message().empty(), ssl->value);
      }
      break;
    }
  }

  // A reader that reads what the parser asks for, or less when that is all
  // that has arrived, reaches the same outcome, and a header's last byte is
  // the last one it reads.
  for (size_t chunk : {std::numeric_limits<size_t>::max(), size_t{1}}) {
    if (chunk == 1 && src.size() > 512) break;  // one byte at a time is quadratic
    size_t have = 0;
    for (;;) {
      const pp::Parsed step = pp::Parse(src.substr(0, have), options);
      if (step.outcome != pp::Outcome::kNeedMore) {
        FUZZ_CHECK(step.outcome == whole.outcome, src);
        // The same verdict, down to the error: it is settled by the bytes.
        FUZZ_CHECK(step.error.message() == whole.error.message(), step.error.message() + " / " + whole.error.message());
        if (step.outcome == pp::Outcome::kHeader) {
          FUZZ_CHECK(step.size == have && step.header == whole.header, src);
        }
        break;
      }
      FUZZ_CHECK(step.need >= 1, src);
      if (have == src.size()) {
        FUZZ_CHECK(whole.outcome == pp::Outcome::kNeedMore, src);
        break;
      }
      have += std::min({step.need, chunk, src.size() - have});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  CheckParsed(src, {});
  CheckParsed(src, pp::ParseOptions{64});
  auto info = pp::ParseSsl(src);
  if (!info) FUZZ_CHECK(!info.error().message().empty(), src);
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  using namespace std::string_view_literals;
  static const std::string_view kSeeds[] = {
      "",
      "PROXY TCP4 192.0.2.1 198.51.100.2 56324 443\r\nGET / HTTP/1.1\r\n\r\n",
      "PROXY TCP6 2001:db8::1 ::ffff:192.0.2.1 1 65535\r\n",
      "PROXY UNKNOWN ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff 65535 65535\r\n",
      "PROXY TCP4 192.0.2.1 198.51.100.2 56324",
      "PROXY TCP4 1.2.3.4 5.6.7.8 1 2\n",
      "GET / HTTP/1.1\r\n",
      // PROXY TCP4 with ALPN and authority TLVs.
      "\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x1b\xc0\x00\x02\x01\xc6\x33\x64\x02\xdc\x04\x01\xbb"
      "\x01\x00\x02h2\x02\x00\x07"
      "example"sv,
      // LOCAL with a NOOP TLV.
      "\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x05\x04\x00\x02xy"sv,
      // PROXY UNIX stream, truncated.
      "\r\n\r\n\0\r\nQUIT\n\x21\x31\x00\xd8/run/a.sock"sv,
      // An SSL TLV with a version sub-TLV.
      "\r\n\r\n\0\r\nQUIT\n\x21\x00\x00\x0f\x20\x00\x0c\x01\x00\x00\x00\x00\x21\x00\x04TLS1"sv,
  };
  return kSeeds;
}
