/*
 * Tests the pingback check, the choice of admin address and the reload and stop commands over real
 * sockets and files. AdminStub is an HTTP server that records each request before it answers. A
 * test sends something through AdminAPIRequest, or runs a whole command through RunCommand, and
 * then compares Last() with what should have arrived. The failure tests match mostly on the start
 * of the message, because the rest comes from the system or a parser.
 */
#include "cmd/start_stop.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/admin.h"
#include "platform/http/harness_test.h"

namespace orvak::orvakcmd {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A private directory, removed at the end of the scope.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orvak_start_stop_XXXXXX").string();
    // mkdtemp fills in the X characters in place and returns the same buffer, so the template must
    // be writable and path_ takes its own copy.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string File(const std::string& name, const std::string& content) const {
    std::string p = path_ + "/" + name;
    // The stream is a temporary: it is flushed and closed at the end of this statement, so the
    // content is on disk before the path is returned.
    std::ofstream(p) << content;
    return p;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

TEST(HandlePingbackConnTest, OnlyTheExactBytesConfirm) {
  const std::string expect = "0123456789abcdef0123456789ABCDEF";
  // A mismatch is reported as the hex of the bytes received, two digits each. The 31-byte row
  // lacks the final F (46), so its text stops at 45; sending nothing leaves nothing after the
  // colon.
  struct Case {
    std::string sent;
    std::string error;  // empty: confirmed
  } cases[] = {
      {expect, ""},
      // Only 32 bytes are read: what follows them does not matter.
      {expect + "!", ""},
      {expect.substr(0, 31), "wrong confirmation: " + std::string("30313233343536373839616263646566") +
                                 "303132333435363738394142434445"},
      {"", "wrong confirmation: "},
      {std::string("\x00\xff", 2), "wrong confirmation: 00ff"},
  };
  for (const Case& c : cases) {
    // The sizes 32, 33, 31, 0 and 2 all differ, so the size alone names the row without printing
    // raw bytes.
    SCOPED_TRACE(c.sent.size());
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    // One thread can play both ends because these few bytes fit in the socket buffer. The shutdown
    // that follows gives the reader an end of stream; without it the rows shorter than 32 bytes
    // would leave it waiting.
    ASSERT_EQ(::send(fds[1], c.sent.data(), c.sent.size(), 0), static_cast<ssize_t>(c.sent.size()));
    ::shutdown(fds[1], SHUT_WR);
    // The handler closes fds[0] itself, which is why the test closes only fds[1].
    Error err = handlePingbackConn(fds[0], expect);
    EXPECT_EQ(err ? err.message() : "", c.error);
    // Our end was closed: the peer sees the end (or a reset, when bytes
    // were left unread) at once, not a stream still open.
    char b;
    // Without MSG_DONTWAIT a descriptor left open would hang the test here; with it, recv fails
    // with EAGAIN and the next check reports it.
    const ssize_t n = ::recv(fds[1], &b, 1, MSG_DONTWAIT);
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET)) << n << " " << std::strerror(errno);
    ::close(fds[1]);
  }
}

TEST(DetermineAdminAPIAddressTest, FlagThenConfigThenDefault) {
  TempDir dir;
  const std::string unix_cfg = dir.File("unix.json", R"({"admin":{"listen":"unix//run/orvak.sock"}})");
  const std::string missing = dir.path() + "/missing.json";
  const char* env = std::getenv("ORVAK_ADMIN");
  // The expectation follows the environment, so the test holds whether or not ORVAK_ADMIN is set
  // on the machine running it.
  const std::string def = env ? env : "localhost:2019";
  // The test never creates x.json: when bytes are given, the file name only has to be non-empty.
  // The first row also carries a different address in its bytes, which shows that the flag wins.
  struct Case {
    std::string flag, bytes, file;
    std::string want;  // or, with a leading "!", the start of the error
  } cases[] = {
      {"127.0.0.1:9999", R"({"admin":{"listen":"other:1"}})", "x.json", "127.0.0.1:9999"},
      // Members the admin configuration does not define are ignored.
      {"", R"({"admin":{"listen":"localhost:3000","future":1},"apps":{"x":{}},"more":[]})", "x.json",
       "localhost:3000"},
      // A disabled endpoint does not change the answer.
      {"", R"({"admin":{"disabled":true,"listen":"localhost:3001"}})", "x.json", "localhost:3001"},
      {"", R"({"apps":{}})", "x.json", def},
      {"", R"({"admin":{"listen":""}})", "x.json", def},
      // Config bytes count only with a config file name.
      {"", R"({"admin":{"listen":"localhost:3002"}})", "", def},
      {"", "", "", def},
      // Without bytes the file is read.
      {"", "", unix_cfg, "unix//run/orvak.sock"},
      {"", "", missing, "!reading config from file: open " + missing},
      {"", R"({"admin":{"listen":5}})", "x.json", "!unmarshaling admin listener address from config: "},
      {"", R"({"admin":)", "x.json", "!unmarshaling admin listener address from config: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag + " | " + c.bytes + " | " + c.file);
    Result<std::string> got = DetermineAdminAPIAddress(c.flag, c.bytes, c.file, "");
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << *got;
      EXPECT_THAT(got.error().message(), StartsWith(c.want.substr(1)));
    } else {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(DefaultAdminListen(), def);
}

// What the test admin endpoint saw of each request.
struct Seen {
  std::string method, path, host, body;
  http::Header header;
};

// Answers by path: /refuse gives a 403, /huge a 400 with a 3 MiB body, and other paths the body
// "fine". The handler captures this, so a stub must stay where it was built.
class AdminStub {
 public:
  explicit AdminStub(std::shared_ptr<http::Listener> listener = nullptr) {
    http::ServerOptions o;
    o.handler = std::make_shared<http::HandlerFunc>([this](http::ResponseWriter& w,
                                                           http::Request& r) -> http::Task<Error> {
      auto body = co_await http::ReadAll(*r.body);
      if (!body) co_return body.error();
      {
        // The entry is stored before any response is written, so a client that has its answer will
        // find its request in Last(). The lock ends with this block and is not held across a
        // co_await.
        std::lock_guard lock(mu_);
        seen_.push_back({r.method, r.url.path, r.host, *body, r.header});
      }
      if (r.url.path == "/refuse") {
        w.WriteHeader(403);
        co_await w.Write("{\"error\":\"host not allowed: x\"}\n");
        co_return Error();
      }
      if (r.url.path == "/huge") {
        w.WriteHeader(400);
        // 2 MiB of a, then 1 MiB of b: a single b in the quoted error would show that the limit
        // was passed.
        const std::string huge = std::string(2 << 20, 'a') + std::string(1 << 20, 'b');
        co_await w.Write(huge);
        co_return Error();
      }
      co_await w.Write("fine");
      co_return Error();
    });
    server_ = std::make_unique<http::testing::TestServer>(std::move(o), std::move(listener));
  }
  // Useful only when the server listens on TCP; the Unix socket tests build their address from the
  // socket path.
  std::string Addr() const { return "127.0.0.1:" + std::to_string(server_->port()); }
  // Returns a copy taken under the lock, or an empty Seen when nothing has arrived yet.
  Seen Last() {
    std::lock_guard lock(mu_);
    return seen_.empty() ? Seen{} : seen_.back();
  }

 private:
  std::mutex mu_;
  std::vector<Seen> seen_;
  // Declared last so that it is destroyed first: the handler uses mu_ and seen_, which must
  // outlive the server.
  std::unique_ptr<http::testing::TestServer> server_;
};

TEST(AdminAPIRequestTest, TcpRequestHeadersAndBody) {
  AdminStub stub;
  http::Header given;
  given.Set("Content-Type", "text/x-test");
  given.Add("X-Pair", "a");
  given.Add("X-Pair", "b");
  Result<http::Response> resp = AdminAPIRequest(stub.Addr(), "POST", "/load", &given, "{\"apps\":{}}");
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_EQ(resp->status_code, 200);
  EXPECT_EQ(resp->body, "fine");
  Seen s = stub.Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/load");
  EXPECT_EQ(s.host, stub.Addr());
  EXPECT_EQ(s.body, "{\"apps\":{}}");
  EXPECT_EQ(s.header.Get("Origin"), "http://" + stub.Addr());
  // Given headers replace the request's own.
  EXPECT_EQ(s.header.Values("Content-Type"), (std::vector<std::string_view>{"text/x-test"}));
  EXPECT_EQ(s.header.Values("X-Pair"), (std::vector<std::string_view>{"a", "b"}));

  // With neither headers nor a body, no Content-Type may be made up.
  resp = AdminAPIRequest(stub.Addr(), "POST", "/stop", nullptr, std::nullopt);
  ASSERT_TRUE(resp) << resp.error();
  EXPECT_FALSE(stub.Last().header.Has("Content-Type"));
}

TEST(AdminAPIRequestTest, UnixSocketGoesWithoutOrigin) {
  TempDir dir;
  const std::string path = dir.path() + "/admin.sock";
  auto l = http::Listener::Listen("unix", path);
  ASSERT_TRUE(l) << l.error();
  AdminStub stub(*l);
  // The path is absolute, so the address reads unix//... with two slashes. The |0600 suffix is a
  // file mode, not part of the path, so both forms must reach the same socket.
  for (const std::string& addr : {"unix/" + path, "unix/" + path + "|0600"}) {
    SCOPED_TRACE(addr);
    Result<http::Response> resp = AdminAPIRequest(addr, "POST", "/stop", nullptr, std::nullopt);
    ASSERT_TRUE(resp) << resp.error();
    Seen s = stub.Last();
    EXPECT_EQ(s.path, "/stop");
    // A socket path is no host name, so a fixed Host is sent in its place.
    EXPECT_EQ(s.host, "127.0.0.1");
    EXPECT_FALSE(s.header.Has("Origin"));
  }
}

TEST(AdminAPIRequestTest, Failures) {
  AdminStub stub;
  // A port nobody listens on: bind one, then let it go.
  auto gone = http::Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(gone);
  // Port 0 let the system pick a free port; the number has to be read before the listener is
  // released.
  const std::string closed = "127.0.0.1:" + std::to_string((*gone)->Port());
  gone->reset();
  // The rows fail at three stages, told apart by their prefix: reading the address, connecting,
  // and the status of the answer. fd/3 is accepted as an address and fails only when the request
  // is performed.
  struct Case {
    std::string addr, path;
    std::string error;  // the start of it
  } cases[] = {
      {"127.0.0.1:2019-2020", "/stop", "invalid admin address 127.0.0.1:2019-2020: "},
      {"localhost:port", "/stop", "invalid admin address localhost:port: "},
      {"unix//tmp/a.sock|0444", "/stop", "invalid admin address unix//tmp/a.sock|0444: owner of the socket"},
      {"fd/3", "/stop", "performing request: "},
      {closed, "/stop", "performing request: "},
      {stub.Addr(), "/refuse", "orvak responded with error: HTTP 403: {\"error\":\"host not allowed: x\"}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    Result<http::Response> resp = AdminAPIRequest(c.addr, "POST", c.path, nullptr, std::nullopt);
    ASSERT_FALSE(resp);
    EXPECT_THAT(resp.error().message(), StartsWith(c.error));
  }
  // An error body is quoted up to 2 MiB.
  Result<http::Response> resp = AdminAPIRequest(stub.Addr(), "POST", "/huge", nullptr, std::nullopt);
  ASSERT_FALSE(resp);
  // The whole message is compared, so the quote must be exactly 2,097,152 bytes long with nothing
  // added after the cut.
  EXPECT_EQ(resp.error().message(), "orvak responded with error: HTTP 400: " + std::string(2 << 20, 'a'));
}

// Runs a command's function with the flags of its declaration.
std::pair<int, Error> RunCommand(Command decl, std::pair<int, Error> (*fn)(const Flags&),
                                 const std::vector<std::string>& args) {
  cli::Command pc(decl.Name);
  decl.SetupFunc(pc);
  // A parse failure gives -1, a status no test here expects, so it cannot pass for the command's
  // own result.
  if (Error err = pc.ParseFlags(args)) return {-1, err};
  return fn(Flags(pc));
}

TEST(ReloadTest, PostsTheConfigWithItsSource) {
  AdminStub stub;
  TempDir dir;
  // The config names the stub as its admin endpoint, so the rows without --address reach it only
  // if reload takes the address from the file.
  const std::string cfg = dir.File("cfg.json", R"({"admin":{"listen":")" + stub.Addr() + R"("},"apps":{}})");
  struct Case {
    std::vector<std::string> args;
    std::string cache_control;
  } cases[] = {
      {{"--config", cfg}, ""},
      {{"--config", cfg, "--force"}, "must-revalidate"},
      {{"-c", cfg, "-f", "--address", stub.Addr()}, "must-revalidate"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size());
    auto [status, err] = RunCommand(ReloadCommand(), cmdReload, c.args);
    ASSERT_FALSE(err) << err;
    EXPECT_EQ(status, 0);
    Seen s = stub.Last();
    EXPECT_EQ(s.method, "POST");
    EXPECT_EQ(s.path, "/load");
    EXPECT_EQ(s.header.Get("Content-Type"), "application/json");
    // Get returns an empty string for a missing header too, so Has is needed to tell absent from
    // empty.
    EXPECT_EQ(s.header.Has("Cache-Control"), !c.cache_control.empty());
    EXPECT_EQ(s.header.Get("Cache-Control"), c.cache_control);
    EXPECT_EQ(s.header.Get("Orvak-Config-Source-File"), cfg);
    // The adapter header must be sent even though no adapter was used and its value is empty.
    EXPECT_TRUE(s.header.Has("Orvak-Config-Source-Adapter"));
    EXPECT_EQ(s.header.Get("Orvak-Config-Source-Adapter"), "");
    EXPECT_THAT(s.body, HasSubstr(R"("apps":{})"));
  }
}

TEST(ReloadTest, Failures) {
  AdminStub stub;
  TempDir dir;
  // An address that cannot be dialled, whatever the config says.
  const std::string refused = dir.File("refused.json", R"({"admin":{"listen":")" + stub.Addr() + R"("}})");
  // The config points at a working stub, so this fails only because --address takes precedence
  // over it.
  auto [status, err] = RunCommand(ReloadCommand(), cmdReload, {"--config", refused, "--address", "fd/3"});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err.message(), StartsWith("sending configuration to instance: performing request: "));

  // No --config and no Orvakfile here.
  const auto cwd = std::filesystem::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks and
  // before TempDir removes this directory. The directory holds only refused.json, so no default
  // config is found.
  std::filesystem::current_path(dir.path());
  std::tie(status, err) = RunCommand(ReloadCommand(), cmdReload, {});
  std::filesystem::current_path(cwd);
  EXPECT_EQ(status, 1);
  EXPECT_EQ(err.message(), "no config file to load");
}

TEST(StopTest, PostsToTheAddressOfTheConfig) {
  TempDir dir;
  const std::string sock = dir.path() + "/admin.sock";
  auto l = http::Listener::Listen("unix", sock);
  ASSERT_TRUE(l) << l.error();
  AdminStub stub(*l);
  // No --address is passed below, so stop has to find the socket through this file.
  const std::string cfg = dir.File("cfg.json", R"({"admin":{"listen":"unix/)" + sock + R"("}})");
  auto [status, err] = RunCommand(StopCommand(), cmdStop, {"--config", cfg});
  ASSERT_FALSE(err) << err;
  EXPECT_EQ(status, 0);
  Seen s = stub.Last();
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.path, "/stop");
  EXPECT_EQ(s.host, "127.0.0.1");
  EXPECT_FALSE(s.header.Has("Origin"));
  EXPECT_TRUE(s.body.empty());

  // stop returns the request's error as it is.
  std::tie(status, err) = RunCommand(StopCommand(), cmdStop, {"--address", "fd/3"});
  EXPECT_EQ(status, 1);
  EXPECT_THAT(err.message(), StartsWith("performing request: "));
}

}  // namespace
}  // namespace orvak::orvakcmd
