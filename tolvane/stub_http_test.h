// A loopback HTTP/1.1 server for tests of clients: scripted answers by
// request target, one connection at a time.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace orvak::tolvane::testing {

// A loopback HTTP/1.1 server that answers each request with what `reply`
// gives for its request target, one connection at a time.
class StubHTTP {
 public:
  struct Reply {
    int status = 200;
    std::string headers;  // extra header lines, each ending in "\r\n"
    std::string body;
    std::chrono::milliseconds delay{0};
  };
  explicit StubHTTP(std::function<Reply(const std::string& target)> reply) : reply_(std::move(reply)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~StubHTTP() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string Base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Targets() const {
    std::lock_guard lock(mu_);
    return targets_;
  }

 private:
  void Serve() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      // A body announced by Content-Length is read too, and dropped.
      if (size_t cl = req.find("Content-Length: "); cl != std::string::npos) {
        const size_t want = req.find("\r\n\r\n") + 4 + std::stoul(req.substr(cl + 16));
        while (req.size() < want) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          req.append(buf, static_cast<size_t>(n));
        }
      }
      const size_t sp1 = req.find(' ');
      const size_t sp2 = req.find(' ', sp1 + 1);
      const std::string target = sp1 == std::string::npos ? "" : req.substr(sp1 + 1, sp2 - sp1 - 1);
      {
        std::lock_guard lock(mu_);
        targets_.push_back(target);
      }
      Reply r = reply_(target);
      std::this_thread::sleep_for(r.delay);
      const std::string out = "HTTP/1.1 " + std::to_string(r.status) + " X\r\n" + r.headers +
                              "Content-Length: " + std::to_string(r.body.size()) + "\r\nConnection: close\r\n\r\n" +
                              r.body;
      (void)::write(c, out.data(), out.size());
      ::close(c);
    }
  }

  std::function<Reply(const std::string&)> reply_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> targets_;
};

}  // namespace orvak::tolvane::testing
