// The platform's sockets, below the listener pool: owned descriptors,
// kernel socket addresses, network operation errors, listen settings with
// keep-alive, and opening listening and packet sockets by network name.
// No Asio here: these are plain descriptors that any event loop can adopt.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/base/error.h"

namespace orvak::internal::sockets {

// A descriptor closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) Reset(std::exchange(o.fd_, -1));
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  // Gives up ownership.
  int Release() { return std::exchange(fd_, -1); }
  void Reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A socket address as the kernel holds it, with the socket type that names
// its network ("tcp", "udp", "unix", "unixgram", "unixpacket", "ip").
class SockAddr {
 public:
  SockAddr() = default;
  SockAddr(const sockaddr* sa, socklen_t len, int socktype);

  // The local or peer address of a socket; empty on failure.
  static SockAddr Local(int fd);
  static SockAddr Peer(int fd);

  bool empty() const { return len_ == 0; }
  int family() const { return storage_.ss_family; }
  int socktype() const { return socktype_; }
  const sockaddr* data() const { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t size() const { return len_; }
  // 0 for addresses without a port.
  uint16_t Port() const;

  std::string Network() const;
  // 127.0.0.1:80, [::1]:80, [fe80::1%eth0]:80, /run/app.sock, @abstract;
  // an IP address alone for raw IP sockets.
  std::string String() const;

 private:
  sockaddr_storage storage_{};
  socklen_t len_ = 0;
  int socktype_ = 0;
};

// The failed network operation a platform error comes from. It prints as
// "<op> <net> <addr>: <cause>", for example
// "listen tcp 127.0.0.1:80: bind: address already in use".
struct OpError : ErrorDetail {
  std::string op;
  std::string net;
  std::string addr;
  bool timeout = false;
  // A condition that may clear by itself (too many open files, a deadline).
  bool temporary = false;
};

// A deadline that passed: "i/o timeout".
inline constexpr ErrorKind kTimeout{"i/o timeout"};
// An operation on a socket closed for real.
inline constexpr ErrorKind kClosed{"use of closed network connection"};

Error NewOpError(std::string op, std::string net, std::string addr, Error cause, bool timeout = false,
                 bool temporary = false);
// "<call>: <strerror>" for a failed system call.
Error SyscallError(std::string_view call, int err);
bool IsTimeout(const Error& err);
bool IsTemporary(const Error& err);
// The errno of the system call an error comes from, or 0.
int ErrnoOf(const Error& err);

// TCP keep-alive probes for accepted connections. Zero durations and count
// take the defaults (15 s idle, 15 s interval, 9 probes); negative ones leave
// the system's setting alone.
struct KeepAliveConfig {
  bool enable = false;
  std::chrono::nanoseconds idle{0};
  std::chrono::nanoseconds interval{0};
  int count = 0;
};

// How a socket is opened and how its accepted connections are set up.
struct ListenConfig {
  // Runs on the raw socket before it is bound (network, address, fd); an
  // error stops the listen.
  std::function<Error(std::string_view network, std::string_view address, int fd)> control;
  // Keep-alive period of accepted TCP connections when keep_alive_config is
  // not enabled: zero takes the default, negative disables keep-alive.
  std::chrono::nanoseconds keep_alive{0};
  KeepAliveConfig keep_alive_config;
};

// Whether connections of this socket take keep-alive settings (TCP).
bool CanSetKeepAliveConfig(const SockAddr& local);
Error SetKeepAliveConfig(int fd, const KeepAliveConfig& config);
// What a listener opened with `config` does to each accepted TCP connection.
Error ApplyListenKeepAlive(int fd, const ListenConfig& config);

// A non-blocking listening socket for tcp, tcp4, tcp6, unix or unixpacket on
// `address` (host:port, or a socket path; "@name" is an abstract socket).
Result<UniqueFd> ListenStream(const ListenConfig& config, std::string_view network, std::string_view address);
// A non-blocking bound datagram socket for udp, udp4, udp6, unixgram, or a
// raw IP network ("ip4:icmp", "ip6:58"; the address is a host, a port is
// ignored).
Result<UniqueFd> ListenPacket(const ListenConfig& config, std::string_view network, std::string_view address);

// A non-blocking duplicate of an inherited descriptor `fd` after checking
// that it is a listening stream socket (FileListener) or a datagram socket
// (FilePacketConn). `name` labels errors.
Result<UniqueFd> FileListener(int fd, std::string_view name);
Result<UniqueFd> FilePacketConn(int fd, std::string_view name);

// The socket type of a descriptor (SOCK_STREAM, ...), or 0.
int SocketType(int fd);

}  // namespace orvak::internal::sockets
