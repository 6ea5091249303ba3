/*
 * Answers reads of configured placeholders by matching one expanded source text against a list of
 * mappings. Provision must run first: it strips the braces from the destination names that lookup
 * compares and compiles the patterns it uses; Validate then checks that the lists line up.
 * ServeHTTP only registers a callback with the request's replacer. A later read of a destination
 * goes through lookup, which may itself read other placeholders through the same replacer.
 */
#include "modules/orvakhttp/maphandler/maphandler.h"

#include <re2/re2.h>

#include <algorithm>

#include "platform/regexp/replace.h"
#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp::maphandler {

using regexp::CompileRegexp;
using regexp::RegexpTemplate;

namespace {

// Nested lookups allowed on one thread; a call inside the sixteenth gives an empty value.
constexpr int kMaxDepth = 16;

// The text of a configured output.
std::string outputText(const json::Value& v) {
  // A string is given without JSON quotes, a number as the replacer prints it (1.5 gives "1.5"),
  // and a list or object as JSON text.
  switch (v.kind()) {
    case json::Kind::kNull:
      return {};
    case json::Kind::kBool:
      return v.AsBool() ? "true" : "false";
    case json::Kind::kNumber:
      return ToString(ReplacerValue(v.AsNumber()));
    case json::Kind::kString:
      return v.AsString();
    default:
      return json::Encode(v);
  }
}

}  // namespace

const json::Record<Mapping>& Mapping::JsonFields() {
  static const json::Record<Mapping> r{
      json::Field("input", &Mapping::Input, json::kOmitEmpty),
      json::Field("input_regexp", &Mapping::InputRegexp, json::kOmitEmpty),
      json::Field("outputs", &Mapping::Outputs, json::kOmitEmpty),
  };
  return r;
}

const json::Record<Handler>& Handler::JsonFields() {
  static const json::Record<Handler> r{
      json::Field("source", &Handler::Source, json::kOmitEmpty),
      json::Field("destinations", &Handler::Destinations, json::kOmitEmpty),
      json::Field("mappings", &Handler::Mappings, json::kOmitEmpty),
      json::Field("defaults", &Handler::Defaults, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo Handler::OrvakModule() const {
  return {"http.handlers.map", [] { return std::make_unique<Handler>(); }};
}

orvak::Error Handler::Provision(Context&) {
  for (std::string& dest : Destinations) {
    // Exactly one opening brace, at the start: "{out}" passes, "{{out}" and "x{out}" do not. The
    // names lose their braces below, so a second Provision of the same object would fail here.
    if (std::count(dest.begin(), dest.end(), '{') != 1 || !dest.starts_with('{')) {
      return Errorf("destination must be a placeholder and only a placeholder");
    }
    const size_t start = dest.find_first_not_of("{}");
    const size_t end = dest.find_last_not_of("{}");
    dest = start == std::string::npos ? std::string() : dest.substr(start, end - start + 1);
  }
  for (size_t i = 0; i < Mappings.size(); ++i) {
    Mapping& m = Mappings[i];
    if (m.InputRegexp.empty()) continue;
    Result<std::shared_ptr<const re2::RE2>> re = CompileRegexp(m.InputRegexp);
    if (!re) return Wrapf(re.error(), "compiling regexp for mapping {}: {}", i, re.error());
    m.re = std::move(*re);
  }
  return {};
}

orvak::Error Handler::Validate() {
  if (!Defaults.empty() && Defaults.size() != Destinations.size()) {
    return Errorf("{} destinations != {} defaults", Destinations.size(), Defaults.size());
  }
  for (size_t i = 0; i < Mappings.size(); ++i) {
    const Mapping& m = Mappings[i];
    if (!m.Input.empty() && !m.InputRegexp.empty()) {
      return Errorf("mapping {} has both input and input_regexp fields specified, which is confusing", i);
    }
    // Exact inputs and patterns share one key space, so input "a" and input_regexp "a" count as
    // duplicates, as do two mappings that set neither.
    const std::string& key = m.InputRegexp.empty() ? m.Input : m.InputRegexp;
    for (size_t j = 0; j < i; ++j) {
      const Mapping& earlier = Mappings[j];
      if ((earlier.InputRegexp.empty() ? earlier.Input : earlier.InputRegexp) == key) {
        return Errorf("mapping {} has a duplicate input '{}' previously used with mapping {}", i, key, j);
      }
    }
    if (m.Outputs.size() != Destinations.size()) {
      return Errorf("mapping {} has {} outputs but there are {} destinations defined", i, m.Outputs.size(),
                    Destinations.size());
    }
  }
  return {};
}

std::pair<ReplacerValue, bool> Handler::lookup(std::string_view name, const Replacer& repl) const {
  auto dest = std::find(Destinations.begin(), Destinations.end(), name);
  if (dest == Destinations.end()) return {ReplacerValue(), false};
  const size_t index = static_cast<size_t>(dest - Destinations.begin());
  // A source or output that names its own destination would recurse
  // without end.
  static thread_local int depth = 0;
  // The counter belongs to the thread, so map handlers whose lookups read each other's
  // destinations count together. Leave lowers it again on each return below.
  if (depth >= kMaxDepth) return {ReplacerValue(), true};
  ++depth;
  struct Leave {
    ~Leave() { --depth; }
  } leave;
  const std::string input = repl.ReplaceAll(Source, "");
  for (const Mapping& m : Mappings) {
    // With a null output this mapping does not count as a match for the destination, and the
    // search goes on.
    if (index >= m.Outputs.size() || m.Outputs[index].is_null()) continue;
    const std::string output = outputText(m.Outputs[index]);
    if (m.re) {
      // RE2 cannot tell positions in a text without storage.
      static const char kEmpty[1] = {'\0'};
      const re2::StringPiece text(input.empty() ? kEmpty : input.data(), input.size());
      // One slot more than there are groups, since slot 0 holds the whole match.
      std::vector<re2::StringPiece> sub(static_cast<size_t>(m.re->NumberOfCapturingGroups()) + 1);
      if (!m.re->Match(text, 0, text.size(), re2::RE2::UNANCHORED, sub.data(), static_cast<int>(sub.size()))) {
        continue;
      }
      std::string out;
      // Only the expanded template is returned, not the input around the match: "^/docs/(.*)$" on
      // "/docs/intro" with "$1" gives "intro". The result is not run through the replacer, so
      // braces taken from the input stay plain text.
      RegexpTemplate(output, [](const std::string& s) { return s; }).Append(out, *m.re, sub);
      return {ReplacerValue(std::move(out)), true};
    }
    if (input == m.Input) return {ReplacerValue(repl.ReplaceAll(output, "")), true};
  }
  if (index < Defaults.size()) return {ReplacerValue(repl.ReplaceAll(Defaults[index], "")), true};
  return {ReplacerValue(), true};
}

Task<orvak::Error> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) {
  if (std::shared_ptr<Replacer> repl = ReplacerOf(r)) {
    // Weak: the provider lives inside the replacer it reads.
    std::weak_ptr<Replacer> weak = repl;
    // The callback holds a plain pointer to this handler, which therefore has to outlive the
    // replacer.
    repl->Map([this, weak](std::string_view name) -> std::pair<ReplacerValue, bool> {
      std::shared_ptr<Replacer> self = weak.lock();
      if (!self) return {ReplacerValue(), false};
      return lookup(name, *self);
    });
  }
  co_return co_await next.ServeHTTP(w, r);
}

}  // namespace orvak::modules::orvakhttp::maphandler
