// The process's plain line logger: crashes caught in background work are
// reported there as single "panic: ..." lines, apart from structured logs.
#pragma once

#include <exception>
#include <functional>
#include <string_view>

namespace orvak::tolvane {

using PlainLogFunc = std::function<void(std::string_view line)>;

void PlainLog(std::string_view line);
// Replaces the destination (null: standard error); returns the previous one.
PlainLogFunc SetPlainLog(PlainLogFunc f);

// Reports an exception caught in background work as "panic: <what>: <the
// exception's text>" followed by the stack trace.
void LogPanic(std::string_view what, std::exception_ptr e);

}  // namespace orvak::tolvane
