// One-shot gzip compression of a buffer held in memory.
#pragma once

#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace orvak {

// `in` as one gzip member at the default level.
Result<std::string> Gzip(std::string_view in);

}  // namespace orvak
