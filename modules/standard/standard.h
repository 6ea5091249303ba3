// The single list of what the executable contains: every module package's
// Register(), called in a fixed order before any command runs.
#pragma once

namespace orvak::modules::standard {

void Register();

}  // namespace orvak::modules::standard
