/*
 * Starts a server process in the background and steers a running one through its admin API.
 * Starting opens a loopback listener, spawns this program as `run` with the listener's address,
 * and writes random bytes to the child's standard input; a connection that brings those bytes back
 * confirms the start. Detached threads feed the pipe, accept connections and wait for the child,
 * the last two reporting through a mutex-guarded state on which the command sleeps. Stopping and
 * reloading settle the admin address from flag, config or default, then send one HTTP request.
 */
#include "cmd/start_stop.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "cmd/load_config.h"
#include "core/admin.h"
#include "core/listen.h"
#include "core/logging.h"
#include "core/orvak.h"
#include "internal/sockets/sockets.h"
#include "platform/http/url.h"
#include "platform/json/fields.h"

extern char** environ;

namespace orvak::orvakcmd {

namespace {

// Length of the random value: cmdStart generates this many bytes and handlePingbackConn reads no
// more than that, so both sides of the comparison change together.
constexpr size_t kConfirmationSize = 32;
// The most of an error reply that is quoted back to the user.
constexpr size_t kMaxErrorBody = 2 << 20;

Error ErrnoError(std::string_view op, int err) { return Errorf("{}: {}", op, std::strerror(err)); }

// What `start` waits for: the first of the child's confirmation and its exit.
struct StartWait {
  // The state is held by shared_ptr because the detached threads may still use it after cmdStart
  // has returned. `mu` guards the fields once those threads run.
  std::mutex mu;
  std::condition_variable cv;
  bool confirmed = false;
  bool exited = false;
  // Empty before the exit and also after a clean one, so it means something only when `exited` is
  // set.
  Error exit_err;
  // The confirmation listener; the acceptor closes it when it ends, under
  // the lock, so that `start` never shuts down a reused descriptor.
  int listener = -1;
  // Set before the listener is shut down, so that the acceptor can tell a wanted end from a failed
  // accept and log just the latter.
  bool closing = false;
};

// "127.0.0.1:<port>" of a listening socket on TCP 127.0.0.1:0.
Result<std::string> ListenLoopback(int& fd_out) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(ErrnoError("listen tcp 127.0.0.1:0: socket", errno));
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then overwrites `sin` with the real
  // one, which goes into the returned address.
  sin.sin_port = 0;
  socklen_t len = sizeof sin;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    return Fail(ErrnoError("listen tcp 127.0.0.1:0", err));
  }
  fd_out = fd;
  return fmt::format("127.0.0.1:{}", ntohs(sin.sin_port));
}

// The wait's result as text: nothing for a clean exit.
Error WaitResult(int status) {
  // A child that ends with code 3 gives "exit status 3". Code 0 gives an empty Error, for which
  // cmdStart puts in its own text, since ending before the confirmation is a failed start even
  // then.
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return Errorf("exit status {}", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) return Errorf("signal: {}", ::strsignal(WTERMSIG(status)));
  return Errorf("wait status {}", status);
}

// Serves one connection after another until one brings the right bytes or accept fails for good; a
// wrong or broken confirmation is logged and the waiting goes on. A failed accept doesn't wake
// `start`, which then still learns of the child's exit.
void AcceptConfirmations(std::shared_ptr<StartWait> st, std::string expect) {
  // Read without the lock: the descriptor was set before this thread began, and after the handover
  // this function alone closes it.
  const int fd = st->listener;
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) {
      const int err = errno;
      // An interrupting signal or a peer that gave up before it was accepted says nothing about
      // the listener, so both are retried.
      if (err == EINTR || err == ECONNABORTED) continue;
      bool closing;
      {
        std::lock_guard lock(st->mu);
        closing = st->closing;
      }
      if (!closing) PlainLog(ErrnoError("accept", err).message());
      break;
    }
    if (Error err = handlePingbackConn(conn, expect)) {
      PlainLog(err.message());
      continue;
    }
    // This lock ends with the loop body. The mutex is not recursive, so it has to be free before
    // it is taken again below.
    std::lock_guard lock(st->mu);
    st->confirmed = true;
    st->cv.notify_all();
    break;
  }
  std::lock_guard lock(st->mu);
  ::close(st->listener);
  st->listener = -1;
}

// Owns the confirmation listener until the acceptor takes it over; stops
// accepting when `start` returns, whatever the path.
class ListenerGuard {
 public:
  explicit ListenerGuard(std::shared_ptr<StartWait> st) : st_(std::move(st)) {}
  // Under the lock there are three cases: the descriptor is already gone (-1), no thread has taken
  // it and it is closed here, or the acceptor owns it and may be blocked in accept4. Closing it in
  // the last case could let its number be reused while that thread still passes it to accept4,
  // hence the shutdown.
  ~ListenerGuard() {
    std::lock_guard lock(st_->mu);
    if (st_->listener < 0) return;
    if (handed_over_) {
      // Wakes the acceptor, which closes the socket itself.
      st_->closing = true;
      ::shutdown(st_->listener, SHUT_RDWR);
    } else {
      ::close(st_->listener);
      st_->listener = -1;
    }
  }
  void HandOver() { handed_over_ = true; }

 private:
  std::shared_ptr<StartWait> st_;
  bool handed_over_ = false;
};

// The lenient view of a config that `DetermineAdminAPIAddress` needs.
struct AdminOnly {
  std::shared_ptr<AdminConfig> admin;
  static const json::Record<AdminOnly>& JsonFields() {
    static const json::Record<AdminOnly> r{json::Field("admin", &AdminOnly::admin)};
    return r;
  }
};

}  // namespace

Error handlePingbackConn(int conn, std::string_view expect) {
  std::string got;
  char buf[kConfirmationSize];
  // A stream may deliver the 32 bytes in pieces, so reading goes on until they are complete or the
  // peer closes. After 20 bytes the next recv asks for at most 12, so `got` can't outgrow the
  // limit.
  while (got.size() < kConfirmationSize) {
    ssize_t n = ::recv(conn, buf, kConfirmationSize - got.size(), 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(conn);
      return ErrnoError("read", err);
    }
    if (n == 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(conn);
  if (got == expect) return {};
  std::string hex;
  // As unsigned char, bytes from 0x80 up stay positive and 0xff prints as ff; the width of 2 keeps
  // 0x0a as 0a.
  for (unsigned char c : got) hex += fmt::format("{:02x}", c);
  return Errorf("wrong confirmation: {}", hex);
}

// The listener is open before the child gets its address, and the acceptor starts after the spawn
// has succeeded; a child that connects in between waits in the listen queue. Returns code 0 on
// confirmation, and code 1 when a step fails or the child ends first.
std::pair<int, Error> cmdStart(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::string adapter = flags.String("adapter");
  const std::string pidfile = flags.String("pidfile");
  const bool watch = flags.Bool("watch");
  Result<std::vector<std::string>> envfiles = flags.Parser().Flags().GetStringList("envfile");
  if (!envfiles) return {1, Wrapf(envfiles.error(), "reading envfile flag: {}", envfiles.error())};

  auto st = std::make_shared<StartWait>();
  Result<std::string> addr = ListenLoopback(st->listener);
  if (!addr) return {1, Wrapf(addr.error(), "opening listener for success confirmation: {}", addr.error())};
  // Declared before the lock taken further down, so it is destroyed after that lock is released
  // and can take the mutex itself.
  ListenerGuard guard(st);

  // The program is the one this process was started as; a bare name is
  // looked up along the search path, as a shell would.
  const std::string program = program_invocation_name;
  // The command line carries the address but not the expected bytes: other processes can list
  // arguments, so the bytes go through standard input.
  std::vector<std::string> args = {program, "run", "--pingback", *addr};
  if (!config.empty()) args.insert(args.end(), {"--config", config});
  for (const std::string& f : *envfiles) args.insert(args.end(), {"--envfile", f});
  if (!adapter.empty()) args.insert(args.end(), {"--adapter", adapter});
  if (watch) args.push_back("--watch");
  if (!pidfile.empty()) args.insert(args.end(), {"--pidfile", pidfile});

  int pipe_fds[2];
  // Close-on-exec keeps the child from inheriting the write end; holding a copy of it, the child
  // would never see the end of its input. The dup2 action below clears the flag on descriptor 0,
  // so the read end survives there.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    Error err = ErrnoError("pipe", errno);
    return {1, Wrapf(err, "creating stdin pipe: {}", err)};
  }
  const int stdin_r = pipe_fds[0];
  const int stdin_w = pipe_fds[1];

  std::string expect(kConfirmationSize, '\0');
  // getrandom may be interrupted or return fewer bytes than asked for, so the loop fills the rest
  // from offset `got`.
  for (size_t got = 0; got < expect.size();) {
    ssize_t n = ::getrandom(expect.data() + got, expect.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error err = ErrnoError("getrandom", errno);
      ::close(stdin_r);
      ::close(stdin_w);
      return {1, Wrapf(err, "generating random confirmation bytes: {}", err)};
    }
    got += static_cast<size_t>(n);
  }

  // The child reads its confirmation from standard input up to its end.
  std::thread([stdin_w, expect] {
    // A child gone before reading must not take this process down.
    sigset_t pipe_only;
    // SIGPIPE from a write goes to the writing thread, so blocking it here is enough and leaves
    // the rest of the process as it is. The write then fails with EPIPE and the loop ends.
    sigemptyset(&pipe_only);
    sigaddset(&pipe_only, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_only, nullptr);
    std::string_view left = expect;
    while (!left.empty()) {
      ssize_t n = ::write(stdin_w, left.data(), left.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      left.remove_prefix(static_cast<size_t>(n));
    }
    ::close(stdin_w);
  }).detach();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, stdin_r, STDIN_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  // The child would otherwise inherit this thread's signal mask, and signals blocked here would
  // stay blocked in the server.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  // The pointers lead into the strings of `args`, which must not be changed or moved until the
  // spawn has returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawnp returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(stdin_r);
  if (rc != 0) {
    Error err = Errorf("{}: {}", program, std::strerror(rc));
    return {1, Wrapf(err, "starting orvak process: {}", err)};
  }

  guard.HandOver();
  std::thread(AcceptConfirmations, st, expect).detach();
  std::thread([st, pid] {
    int status = 0;
    pid_t r;
    do {
      r = ::waitpid(pid, &status, 0);
    } while (r < 0 && errno == EINTR);
    Error err = r < 0 ? ErrnoError("wait", errno) : WaitResult(status);
    std::lock_guard lock(st->mu);
    st->exited = true;
    st->exit_err = std::move(err);
    st->cv.notify_all();
  }).detach();

  std::unique_lock lock(st->mu);
  // The predicate covers a thread that reported before this wait began, as well as spurious
  // wake-ups.
  st->cv.wait(lock, [&] { return st->confirmed || st->exited; });
  // Checked before the exit: a child that confirmed and then ended at once still counts as
  // started.
  if (st->confirmed) {
    lock.unlock();
    flags.Parser().Out() << fmt::format(
                                "Successfully started Orvak (pid={}) - Orvak is running in the background\n", pid)
                         << std::flush;
    return {0, Error()};
  }
  Error exit_err = st->exit_err ? st->exit_err : Error::New("exit status 0, before confirming the start");
  lock.unlock();
  return {1, Wrapf(exit_err, "orvak process exited with error: {}", exit_err)};
}

// Without --address and --config no file is read and the default address is used. With --config,
// the empty config bytes make DetermineAdminAPIAddress load the file itself.
std::pair<int, Error> cmdStop(const Flags& flags) {
  const std::string address = flags.String("address");
  const std::string config = flags.String("config");
  const std::string adapter = flags.String("adapter");
  Result<std::string> admin = DetermineAdminAPIAddress(address, {}, config, adapter);
  if (!admin) return {1, Wrapf(admin.error(), "couldn't determine admin API address: {}", admin.error())};
  Result<http::Response> resp = AdminAPIRequest(*admin, "POST", "/stop", nullptr, std::nullopt);
  if (!resp) {
    Log().Warn("failed using API to stop instance", {ErrorField(resp.error())});
    return {1, resp.error()};
  }
  // Success means that the API answered with a status below 400; the end of the process is not
  // waited for.
  return {0, Error()};
}

// Loads the config once and takes both the admin address and the request body from the same bytes,
// so a file edited in between can't make them differ. When the load names no file, nothing is
// sent.
std::pair<int, Error> cmdReload(const Flags& flags) {
  const std::string config = flags.String("config");
  const std::string adapter = flags.String("adapter");
  const std::string address = flags.String("address");
  const bool force = flags.Bool("force");

  Result<LoadedConfig> loaded = LoadConfig(config, adapter);
  if (!loaded) return {1, loaded.error()};
  if (loaded->config_file.empty()) return {1, Error::New("no config file to load")};

  Result<std::string> admin = DetermineAdminAPIAddress(address, loaded->config, loaded->config_file, adapter);
  if (!admin) return {1, Wrapf(admin.error(), "couldn't determine admin API address: {}", admin.error())};

  http::Header headers;
  if (force) headers.Set("Cache-Control", "must-revalidate");
  headers.Set("Orvak-Config-Source-File", loaded->config_file);
  headers.Set("Orvak-Config-Source-Adapter", loaded->adapter);
  Result<http::Response> resp = AdminAPIRequest(*admin, "POST", "/load", &headers, loaded->config);
  if (!resp) return {1, Wrapf(resp.error(), "sending configuration to instance: {}", resp.error())};
  return {0, Error()};
}

Result<http::Response> AdminAPIRequest(std::string_view admin_addr, std::string_view method, std::string_view uri,
                                       const http::Header* headers, std::optional<std::string_view> body) {
  Result<NetworkAddress> parsed = ParseNetworkAddress(admin_addr);
  if (!parsed) return Fail(Wrapf(parsed.error(), "invalid admin address {}: {}", admin_addr, parsed.error()));
  const NetworkAddress& addr = *parsed;
  // A range such as localhost:9000-9002 has differing ends and is refused, since one request has
  // one target.
  if (addr.StartPort != addr.EndPort) {
    return Fail(Errorf("invalid admin address {}: must be exactly one port, not the range {}", admin_addr,
                       addr.port()));
  }

  http::ClientOptions opts;
  opts.timeout = std::chrono::milliseconds(0);
  std::string base = "http://" + addr.JoinHostPort(0);
  const bool local_socket = addr.IsUnixNetwork() || addr.IsFdNetwork();
  if (addr.IsUnixNetwork()) {
    auto path = internal::sockets::SplitUnixSocketPermissionsBits(addr.Host);
    if (!path) return Fail(path.error());
    base = "http://127.0.0.1";
    opts.network = "unix";
    opts.address = path->first;
  } else if (addr.IsFdNetwork()) {
    // An inherited descriptor cannot be dialled: the client refuses the
    // network, and that is the transport failure below.
    base = "http://127.0.0.1";
    opts.network = addr.Network;
  } else {
    opts.network = addr.Network;
    opts.address = addr.JoinHostPort(0);
  }

  http::ClientRequest req;
  req.method = std::string(method);
  req.url = base + std::string(uri);
  if (auto u = http::ParseURL(req.url); !u) return Fail(Wrapf(u.error(), "making request: {}", u.error()));
  if (!local_socket) req.header.Set("Origin", base);
  if (body) {
    req.header.Set("Content-Type", "application/json");
    req.body = std::string(*body);
  }
  if (headers) {
    // Deleting all names before adding lets a caller's field replace a default such as
    // Content-Type, while a name given twice keeps both values. Deleting within the second loop
    // would drop the first of them.
    for (const auto& field : *headers) req.header.Del(field.name);
    for (const auto& field : *headers) req.header.Add(field.name, field.value);
  }

  Result<http::Response> resp = http::Client(opts).Do(req);
  if (!resp) return Fail(Wrapf(resp.error(), "performing request: {}", resp.error()));
  if (resp->status_code < 400) return resp;
  std::string_view text = resp->body;
  // Cuts the quoted reply at 2 << 20 = 2097152 bytes. `text` is a view into the response, which
  // lives until the message is formatted.
  if (text.size() > kMaxErrorBody) text = text.substr(0, kMaxErrorBody);
  return Fail(Errorf("orvak responded with error: HTTP {}: {}", resp->status_code, text));
}

// `config_bytes` matter only together with a `config_file`: without a file name they are not
// looked at and the default is returned. A config whose admin.listen is absent or empty also ends
// at the default.
Result<std::string> DetermineAdminAPIAddress(std::string_view address, std::string_view config_bytes,
                                             std::string_view config_file, std::string_view adapter) {
  if (!address.empty()) return std::string(address);
  if (!config_file.empty()) {
    // Declared outside the branch because `config_bytes` is made to view it and is read after the
    // branch ends.
    std::string loaded_bytes;
    if (config_bytes.empty()) {
      Result<LoadedConfig> loaded = LoadConfig(config_file, adapter);
      if (!loaded) return Fail(loaded.error());
      if (loaded->config_file.empty()) {
        return Fail(Error::New(
            "no config file to load; either use --config flag or ensure Orvakfile exists in current directory"));
      }
      loaded_bytes = std::move(loaded->config);
      config_bytes = loaded_bytes;
    }
    if (!config_bytes.empty()) {
      AdminOnly cfg;
      // Unknown fields must be let through, as AdminOnly declares a single field and a config
      // normally holds others.
      if (Error err = json::Unmarshal(config_bytes, cfg, json::DecodeOptions{.disallow_unknown_fields = false})) {
        return Fail(Wrapf(err, "unmarshaling admin listener address from config: {}", err));
      }
      if (cfg.admin && !cfg.admin->listen.empty()) return cfg.admin->listen;
    }
  }
  return DefaultAdminListen();
}

Command StartCommand() {
  return Command{
      .Name = "start",
      .Usage = "[--config <path> [--adapter <name>]] [--envfile <path>] [--watch] [--pidfile <file>]",
      .Short = "Starts the Orvak process in the background and then returns",
      .Long = R"(Starts the Orvak process, optionally bootstrapped with an initial config
file. This command returns once the server has started running, or has
failed to start.

--envfile loads a file of KEY=VALUE environment variables into the
process before anything else.

On Windows, the background process stays attached to the terminal, so
closing the window stops the server forcefully; use 'orvak run' in the
foreground to avoid that.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            // cmdStart looks these flags up by the same names and passes those that are set on to
            // the `run` child, so a renamed flag has to change in both places.
            cli::FlagSet& f = cmd.Flags();
            f.String("config", "c", "", "Configuration file");
            f.String("adapter", "a", "", "Name of config adapter to apply");
            f.StringList("envfile", "", {}, "Environment file(s) to load");
            f.Bool("watch", "w", false, "Reload changed config file automatically");
            f.String("pidfile", "", "", "Path of file to which to write process ID");
            cmd.run = WrapCommandFunc(cmdStart);
          },
  };
}

Command StopCommand() {
  return Command{
      .Name = "stop",
      .Usage = "[--config <path> [--adapter <name>]] [--address <interface>]",
      .Short = "Gracefully stops a started Orvak process",
      .Long = R"(Stops the background Orvak process as gracefully as possible.

It requires that the admin API is enabled and reachable, since it uses
the API's /stop endpoint. The address of this request comes from
--address, or from the given --config file when that sets one.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cli::FlagSet& f = cmd.Flags();
            f.String("config", "c", "",
                     "Configuration file to use to parse the admin address, if --address is not used");
            f.String("adapter", "a", "", "Name of config adapter to apply (when --config is used)");
            // When this is set, --config and --adapter have no effect, as the address is returned
            // before a file is read.
            f.String("address", "", "", "The address to use to reach the admin API endpoint, if not the default");
            cmd.run = WrapCommandFunc(cmdStop);
          },
  };
}

Command ReloadCommand() {
  return Command{
      .Name = "reload",
      .Usage = "--config <path> [--adapter <name>] [--address <interface>]",
      .Short = "Changes the config of the running Orvak instance",
      .Long = R"(Gives the running Orvak instance a new configuration. This has the same
effect as posting the document to the /load endpoint of the admin API,
but is convenient for simple workflows revolving around config files.

The admin address comes from --address, else from the given config
file, else the default.
)",
      .Flags = {},
      .Func = nullptr,
      .SetupFunc =
          [](cli::Command& cmd) {
            cli::FlagSet& f = cmd.Flags();
            // An empty value still goes to LoadConfig; cmdReload fails when that yields no file
            // name.
            f.String("config", "c", "", "Configuration file (required)");
            f.String("adapter", "a", "", "Name of config adapter to apply");
            // Takes precedence over admin.listen of the new config, which helps when the running
            // instance still listens at another address than the file names.
            f.String("address", "", "", "Address of the administration listener, if different from config");
            f.Bool("force", "f", false, "Force config reload, even if it is the same");
            cmd.run = WrapCommandFunc(cmdReload);
          },
  };
}

}  // namespace orvak::orvakcmd
