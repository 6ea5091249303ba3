#include "core/listeners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/context.h"
#include "core/listen.h"
#include "core/test_env.h"

namespace orvak {
namespace {

using namespace std::chrono_literals;
namespace sockets = internal::sockets;

// Each test listens on its own loopback address, so a failure in one leaves
// nothing pooled under another's keys.

Result<std::shared_ptr<Closer>> ListenOn(std::string_view addr, const ListenConfig& cfg = {}) {
  auto na = ParseNetworkAddress(addr);
  if (!na) return Fail(na.error());
  return na->Listen(Context(), 0, cfg);
}

std::shared_ptr<Listener> MustListen(std::string_view addr, const ListenConfig& cfg = {}) {
  auto got = ListenOn(addr, cfg);
  if (!got) {
    ADD_FAILURE() << addr << ": " << got.error();
    return nullptr;
  }
  auto ln = std::dynamic_pointer_cast<Listener>(*got);
  if (!ln) ADD_FAILURE() << addr << " is not a stream listener";
  return ln;
}

std::shared_ptr<PacketConn> MustListenPacket(std::string_view addr) {
  auto got = ListenOn(addr);
  if (!got) {
    ADD_FAILURE() << addr << ": " << got.error();
    return nullptr;
  }
  auto pc = std::dynamic_pointer_cast<PacketConn>(*got);
  if (!pc) ADD_FAILURE() << addr << " is not a packet connection";
  return pc;
}

sockets::UniqueFd Connect(const SockAddr& to) {
  sockets::UniqueFd fd(::socket(to.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(fd.get(), to.data(), to.size()) != 0) return sockets::UniqueFd();
  return fd;
}

// Whether this process can open its own listener on host:port, which it can
// only once no socket of ours holds the port.
bool CanListenOn(const std::string& host, uint16_t port, int type = SOCK_STREAM) {
  sockets::UniqueFd fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0));
  const int one = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(port);
  ::inet_pton(AF_INET, host.c_str(), &sin.sin_addr);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&sin), sizeof(sin)) != 0) return false;
  return type != SOCK_STREAM || ::listen(fd.get(), 1) == 0;
}

std::string Echo(const Conn& conn, const sockets::UniqueFd& client, std::string_view text) {
  EXPECT_EQ(::write(client.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
  std::string got(text.size(), '\0');
  EXPECT_EQ(::read(conn.fd.get(), got.data(), got.size()), static_cast<ssize_t>(text.size()));
  return got;
}

int SockOpt(int fd, int level, int name) {
  int v = -1;
  socklen_t len = sizeof(v);
  EXPECT_EQ(::getsockopt(fd, level, name, &v, &len), 0);
  return v;
}

void ExpectFakeClosed(const Error& err, std::string_view op, const SockAddr& addr) {
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), fmt::format("{} {} {}: QUIC listener 'closed' 😉", op, addr.Network(), addr.String()));
  EXPECT_EQ(err.cause(), ErrFakeClosed());
  EXPECT_TRUE(err.Is(kFakeClosed));
  // An accept loop must end on it, so it is neither of these.
  EXPECT_FALSE(sockets::IsTimeout(err));
  EXPECT_FALSE(sockets::IsTemporary(err));
}

template <class Done>
bool RunUntil(boost::asio::io_context& ioc, Done done) {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    ioc.restart();
    ioc.run_for(5ms);
  }
  return done();
}

TEST(SharedListener, ReloadKeepsTheSocketForTheNewConfiguration) {
  auto old_cfg = MustListen("127.0.0.11:0");
  auto new_cfg = MustListen("127.0.0.11:0");
  ASSERT_TRUE(old_cfg && new_cfg);
  EXPECT_NE(old_cfg, new_cfg);
  EXPECT_EQ(old_cfg->NativeHandle(), new_cfg->NativeHandle());
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.11:0"), 2);
  const SockAddr addr = new_cfg->Addr();
  EXPECT_EQ(addr.String().rfind("127.0.0.11:", 0), 0u);

  // The old configuration's accept loop is blocked when it stops.
  auto pending = std::async(std::launch::async, [&] { return old_cfg->Accept(); });
  std::this_thread::sleep_for(50ms);
  const auto closed_at = std::chrono::steady_clock::now();
  EXPECT_FALSE(old_cfg->Close());
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - closed_at, 5s);
  auto woken = pending.get();
  ASSERT_FALSE(woken);
  ExpectFakeClosed(woken.error(), "accept", addr);
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.11:0"), 1);

  // A second Close gives back nothing more; Accept fails at once.
  EXPECT_FALSE(old_cfg->Close());
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.11:0"), 1);
  auto again = old_cfg->Accept();
  ASSERT_FALSE(again);
  ExpectFakeClosed(again.error(), "accept", addr);

  // The socket is still bound and accepting, for the new configuration.
  auto client = Connect(addr);
  ASSERT_TRUE(client);
  auto conn = new_cfg->Accept();
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(conn->remote.String(), SockAddr::Local(client.get()).String());
  EXPECT_EQ(conn->local.String(), addr.String());
  EXPECT_EQ(Echo(*conn, client, "hello"), "hello");
  EXPECT_FALSE(CanListenOn("127.0.0.11", addr.Port()));

  // The last release closes the real socket: the port is free again.
  EXPECT_FALSE(new_cfg->Close());
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.11:0"), 0);
  EXPECT_TRUE(CanListenOn("127.0.0.11", addr.Port()));
}

TEST(SharedListener, AsyncAcceptEndsOnlyForTheClosedHandle) {
  boost::asio::io_context ioc;
  auto old_cfg = MustListen("127.0.0.12:0");
  auto new_cfg = MustListen("127.0.0.12:0");
  ASSERT_TRUE(old_cfg && new_cfg);
  const SockAddr addr = new_cfg->Addr();

  std::optional<Result<Conn>> old_got, new_got;
  old_cfg->AsyncAccept(ioc, [&](Result<Conn> r) { old_got = std::move(r); });
  new_cfg->AsyncAccept(ioc, [&](Result<Conn> r) { new_got = std::move(r); });
  ioc.poll();
  EXPECT_FALSE(old_got || new_got);

  EXPECT_FALSE(old_cfg->Close());
  ASSERT_TRUE(RunUntil(ioc, [&] { return old_got.has_value(); }));
  ASSERT_FALSE(*old_got);
  ExpectFakeClosed(old_got->error(), "accept", addr);
  // The other configuration's pending accept was not disturbed.
  EXPECT_FALSE(new_got);

  auto client = Connect(addr);
  ASSERT_TRUE(client);
  ASSERT_TRUE(RunUntil(ioc, [&] { return new_got.has_value(); }));
  ASSERT_TRUE(*new_got) << new_got->error();
  EXPECT_EQ(Echo(**new_got, client, "over asio"), "over asio");
  EXPECT_EQ(::fcntl((*new_got)->fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);

  // A closed handle answers at once, on the io_context, never inline.
  bool late = false;
  old_cfg->AsyncAccept(ioc, [&](Result<Conn> r) {
    late = true;
    ExpectFakeClosed(r.error(), "accept", addr);
  });
  EXPECT_FALSE(late);
  ASSERT_TRUE(RunUntil(ioc, [&] { return late; }));

  new_cfg->AsyncAccept(ioc, [](Result<Conn>) {});
  EXPECT_FALSE(new_cfg->Close());
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.12:0"), 0);
  // The per-io_context descriptors go once the io_context runs the close.
  EXPECT_TRUE(RunUntil(ioc, [&] { return CanListenOn("127.0.0.12", addr.Port()); }));
}

TEST(SharedListener, EachConfigurationKeepsItsKeepAlive) {
  int controls = 0;
  ListenConfig first;
  first.keep_alive = -1s;  // no keep-alive
  first.control = [&](std::string_view, std::string_view, int) {
    ++controls;
    return Error();
  };
  ListenConfig second = first;
  second.keep_alive_config = {.enable = true, .idle = 37s, .interval = 11s, .count = 4};

  auto a = MustListen("127.0.0.13:0", first);
  auto b = MustListen("127.0.0.13:0", second);
  ASSERT_TRUE(a && b);
  // The pooled socket was opened once, with the first settings.
  EXPECT_EQ(controls, 1);

  auto ca = Connect(a->Addr());
  auto conn_a = a->Accept();
  ASSERT_TRUE(conn_a);
  EXPECT_EQ(SockOpt(conn_a->fd.get(), SOL_SOCKET, SO_KEEPALIVE), 0);

  auto cb = Connect(b->Addr());
  auto conn_b = b->Accept();
  ASSERT_TRUE(conn_b);
  EXPECT_EQ(SockOpt(conn_b->fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SockOpt(conn_b->fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), 37);
  EXPECT_EQ(SockOpt(conn_b->fd.get(), IPPROTO_TCP, TCP_KEEPINTVL), 11);
  EXPECT_EQ(SockOpt(conn_b->fd.get(), IPPROTO_TCP, TCP_KEEPCNT), 4);

  // Where a handle has no configuration of its own, the period of the
  // Listen that opened the socket applies.
  ListenConfig period;
  period.keep_alive = 20s;
  auto c = MustListen("127.0.0.19:0", period);
  ASSERT_TRUE(c);
  auto cc = Connect(c->Addr());
  auto conn_c = c->Accept();
  ASSERT_TRUE(conn_c);
  EXPECT_EQ(SockOpt(conn_c->fd.get(), SOL_SOCKET, SO_KEEPALIVE), 1);
  EXPECT_EQ(SockOpt(conn_c->fd.get(), IPPROTO_TCP, TCP_KEEPIDLE), 20);
}

TEST(SharedListener, ConcurrentListensOpenOneSocket) {
  constexpr int kThreads = 8;
  std::vector<std::future<std::shared_ptr<Listener>>> started;
  for (int i = 0; i < kThreads; ++i) {
    started.push_back(std::async(std::launch::async, [] { return MustListen("127.0.0.14:0"); }));
  }
  std::vector<std::shared_ptr<Listener>> all;
  for (auto& f : started) all.push_back(f.get());
  for (const auto& ln : all) {
    ASSERT_TRUE(ln);
    EXPECT_EQ(ln->NativeHandle(), all[0]->NativeHandle());
  }
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.14:0"), kThreads);
  all.clear();  // dropping a handle releases it like Close
  EXPECT_EQ(ListenerUsage("tcp", "127.0.0.14:0"), 0);
}

TEST(SharedListener, FailedListenLeavesNoEntry) {
  auto holder = sockets::ListenStream({}, "tcp", "127.0.0.15:0");
  ASSERT_TRUE(holder);
  const std::string taken = SockAddr::Local(holder->get()).String();
  auto got = ListenOn(taken);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "listen tcp " + taken + ": bind: address already in use");
  EXPECT_EQ(ListenerUsage("tcp", taken), 0);
}

class UnixSocketTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/orvak-listen-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  static uint32_t Mode(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    EXPECT_TRUE(S_ISSOCK(st.st_mode)) << path;
    return st.st_mode & 07777;
  }

  std::string dir_;
};

TEST_F(UnixSocketTest, PermissionSuffixSetsTheFileModeAndSharesTheKey) {
  const std::string path = dir_ + "/app.sock";
  auto a = MustListen("unix/" + path + "|0222");
  ASSERT_TRUE(a);
  EXPECT_EQ(Mode(path), 0222u);
  EXPECT_EQ(a->Addr().String(), path);

  // The suffix is no part of the key: this is the same socket.
  auto b = MustListen("unix/" + path + "|0600");
  ASSERT_TRUE(b);
  EXPECT_EQ(ListenerUsage("unix", path), 2);
  EXPECT_EQ(a->NativeHandle(), b->NativeHandle());
  EXPECT_EQ(Mode(path), 0600u);

  EXPECT_FALSE(a->Close());
  auto client = Connect(b->Addr());
  ASSERT_TRUE(client);
  auto conn = b->Accept();
  ASSERT_TRUE(conn) << conn.error();
  EXPECT_EQ(Echo(*conn, client, "unix"), "unix");

  EXPECT_FALSE(b->Close());
  EXPECT_EQ(ListenerUsage("unix", path), 0);
  // The socket file goes with the socket, so the path can be listened on again.
  EXPECT_FALSE(std::filesystem::exists(path));
  auto c = MustListen("unix/" + path);
  ASSERT_TRUE(c);
  EXPECT_EQ(Mode(path), 0200u);  // the mode without a suffix
}

TEST_F(UnixSocketTest, AbstractAndDatagramSockets) {
  const std::string name = "@orvak-listen-test-" + std::to_string(::getpid());
  auto abstract = MustListen("unix/" + name + "|0222");
  ASSERT_TRUE(abstract);
  EXPECT_EQ(abstract->Addr().String(), name);
  EXPECT_EQ(ListenerUsage("unix", name), 1);

  const std::string path = dir_ + "/dgram.sock";
  auto pc = MustListenPacket("unixgram/" + path + "|0660");
  ASSERT_TRUE(pc);
  EXPECT_EQ(Mode(path), 0660u);
  EXPECT_EQ(pc->LocalAddr().Network(), "unixgram");
  EXPECT_FALSE(pc->Close());
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(UnixSocketTest, ModeFailureReleasesTheListener) {
  const std::string path = dir_ + "/x.sock";
  auto a = MustListen("unix/" + path);
  ASSERT_TRUE(a);
  // The second Listen shares the socket, whose file is gone by now.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto b = ListenOn("unix/" + path + "|0222");
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(),
            "unable to set permissions (--w--w--w-) on " + path + ": chmod " + path + ": no such file or directory");
  EXPECT_EQ(ListenerUsage("unix", path), 1);  // only a's reference is left
}

TEST(DescriptorListener, InheritedSockets) {
  struct Case {
    std::string addr, err;
  };
  const Case cases[] = {
      {"fd/abc", "invalid file descriptor: parsing \"abc\": invalid syntax"},
      {"fd/", "invalid file descriptor: parsing \"\": invalid syntax"},
      {"fdgram/99999999999", "invalid socket file descriptor: 99999999999"},
  };
  for (const auto& c : cases) {
    auto got = ListenOn(c.addr);
    ASSERT_FALSE(got) << c.addr;
    EXPECT_EQ(got.error().message(), c.err);
  }

  // A socket handed down under a number of its own.
  auto parent = sockets::ListenStream({}, "tcp", "127.0.0.16:0");
  ASSERT_TRUE(parent);
  const int number = ::fcntl(parent->get(), F_DUPFD_CLOEXEC, 700);
  ASSERT_GE(number, 700);
  parent->Reset();
  const std::string key_addr = std::to_string(number);
  for (int round = 0; round < 2; ++round) {
    auto ln = MustListen("fd/" + key_addr);
    ASSERT_TRUE(ln);
    EXPECT_EQ(ListenerUsage("fd", key_addr), 1);
    auto client = Connect(ln->Addr());
    ASSERT_TRUE(client);
    auto conn = ln->Accept();
    ASSERT_TRUE(conn) << conn.error();
    EXPECT_EQ(Echo(*conn, client, "inherited"), "inherited");
    EXPECT_FALSE(ln->Close());
    // The inherited descriptor itself stays open for the next configuration.
    EXPECT_NE(::fcntl(number, F_GETFD), -1) << "round " << round;
  }

  // The number of a descriptor that is not a listening socket.
  auto udp = sockets::ListenPacket({}, "udp4", "127.0.0.16:0");
  ASSERT_TRUE(udp);
  auto wrong = ListenOn("fd/" + std::to_string(udp->get()));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), fmt::format("file fd/{}: not a stream socket", udp->get()));
  auto gram = MustListenPacket("fdgram/" + std::to_string(udp->get()));
  ASSERT_TRUE(gram);
  EXPECT_EQ(gram->LocalAddr().Port(), SockAddr::Local(udp->get()).Port());

  // Listeners never close what they inherit; the parent (this test) does.
  ::close(number);
}

TEST(ListenAll, OpensThePortsInOrderOrNothing) {
  const uint16_t base = static_cast<uint16_t>(testing_env::FreeLoopbackPorts(3));
  ASSERT_NE(base, 0);
  auto range = ParseNetworkAddress(fmt::format("127.0.0.17:{}-{}", base, base + 2));
  ASSERT_TRUE(range);
  const std::string first_port = fmt::format("127.0.0.17:{}", base);

  auto all = range->ListenAll(Context(), {});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ(all->size(), 3u);
  for (uint16_t i = 0; i < 3; ++i) {
    auto ln = std::dynamic_pointer_cast<Listener>((*all)[i]);
    ASSERT_TRUE(ln);
    EXPECT_EQ(ln->Addr().Port(), base + i);
  }
  for (auto& l : *all) l->Close();
  EXPECT_EQ(ListenerUsage("tcp", first_port), 0);

  // One port taken: the whole range fails and the first port is released.
  auto holder = sockets::ListenStream({}, "tcp", fmt::format("127.0.0.17:{}", base + 1));
  ASSERT_TRUE(holder);
  auto partial = range->ListenAll(Context(), {});
  ASSERT_FALSE(partial);
  EXPECT_EQ(partial.error().message(), fmt::format("listen tcp 127.0.0.17:{}: bind: address already in use", base + 1));
  EXPECT_EQ(ListenerUsage("tcp", first_port), 0);

  // A context already done opens nothing.
  holder->Reset();
  auto [ctx, cancel] = NewContext(Context());
  cancel();
  auto cancelled = range->ListenAll(ctx, {});
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), "context canceled");
  EXPECT_EQ(ListenerUsage("tcp", first_port), 0);
}

TEST(SharedPacketConn, FakeCloseEndsReadsOfThatHandleOnly) {
  auto old_cfg = MustListenPacket("udp/127.0.0.18:0");
  auto new_cfg = MustListenPacket("udp/127.0.0.18:0");
  ASSERT_TRUE(old_cfg && new_cfg);
  EXPECT_EQ(ListenerUsage("udp", "127.0.0.18:0"), 2);
  EXPECT_EQ(old_cfg->Unwrap(), new_cfg->Unwrap());
  ASSERT_TRUE(old_cfg->Unwrap());
  const SockAddr addr = new_cfg->LocalAddr();
  EXPECT_EQ(addr.Network(), "udp");

  std::byte buf[64];
  auto pending = std::async(std::launch::async, [&] { return old_cfg->ReadFrom(buf); });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(old_cfg->Close());
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  auto woken = pending.get();
  ASSERT_FALSE(woken);
  ExpectFakeClosed(woken.error(), "readfrom", addr);
  auto again = old_cfg->ReadFrom(buf);
  ASSERT_FALSE(again);
  ExpectFakeClosed(again.error(), "readfrom", addr);

  // The new configuration still reads, writes and keeps its deadlines.
  sockets::UniqueFd peer(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  ASSERT_EQ(::sendto(peer.get(), "ping", 4, 0, addr.data(), addr.size()), 4);
  std::byte got[64];
  auto packet = new_cfg->ReadFrom(got);
  ASSERT_TRUE(packet) << packet.error();
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(got), packet->size), "ping");
  EXPECT_EQ(packet->from.String(), fmt::format("127.0.0.1:{}", SockAddr::Local(peer.get()).Port()));
  const char pong[] = "pong";
  ASSERT_TRUE(new_cfg->WriteTo(std::as_bytes(std::span(pong, 4)), packet->from));
  char reply[8] = {};
  EXPECT_EQ(::recv(peer.get(), reply, sizeof(reply), 0), 4);

  ASSERT_FALSE(new_cfg->SetReadDeadline(std::chrono::steady_clock::now() + 30ms));
  auto timed_out = new_cfg->ReadFrom(got);
  ASSERT_FALSE(timed_out);
  EXPECT_TRUE(sockets::IsTimeout(timed_out.error()));
  EXPECT_EQ(timed_out.error().message(), "read udp " + addr.String() + ": i/o timeout");
  ASSERT_FALSE(new_cfg->SetReadDeadline(std::nullopt));

  // And through an io_context.
  boost::asio::io_context ioc;
  std::optional<Result<PacketConn::Packet>> async_got;
  new_cfg->AsyncReadFrom(ioc, got, [&](Result<PacketConn::Packet> r) { async_got = std::move(r); });
  ASSERT_EQ(::sendto(peer.get(), "async", 5, 0, addr.data(), addr.size()), 5);
  ASSERT_TRUE(RunUntil(ioc, [&] { return async_got.has_value(); }));
  ASSERT_TRUE(*async_got) << async_got->error();
  EXPECT_EQ((*async_got)->size, 5u);

  // A read pending on the io_context at Close ends with the same error.
  async_got.reset();
  new_cfg->AsyncReadFrom(ioc, got, [&](Result<PacketConn::Packet> r) { async_got = std::move(r); });
  ioc.restart();
  ioc.poll();
  EXPECT_FALSE(new_cfg->Close());
  ASSERT_TRUE(RunUntil(ioc, [&] { return async_got.has_value(); }));
  ASSERT_FALSE(*async_got);
  ExpectFakeClosed(async_got->error(), "readfrom", addr);
  EXPECT_EQ(ListenerUsage("udp", "127.0.0.18:0"), 0);
  EXPECT_TRUE(RunUntil(ioc, [&] { return CanListenOn("127.0.0.18", addr.Port(), SOCK_DGRAM); }));
}

TEST(RawIPListener, IsNeverPooled) {
  auto a = ListenOn("ip4:icmp/127.0.0.1");
  if (!a && sockets::ErrnoOf(a.error()) == EPERM) GTEST_SKIP() << "raw sockets need privileges";
  ASSERT_TRUE(a) << a.error();
  auto b = ListenOn("ip4:icmp/127.0.0.1");
  ASSERT_TRUE(b);
  auto pa = std::dynamic_pointer_cast<PacketConn>(*a);
  auto pb = std::dynamic_pointer_cast<PacketConn>(*b);
  ASSERT_TRUE(pa && pb);
  EXPECT_NE(pa->NativeHandle(), pb->NativeHandle());
  EXPECT_EQ(pa->LocalAddr().String(), "127.0.0.1");
  EXPECT_EQ(pa->Unwrap(), nullptr);
}

// The plugin registry lives as long as the process, so the test plugins are
// registered once and report through state that does too.
struct PluginProbe {
  std::mutex mu;
  std::string seen;
  std::shared_ptr<Closer> give;
};
PluginProbe& Probe() {
  static PluginProbe probe;
  return probe;
}

Result<std::shared_ptr<Closer>> GiveNothing(const Context&, std::string_view, std::string_view, std::string_view,
                                            unsigned, const ListenConfig&) {
  return nullptr;
}

TEST(NetworkPlugins, ConsultedBeforeTheBuiltInNetworks) {
  EXPECT_EQ(RegisterNetwork("tcp", GiveNothing).message(), "network tcp is built in");
  EXPECT_EQ(RegisterNetwork("ip4:icmp", GiveNothing).message(), "network ip4:icmp is built in");
  EXPECT_EQ(RegisterNetwork("", GiveNothing).message(), "network name must not be empty");

  static const Error registered =
      RegisterNetwork("test-plugin",
                      [](const Context&, std::string_view network, std::string_view host, std::string_view port,
                         unsigned offset, const ListenConfig&) -> Result<std::shared_ptr<Closer>> {
                        std::lock_guard lock(Probe().mu);
                        Probe().seen = fmt::format("{} {} {} {}", network, host, port, offset);
                        return Probe().give;
                      });
  ASSERT_FALSE(registered);
  EXPECT_EQ(RegisterNetwork("test-plugin", GiveNothing).message(), "network test-plugin is already registered");

  struct Fake : Closer {
    Error Close() override { return Error(); }
  };
  auto fake = std::make_shared<Fake>();
  {
    std::lock_guard lock(Probe().mu);
    Probe().give = fake;
  }
  auto na = ParseNetworkAddress("test-plugin/example:8000-8009");
  ASSERT_TRUE(na);
  auto got = na->Listen(Context(), 3, {});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, fake);
  EXPECT_EQ(Probe().seen, "test-plugin example 8000-8009 3");

  // A plugin that gives nothing leaves the address to the built-in networks.
  static const Error nothing = RegisterNetwork("test-nothing", GiveNothing);
  ASSERT_FALSE(nothing);
  auto fallthrough = ListenOn("test-nothing/127.0.0.1:0");
  ASSERT_FALSE(fallthrough);
  EXPECT_EQ(fallthrough.error().message(), "listen test-nothing: unknown network test-nothing");
}

}  // namespace
}  // namespace orvak

namespace orvak {
namespace {

std::shared_ptr<const quic::TlsConfig> TlsNamed() {
  auto cfg = std::make_shared<quic::TlsConfig>();
  cfg->configure = [](gnutls_session_int*, const quic::TlsConfig::Hello&) { return Error(); };
  return cfg;
}

std::shared_ptr<QuicListener> MustListenQUIC(std::string_view addr, std::shared_ptr<const quic::TlsConfig> tls) {
  auto na = ParseNetworkAddress(addr);
  if (!na) {
    ADD_FAILURE() << na.error();
    return nullptr;
  }
  auto got = na->ListenQUIC(Context(), 0, {}, std::move(tls), std::nullopt);
  if (!got) {
    ADD_FAILURE() << addr << ": " << got.error();
    return nullptr;
  }
  return *got;
}

// Accept on its own thread, as the HTTP/3 server runs it.
std::future<Error> AcceptAsync(const std::shared_ptr<QuicListener>& l) {
  return std::async(std::launch::async, [l] { return l->Accept([](quic::Endpoint&, const quic::Initial&) { return nullptr; }); });
}

uint16_t PortOf(const quic::Addr& a) { return ntohs(reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_port); }

TEST(SharedQuicListener, ConfigurationsShareOneListenerAndHandOverHandshakes) {
  auto tls_a = TlsNamed(), tls_b = TlsNamed();
  auto a = MustListenQUIC("udp/127.0.0.21:0", tls_a);
  auto b = MustListenQUIC("udp/127.0.0.21:0", tls_b);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(ListenerUsage("quicudp", "127.0.0.21:0"), 2);
  EXPECT_EQ(ListenerUsage("udp", "127.0.0.21:0"), 1) << "one UDP socket beneath";
  const uint16_t port = PortOf(a->LocalAddr());
  EXPECT_EQ(port, PortOf(b->LocalAddr()));
  // The first configuration serves every handshake until its holder closes.
  EXPECT_TRUE(a->Serves(tls_a.get()));
  EXPECT_TRUE(b->Serves(tls_a.get()));

  auto a_accept = AcceptAsync(a), b_accept = AcceptAsync(b);
  EXPECT_EQ(a_accept.wait_for(50ms), std::future_status::timeout);
  EXPECT_FALSE(a->Close());
  ASSERT_EQ(a_accept.wait_for(5s), std::future_status::ready);
  const Error a_err = a_accept.get();
  EXPECT_TRUE(a_err.Is(kFakeClosed)) << a_err;
  EXPECT_TRUE(std::string_view(a_err.message()).ends_with("QUIC listener 'closed' 😉")) << a_err;
  // The other holder still accepts, and its configuration takes over.
  EXPECT_EQ(b_accept.wait_for(50ms), std::future_status::timeout);
  EXPECT_TRUE(b->Serves(tls_b.get()));
  // The socket stays until every holder's second close.
  EXPECT_FALSE(a->Close());
  EXPECT_EQ(ListenerUsage("quicudp", "127.0.0.21:0"), 1);
  EXPECT_EQ(ListenerUsage("udp", "127.0.0.21:0"), 1);
  EXPECT_FALSE(CanListenOn("127.0.0.21", port, SOCK_DGRAM));
  b->Close();
  ASSERT_EQ(b_accept.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(b_accept.get().Is(kFakeClosed));
  b->Close();
  EXPECT_EQ(ListenerUsage("quicudp", "127.0.0.21:0"), 0);
  EXPECT_EQ(ListenerUsage("udp", "127.0.0.21:0"), 0);
  EXPECT_TRUE(CanListenOn("127.0.0.21", port, SOCK_DGRAM));
}

TEST(SharedQuicListener, OneConfigurationRegistersOnce) {
  auto tls_a = TlsNamed(), tls_b = TlsNamed();
  auto a1 = MustListenQUIC("udp/127.0.0.22:0", tls_a);
  auto a2 = MustListenQUIC("udp/127.0.0.22:0", tls_a);
  auto b = MustListenQUIC("udp/127.0.0.22:0", tls_b);
  ASSERT_TRUE(a1 && a2 && b);
  EXPECT_TRUE(b->Serves(tls_a.get()));
  // The first close of either holder withdraws the shared registration.
  a2->Close();
  EXPECT_TRUE(a1->Serves(tls_b.get()));
  // Withdrawn for a1 too: its accept ends at once.
  auto a1_accept = AcceptAsync(a1);
  ASSERT_EQ(a1_accept.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(a1_accept.get().Is(kFakeClosed)) << "a1 itself is still open";
  for (auto& l : {a1, a2, b}) {
    l->Close();
    l->Close();
  }
  EXPECT_EQ(ListenerUsage("udp", "127.0.0.22:0"), 0);
}

TEST(SharedQuicListener, AcceptAfterReleaseFailsWithTheCancellation) {
  auto l = MustListenQUIC("udp/127.0.0.23:0", TlsNamed());
  ASSERT_TRUE(l);
  l->Close();
  l->Close();
  const Error err = AcceptAsync(l).get();
  ASSERT_TRUE(err);
  EXPECT_FALSE(err.Is(kFakeClosed)) << err;
}

TEST(SharedQuicListener, RefusesStreamNetworksAndConfigurationsWithoutCallback) {
  auto tcp = ParseNetworkAddress("tcp/127.0.0.24:0");
  ASSERT_TRUE(tcp);
  EXPECT_FALSE(tcp->ListenQUIC(Context(), 0, {}, TlsNamed(), std::nullopt));
  auto udp = ParseNetworkAddress("udp/127.0.0.24:0");
  ASSERT_TRUE(udp);
  EXPECT_FALSE(udp->ListenQUIC(Context(), 0, {}, std::make_shared<quic::TlsConfig>(), std::nullopt));
  EXPECT_EQ(ListenerUsage("udp", "127.0.0.24:0"), 0) << "nothing left pooled";
}

}  // namespace
}  // namespace orvak
