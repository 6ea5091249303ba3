// A process asked for io_uring where the kernel refuses it (here a seccomp
// filter that fails io_uring_setup) runs on epoll and still serves.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/harness_test.h"
#include "platform/http/handler.h"
#include "platform/net/io_backend.h"

extern char** environ;

namespace orvak::http {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Where the child writes "port back-end reason" once it serves.
constexpr const char* kChildEnv = "ORVAK_TEST_FALLBACK_CHILD";

// Fails io_uring_setup with EPERM, as container runtimes' default profiles do.
void DenyIoUringSetup() {
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AUDIT_ARCH_X86_64, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_io_uring_setup, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) ::_exit(126);
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) ::_exit(126);
}

TEST(IoBackendFallback, RefusedIoUringServesOnEpoll) {
#if !defined(__x86_64__)
  GTEST_SKIP() << "the filter is written for x86-64";
#endif
  if (std::getenv(kChildEnv)) GTEST_SKIP() << "the child's run";
  const auto dir = std::filesystem::temp_directory_path() / ("orvak_fallback_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string out = (dir / "serving").string();
  // Everything the child needs is made before the fork: after it, only
  // system calls.
  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string_view v(*e);
    if (v.starts_with("ORVAK_IO_BACKEND=") || v.starts_with(std::string(kChildEnv) + "=")) continue;
    env_strings.emplace_back(v);
  }
  env_strings.push_back("ORVAK_IO_BACKEND=io_uring");
  env_strings.push_back(std::string(kChildEnv) + "=" + out);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::string self = "/proc/self/exe", filter = "--gtest_filter=IoBackendFallback.Child";
  char* argv[] = {self.data(), filter.data(), nullptr};

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    DenyIoUringSetup();
    ::execve(self.c_str(), argv, envp.data());
    ::_exit(127);
  }
  std::string line;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
    if (std::ifstream f(out); f && std::getline(f, line) && !line.empty()) break;
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    std::this_thread::sleep_for(20ms);
  }
  std::istringstream fields(line);
  int port = 0;
  std::string backend, reason;
  fields >> port >> backend;
  std::getline(fields, reason);
  EXPECT_EQ(backend, "epoll");
  EXPECT_THAT(reason, HasSubstr("io_uring refused: io_uring_setup: Operation not permitted"));
  if (port > 0) {
    auto r = testing::Curl("-s http://127.0.0.1:" + std::to_string(port) + "/");
    EXPECT_EQ(r.exit_code, 0) << r.output;
    EXPECT_EQ(r.output, "served on epoll");
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  std::filesystem::remove_all(dir);
}

// The child of the test above, under the filter.
TEST(IoBackendFallback, Child) {
  const char* out = std::getenv(kChildEnv);
  if (!out) GTEST_SKIP() << "runs as the child of RefusedIoUringServesOnEpoll";
  ServerOptions o;
  o.handler = std::make_shared<HandlerFunc>([](ResponseWriter& w, Request&) -> Task<Error> {
    const std::string body = "served on " + std::string(net::IoBackendName(net::ChosenIoBackend().backend));
    co_return co_await w.Write(body);
  });
  testing::TestServer ts(std::move(o));
  const net::IoBackendChoice& choice = net::ChosenIoBackend();
  {
    std::ofstream f(std::string(out) + ".tmp");
    f << ts.port() << ' ' << net::IoBackendName(choice.backend) << ' ' << choice.reason << '\n';
  }
  std::filesystem::rename(std::string(out) + ".tmp", out);
  // Serves until the parent ends it.
  std::this_thread::sleep_for(60s);
}

}  // namespace
}  // namespace orvak::http
