// Records as an application sees them, for the FastCGI tests: decoding what
// the client wrote, encoding what an application answers.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "modules/orvakhttp/reverseproxy/fastcgi/record.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi::testing {

struct Rec {
  uint8_t version = 0;
  uint8_t type = 0;
  uint16_t id = 0;
  std::string content;
  uint8_t padding = 0;
};

// The records of a written stream; padding must be zeros that make each
// record a multiple of 8.
inline std::vector<Rec> decodeRecords(std::string_view w) {
  std::vector<Rec> out;
  while (!w.empty()) {
    EXPECT_GE(w.size(), kHeaderLen);
    if (w.size() < kHeaderLen) break;
    const header h = header::decode(w.data());
    Rec r{h.Version, h.Type, h.ID, std::string(w.substr(kHeaderLen, h.ContentLength)), h.PaddingLength};
    EXPECT_EQ((h.ContentLength + h.PaddingLength) % 8, 0u);
    EXPECT_EQ(h.PaddingLength, paddingFor(h.ContentLength));
    EXPECT_EQ(w.substr(kHeaderLen + h.ContentLength, h.PaddingLength), std::string(h.PaddingLength, '\0'));
    w.remove_prefix(std::min(w.size(), kHeaderLen + h.ContentLength + h.PaddingLength));
    out.push_back(std::move(r));
  }
  return out;
}

// One record as an application writes it, padded to 8.
inline std::string encodeRecord(uint8_t type, std::string_view content, int padding = -1) {
  const uint8_t pad = padding < 0 ? paddingFor(content.size()) : static_cast<uint8_t>(padding);
  std::string out(kHeaderLen, '\0');
  header h = header::make(type, 1, content.size());
  h.PaddingLength = pad;
  h.encode(out.data());
  out.append(content);
  out.append(pad, '\0');
  return out;
}

inline std::string endRequest() { return encodeRecord(kEndRequest, std::string(8, '\0')); }

// Name-value pairs of a params record's content; each must end within it.
inline std::vector<std::pair<std::string, std::string>> decodePairs(std::string_view c) {
  std::vector<std::pair<std::string, std::string>> out;
  auto len = [&c]() -> size_t {
    const auto b0 = static_cast<uint8_t>(c[0]);
    if (b0 < 0x80) {
      c.remove_prefix(1);
      return b0;
    }
    const size_t n = (size_t{b0} & 0x7F) << 24 | size_t{static_cast<uint8_t>(c[1])} << 16 |
                     size_t{static_cast<uint8_t>(c[2])} << 8 | static_cast<uint8_t>(c[3]);
    c.remove_prefix(4);
    return n;
  };
  while (!c.empty()) {
    const size_t nl = len();
    const size_t vl = len();
    EXPECT_LE(nl + vl, c.size()) << "a pair runs past its record";
    if (nl + vl > c.size()) break;
    out.emplace_back(std::string(c.substr(0, nl)), std::string(c.substr(nl, vl)));
    c.remove_prefix(nl + vl);
  }
  return out;
}

}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi::testing
