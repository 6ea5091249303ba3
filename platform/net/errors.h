// Error kinds of connections, shared by every layer that reads or writes one.
#pragma once

#include "platform/base/error.h"

namespace orvak::net {

// End of a body or stream; not a failure.
inline constexpr ErrorKind kEOF{"EOF"};
// The peer went away in the middle of a message.
inline constexpr ErrorKind kUnexpectedEOF{"unexpected EOF"};
// An optional capability the writer or connection does not offer.
inline constexpr ErrorKind kNotSupported{"feature not supported"};
// A read or write deadline passed.
inline constexpr ErrorKind kTimeout{"i/o timeout"};
// A connection that failed or was closed under an operation.
inline constexpr ErrorKind kConnClosed{"use of closed connection"};

}  // namespace orvak::net
