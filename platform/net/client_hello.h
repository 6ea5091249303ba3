// A reader of the TLS ClientHello as it arrives on the wire, before any TLS
// library sees it: the server picks a policy and a certificate from it. It
// reads TLS records (a ClientHello may span several, and be larger than one),
// checks every length against what it was given and never reads past it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace orvak::net {

// The largest ClientHello accepted (the handshake message, without record
// headers). Real ones take a few hundred bytes to a few KiB; post-quantum key
// shares and many ALPN names stay well under this.
inline constexpr size_t kMaxClientHelloSize = 64 << 10;

// What the server learns of a ClientHello. Code points are kept as sent, in
// order (GREASE values included).
struct ClientHello {
  uint16_t legacy_version = 0;  // the version field of the message (0x0303 for TLS 1.2 and 1.3)
  std::string server_name;      // SNI host name; empty without one
  std::vector<std::string> alpn;
  std::vector<uint16_t> cipher_suites;
  std::vector<uint16_t> supported_versions;  // empty without the extension
  std::vector<uint16_t> supported_groups;
  std::vector<uint16_t> signature_schemes;
  std::vector<uint16_t> key_share_groups;
  std::vector<uint16_t> extensions;  // every extension's type
};

enum class HelloStatus {
  kNeedMore,   // a valid beginning: read more and parse again
  kNotTLS,     // the bytes do not begin a TLS handshake (plain HTTP, for one)
  kMalformed,  // TLS records whose ClientHello is broken or too large
  kComplete,
};

struct HelloResult {
  HelloStatus status = HelloStatus::kNeedMore;
  ClientHello hello;  // when kComplete
  // kComplete: the bytes of the records that carried it, which the TLS
  // library must read next.
  size_t size = 0;
  // kNotTLS, kMalformed: what is wrong.
  std::string error;
};

// Parses the ClientHello at the start of `data` (what has arrived so far).
HelloResult ParseClientHello(std::string_view data, size_t max_size = kMaxClientHelloSize);

}  // namespace orvak::net
