// `orvak fmt`: prints, checks or rewrites an Orvakfile in its canonical layout.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "cmd/commands.h"
#include "cmd/main.h"

namespace orvak::orvakcmd {

// A line diff of two texts split at line feeds: "  " for common lines, "- "
// for lines only in `a`, "+ " for lines only in `b`, one line per entry.
std::string LineDiff(std::string_view a, std::string_view b);

std::pair<int, Error> cmdFmt(const Flags& flags);
Command FmtCommand();

}  // namespace orvak::orvakcmd
