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
  ContentFile() = default;
  ContentFile(const ContentFile&) = delete;
  ContentFile& operator=(const ContentFile&) = delete;
  ~ContentFile();
  // Opens `name` in `fsys`, dropping what was open before; information comes
  // from the open file.
  Error Open(const fs::FS& fsys, const std::string& name);
  bool IsOpen() const { return fd_ >= 0 || file_ != nullptr; }

  const fs::FileInfo& Info() const { return info_; }
  // Writes `len` bytes from `offset` to `w`.
  Task<Error> WriteRange(http::ResponseWriter& w, int64_t offset, int64_t len);
  // Writes the range at once when that needs no waiting: a small body that
  // the page cache holds and the writer's buffer takes. False when nothing
  // was written; a body read whole that the writer did not take is then in
  // `unsent`, for Write.
  bool WriteNow(http::ResponseWriter& w, int64_t offset, int64_t len, std::string& unsent);
  // The descriptor that `len` bytes go out from with the writer's SendFile,
  // or -1 when they are copied.
  int SendFileFd(int64_t len) const;
  // For a writer that cannot send files: copy from now on.
  void NoSendFile() { no_sendfile_ = true; }
  // Up to n bytes from the start, for type sniffing.
  Result<std::string> Head(size_t n);

 private:
  void Reset();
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


// What answering with a file leaves to do once its status is out.
struct ContentRest {
  enum Kind { kNothing, kBody, kParts, kText } kind = kNothing;
  int64_t start = 0, length = 0;  // kBody
  std::vector<ByteRange> ranges;  // kParts: each range after its head,
  std::vector<std::string> part_heads;  // and the closing boundary last
  std::string text;  // kText: the body, read already
  Error err;  // kNothing: how the part done at once ended
};

// Which of the fields that answering with a file sets a header holds
// already; the first Content-Encoding counts only with a value.
struct PresentFields {
  bool etag = false, content_type = false, last_modified = false, accept_ranges = false, content_length = false;
  bool content_encoding = false;
};
PresentFields FindPresentFields(const http::Header& h);

// Answers `r` with the file: preconditions against the response's Etag and
// `modtime` (304, 412), Range (206, multipart/byteranges, 416), the
// Content-Type sniffed only when the header has no such entry, and
// Content-Length only without Content-Encoding. With `plain` set, the
// request's conditions and ranges are ignored (error pages).
// ServeContentNow does all that needs no waiting, a small body included,
// and leaves the rest in `rest` for FinishContent. `have` is kept up to
// date with the fields it adds.
void ServeContentNow(http::ResponseWriter& w, const http::Request& r, std::chrono::system_clock::time_point modtime,
                     ContentFile& f, bool plain, PresentFields& have, ContentRest& rest);
Task<Error> FinishContent(http::ResponseWriter& w, ContentFile& f, ContentRest& rest);

}  // namespace orvak::modules::orvakhttp::fileserver
