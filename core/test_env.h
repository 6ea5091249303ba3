// Test helpers: environment variables set or unset for one scope, and
// loopback ports no other test is handed.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvak::testing_env {

class ScopedEnv {
 public:
  ScopedEnv() = default;
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

  // Null unsets the variable.
  void Set(const std::string& name, const char* value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    if (value) {
      ::setenv(name.c_str(), value, 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};


// Test ports. Every test on this machine (these helpers and free_port in
// tests/e2e/run_lib.sh, which must stay in step) takes its ports from one
// allocator: the range [kTestPortFirst, kTestPortFirst + kTestPortBlocks *
// kTestPortBlockSize), below the kernel's ephemeral range so that no client
// connection lands there, is cut into blocks. A process owns a block while
// it holds an flock on the block's file in kTestPortLockDir; the descriptor
// is inherited, so the block stays taken until the test and every child
// that kept it have exited. Within a block each port is handed out once, and
// one still seen in /proc/net (someone outside the allocator, or a socket
// of an earlier owner in TIME_WAIT) is passed over.
inline constexpr int kTestPortFirst = 20000;
inline constexpr int kTestPortBlockSize = 64;
inline constexpr int kTestPortBlocks = 199;  // up to 32735
inline constexpr const char* kTestPortLockDir = "/tmp/orvak-test-ports";
// How long a test waits for a block when the machine's tests hold them all.
inline constexpr std::chrono::seconds kTestPortBlockWait{300};

// Whether some TCP or UDP socket on this host has `port` as its local or
// remote port.
inline bool TestPortSeenInUse(int port) {
  char needle[8];
  std::snprintf(needle, sizeof needle, ":%04X ", static_cast<unsigned>(port));
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6", "/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    while (std::getline(in, line)) {
      if (line.find(needle) != std::string::npos) return true;
    }
  }
  return false;
}

class TestPortAllocator {
 public:
  static TestPortAllocator& Get() {
    static TestPortAllocator* a = new TestPortAllocator();  // lives until exit, with its locks
    return *a;
  }

  // `n` consecutive ports of one block, none in use now; the first, or 0
  // when no block could be had.
  int Take(int n) {
    if (n < 1 || n > kTestPortBlockSize) return 0;
    std::lock_guard lock(mu_);
    for (;;) {
      while (base_ != 0 && next_ + n <= kTestPortBlockSize) {
        const int first = base_ + next_;
        int busy = -1;
        for (int p = first; p < first + n && busy < 0; ++p) {
          if (TestPortSeenInUse(p)) busy = p;
        }
        if (busy < 0) {
          next_ += n;
          return first;
        }
        next_ = busy - base_ + 1;
      }
      if (!TakeBlock()) return 0;
    }
  }

 private:
  TestPortAllocator() = default;

  bool TakeBlock() {
    ::mkdir(kTestPortLockDir, 0777);
    ::chmod(kTestPortLockDir, 01777);  // shared by every user's tests
    std::mt19937 rng(std::random_device{}());
    const int start = std::uniform_int_distribution<int>(0, kTestPortBlocks - 1)(rng);
    const auto deadline = std::chrono::steady_clock::now() + kTestPortBlockWait;
    do {
      for (int i = 0; i < kTestPortBlocks; ++i) {
        const int base = kTestPortFirst + (start + i) % kTestPortBlocks * kTestPortBlockSize;
        const std::string file = std::string(kTestPortLockDir) + "/" + std::to_string(base) + ".lock";
        // No O_CLOEXEC: children keep the block while they may use its ports.
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0666);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
          base_ = base;
          next_ = 0;
          return true;
        }
        ::close(fd);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < deadline);
    std::fprintf(stderr, "no block of test ports free under %s\n", kTestPortLockDir);
    return false;
  }

  std::mutex mu_;
  int base_ = 0;
  int next_ = 0;
};

// A loopback port of this process's own, held for it until it exits: no
// other test is handed it. 0 when none could be had.
inline int FreeLoopbackPort() { return TestPortAllocator::Get().Take(1); }

// `n` consecutive such ports; the first.
inline int FreeLoopbackPorts(int n) { return TestPortAllocator::Get().Take(n); }

}  // namespace orvak::testing_env
