// Fuzzes the DNS record model's readers: the whole input as service-binding
// parameters, and as "TYPE\nNAME\nDATA" through RR::Parse for every typed
// record type. Nothing may crash or throw, failures carry a message, and
// whatever parses converts back to a generic record and parses again
// without harm.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "ranlow/records.h"
#include "ranlow/svcparams.h"

namespace ranlow = orvak::ranlow;

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "ranlow_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)     \
  do {                               \
    if (!(cond)) Die(#cond, detail); \
  } while (0)

// The second parse may fail as long as it carries a message: the text from String() is not
// required to give the same parameters back.
void CheckParams(std::string_view src) {
  auto params = ranlow::ParseSvcParams(src);
  if (!params) {
    FUZZ_CHECK(!params.error().message().empty(), src);
    return;
  }
  const std::string text = params->String();
  auto again = ranlow::ParseSvcParams(text);
  if (!again) FUZZ_CHECK(!again.error().message().empty(), text);
}

// Parses a record, converts the result back to generic form and parses that again. As with the
// parameters, a failure at either parse is accepted if it has a message.
void CheckRecord(const ranlow::RR& rr) {
  auto rec = rr.Parse();
  if (!rec) {
    FUZZ_CHECK(!rec.error().message().empty(), rr.Data);
    return;
  }
  const ranlow::RR back = rec->ToRR();
  // When Parse hands back a generic RR instead of a typed record, nothing was interpreted, so it
  // must equal the input exactly. Typed results are not compared, only parsed again.
  if (auto* generic = rec->As<ranlow::RR>()) FUZZ_CHECK(*generic == rr, rr.Type);
  auto again = back.Parse();
  if (!again) FUZZ_CHECK(!again.error().message().empty(), back.Data);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view src(reinterpret_cast<const char*>(data), size);
  CheckParams(src);

  std::string_view rest = src;
  // Cuts the next line off the front of rest. Without a newline it takes all that is left, and
  // later calls return empty views.
  auto line = [&]() {
    const size_t nl = rest.find('\n');
    const std::string_view l = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    return l;
  };
  // The order of the two calls fixes the input format. "MX\n@\n10 mail.example." gives type MX,
  // name @ and the remainder as data, which may itself hold newlines.
  const std::string_view type = line();
  const std::string_view name = line();
  ranlow::RR rr{std::string(name), {}, std::string(type), std::string(rest)};
  // Runs first with the type the input names, which may be unknown; the loop below then overwrites
  // Type and tries the same name and data as each listed type.
  CheckRecord(rr);
  for (const char* t : {"A", "AAAA", "CAA", "CNAME", "MX", "NS", "SRV", "HTTPS", "SVCB", "TXT"}) {
    rr.Type = t;
    CheckRecord(rr);
  }
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  // Seeds without a newline are aimed at CheckParams; in the record pass they end up wholly in the
  // type, with empty name and data.
  static const std::string_view kSeeds[] = {
      "",
      "HTTPS\nwww\n1 . alpn=\"h2,h3\" no-default-alpn port=8443 ipv4hint=192.0.2.1 ech=AEj+DQ== ipv6hint=2001:db8::1",
      "SVCB\n_8080._foo.api\n1 svc.example. mandatory=alpn alpn=h2\\,h3 key65333=\"a \\\"b\\\"\"",
      "SRV\n_xmpp._tcp\n5 0 5222 xmpp.example.",
      "CAA\n@\n0 issue \"ca.example\\x41\\u00e9\"",
      "MX\n@\n10 mail.example.",
      "A\nwww\n192.0.2.1",
      "k=\\065\\256 a=\"unterminated b=\\0",
      "alpn=h\"2 x=(y)",
  };
  return kSeeds;
}
