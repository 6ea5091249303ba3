#include "platform/http/listener.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvak::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

std::string SocketPath(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() / ("orvak_listener_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

TEST(ListenerTest, TcpAddresses) {
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ((*l)->Network(), "tcp");
  EXPECT_NE((*l)->Port(), 0);
  EXPECT_EQ((*l)->Addr(), "127.0.0.1:" + std::to_string((*l)->Port()));

  // The bound port is taken.
  auto again = Listener::Listen("tcp", (*l)->Addr());
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().message(), HasSubstr("Address already in use"));

  // A descriptor handed in keeps its address.
  int fd = ::dup((*l)->Fd());
  auto adopted = Listener::FromFd(fd, "tcp");
  ASSERT_TRUE(adopted) << adopted.error();
  EXPECT_EQ((*adopted)->Addr(), (*l)->Addr());
  EXPECT_FALSE(Listener::FromFd(::dup((*l)->Fd()), "unix"));

  auto v6 = Listener::Listen("tcp6", "[::1]:0");
  if (v6) {  // hosts without IPv6 loopback skip this
    EXPECT_THAT((*v6)->Addr(), StartsWith("[::1]:"));
  }

  EXPECT_FALSE(Listener::Listen("udp", "127.0.0.1:0"));
  EXPECT_FALSE(Listener::Listen("tcp", "127.0.0.1"));
  // Ports past 16 bits are refused, not wrapped onto another port.
  for (const char* bad : {"127.0.0.1:65536", "127.0.0.1:99999", "127.0.0.1:-1", "127.0.0.1:http"}) {
    auto r = Listener::Listen("tcp", bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().message(), HasSubstr("invalid port")) << bad;
  }
}

TEST(ListenerTest, UnixSocketFiles) {
  std::string path = SocketPath("l.sock");
  {
    auto l = Listener::Listen("unix", path);
    ASSERT_TRUE(l) << l.error();
    EXPECT_EQ((*l)->Addr(), path);
    // A live server's socket is not taken over.
    auto second = Listener::Listen("unix", path);
    ASSERT_FALSE(second);
    EXPECT_THAT(second.error().message(), HasSubstr("Address already in use"));
  }
  EXPECT_FALSE(std::filesystem::exists(path));  // removed with its listener

  // A socket file left by a process that died is replaced.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sun{};
  sun.sun_family = AF_UNIX;
  std::memcpy(sun.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sun), sizeof sun), 0);
  ::close(fd);
  ASSERT_TRUE(std::filesystem::exists(path));
  auto l = Listener::Listen("unix", path);
  EXPECT_TRUE(l) << l.error();
}

}  // namespace
}  // namespace orvak::http
