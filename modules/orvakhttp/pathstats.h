// What the file matchers of one request learned about paths. The routes of
// one request often ask about the same path twice (php_fastcgi's tries
// "{path}/index.php", then "{path}"), and the answer is reused for the rest
// of that request only: nothing outlives it, so no later request can see a
// stale answer.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/request.h"

namespace orvak::modules::orvakhttp {

// Under PathStatsCtxKey: std::shared_ptr<PathStats>.
inline constexpr std::string_view PathStatsCtxKey = "path_stats";

// The outcome of one stat of `path` in the file system `fs`.
struct PathStat {
  const void* fs = nullptr;
  std::string path;
  bool exists = false;
  int64_t size = 0;
  uint32_t mode = 0;  // fs::FileMode bits
  std::chrono::system_clock::time_point mod_time;
};

// A handful of entries, searched from the newest. The state is reused
// from request to request, so a cleared record keeps its entries' room.
class PathStats {
 public:
  const PathStat* Find(const void* fs, std::string_view path) const {
    for (size_t i = live_; i-- > 0;) {
      const PathStat& e = entries_[i];
      if (e.fs == fs && e.path == path) return &e;
    }
    return nullptr;
  }
  // A new entry for `path` in `fs` that has not been found to exist yet;
  // the caller fills in the rest.
  PathStat& Next(const void* fs, std::string_view path) {
    if (live_ == entries_.size()) entries_.emplace_back();
    PathStat& e = entries_[live_++];
    e.fs = fs;
    e.path.assign(path);
    e.exists = false;
    e.size = 0;
    e.mode = 0;
    e.mod_time = {};
    return e;
  }
  // Emptied for the next request, keeping the room.
  void Clear() { live_ = 0; }

 private:
  std::vector<PathStat> entries_;  // the first live_ are this request's
  size_t live_ = 0;
};

// The request's record, or null (a request no server prepared).
inline PathStats* PathStatsOf(const http::Request& r) {
  const auto* p = r.ctx.Get<std::shared_ptr<PathStats>>(PathStatsCtxKey);
  return p ? p->get() : nullptr;
}

}  // namespace orvak::modules::orvakhttp
