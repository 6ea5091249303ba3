/*
 * Moves values between configuration and the request variables. The handler turns its JSON values
 * into variables and then calls the next handler; the two matchers read variables or placeholders
 * back as text through KeyText and compare or pattern-match that text. The three modules fill
 * their own base map from JSON or from directive tokens, and serving a request just reads it. The
 * text helpers return views that may borrow from the caller's scratch string, so a view must be
 * used before its scratch is filled again.
 */
#include "modules/orvakhttp/vars_handler.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "modules/orvakhttp/vars.h"

namespace orvak::modules::orvakhttp {

using orvakconfig::orvakfile::Dispenser;

namespace {

// The shortest text that reads back to `f`, with an exponent when that is
// below -4 or at least 6.
template <class F>
std::string FloatText(F f) {
  // Handled first because the text of these values has no exponent for the code below to find.
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  const size_t e = sci.find('e');
  // The scientific form comes first to learn the exponent: 123456 gives 1.23456e+05, so exp is 5
  // and the fixed form is returned, while 1234567 gives exponent 6 and keeps 1.234567e+06. The
  // copy supplies the terminating null that atoi needs and to_chars does not write.
  const int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());
  if (exp < -4 || exp >= 6) return std::string(sci);
  res = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, static_cast<size_t>(res.ptr - buf));
}

Replacer* RequestReplacer(const http::Request& r) {
  const auto* repl = r.ctx.Get<std::shared_ptr<Replacer>>(kReplacerCtxKey);
  return repl ? repl->get() : nullptr;
}

// `text` with its placeholders expanded into `scratch` when it has any.
std::string_view Expand(const std::string& text, const Replacer* repl, std::string& scratch) {
  // Text without an opening brace is returned as a view of itself, so nothing is copied and
  // scratch keeps its old content.
  if (!repl || text.find('{') == std::string::npos) return text;
  scratch = repl->ReplaceAll(text, "");
  return scratch;
}

// Strips every brace at both ends, so a key such as {a}}, which IsPlaceholderKey accepts, also
// gives a.
std::string_view PlaceholderName(std::string_view key) {
  while (!key.empty() && (key.front() == '{' || key.front() == '}')) key.remove_prefix(1);
  while (!key.empty() && (key.back() == '{' || key.back() == '}')) key.remove_suffix(1);
  return key;
}

// The value a matcher key stands for; `holder` keeps a placeholder's value.
const ReplacerValue* KeyValue(const http::Request& r, const Replacer* repl, const std::string& key,
                              ReplacerValue& holder) {
  // The result points into holder or into the variable map, so it holds until holder is reused or
  // the map changes. Null means there was no replacer, no map or no such variable.
  if (IsPlaceholderKey(key)) {
    if (!repl) return nullptr;
    holder = repl->Get(PlaceholderName(key)).first;
    return &holder;
  }
  const VarMap* vars = VarsOf(r.ctx);
  if (!vars) return nullptr;
  auto it = vars->find(key);
  return it == vars->end() ? nullptr : &it->second;
}

std::string_view KeyText(const http::Request& r, const Replacer* repl, const std::string& key, ReplacerValue& holder,
                         std::string& scratch) {
  const ReplacerValue* v = KeyValue(r, repl, key, holder);
  // A missing variable and a nil value both read as empty text, so a matcher configured with an
  // empty value matches either.
  return v ? VarTextForm(*v, scratch) : std::string_view();
}

// A configured value as a variable. Text has its placeholders expanded
// when `repl` is given; lists and objects become lists and maps of their
// members' text forms.
ReplacerValue FromJSON(const json::Value& v, const Replacer* repl) {
  switch (v.kind()) {
    case json::Kind::kNull:
      return {};
    case json::Kind::kBool:
      return v.AsBool();
    case json::Kind::kNumber:
      return v.AsNumber();
    case json::Kind::kString:
      if (repl && v.AsString().find('{') != std::string::npos) return repl->ReplaceAll(v.AsString(), "");
      return v.AsString();
    case json::Kind::kArray: {
      std::vector<std::string> out;
      std::string scratch;
      for (const json::Value& e : v.array()) {
        // Members are converted without a replacer, so placeholders inside a list stay as written,
        // at any depth. A null member is spelled out because VarTextForm would make it empty, and
        // it could not be told from an empty text.
        const ReplacerValue ev = FromJSON(e, nullptr);
        out.emplace_back(ev.IsNil() ? std::string_view("<nil>") : VarTextForm(ev, scratch));
      }
      return out;
    }
    case json::Kind::kObject: {
      std::map<std::string, std::string> out;
      std::string scratch;
      for (const auto& [k, e] : v.object()) {
        const ReplacerValue ev = FromJSON(e, nullptr);
        out.insert_or_assign(k, std::string(ev.IsNil() ? std::string_view("<nil>") : VarTextForm(ev, scratch)));
      }
      return out;
    }
  }
  return {};
}

}  // namespace

std::string_view VarTextForm(const ReplacerValue& v, std::string& scratch) {
  if (v.IsNil()) return {};
  if (const auto* s = v.Get<std::string>()) return *s;
  // double and float are formatted in their own type. Widening 0.1f to double first would give a
  // longer run of digits than 0.1.
  if (const auto* d = v.Get<double>()) {
    scratch = FloatText(*d);
  } else if (const auto* f = v.Get<float>()) {
    scratch = FloatText(*f);
  } else {
    scratch = ToString(v);
  }
  return scratch;
}

bool IsPlaceholderKey(std::string_view key) {
  // The search starts at 1 to skip the opening brace. In {a}{b} it finds a second one at index 3,
  // so that key names a variable although it begins and ends with braces.
  return key.starts_with('{') && key.ends_with('}') && key.find('{', 1) == std::string_view::npos;
}

// ---- VarsMiddleware ----

ModuleInfo VarsMiddleware::OrvakModule() const {
  return {"http.handlers.vars", [] { return std::make_unique<VarsMiddleware>(); }};
}

orvak::Error VarsMiddleware::DecodeModuleJSON(std::string_view raw) {
  return StrictUnmarshalJSON(raw, static_cast<std::map<std::string, json::Value>&>(*this));
}

void VarsMiddleware::MarshalJSON(json::Writer& w) const {
  json::Encode(w, static_cast<const std::map<std::string, json::Value>&>(*this));
}

// Entries are visited in order of their configured names, so when two names expand to the same key
// the later one wins. Without a variable map the values are dropped and the request still goes on.
Task<orvak::Error> VarsMiddleware::ServeHTTP(http::ResponseWriter& w, http::Request& r, Handler& next) {
  {
    const std::shared_ptr<Replacer> repl = ReplacerOf(r);
    VarMap* vars = VarsOf(r.ctx);
    std::string scratch;
    for (const auto& [name, value] : *this) {
      std::string key(Expand(name, repl.get(), scratch));
      ReplacerValue val = FromJSON(value, repl.get());
      // Must come before the store below, which moves both key and val away.
      if (key == "http.auth.user.id" && repl) repl->Set(key, val);
      // A plain store: a value-less entry stays, unlike SetVar's nil.
      if (vars) vars->insert_or_assign(std::move(key), std::move(val));
    }
  }
  // The block above has ended, so this coroutine no longer holds its reference to the replacer or
  // the scratch text while later handlers run.
  co_return co_await next.ServeHTTP(w, r);
}

orvak::Error VarsMiddleware::UnmarshalOrvakfile(Dispenser& d) {
  // Reads one name and value. In a block, NextBlock has already moved to the name, while on the
  // directive line NextArg has to. For the block line "b true", Val gives b, NextArg moves to
  // true, and the last NextArg rejects a third word.
  auto next_var = [&](bool header_line) -> orvak::Error {
    // The line of the directive itself may name no variable.
    if (header_line && !d.NextArg()) return {};
    std::string name = d.Val();
    if (!d.NextArg()) return d.ArgErr();
    json::Value value;
    std::visit(
        [&](auto&& s) {
          using S = std::decay_t<decltype(s)>;
          if constexpr (!std::is_same_v<S, std::monostate>) value = json::Value(s);
        },
        d.ScalarVal());
    // A name given twice keeps its last value, across directives as well.
    insert_or_assign(std::move(name), std::move(value));
    if (d.NextArg()) return d.ArgErr();
    return {};
  };
  while (d.Next()) {
    if (orvak::Error err = next_var(true)) return err;
    for (const int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
      if (orvak::Error err = next_var(false)) return err;
    }
  }
  return {};
}

// ---- VarsMatcher ----

ModuleInfo VarsMatcher::OrvakModule() const {
  return {"http.matchers.vars", [] { return std::make_unique<VarsMatcher>(); }};
}

orvak::Error VarsMatcher::DecodeModuleJSON(std::string_view raw) {
  return StrictUnmarshalJSON(raw, static_cast<std::map<std::string, std::vector<std::string>>&>(*this));
}

void VarsMatcher::MarshalJSON(json::Writer& w) const {
  json::Encode(w, static_cast<const std::map<std::string, std::vector<std::string>>&>(*this));
}

Result<bool> VarsMatcher::MatchWithError(const http::Request& r) const { return Match(r); }

bool VarsMatcher::Match(const http::Request& r) const {
  // Needs its own test, because the loop over no keys would end in false.
  if (empty()) return true;
  const Replacer* repl = RequestReplacer(r);
  ReplacerValue holder;
  // Two buffers are needed: text may be a view of text_scratch while value_scratch is refilled for
  // each configured value.
  std::string text_scratch, value_scratch;
  for (const auto& [key, values] : *this) {
    const std::string_view text = KeyText(r, repl, key, holder, text_scratch);
    for (const std::string& v : values) {
      if (Expand(v, repl, value_scratch) == text) return true;
    }
  }
  return false;
}

orvak::Error VarsMatcher::UnmarshalOrvakfile(Dispenser& d) {
  while (d.Next()) {
    std::string field;
    if (!d.Args({&field})) return d.Err("malformed vars matcher: expected field name");
    std::vector<std::string> vals = d.RemainingArgs();
    if (vals.empty()) return d.Err("malformed vars matcher: expected at least one value to match against");
    // Repeated directives for one field add up: "vars a 1 2" followed by "vars a 3" leaves 1, 2, 3
    // under a.
    std::vector<std::string>& list = (*this)[field];
    list.insert(list.end(), std::make_move_iterator(vals.begin()), std::make_move_iterator(vals.end()));
    if (d.NextBlock(d.Nesting())) return d.Err("malformed vars matcher: blocks are not supported");
  }
  return {};
}

// ---- MatchVarsRE ----

ModuleInfo MatchVarsRE::OrvakModule() const {
  return {"http.matchers.vars_regexp", [] { return std::make_unique<MatchVarsRE>(); }};
}

orvak::Error MatchVarsRE::DecodeModuleJSON(std::string_view raw) {
  return StrictUnmarshalJSON(raw, static_cast<std::map<std::string, MatchRegexp>&>(*this));
}

void MatchVarsRE::MarshalJSON(json::Writer& w) const {
  json::Encode(w, static_cast<const std::map<std::string, MatchRegexp>&>(*this));
}

orvak::Error MatchVarsRE::Provision(Context& ctx) {
  for (auto& [key, re] : *this) {
    if (orvak::Error err = re.Provision(ctx)) return err;
  }
  return {};
}

orvak::Error MatchVarsRE::Validate() {
  for (const auto& [key, re] : *this) {
    if (orvak::Error err = re.Validate()) return err;
  }
  return {};
}

Result<bool> MatchVarsRE::MatchWithError(const http::Request& r) const { return Match(r); }

bool MatchVarsRE::Match(const http::Request& r) const {
  // The capture groups go onto the request's replacer.
  Replacer* repl = RequestReplacer(r);
  ReplacerValue holder;
  std::string scratch;
  for (const auto& [key, re] : *this) {
    // Stops at the first match in key order, so expressions after it are not run and publish no
    // groups.
    if (re.Match(KeyText(r, repl, key, holder, scratch), repl)) return true;
  }
  return false;
}

orvak::Error MatchVarsRE::UnmarshalOrvakfile(Dispenser& d) {
  while (d.Next()) {
    std::string first, second;
    if (!d.Args({&first, &second})) return d.ArgErr();
    MatchRegexp re;
    std::string key;
    // The meaning of the first two words depends on a third. "n k ^b" is name, key and pattern,
    // while "k ^a" is key and pattern, with the name taken from the dispenser's context.
    if (d.NextArg()) {
      re.name = std::move(first);
      key = std::move(second);
      re.pattern = d.Val();
    } else {
      re.name = d.GetContextString("matcher_name");
      key = std::move(first);
      re.pattern = std::move(second);
    }
    // Unlike the vars matcher, a repeated key replaces the earlier expression instead of adding to
    // it.
    insert_or_assign(std::move(key), std::move(re));
    if (d.NextBlock(d.Nesting())) return d.Err("malformed vars_regexp matcher: blocks are not supported");
  }
  return {};
}

}  // namespace orvak::modules::orvakhttp
