#include "platform/net/client_hello.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

namespace orvak::net {

namespace {

constexpr uint8_t kRecordHandshake = 22;
constexpr uint8_t kHandshakeClientHello = 1;
constexpr size_t kRecordHeader = 5;
constexpr size_t kHandshakeHeader = 4;
// The largest plaintext record.
constexpr size_t kMaxRecord = 1 << 14;

constexpr uint16_t kExtServerName = 0;
constexpr uint16_t kExtSupportedGroups = 10;
constexpr uint16_t kExtSignatureAlgorithms = 13;
constexpr uint16_t kExtALPN = 16;
constexpr uint16_t kExtSupportedVersions = 43;
constexpr uint16_t kExtKeyShare = 51;

// A bounds-checked cursor: every read fails once the bytes run out, and
// nothing reads past the end it was given.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::string_view b) : b_(b) {}
  bool empty() const { return b_.empty(); }
  size_t size() const { return b_.size(); }
  bool U8(uint8_t& v) {
    if (b_.size() < 1) return false;
    v = static_cast<uint8_t>(b_[0]);
    b_.remove_prefix(1);
    return true;
  }
  bool U16(uint16_t& v) {
    if (b_.size() < 2) return false;
    v = static_cast<uint16_t>(static_cast<uint8_t>(b_[0]) << 8 | static_cast<uint8_t>(b_[1]));
    b_.remove_prefix(2);
    return true;
  }
  bool Bytes(size_t n, std::string_view& out) {
    if (b_.size() < n) return false;
    out = b_.substr(0, n);
    b_.remove_prefix(n);
    return true;
  }
  // A vector with a length prefix of `len_bytes` (1 or 2).
  bool Prefixed(int len_bytes, Reader& out) {
    size_t n = 0;
    if (len_bytes == 1) {
      uint8_t v;
      if (!U8(v)) return false;
      n = v;
    } else {
      uint16_t v;
      if (!U16(v)) return false;
      n = v;
    }
    std::string_view body;
    if (!Bytes(n, body)) return false;
    out = Reader(body);
    return true;
  }

 private:
  std::string_view b_;
};

// A list of 16-bit code points: an even, non-empty length.
bool U16List(Reader r, std::vector<uint16_t>& out) {
  if (r.empty() || r.size() % 2 != 0) return false;
  out.reserve(out.size() + r.size() / 2);
  uint16_t v;
  while (r.U16(v)) out.push_back(v);
  return true;
}

std::optional<std::string> ParseExtension(uint16_t type, Reader r, ClientHello& h) {
  switch (type) {
    case kExtServerName: {
      Reader list;
      if (!r.Prefixed(2, list) || !r.empty() || list.empty()) return "bad server_name extension";
      while (!list.empty()) {
        uint8_t name_type;
        Reader name;
        if (!list.U8(name_type) || !list.Prefixed(2, name)) return "bad server_name extension";
        if (name_type != 0) continue;  // only host_name is defined
        std::string_view host;
        name.Bytes(name.size(), host);
        if (host.empty() || host.find('\0') != std::string_view::npos) return "bad server name";
        if (!h.server_name.empty()) return "more than one server name";
        h.server_name = std::string(host);
      }
      return std::nullopt;
    }
    case kExtALPN: {
      Reader list;
      if (!r.Prefixed(2, list) || !r.empty() || list.empty()) return "bad ALPN extension";
      while (!list.empty()) {
        Reader name;
        if (!list.Prefixed(1, name) || name.empty()) return "bad ALPN protocol name";
        std::string_view proto;
        name.Bytes(name.size(), proto);
        h.alpn.emplace_back(proto);
      }
      return std::nullopt;
    }
    case kExtSupportedGroups: {
      Reader list;
      if (!r.Prefixed(2, list) || !r.empty() || !U16List(list, h.supported_groups)) {
        return "bad supported_groups extension";
      }
      return std::nullopt;
    }
    case kExtSignatureAlgorithms: {
      Reader list;
      if (!r.Prefixed(2, list) || !r.empty() || !U16List(list, h.signature_schemes)) {
        return "bad signature_algorithms extension";
      }
      return std::nullopt;
    }
    case kExtSupportedVersions: {
      Reader list;
      if (!r.Prefixed(1, list) || !r.empty() || !U16List(list, h.supported_versions)) {
        return "bad supported_versions extension";
      }
      return std::nullopt;
    }
    case kExtKeyShare: {
      Reader list;
      if (!r.Prefixed(2, list) || !r.empty()) return "bad key_share extension";
      while (!list.empty()) {
        uint16_t group;
        Reader key;
        if (!list.U16(group) || !list.Prefixed(2, key) || key.empty()) return "bad key_share entry";
        h.key_share_groups.push_back(group);
      }
      return std::nullopt;
    }
    default:
      return std::nullopt;
  }
}

// The body of the ClientHello handshake message.
std::optional<std::string> ParseBody(std::string_view body, ClientHello& h) {
  Reader r(body);
  std::string_view random;
  Reader session, suites, compression;
  if (!r.U16(h.legacy_version) || !r.Bytes(32, random) || !r.Prefixed(1, session) || session.size() > 32) {
    return "truncated ClientHello";
  }
  if (!r.Prefixed(2, suites) || !U16List(suites, h.cipher_suites)) return "bad cipher suite list";
  if (!r.Prefixed(1, compression) || compression.empty()) return "bad compression method list";
  // Clients of old may end here, without extensions.
  if (r.empty()) return std::nullopt;
  Reader exts;
  if (!r.Prefixed(2, exts) || !r.empty()) return "bad extension list";
  // Each extension takes at least its type and length.
  h.extensions.reserve(exts.size() / 4);
  while (!exts.empty()) {
    uint16_t type;
    Reader data;
    if (!exts.U16(type) || !exts.Prefixed(2, data)) return "bad extension list";
    if (std::find(h.extensions.begin(), h.extensions.end(), type) != h.extensions.end()) {
      return fmt::format("duplicate extension {}", type);
    }
    h.extensions.push_back(type);
    if (auto err = ParseExtension(type, data, h)) return err;
  }
  return std::nullopt;
}

HelloResult Outcome(HelloStatus s, std::string error = {}) {
  HelloResult r;
  r.status = s;
  r.error = std::move(error);
  return r;
}

}  // namespace

HelloResult ParseClientHello(std::string_view data, size_t max_size) {
  // The first bytes tell TLS from anything else: a handshake record of a
  // 3.x version.
  if (!data.empty() && static_cast<uint8_t>(data[0]) != kRecordHandshake) {
    return Outcome(HelloStatus::kNotTLS, "not a TLS handshake record");
  }
  if (data.size() >= 2 && data[1] != 3) return Outcome(HelloStatus::kNotTLS, "not a TLS record version");

  // Gather the handshake message from as many records as it takes: in one
  // record, as it mostly comes, it is read where it is; from several, from
  // a copy that joins them.
  std::string joined;
  std::string_view message;
  size_t records = 0;
  size_t pos = 0;
  std::optional<size_t> want;  // the message's size, header included, once known
  // Reads the message header as soon as its bytes are in, complete record or
  // not, so that a message too large is refused before it is waited for.
  auto read_header = [&](std::string_view partial) -> std::optional<HelloResult> {
    if (want || message.size() + partial.size() < kHandshakeHeader) return std::nullopt;
    uint8_t m[kHandshakeHeader];
    for (size_t i = 0; i < kHandshakeHeader; ++i) {
      m[i] = static_cast<uint8_t>(i < message.size() ? message[i] : partial[i - message.size()]);
    }
    if (m[0] != kHandshakeClientHello) {
      return Outcome(HelloStatus::kMalformed, fmt::format("handshake message {} instead of ClientHello", m[0]));
    }
    const size_t body = static_cast<size_t>(m[1]) << 16 | static_cast<size_t>(m[2]) << 8 | m[3];
    if (body > max_size) {
      return Outcome(HelloStatus::kMalformed, fmt::format("ClientHello of {} bytes is larger than {}", body, max_size));
    }
    want = kHandshakeHeader + body;
    return std::nullopt;
  };
  while (!want || message.size() < *want) {
    if (data.size() - pos < kRecordHeader) return Outcome(HelloStatus::kNeedMore);
    const auto* p = reinterpret_cast<const uint8_t*>(data.data() + pos);
    if (p[0] != kRecordHandshake) {
      return Outcome(HelloStatus::kMalformed, fmt::format("record of type {} inside the ClientHello", p[0]));
    }
    if (p[1] != 3) return Outcome(HelloStatus::kMalformed, "bad record version");
    const size_t len = static_cast<size_t>(p[3]) << 8 | p[4];
    if (len == 0 || len > kMaxRecord) return Outcome(HelloStatus::kMalformed, fmt::format("bad record length {}", len));
    const std::string_view fragment = data.substr(pos + kRecordHeader, len);
    if (auto refused = read_header(fragment)) return *refused;
    if (fragment.size() < len) return Outcome(HelloStatus::kNeedMore);
    if (records++ == 0) {
      message = fragment;
    } else {
      if (joined.empty()) joined.assign(message);
      joined.append(fragment);
      message = joined;
    }
    pos += kRecordHeader + len;
  }
  // The client sends nothing else before the server answers.
  if (message.size() != *want) return Outcome(HelloStatus::kMalformed, "data after the ClientHello");

  HelloResult r;
  if (auto err = ParseBody(message.substr(kHandshakeHeader), r.hello)) {
    return Outcome(HelloStatus::kMalformed, std::move(*err));
  }
  r.status = HelloStatus::kComplete;
  r.size = pos;
  return r;
}

}  // namespace orvak::net
