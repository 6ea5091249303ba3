// The start-up log buffer of `run`: until the first configuration is
// loaded, entries are held back, so that a failed start-up can still show
// them on the log that was in place before, and a successful one hands them
// to the configured logs.
#pragma once

#include <memory>

#include "core/logging.h"

namespace orvak::internal::logbuffer {
class LogBufferCore;
}

namespace orvak::orvakcmd {

class StartupLogBuffer {
 public:
  // Starts buffering: the buffering logger becomes the default logger.
  StartupLogBuffer();

  // The logger that start-up steps write through.
  const Logger& logger() const { return logger_; }

  // Writes every buffered entry to the logger that was the default before.
  void Flush();

 private:
  Logger logger_;
  Logger previous_;
  std::shared_ptr<internal::logbuffer::LogBufferCore> buffer_;
};

}  // namespace orvak::orvakcmd
