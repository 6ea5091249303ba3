#include "core/test_env.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace orvak::testing_env {
namespace {

// Whether another open file of the block's lock is refused the lock.
bool BlockHeld(int port) {
  const int base = kTestPortFirst + (port - kTestPortFirst) / kTestPortBlockSize * kTestPortBlockSize;
  const std::string file = std::string(kTestPortLockDir) + "/" + std::to_string(base) + ".lock";
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

int Bound(int port, int type) {
  const int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << port;
  return fd;
}

TEST(TestPorts, EachPortOnceFromHeldBlocks) {
  // Threads asking at once, for more ports than one block has.
  constexpr int kThreads = 4, kEach = 40;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  for (auto& g : got) {
    threads.emplace_back([&g] {
      for (int i = 0; i < kEach; ++i) g.push_back(FreeLoopbackPort());
    });
  }
  for (auto& t : threads) t.join();
  std::set<int> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});
  for (int p : all) {
    EXPECT_GE(p, kTestPortFirst);
    EXPECT_LT(p, kTestPortFirst + kTestPortBlocks * kTestPortBlockSize);
    EXPECT_TRUE(BlockHeld(p)) << p;
  }

  // A run of consecutive ports is not handed out again.
  const int run = FreeLoopbackPorts(3);
  ASSERT_NE(run, 0);
  for (int p = run; p < run + 3; ++p) EXPECT_FALSE(all.contains(p)) << p;
  const int after = FreeLoopbackPort();
  EXPECT_TRUE(after < run || after >= run + 3) << after;
}

TEST(TestPorts, PortsSomeoneBoundArePassedOver) {
  int p = FreeLoopbackPort();
  // Until the two after it lie in this process's block too.
  while (p != 0 && (p - kTestPortFirst) % kTestPortBlockSize > kTestPortBlockSize - 3) p = FreeLoopbackPort();
  ASSERT_NE(p, 0);
  // Those two, not handed out yet, taken behind the allocator's back: a UDP
  // socket and a TCP listener.
  const int udp = Bound(p + 1, SOCK_DGRAM), tcp = Bound(p + 2, SOCK_STREAM);
  ASSERT_EQ(::listen(tcp, 1), 0);
  const int q = FreeLoopbackPort();
  EXPECT_NE(q, 0);
  EXPECT_NE(q, p + 1);
  EXPECT_NE(q, p + 2);
  ::close(udp);
  ::close(tcp);
}

}  // namespace
}  // namespace orvak::testing_env
