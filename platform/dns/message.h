// DNS messages: the header, question and record sections in a form callers
// can read, the wire codec, and a dig-like text rendering for logs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"

namespace orvak::dns {

// Record types this layer decodes; others keep their raw data.
enum Type : uint16_t {
  kA = 1,
  kNS = 2,
  kCNAME = 5,
  kSOA = 6,
  kPTR = 12,
  kMX = 15,
  kTXT = 16,
  kAAAA = 28,
  kSRV = 33,
  kOPT = 41,
};

enum Rcode : int {
  kNoError = 0,
  kFormErr = 1,
  kServFail = 2,
  kNXDomain = 3,
  kNotImp = 4,
  kRefused = 5,
};

inline constexpr uint16_t kClassIN = 1;

// "TXT", or "TYPE65" for types without a mnemonic.
std::string TypeString(uint16_t type);
// The type for a mnemonic ("txt" too), or none.
std::optional<uint16_t> ParseType(std::string_view mnemonic);
// "NOERROR", "NXDOMAIN", ...; "RCODE12" without a mnemonic.
std::string RcodeString(int rcode);

struct SOAData {
  std::string mname;  // primary name server
  std::string rname;
  uint32_t serial = 0;
  uint32_t refresh = 0;
  uint32_t retry = 0;
  uint32_t expire = 0;
  uint32_t minimum = 0;
};

struct SRVData {
  uint16_t priority = 0;
  uint16_t weight = 0;
  uint16_t port = 0;
  std::string target;
};

struct Question {
  std::string name;  // fully qualified, with its trailing dot
  uint16_t type = 0;
  uint16_t klass = kClassIN;
};

// One resource record. Names are fully qualified with a trailing dot and in
// the letter case the server sent. The decoded fields are filled for their
// types; `rdata` always holds the raw data (names uncompressed).
struct ResourceRecord {
  std::string name;
  uint16_t type = 0;
  uint16_t klass = kClassIN;  // for OPT: the UDP payload size
  uint32_t ttl = 0;
  std::string rdata;

  std::string target;            // NS, CNAME, PTR, MX exchange
  std::vector<std::string> txt;  // TXT character strings
  std::string address;           // A, AAAA in text form
  std::optional<SOAData> soa;
  std::optional<SRVData> srv;
  uint16_t preference = 0;  // MX

  // The TXT strings joined without separator.
  std::string JoinedTXT() const;
  // Zone-file presentation of the data ("10 mail.example.com.").
  std::string DataString() const;
  // "name\tttl\tIN\tTYPE\tdata".
  std::string ToString() const;
};

struct Message {
  uint16_t id = 0;
  bool response = false;
  int opcode = 0;
  bool authoritative = false;
  bool truncated = false;
  bool recursion_desired = false;
  bool recursion_available = false;
  int rcode = kNoError;
  std::vector<Question> question;
  std::vector<ResourceRecord> answer;
  std::vector<ResourceRecord> authority;
  std::vector<ResourceRecord> additional;

  // Header, flags and every section as text, for debug logs.
  std::string ToString() const;
};

// A query for one name with a random ID: recursion desired, class IN, and an EDNS0 OPT record
// advertising `udp_payload` bytes (none when 0), DNSSEC flag off.
Message NewQuery(std::string_view name, uint16_t type, uint16_t udp_payload = 1232);

// The wire form; names are written uncompressed. Records whose decoded
// fields are set are encoded from them, others from `rdata`.
Result<std::string> Pack(const Message& m);
// Reads a whole message; fails on anything short or malformed.
Result<Message> Unpack(std::string_view wire);

// `name` with a trailing dot added when it has none.
std::string Fqdn(std::string_view name);

}  // namespace orvak::dns
