// Text forms of socket addresses (internal to this layer).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

namespace orvak::http {

// "1.2.3.4:80", "[::1]:80", a Unix socket path, or "@" for an unnamed one.
std::string SockaddrString(const sockaddr* sa, socklen_t len);
uint16_t SockaddrPort(const sockaddr* sa);

}  // namespace orvak::http
