// Fuzzes the server's HTTP/2 connection frame by frame: the input is a list
// of frames (type, flags, stream, length and payload), each given a well
// formed frame header, sent after the client preface and an empty SETTINGS,
// so that mutations reach the frames' meaning rather than their framing.
//
//   frame := type:u8 flags:u8 stream:u8 len:u8 [len16:u16be when len is 255] payload
//
// A stream byte with its high bit set names a large stream id. The first two
// input bytes choose how the bytes are split into reads.
#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/replay.h"
#include "fuzz/server_harness.h"

namespace {

uint8_t Byte(std::string_view& in) {
  if (in.empty()) return 0;
  uint8_t b = static_cast<uint8_t>(in[0]);
  in.remove_prefix(1);
  return b;
}

void PutFrameHeader(std::string& out, size_t len, uint8_t type, uint8_t flags, uint32_t stream) {
  out += static_cast<char>(len >> 16);
  out += static_cast<char>(len >> 8);
  out += static_cast<char>(len);
  out += static_cast<char>(type);
  out += static_cast<char>(flags);
  out += static_cast<char>(stream >> 24);
  out += static_cast<char>(stream >> 16);
  out += static_cast<char>(stream >> 8);
  out += static_cast<char>(stream);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = orvak::fuzz::TakeSplit(std::string_view(reinterpret_cast<const char*>(data), size));
  std::string_view rest = in.rest;
  std::string bytes = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  PutFrameHeader(bytes, 0, 4, 0, 0);
  while (!rest.empty()) {
    const uint8_t type = Byte(rest);
    const uint8_t flags = Byte(rest);
    const uint8_t s = Byte(rest);
    const uint32_t stream = s & 0x80 ? 0x7fffff00u | s : s;
    size_t len = Byte(rest);
    if (len == 255) len = size_t{Byte(rest)} << 8 | Byte(rest);
    len = std::min(len, rest.size());
    PutFrameHeader(bytes, len, type, flags, stream);
    bytes.append(rest.substr(0, len));
    rest.remove_prefix(len);
  }
  orvak::fuzz::ServeInput(bytes, in.split);
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  using namespace std::string_view_literals;
  static const std::string_view kSeeds[] = {
      "",
      // GET / on stream 1, then a SETTINGS ack.
      "\x0f\x00"
      "\x01\x05\x01\x06\x82\x84\x86\x41\x01\x61"
      "\x04\x01\x00\x00"sv,
      // POST /echo on stream 3 with its body in two DATA frames, a window
      // update and a PING.
      "\x0f\x00"
      "\x01\x04\x03\x0c\x83\x44\x05/echo\x86\x41\x01\x61"
      "\x00\x00\x03\x03" "abc"
      "\x08\x00\x00\x04\x00\x01\x00\x00"
      "\x00\x01\x03\x02" "de"
      "\x06\x00\x00\x08pingping"sv,
      // HEADERS split over a CONTINUATION, a priority, a reset, GOAWAY.
      "\x02\x03"
      "\x01\x01\x05\x04\x83\x44\x05/"
      "\x09\x04\x05\x08part\x86\x41\x01\x61"
      "\x02\x00\x05\x05\x00\x00\x00\x03\x10"
      "\x03\x00\x05\x04\x00\x00\x00\x08"
      "\x07\x00\x00\x08\x00\x00\x00\x05\x00\x00\x00\x00"sv,
  };
  return kSeeds;
}
