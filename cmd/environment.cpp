#include "cmd/environment.h"

#include "core/replacer.h"

#include <sched.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "core/orvak.h"
#include "core/storage.h"
#include "core/version.h"

extern char** environ;

namespace orvak::orvakcmd {

namespace {

std::string OSName() {
  struct utsname u;
  if (::uname(&u) != 0) return "unknown";
  std::string name = u.sysname;
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

std::string Arch() { return std::string(SystemArch()); }

std::string Compiler() {
#if defined(__clang__)
  return "clang";
#elif defined(__GNUC__)
  return "gcc";
#else
  return "unknown";
#endif
}

// The processors this process may run on, which is what bounds its
// parallelism until resource limits are tuned.
int Parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return static_cast<int>(std::thread::hardware_concurrency());
  return CPU_COUNT(&set);
}

std::string WorkingDir() {
  std::string buf(4096, '\0');
  for (;;) {
    if (::getcwd(buf.data(), buf.size())) return buf.c_str();
    if (errno != ERANGE || buf.size() > (1u << 20)) return fmt::format("<error: {}>", std::strerror(errno));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace

void printEnvironment(std::ostream& out) {
  out << "orvak.HomeDir=" << HomeDir() << "\n"
      << "orvak.AppDataDir=" << AppDataDir() << "\n"
      << "orvak.AppConfigDir=" << AppConfigDir() << "\n"
      << "orvak.ConfigAutosavePath=" << ConfigAutosavePath() << "\n"
      << "orvak.Version=" << Version().full << "\n"
      << "runtime.OS=" << OSName() << "\n"
      << "runtime.Arch=" << Arch() << "\n"
      << "runtime.Compiler=" << Compiler() << "\n"
      << "runtime.NumCPU=" << std::thread::hardware_concurrency() << "\n"
      << "runtime.Parallelism=" << Parallelism() << "\n"
      << "runtime.CompilerVersion=" << __VERSION__ << "\n"
      << "runtime.WorkingDir=" << WorkingDir() << "\n\n";
  for (char** e = environ; e && *e; ++e) out << *e << "\n";
  out.flush();
}

}  // namespace orvak::orvakcmd
