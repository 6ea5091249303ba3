#include "tolvane/jobs.h"

#include <exception>
#include <system_error>
#include <thread>

#include "tolvane/plainlog.h"

namespace orvak::tolvane {

jobManager::jobManager(int maxConcurrentJobs) : maxConcurrentJobs_(maxConcurrentJobs) {}

jobManager::~jobManager() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return activeWorkers_ == 0; });
}

jobManager& jobs() {
  static jobManager* m = new jobManager(kMaxConcurrentJobs);
  return *m;
}

int jobManager::activeWorkers() const {
  std::lock_guard lock(mu_);
  return activeWorkers_;
}

size_t jobManager::queued() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

void jobManager::Submit(std::shared_ptr<const Logger> logger, std::string name, std::function<Error()> job) {
  std::lock_guard lock(mu_);
  if (!name.empty()) {
    if (names_.contains(name)) return;
    names_.insert(name);
  }
  queue_.push_back(namedJob{std::move(name), std::move(job), std::move(logger)});
  if (activeWorkers_ < maxConcurrentJobs_) StartWorkerLocked();
}

bool jobManager::StartWorkerLocked() {
  activeWorkers_++;
  try {
    std::thread([this] { Worker(); }).detach();
    return true;
  } catch (const std::system_error&) {
    // The job stays queued for the next worker.
    activeWorkers_--;
    return false;
  }
}

void jobManager::Worker() {
  // Gives back the worker's slot however the worker ends; after a crash a
  // fresh worker takes over what is still queued.
  struct Slot {
    jobManager* m;
    bool crashed = false;
    ~Slot() {
      std::lock_guard lock(m->mu_);
      m->activeWorkers_--;
      if (crashed && !m->queue_.empty() && m->activeWorkers_ < m->maxConcurrentJobs_) m->StartWorkerLocked();
      if (m->activeWorkers_ == 0) m->idle_.notify_all();
    }
  } slot{this};

  while (true) {
    namedJob next;
    {
      std::lock_guard lock(mu_);
      if (queue_.empty()) return;
      next = std::move(queue_.front());
      queue_.pop_front();
    }
    // Frees the job's name however the job ends, so it can be queued again.
    struct Name {
      jobManager* m;
      const std::string& name;
      ~Name() {
        if (name.empty()) return;
        std::lock_guard lock(m->mu_);
        m->names_.erase(name);
      }
    } release{this, next.name};
    try {
      if (Error err = next.job(); err && next.logger) {
        next.logger->Error("job failed", {{"error", err.message()}});
      }
    } catch (...) {
      LogPanic("certificate worker", std::current_exception());
      slot.crashed = true;
      return;
    }
  }
}

}  // namespace orvak::tolvane
