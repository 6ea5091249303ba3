// PROXY protocol headers, versions 1 (a text line) and 2 (binary, with
// TLVs): what a load balancer sends ahead of a connection's own bytes to tell
// the addresses of the client it relays. The parser is pure and bounded: it
// looks at no byte past the header it finds, and says how many more bytes a
// partial header needs at least, so a reader never takes bytes that belong to
// the protocol behind the header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::proxyproto {

// Every parse failure has this kind; the message says what is wrong.
inline constexpr ErrorKind kInvalidHeader{"invalid PROXY protocol header"};

// A version 1 line, CRLF included, is at most this long.
inline constexpr size_t kV1MaxSize = 107;
// A version 2 header: the 16-byte fixed part and at most 65,535 more.
inline constexpr size_t kV2FixedSize = 16;
inline constexpr size_t kV2MaxSize = kV2FixedSize + 65535;
// The 12 bytes that open every version 2 header.
inline constexpr std::string_view kV2Signature{"\r\n\r\n\0\r\nQUIT\n", 12};

enum class Command : uint8_t {
  kLocal,  // the sender's own connection (a health check): keep the real addresses
  kProxy,  // relayed for the client the addresses name
};

enum class Family : uint8_t { kUnspec, kInet, kInet6, kUnix };
enum class Transport : uint8_t { kUnspec, kStream, kDgram };

struct Address {
  // The IP address as text ("192.0.2.1", "2001:db8::1"), or a Unix socket path.
  std::string host;
  uint16_t port = 0;
  bool operator==(const Address&) const = default;
};

// Version 2 TLV types.
inline constexpr uint8_t kTlvAlpn = 0x01;
inline constexpr uint8_t kTlvAuthority = 0x02;
inline constexpr uint8_t kTlvCrc32c = 0x03;
inline constexpr uint8_t kTlvNoop = 0x04;
inline constexpr uint8_t kTlvUniqueId = 0x05;
inline constexpr uint8_t kTlvSsl = 0x20;
inline constexpr uint8_t kTlvSslVersion = 0x21;
inline constexpr uint8_t kTlvSslCn = 0x22;
inline constexpr uint8_t kTlvSslCipher = 0x23;
inline constexpr uint8_t kTlvSslSigAlg = 0x24;
inline constexpr uint8_t kTlvSslKeyAlg = 0x25;
inline constexpr uint8_t kTlvNetns = 0x30;
// The longest unique ID a sender may put in a kTlvUniqueId TLV.
inline constexpr size_t kUniqueIdMaxSize = 128;

struct Tlv {
  uint8_t type = 0;
  std::string value;
  bool operator==(const Tlv&) const = default;
};

struct Header {
  int version = 1;
  Command command = Command::kProxy;
  // kUnspec for LOCAL headers and for headers whose sender did not know the
  // client's addresses (v1 UNKNOWN): then both addresses are empty.
  Family family = Family::kUnspec;
  Transport transport = Transport::kUnspec;
  Address source;
  Address destination;
  std::vector<Tlv> tlvs;  // version 2 only, in the order sent

  // Whether the header names the client: a PROXY command with a known family.
  bool HasAddresses() const { return command == Command::kProxy && family != Family::kUnspec; }
  // "192.0.2.1:5000", "[2001:db8::1]:443", a socket path ("@" when empty);
  // IPv4-mapped IPv6 addresses appear as IPv4, as this layer shows socket
  // peers. Empty without addresses.
  std::string SourceAddr() const;
  std::string DestinationAddr() const;
  // The first TLV of the type, or null.
  const Tlv* Find(uint8_t type) const;

  bool operator==(const Header&) const = default;
};

enum class Outcome {
  kNeedMore,  // a header may follow: read `need` more bytes
  kNoHeader,  // the bytes do not begin a PROXY header
  kHeader,    // a whole header, `size` bytes long
  kInvalid,   // a header that breaks the protocol (`error`)
};

struct Parsed {
  Outcome outcome = Outcome::kNeedMore;
  // kNeedMore: the fewest bytes any header beginning with the data still
  // needs, so reading that many never takes a byte past the header.
  size_t need = 0;
  size_t size = 0;
  Header header;
  Error error;
};

struct ParseOptions {
  // The largest version 2 header accepted, fixed part included; a header
  // that declares more is invalid before its body is read.
  size_t max_v2_size = kV2MaxSize;
};

// Parses the header at the start of `data`; bytes after it are not looked at.
// Once some bytes settle an outcome other than kNeedMore, every longer input
// that begins with them has that same outcome (and error), so a reader's
// verdict does not depend on how the bytes arrive.
Parsed Parse(std::string_view data, const ParseOptions& options = {});

// The header's wire form, version 1 or 2 as `h.version` says. A kTlvCrc32c
// TLV gets the header's checksum as its value.
Result<std::string> Format(const Header& h);

// The CRC-32C (Castagnoli) checksum that kTlvCrc32c carries.
uint32_t Crc32c(std::string_view data);

// The value of a kTlvSsl TLV.
struct SslInfo {
  uint8_t client = 0;     // kSslClient* bits
  uint32_t verify = 0;    // 0 when the client presented a certificate that verified
  std::vector<Tlv> tlvs;  // kTlvSslVersion, kTlvSslCn, ...
  // The first sub-TLV of the type, or null.
  const Tlv* Find(uint8_t type) const;
};
inline constexpr uint8_t kSslClientSsl = 0x01;
inline constexpr uint8_t kSslClientCertConn = 0x02;
inline constexpr uint8_t kSslClientCertSess = 0x04;
Result<SslInfo> ParseSsl(std::string_view value);

}  // namespace orvak::proxyproto
