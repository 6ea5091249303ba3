// Fuzzes the engine's fast request-head parser against the general one: it
// must either decline a head or read exactly what the general parser reads,
// under the full header limit and under one just short of the head.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/http/http1_head.h"
#include "platform/http/http1_head_check.h"

namespace hc = orvak::http::internal::head_check;
using orvak::http::internal::WellFormedRequestLine;

namespace {

[[noreturn]] void Die(const char* what, std::string_view in, const std::optional<hc::Parsed>& simple,
                      const std::optional<hc::Parsed>& general) {
  std::fprintf(stderr, "http1_head_fuzz: %s\n input: %.*s\n simple: %s\n general: %s\n", what,
               static_cast<int>(in.size()), in.data(), simple ? hc::Show(*simple).c_str() : "declined",
               general ? hc::Show(*general).c_str() : "refused");
  std::abort();
}

constexpr size_t kLimit = 8192;

// Returns the head's size when the fast path took it.
size_t CheckAgree(std::string_view in, size_t limit) {
  std::optional<hc::Parsed> simple = hc::RunSimple(in, limit);
  if (!simple) return 0;
  std::optional<hc::Parsed> general = hc::RunReference(in, limit);
  if (!general) Die("the fast path took a head the general parser refuses", in, simple, general);
  if (!(*simple == *general)) Die("the two parsers read the head differently", in, simple, general);
  if (!WellFormedRequestLine(in)) Die("the fast path took a malformed request line", in, simple, general);
  return simple->consumed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size_t head = CheckAgree(in, kLimit)) CheckAgree(in, head - 1);
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  static const std::string_view kSeeds[] = {
      "",
      "GET / HTTP/1.1\r\nHost: example.com\r\n\r\n",
      "GET /a/b?c=d HTTP/1.1\r\nHost: example.com\r\nUser-Agent: t/1\r\nAccept: */*\r\n\r\n",
      "HEAD / HTTP/1.0\r\nX-A:\tv \r\nHost: h\r\n\r\nGET / HTTP/1.1\r\n\r\n",
      "OPTIONS * HTTP/1.1\r\nHost: a\r\nHost: b\r\nX-Empty:\r\n\r\n",
      "GET http://a.example:8080/p?q=1 HTTP/1.1\r\nhOsT:   a  \r\nACCEPT: x\r\naccept: y\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
      "GET / HTTP/1.1\nHost: a\n\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-Fold: a\r\n b\r\n\r\n",
      "GET / HTTP/1.2\r\nHost: a\r\n\r\n",
  };
  return kSeeds;
}
