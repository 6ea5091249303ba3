// Error kinds shared by the HTTP engines and their users.
#pragma once

#include "platform/base/error.h"
#include "platform/net/errors.h"

namespace orvak::http {

// The connection kinds, under the names this layer has always used.
using net::kConnClosed;
using net::kEOF;
using net::kNotSupported;
using net::kTimeout;
using net::kUnexpectedEOF;

// Serve after Shutdown or Close, and the end of an accept loop they stopped.
inline constexpr ErrorKind kServerClosed{"server closed"};
// A graceful shutdown whose deadline passed before every connection ended.
inline constexpr ErrorKind kShutdownTimeout{"shutdown deadline exceeded"};
// Use of a response writer after its connection was taken over.
inline constexpr ErrorKind kHijacked{"connection has been hijacked"};
// A body written for HEAD, 1xx, 204 or 304.
inline constexpr ErrorKind kBodyNotAllowed{"request method or response status code does not allow body"};
// More body written than the declared Content-Length.
inline constexpr ErrorKind kContentLength{"wrote more than the declared Content-Length"};
// A handler that returns an error of this kind ends the response abruptly:
// the connection closes without completing it.
inline constexpr ErrorKind kAbortHandler{"abort handler"};
// A read of a request body after the request ended or the body was closed.
inline constexpr ErrorKind kBodyClosed{"read on closed body"};
// A body longer than the reader's limit.
inline constexpr ErrorKind kBodyTooLarge{"body too large"};
// A body read that could not wait: too many wait on the thread already.
inline constexpr ErrorKind kBusy{"too many body reads waiting on this thread"};

}  // namespace orvak::http
