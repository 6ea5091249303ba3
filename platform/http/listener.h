// A listening stream socket. Whoever creates it owns it (the core's listener
// pool shares one between the servers of an old and a new configuration); a
// server serving it accepts on a duplicate of the descriptor, so stopping that
// server leaves the socket open for the others.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak::http {

class Listener {
 public:
  // Binds and listens. Networks: "tcp", "tcp4", "tcp6" with "host:port" (an
  // empty host is every interface, port 0 picks a free port) and "unix" with
  // a socket path (an existing socket file there is replaced).
  static Result<std::shared_ptr<Listener>> Listen(std::string_view network, std::string_view address,
                                                  int backlog = 4096);
  // Adopts a descriptor that is already bound and listening.
  static Result<std::shared_ptr<Listener>> FromFd(int fd, std::string network);

  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  int Fd() const { return fd_; }
  // "tcp" or "unix".
  const std::string& Network() const { return network_; }
  // The bound address: "127.0.0.1:8080", "[::1]:8080", or the socket path.
  const std::string& Addr() const { return addr_; }
  // The bound port of a TCP listener, 0 for Unix sockets.
  uint16_t Port() const { return port_; }

 private:
  Listener() = default;
  int fd_ = -1;
  std::string network_;
  std::string addr_;
  std::string unlink_path_;  // the socket file this listener created
  uint16_t port_ = 0;
};

}  // namespace orvak::http
