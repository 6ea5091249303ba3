/*
 * Maps a file extension to its MIME type, ignoring ASCII case. The types sit in a sorted table
 * whose order and key lengths are checked at compile time, so a misplaced entry stops the build. A
 * lookup tries the calling thread's last answer first, then lowers the extension into a stack
 * buffer and searches the table by halves. An unknown extension gives an empty view, and that
 * answer is remembered too.
 */
#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>

#include "modules/orvakhttp/fileserver/fileserver.h"

namespace orvak::modules::orvakhttp::fileserver {

namespace {

// The types a static site commonly holds; text types name their charset so
// that browsers need not guess it.
struct MimeEntry {
  // Includes the dot and must be lower case, since the key is lowered before the search.
  std::string_view ext;
  std::string_view type;
};
constexpr MimeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
    {".zst", "application/zstd"},
};

constexpr bool ByExt(const MimeEntry& a, const MimeEntry& b) { return a.ext < b.ext; }
static_assert(std::is_sorted(std::begin(kTypes), std::end(kTypes), ByExt), "kTypes is searched by halves");
// The longest key, ".webmanifest", has 12 bytes; the assertion below stops a longer key from
// becoming unreachable.
constexpr size_t kLongestExt = 16;
static_assert(std::all_of(std::begin(kTypes), std::end(kTypes),
                          [](const MimeEntry& e) { return e.ext.size() <= kLongestExt; }),
              "TypeByExtension lowers extensions of at most kLongestExt bytes");

}  // namespace

std::string_view TypeByExtension(std::string_view ext) {
  // No known extension is longer; a longer one misses without lowering.
  char lower[kLongestExt];
  if (ext.empty() || ext.size() > sizeof lower) return {};
  // Requests on a thread mostly ask for the same extension again.
  struct Last {
    // Kept as requested, before lowering, so ".PNG" after ".png" searches the table again.
    char ext[sizeof lower];
    // Zero matches no request, because an empty extension has already returned.
    size_t len = 0;
    std::string_view type;
  };
  thread_local Last last;
  if (last.len == ext.size() && std::memcmp(last.ext, ext.data(), ext.size()) == 0) return last.type;
  for (size_t i = 0; i < ext.size(); ++i) {
    const char c = ext[i];
    lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
  }
  const MimeEntry key{std::string_view(lower, ext.size()), {}};
  // The first entry not below the key may be a different one: ".jsx" lands on ".map", so the keys
  // must be compared before the type is used.
  const MimeEntry* it = std::lower_bound(std::begin(kTypes), std::end(kTypes), key, ByExt);
  const std::string_view type = it != std::end(kTypes) && it->ext == key.ext ? it->type : std::string_view();
  std::memcpy(last.ext, ext.data(), ext.size());
  last.len = ext.size();
  // The view points at a string literal, so it stays valid after the cache moves on.
  last.type = type;
  return type;
}

}  // namespace orvak::modules::orvakhttp::fileserver
