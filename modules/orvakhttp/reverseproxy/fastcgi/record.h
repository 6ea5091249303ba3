// FastCGI 1.0 records: the 8-byte header, the record types this client
// writes and reads, and the name-value pair length form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {

inline constexpr uint8_t kVersion1 = 1;

enum RecordType : uint8_t {
  kBeginRequest = 1,
  kEndRequest = 3,
  kParams = 4,
  kStdin = 5,
  kStdout = 6,
  kStderr = 7,
};

inline constexpr uint16_t kRoleResponder = 1;

inline constexpr size_t kHeaderLen = 8;
// Content bytes of one written record. Below the protocol's 65535 so that
// content and padding stay within what servers buffer per record.
inline constexpr size_t kMaxWrite = 65500;

struct header {
  uint8_t Version = 0;
  uint8_t Type = 0;
  uint16_t ID = 0;
  uint16_t ContentLength = 0;
  uint8_t PaddingLength = 0;
  uint8_t Reserved = 0;

  // A header for `contentLength` bytes of content, padded to a multiple of 8.
  static header make(uint8_t recType, uint16_t reqID, size_t contentLength);
  void encode(char* out) const;
  static header decode(const char* in);
};

// The padding that makes `contentLength` bytes a multiple of 8.
inline uint8_t paddingFor(size_t contentLength) { return static_cast<uint8_t>((8 - contentLength % 8) % 8); }

// Zero bytes to pad records from.
std::string_view paddingBlock();

// Appends a pair length: one byte up to 127, else 4 bytes, big-endian with
// the top bit set.
void appendPairLength(std::string& out, uint32_t n);
inline size_t pairLengthSize(size_t n) { return n <= 127 ? 1 : 4; }

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
