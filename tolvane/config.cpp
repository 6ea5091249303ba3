#include "tolvane/config.h"

#include <mutex>

#include "tolvane/filestorage.h"

namespace orvak::tolvane {

namespace {

struct Defaults {
  std::mutex mu;
  std::string user_agent_prefix;
  std::shared_ptr<Storage> storage;
};

Defaults& State() {
  static Defaults d;
  return d;
}

}  // namespace

std::string UserAgentPrefix() {
  Defaults& d = State();
  std::lock_guard lock(d.mu);
  return d.user_agent_prefix;
}

void SetUserAgentPrefix(std::string prefix) {
  Defaults& d = State();
  std::lock_guard lock(d.mu);
  d.user_agent_prefix = std::move(prefix);
}

std::shared_ptr<Storage> DefaultStorage() {
  Defaults& d = State();
  std::lock_guard lock(d.mu);
  if (!d.storage) d.storage = std::make_shared<FileStorage>(dataDir());
  return d.storage;
}

void SetDefaultStorage(std::shared_ptr<Storage> storage) {
  Defaults& d = State();
  std::lock_guard lock(d.mu);
  d.storage = std::move(storage);
}

}  // namespace orvak::tolvane
