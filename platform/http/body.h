// Message bodies as asynchronous byte streams.
#pragma once

#include <cstddef>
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

// Reads the body to its end; kBodyTooLarge once more than `limit` bytes came.
Task<Result<std::string>> ReadAll(Body& body, size_t limit = std::numeric_limits<size_t>::max());

}  // namespace orvak::http
