#include "internal/filesystems/filesystems.h"

#include <mutex>

#include "platform/fs/os_fs.h"

namespace orvak::internal::filesystems {

namespace {

constexpr std::string_view kDefaultKey = "default";

// The map's key rule: the empty name means "default".
std::string_view Key(std::string_view name) { return name.empty() ? kDefaultKey : name; }

bool IsSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Decodes the UTF-8 sequence of `len` bytes (as its lead byte says) at the
// start of `s`; 0, never a space, when it is not well formed.
char32_t DecodeAt(std::string_view s, size_t len) {
  if (len == 0 || s.size() < len) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (len == 1) return b0 < 0x80 ? b0 : 0;
  char32_t c = b0 & (len == 2 ? 0x1F : len == 3 ? 0x0F : 0x07);
  for (size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return 0;
    c = (c << 6) | (b & 0x3F);
  }
  return c;
}

size_t LeadLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// Removes leading and trailing white space, Unicode's included.
std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    const size_t len = LeadLength(static_cast<unsigned char>(s[0]));
    if (!IsSpace(DecodeAt(s, len))) break;
    s.remove_prefix(len);
  }
  while (!s.empty()) {
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    const size_t len = s.size() - start;
    if (LeadLength(static_cast<unsigned char>(s[start])) != len || !IsSpace(DecodeAt(s.substr(start), len))) break;
    s.remove_suffix(len);
  }
  return s;
}

}  // namespace

const std::shared_ptr<const wrapperFs>& DefaultFileSystem() {
  // Never destroyed: lookups hand it out without sharing ownership, and
  // requests may still be using it while the process exits.
  static const auto* fsys = new std::shared_ptr<const wrapperFs>(
      std::make_shared<const wrapperFs>(std::string(kDefaultKey), std::make_shared<const fs::OsFS>()));
  return *fsys;
}

namespace {

// DefaultFileSystem() without a share of its ownership: copies of it touch
// no reference count.
const std::shared_ptr<const fs::FS>& BorrowedDefault() {
  static const std::shared_ptr<const fs::FS> borrowed(std::shared_ptr<const fs::FS>(), DefaultFileSystem().get());
  return borrowed;
}

}  // namespace

void FileSystemMap::noteDefault() {
  const auto it = m_.find(kDefaultKey);
  default_is_os_.store(it != m_.end() && it->second == DefaultFileSystem(), std::memory_order_release);
}

std::shared_ptr<const fs::FS> FileSystemMap::Default() { return Get(kDefaultKey).first; }

std::pair<std::shared_ptr<const fs::FS>, bool> FileSystemMap::Get(std::string_view name) {
  const std::string_view key = Key(name);
  // "default" trims to itself: the entry the locked lookup would find.
  if (key == kDefaultKey && default_is_os_.load(std::memory_order_acquire)) return {BorrowedDefault(), true};
  const std::string_view trimmed = TrimSpace(key);
  {
    std::shared_lock lock(mu_);
    if (auto it = m_.find(trimmed); it != m_.end()) return {it->second, true};
  }
  // Only the untrimmed name: " default " finds nothing until "default" has
  // been filled in.
  if (key != kDefaultKey) return {nullptr, false};
  std::unique_lock lock(mu_);
  // Another thread may have registered "default" since the read above.
  auto [it, inserted] = m_.try_emplace(std::string(kDefaultKey), DefaultFileSystem());
  if (inserted) noteDefault();
  return {it->second, true};
}

void FileSystemMap::Register(std::string_view name, std::shared_ptr<const fs::FS> fsys) {
  if (!fsys) {
    Unregister(name);
    return;
  }
  const std::string_view key = Key(name);
  auto wrapped = std::make_shared<const wrapperFs>(std::string(key), std::move(fsys));
  std::unique_lock lock(mu_);
  if (auto it = m_.find(key); it != m_.end()) {
    it->second = std::move(wrapped);
  } else {
    m_.emplace(std::string(key), std::move(wrapped));
  }
  noteDefault();
}

void FileSystemMap::Unregister(std::string_view name) {
  const std::string_view key = Key(name);
  std::unique_lock lock(mu_);
  if (key == kDefaultKey) {
    m_.insert_or_assign(std::string(kDefaultKey), DefaultFileSystem());
    noteDefault();
    return;
  }
  if (auto it = m_.find(key); it != m_.end()) m_.erase(it);
}

}  // namespace orvak::internal::filesystems
