// Message bodies as asynchronous byte streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string>

#include "platform/base/error.h"
#include "platform/http/errors.h"
#include "platform/http/task.h"

namespace orvak::http {

class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes: at least one, or kEOF once the body ended
  // (and every later call), or another error.
  virtual Task<Result<size_t>> Read(std::span<char> buf) = 0;
  // Tells the producer that no more is wanted; later reads fail.
  virtual Error Close() { return {}; }
};

// The shared empty body.
const std::shared_ptr<Body>& NoBody();
// A body over bytes held in memory.
std::shared_ptr<Body> StringBody(std::string data);

// At most `limit` bytes of `inner`: the read that would go past them fails
// with kBodyTooLarge, and so does every read after it. `exceeded` runs once,
// when that first happens (the server then closes the connection rather
// than read what is left). Close passes through.
std::shared_ptr<Body> MaxBytesBody(std::shared_ptr<Body> inner, int64_t limit, std::function<void()> exceeded = {});

// Reads the body to its end; kBodyTooLarge once more than `limit` bytes came.
Task<Result<std::string>> ReadAll(Body& body, size_t limit = std::numeric_limits<size_t>::max());

// Reads the body into `out` until its end (no error), until `out` holds
// `limit` bytes (kBodyTooLarge: the body may hold more), or until a read
// fails (that error); `out` keeps every byte read. For callers that cannot
// await: on an I/O worker the worker's loop runs, serving its other
// connections too, until the read ends; elsewhere a loop of its own runs it,
// which serves only bodies of no worker's connection (bodies in memory).
// Such reads on one thread end last-in first-out, so a slow body holds up
// those that began before it; past kMaxNestedReads at once on one thread
// the read fails at once with kBusy; when the loop is stopped under it,
// with kServerClosed.
inline constexpr int kMaxNestedReads = 16;
Error ReadNow(std::shared_ptr<Body> body, std::string& out, size_t limit);

}  // namespace orvak::http
