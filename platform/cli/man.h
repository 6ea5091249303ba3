// Manual pages in roff, one per available command of a tree.
#pragma once

#include <iosfwd>
#include <string>

#include "platform/base/error.h"
#include "platform/cli/command.h"

namespace orvak::cli {

struct ManHeader {
  std::string title;
  std::string section;  // "1" when empty
  std::string date;     // when empty: SOURCE_DATE_EPOCH, else today (UTC)
  std::string source;
  std::string manual;
};

// The page of one command.
std::string ManPage(Command& cmd, const ManHeader& header);

// Writes the page of `cmd` and, depth first with sub-commands before their
// parent, of every available command below it into `dir` (which must exist).
// Files are named after the command path with blanks turned into hyphens
// plus "." and the section, and created with mode 0666 (less the umask).
Error GenManTree(Command& cmd, const ManHeader& header, const std::string& dir);

}  // namespace orvak::cli
