// Logging in an Orvakfile: the `log` directive and global option, and the
// `log_skip`, `skip_log` and `log_name` handler directives.
#include <mutex>
#include <set>

#include "core/logger.h"
#include "core/logging.h"
#include "modules/orvakhttp/vars_handler.h"
#include "orvakconfig/httporvakfile/httptype.h"
#include "orvakconfig/httporvakfile/optionparse.h"

namespace orvak::orvakconfig::httporvakfile {
namespace {

constexpr std::string_view kAccessLogger = "http.log.access.";

bool isEmptyLog(const CustomLog& l) {
  return l.writer.empty() && l.encoder.empty() && l.core.empty() && l.level.empty() && !l.sampling && !l.with_caller &&
         l.with_caller_skip == 0 && l.with_stacktrace.empty() && l.include.empty() && l.exclude.empty();
}

// The module of the subdirective under the cursor: its name is the next
// argument, `ns` its namespace.
Result<std::shared_ptr<Module>> subModule(Helper& h, std::string_view ns) {
  if (!h.NextArg()) return Fail(h.ArgErr());
  return UnmarshalModuleValue(h.D(), std::string(ns) + "." + h.Val());
}

Result<std::shared_ptr<LogSampling>> parseSampling(Helper& h) {
  Dispenser d = h.NewFromNextSegment();
  d.Next();  // "sampling"
  while (d.NextArg()) {
  }
  auto sampling = std::make_shared<LogSampling>();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    if (sub != "interval" && sub != "first" && sub != "thereafter") {
      return Fail(d.Errf("unrecognized subdirective: {}", sub));
    }
    if (!d.NextArg()) return Fail(d.ArgErr());
    if (sub == "interval") {
      // A count of nanoseconds; a fraction is fine, a unit is not.
      Result<std::chrono::nanoseconds> ns = ParseDuration(d.Val() + "ns");
      if (!ns) return Fail(d.Errf("failed to parse interval: {}", ns.error()));
      sampling->interval = ns->count();
    } else {
      Result<int64_t> n = ParseDecimalInt(d.Val(), 32);
      if (!n) return Fail(d.Errf("failed to parse {}: {}", sub, n.error()));
      (sub == "first" ? sampling->first : sampling->thereafter) = static_cast<int>(*n);
    }
  }
  return sampling;
}

std::string warningsText(const std::vector<Warning>& warnings) {
  std::string out = "[";
  for (size_t i = 0; i < warnings.size(); ++i) {
    const Warning& w = warnings[i];
    if (i) out += " ";
    out += fmt::format("{{File:{} Line:{} Directive:{} Message:{}}}", w.File, w.Line, w.Directive, w.Message);
  }
  return out + "]";
}

Result<std::vector<ConfigValue>> parseLog(Helper h) { return parseLogHelper(std::move(h), nullptr); }

// log_skip [<matcher>], skip_log [<matcher>]
Result<std::shared_ptr<Module>> parseLogSkip(Helper h) {
  h.Next();
  if (h.Val() == "skip_log") {
    Log()
        .Named("config.adapter.orvakfile")
        .Warn("the 'skip_log' directive is deprecated, please use 'log_skip' instead!");
  }
  if (h.NextArg()) return Fail(h.ArgErr());
  if (h.NextBlock(0)) return Fail(h.Errf("log_skip directive does not accept blocks"));
  auto vars = std::make_shared<orvakhttp::VarsMiddleware>();
  (*vars)["log_skip"] = json::Value(true);
  return std::shared_ptr<Module>(std::move(vars));
}

// log_name [<matcher>] [<name>...]
Result<std::shared_ptr<Module>> parseLogName(Helper h) {
  h.Next();
  std::vector<std::string> names = h.RemainingArgs();
  auto vars = std::make_shared<orvakhttp::VarsMiddleware>();
  json::Value list;  // no names: null
  for (std::string& n : names) list.array().emplace_back(std::move(n));
  (*vars)["access_logger_names"] = std::move(list);
  return std::shared_ptr<Module>(std::move(vars));
}

}  // namespace

Result<std::vector<ConfigValue>> parseLogHelper(Helper h, std::set<std::string>* globalLogNames) {
  const bool global = globalLogNames != nullptr;
  h.Next();  // "log"
  std::string logName;
  if (h.NextArg()) {
    logName = h.Val();
    if (h.NextArg()) return Fail(h.ArgErr());
  }
  if (global) {
    if (logName.empty()) logName = "default";
    if (globalLogNames->contains(logName)) return Fail(h.Errf("duplicate global log option for: {}", logName));
    globalLogNames->insert(logName);
  }

  auto cl = std::make_shared<CustomLog>();
  auto ncl = std::make_shared<namedCustomLog>();
  for (int64_t nesting = h.Nesting(); h.NextBlock(nesting);) {
    const std::string sub = h.Val();
    if (sub == "hostnames") {
      if (global) return Fail(h.Errf("hostnames is not allowed in the log global options"));
      std::vector<std::string> hosts = h.RemainingArgs();
      if (hosts.empty()) return Fail(h.ArgErr());
      ncl->hostnames.insert(ncl->hostnames.end(), hosts.begin(), hosts.end());

    } else if (sub == "output") {
      if (!h.NextArg()) return Fail(h.ArgErr());
      const std::string name = h.Val();
      const std::string id = "orvak.logging.writers." + name;
      std::shared_ptr<Module> writer;
      if (name == "stdout" || name == "stderr" || name == "discard") {
        // The core's own writers read no configuration.
        Result<ModuleInfo> info = GetModule(id);
        if (!info) return Fail(h.Errf("getting module named '{}': {}", id, info.error()));
        writer = info->New();
      } else {
        Result<std::shared_ptr<Module>> mod = UnmarshalModuleValue(h.D(), id);
        if (!mod) return Fail(mod.error());
        if (!dynamic_cast<WriterOpener*>(mod->get())) {
          return Fail(h.Errf("module {} ({}) is not a WriterOpener", id, ModuleTypeName(**mod)));
        }
        writer = std::move(*mod);
      }
      cl->writer = ModuleObject(*writer, "output", h.warnings);

    } else if (sub == "format") {
      Result<std::shared_ptr<Module>> mod = subModule(h, "orvak.logging.encoders");
      if (!mod) return Fail(mod.error());
      if (!dynamic_cast<LogEncoder*>(mod->get())) {
        return Fail(
            h.Errf("module {} ({}) is not a log encoder", (*mod)->OrvakModule().ID.str(), ModuleTypeName(**mod)));
      }
      cl->encoder = ModuleObject(**mod, "format", h.warnings);

    } else if (sub == "core") {
      Result<std::shared_ptr<Module>> mod = subModule(h, "orvak.logging.cores");
      if (!mod) return Fail(mod.error());
      if (!dynamic_cast<LogCore*>(mod->get())) {
        return Fail(h.Errf("module {} ({}) is not a log core", (*mod)->OrvakModule().ID.str(), ModuleTypeName(**mod)));
      }
      cl->core = ModuleObject(**mod, "module", h.warnings);

    } else if (sub == "level") {
      if (!h.NextArg()) return Fail(h.ArgErr());
      cl->level = h.Val();
      if (h.NextArg()) return Fail(h.ArgErr());

    } else if (sub == "sampling") {
      Result<std::shared_ptr<LogSampling>> sampling = parseSampling(h);
      if (!sampling) return Fail(sampling.error());
      cl->sampling = std::move(*sampling);

    } else if (sub == "include" || sub == "exclude") {
      if (!global) return Fail(h.Errf("{} is not allowed in the log directive", sub));
      std::vector<std::string> names = h.RemainingArgs();
      auto& target = sub == "include" ? cl->include : cl->exclude;
      target.insert(target.end(), names.begin(), names.end());

    } else if (sub == "no_hostname") {
      if (h.NextArg()) return Fail(h.ArgErr());
      ncl->noHostname = true;

    } else {
      return Fail(h.Errf("unrecognized subdirective: {}", sub));
    }
  }

  const bool empty = isEmptyLog(*cl);
  if (!global) {
    if (logName.empty() && !empty) {
      int n = 0;
      if (auto it = h.State->find("logCounter"); it != h.State->end()) {
        if (const int* c = std::any_cast<int>(&it->second)) n = *c;
      }
      logName = fmt::format("log{}", n);
      (*h.State)["logCounter"] = n + 1;
    }
    if (!logName.empty()) cl->include = {std::string(kAccessLogger) + logName};
  }

  ncl->name = logName;
  if (!empty) ncl->log = std::move(cl);
  return std::vector<ConfigValue>{
      ConfigValue{.Class = std::string(kClassCustomLog), .Value = std::move(ncl), .directive = {}}};
}

Result<std::any> parseLogOptions(Dispenser& d, const std::any& existing) {
  std::set<std::string> names;
  if (existing.has_value()) {
    const auto* vals = std::any_cast<std::vector<ConfigValue>>(&existing);
    if (!vals) return Fail(Errorf("existing log values of unexpected type: {}", TypeName(existing)));
    for (const ConfigValue& v : *vals) {
      const auto* ncl = std::any_cast<std::shared_ptr<namedCustomLog>>(&v.Value);
      if (!ncl || !*ncl) return Fail(Errorf("existing log value of unexpected type: {}", TypeName(existing)));
      names.insert((*ncl)->name);
    }
  }

  std::vector<Warning> warnings;
  Helper h = NewHelper(std::make_shared<Dispenser>(d));
  h.warnings = &warnings;
  Result<std::vector<ConfigValue>> vals = parseLogHelper(h, &names);
  if (!vals) return Fail(vals.error());
  if (!warnings.empty()) {
    return Fail(h.Errf("warnings found in parsing global log options: {}", warningsText(warnings)));
  }
  return std::any(std::move(*vals));
}

void RegisterLogDirectives() {
  // The global options register these too; one registration either way.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterDirective("log", parseLog);
    RegisterHandlerDirective("skip_log", parseLogSkip);
    RegisterHandlerDirective("log_skip", parseLogSkip);
    RegisterHandlerDirective("log_name", parseLogName);
  });
}

}  // namespace orvak::orvakconfig::httporvakfile
