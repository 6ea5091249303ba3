// Asking DNS servers: one exchange with one server over UDP or TCP, a query
// tried against several servers in turn, and typed lookups. Transport is
// c-ares, driven from the caller's Asio event loop, so nothing here blocks an
// I/O worker; the Context overloads run the same code on a private loop for
// blocking callers (the certificate manager) and stop when the context ends.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/async/context.h"
#include "platform/async/task.h"
#include "platform/base/error.h"
#include "platform/dns/message.h"

namespace orvak::dns {

// The server did not answer in time; the error's text holds "timeout".
inline constexpr ErrorKind kTimeout{"dns timeout"};
// The exchange was cancelled by its caller.
inline constexpr ErrorKind kCanceled{"dns canceled"};
// A lookup's name does not exist (NXDOMAIN) or has no records of the type.
inline constexpr ErrorKind kNotFound{"dns not found"};

inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};

struct ExchangeOptions {
  bool tcp = false;
  std::chrono::milliseconds timeout = kDefaultTimeout;
};

// Sends `query` to `server` (a host and port: "192.0.2.1:53",
// "[2001:db8::1]:53", "ns1.example.com.:53", a name looked up the system's
// way first) and returns its response, whatever its response
// code; a truncated UDP response is returned as it came. The message ID is
// chosen afresh. A terminal cancellation of the awaiting coroutine ends it
// with kCanceled.
async::Task<Result<Message>> Exchange(Message query, std::string server, ExchangeOptions opts = {});
Result<Message> Exchange(const async::Context& ctx, const Message& query, const std::string& server,
                         ExchangeOptions opts = {});

// The outcome of a query tried against several servers.
struct QueryResult {
  std::optional<Message> response;  // the last response received
  Error error;                      // the last exchange's error
  std::string server;               // the server that gave them
};

struct QueryOptions {
  std::chrono::milliseconds timeout = kDefaultTimeout;  // per exchange
  uint16_t udp_payload = 1232;                           // EDNS0; 0 sends no OPT record
  bool tcp = false;                                      // TCP only, never UDP first
};

// Asks each server in order, over UDP and again over TCP when the answer
// was truncated or the UDP exchange timed out, stopping at the first that
// answered with at least one answer record; otherwise the result is that of
// the last server asked.
async::Task<QueryResult> Query(std::string name, uint16_t type, std::vector<std::string> servers,
                               QueryOptions opts = {});
QueryResult Query(const async::Context& ctx, const std::string& name, uint16_t type,
                  const std::vector<std::string>& servers, QueryOptions opts = {});

// The name servers of the system resolver configuration, each "host:port";
// empty when it names none or cannot be read.
std::vector<std::string> SystemServers();

// `server` with port 53 added when it has none ("::1" gives "[::1]:53").
std::string WithDefaultPort(const std::string& server);

struct SRVTarget {
  std::string target;
  uint16_t port = 0;
  uint16_t priority = 0;
  uint16_t weight = 0;
};

// Typed lookups against fixed servers or, with none, the system's. Each
// follows the answer's CNAME to the records of the name's type. A name that
// does not exist or has no such records gives kNotFound; any other response
// code than NOERROR is an error naming it.
class Resolver {
 public:
  explicit Resolver(std::vector<std::string> servers = {}, QueryOptions opts = {});

  const std::vector<std::string>& servers() const { return servers_; }

  // The whole response for `name` and `type`, or the error of the last
  // server asked.
  async::Task<Result<Message>> Lookup(std::string name, uint16_t type) const;

  // Each TXT record's strings joined.
  async::Task<Result<std::vector<std::string>>> LookupTXT(std::string name) const;
  // The SOA record of the answer, with its owner name in `name`.
  async::Task<Result<ResourceRecord>> LookupSOA(std::string name) const;
  // The NS targets, in answer order.
  async::Task<Result<std::vector<std::string>>> LookupNS(std::string name) const;
  // The CNAME target of `name`.
  async::Task<Result<std::string>> LookupCNAME(std::string name) const;
  // IPv4 then IPv6 addresses.
  async::Task<Result<std::vector<std::string>>> LookupIP(std::string name) const;
  // The same for the families asked for only.
  async::Task<Result<std::vector<std::string>>> LookupIP(std::string name, bool ipv4, bool ipv6) const;
  // SRV targets of `name` ("_http._tcp.example.com."), ordered by priority,
  // then by weight, heavier first.
  async::Task<Result<std::vector<SRVTarget>>> LookupSRV(std::string name) const;

 private:
  std::vector<std::string> servers_;
  QueryOptions opts_;
};

}  // namespace orvak::dns
