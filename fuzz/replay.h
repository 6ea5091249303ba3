// Shared by the replay binaries: each fuzz target provides a few inputs of
// its own, so the fuzz body runs in CI without a corpus at hand.
#pragma once

#include <span>
#include <string_view>

std::span<const std::string_view> FuzzBuiltinSeeds();
