// A small blocking HTTP/1.1 client for the command line (talking to the admin
// endpoint over TCP or a Unix socket). Each Do runs on an io_context of its
// own and uses one connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "platform/base/error.h"
#include "platform/http/header.h"

namespace orvak::http {

struct ClientOptions {
  // "tcp" dials the URL's host (or `address` when set); "unix" dials the
  // socket at `address` and uses the URL for the request line and Host.
  std::string network = "tcp";
  std::string address;
  // Bounds the whole exchange, connecting included; zero means no limit.
  std::chrono::milliseconds timeout{30000};
  // Largest response body accepted.
  uint64_t max_body_bytes = 64 << 20;
};

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // "http://host:port/path?query"
  Header header;
  std::string body;
};

struct Response {
  int status_code = 0;
  std::string status;  // "200 OK"
  std::string proto;   // "HTTP/1.1"
  Header header;
  Header trailer;
  std::string body;
  int64_t content_length = -1;  // as declared, -1 when not
};

class Client {
 public:
  explicit Client(ClientOptions opts = {}) : opts_(std::move(opts)) {}
  // Sends the request and reads the whole response. A response with any
  // status is a success; failures are transport and protocol errors.
  Result<Response> Do(const ClientRequest& req) const;

 private:
  ClientOptions opts_;
};

}  // namespace orvak::http
