/*
 * Turns a password into a one-line hash text. cmdHashPassword takes the password from the flags
 * or, failing that, from ReadPassword, picks the algorithm by name and writes the result of its
 * Hash method. At a terminal ReadPassword asks twice through ReadSecret, which turns the echo off
 * around each read, while an InterruptGuard makes SIGINT and SIGTERM restore the terminal first.
 * The signal handler finds the terminal state in two globals, so at most one guard may be alive at
 * a time.
 */
#include "modules/orvakhttp/orvakauth/command.h"

#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <limits>

#include "modules/orvakhttp/orvakauth/hashes.h"

namespace orvak::modules::orvakhttp::orvakauth {

namespace {

// The console state to put back when the command is interrupted while the
// echo is off. Read by the signal handler: set before it is installed.
termios g_saved_console;
// Holds -1 while no guard is alive, and the handler then leaves the terminal alone. It is atomic
// because the handler can interrupt the code that sets it.
std::atomic<int> g_console_fd{-1};

// Ends with _exit and not exit, because exit runs exit handlers and flushes stdio, which is not
// allowed inside a signal handler.
extern "C" void RestoreConsoleAndExit(int) {
  const int fd = g_console_fd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSANOW, &g_saved_console);  // async-signal-safe
  ::_exit(1);
}

// While alive, an interrupt restores the console and ends the process
// with status 1; the earlier handlers come back when it goes.
class InterruptGuard {
 public:
  InterruptGuard(int fd, const termios& state) {
    // The state is stored before the descriptor, and both before sigaction, so a signal at any
    // point meets either the old handler or complete data to restore from.
    g_saved_console = state;
    g_console_fd = fd;
    struct sigaction sa {};
    sa.sa_handler = RestoreConsoleAndExit;
    sigemptyset(&sa.sa_mask);
    ::sigaction(SIGINT, &sa, &old_int_);
    ::sigaction(SIGTERM, &sa, &old_term_);
  }
  // The old handlers go back before the descriptor is cleared; the other way round, a signal in
  // between would end the process without restoring the terminal.
  ~InterruptGuard() {
    ::sigaction(SIGINT, &old_int_, nullptr);
    ::sigaction(SIGTERM, &old_term_, nullptr);
    g_console_fd = -1;
  }

 private:
  struct sigaction old_int_ {};
  struct sigaction old_term_ {};
};

// Reads errno, so it has to be called right after the failing call, before another library call
// can change it.
Error ErrnoError() { return Errorf("{}", std::strerror(errno)); }

// Bytes up to the first line feed, which is read and dropped. End of input
// before one is an error.
Result<std::string> ReadLine(int fd) {
  std::string line;
  for (;;) {
    char c;
    // One byte at a time, so nothing after the line feed is taken from the descriptor and the
    // confirmation read still finds its own line when both were typed ahead.
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoError());
    }
    if (n == 0) return Fail(Errorf("EOF"));
    if (c == '\n') return line;
    line += c;
  }
}

// One line from the terminal with the echo off. The echo goes off before
// the prompt shows, so nothing typed after it can be echoed, and without a
// flush, so nothing typed ahead is lost.
Result<std::string> ReadSecret(int fd, const termios& state, const char* prompt_text, std::FILE* prompt) {
  termios quiet = state;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  if (::tcsetattr(fd, TCSANOW, &quiet) != 0) return Fail(ErrnoError());
  std::fputs(prompt_text, prompt);
  std::fflush(prompt);
  // An error is kept and not returned at once, so that the echo comes back on whether or not the
  // read worked.
  Result<std::string> line = ReadLine(fd);
  ::tcsetattr(fd, TCSANOW, &state);
  std::fputs("\n", prompt);
  std::fflush(prompt);
  if (line && line->ends_with('\r')) line->pop_back();
  return line;
}

Result<std::string> ReadPassword(int in, std::FILE* prompt) {
  termios state{};
  // Piped input leaves here: one line, with no prompt, no confirmation and no signal handlers
  // installed.
  if (::tcgetattr(in, &state) != 0) return ReadLine(in);  // not a terminal

  InterruptGuard guard(in, state);
  Result<std::string> first = ReadSecret(in, state, "Enter password: ", prompt);
  if (!first) return first;
  Result<std::string> second = ReadSecret(in, state, "Confirm password: ", prompt);
  if (!second) return second;
  if (*first != *second) return Fail(Errorf("password does not match"));
  return first;
}

// An integer flag that must fit `max`.
Result<uint32_t> UnsignedFlag(const cli::FlagSet& flags, std::string_view name, uint32_t max) {
  Result<int64_t> v = flags.GetInt64(name);
  if (!v) return Fail(v.error());
  // Checked on the 64-bit value before narrowing: a cast would turn -1 into 4294967295, and a
  // thread count of 256, checked here against 255, would later shrink to 0.
  if (*v < 0 || *v > static_cast<int64_t>(max)) return Fail(Errorf("parsing \"{}\": value out of range", *v));
  return static_cast<uint32_t>(*v);
}

}  // namespace

// The names and types of the flags have to agree with the GetString and GetInt64 calls in
// cmdHashPassword, which look them up by text.
HashPasswordCommandText HashPasswordText() {
  return HashPasswordCommandText{
      .Name = "hash-password",
      .Usage = "[--plaintext <password>] [--algorithm <argon2id|bcrypt>] [--bcrypt-cost <difficulty>] "
               "[--argon2id-time <iterations>] [--argon2id-memory <KiB>] [--argon2id-threads <n>] "
               "[--argon2id-keylen <bytes>]",
      .Short = "Hashes a password and writes its hash",
      .Long = R"(Convenient way to hash a plaintext password. The resulting
hash is written to stdout as a text that can be pasted into the
configuration as an account's password.

When --plaintext is not given, the password is read from standard input:
at a terminal it is asked for twice, without echo; otherwise it is the
first line of the input.

Two algorithms are offered:
- argon2id (recommended for modern security)
- bcrypt (legacy, slower, configurable cost)

bcrypt: --bcrypt-cost sets the hashing cost; a value outside the valid
range (4 to 31) means the default, 14.

argon2id:
- --argon2id-time: number of iterations. Increasing this makes the hash
  slower and more resistant to brute-force attacks.
- --argon2id-memory: memory to use in KiB. Larger values increase
  resistance to GPU/ASIC attacks.
- --argon2id-threads: number of CPU threads to use. Increase for faster
  hashing on multi-core systems.
- --argon2id-keylen: length of the resulting hash in bytes. Longer hashes
  increase security but slightly increase storage size.
)",
      .Flags =
          {
              cli::StringFlag("plaintext", "p", "", "The plaintext password"),
              cli::StringFlag("algorithm", "a", "bcrypt", "Name of the hash algorithm"),
              cli::Int64Flag("bcrypt-cost", "", 14, "Bcrypt hashing cost (only used with 'bcrypt' algorithm)"),
              cli::Int64Flag("argon2id-time", "", 1,
                             "Number of iterations for Argon2id hashing. Increasing this makes the hash slower and "
                             "more resistant to brute-force attacks."),
              cli::Int64Flag("argon2id-memory", "", 47104,
                             "Memory to use in KiB for Argon2id hashing. Larger values increase resistance to "
                             "GPU/ASIC attacks."),
              cli::Int64Flag("argon2id-threads", "", 1,
                             "Number of CPU threads to use for Argon2id hashing. Increase for faster hashing on "
                             "multi-core systems."),
              cli::Int64Flag("argon2id-keylen", "", 32,
                             "Length of the resulting Argon2id hash in bytes. Longer hashes increase security but "
                             "slightly increase storage size."),
          },
  };
}

std::pair<int, Error> cmdHashPassword(const cli::FlagSet& flags, int in, std::FILE* out, std::FILE* prompt) {
  auto fail = [](Error err) { return std::pair<int, Error>{1, std::move(err)}; };
  Result<std::string> algorithm = flags.GetString("algorithm");
  Result<std::string> plaintext = flags.GetString("plaintext");
  Result<int64_t> cost = flags.GetInt64("bcrypt-cost");
  if (!algorithm) return fail(algorithm.error());
  if (!plaintext) return fail(plaintext.error());
  if (!cost) return fail(cost.error());

  std::string password = std::move(*plaintext);
  // An empty --plaintext counts as not given and leads to a read. The inner check then refuses an
  // empty line, since no further source is left.
  if (password.empty()) {
    Result<std::string> read = ReadPassword(in, prompt);
    if (!read) return fail(read.error());
    password = std::move(*read);
    if (password.empty()) return fail(Errorf("plaintext is required"));
  }

  Result<std::string> hash;
  if (*algorithm == "bcrypt") {
    BcryptHash h;
    // Out of range means the default and no error: 3 and 32 both give 14, while 4 and 31 are kept.
    // Testing the 64-bit value first means the cast cannot lose anything.
    h.cost = *cost < 4 || *cost > 31 ? 14 : static_cast<int>(*cost);
    hash = h.Hash(password);
  } else if (*algorithm == "argon2id") {
    // The argon2id flags are read in this branch only, so a bad value for one of them does not
    // stop a bcrypt run.
    const uint32_t u32 = std::numeric_limits<uint32_t>::max();
    Result<uint32_t> time = UnsignedFlag(flags, "argon2id-time", u32);
    if (!time) return fail(Wrapf(time.error(), "failed to get argon2id time parameter: {}", time.error()));
    Result<uint32_t> memory = UnsignedFlag(flags, "argon2id-memory", u32);
    if (!memory) return fail(Wrapf(memory.error(), "failed to get argon2id memory parameter: {}", memory.error()));
    Result<uint32_t> threads = UnsignedFlag(flags, "argon2id-threads", std::numeric_limits<uint8_t>::max());
    if (!threads) {
      return fail(Wrapf(threads.error(), "failed to get argon2id threads parameter: {}", threads.error()));
    }
    Result<uint32_t> keylen = UnsignedFlag(flags, "argon2id-keylen", u32);
    if (!keylen) return fail(Wrapf(keylen.error(), "failed to get argon2id keylen parameter: {}", keylen.error()));
    Argon2idHash h;
    h.time = *time;
    h.memory = *memory;
    h.threads = static_cast<uint8_t>(*threads);
    h.keyLen = *keylen;
    hash = h.Hash(password);
  } else {
    return fail(Errorf("unrecognized hash algorithm: {}", *algorithm));
  }
  if (!hash) return fail(hash.error());
  std::fprintf(out, "%s\n", hash->c_str());
  std::fflush(out);
  return {0, Error()};
}

}  // namespace orvak::modules::orvakhttp::orvakauth
