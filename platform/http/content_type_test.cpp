#include "platform/http/content_type.h"

#include <string>

#include <gtest/gtest.h>

namespace orvak::http {
namespace {

TEST(DetectContentTypeTest, Table) {
  using namespace std::string_literals;
  struct Case {
    std::string data;
    std::string_view want;
  } cases[] = {
      {"", "text/plain; charset=utf-8"},
      {"Hello, World!", "text/plain; charset=utf-8"},
      {"\n\t <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<HtMl><body>", "text/html; charset=utf-8"},
      {"<html", "text/plain; charset=utf-8"},  // no tag-terminating byte
      {"<htmlx>", "text/plain; charset=utf-8"},
      {"<!-- c -->", "text/html; charset=utf-8"},
      {"<p>para", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"%PDF-1.7", "application/pdf"},
      {"\xef\xbb\xbf" "bom", "text/plain; charset=utf-8"},
      {"\xfe\xff\x00h"s, "text/plain; charset=utf-16be"},
      {"\x89PNG\r\n\x1a\n\x00\x00"s, "image/png"},
      {"\xff\xd8\xff\xe0", "image/jpeg"},
      {"GIF89a...", "image/gif"},
      {"RIFF\x10\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00mp42isom"s, "video/mp4"},
      {"\x1f\x8b\x08\x00"s, "application/x-gzip"},
      {"PK\x03\x04", "application/zip"},
      {"\x00" "asm\x01\x00"s, "application/wasm"},
      {"wOF2....", "font/woff2"},
      {"text with a \x01 control", "application/octet-stream"},
      // Only the first 512 bytes count.
      {std::string(512, 'a') + "\x00"s, "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) EXPECT_EQ(DetectContentType(c.data), c.want) << c.data;
}

}  // namespace
}  // namespace orvak::http
