// Fuzzes whole HTTP/1.1 connections through a real server (which also takes
// HTTP/2 by prior knowledge or upgrade): the input, less its first two bytes
// that choose how it is split into reads, is all the client sends. Memory,
// undefined behaviour and hangs are what is checked.
#include <cstdint>
#include <string_view>

#include "fuzz/replay.h"
#include "fuzz/server_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto in = orvak::fuzz::TakeSplit(std::string_view(reinterpret_cast<const char*>(data), size));
  orvak::fuzz::ServeInput(in.rest, in.split);
  return 0;
}

std::span<const std::string_view> FuzzBuiltinSeeds() {
  using namespace std::string_view_literals;
  static const std::string_view kSeeds[] = {
      "",
      "\x0f\x00GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "\x00\x01GET / HTTP/1.1\r\nHost: a\r\n\r\n"sv,
      "\x0f\x00POST /echo HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhello"
      "GET /x HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
      "\x03\x07POST /echo HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n"
      "5;ext=1\r\nhello\r\n0\r\nTrailer: t\r\n\r\n",
      "\x0f\x00PUT /part HTTP/1.1\r\nHost: a\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n0123456789"
      "GET / HTTP/1.0\r\n\r\n",
      "\x0f\x00GET / HTTP/1.1\nHost: a\n\nHEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
      "\x0f\x00GET /echo HTTP/1.1\r\nHost: a\r\nConnection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n"
      "HTTP2-Settings: AAMAAABkAAQAAP__\r\n\r\n"
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\x00\x00\x00\x04\x00\x00\x00\x00\x00"sv,
      "\x0f\x00GET / HTTP/9.9\r\nHost: a\r\n\r\n",
      "\x0f\x00GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
  };
  return kSeeds;
}
