/*
 * Construction swaps in a buffering logger and keeps the previous one, so that Flush can replay
 * the held entries there.
 */
#include "cmd/startup_log.h"

#include "internal/logbuffer/logbuffer.h"

namespace orvak::orvakcmd {

StartupLogBuffer::StartupLogBuffer() {
  auto [buffering, previous, buffer] = internal::logbuffer::BufferedLog();
  logger_ = std::move(buffering);
  previous_ = std::move(previous);
  buffer_ = std::move(buffer);
}

void StartupLogBuffer::Flush() {
  if (buffer_) buffer_->FlushTo(previous_);
}

}  // namespace orvak::orvakcmd
