#include "platform/http/sockaddr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <cstring>

#include "platform/http/url.h"

namespace orvak::http {

std::string SockaddrString(const sockaddr* sa, socklen_t len) {
  char ip[INET6_ADDRSTRLEN] = {};
  switch (sa->sa_family) {
    case AF_INET: {
      auto* in = reinterpret_cast<const sockaddr_in*>(sa);
      ::inet_ntop(AF_INET, &in->sin_addr, ip, sizeof ip);
      return JoinHostPort(ip, std::to_string(ntohs(in->sin_port)));
    }
    case AF_INET6: {
      auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
      if (IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
        // Dual-stack sockets report IPv4 peers in mapped form; show them plainly.
        ::inet_ntop(AF_INET, &in6->sin6_addr.s6_addr[12], ip, sizeof ip);
        return JoinHostPort(ip, std::to_string(ntohs(in6->sin6_port)));
      }
      ::inet_ntop(AF_INET6, &in6->sin6_addr, ip, sizeof ip);
      return JoinHostPort(ip, std::to_string(ntohs(in6->sin6_port)));
    }
    case AF_UNIX: {
      auto* un = reinterpret_cast<const sockaddr_un*>(sa);
      size_t max = len > offsetof(sockaddr_un, sun_path) ? len - offsetof(sockaddr_un, sun_path) : 0;
      size_t n = strnlen(un->sun_path, std::min(max, sizeof un->sun_path));
      if (n == 0) return "@";
      return std::string(un->sun_path, n);
    }
    default:
      return "";
  }
}

uint16_t SockaddrPort(const sockaddr* sa) {
  switch (sa->sa_family) {
    case AF_INET:
      return ntohs(reinterpret_cast<const sockaddr_in*>(sa)->sin_port);
    case AF_INET6:
      return ntohs(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_port);
    default:
      return 0;
  }
}

}  // namespace orvak::http
