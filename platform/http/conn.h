// A byte-stream connection, independent of what carries it (a TCP or Unix
// socket, TLS over one, a wrapper that read a PROXY header). Listener wrappers
// produce these, and Hijack hands one to a handler that takes over the
// connection.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/http/errors.h"
#include "platform/http/task.h"

namespace orvak::tls {
// Defined by the TLS layer; connections without TLS have none.
struct ConnectionState;
}  // namespace orvak::tls

namespace orvak::http {

class Conn {
 public:
  virtual ~Conn() = default;

  // Reads at least one byte, or fails with kEOF at the end of the stream.
  virtual Task<Result<size_t>> ReadSome(std::span<char> buf) = 0;
  // Writes all of `data`.
  virtual Task<Error> Write(std::string_view data) = 0;
  // Ends the sending direction, keeping the connection readable.
  virtual Error CloseWrite() { return Error::Of(kNotSupported); }
  // Closes the connection; pending operations fail.
  virtual void Close() = 0;

  // "host:port" for IP networks, the socket path (or "@") for Unix sockets.
  virtual std::string RemoteAddr() const = 0;
  virtual std::string LocalAddr() const = 0;
  // "tcp" or "unix".
  virtual std::string_view Network() const = 0;

  // Deadlines for reads and writes; a passed deadline fails pending and later
  // operations with kTimeout. The zero Deadline clears it.
  virtual Error SetReadDeadline(Deadline) { return Error::Of(kNotSupported); }
  virtual Error SetWriteDeadline(Deadline) { return Error::Of(kNotSupported); }

  // The socket descriptor underneath, or -1.
  virtual int NativeHandle() const { return -1; }
  // The TLS state of the connection, null without TLS.
  virtual std::shared_ptr<const tls::ConnectionState> TlsState() const { return nullptr; }
};

}  // namespace orvak::http
