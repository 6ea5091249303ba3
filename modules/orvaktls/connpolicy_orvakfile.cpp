// The config-language forms of a connection policy, its `match` block and
// its `cert_selection` block.
#include <cxxabi.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <typeinfo>
#include <vector>

#include "core/modules.h"
#include "modules/orvaktls/connpolicy.h"
#include "modules/orvaktls/policies.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "platform/json/writer.h"

namespace orvak::modules::orvaktls {

namespace {

using orvakconfig::orvakfile::Dispenser;
using orvakconfig::orvakfile::Token;
using orvakconfig::orvakfile::Unmarshaler;

std::string typeName(const Module& m) {
  int status = 0;
  const char* mangled = typeid(m).name();
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string out = status == 0 && demangled ? demangled : mangled;
  std::free(demangled);
  return out;
}

// An option's line must not open a block.
Error noBlock(Dispenser& d, const std::string& directive, const std::string& option) {
  if (d.NextBlock(d.Nesting())) {
    return d.Errf("malformed {} option '{}': blocks are not supported", directive, option);
  }
  return {};
}

// One or more arguments, appended.
Error appendArgs(Dispenser& d, Presence<std::vector<std::string>>& out) {
  std::vector<std::string> args = d.RemainingArgs();
  if (args.empty()) return d.ArgErr();
  if (!out.has_value()) out.emplace();
  out->insert(out->end(), args.begin(), args.end());
  return {};
}

// Exactly one argument.
Error oneArg(Dispenser& d, std::string& out) {
  if (!d.AllArgs({&out})) return d.ArgErr();
  return {};
}

}  // namespace

Error ConnectionPolicy::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  const std::string directive = d.Val();
  if (d.NextArg()) return d.ArgErr();

  static const std::set<std::string> kOnce = {"match",       "cert_selection", "protocols",
                                              "client_auth", "default_sni",    "fallback_sni",
                                              "insecure_secrets_log",          "drop"};
  std::set<std::string> seen;
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string option = d.Val();
    if (kOnce.contains(option) && !seen.insert(option).second) {
      return d.Errf("duplicate {} option '{}'", directive, option);
    }
    Error err;
    if (option == "match") {
      // The option's own segment, so that the matcher lines end with it.
      Dispenser seg = d.NewFromNextSegment();
      seg.Next();
      Result<json::ModuleMap> set = ParseOrvakfileNestedMatcherSet(seg);
      if (!set) return set.error();
      match = std::move(*set);
      continue;
    }
    if (option == "cert_selection") {
      Dispenser seg = d.NewFromNextSegment();
      auto sel = std::make_shared<CustomCertSelectionPolicy>();
      if (Error e = sel->UnmarshalOrvakfile(seg)) return e;
      certificate_selection = std::move(sel);
      continue;
    }
    if (option == "client_auth") {
      Dispenser seg = d.NewFromNextSegment();
      auto ca = std::make_shared<ClientAuthentication>();
      if (Error e = ca->UnmarshalOrvakfile(seg)) return e;
      client_authentication = std::move(ca);
      continue;
    }
    if (option == "ciphers") {
      err = appendArgs(d, cipher_suites);
    } else if (option == "curves") {
      err = appendArgs(d, curves);
    } else if (option == "alpn") {
      err = appendArgs(d, alpn);
    } else if (option == "protocols") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty() || args.size() > 2) return d.ArgErr();
      protocol_min = args[0];
      if (args.size() == 2) protocol_max = args[1];
    } else if (option == "default_sni") {
      err = oneArg(d, default_sni);
    } else if (option == "fallback_sni") {
      err = oneArg(d, fallback_sni);
    } else if (option == "insecure_secrets_log") {
      err = oneArg(d, insecure_secrets_log);
    } else if (option == "drop") {
      if (d.NextArg()) return d.ArgErr();
      drop = true;
    } else {
      return d.ArgErr();
    }
    if (err) return err;
    if (Error e = noBlock(d, directive, option)) return e;
  }
  return {};
}

Result<json::ModuleMap> ParseOrvakfileNestedMatcherSet(Dispenser& d) {
  // Lines naming the same matcher go to its parser together, in order.
  std::map<std::string, std::vector<Token>> lines_by_name;
  std::vector<std::string> order;
  for (const int64_t nesting = d.Nesting(); d.NextArg() || d.NextBlock(nesting);) {
    const std::string name = d.Val();
    orvakconfig::orvakfile::Segment seg = d.NextSegment();
    auto [it, fresh] = lines_by_name.try_emplace(name);
    if (fresh) order.push_back(name);
    it->second.insert(it->second.end(), seg.begin(), seg.end());
  }

  json::ModuleMap out;
  for (const std::string& name : order) {
    Dispenser nested(std::move(lines_by_name[name]));
    // Every line reaches the matcher's parser, not only the first segment.
    const std::string id = "tls.handshake_match." + name;
    nested.Next();
    Result<ModuleInfo> info = GetModule(id);
    if (!info) return Fail(nested.Errf("getting module named '{}': {}", id, info.error()));
    std::unique_ptr<Module> mod = info->New();
    auto* unm = dynamic_cast<Unmarshaler*>(mod.get());
    if (!unm) {
      return Fail(nested.Errf("module {} is not a Orvakfile unmarshaler; is {}", id, typeName(*mod)));
    }
    nested.Reset();
    if (Error err = unm->UnmarshalOrvakfile(nested)) return Fail(std::move(err));
    if (!dynamic_cast<const ConnectionMatcher*>(mod.get())) {
      return Fail(Errorf("matcher module '{}' is not a connection matcher", name));
    }
    const auto* enc = dynamic_cast<const ModuleJSON*>(mod.get());
    if (!enc) return Fail(Errorf("marshaling {} matcher: module has no JSON encoding", typeName(*mod)));
    Result<std::string> body = enc->EncodeModuleJSON();
    if (!body) return Fail(Errorf("marshaling {} matcher: {}", typeName(*mod), body.error()));
    out[name] = json::RawMessage{std::move(*body)};
  }
  return out;
}

Error CustomCertSelectionPolicy::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();
  const std::string directive = d.Val();
  if (d.NextArg()) return d.ArgErr();

  bool have_algorithm = false;
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string option = d.Val();
    if (option == "public_key_algorithm") {
      if (have_algorithm) return d.Errf("duplicate {} option '{}'", directive, option);
      have_algorithm = true;
      std::string name;
      if (!d.AllArgs({&name})) return d.ArgErr();
      if (Error err = public_key_algorithm.UnmarshalJSON(name)) {
        return d.Errf("parsing {} option '{}': {}", directive, option, err);
      }
    } else if (option == "serial_number") {
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      for (const std::string& a : args) {
        std::optional<bigInt> n = bigInt::FromText(a);
        if (!n) return d.Errf("parsing {} option '{}': invalid big integer value: {}", directive, option, a);
        serial_number.push_back(std::move(*n));
      }
    } else if (option == "subject_organization" || option == "any_tag" || option == "all_tags") {
      std::vector<std::string>& list = option == "subject_organization" ? subject_organization
                                       : option == "any_tag"            ? any_tag
                                                                        : all_tags;
      std::vector<std::string> args = d.RemainingArgs();
      if (args.empty()) return d.ArgErr();
      list.insert(list.end(), args.begin(), args.end());
    } else {
      return d.ArgErr();
    }
    if (Error err = noBlock(d, directive, option)) return err;
  }
  return {};
}

}  // namespace orvak::modules::orvaktls
