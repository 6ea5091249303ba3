/*
 * Parses unsigned numbers and splits the permission suffix off Unix socket addresses. The suffix
 * goes through ParseUint as base 8 with a 32-bit limit, and the resulting mode must let the owner
 * write. Failures come back as errors that quote the input, so callers can wrap them in their own
 * message.
 */
#include "internal/sockets/sockets.h"

#include "platform/base/quote.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

namespace orvak::internal::sockets {

namespace {


// ParseUint passes its whole input here, not the digits left after the prefix, so the message
// shows what the user wrote.
Error NumError(std::string_view s, std::string_view why) { return Errorf("parsing {}: {}", Quote(s), why); }

int DigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  // Larger than any base up to 36, so the caller's d >= base check rejects the character.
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
      // Asks for at least one character after the prefix. A bare "0x" falls through to the octal
      // branch, where 'x' is not a digit.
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
  // Shifting a 64-bit value by 64 is undefined, so the full width is handled apart. 16 bits give
  // 65535.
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
    // Checks before multiplying, so n cannot wrap. With max 65535 and base 10, n = 6553 accepts a
    // 5 (65530 / 10 = 6553) but not a 6 (65529 / 10 = 6552).
    if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      return Fail(NumError(s, "value out of range"));
    }
    n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  if (underscores) {
    // Each underscore must sit between digits, or right after a base prefix.
    const bool prefixed = digits.size() < s.size();
    // '0' stands for a digit or a base prefix, '^' for the start of the text. So "0x_1" passes,
    // while "_1" fails.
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
  // Goes from bit 8, owner read, down to bit 0, execute for others: 0754 gives "-rwxr-xr--".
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
    // Skips the leading '-' and shows only the owner's three letters, such as "r--" for 0444.
    return Fail(Errorf("owner of the socket requires '-w-' (write, octal: '2') permissions at least; got '{}' in {}",
                       FileModeString(bits).substr(1, 3), addr));
  }
  return std::pair{std::string(addr.substr(0, bar)), bits};
}

}  // namespace orvak::internal::sockets
