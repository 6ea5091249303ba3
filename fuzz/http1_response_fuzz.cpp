// Fuzzes the client's HTTP/1 response parser: the input read whole and read
// in small pieces, as a connection delivers it, must give the same outcome,
// the same head and the same body bytes; limits hold whatever the input.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/http/errors.h"
#include "platform/http/http1_wire.h"

namespace {

using orvak::http::internal::ResponseParser;

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "http1_response_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)     \
  do {                               \
    if (!(cond)) Die(#cond, detail); \
  } while (0)

constexpr size_t kMaxHeader = 4096;
constexpr uint64_t kMaxBody = 1024;

struct Outcome {
  bool failed = false;
  bool done = false;
  int status = 0;
  std::string body;
  std::string trailer;
};

// Feeds `src` in pieces of `step` bytes, keeping what the parser left, then
// the end of the stream.
Outcome Run(std::string_view src, size_t step, bool head_request) {
  ResponseParser p(head_request, kMaxHeader, kMaxBody);
  Outcome o;
  std::string pending;
  for (size_t at = 0; at < src.size() && !o.failed && !p.Done(); at += step) {
    pending.append(src.substr(at, step));
    auto n = p.Put(pending, o.body);
    if (!n) {
      o.failed = true;
      break;
    }
    FUZZ_CHECK(*n <= pending.size(), src);
    pending.erase(0, *n);
  }
  if (!o.failed && !p.Done()) o.failed = static_cast<bool>(p.PutEOF());
  o.done = p.Done();
  if (p.HeadDone()) o.status = p.head().status_code;
  for (const auto& f : p.trailer()) o.trailer += f.name + ":" + f.value + "\n";
  FUZZ_CHECK(o.body.size() <= kMaxBody, src);
  if (o.done && p.HeadDone()) FUZZ_CHECK(o.status >= 100 && o.status <= 999, src);
  if (head_request && o.done) FUZZ_CHECK(o.body.empty(), src);
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  for (bool head : {false, true}) {
    const Outcome whole = Run(src, src.size() + 1, head);
    for (size_t step : {1, 7}) {
      const Outcome parts = Run(src, step, head);
      FUZZ_CHECK(parts.failed == whole.failed, src);
      if (whole.failed) continue;
      FUZZ_CHECK(parts.status == whole.status, src);
      FUZZ_CHECK(parts.body == whole.body, src);
      FUZZ_CHECK(parts.trailer == whole.trailer, src);
    }
  }
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  static const std::string_view kSeeds[] = {
      "",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello",
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTrailer: X-A\r\n\r\n3;x=y\r\nabc\r\n0\r\nX-A: 1\r\n\r\n",
      "HTTP/1.0 200 OK\r\n\r\nuntil the end",
      "HTTP/1.1 204 No Content\r\nContent-Length: 9\r\n\r\n",
      "HTTP/1.1 100 Continue\r\n\r\n",
      "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
      "HTTP/1.1 200 OK\r\nContent-Length: 99999\r\n\r\nshort",
      "HTTP/1.1 200\r\nX: y\r\n\r\n",
  };
  return kSeeds;
}
