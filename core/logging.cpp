/*
 * Turns a logging configuration into working loggers and keeps the process-wide default log and
 * plain text log. Logging::openLogs sets up the sink, then the default log, then the custom logs;
 * provisioning a log opens its writer through a shared pool, chooses level and encoder, and builds
 * a core from them. Logging::Logger later joins the cores that admit a given module. References in
 * the pool decide when a writer closes: a configuration gives its own back in closeLogs, while the
 * process-wide loggers can hold extra ones that outlive it. The process-wide loggers are swapped
 * under locks, and old references are released after the lock is dropped.
 */
#include "core/logging.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include <fmt/format.h>

#include "core/context.h"
#include "core/modules.h"
#include "core/replacer.h"
#include "core/usagepool.h"

namespace orvak {

// ---- writer modules ----

ModuleInfo StdoutWriter::OrvakModule() const {
  // The part before the last dot is the namespace that BaseLog::JsonFields declares for the writer
  // field, so the two must change together.
  return {"orvak.logging.writers.stdout", [] { return std::make_unique<StdoutWriter>(); }};
}
Result<std::shared_ptr<LogWriter>> StdoutWriter::OpenWriter() { return StdoutLogWriter(); }

ModuleInfo StderrWriter::OrvakModule() const {
  return {"orvak.logging.writers.stderr", [] { return std::make_unique<StderrWriter>(); }};
}
Result<std::shared_ptr<LogWriter>> StderrWriter::OpenWriter() { return StderrLogWriter(); }

ModuleInfo DiscardWriter::OrvakModule() const {
  return {"orvak.logging.writers.discard", [] { return std::make_unique<DiscardWriter>(); }};
}
Result<std::shared_ptr<LogWriter>> DiscardWriter::OpenWriter() { return NotClosable(DiscardLogWriter()); }

void RegisterLoggingModules() {
  // Repeated or concurrent calls register the modules a single time.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule<StdoutWriter>();
    RegisterModule<StderrWriter>();
    RegisterModule<DiscardWriter>();
  });
}

// A null opener gives false, since dynamic_cast of a null pointer yields null.
bool IsWriterStandardStream(const WriterOpener* wo) {
  return dynamic_cast<const StdoutWriter*>(wo) != nullptr || dynamic_cast<const StderrWriter*>(wo) != nullptr;
}

// ---- encoders and levels ----

namespace {

// -1 means no override, 0 reports no console and 1 reports a console.
std::atomic<int> g_console_override{-1};

// Read once: the environment is the process's, not the configuration's.
bool colorLevels() {
  static const bool v = [] {
    const char* no_color = std::getenv("NO_COLOR");
    const char* term = std::getenv("TERM");
    // NO_COLOR counts when it holds at least one character: set but empty, it leaves colors on. A
    // TERM of exactly "xterm-mono" turns them off as well.
    return (!no_color || !*no_color) && !(term && std::string_view(term) == "xterm-mono");
  }();
  return v;
}

}  // namespace

bool StderrIsConsole() {
  const int o = g_console_override.load(std::memory_order_relaxed);
  if (o >= 0) return o == 1;
  return ::isatty(STDERR_FILENO) == 1;
}

void SetStderrIsConsoleForTest(std::optional<bool> is_console) {
  g_console_override.store(is_console ? (*is_console ? 1 : 0) : -1, std::memory_order_relaxed);
}

// Chooses the format from the destination: console text for a standard stream while standard error
// is a terminal, JSON in every other case. With the stdout writer on a terminal but standard error
// sent to a file, the result is therefore JSON.
std::shared_ptr<LogEncoder> newDefaultProductionLogEncoder(const WriterOpener& wo) {
  LogEncoderSettings s = LogEncoderSettings::Production();
  // The terminal test looks at standard error even for the stdout writer.
  if (IsWriterStandardStream(&wo) && StderrIsConsole()) {
    s.time = TimeFormat::Layout(kLayoutWallMilli);
    s.level = colorLevels() ? LevelFormat::kColor : LevelFormat::kLower;
    s.console_separator = "\t";
    return NewConsoleEncoder(std::move(s));
  }
  return NewJSONEncoder(std::move(s));
}

const Logger& DevelopmentLogger() {
  // Built on first use and deliberately not deleted, so the returned reference stays valid while
  // static objects are being destroyed.
  static const Logger* logger = [] {
    LogEncoderSettings s = LogEncoderSettings::Production();
    s.level = LevelFormat::kUpper;
    s.time.kind = TimeFormat::Kind::kISO8601;
    s.duration = DurationFormat::kString;
    std::shared_ptr<LogEncoder> encoder = NewConsoleEncoder(std::move(s));
    LoggerOptions options;
    options.add_caller = true;
    options.stacktrace_level = Level::kWarn;
    return new Logger(NewIOCore(std::move(encoder), StderrLogWriter(), LevelEnabler(Level::kDebug)), options);
  }();
  return *logger;
}

// Placeholders are resolved first and the result is lowercased, so "WARN" and "warn" are the same
// level. Text that resolves to nothing means info, and an unknown word is an error rather than a
// fallback. Both the level and with_stacktrace settings pass through here.
Result<LevelEnabler> parseLevel(std::string_view text) {
  auto repl = NewReplacer();
  auto resolved = repl->ReplaceOrErr(std::string(text), true, true);
  if (!resolved) return Fail(Wrapf(resolved.error(), "invalid log level: {}", resolved.error()));
  std::string lower = std::move(*resolved);
  for (char& c : lower) {
    // Lowercases ASCII letters by hand, so the result does not depend on the process's locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower.empty() || lower == "info") return LevelEnabler(Level::kInfo);
  if (lower == "debug") return LevelEnabler(Level::kDebug);
  if (lower == "warn") return LevelEnabler(Level::kWarn);
  if (lower == "error") return LevelEnabler(Level::kError);
  if (lower == "panic") return LevelEnabler(Level::kPanic);
  if (lower == "fatal") return LevelEnabler(Level::kFatal);
  return Fail(Errorf("unrecognized log level: {}", lower));
}

// ---- field tables ----

const json::Record<LogSampling>& LogSampling::JsonFields() {
  static const json::Record<LogSampling> r{
      json::Field("interval", &LogSampling::interval, json::kOmitEmpty),
      json::Field("first", &LogSampling::first, json::kOmitEmpty),
      json::Field("thereafter", &LogSampling::thereafter, json::kOmitEmpty),
  };
  return r;
}

// The members that provisionCommon fills in, such as writerOpener, openedWriter and logCore, are
// absent here because they are run-time state. The three module fields carry a namespace and
// inline key, and provisionCommon passes the same member pointers to LoadModuleAs.
const json::Record<BaseLog>& BaseLog::JsonFields() {
  static const json::Record<BaseLog> r{
      json::Field("writer", &BaseLog::writer, json::kOmitEmpty, "namespace=orvak.logging.writers inline_key=output"),
      json::Field("encoder", &BaseLog::encoder, json::kOmitEmpty, "namespace=orvak.logging.encoders inline_key=format"),
      json::Field("core", &BaseLog::core, json::kOmitEmpty, "namespace=orvak.logging.cores inline_key=module"),
      json::Field("level", &BaseLog::level, json::kOmitEmpty),
      json::Field("sampling", &BaseLog::sampling, json::kOmitEmpty),
      json::Field("with_caller", &BaseLog::with_caller, json::kOmitEmpty),
      json::Field("with_caller_skip", &BaseLog::with_caller_skip, json::kOmitEmpty),
      json::Field("with_stacktrace", &BaseLog::with_stacktrace, json::kOmitEmpty),
  };
  return r;
}

const json::Record<CustomLog>& CustomLog::JsonFields() {
  static const json::Record<CustomLog> r{
      json::Embed<BaseLog>(),
      json::Field("include", &CustomLog::include, json::kOmitEmpty),
      json::Field("exclude", &CustomLog::exclude, json::kOmitEmpty),
  };
  return r;
}

const json::Record<SinkLog>& SinkLog::JsonFields() {
  static const json::Record<SinkLog> r{json::Embed<BaseLog>()};
  return r;
}

// The writer_keys_ list is left out: it counts references taken at run time and is not
// configuration.
const json::Record<Logging>& Logging::JsonFields() {
  static const json::Record<Logging> r{
      json::Field("sink", &Logging::sink, json::kOmitEmpty),
      json::Field("logs", &Logging::logs, json::kOmitEmpty),
  };
  return r;
}

// ---- the writer pool ----

namespace {

// An opened writer as a pooled value, closed at its last release.
class writerDestructor final : public Destructor {
 public:
  explicit writerDestructor(std::shared_ptr<LogWriter> w) : writer(std::move(w)) {}
  Error Destruct() override { return writer->Close(); }
  // Shared with the logs that use the writer. The last release closes the writer, but the object
  // itself lives on while some core still points to it.
  std::shared_ptr<LogWriter> writer;
};

UsagePool& logWriterPool() {
  // Not deleted at exit, so releases that happen late in shutdown still find the pool.
  static UsagePool* pool = new UsagePool();
  return *pool;
}

// Gives back one pool reference; failures are printed, never returned, since
// the caller is already moving on.
void ReleaseWriterKey(const std::string& key) {
  // An empty key stands for no reference held, as with loggers opened outside the pool or a hold
  // that failed.
  if (key.empty()) return;
  auto [deleted, err] = logWriterPool().Delete(key);
  // Printing takes the plain text log's lock, so a caller must not hold that lock when it releases
  // a key.
  if (err) PlainLog(fmt::format("[ERROR] Closing log writer {}: {}", key, err));
}

// One more reference on the writer already pooled under `key`, for a logger
// that outlives the configuration that opened it.
std::string HoldWriterKey(const WriterOpener& wo, const std::shared_ptr<LogWriter>& w) {
  std::string key = wo.WriterKey();
  // With the writer already pooled, this just adds a reference; the factory covers a missing entry
  // by pooling the same writer again. The returned key is owed one ReleaseWriterKey call. On
  // failure the result is empty, which a release ignores, but nothing then keeps the writer open
  // past its configuration.
  auto lr = logWriterPool().LoadOrNew(
      key, [w]() -> Result<std::shared_ptr<PoolValue>> { return std::make_shared<writerDestructor>(w); });
  if (lr.err) return {};
  return key;
}

std::string DescribeOpener(const WriterOpener& wo) {
  std::string id = GetModuleID(wo);
  if (id.empty()) id = "writer";
  // The doubled braces print as literal ones, so an opener whose String() is "x" appears as its
  // module ID followed by {x}.
  return fmt::format("{}{{{}}}", id, wo.String());
}

}  // namespace

// Logs whose openers give the same key share one writer, and the opener runs just when the key is
// not pooled yet. Each successful call takes one reference and records it.
Result<std::shared_ptr<LogWriter>> Logging::openWriter(WriterOpener& wo) {
  const std::string key = wo.WriterKey();
  auto lr = logWriterPool().LoadOrNew(key, [&wo]() -> Result<std::shared_ptr<PoolValue>> {
    auto w = wo.OpenWriter();
    if (!w) return Fail(w.error());
    // A null writer is refused here, before it can be pooled and later dereferenced.
    if (!*w) return Fail(Errorf("writer opener returned no writer"));
    return std::make_shared<writerDestructor>(std::move(*w));
  });
  if (lr.err) return Fail(lr.err);
  auto wd = std::dynamic_pointer_cast<writerDestructor>(lr.value);
  // The reference just taken is not in writer_keys_ yet, so closeLogs would not give it back. It
  // has to be returned here.
  if (!wd) {
    (void)logWriterPool().Delete(key);
    return Fail(Errorf("pooled value of {} is not a log writer", key));
  }
  // Duplicates are intended: three logs on one writer record its key three times, and closeLogs
  // releases it three times.
  writer_keys_.push_back(key);
  return wd->writer;
}

// ---- logs ----

namespace {

// Whether a (with a dot appended when a_dot) begins with b (likewise): the
// namespace tests without building the dotted strings.
bool DottedHasPrefix(std::string_view a, bool a_dot, std::string_view b, bool b_dot) {
  // Lengths include the imagined dots. For "foo.bar" and "foo", both dotted, they are 8 and 4; the
  // first 3 characters agree and index 3 is a dot on both sides, so the answer is true. For
  // "foobar", index 3 is 'b' against the dot, so it is false.
  const size_t alen = a.size() + (a_dot ? 1 : 0);
  const size_t blen = b.size() + (b_dot ? 1 : 0);
  if (blen > alen) return false;
  const size_t common = std::min(a.size(), b.size());
  if (a.substr(0, common) != b.substr(0, common)) return false;
  // Because blen is at most alen, an index past the end of either string can only be its appended
  // dot.
  for (size_t i = common; i < blen; ++i) {
    const char ca = i < a.size() ? a[i] : '.';
    const char cb = i < b.size() ? b[i] : '.';
    if (ca != cb) return false;
  }
  return true;
}

// Applies a custom log's include and exclude lists to each entry's logger name.
class FilteringCore final : public LogCore {
 public:
  FilteringCore(std::shared_ptr<LogCore> inner, std::shared_ptr<const CustomLog> log)
      : inner_(std::move(inner)), log_(std::move(log)) {}

  // Judges the level alone, as no name is known here. A true result may still be followed by Check
  // dropping the entry.
  bool Enabled(Level level) const override { return inner_->Enabled(level); }
  std::shared_ptr<LogCore> With(const std::shared_ptr<LogCore>&, const std::vector<LogField>& fields) override {
    // The derived inner core is wrapped again with the same log; without that, a logger made by
    // With would escape the include and exclude lists. The inner core is handed itself, not this
    // wrapper, as the first argument.
    return std::make_shared<FilteringCore>(inner_->With(inner_, fields), log_);
  }
  void Check(const LogEntry& entry, CheckedEntry& ce) override {
    // A refused entry returns without reaching the inner core's Check. The name is tested per
    // entry because a logger can be renamed after it was created.
    if (!log_->loggerAllowed(entry.logger_name, false)) return;
    inner_->Check(entry, ce);
  }
  // Does not test the name again; the filtering happens in Check.
  void Write(const LogEntry& entry, const std::vector<LogField>& context,
             const std::vector<LogField>& fields) override {
    inner_->Write(entry, context, fields);
  }
  Error Sync() override { return inner_->Sync(); }

 private:
  std::shared_ptr<LogCore> inner_;
  std::shared_ptr<const CustomLog> log_;
};

}  // namespace

// The order is fixed by what depends on what: the encoder's defaults look at the writer opener,
// and the core needs writer, level and encoder. The first failure returns at once, and a writer
// opened by then stays recorded in writer_keys_ for closeLogs to release.
Error BaseLog::provisionCommon(Context& ctx, Logging& logging) {
  if (!writer.empty()) {
    auto wo = ctx.LoadModuleAs<WriterOpener>(*this, &BaseLog::writer);
    if (!wo) return Wrapf(wo.error(), "loading log writer module: {}", wo.error());
    writerOpener = std::move(*wo);
  } else {
    writerOpener = std::make_shared<StderrWriter>();
  }

  auto w = logging.openWriter(*writerOpener);
  if (!w) return Wrapf(w.error(), "opening log writer using {}: {}", DescribeOpener(*writerOpener), w.error());
  openedWriter = std::move(*w);

  auto lvl = parseLevel(level);
  if (!lvl) return lvl.error();
  levelEnabler = *lvl;

  // An unusable skip is reported but does not fail the configuration; buildOptions tests the same
  // conditions and leaves the skip out. The warning goes to whichever default log is installed at
  // this moment, which is still the previous one while the new default is being provisioned.
  if (with_caller && with_caller_skip != 0) {
    if (with_caller_skip < 0) {
      Log().Warn("with_caller_skip must be positive; callers are recorded at the log call",
                 {Int("with_caller_skip", with_caller_skip)});
    } else if (!CallerSkipSupported()) {
      Log().Warn("with_caller_skip is not supported by this executable (built without line tables); callers are "
                 "recorded at the log call",
                 {Int("with_caller_skip", with_caller_skip)});
    }
  }

  if (!encoder.empty()) {
    auto enc = ctx.LoadModuleAs<LogEncoder>(*this, &BaseLog::encoder);
    if (!enc) return Wrapf(enc.error(), "loading log encoder module: {}", enc.error());
    // An encoder that can adapt its default format learns the destination before it is put to use.
    if (auto* cfd = dynamic_cast<ConfiguresFormatterDefault*>(enc->get())) {
      if (Error err = cfd->ConfigureDefaultFormat(*writerOpener)) {
        return Wrapf(err, "configuring default format for encoder module: {}", err);
      }
    }
    logEncoder = std::move(*enc);
  } else if (!logEncoder) {
    // An encoder that is already set is kept, as happens when setupNewDefault provisions a log
    // made by newDefaultProductionLog.
    logEncoder = newDefaultProductionLogEncoder(*writerOpener);
  }

  buildCore();

  if (!core.empty()) {
    auto extra = ctx.LoadModuleAs<LogCore>(*this, &BaseLog::core);
    if (!extra) return Wrapf(extra.error(), "loading log core module: {}", extra.error());
    // The extra core is joined beside the finished one, so this log's level and sampling do not
    // apply to it. With a discarding writer the first core is a no-op, yet the extra one still
    // receives entries.
    logCore = NewTee({logCore, std::move(*extra)});
  }
  return {};
}

void BaseLog::buildCore() {
  // The no-op core spares the cost of encoding entries that would be thrown away.
  if (dynamic_cast<DiscardWriter*>(writerOpener.get())) {
    logCore = NopCore();
    return;
  }
  if (!logEncoder) logEncoder = NewJSONEncoder(LogEncoderSettings::Production());
  // Without an opened writer the core still works and its output is discarded.
  std::shared_ptr<LogCore> c = NewIOCore(logEncoder, openedWriter ? openedWriter : DiscardLogWriter(), levelEnabler);
  if (sampling) {
    // Zero means unset, and the defaults are written back into the configuration object. They give
    // a tick of 1000000000 ns, one second, in which the first 100 entries with the same level and
    // message pass, then the 200th, the 300th and so on.
    if (sampling->interval == 0) sampling->interval = 1000000000;
    if (sampling->first == 0) sampling->first = 100;
    if (sampling->thereafter == 0) sampling->thereafter = 100;
    c = NewSampler(std::move(c), std::chrono::nanoseconds(sampling->interval), sampling->first,
                   sampling->thereafter);
  }
  logCore = std::move(c);
}

// Reads configuration fields and no provisioned state, so it can run before provisioning, as
// setupNewDefault does. When an error is returned, the options beside it are incomplete.
std::pair<LoggerOptions, Error> BaseLog::buildOptions() const {
  LoggerOptions o;
  if (with_caller) {
    o.add_caller = true;
    // Refused (with a warning at provisioning) where it cannot be honoured.
    if (with_caller_skip > 0 && CallerSkipSupported()) o.caller_skip = with_caller_skip;
  }
  if (!with_stacktrace.empty()) {
    auto lvl = parseLevel(with_stacktrace);
    if (!lvl) return {o, Wrapf(lvl.error(), "setting up default Orvak log: {}", lvl.error())};
    o.stacktrace_level = lvl->min();
  }
  return {o, {}};
}

Error CustomLog::provision(Context& ctx, Logging& logging) {
  if (Error err = provisionCommon(ctx, logging)) return err;
  // The lists can contradict each other only when both are filled, so a single list needs no
  // check.
  if (include.empty() || exclude.empty()) return {};
  for (const std::string& in : include) {
    for (const std::string& ex : exclude) {
      if (in == ex) return Errorf("include and exclude must not intersect, but found {} in both lists", in);
    }
    bool related = false;
    for (const std::string& ex : exclude) {
      // Related means that one name equals or contains the other in dotted terms. Include
      // "http.log" with exclude "http" passes this test; include "http" with exclude "admin" does
      // not.
      if (DottedHasPrefix(in, true, ex, true) || DottedHasPrefix(ex, true, in, true)) {
        related = true;
        break;
      }
    }
    if (!related) {
      return Errorf(
          "when both include and exclude are populated, each element must be a superspace or subspace of one in "
          "the other list; check '{}' in include",
          in);
    }
  }
  return {};
}

// The longest matching namespace wins. With include "http" and exclude "http.log", the name
// "http.log.access" matches lengths 4 and 8 and is refused, while "http.handlers" matches just the
// include and is allowed. With both lists empty, everything is allowed.
bool CustomLog::loggerAllowed(std::string_view name, bool isModule) const {
  if (include.empty() && exclude.empty()) return true;
  // The dot keeps "foo.b" from matching "foo.bar".
  const bool dot = !(name.empty() || name == "*" || name == ".");
  bool accepted = false;
  size_t longest_accept = 0;
  if (!include.empty()) {
    for (const std::string& ns : include) {
      // For a module the include test is turned round: the included namespace must be the module's
      // name or lie under it. Include "http.log.access" thus admits the module "http.log", while
      // an entry named plainly "http.log" is refused.
      const bool match = isModule ? DottedHasPrefix(ns, true, name, dot) : DottedHasPrefix(name, dot, ns, true);
      if (match && (!accepted || ns.size() > longest_accept)) {
        accepted = true;
        longest_accept = ns.size();
      }
    }
    if (!accepted) return false;
  }
  bool rejected = false;
  size_t longest_reject = 0;
  if (!exclude.empty()) {
    for (const std::string& ns : exclude) {
      // These two spellings are compared as whole words and end the search whatever the include
      // list says: "*" refuses every name but ".", and "." refuses that one name.
      if ((ns == "*" && name != ".") || (ns == "." && name == ".")) return false;
      if (DottedHasPrefix(name, dot, ns, true) && (!rejected || ns.size() > longest_reject)) {
        rejected = true;
        longest_reject = ns.size();
      }
    }
    if (rejected && longest_reject > longest_accept) return false;
  }
  // With no include list, a name passes unless an exclude matched it. With one, the accepted
  // namespace must be strictly longer than the rejected one, so a tie refuses the name.
  return (accepted && (!rejected || longest_accept > longest_reject)) || (include.empty() && !rejected);
}

// ---- the process-wide default log and plain text log ----

namespace {

// The log is kept beside its logger so that the next swap can compare and name the old writer.
// SetDefaultLogger replaces the logger alone, so the two need not belong together.
struct defaultCustomLog {
  std::shared_ptr<CustomLog> log;
  orvak::Logger logger;
  // A pool reference of the installed default's own, so that it stays
  // writable after the configuration that opened it is cancelled (even one
  // that failed to load); given back when the next default replaces it.
  std::string held_key;
};

// The mutex guards both the logger and the key, which change together.
struct PlainLogState {
  std::shared_mutex mu;
  orvak::Logger logger;
  std::string held_key;  // as for the default log
};

// The state starts with a default-constructed logger. PlainLog therefore calls currentDefaultLog
// first, which gives it a destination.
PlainLogState& plainLog() {
  static PlainLogState* s = new PlainLogState();
  return *s;
}

// Takes over the reference behind held_key and returns the one it replaces.
void RedirectPlainLogHolding(orvak::Logger logger, std::string held_key) {
  PlainLogState& st = plainLog();
  std::string old_key;
  {
    std::unique_lock lock(st.mu);
    st.logger = std::move(logger);
    old_key = std::exchange(st.held_key, std::move(held_key));
  }
  // Released after the lock is dropped: a failing close prints through PlainLog, which locks the
  // same mutex and would deadlock.
  ReleaseWriterKey(old_key);
}

// A log on standard error at level info, opened directly (not through the
// pool); the plain text log is redirected into it.
Result<defaultCustomLog> newDefaultProductionLog() {
  auto cl = std::make_shared<CustomLog>();
  cl->writerOpener = std::make_shared<StderrWriter>();
  auto w = cl->writerOpener->OpenWriter();
  if (!w) return Fail(w.error());
  cl->openedWriter = std::move(*w);
  cl->logEncoder = newDefaultProductionLogEncoder(*cl->writerOpener);
  cl->levelEnabler = LevelEnabler(Level::kInfo);
  cl->buildCore();
  // The key stays empty because this writer was not taken from the pool and there is no reference
  // to give back.
  defaultCustomLog d{cl, orvak::Logger(cl->logCore), {}};
  RedirectPlainLogHolding(d.logger, {});
  return d;
}

struct DefaultLogState {
  std::shared_mutex mu;
  defaultCustomLog current;
};

DefaultLogState& currentDefaultLog() {
  static DefaultLogState* s = [] {
    auto* st = new DefaultLogState();
    // Nothing called from here may use Log or PlainLog, since both would enter this static's
    // initializer again while it is running.
    auto d = newDefaultProductionLog();
    if (!d) Fatal(fmt::format("setting up default Orvak log: {}", d.error()));
    st->current = std::move(*d);
    return st;
  }();
  return *s;
}

// Built at process start, so the plain text log has its destination before
// anything prints.
[[maybe_unused]] const bool kDefaultLogAtStart = (currentDefaultLog(), true);

}  // namespace

orvak::Logger Log() {
  DefaultLogState& st = currentDefaultLog();
  // The logger is copied under the lock. A caller that keeps its copy goes on using the old logger
  // after a swap.
  std::shared_lock lock(st.mu);
  return st.current.logger;
}

orvak::Logger SetDefaultLogger(orvak::Logger logger) {
  DefaultLogState& st = currentDefaultLog();
  std::unique_lock lock(st.mu);
  // Only the logger changes hands; the stored log and its pool reference stay until
  // setupNewDefault replaces them.
  return std::exchange(st.current.logger, std::move(logger));
}

void PlainLog(std::string_view line) {
  (void)currentDefaultLog();
  // The logger is copied out so that the write happens without the lock, and a slow writer does
  // not hold up a redirect.
  orvak::Logger l;
  {
    PlainLogState& st = plainLog();
    std::shared_lock lock(st.mu);
    l = st.logger;
  }
  // Removes a single trailing newline, so "a\n\n" keeps one as part of the message.
  if (line.ends_with('\n')) line.remove_suffix(1);
  l.Info(line);
}

// No pool reference is taken, so the caller must keep the logger's writer open.
void RedirectPlainLog(orvak::Logger logger) { RedirectPlainLogHolding(std::move(logger), {}); }

// ---- a configuration's logs ----

Error Logging::openLogs(Context& ctx) {
  // Registered before anything is opened, so a failure halfway still lets cancellation release the
  // writers opened so far. The callback holds a bare this, so the object must outlive the
  // context's cleanups.
  ctx.OnCancel([this] { (void)closeLogs(); });

  if (sink) {
    Error err = sink->provisionCommon(ctx, *this);
    LoggerOptions opts;
    if (!err) std::tie(opts, err) = sink->buildOptions();
    if (err) return Wrapf(err, "setting up sink log: {}", err);
    // The plain text log gets its own reference on the sink's writer, in addition to the one
    // recorded for this configuration.
    RedirectPlainLogHolding(orvak::Logger(sink->logCore, opts), HoldWriterKey(*sink->writerOpener, sink->openedWriter));
  }

  // Installed before the custom logs are provisioned, so warnings from their setup go to the new
  // default.
  if (Error err = setupNewDefault(ctx)) return err;

  std::vector<std::string> discarded;
  for (auto& [name, log] : logs) {
    // Already provisioned by setupNewDefault; doing it again would take a second writer reference
    // and rebuild its core.
    if (name == "default") continue;
    // A log written as null is read as a log with every default.
    if (!log) log = std::make_shared<CustomLog>();
    if (Error err = log->provision(ctx, *this)) return Wrapf(err, "setting up custom log '{}': {}", name, err);
    // No module logger is to write into a discarding log.
    if (dynamic_cast<DiscardWriter*>(log->writerOpener.get())) discarded.push_back(name);
  }
  // Erased after the loop because removing elements inside it would invalidate the iteration. The
  // default log was skipped above, so it stays even when it discards.
  for (const std::string& name : discarded) logs.erase(name);
  return {};
}

Error Logging::setupNewDefault(Context& ctx) {
  defaultCustomLog fresh;
  if (auto it = logs.find("default"); it != logs.end()) {
    if (!it->second) it->second = std::make_shared<CustomLog>();
    fresh.log = it->second;
  } else {
    auto d = newDefaultProductionLog();
    if (!d) return Wrapf(d.error(), "setting up default Orvak log: {}", d.error());
    fresh.log = d->log;
    // Entered in the map so that Logging::Logger considers it for modules like a configured log.
    logs["default"] = fresh.log;
  }

  // Options come first, so a bad with_stacktrace level fails before the writer is opened.
  auto [opts, err] = fresh.log->buildOptions();
  if (!err) err = fresh.log->provision(ctx, *this);
  if (err) return Wrapf(err, "setting up default log: {}", err);

  // Filtered even here, so entries logged through Log() obey the default log's include and exclude
  // lists.
  fresh.logger = orvak::Logger(std::make_shared<FilteringCore>(fresh.log->logCore, fresh.log), opts);
  // Taken before the old reference is released. If both logs use the same writer, its count does
  // not fall to zero in between.
  fresh.held_key = HoldWriterKey(*fresh.log->writerOpener, fresh.log->openedWriter);

  // Declared outside the locked block so that the notice, the flush and the release below run
  // without the lock.
  defaultCustomLog old;
  {
    DefaultLogState& st = currentDefaultLog();
    std::unique_lock lock(st.mu);
    old = std::exchange(st.current, fresh);
  }

  // Equal keys mean the destination has not changed, so there is nothing to announce. The notice
  // goes to the old logger, where a reader following that output will find it.
  if (old.log && old.log->writerOpener &&
      fresh.log->writerOpener->WriterKey() != old.log->writerOpener->WriterKey()) {
    old.logger.Info("redirected default logger", {String("from", old.log->writerOpener->String()),
                                                  String("to", fresh.log->writerOpener->String())});
  }
  // Comes after the notice, so that a buffering logger also hands the notice on to the new
  // default.
  if (auto* buffer = dynamic_cast<EntryBuffer*>(old.logger.core().get())) buffer->FlushTo(fresh.logger);
  // Must come last, since this may close the writer that the old logger has just used.
  ReleaseWriterKey(old.held_key);
  return {};
}

orvak::Logger Logging::Logger(const Module& mod) const {
  const std::string id = mod.OrvakModule().ID.str();
  // Logs not opened (yet): the default log is all there is.
  if (logs.empty()) return Log().Named(id);
  std::vector<std::shared_ptr<LogCore>> cores;
  LoggerOptions options;
  for (const auto& [name, log] : logs) {
    // Skips logs that have not been provisioned and so have no core yet.
    if (!log || !log->logCore) continue;
    if (!log->matchesModule(id)) continue;
    if (log->include.empty() && log->exclude.empty()) {
      // Without lists the filter would admit every name, so the bare core is used.
      cores.push_back(log->logCore);
      continue;
    }
    if (options.empty()) {
      auto [opts, err] = log->buildOptions();
      if (err) Log().Error("building options for logger", {String("module", id), ErrorField(err)});
      options = opts;
    }
    // The match above judged the module's ID alone; the wrapper judges each entry by its full
    // logger name.
    cores.push_back(std::make_shared<FilteringCore>(log->logCore, log));
  }
  // If no log matches, NewTee receives an empty list and gives the no-op core, so the module's
  // entries go nowhere. The module's ID becomes the name that the filters compare.
  return orvak::Logger(NewTee(std::move(cores)), options).Named(id);
}

Error Logging::closeLogs() {
  // Cancellation may run the cleanups more than once: release each key once.
  std::vector<std::string> keys = std::exchange(writer_keys_, {});
  // A key occurs once per openWriter call and each occurrence gives back one reference. Writers
  // also held by the default or plain text log stay open, and close failures are printed by
  // ReleaseWriterKey rather than returned.
  for (const std::string& key : keys) ReleaseWriterKey(key);
  return {};
}

}  // namespace orvak
