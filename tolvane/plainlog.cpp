/*
 * Sends single log lines to a replaceable destination, or to standard error when none is set, and
 * turns caught exceptions into such lines. One mutex guards the destination, which is held in
 * process-wide state.
 */
#include "tolvane/plainlog.h"

#include <unistd.h>

#include <cerrno>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "platform/base/stacktrace.h"
#include "tolvane/waitclock.h"

namespace orvak::tolvane {

namespace {

struct PlainLogState {
  std::mutex mu;
  PlainLogFunc f;
};

PlainLogState& State() {
  // Never freed, so threads still running at exit can log.
  static PlainLogState* s = new PlainLogState();
  return *s;
}

void WriteStderr(std::string_view line) {
  std::string out(line);
  if (out.empty() || out.back() != '\n') out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  // write may take only part of the line or be interrupted by a signal, so it is repeated; on
  // another error the rest is dropped.
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

class SystemClock final : public WaitClock {
 public:
  std::chrono::steady_clock::time_point Now() const override { return std::chrono::steady_clock::now(); }
  Error Sleep(const async::Context& ctx, std::chrono::nanoseconds d) override { return async::Sleep(ctx, d); }
};

}  // namespace

WaitClock& SystemWaitClock() {
  static SystemClock* c = new SystemClock();
  return *c;
}

void PlainLog(std::string_view line) {
  PlainLogFunc f;
  {
    // Copied under the lock but called outside it, so a destination may itself call PlainLog or
    // SetPlainLog without deadlock.
    std::lock_guard lock(State().mu);
    f = State().f;
  }
  if (f) {
    f(line);
  } else {
    WriteStderr(line);
  }
}

PlainLogFunc SetPlainLog(PlainLogFunc f) {
  std::lock_guard lock(State().mu);
  PlainLogFunc old = std::move(State().f);
  State().f = std::move(f);
  return old;
}

void LogPanic(std::string_view what, std::exception_ptr e) {
  std::string value = "unknown exception";
  // Rethrowing is the way to reach the text; a null pointer or a foreign type keeps the default.
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    value = ex.what();
  } catch (...) {
  }
  PlainLog(fmt::format("panic: {}: {}\n{}", what, value, StackTrace()));
}

}  // namespace orvak::tolvane
