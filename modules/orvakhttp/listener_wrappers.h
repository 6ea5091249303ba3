// The listener wrappers of this package: the placeholder that marks where
// TLS applies (`tls`), and `http_redirect`, which answers plain HTTP that
// reaches a TLS port with a redirect to HTTPS.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvakhttp/app.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/net/conn.h"

namespace orvak::modules::orvakhttp {

// Module `orvak.listeners.tls`: no configuration; the server only looks for
// where it stands in the list.
class tlsPlaceholderWrapper final : public Module, public TLSPlaceholder, public orvakconfig::orvakfile::Unmarshaler {
 public:
  ModuleInfo OrvakModule() const override;
  // Takes no arguments and no block; reads nothing.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Module `orvak.listeners.http_redirect`.
class HTTPRedirectListenerWrapper final : public Module,
                                          public JSONModule<HTTPRedirectListenerWrapper>,
                                          public ListenerWrapper,
                                          public orvakconfig::orvakfile::Unmarshaler {
 public:
  // The most bytes read to parse a plain-HTTP request; 0 means 1 MiB.
  int64_t max_header_bytes = 0;
  static const json::Record<HTTPRedirectListenerWrapper>& JsonFields();

  ModuleInfo OrvakModule() const override;
  // Returns an httpRedirectConn at once: the look at the first bytes happens
  // at the connection's first read, under the reader's own deadlines.
  Task<Result<std::unique_ptr<net::Conn>>> WrapConn(std::unique_ptr<net::Conn> conn) override;
  // Takes no arguments and no block; reads nothing.
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

inline constexpr int64_t kDefaultRedirectMaxHeaderBytes = 1 << 20;

// A connection whose first read decides: the first five bytes of a plain
// HTTP request (as opposed to a TLS record) get a 308 to the same host and
// target over HTTPS, and the read fails with the outcome; anything else is
// read on unchanged, the looked-at bytes first.
class httpRedirectConn final : public net::ReplayConn {
 public:
  httpRedirectConn(std::unique_ptr<net::Conn> conn, int64_t limit);

  Task<Result<size_t>> ReadSome(std::span<char> buf) override;

 private:
  // Reads until `buffer_` holds at least n bytes.
  Task<orvak::Error> fill(size_t n);
  // Reads and answers the plain-HTTP request; always ends in an error.
  Task<orvak::Error> redirect();

  bool once = false;
  int64_t limit;
  // Bytes read to decide, replayed once the connection goes on.
  std::string buffer_;
  // Once the connection was redirected (or failed to be), every read fails so.
  orvak::Error failed_;
};

}  // namespace orvak::modules::orvakhttp
