// Serving a static representation: conditional requests, byte ranges
// (single and multipart), Last-Modified, and the body copy, by sendfile
// where the writer can take it.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "internal/filesystems/filesystems.h"
#include "platform/base/error.h"
#include "platform/fs/fs.h"
#include "platform/http/request.h"
#include "platform/http/response_writer.h"
#include "platform/http/task.h"

namespace orvak::modules::orvakhttp::fileserver {

using http::Task;

// A file opened for serving. Files of the operating system's file system
// keep their descriptor, so that whole bodies can go out with sendfile.
class ContentFile {
 public:
  ~ContentFile();
  // Opens `name` in `fsys`; information comes from the open file.
  static Result<std::unique_ptr<ContentFile>> Open(const fs::FS& fsys, const std::string& name);

  const fs::FileInfo& Info() const { return info_; }
  // Writes `len` bytes from `offset` to `w`.
  Task<Error> WriteRange(http::ResponseWriter& w, int64_t offset, int64_t len);
  // Up to n bytes from the start, for type sniffing.
  Result<std::string> Head(size_t n);

 private:
  ContentFile() = default;
  Result<size_t> ReadAt(char* buf, size_t n, int64_t offset);
  // Reads what can be read without waiting on the disk; the count read.
  size_t ReadCached(char* buf, size_t n, int64_t offset);

  int fd_ = -1;
  // Set when fd_ is shared with other requests of this thread.
  std::shared_ptr<const void> shared_fd_;
  std::unique_ptr<fs::File> file_;
  fs::FileInfo info_;
  bool no_sendfile_ = false;
};

// Whether `fsys` is the operating system's file system, whose names are
// paths of the host.
bool IsOsFS(const fs::FS& fsys);

// The file systems a module looks names up in: its configuration's, or,
// provisioned outside one, a map of its own, kept in `own`.
internal::filesystems::FileSystems* ProvisionFileSystems(Context& ctx,
                                                         std::shared_ptr<internal::filesystems::FileSystems>& own);
// Stat that follows symbolic links, without opening for the host's files.
Result<fs::FileInfo> StatName(const fs::FS& fsys, const std::string& name);

struct ByteRange {
  int64_t start = 0;
  int64_t length = 0;
};
// The ranges of a Range header for a body of `size` bytes. An error means
// 416; its message says why.
Result<std::vector<ByteRange>> ParseRange(std::string_view header, int64_t size);

// Sets a field whose name is given in canonical form, sparing the
// canonicalisation of a new name.
inline void SetField(http::Header& h, std::string_view name, std::string value) {
  if (h.Has(name)) {
    h.Set(name, value);
  } else {
    h.AddCanonical(std::string(name), std::move(value));
  }
}

// HTTP dates: IMF-fixdate out; IMF-fixdate, RFC 850 and asctime in.
std::string FormatHTTPDate(std::chrono::system_clock::time_point t);
std::optional<std::chrono::system_clock::time_point> ParseHTTPDate(std::string_view s);

// Answers `r` with the file: preconditions against the response's Etag and
// `modtime` (304, 412), Range (206, multipart/byteranges, 416), the
// Content-Type sniffed only when the header has no such entry, and
// Content-Length only without Content-Encoding. With `plain` set, the
// request's conditions and ranges are ignored (error pages).
Task<Error> ServeContent(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                         std::chrono::system_clock::time_point modtime, ContentFile& f, bool plain);

}  // namespace orvak::modules::orvakhttp::fileserver
