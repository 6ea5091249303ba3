#include "internal/sockets/sockets.h"

#include "platform/base/quote.h"

#include <arpa/inet.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace orvak::internal::sockets {

namespace {


Error NumError(std::string_view s, std::string_view why) { return Errorf("parsing {}: {}", Quote(s), why); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteText(s); }

Result<uint64_t> ParseUint(std::string_view s, int base, int bit_size) {
  if (s.empty()) return Fail(NumError(s, "invalid syntax"));
  std::string_view digits = s;
  const bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (digits[0] == '0') {
      if (digits.size() >= 3 && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits.remove_prefix(2);
      } else if (digits.size() >= 3 && (digits[1] == 'o' || digits[1] == 'O')) {
        base = 8;
        digits.remove_prefix(2);
      } else if (digits.size() >= 3 && (digits[1] == 'b' || digits[1] == 'B')) {
        base = 2;
        digits.remove_prefix(2);
      } else {
        base = 8;
        digits.remove_prefix(1);
        // A lone "0" is zero; "0_7" keeps its underscore after the prefix.
        if (digits.empty()) return 0;
      }
    }
  } else if (base < 2 || base > 36) {
    return Fail(Errorf("parsing {}: invalid base {}", Quote(s), base));
  }
  const uint64_t max = bit_size >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bit_size) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : digits) {
    if (c == '_' && base0) {
      underscores = true;
      continue;
    }
    const int d = DigitValue(c);
    if (d >= base) return Fail(NumError(s, "invalid syntax"));
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Fail(NumError(s, "value out of range"));
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores) {
    // Each underscore must sit between digits, or right after a base prefix.
    const bool prefixed = digits.size() < s.size();
    char prev = prefixed ? '0' : '^';
    for (char c : digits) {
      if (c == '_') {
        if (prev != '0') return Fail(NumError(s, "invalid syntax"));
        prev = '_';
      } else {
        prev = '0';
      }
    }
    if (prev == '_') return Fail(NumError(s, "invalid syntax"));
  }
  if (digits.empty()) return Fail(NumError(s, "invalid syntax"));
  return n;
}

std::string FileModeString(uint32_t mode) {
  std::string out = "-";
  constexpr std::string_view kLetters = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) out += (mode & (1u << (8 - i))) ? kLetters[i] : '-';
  return out;
}

Result<std::pair<std::string, uint32_t>> SplitUnixSocketPermissionsBits(std::string_view addr) {
  const size_t bar = addr.find('|');
  if (bar == std::string_view::npos) return std::pair{std::string(addr), kDefaultUnixSocketMode};
  auto mode = ParseUint(addr.substr(bar + 1), 8, 32);
  if (!mode) return Fail(Errorf("could not parse octal permission bits in {}: {}", addr, mode.error()));
  const auto bits = static_cast<uint32_t>(*mode);
  if ((bits & 0200) == 0) {
    return Fail(Errorf("owner of the socket requires '-w-' (write, octal: '2') permissions at least; got '{}' in {}",
                       FileModeString(bits).substr(1, 3), addr));
  }
  return std::pair{std::string(addr.substr(0, bar)), bits};
}

Result<std::pair<std::string, std::string>> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) { return Fail(Errorf("address {}: {}", hostport, why)); };
  const size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  std::string_view host;
  size_t host_start = 0;  // where a stray '[' would begin to count
  size_t host_end = 0;    // where a stray ']' would begin to count
  if (!hostport.empty() && hostport[0] == '[') {
    const size_t close = hostport.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == hostport.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      // Something other than the port's colon follows the bracket.
      return fail(hostport[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    host = hostport.substr(1, close - 1);
    host_start = 1;
    host_end = close + 1;
  } else {
    host = hostport.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
  }
  if (hostport.find('[', host_start) != std::string_view::npos) return fail("unexpected '[' in address");
  if (hostport.find(']', host_end) != std::string_view::npos) return fail("unexpected ']' in address");
  return std::pair{std::string(host), std::string(hostport.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

bool IPAddr::Is4In6() const {
  if (is4) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[10] == 0xFF && bytes[11] == 0xFF;
}

bool IPAddr::IsLoopback() const {
  if (is4) return bytes[0] == 127;
  if (Is4In6()) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IPAddr::IsUnspecified() const {
  const size_t n = is4 ? 4 : 16;
  if (!is4 && !zone.empty()) return false;
  return std::all_of(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n), [](uint8_t b) { return b == 0; });
}

std::optional<IPAddr> ParseIP(std::string_view s) {
  IPAddr ip;
  if (s.find(':') == std::string_view::npos) {
    // inet_pton's IPv4 form is strict dotted decimal: four parts, no
    // leading zeros.
    std::string text(s);
    if (inet_pton(AF_INET, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
    ip.is4 = true;
    return ip;
  }
  std::string_view addr = s;
  if (const size_t pct = s.find('%'); pct != std::string_view::npos) {
    ip.zone = std::string(s.substr(pct + 1));
    if (ip.zone.empty()) return std::nullopt;
    addr = s.substr(0, pct);
  }
  std::string text(addr);
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) != 1) return std::nullopt;
  return ip;
}

}  // namespace orvak::internal::sockets
