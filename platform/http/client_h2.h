// The HTTP/2 side of the client (internal to this layer; .cpp files only): one nghttp2 client
// session over a connection, carrying any number of requests at once.
#pragma once

#include <memory>

#include "platform/http/asio_internal.h"
#include "platform/http/client.h"
#include "platform/http/url.h"

namespace orvak::http::internal {

class H2ClientSession {
 public:
  virtual ~H2ClientSession() = default;
  // Whether another request may start on it: open, no GOAWAY, a stream free.
  virtual bool Usable() const = 0;
  virtual size_t ActiveStreams() const = 0;
  // Sends the request on a new stream and waits for the response head.
  virtual Task<Result<ClientResponse>> RoundTrip(const ClientRequest& req, const URL& url, Deadline deadline) = 0;
  // Ends the session; streams still open fail.
  virtual void Close() = 0;
};

struct H2ClientOptions {
  std::chrono::milliseconds response_header_timeout{0};
  std::chrono::milliseconds idle_timeout{0};
  size_t max_response_header_bytes = 1 << 20;
  // Bytes read from the connection, and request body bytes taken from
  // their source, at a time; 0 for the defaults.
  size_t read_buffer_size = 0;
  size_t write_buffer_size = 0;
};

// Starts the session on the worker of `ex`: sends the preface and settings
// and reads until the connection ends.
Result<std::shared_ptr<H2ClientSession>> StartH2ClientSession(Executor ex, std::unique_ptr<net::Conn> conn,
                                                              const H2ClientOptions& opts);

}  // namespace orvak::http::internal
