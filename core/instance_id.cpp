#include "core/instance_id.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/rand.h>

#include "core/storage.h"
#include "platform/base/quote.h"
#include "platform/fs/os_fs.h"

namespace orvak {

namespace {

constexpr char kHex[] = "0123456789abcdef";

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error SysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::error_code(err, std::generic_category()).message());
}

Error WriteNewFile(const std::string& path, std::string_view data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return SysError("open", path, errno);
  Error result;
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      result = SysError("write", path, errno);
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && !result) result = SysError("close", path, errno);
  return result;
}

// Reads the whole file; the errno of a failed open is kept so a missing
// file can be told apart from other failures.
Result<std::string> ReadFile(const std::string& path, int& open_errno) {
  open_errno = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    open_errno = errno;
    return Fail(SysError("open", path, open_errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return Fail(SysError("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace

std::string UUID::String() const {
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 0x0F];
  }
  return out;
}

bool UUID::IsZero() const {
  for (uint8_t b : bytes) {
    if (b != 0) return false;
  }
  return true;
}

Result<UUID> NewRandomUUID() {
  UUID u;
  if (RAND_bytes(u.bytes.data(), static_cast<int>(u.bytes.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(Errorf("reading random bytes for a UUID: {}", buf));
  }
  u.bytes[6] = static_cast<uint8_t>((u.bytes[6] & 0x0F) | 0x40);  // version 4
  u.bytes[8] = static_cast<uint8_t>((u.bytes[8] & 0x3F) | 0x80);  // RFC variant
  return u;
}

Result<UUID> ParseUUID(std::string_view s) {
  switch (s.size()) {
    case 36:
      break;
    case 45: {
      std::string_view prefix = s.substr(0, 9);
      constexpr std::string_view kUrn = "urn:uuid:";
      for (size_t i = 0; i < kUrn.size(); ++i) {
        char c = prefix[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kUrn[i]) return Fail(Errorf("invalid urn prefix: {}", QuoteText(prefix)));
      }
      s.remove_prefix(9);
      break;
    }
    case 38:
      // The enclosing characters are normally braces; they are not checked.
      s = s.substr(1, 36);
      break;
    case 32: {
      UUID u;
      for (size_t i = 0; i < 16; ++i) {
        int hi = HexValue(s[2 * i]);
        int lo = HexValue(s[2 * i + 1]);
        if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
        u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
      }
      return u;
    }
    default:
      return Fail(Errorf("invalid UUID length: {}", s.size()));
  }

  if (s[8] != '-' || s[13] != '-' || s[18] != '-' || s[23] != '-') {
    return Fail(Error::New("invalid UUID format"));
  }
  static constexpr size_t kPairs[16] = {0, 2, 4, 6, 9, 11, 14, 16, 19, 21, 24, 26, 28, 30, 32, 34};
  UUID u;
  for (size_t i = 0; i < 16; ++i) {
    int hi = HexValue(s[kPairs[i]]);
    int lo = HexValue(s[kPairs[i] + 1]);
    if (hi < 0 || lo < 0) return Fail(Error::New("invalid UUID format"));
    u.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return u;
}

std::pair<UUID, Error> InstanceID() {
  const std::string dir = AppDataDir();
  const std::string path = (std::filesystem::path(dir) / "instance.uuid").string();
  int open_errno = 0;
  Result<std::string> contents = ReadFile(path, open_errno);
  if (!contents) {
    if (open_errno != ENOENT) return {UUID{}, contents.error()};
    Result<UUID> fresh = NewRandomUUID();
    if (!fresh) return {UUID{}, fresh.error()};
    if (Error err = fs::MkdirAll(dir, 0700)) return {*fresh, err};
    return {*fresh, WriteNewFile(path, fresh->String())};
  }
  Result<UUID> parsed = ParseUUID(*contents);
  if (!parsed) return {UUID{}, parsed.error()};
  return {*parsed, Error()};
}

}  // namespace orvak
