// The queue of background obtain and renewal jobs: first in, first started,
// on at most maxConcurrentJobs worker threads, and never two jobs of one
// name waiting or running at once.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/base/error.h"
#include "tolvane/logger.h"

namespace orvak::tolvane {

struct namedJob {
  std::string name;  // empty: anonymous, never dropped
  std::function<Error()> job;
  std::shared_ptr<const Logger> logger;  // where a failure is logged
};

class jobManager {
 public:
  explicit jobManager(int maxConcurrentJobs);
  // Waits for the workers to finish; the process-wide queue never ends.
  ~jobManager();

  jobManager(const jobManager&) = delete;
  jobManager& operator=(const jobManager&) = delete;

  // Queues the job unless a job of the same (non-empty) name is queued or
  // running; starts a worker when fewer than the maximum run.
  void Submit(std::shared_ptr<const Logger> logger, std::string name, std::function<Error()> job);

  int maxConcurrentJobs() const { return maxConcurrentJobs_; }
  int activeWorkers() const;
  size_t queued() const;

 private:
  void Worker();
  // Starts one worker under mu_; false when no thread could be made.
  bool StartWorkerLocked();

  mutable std::mutex mu_;
  std::condition_variable idle_;
  const int maxConcurrentJobs_;
  int activeWorkers_ = 0;
  std::deque<namedJob> queue_;
  std::set<std::string, std::less<>> names_;
};

inline constexpr int kMaxConcurrentJobs = 1000;

// The process-wide queue.
jobManager& jobs();

}  // namespace orvak::tolvane
