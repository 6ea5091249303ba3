// A scripted ACME server for the client tests: a plain HTTP/1.1 server on
// loopback, one request per connection, answering through a handler the
// test gives. It records every request, and decodes the JWS of POSTs.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bexor/acme/client.h"
#include "platform/async/clock.h"
#include "platform/http/client.h"
#include "bexor/acme/keys_fixture_test.h"
#include "platform/async/clock.h"
#include "platform/async/context.h"
#include "platform/base/base64.h"
#include "platform/base/strings.h"
#include "platform/json/value.h"

namespace orvak::bexor::acme::testing {

struct FakeRequest {
  std::string method;
  std::string path;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;
  // For JWS bodies: the decoded protected header and payload text.
  json::Value protected_header;
  std::string payload;

  std::string Header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
  std::string Kid() const {
    const json::Value* k = protected_header.Find("kid");
    return k ? k->AsString() : "";
  }
  bool HasJWK() const { return protected_header.Find("jwk") != nullptr; }
  std::string Nonce() const {
    const json::Value* n = protected_header.Find("nonce");
    return n ? n->AsString() : "";
  }
};

struct FakeReply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Never answer: hold the connection until the server stops.
  bool hang = false;

  FakeReply& Header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  static FakeReply JSON(std::string body, int status = 200) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.headers.emplace_back("Content-Type", "application/json");
    return r;
  }
  static FakeReply Problem(int status, std::string type, std::string detail = "") {
    FakeReply r;
    r.status = status;
    r.body = fmt::format(R"({{"type":"{}","detail":"{}"}})", type, detail);
    r.headers.emplace_back("Content-Type", "application/problem+json");
    return r;
  }
};

class FakeCA {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  explicit FakeCA(Handler handler) : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 64);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeCA() {
    stop_ = true;
    thread_.join();
    for (auto& t : workers_) t.join();
    ::close(fd_);
  }

  std::string URL(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

  std::vector<FakeRequest> Requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }
  size_t Count(std::string_view method, std::string_view path) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& r : requests_) n += (r.method == method && r.path == path) ? 1 : 0;
    return n;
  }

 private:
  void Serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::lock_guard lock(workers_mu_);
      workers_.emplace_back([this, c] { Handle(c); });
    }
  }

  bool ReadSome(int c, std::string& buf) {
    while (!stop_) {
      pollfd p{c, POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0) return false;
      if (r == 0) continue;
      char tmp[65536];
      ssize_t n = ::read(c, tmp, sizeof tmp);
      if (n <= 0) return false;
      buf.append(tmp, static_cast<size_t>(n));
      return true;
    }
    return false;
  }

  void Handle(int c) {
    std::string buf;
    size_t head_end;
    while ((head_end = buf.find("\r\n\r\n")) == std::string::npos) {
      if (!ReadSome(c, buf)) {
        ::close(c);
        return;
      }
    }
    FakeRequest req;
    std::string_view head(buf.data(), head_end);
    size_t line_end = head.find("\r\n");
    std::string_view line = head.substr(0, line_end);
    size_t sp1 = line.find(' '), sp2 = line.rfind(' ');
    req.method = std::string(line.substr(0, sp1));
    req.path = std::string(line.substr(sp1 + 1, sp2 - sp1 - 1));
    while (line_end != std::string_view::npos) {
      size_t next = head.find("\r\n", line_end + 2);
      std::string_view h = head.substr(line_end + 2, next == std::string_view::npos ? std::string_view::npos
                                                                                    : next - line_end - 2);
      if (auto colon = h.find(':'); colon != std::string_view::npos) {
        req.headers[ToLowerASCII(h.substr(0, colon))] = std::string(TrimSpace(h.substr(colon + 1)));
      }
      line_end = next;
    }
    size_t want = 0;
    if (auto it = req.headers.find("content-length"); it != req.headers.end()) want = std::stoul(it->second);
    while (buf.size() - head_end - 4 < want) {
      if (!ReadSome(c, buf)) {
        ::close(c);
        return;
      }
    }
    req.body = buf.substr(head_end + 4, want);
    if (req.method == "POST") {
      if (auto v = json::Parse(req.body)) {
        if (const json::Value* p = v->Find("protected")) {
          if (auto text = Base64URLDecode(p->AsString())) {
            if (auto h = json::Parse(*text)) {
              req.protected_header = *h;
              req.protected_header.Detach();
            }
          }
        }
        if (const json::Value* p = v->Find("payload")) req.payload = Base64URLDecode(p->AsString()).value_or("?");
      }
    }
    {
      std::lock_guard lock(mu_);
      requests_.push_back(req);
    }
    FakeReply reply = handler_(req);
    if (reply.hang) {
      while (!stop_) ::usleep(20000);
      ::close(c);
      return;
    }
    std::string out = fmt::format("HTTP/1.1 {} Status\r\nConnection: close\r\nContent-Length: {}\r\n", reply.status,
                                  reply.body.size());
    for (const auto& [k, v] : reply.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    if (req.method != "HEAD") out += reply.body;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t n = ::write(c, out.data() + off, out.size() - off);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    ::close(c);
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;
  mutable std::mutex mu_;
  std::vector<FakeRequest> requests_;
};

// A directory, and a queue of scripted replies per path, the last of which
// repeats; every response carries a nonce.
struct ScriptCA {
  std::string directory_extra;
  std::mutex mu;
  std::map<std::string, std::deque<FakeReply>> script;
  FakeCA server{[this](const FakeRequest& r) { return Serve(r); }};

  void Script(const std::string& path, std::vector<FakeReply> replies) {
    std::lock_guard lock(mu);
    script[path] = std::deque<FakeReply>(replies.begin(), replies.end());
  }
  std::vector<FakeRequest> Posts(std::string_view path) {
    std::vector<FakeRequest> out;
    for (auto& r : server.Requests()) {
      if (r.method == "POST" && r.path == path) out.push_back(r);
    }
    return out;
  }

  FakeReply Serve(const FakeRequest& r) {
    if (r.path == "/dir") {
      return FakeReply::JSON(fmt::format(R"({{"newNonce":"{0}/nonce","newAccount":"{0}/acct","newOrder":"{0}/order")"
                                         R"({1}}})",
                                         server.URL(), directory_extra));
    }
    FakeReply reply;
    {
      std::lock_guard lock(mu);
      auto it = script.find(r.path);
      if (r.path == "/nonce") {
        reply = FakeReply();
      } else if (it == script.end() || it->second.empty()) {
        reply = FakeReply::Problem(404, "urn:ietf:params:acme:error:malformed", "unscripted " + r.path);
      } else {
        reply = it->second.front();
        if (it->second.size() > 1) it->second.pop_front();
      }
    }
    reply.Header("Replay-Nonce", "n");
    return reply;
  }
};

// A client of a ScriptCA whose waits are recorded and move a fake clock.
struct ClientFixture {
  ScriptCA ca;
  async::FakeClock clock{std::chrono::system_clock::from_time_t(1'800'000'000)};
  std::vector<std::chrono::nanoseconds> waits;
  Client client;
  Account account;

  ClientFixture() {
    client.Directory = ca.server.URL("/dir");
    client.Clock = &clock;
    client.Sleep = [this](const async::Context&, std::chrono::nanoseconds d) {
      waits.push_back(d);
      clock.Advance(d);
      return Error();
    };
    account.PrivateKey = std::shared_ptr<EVP_PKEY>(NewECKey("P-256").release(), EVP_PKEY_free);
    account.Location = ca.server.URL("/acct/1");
  }
  std::string URL(std::string_view p) const { return ca.server.URL(p); }
};

}  // namespace orvak::bexor::acme::testing
