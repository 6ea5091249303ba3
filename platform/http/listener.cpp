#include "platform/http/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "platform/net/addr.h"

namespace orvak::http {

namespace {

Error SysError(std::string_view op, std::string_view addr, int err) {
  return Errorf("{} {}: {}", op, addr, std::strerror(err));
}

}  // namespace

Result<std::shared_ptr<Listener>> Listener::Listen(std::string_view network, std::string_view address,
                                                   int backlog) {
  std::shared_ptr<Listener> l(new Listener());
  if (network == "unix") {
    sockaddr_un sun{};
    if (address.empty() || address.size() >= sizeof(sun.sun_path)) {
      return Fail(Errorf("listen unix {}: invalid socket path", address));
    }
    sun.sun_family = AF_UNIX;
    std::memcpy(sun.sun_path, address.data(), address.size());
    std::string path(address);
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
      // A socket file nobody answers on is left from an earlier run and would
      // make bind fail; one that answers belongs to a live server.
      int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      bool live = probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) == 0;
      if (probe >= 0) ::close(probe);
      if (live) return Fail(SysError("listen unix", address, EADDRINUSE));
      ::unlink(path.c_str());
    }
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return Fail(SysError("listen unix", address, errno));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 || ::listen(fd, backlog) != 0) {
      int err = errno;
      ::close(fd);
      return Fail(SysError("listen unix", address, err));
    }
    l->fd_ = fd;
    l->network_ = "unix";
    l->addr_ = path;
    l->unlink_path_ = path;
    return l;
  }
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail(Errorf("listen {} {}: unknown network", network, address));
  }
  auto hp = net::SplitHostPort(address);
  if (!hp) return Fail(Errorf("listen {} {}: {}", network, address, hp.error()));
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  hints.ai_family = network == "tcp4" ? AF_INET : network == "tcp6" ? AF_INET6 : AF_UNSPEC;
  std::string port = hp->port.empty() ? "0" : hp->port;
  // The resolver takes any number and keeps its low 16 bits.
  {
    unsigned long n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (ec != std::errc() || end != port.data() + port.size() || n > 65535) {
      return Fail(Errorf("listen {} {}: invalid port", network, address));
    }
  }
  addrinfo* res = nullptr;
  const char* host = hp->host.empty() ? nullptr : hp->host.c_str();
  if (int rc = ::getaddrinfo(host, port.c_str(), &hints, &res); rc != 0) {
    return Fail(Errorf("listen {} {}: {}", network, address, ::gai_strerror(rc)));
  }
  // Without a host, prefer the IPv6 wildcard, which takes IPv4 too.
  addrinfo* pick = res;
  if (!host) {
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET6) {
        pick = ai;
        break;
      }
    }
  }
  int fd = ::socket(pick->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    int err = errno;
    ::freeaddrinfo(res);
    return Fail(SysError("listen " + std::string(network), address, err));
  }
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (pick->ai_family == AF_INET6) {
    int v6only = network == "tcp6" ? 1 : 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
  }
  if (::bind(fd, pick->ai_addr, pick->ai_addrlen) != 0 || ::listen(fd, backlog) != 0) {
    int err = errno;
    ::close(fd);
    ::freeaddrinfo(res);
    return Fail(SysError("listen " + std::string(network), address, err));
  }
  ::freeaddrinfo(res);
  l->fd_ = fd;
  l->network_ = "tcp";
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  l->addr_ = net::SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
  l->port_ = net::SockaddrPort(reinterpret_cast<sockaddr*>(&ss));
  return l;
}

Result<std::shared_ptr<Listener>> Listener::FromFd(int fd, std::string network) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return Fail(Errorf("listener fd {}: {}", fd, std::strerror(errno)));
  }
  std::shared_ptr<Listener> l(new Listener());
  l->fd_ = fd;
  l->network_ = ss.ss_family == AF_UNIX ? "unix" : "tcp";
  if (!network.empty() && network.starts_with("unix") != (l->network_ == "unix")) {
    l->fd_ = -1;
    return Fail(Errorf("listener fd {}: socket is not of network {}", fd, network));
  }
  l->addr_ = net::SockaddrString(reinterpret_cast<sockaddr*>(&ss), len);
  l->port_ = net::SockaddrPort(reinterpret_cast<sockaddr*>(&ss));
  return l;
}

Listener::~Listener() {
  if (fd_ >= 0) ::close(fd_);
  if (!unlink_path_.empty()) ::unlink(unlink_path_.c_str());
}

}  // namespace orvak::http
