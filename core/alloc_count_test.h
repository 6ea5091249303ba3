// Counts the bytes that operator new hands out in the core test binary, so
// that tests can bound the memory an operation holds at its peak. The
// counting replaces the global allocation functions (alloc_count_test.cpp).
#pragma once

#include <cstddef>

namespace orvak::testing_alloc {

// Bytes allocated through operator new and not yet freed.
size_t LiveBytes();
// Starts a new peak at the present live count.
void ResetPeak();
// The highest live count since the last ResetPeak.
size_t PeakBytes();

}  // namespace orvak::testing_alloc
