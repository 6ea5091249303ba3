// Fuzzes the DNS message reader with whole wire messages, as a server or an
// attacker on the path may send them. Nothing may crash, failures carry a
// message, every message read renders as text, and whatever packs again
// reads back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "platform/dns/message.h"

namespace dns = orvak::dns;

namespace {

[[noreturn]] void Die(const char* what, std::string_view detail) {
  std::fprintf(stderr, "dns_message_fuzz: %s: %.*s\n", what, static_cast<int>(detail.size()), detail.data());
  std::abort();
}

#define FUZZ_CHECK(cond, detail)     \
  do {                               \
    if (!(cond)) Die(#cond, detail); \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view wire(reinterpret_cast<const char*>(data), size);
  auto m = dns::Unpack(wire);
  if (!m) {
    FUZZ_CHECK(!m.error().message().empty(), "empty error");
    return 0;
  }
  const std::string text = m->ToString();
  FUZZ_CHECK(!text.empty(), "empty rendering");
  auto packed = dns::Pack(*m);
  if (!packed) {
    FUZZ_CHECK(!packed.error().message().empty(), "empty error");
    return 0;
  }
  auto again = dns::Unpack(*packed);
  FUZZ_CHECK(again.has_value(), again ? std::string_view() : std::string_view(again.error().message()));
  FUZZ_CHECK(again->answer.size() == m->answer.size(), text);
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  using namespace std::string_view_literals;
  static const std::string_view kSeeds[] = {
      ""sv,
      // A response whose answer names the question by pointer and whose
      // CNAME target points into it too.
      "\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00\x01" "a" "\x07" "example" "\x00\x00\x05\x00\x01"
      "\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x04\x01" "b" "\xc0\x0e"sv,
      // A pointer to itself.
      "\x00\x01\x81\x80\x00\x01\x00\x00\x00\x00\x00\x00\xc0\x0c\x00\x01\x00\x01"sv,
      // A TXT answer whose string overruns its data, and an SOA cut short.
      "\x00\x02\x81\x80\x00\x00\x00\x02\x00\x00\x00\x00\x00\x00\x10\x00\x01\x00\x00\x00\x3c\x00\x02\x05" "a"
      "\x00\x00\x06\x00\x01\x00\x00\x00\x3c\x00\x03\x00\x00\x00"sv,
      // Truncated, with an OPT record carrying an extended response code.
      "\x00\x03\x83\x80\x00\x00\x00\x00\x00\x00\x00\x01\x00\x00\x29\x04\xd0\x01\x00\x00\x00\x00\x00"sv,
  };
  return kSeeds;
}
