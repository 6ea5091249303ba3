// Placeholder values as log fields.
#pragma once

#include <string>

#include "core/logger.h"
#include "core/replacer.h"

namespace orvak {

// A log field holding the value with its own type: text, time, boolean,
// integer, floating point, error, null for nothing; anything else as its
// text form.
LogField ReplacerValueLogField(std::string key, const ReplacerValue& value);

}  // namespace orvak
