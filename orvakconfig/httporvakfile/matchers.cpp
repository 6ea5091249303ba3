// Named matchers and matcher tokens: the `@name` definitions of a block, the
// token after a directive name that selects requests, and the host and path
// matchers that a block's site addresses imply.
#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "modules/orvakhttp/matchers.h"
#include "orvakconfig/httporvakfile/httptype.h"

namespace orvak::orvakconfig::httporvakfile {

namespace {

// Builds one matcher of the definition `def_name` from its tokens and stores
// its JSON in `set`.
Error buildMatcher(const std::string& def_name, const std::string& matcher_name, std::vector<Token> tokens,
                   json::ModuleMap& set) {
  Dispenser d(std::move(tokens));
  d.SetContext("matcher_name", std::string(def_name.substr(def_name.empty() ? 0 : 1)));

  Result<ModuleInfo> info = GetModule("http.matchers." + matcher_name);
  if (!info) return Wrapf(info.error(), "getting matcher module '{}': {}", matcher_name, info.error());
  std::unique_ptr<Module> mod = info->New();
  auto* unm = dynamic_cast<orvakfile::Unmarshaler*>(mod.get());
  if (!unm) return Errorf("matcher module '{}' is not a Orvakfile unmarshaler", matcher_name);
  if (Error err = unm->UnmarshalOrvakfile(d)) return err;

  if (!dynamic_cast<const orvakhttp::RequestMatcherWithError*>(mod.get()) &&
      !dynamic_cast<const orvakhttp::RequestMatcher*>(mod.get())) {
    return Errorf("matcher module '{}' is not a request matcher", matcher_name);
  }
  // Like JSON() without a warnings list: a failed encoding leaves the value
  // empty.
  Result<std::string> enc = MarshalModule(*mod);
  set[matcher_name] = enc ? json::RawMessage{std::move(*enc)} : json::RawMessage{};
  return {};
}

std::string keysText(const ServerBlock& block) {
  std::vector<std::string> texts;
  for (const Token& k : block.Keys) texts.push_back(k.Text);
  return fmt::format("[{}]", fmt::join(texts, " "));
}

struct hostPathPair {
  orvakhttp::MatchHost hostm;
  orvakhttp::MatchPath pathm;
};

}  // namespace

Result<json::ModuleMap> encodeMatcherSet(const std::map<std::string, std::shared_ptr<Module>>& matchers) {
  json::ModuleMap out;
  for (const auto& [name, m] : matchers) {
    Result<std::string> enc = m ? MarshalModule(*m) : Fail(Error::New("null matcher"));
    if (!enc) {
      std::vector<std::string> names;
      for (const auto& entry : matchers) names.push_back(entry.first);
      return Fail(Wrapf(enc.error(), "marshaling matcher set map[{}]: {}", fmt::join(names, " "), enc.error()));
    }
    out[name] = json::RawMessage{std::move(*enc)};
  }
  return out;
}

Result<std::pair<std::optional<json::ModuleMap>, bool>> matcherSetFromMatcherToken(
    const orvakfile::Token& tkn, const MatcherDefs& matcherDefs, std::vector<Warning>* warnings) {
  using Out = std::pair<std::optional<json::ModuleMap>, bool>;
  const std::string& text = tkn.Text;
  if (text == "*") return Out{std::nullopt, true};
  if (text.starts_with('/')) {
    json::ModuleMap set;
    set["path"] = orvakconfig::JSON(std::vector<std::string>{text}, warnings);
    return Out{std::move(set), true};
  }
  if (text.starts_with('@')) {
    auto it = matcherDefs.find(text);
    if (it == matcherDefs.end()) return Fail(Errorf("unrecognized matcher name: {}", text));
    return Out{it->second, true};
  }
  return Out{std::nullopt, false};
}

Error parseMatcherDefinitions(Dispenser& d, MatcherDefs& matchers) {
  d.Next();
  const std::string definition_name = d.Val();
  if (matchers.contains(definition_name)) return Errorf("matcher is defined more than once: {}", definition_name);
  json::ModuleMap& set = matchers[definition_name];

  // "@name `expr`": the quoted token is a whole expression matcher, and
  // whatever follows it on the line is ignored.
  if (d.NextArg()) {
    if (d.Token().Quoted()) {
      Token expr_name;
      expr_name.File = d.Token().File;
      expr_name.imports = d.Token().imports;
      expr_name.Line = d.Token().Line;
      expr_name.Text = "expression";
      return buildMatcher(definition_name, "expression", {std::move(expr_name), d.Token()}, set);
    }
    d.Prev();
  }

  // A matcher named on several lines gets all of them at once.
  std::map<std::string, std::vector<Token>> tokens_by_matcher;
  for (const int64_t nesting = d.Nesting(); d.NextArg() || d.NextBlock(nesting);) {
    std::vector<Token>& tokens = tokens_by_matcher[d.Val()];
    Segment seg = d.NextSegment();
    tokens.insert(tokens.end(), seg.begin(), seg.end());
  }
  for (auto& [matcher_name, tokens] : tokens_by_matcher) {
    if (Error err = buildMatcher(definition_name, matcher_name, std::move(tokens), set)) return err;
  }
  return {};
}

Result<std::vector<json::ModuleMap>> compileEncodedMatcherSets(const serverBlock& sblock) {
  std::vector<hostPathPair> pairs;
  bool catch_all = false;

  for (const Address& key : sblock.parsedKeys) {
    hostPathPair* chosen = nullptr;
    for (hostPathPair& pair : pairs) {
      const bool same_path = key.Path.empty() ? pair.pathm.empty()
                                              : (pair.pathm.size() == 1 && pair.pathm.front() == key.Path);
      if (same_path) {
        chosen = &pair;
        break;
      }
    }
    if (!chosen) {
      hostPathPair& added = pairs.emplace_back();
      if (!key.Path.empty()) added.pathm.push_back(key.Path);
      chosen = &added;
    }

    // Once one address matches every host, host matchers would only narrow
    // what the block must serve.
    if (key.Host.empty() && !catch_all) {
      chosen->hostm.clear();
      catch_all = true;
    }
    if (!catch_all && std::find(chosen->hostm.begin(), chosen->hostm.end(), key.Host) == chosen->hostm.end()) {
      chosen->hostm.push_back(key.Host);
    }
  }

  std::vector<json::ModuleMap> out;
  for (const hostPathPair& pair : pairs) {
    std::map<std::string, std::shared_ptr<Module>> set;
    if (!pair.hostm.empty()) set["host"] = std::make_shared<orvakhttp::MatchHost>(pair.hostm);
    if (!pair.pathm.empty()) set["path"] = std::make_shared<orvakhttp::MatchPath>(pair.pathm);
    if (set.empty()) continue;
    Result<json::ModuleMap> enc = encodeMatcherSet(set);
    if (!enc) return Fail(Wrapf(enc.error(), "server block {}: {}", keysText(sblock.block), enc.error()));
    out.push_back(std::move(*enc));
  }
  return out;
}

}  // namespace orvak::orvakconfig::httporvakfile
