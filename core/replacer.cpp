#include "core/replacer.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include <fmt/format.h>

#include "core/logging.h"
#include "platform/base/recycling_allocator.h"
#include "platform/base/time_text.h"

namespace orvak {

namespace {

constexpr size_t kMaxFileRead = 1 << 20;
constexpr int kMaxUnclosed = 100;

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};

void AppendUTF8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

template <class F>
void AppendFloat(std::string& out, F v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v < 0 ? "-Inf" : "+Inf";
    return;
  }
  // Fixed notation without a precision is the shortest text that reads back
  // to the same value at this width; the largest double needs 309 digits and
  // the smallest subnormal 326 characters.
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, res.ptr);
}

template <class I>
void AppendInt(std::string& out, I v) {
  char buf[24];
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, res.ptr);
}

// Appends the text form of `v` to `out`.
void AppendValue(std::string& out, const ReplacerValue& v) {
  std::visit(Overloaded{
                 [](std::monostate) {},
                 [&](const std::string& s) { out += s; },
                 [&](const std::shared_ptr<const Stringer>& s) {
                   if (s) out += s->String();
                 },
                 [&](const Error& e) { out += e.message(); },
                 [&](const Time& t) { out += t.String(); },
                 [&](Byte b) { AppendUTF8(out, b.value); },
                 [&](const std::vector<uint8_t>& b) { out.append(b.begin(), b.end()); },
                 [&](const std::u32string& s) {
                   for (char32_t c : s) AppendUTF8(out, c);
                 },
                 [&](bool b) { out += b ? "true" : "false"; },
                 [&](float f) { AppendFloat(out, f); },
                 [&](double d) { AppendFloat(out, d); },
                 [&](const std::vector<std::string>& list) {
                   out += '[';
                   for (size_t i = 0; i < list.size(); ++i) {
                     if (i) out += ' ';
                     out += list[i];
                   }
                   out += ']';
                 },
                 [&](const std::map<std::string, std::string>& m) {
                   out += "map[";
                   bool first = true;
                   for (const auto& [k, val] : m) {
                     if (!first) out += ' ';
                     first = false;
                     out += k;
                     out += ':';
                     out += val;
                   }
                   out += ']';
                 },
                 [&](auto i) { AppendInt(out, i); },  // the integer types
             },
             v.rep());
}

std::string ErrnoText(int err) {
  char buf[256];
  std::string s = strerror_r(err, buf, sizeof buf);  // the GNU form returns the text
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z')) {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

std::string WorkingDir() {
  std::string buf(PATH_MAX, '\0');
  for (;;) {
    if (getcwd(buf.data(), buf.size())) {
      buf.resize(std::strlen(buf.c_str()));
      return buf;
    }
    if (errno != ERANGE) return {};
    buf.resize(buf.size() * 2);
  }
}

std::string Hostname() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

constexpr std::string_view Arch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
  return "riscv64";
#elif defined(__powerpc64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  return "ppc64le";
#elif defined(__s390x__)
  return "s390x";
#else
  return "unknown";
#endif
}

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct tm LocalBrokenDown(const Time& t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.wall.time_since_epoch()).count();
  const time_t secs = static_cast<time_t>(FloorDiv(ns, 1'000'000'000));
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm;
}

// Knows "env." names and the fixed system and time names.
std::pair<ReplacerValue, bool> GlobalDefault(std::string_view name) {
  if (name.starts_with("env.")) {
    const char* v = std::getenv(std::string(name.substr(4)).c_str());
    return {ReplacerValue(v ? v : ""), true};
  }
  if (name.starts_with("system.")) {
    const std::string_view rest = name.substr(7);
    if (rest == "hostname") return {Hostname(), true};
    if (rest == "slash") return {"/", true};
    if (rest == "os") return {"linux", true};
    if (rest == "arch") return {Arch(), true};
    if (rest == "wd") return {WorkingDir(), true};
    return {{}, false};
  }
  if (name.starts_with("time.now")) {
    const std::string_view rest = name.substr(8);
    if (rest.empty()) return {Now(), true};
    const Time now = Now();
    if (rest == ".http") {
      return {FormatHTTPDate(now.wall), true};
    }
    if (rest == ".common_log") {
      const struct tm tm = LocalBrokenDown(now);
      const long off = tm.tm_gmtoff / 60;
      const long abs_off = off < 0 ? -off : off;
      return {fmt::format("{:02}/{}/{:04}:{:02}:{:02}:{:02} {}{:02}{:02}", tm.tm_mday, kMonths[tm.tm_mon],
                          tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, off < 0 ? '-' : '+',
                          abs_off / 60, abs_off % 60),
              true};
    }
    if (rest == ".year") return {fmt::format("{}", LocalBrokenDown(now).tm_year + 1900), true};
    const int64_t ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(now.wall.time_since_epoch()).count();
    if (rest == ".unix") return {fmt::format("{}", FloorDiv(ns, 1'000'000'000)), true};
    if (rest == ".unix_ms") return {fmt::format("{}", FloorDiv(ns, 1'000'000)), true};
  }
  return {{}, false};
}

// Knows every "file." name: the rest is a path, read afresh at each lookup.
std::pair<ReplacerValue, bool> FileContents(std::string_view name) {
  if (!name.starts_with("file.")) return {{}, false};
  const std::string_view filename = name.substr(5);
  auto body = readFileIntoBuffer(filename, kMaxFileRead);
  if (!body) {
    Log().Error("placeholder: failed to read file", {String("file", std::string(filename)),
                                                     String("working_dir", WorkingDir()),
                                                     ErrorField(body.error())});
    return {{}, true};
  }
  std::string text = std::move(*body);
  if (text.ends_with('\n')) text.pop_back();
  if (text.ends_with('\r')) text.pop_back();
  return {std::move(text), true};
}

}  // namespace

std::string ToString(const ReplacerValue& value) {
  if (const auto* s = value.Get<std::string>()) return *s;
  std::string out;
  AppendValue(out, value);
  return out;
}

Result<std::string> readFileIntoBuffer(std::string_view filename, size_t size) {
  const std::string path(filename);
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(Errorf("open {}: {}", path, ErrnoText(errno)));
  // Not zero-filled: only the bytes the read returns are used.
  std::unique_ptr<char[]> buf(new char[size]);
  ssize_t n;
  do {
    n = ::read(fd, buf.get(), size);
  } while (n < 0 && errno == EINTR);
  const int read_errno = errno;
  ::close(fd);
  if (n < 0) return Fail(Errorf("read {}: {}", path, ErrnoText(read_errno)));
  return std::string(buf.get(), static_cast<size_t>(n));
}

// Every request makes one: its block is recycled.
std::shared_ptr<Replacer> NewReplacer() {
  return std::allocate_shared<Replacer>(RecyclingAllocator<Replacer>(), Replacer::Private{}, true, true);
}

// The request replacers a thread keeps for reuse, and how many of them one
// request looks at for one that is free before it makes a new one.
constexpr size_t kRequestReplacersKept = 256;
constexpr size_t kRequestReplacerProbes = 8;

std::shared_ptr<Replacer> NewRequestReplacer() {
  struct Kept {
    std::vector<std::shared_ptr<Replacer>> replacers;
    size_t next = 0;  // where the next look starts: the longest handed out
  };
  thread_local Kept kept;
  auto& all = kept.replacers;
  for (size_t probes = std::min(all.size(), kRequestReplacerProbes); probes > 0; --probes) {
    if (kept.next >= all.size()) kept.next = 0;
    std::shared_ptr<Replacer>& candidate = all[kept.next++];
    if (candidate.use_count() != 1) continue;
    // Back to what NewReplacer makes (its providers are fixed at birth).
    Replacer& r = *candidate;
    if (r.own_.any.load(std::memory_order_relaxed)) {
      r.own_.Clear();
      r.own_.any.store(false, std::memory_order_relaxed);
    }
    r.values_owner_.reset();
    r.first_func_ = nullptr;
    r.more_funcs_.clear();
    return candidate;
  }
  std::shared_ptr<Replacer> fresh = NewReplacer();
  if (all.size() < kRequestReplacersKept) {
    all.push_back(fresh);
  } else {
    // Full: this one takes the place of the one looked at last, which its
    // request still holds.
    all[(kept.next + all.size() - 1) % all.size()] = fresh;
  }
  return fresh;
}

std::shared_ptr<Replacer> NewEmptyReplacer() { return std::make_shared<Replacer>(Replacer::Private{}, false, false); }

// Past this many entries a dead one is reused by any name, not only its
// own: a replacer that is given ever new names stays this large at most
// beyond its live values.
constexpr size_t kStaticValuesKeptDead = 64;

ReplacerValue* Replacer::StaticValues::Find(std::string_view name) {
  for (Entry& e : entries) {
    if (e.live && e.name.size() == name.size() && e.name == name) return &e.value;
  }
  return nullptr;
}

void Replacer::StaticValues::Put(std::string_view name, ReplacerValue value) {
  Entry* dead = nullptr;
  for (Entry& e : entries) {
    if (e.name.size() == name.size() && e.name == name) {
      if (!e.live) ++live;
      e.live = true;
      e.value = std::move(value);
      return;
    }
    if (!e.live && !dead) dead = &e;
  }
  if (dead && entries.size() - live >= kStaticValuesKeptDead) {
    dead->name.assign(name);
  } else {
    dead = &entries.emplace_back();
    dead->name.assign(name);
  }
  dead->live = true;
  dead->value = std::move(value);
  ++live;
}

void Replacer::StaticValues::Erase(std::string_view name) {
  for (Entry& e : entries) {
    if (e.live && e.name == name) {
      e.live = false;
      e.value = ReplacerValue();
      --live;
      return;
    }
  }
}

void Replacer::StaticValues::Clear() {
  for (Entry& e : entries) {
    e.live = false;
    e.value = ReplacerValue();
  }
  live = 0;
}

void Replacer::Set(std::string_view name, ReplacerValue value) {
  StaticValues& sv = values();
  std::unique_lock lock(sv.mu);
  sv.Put(name, std::move(value));
  sv.any.store(true, std::memory_order_release);
}

void Replacer::Delete(std::string_view name) {
  StaticValues& sv = values();
  std::unique_lock lock(sv.mu);
  sv.Erase(name);
}

std::pair<ReplacerValue, bool> Replacer::Get(std::string_view name) const {
  // Global names start with "env.", "system." or "time.": other names skip
  // building and dropping a result there, and at the files.
  if (globals_ && !name.empty() && (name[0] == 'e' || name[0] == 's' || name[0] == 't')) {
    if (auto r = GlobalDefault(name); r.second) return r;
  }
  if (file_ && name.starts_with("file.")) {
    if (auto r = FileContents(name); r.second) return r;
  }
  if (const StaticValues& sv = values(); sv.any.load(std::memory_order_acquire)) {
    std::shared_lock lock(sv.mu);
    if (const ReplacerValue* v = sv.Find(name)) return {*v, true};
  }
  if (first_func_) {
    if (auto r = first_func_(name); r.second) return r;
  }
  for (const ReplacerFunc& f : more_funcs_) {
    if (auto r = f(name); r.second) return r;
  }
  return {{}, false};
}

std::pair<std::string, bool> Replacer::GetString(std::string_view name) const {
  auto [v, known] = Get(name);
  // Text, the common value, is handed over rather than copied (v is this
  // call's own); nothing is empty text.
  if (const auto* s = v.Get<std::string>()) return {std::move(const_cast<std::string&>(*s)), known};
  if (v.IsNil()) return {std::string(), known};
  return {ToString(v), known};
}

void Replacer::Map(ReplacerFunc func) {
  if (!func) return;  // knows no name
  if (!first_func_) {
    first_func_ = std::move(func);
  } else {
    more_funcs_.push_back(std::move(func));
  }
}

std::shared_ptr<Replacer> Replacer::WithoutFile() const {
  auto r = std::make_shared<Replacer>(Private{}, globals_, false);
  r->values_owner_ = values_owner_ ? values_owner_ : shared_from_this();
  r->first_func_ = first_func_;
  r->more_funcs_ = more_funcs_;
  return r;
}

Result<bool> Replacer::replace(std::string_view input, std::string& out, const Settings& s) const {
  if (input.find_first_of("{}") == std::string_view::npos) return false;
  // Reserved at the first value, for it and the rest of the input: a short
  // result of a long name stays in the string's own room.
  out.clear();

  const size_t n = input.size();
  size_t last_write = 0;  // input before this has been copied to `out`
  int unclosed = 0;
  size_t next_close = 0;  // cached position of the first '}' at or after the scan, npos if none
  bool close_known = false;

  for (size_t i = 0; i < n; ++i) {
    const char c = input[i];
    if ((c == '{' || c == '}') && i > 0 && input[i - 1] == '\\') {
      // An escaped brace: drop the backslash, keep the brace as text.
      out.append(input.substr(last_write, i - 1 - last_write));
      last_write = i;
      continue;
    }
    if (c != '{') continue;

    if (unclosed > kMaxUnclosed) return Fail(Error::New("too many unclosed placeholders"));

    if (!close_known || (next_close != std::string_view::npos && next_close < i)) {
      next_close = input.find('}', i);
      close_known = true;
    }
    size_t end = next_close;
    if (end == std::string_view::npos) {
      ++unclosed;
      continue;
    }
    // A "\}" stays part of the name unless it ends the input.
    bool closed = true;
    while (input[end - 1] == '\\' && end != n - 1) {
      end = input.find('}', end + 1);
      if (end == std::string_view::npos) {
        closed = false;
        break;
      }
    }
    if (!closed) {
      ++unclosed;
      continue;
    }

    const std::string_view key = input.substr(i + 1, end - i - 1);

    auto [value, found] = Get(key);
    if (!found) {
      if (s.error_on_unknown) return Fail(Errorf("unrecognized placeholder {}{}{}", "{", key, "}"));
      // Copied as written later, with the text before it; placeholders
      // inside it are still found.
      if (!s.treat_unknown_as_empty) continue;
    }

    if (s.func) {
      auto r = (*s.func)(key, value);
      if (!r) return Fail(std::move(r.error()));
      value = std::move(*r);
    }

    if (const std::string* text = value.Get<std::string>()) {
      // An input that is one placeholder takes the value's own string (a
      // copy already, ours to move).
      if (i == 0 && end == n - 1 && !text->empty()) {
        out = std::move(*const_cast<std::string*>(text));
        return true;
      }
      out.reserve(out.size() + (i - last_write) + text->size() + (n - end - 1));
    }
    out.append(input.substr(last_write, i - last_write));
    const size_t before = out.size();
    AppendValue(out, value);
    if (out.size() == before) {
      if (s.error_on_empty) return Fail(Errorf("evaluated placeholder {}{}{} is empty", "{", key, "}"));
      out.append(s.empty);
    }

    last_write = end + 1;
    i = end;
  }
  out.append(input.substr(last_write));
  return true;
}

template <class S>
Result<std::string> Replacer::Run(S&& input, const Settings& settings) const {
  std::string out;
  auto built = replace(input, out, settings);
  if (!built) return Fail(std::move(built.error()));
  if (*built) return out;
  return std::string(std::forward<S>(input));
}

std::string Replacer::ReplaceAll(const std::string& input, std::string_view empty) const {
  return Run(input, {.empty = empty, .treat_unknown_as_empty = true}).value_or(std::string());
}
std::string Replacer::ReplaceAll(std::string&& input, std::string_view empty) const {
  return Run(std::move(input), {.empty = empty, .treat_unknown_as_empty = true}).value_or(std::string());
}
std::string Replacer::ReplaceKnown(const std::string& input, std::string_view empty) const {
  return Run(input, {.empty = empty}).value_or(std::string());
}
std::string Replacer::ReplaceKnown(std::string&& input, std::string_view empty) const {
  return Run(std::move(input), {.empty = empty}).value_or(std::string());
}
Result<std::string> Replacer::ReplaceOrErr(const std::string& input, bool error_on_empty, bool error_on_unknown) const {
  return Run(input, {.empty = {}, .error_on_empty = error_on_empty, .error_on_unknown = error_on_unknown});
}
Result<std::string> Replacer::ReplaceOrErr(std::string&& input, bool error_on_empty, bool error_on_unknown) const {
  return Run(std::move(input), {.empty = {}, .error_on_empty = error_on_empty, .error_on_unknown = error_on_unknown});
}
Result<std::string> Replacer::ReplaceFunc(const std::string& input, const ReplacementFunc& func) const {
  return Run(input, {.empty = {}, .treat_unknown_as_empty = true, .func = &func});
}
Result<std::string> Replacer::ReplaceFunc(std::string&& input, const ReplacementFunc& func) const {
  return Run(std::move(input), {.empty = {}, .treat_unknown_as_empty = true, .func = &func});
}

std::string_view SystemArch() { return Arch(); }

}  // namespace orvak
