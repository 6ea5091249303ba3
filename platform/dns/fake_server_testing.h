// A DNS server on loopback for tests: UDP and TCP on one port, answering
// from a callback on its own thread, and counting what it was asked.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/dns/message.h"

namespace orvak::dns::testing {

struct AskedQuery {
  std::string name;
  uint16_t type = 0;
  bool tcp = false;
  bool edns = false;
  uint16_t udp_payload = 0;
};

class FakeServer {
 public:
  // Returns the response (its ID and question are filled in), or none to
  // stay silent. `tcp` tells over which transport the query came.
  using Handler = std::function<std::optional<Message>(const Message& query, bool tcp)>;

  // On `ip` ("127.0.0.2" works too on Linux) and `port`, or a free port.
  explicit FakeServer(Handler h, const char* ip = "127.0.0.1", int port = 0) : handler_(std::move(h)), ip_(ip) {
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, ip, &a.sin_addr);
    // Find a port free for both transports.
    for (int i = 0; i < 50; ++i) {
      a.sin_port = htons(static_cast<uint16_t>(port));
      if (bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) continue;
      socklen_t len = sizeof a;
      getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
      if (bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
      close(udp_);
      udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    }
    port_ = ntohs(a.sin_port);
    listen(tcp_, 16);
    pipe(stop_);
    thread_ = std::thread([this] { Loop(); });
  }

  ~FakeServer() {
    char c = 0;
    (void)!write(stop_[1], &c, 1);
    thread_.join();
    close(udp_);
    close(tcp_);
    close(stop_[0]);
    close(stop_[1]);
  }

  std::string Address() const { return ip_ + ":" + std::to_string(port_); }
  int Port() const { return port_; }

  std::vector<AskedQuery> Asked() const {
    std::lock_guard lk(mu_);
    return asked_;
  }
  void Reset() {
    std::lock_guard lk(mu_);
    asked_.clear();
  }

 private:
  std::optional<std::string> Answer(std::string_view wire, bool tcp) {
    auto q = Unpack(wire);
    if (!q || q->question.empty()) return std::nullopt;
    AskedQuery a{q->question[0].name, q->question[0].type, tcp};
    for (const auto& rr : q->additional)
      if (rr.type == kOPT) a.edns = true, a.udp_payload = rr.klass;
    {
      std::lock_guard lk(mu_);
      asked_.push_back(a);
    }
    auto r = handler_(*q, tcp);
    if (!r) return std::nullopt;
    r->id = q->id;
    r->response = true;
    r->recursion_desired = q->recursion_desired;
    if (r->question.empty()) r->question = q->question;
    auto packed = Pack(*r);
    if (!packed) return std::nullopt;
    return *packed;
  }

  void Loop() {
    while (true) {
      pollfd fds[3] = {{stop_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (poll(fds, 3, -1) < 0) continue;
      if (fds[0].revents) return;
      if (fds[1].revents & POLLIN) {
        char buf[65536];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n > 0)
          if (auto out = Answer(std::string_view(buf, static_cast<size_t>(n)), false))
            sendto(udp_, out->data(), out->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (fds[2].revents & POLLIN) {
        int c = accept(tcp_, nullptr, nullptr);
        if (c >= 0) ServeTcp(c);
      }
    }
  }

  static bool ReadFull(int fd, char* p, size_t n) {
    while (n > 0) {
      pollfd pf{fd, POLLIN, 0};
      if (poll(&pf, 1, 2000) <= 0) return false;
      ssize_t r = read(fd, p, n);
      if (r <= 0) return false;
      p += r;
      n -= static_cast<size_t>(r);
    }
    return true;
  }

  void ServeTcp(int c) {
    unsigned char len[2];
    while (ReadFull(c, reinterpret_cast<char*>(len), 2)) {
      std::string q(static_cast<size_t>(len[0] << 8 | len[1]), '\0');
      if (!ReadFull(c, q.data(), q.size())) break;
      auto out = Answer(q, true);
      if (!out) break;
      std::string framed;
      framed.push_back(static_cast<char>(out->size() >> 8));
      framed.push_back(static_cast<char>(out->size() & 0xff));
      framed += *out;
      if (write(c, framed.data(), framed.size()) < 0) break;
    }
    close(c);
  }

  Handler handler_;
  std::string ip_;
  int udp_ = -1, tcp_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<AskedQuery> asked_;
};

// Records for handlers to answer with.
inline ResourceRecord TXTRecord(std::string name, std::vector<std::string> txt, uint32_t ttl = 60) {
  ResourceRecord rr;
  rr.name = Fqdn(name);
  rr.type = kTXT;
  rr.ttl = ttl;
  rr.txt = std::move(txt);
  return rr;
}

inline ResourceRecord NameRecord(uint16_t type, std::string name, std::string target, uint32_t ttl = 60) {
  ResourceRecord rr;
  rr.name = Fqdn(name);
  rr.type = type;
  rr.ttl = ttl;
  rr.target = Fqdn(target);
  return rr;
}

inline ResourceRecord SOARecord(std::string zone, std::string mname, uint32_t refresh = 3600, uint32_t minimum = 60) {
  ResourceRecord rr;
  rr.name = Fqdn(zone);
  rr.type = kSOA;
  rr.ttl = 3600;
  rr.soa = SOAData{Fqdn(mname), "hostmaster." + Fqdn(zone), 1, refresh, 600, 86400, minimum};
  return rr;
}

}  // namespace orvak::dns::testing
