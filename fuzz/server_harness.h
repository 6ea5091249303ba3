// One HTTP server for the whole fuzz process, fed connections made in memory
// from fuzz inputs. Shared by the connection-level fuzz targets.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvak::fuzz {

// Serves `bytes` as the whole of what a client sends on one connection,
// split into reads as `split` says (see SplitReads), discarding what the
// server writes; returns once the connection and all it started have ended.
// The server speaks HTTP/1.1 and cleartext HTTP/2 (by prior knowledge and by
// upgrade), with handlers at /echo (the body back), /part (reads a few bytes
// of the body and answers) and everywhere else a static response.
void ServeInput(std::string_view bytes, uint16_t split);

// The first two bytes of an input as the read pattern, and the rest.
struct SplitInput {
  uint16_t split = 0;
  std::string_view rest;
};
SplitInput TakeSplit(std::string_view input);

}  // namespace orvak::fuzz
