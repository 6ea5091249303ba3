// Fuzzes whole cleartext HTTP/2 connections through a real server: the input,
// less its first two bytes that choose how it is split into reads, is what
// the client sends after its preface.
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "fuzz/server_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = orvak::fuzz::TakeSplit(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  bytes.append(in.rest);
  orvak::fuzz::ServeInput(bytes, in.split);
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  using namespace std::string_view_literals;
  static const std::string_view kSeeds[] = {
      "",
      // SETTINGS, then GET / on stream 1.
      "\x0f\x00"
      "\x00\x00\x00\x04\x00\x00\x00\x00\x00"
      "\x00\x00\x06\x01\x05\x00\x00\x00\x01\x82\x84\x86\x41\x01\x61"sv,
      // POST /echo with a body in two DATA frames, a PING and a SETTINGS ack.
      "\x02\x05"
      "\x00\x00\x06\x04\x00\x00\x00\x00\x00\x00\x04\x00\x00\x00\x10"
      "\x00\x00\x0c\x01\x04\x00\x00\x00\x01\x83\x44\x05/echo\x86\x41\x01\x61"
      "\x00\x00\x03\x00\x00\x00\x00\x00\x01" "abc"
      "\x00\x00\x02\x00\x01\x00\x00\x00\x01" "de"
      "\x00\x00\x08\x06\x00\x00\x00\x00\x00pingping"
      "\x00\x00\x00\x04\x01\x00\x00\x00\x00"sv,
      // A stream reset while its handler reads, then GOAWAY.
      "\x0f\x00"
      "\x00\x00\x00\x04\x00\x00\x00\x00\x00"
      "\x00\x00\x0c\x01\x04\x00\x00\x00\x03\x83\x44\x05/part\x86\x41\x01\x61"
      "\x00\x00\x04\x03\x00\x00\x00\x00\x03\x00\x00\x00\x08"
      "\x00\x00\x08\x07\x00\x00\x00\x00\x00\x00\x00\x00\x03\x00\x00\x00\x00"sv,
  };
  return kSeeds;
}
