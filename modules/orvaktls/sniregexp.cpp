#include "modules/orvaktls/sniregexp.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "orvakconfig/orvakfile/dispenser.h"

namespace orvak::modules::orvaktls {

struct MatchRegexp::Compiled {
  explicit Compiled(const std::string& p, const RE2::Options& o) : re(p, o) {}
  RE2 re;
  int groups = 0;
  // Placeholder keys, worked out once: by number, then by group name.
  std::vector<std::string> index_keys, named_index_keys;
  struct NamedGroup {
    int index;
    std::string named_key, key;
  };
  std::vector<NamedGroup> named_groups;
};

const json::Record<MatchRegexp>& MatchRegexp::JsonFields() {
  static const json::Record<MatchRegexp> r{
      json::Field("name", &MatchRegexp::name, json::kOmitEmpty),
      json::Field("pattern", &MatchRegexp::pattern),
  };
  return r;
}

Error MatchRegexp::Provision(Context&) {
  const std::string expanded = NewReplacer()->ReplaceAll(pattern, "");
  RE2::Options opts;
  opts.set_log_errors(false);
  auto c = std::make_shared<Compiled>(expanded, opts);
  if (!c->re.ok()) return Errorf("compiling matcher regexp {}: {}", pattern, c->re.error());
  c->groups = c->re.NumberOfCapturingGroups();
  for (int n = 0; n <= c->groups; ++n) {
    c->named_index_keys.push_back(name.empty() ? std::string() : fmt::format("tls.regexp.{}.{}", name, n));
    c->index_keys.push_back(fmt::format("tls.regexp.{}", n));
  }
  for (const auto& [group, index] : c->re.NamedCapturingGroups()) {
    c->named_groups.push_back({index, name.empty() ? std::string() : fmt::format("tls.regexp.{}.{}", name, group),
                               fmt::format("tls.regexp.{}", group)});
  }
  std::sort(c->named_groups.begin(), c->named_groups.end(),
            [](const Compiled::NamedGroup& a, const Compiled::NamedGroup& b) { return a.index < b.index; });
  compiled = std::move(c);
  return {};
}

Error MatchRegexp::Validate() const {
  if (name.empty()) return {};
  for (char ch : name) {
    const auto b = static_cast<unsigned char>(ch);
    if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') || b == '_') return {};
  }
  return Errorf("invalid regexp name (must contain only word characters): {}", name);
}

bool MatchRegexp::Match(std::string_view input, Replacer& repl) const {
  if (!compiled) return false;
  const Compiled& c = *compiled;
  const int n = c.groups + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  if (!c.re.Match(re2::StringPiece(input.data(), input.size()), 0, input.size(), RE2::UNANCHORED, sub.data(), n)) {
    return false;
  }
  auto text = [&](int i) {
    const re2::StringPiece& p = sub[static_cast<size_t>(i)];
    return p.data() ? std::string(p.data(), p.size()) : std::string();
  };
  for (int i = 0; i < n; ++i) {
    if (!name.empty()) repl.Set(c.named_index_keys[static_cast<size_t>(i)], text(i));
    repl.Set(c.index_keys[static_cast<size_t>(i)], text(i));
  }
  for (const Compiled::NamedGroup& g : c.named_groups) {
    if (!name.empty()) repl.Set(g.named_key, text(g.index));
    repl.Set(g.key, text(g.index));
  }
  return true;
}

Error MatchRegexp::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  bool seen = false;
  while (d.Next()) {
    if (seen) return d.Err("regular expression can only be used once per named matcher");
    seen = true;
    std::vector<std::string> args = d.RemainingArgs();
    if (args.size() == 1) {
      name = d.GetContextString("matcher_name");
      pattern = args[0];
    } else if (args.size() == 2) {
      name = args[0];
      pattern = args[1];
    } else {
      return d.ArgErr();
    }
    if (d.NextBlock(d.Nesting())) return d.Err("malformed regexp matcher: blocks are not supported");
  }
  return {};
}

const json::Record<MatchServerNameRE>& MatchServerNameRE::JsonFields() {
  static const json::Record<MatchServerNameRE> r{json::Embed(&MatchServerNameRE::re)};
  return r;
}

ModuleInfo MatchServerNameRE::OrvakModule() const {
  return {"tls.handshake_match.sni_regexp", [] { return std::make_unique<MatchServerNameRE>(); }};
}

bool MatchServerNameRE::Match(const net::ClientHello& hello, const tolvane::HelloConn&) const {
  // A handshake carries no replacer of its own yet: what the groups publish
  // lives as long as this call.
  const std::shared_ptr<Replacer> repl = NewReplacer();
  return re.Match(hello.server_name, *repl);
}

void RegisterSNIRegexp() {
  static std::once_flag once;
  std::call_once(once, [] { RegisterModule<MatchServerNameRE>(); });
}

}  // namespace orvak::modules::orvaktls
