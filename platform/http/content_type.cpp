#include "platform/http/content_type.h"

#include <cstddef>

namespace orvak::http {

namespace {

constexpr size_t kSniffLen = 512;

bool IsWhitespace(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }

// Bytes that do not occur in text.
bool IsBinaryByte(unsigned char c) {
  return c <= 0x08 || c == 0x0b || (c >= 0x0e && c <= 0x1a) || (c >= 0x1c && c <= 0x1f);
}

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }

// Skips leading whitespace.
std::string_view TrimLeft(std::string_view d) {
  size_t i = 0;
  while (i < d.size() && IsWhitespace(static_cast<unsigned char>(d[i]))) ++i;
  return d.substr(i);
}

// An HTML tag pattern: case-insensitive, followed by a space or ">".
bool HtmlTag(std::string_view d, std::string_view tag) {
  if (d.size() < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    if (Upper(d[i]) != tag[i]) return false;
  }
  char end = d[tag.size()];
  return end == ' ' || end == '>';
}

// A byte prefix where '.' in the pattern stands for any byte.
bool Masked(std::string_view d, std::string_view pattern) {
  if (d.size() < pattern.size()) return false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] != '.' && d[i] != pattern[i]) return false;
  }
  return true;
}

bool Prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// An ISO base media file whose major or a compatible brand starts with "mp4".
bool IsMp4(std::string_view d) {
  if (d.size() < 12) return false;
  size_t box = (static_cast<unsigned char>(d[0]) << 24) | (static_cast<unsigned char>(d[1]) << 16) |
               (static_cast<unsigned char>(d[2]) << 8) | static_cast<unsigned char>(d[3]);
  if (box > d.size() || box % 4 != 0 || d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  for (size_t at = 16; at + 3 <= box; at += 4) {
    if (d.substr(at, 3) == "mp4") return true;
  }
  return false;
}

// A Matroska header that names the "webm" document type.
bool IsWebm(std::string_view d) {
  if (!Prefix(d, std::string_view("\x1a\x45\xdf\xa3", 4))) return false;
  size_t limit = d.size() < 38 ? d.size() : 38;
  for (size_t i = 4; i + 6 <= limit; ++i) {
    if (d[i] == '\x42' && d[i + 1] == '\x82') return d.substr(i + 3, 4) == "webm" || d.substr(i + 2, 4) == "webm";
  }
  return false;
}

}  // namespace

std::string_view DetectContentType(std::string_view data) {
  std::string_view d = data.substr(0, kSniffLen);
  std::string_view t = TrimLeft(d);

  static constexpr std::string_view kHtmlTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A",             "<STYLE", "<TITLE", "<B",    "<BODY",   "<BR", "<P", "<!--",
  };
  for (std::string_view tag : kHtmlTags) {
    if (HtmlTag(t, tag)) return "text/html; charset=utf-8";
  }
  if (Prefix(t, "<?xml")) return "text/xml; charset=utf-8";
  if (Prefix(d, "%PDF-")) return "application/pdf";
  if (Prefix(d, "%!PS-Adobe-")) return "application/postscript";

  // Byte order marks.
  if (Prefix(d, "\xfe\xff")) return "text/plain; charset=utf-16be";
  if (Prefix(d, "\xff\xfe")) return "text/plain; charset=utf-16le";
  if (Prefix(d, "\xef\xbb\xbf")) return "text/plain; charset=utf-8";

  // Images.
  if (Prefix(d, std::string_view("\x00\x00\x01\x00", 4)) || Prefix(d, std::string_view("\x00\x00\x02\x00", 4))) {
    return "image/x-icon";
  }
  if (Prefix(d, "BM")) return "image/bmp";
  if (Prefix(d, "GIF87a") || Prefix(d, "GIF89a")) return "image/gif";
  if (Masked(d, "RIFF....WEBPVP")) return "image/webp";
  if (Prefix(d, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (Prefix(d, "\xff\xd8\xff")) return "image/jpeg";

  // Audio and video.
  if (Masked(d, "FORM....AIFF")) return "audio/aiff";
  if (Prefix(d, "ID3")) return "audio/mpeg";
  if (Prefix(d, std::string_view("OggS\x00", 5))) return "application/ogg";
  if (Prefix(d, std::string_view("MThd\x00\x00\x00\x06", 8))) return "audio/midi";
  if (Masked(d, "RIFF....AVI ")) return "video/avi";
  if (Masked(d, "RIFF....WAVE")) return "audio/wave";
  if (IsMp4(d)) return "video/mp4";
  if (IsWebm(d)) return "video/webm";

  // Fonts.
  if (d.size() >= 36 && d.substr(34, 2) == "LP") return "application/vnd.ms-fontobject";
  if (Prefix(d, std::string_view("\x00\x01\x00\x00", 4))) return "font/ttf";
  if (Prefix(d, "OTTO")) return "font/otf";
  if (Prefix(d, "ttcf")) return "font/collection";
  if (Prefix(d, "wOFF")) return "font/woff";
  if (Prefix(d, "wOF2")) return "font/woff2";

  // Archives and others.
  if (Prefix(d, "\x1f\x8b\x08")) return "application/x-gzip";
  if (Prefix(d, "PK\x03\x04")) return "application/zip";
  if (Prefix(d, std::string_view("Rar!\x1a\x07\x00", 7)) || Prefix(d, std::string_view("Rar!\x1a\x07\x01\x00", 8))) {
    return "application/x-rar-compressed";
  }
  if (Prefix(d, std::string_view("\x00" "asm", 4))) return "application/wasm";

  for (unsigned char c : d) {
    if (IsBinaryByte(c)) return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

}  // namespace orvak::http
