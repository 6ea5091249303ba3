// The front end that adapts Orvakfile text; for now the formatting check
// that adaptation and `orvak fmt` share.
#pragma once

#include <optional>
#include <string_view>

#include "orvakconfig/configadapters.h"

namespace orvak::orvakconfig::orvakfile {

// A warning naming the first line where `body` differs from its canonical
// layout, or nothing when it is already formatted. CR LF counts as LF.
std::optional<Warning> FormattingDifference(std::string_view filename, std::string_view body);

}  // namespace orvak::orvakconfig::orvakfile
