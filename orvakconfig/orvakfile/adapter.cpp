/*
 * Adapts Orvakfile text to JSON as a straight pipeline: the text is parsed into server blocks, the
 * server type turns them into a configuration, a formatting warning may be appended, and the
 * configuration is marshalled. A failing stage ends the run with its error, so later stages can
 * rely on earlier results. Directive parsers come in separately, through the function that creates
 * a module by ID and hands it the tokens of one segment.
 */
#include "orvakconfig/orvakfile/adapter.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <typeinfo>

#include "core/modules.h"
#include "core/orvak.h"
#include "orvakconfig/orvakfile/formatter.h"
#include "platform/json/fields.h"

namespace orvak::orvakconfig::orvakfile {

namespace {

constexpr std::string_view kDefaultFilename = "Orvakfile";

// The `filename` option when it holds a non-empty string of any of the
// usual string types; anything else means the default name.
std::string FilenameOption(const AdapterOptions& options) {
  auto it = options.find("filename");
  std::string_view name;
  if (it != options.end()) {
    const std::any& v = it->second;
    // The pointer form of any_cast gives null on a mismatch instead of throwing, and it matches
    // the exact type, so each string type needs its own test. An int such as 42 fails them and
    // leaves `name` empty.
    if (const auto* s = std::any_cast<std::string>(&v)) {
      name = *s;
    } else if (const auto* sv = std::any_cast<std::string_view>(&v)) {
      name = *sv;
    } else if (const auto* cs = std::any_cast<const char*>(&v); cs && *cs) {
      name = *cs;
    }
  }
  return std::string(name.empty() ? kDefaultFilename : name);
}

// The demangled name of the value's dynamic type, for messages.
std::string DynamicTypeName(const Module& m) {
  const char* mangled = typeid(m).name();
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  // __cxa_demangle allocates its result with malloc, so it is freed here, after the copy; free
  // accepts null.
  std::free(demangled);
  return out;
}

}  // namespace

AdaptResult Adapter::Adapt(std::string_view body, AdapterOptions* options) {
  AdaptResult out;
  if (!ServerType) {
    out.err = Error::New("no server type");
    return out;
  }
  AdapterOptions none;
  // Without a caller's map, Setup writes into a local one whose entries are gone on return.
  AdapterOptions& opts = options ? *options : none;
  const std::string filename = FilenameOption(opts);

  Result<std::vector<ServerBlock>> blocks = Parse(filename, body);
  if (!blocks) {
    out.err = blocks.error();
    return out;
  }
  SetupResult setup = ServerType->Setup(std::move(*blocks), opts);
  // Moved before the error check so that the warnings survive a failed setup.
  out.warnings = std::move(setup.warnings);
  if (setup.err) {
    out.err = std::move(setup.err);
    return out;
  }
  if (std::optional<Warning> w = FormattingDifference(filename, body)) out.warnings.push_back(std::move(*w));

  Result<std::string> encoded = json::Marshal(setup.config);
  if (!encoded) {
    out.err = encoded.error();
    return out;
  }
  out.json = std::move(*encoded);
  return out;
}

void RegisterOrvakfileAdapter(std::shared_ptr<ServerType> server_type) {
  RegisterAdapter("orvakfile", std::make_shared<Adapter>(std::move(server_type)));
}

std::optional<Warning> FormattingDifference(std::string_view filename, std::string_view body) {
  std::string normalised;
  normalised.reserve(body.size());
  for (size_t i = 0; i < body.size(); ++i) {
    // Drops a CR only directly before an LF; a lone CR stays and takes part in the comparison.
    if (body[i] == '\r' && i + 1 < body.size() && body[i + 1] == '\n') continue;
    normalised.push_back(body[i]);
  }
  const std::string formatted = Format(normalised);
  if (formatted == normalised) return std::nullopt;
  const size_t n = std::min(formatted.size(), normalised.size());
  size_t at = 0;
  while (at < n && formatted[at] == normalised[at]) ++at;
  Warning w;
  w.File = std::string(filename);
  // If the texts first differ at offset 14, just after "example.com {\n", one line break precedes
  // it and the line is 2. When one text is a prefix of the other, `at` stops at the shorter
  // length.
  w.Line = 1 + static_cast<int>(std::count(normalised.begin(), normalised.begin() + static_cast<ptrdiff_t>(at), '\n'));
  w.Message = "Orvakfile input is not formatted; run 'orvak fmt --overwrite' to fix inconsistencies";
  return w;
}

Result<std::unique_ptr<Unmarshaler>> UnmarshalModule(Dispenser& d, std::string_view module_id) {
  Result<ModuleInfo> info = GetModule(module_id);
  if (!info) return Fail(d.Errf("getting module named '{}': {}", module_id, info.error()));
  std::unique_ptr<Module> instance = info->New();
  // A cross-cast: it succeeds when the concrete module derives from both Module and Unmarshaler,
  // and gives null otherwise.
  auto* unmarshaler = dynamic_cast<Unmarshaler*>(instance.get());
  if (!unmarshaler) {
    return Fail(d.Errf("module {} is not a Orvakfile unmarshaler; is {}", info->ID.str(), DynamicTypeName(*instance)));
  }
  // Owned through the capability from here on; its destructor is virtual.
  instance.release();
  std::unique_ptr<Unmarshaler> owned(unmarshaler);
  // Taking the segment moves `d` to its last token, so `d` has advanced even if the module then
  // fails.
  Dispenser segment = d.NewFromNextSegment();
  if (Error err = owned->UnmarshalOrvakfile(segment)) return Fail(std::move(err));
  return owned;
}

}  // namespace orvak::orvakconfig::orvakfile
