// A request as every engine (HTTP/1.1, HTTP/2, HTTP/3) hands it to handlers.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/http/body.h"
#include "platform/http/conn.h"
#include "platform/http/header.h"
#include "platform/http/url.h"

namespace orvak::http {

// Request-scoped values (the replacer, variables, the server): an immutable
// chain, so that copying a request is cheap and a copy that adds a value
// leaves the original unchanged. Mutable state goes in as a shared_ptr.
class RequestContext {
 public:
  // The nearest value stored under `key`, or null.
  const std::any* Value(std::string_view key) const;
  // The value under `key` when it holds a T, else null.
  template <class T>
  const T* Get(std::string_view key) const {
    const std::any* v = Value(key);
    return v ? std::any_cast<T>(v) : nullptr;
  }
  // A context that has `value` under `key` on top of this one.
  RequestContext With(std::string key, std::any value) const;

 private:
  struct Node {
    std::string key;
    std::any value;
    std::shared_ptr<const Node> parent;
  };
  std::shared_ptr<const Node> head_;
};

struct Request {
  std::string method = "GET";
  URL url;
  std::string proto = "HTTP/1.1";
  int proto_major = 1;
  int proto_minor = 1;
  Header header;
  // Fields sent after a chunked body; filled once the body was read to its end.
  Header trailer;
  // The Host header (or the authority of an absolute-form target); not in header.
  std::string host;
  // Body length: 0 without a body, -1 when unknown (chunked).
  int64_t content_length = 0;
  std::vector<std::string> transfer_encoding;
  // The connection closes after this request (Connection: close, HTTP/1.0).
  bool close = false;
  std::string remote_addr;
  std::string local_addr;
  // The request target exactly as received.
  std::string request_uri;
  std::shared_ptr<const tls::ConnectionState> tls;
  // Never null for requests from a server; NoBody() without a body.
  std::shared_ptr<Body> body = NoBody();
  RequestContext ctx;

  bool ProtoAtLeast(int major, int minor) const {
    return proto_major > major || (proto_major == major && proto_minor >= minor);
  }
  const std::any* Value(std::string_view key) const { return ctx.Value(key); }
  void SetValue(std::string key, std::any value) { ctx = ctx.With(std::move(key), std::move(value)); }
};

// Parses "HTTP/1.1" into its major and minor version.
struct HTTPVersion {
  int major = 0;
  int minor = 0;
};
Result<HTTPVersion> ParseHTTPVersion(std::string_view proto);

}  // namespace orvak::http
