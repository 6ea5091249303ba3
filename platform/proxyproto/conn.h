// The PROXY-protocol reader for accepted connections: per the policy for the
// real peer, it reads a header from the connection's first bytes, within a
// time limit, and hands on a connection whose addresses are those the policy
// says, with every byte after the header still to be read.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/task.h"
#include "platform/net/conn.h"
#include "platform/proxyproto/header.h"

namespace orvak::proxyproto {

// What to do with a connection's PROXY header.
enum class Policy {
  kUse,      // read a header when present; its source becomes the peer address
  kIgnore,   // read a header when present, keep the real addresses
  kReject,   // a connection that sends a header is refused
  kRequire,  // a connection without a header is refused; the header is used
  kSkip,     // pass the connection on untouched, without looking for a header
};

// "USE", "IGNORE", "REJECT", "REQUIRE", "SKIP".
std::string_view PolicyName(Policy p);

// Chooses the policy for a connection from its real peer: the network ("tcp",
// "unix") and address of Conn. An error refuses the connection.
using PolicyFunc = std::function<Result<Policy>(std::string_view network, std::string_view remote_addr)>;

inline constexpr std::chrono::seconds kDefaultHeaderTimeout{10};

// A connection refused because it sent a header (kReject).
inline constexpr ErrorKind kHeaderRejected{"PROXY header not allowed"};
// A connection refused because it sent none (kRequire).
inline constexpr ErrorKind kHeaderRequired{"PROXY header required"};

struct Options {
  // The longest wait for the header; a header that has not arrived by then
  // counts as absent. 0 means kDefaultHeaderTimeout, a negative value no limit.
  std::chrono::nanoseconds header_timeout{0};
  // Null: kUse for every peer.
  PolicyFunc policy;
  ParseOptions parse;
};

// The connection the reader hands on, when it read anything.
class HeaderConn final : public net::ReplayConn {
 public:
  // `replay`: bytes read from `inner` that belong to whoever reads next.
  HeaderConn(std::unique_ptr<net::Conn> inner, std::optional<Header> header, bool use_addresses, std::string replay);

  // The header's addresses when the policy used them, else the real ones.
  std::string RemoteAddr() const override;
  std::string LocalAddr() const override;
  // "tcp" or "unix" after the header's family when its addresses are used.
  std::string_view Network() const override;

  // The header read, whether its addresses were used or not.
  const std::optional<Header>& header() const { return header_; }
  // Whether RemoteAddr and LocalAddr come from the header.
  bool UsesHeaderAddresses() const { return use_addresses_; }

 private:
  std::optional<Header> header_;
  bool use_addresses_;
};

// Reads the connection's PROXY header per the policy for its real peer. The
// result is the connection itself (kSkip, or nothing read) or a HeaderConn.
// Fails, closing the connection, when the policy function fails, the policy
// refuses the connection, the header is invalid, or reading fails before a
// header is complete.
http::Task<Result<std::unique_ptr<net::Conn>>> Wrap(std::unique_ptr<net::Conn> conn,
                                                     std::shared_ptr<const Options> options);

// Wrap with fixed options, in the form of ServerOptions::wrap_conn.
std::function<http::Task<Result<std::unique_ptr<net::Conn>>>(std::unique_ptr<net::Conn>)> ConnWrapper(
    Options options);

}  // namespace orvak::proxyproto
