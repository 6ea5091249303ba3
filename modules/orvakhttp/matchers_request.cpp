// The method, query, header, header regexp, protocol, TLS and not
// matchers, the nested matcher-set parser, and the registration of every
// matcher of matchers.h.
#include <algorithm>
#include <typeinfo>
#include <utility>

#include "modules/orvakhttp/matchers.h"
#include "modules/orvakhttp/vars.h"
#include "platform/net/tls_conn.h"
#include "platform/base/strings.h"
#include "platform/http/url.h"

namespace orvak::modules::orvakhttp {

using namespace matchers_internal;
using orvakconfig::orvakfile::Dispenser;

namespace {

// Whether the stored (canonical) field name is the wanted one. Canonical
// forms of valid names differ only in letter case; a name that is no
// token has itself as canonical form.
class FieldName {
 public:
  explicit FieldName(std::string_view wanted) : wanted_(wanted), token_(http::ValidHeaderFieldName(wanted)) {}
  bool Is(std::string_view stored) const { return token_ ? EqualFoldASCII(stored, wanted_) : stored == wanted_; }

 private:
  std::string_view wanted_;
  bool token_;
};

// Calls `f` with each value of the field as the header matchers see it,
// until `f` returns true; returns whether it did.
template <class F>
bool AnyFieldVal(const http::Header& input, std::string_view field, std::string_view host,
                 const std::vector<std::string>& transfer_encoding, F&& f) {
  const FieldName name(field);
  if (!host.empty() && name.Is("Host")) return f(host);
  if (name.Is("Transfer-Encoding")) {
    bool present = false;
    for (const http::HeaderField& hf : input) {
      if (name.Is(hf.name)) {
        present = true;
        break;
      }
    }
    if (!present) {
      for (const std::string& te : transfer_encoding) {
        if (f(std::string_view(te))) return true;
      }
      return false;
    }
  }
  for (const http::HeaderField& hf : input) {
    if (name.Is(hf.name) && f(std::string_view(hf.value))) return true;
  }
  return false;
}

// `*`, `*x*`, `*x`, `x*` or exact text.
bool MatchHeaderPattern(std::string_view want, std::string_view have) {
  if (want == "*") return true;
  const bool lead = want.starts_with('*'), trail = want.ends_with('*');
  if (lead && trail) return have.find(want.substr(1, want.size() - 2)) != std::string_view::npos;
  if (lead) return have.ends_with(want.substr(1));
  if (trail) return have.starts_with(want.substr(0, want.size() - 1));
  return have == want;
}

// A query without any pair that decodes, as a lenient parse sees it.
bool HasQueryParams(std::string_view query) {
  auto valid_escapes = [](std::string_view s) {
    auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); };
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] != '%') continue;
      if (i + 2 >= s.size() || !hex(s[i + 1]) || !hex(s[i + 2])) return false;
      i += 2;
    }
    return true;
  };
  while (!query.empty()) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    if (valid_escapes(pair)) return true;
  }
  return false;
}

}  // namespace

// ---- shared header matching ----

bool matchHeaders(const http::Header& input, const HeaderPatterns& against, std::string_view host,
                  const std::vector<std::string>& transfer_encoding, const Replacer* repl) {
  std::string scratch;
  for (const auto& [field, wanted] : against) {
    if (!wanted) {
      // Must be absent.
      if (AnyFieldVal(input, field, host, transfer_encoding, [](std::string_view) { return true; })) return false;
      continue;
    }
    if (wanted->empty()) {
      // Must be present, with any value.
      if (!AnyFieldVal(input, field, host, transfer_encoding, [](std::string_view) { return true; })) return false;
      continue;
    }
    bool passed = false;
    for (const std::string& w : *wanted) {
      std::string_view want = w;
      if (repl) want = Expand(w, repl, scratch);
      if (AnyFieldVal(input, field, host, transfer_encoding,
                      [&](std::string_view have) { return MatchHeaderPattern(want, have); })) {
        passed = true;
        break;
      }
    }
    if (!passed) return false;
  }
  return true;
}

std::vector<std::string_view> getHeaderFieldVals(const http::Header& input, std::string_view field,
                                                 std::string_view host,
                                                 const std::vector<std::string>& transfer_encoding) {
  std::vector<std::string_view> out;
  AnyFieldVal(input, field, host, transfer_encoding, [&](std::string_view v) {
    out.push_back(v);
    return false;
  });
  return out;
}

// ---- MatchMethod ----

ModuleInfo MatchMethod::OrvakModule() const {
  return {"http.matchers.method", [] { return std::make_unique<MatchMethod>(); }};
}

orvak::Error MatchMethod::UnmarshalJSON(std::string_view raw) {
  return StrictUnmarshalJSON(raw, static_cast<std::vector<std::string>&>(*this));
}
void MatchMethod::MarshalJSON(json::Writer& w) const {
  json::Encode(w, static_cast<const std::vector<std::string>&>(*this));
}

Result<bool> MatchMethod::MatchWithError(const http::Request& r) const { return Match(r); }

bool MatchMethod::Match(const http::Request& r) const { return std::find(begin(), end(), r.method) != end(); }

orvak::Error MatchMethod::UnmarshalOrvakfile(Dispenser& d) {
  return UnmarshalList(d, *this, "malformed method matcher: blocks are not supported");
}

// ---- MatchQuery ----

ModuleInfo MatchQuery::OrvakModule() const {
  return {"http.matchers.query", [] { return std::make_unique<MatchQuery>(); }};
}

orvak::Error MatchQuery::UnmarshalJSON(std::string_view raw) {
  return StrictUnmarshalJSON(raw, static_cast<std::map<std::string, std::vector<std::string>>&>(*this));
}
void MatchQuery::MarshalJSON(json::Writer& w) const {
  json::Encode(w, static_cast<const std::map<std::string, std::vector<std::string>>&>(*this));
}

Result<bool> MatchQuery::MatchWithError(const http::Request& r) const { return Match(r); }

bool MatchQuery::Match(const http::Request& r) const {
  if (empty()) return !HasQueryParams(r.url.raw_query);
  // A query that does not parse strictly cannot be trusted to mean what it
  // seems to, so it matches nothing.
  http::ParsedQuery parsed = http::ParseQuery(r.url.raw_query);
  if (parsed.err) return false;
  const Replacer* repl = RequestReplacer(r);
  std::string key_scratch, val_scratch;
  for (const auto& [param, values] : *this) {
    const std::vector<std::string>* have = parsed.values.All(Expand(param, repl, key_scratch));
    if (!have) return false;
    bool passed = false;
    for (const std::string& v : values) {
      const std::string_view want = Expand(v, repl, val_scratch);
      if (want == "*" || std::find(have->begin(), have->end(), want) != have->end()) {
        passed = true;
        break;
      }
    }
    if (!passed) return false;
  }
  return true;
}

orvak::Error MatchQuery::UnmarshalOrvakfile(Dispenser& d) {
  while (d.Next()) {
    for (const std::string& arg : d.RemainingArgs()) {
      if (arg.empty()) continue;
      const size_t eq = arg.find('=');
      if (eq == std::string::npos) {
        return d.Errf("malformed query matcher token: {}; must be in param=val format", arg);
      }
      (*this)[arg.substr(0, eq)].push_back(arg.substr(eq + 1));
    }
    if (d.NextBlock(d.Nesting())) return d.Err("malformed query matcher: blocks are not supported");
  }
  return {};
}

// ---- MatchHeader ----

ModuleInfo MatchHeader::OrvakModule() const {
  return {"http.matchers.header", [] { return std::make_unique<MatchHeader>(); }};
}

orvak::Error MatchHeader::UnmarshalJSON(std::string_view raw) {
  return StrictUnmarshalJSON(raw, static_cast<HeaderPatterns&>(*this));
}
void MatchHeader::MarshalJSON(json::Writer& w) const { json::Encode(w, static_cast<const HeaderPatterns&>(*this)); }

Result<bool> MatchHeader::MatchWithError(const http::Request& r) const { return Match(r); }

bool MatchHeader::Match(const http::Request& r) const {
  return matchHeaders(r.header, *this, r.host, r.transfer_encoding, RequestReplacer(r));
}

orvak::Error MatchHeader::UnmarshalOrvakfile(Dispenser& d) {
  while (d.Next()) {
    std::string field;
    if (!d.Args({&field})) return d.Err("malformed header matcher: expected field");
    if (field.starts_with('!')) {
      if (field.size() == 1) return d.Err("malformed header matcher: must have field name following ! character");
      (*this)[field.substr(1)] = std::nullopt;
      if (d.NextArg()) return d.Err("malformed header matcher: null matching headers cannot have a field value");
    } else {
      std::string value;
      if (!d.Args({&value})) return d.Err("malformed header matcher: expected both field and value");
      auto& values = (*this)[http::CanonicalHeaderKey(field)];
      if (!values) values.emplace();
      values->push_back(std::move(value));
    }
    if (d.NextBlock(d.Nesting())) return d.Err("malformed header matcher: blocks are not supported");
  }
  return {};
}

// ---- MatchHeaderRE ----

ModuleInfo MatchHeaderRE::OrvakModule() const {
  return {"http.matchers.header_regexp", [] { return std::make_unique<MatchHeaderRE>(); }};
}

orvak::Error MatchHeaderRE::UnmarshalJSON(std::string_view raw) {
  return StrictUnmarshalJSON(raw, static_cast<std::map<std::string, MatchRegexp>&>(*this));
}
void MatchHeaderRE::MarshalJSON(json::Writer& w) const {
  json::Encode(w, static_cast<const std::map<std::string, MatchRegexp>&>(*this));
}

orvak::Error MatchHeaderRE::Provision(Context& ctx) {
  for (auto& [field, re] : *this) {
    if (orvak::Error err = re.Provision(ctx)) return err;
  }
  return {};
}

orvak::Error MatchHeaderRE::Validate() {
  for (const auto& [field, re] : *this) {
    if (orvak::Error err = re.Validate()) return err;
  }
  return {};
}

Result<bool> MatchHeaderRE::MatchWithError(const http::Request& r) const { return Match(r); }

bool MatchHeaderRE::Match(const http::Request& r) const {
  Replacer* repl = RequestReplacer(r);
  for (const auto& [field, re] : *this) {
    const bool passed = AnyFieldVal(r.header, field, r.host, r.transfer_encoding,
                                    [&](std::string_view v) { return re.Match(v, repl); });
    if (!passed) return false;
  }
  return true;
}

orvak::Error MatchHeaderRE::UnmarshalOrvakfile(Dispenser& d) {
  while (d.Next()) {
    std::string first, second;
    if (!d.Args({&first, &second})) return d.ArgErr();
    MatchRegexp re;
    std::string field;
    if (d.NextArg()) {
      re.name = std::move(first);
      field = std::move(second);
      re.pattern = d.Val();
    } else {
      re.name = d.GetContextString("matcher_name");
      field = std::move(first);
      re.pattern = std::move(second);
    }
    if (contains(field)) {
      return d.Errf("header_regexp matcher can only be used once per named matcher, per header field: {}", field);
    }
    emplace(std::move(field), std::move(re));
    if (d.NextBlock(d.Nesting())) return d.Err("malformed header_regexp matcher: blocks are not supported");
  }
  return {};
}

// ---- MatchProtocol ----

ModuleInfo MatchProtocol::OrvakModule() const {
  return {"http.matchers.protocol", [] { return std::make_unique<MatchProtocol>(); }};
}

orvak::Error MatchProtocol::UnmarshalJSON(std::string_view raw) { return StrictUnmarshalJSON(raw, protocol); }
void MatchProtocol::MarshalJSON(json::Writer& w) const { w.String(protocol); }

Result<bool> MatchProtocol::MatchWithError(const http::Request& r) const { return Match(r); }

bool MatchProtocol::Match(const http::Request& r) const {
  const std::string_view p = protocol;
  if (p == "grpc") return r.header.Get("Content-Type").starts_with("application/grpc");
  if (p == "https") return r.tls != nullptr;
  if (p == "http") return r.tls == nullptr;
  if (p == "http/1.0") return r.proto_major == 1 && r.proto_minor == 0;
  if (p == "http/1.0+") return r.ProtoAtLeast(1, 0);
  if (p == "http/1.1") return r.proto_major == 1 && r.proto_minor == 1;
  if (p == "http/1.1+") return r.ProtoAtLeast(1, 1);
  if (p == "http/2") return r.proto_major == 2;
  if (p == "http/2+") return r.ProtoAtLeast(2, 0);
  if (p == "http/3") return r.proto_major == 3;
  if (p == "http/3+") return r.ProtoAtLeast(3, 0);
  return false;
}

orvak::Error MatchProtocol::UnmarshalOrvakfile(Dispenser& d) {
  while (d.Next()) {
    std::vector<std::string> args = d.RemainingArgs();
    if (args.size() != 1) return d.Err("expected exactly one protocol");
    protocol = std::move(args[0]);
  }
  return {};
}

// ---- MatchTLS ----

const json::Record<MatchTLS>& MatchTLS::JsonFields() {
  static const json::Record<MatchTLS> r{
      json::Field("handshake_complete", &MatchTLS::handshake_complete, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo MatchTLS::OrvakModule() const {
  return {"http.matchers.tls", [] { return std::make_unique<MatchTLS>(); }};
}

void MatchTLS::MarshalJSON(json::Writer& w) const { json::detail::EncodeRecord(w, this, JsonFields()); }

Result<bool> MatchTLS::MatchWithError(const http::Request& r) const { return Match(r); }

bool MatchTLS::Match(const http::Request& r) const {
  if (!r.tls) return false;
  if (!handshake_complete) return true;
  return *handshake_complete == r.tls->handshake_complete;
}

orvak::Error MatchTLS::UnmarshalOrvakfile(Dispenser& d) {
  while (d.Next()) {
    if (d.NextArg()) {
      if (d.Val() != "early_data") return d.Errf("unrecognized option '{}'", d.Val());
      handshake_complete = false;
    }
    if (d.NextArg()) return d.ArgErr();
    if (d.NextBlock(d.Nesting())) return d.Err("malformed tls matcher: blocks are not supported yet");
  }
  return {};
}

// ---- MatchNot ----

const json::Record<MatchNot>& MatchNot::JsonFields() {
  // Only the module loader reads this table: the JSON form is the list itself.
  static const json::Record<MatchNot> r{
      json::Field("matcher_sets", &MatchNot::MatcherSetsRaw, "namespace=http.matchers"),
  };
  return r;
}

ModuleInfo MatchNot::OrvakModule() const {
  return {"http.matchers.not", [] { return std::make_unique<MatchNot>(); }};
}

orvak::Error MatchNot::UnmarshalJSON(std::string_view raw) { return StrictUnmarshalJSON(raw, MatcherSetsRaw); }
void MatchNot::MarshalJSON(json::Writer& w) const { json::Encode(w, MatcherSetsRaw); }

orvak::Error MatchNot::Provision(Context& ctx) {
  auto loaded = ctx.LoadModule(*this, &MatchNot::MatcherSetsRaw);
  if (!loaded) return Wrapf(loaded.error(), "loading matcher sets: {}", loaded.error());
  for (const auto& mods : *loaded) {
    MatcherSet set;
    for (const auto& [name, mod] : mods) {
      if (!dynamic_cast<const RequestMatcherWithError*>(mod.get()) && !dynamic_cast<const RequestMatcher*>(mod.get())) {
        return Errorf("module is not a request matcher: {}", mod ? TypeLiteral(typeid(*mod)) : std::string("<nil>"));
      }
      set.Add(mod);
    }
    MatcherSets.push_back(std::move(set));
  }
  return {};
}

Result<bool> MatchNot::MatchWithError(const http::Request& r) const {
  for (const MatcherSet& set : MatcherSets) {
    Result<bool> m = set.MatchWithError(r);
    if (!m) return m;
    if (*m) return false;
  }
  return true;
}

bool MatchNot::Match(const http::Request& r) const {
  Result<bool> m = MatchWithError(r);
  if (!m) {
    SetVar(r.ctx, "matchers.error", m.error());
    return false;
  }
  return *m;
}

orvak::Error MatchNot::UnmarshalOrvakfile(Dispenser& d) {
  while (d.Next()) {
    Result<json::ModuleMap> set = ParseOrvakfileNestedMatcherSet(d);
    if (!set) return set.error();
    MatcherSetsRaw.push_back(std::move(*set));
  }
  return {};
}

// ---- nested matcher sets ----

Result<json::ModuleMap> ParseOrvakfileNestedMatcherSet(Dispenser& d) {
  std::map<std::string, std::vector<orvakconfig::orvakfile::Token>> tokens_by_name;
  for (const int64_t nesting = d.Nesting(); d.NextArg() || d.NextBlock(nesting);) {
    const std::string name = d.Val();
    orvakconfig::orvakfile::Segment seg = d.NextSegment();
    auto& tokens = tokens_by_name[name];
    tokens.insert(tokens.end(), seg.begin(), seg.end());
  }

  json::ModuleMap out;
  for (auto& [name, tokens] : tokens_by_name) {
    Result<ModuleInfo> info = GetModule("http.matchers." + name);
    if (!info) return Fail(d.Errf("getting matcher module '{}': {}", name, info.error()));
    std::unique_ptr<Module> mod = info->New();
    auto* unm = dynamic_cast<orvakconfig::orvakfile::Unmarshaler*>(mod.get());
    if (!unm) return Fail(d.Errf("matcher module '{}' is not a Orvakfile unmarshaler", name));
    Dispenser nested(std::move(tokens));
    if (orvak::Error err = unm->UnmarshalOrvakfile(nested)) return Fail(err);
    if (!dynamic_cast<RequestMatcherWithError*>(mod.get()) && !dynamic_cast<RequestMatcher*>(mod.get())) {
      return Fail(Errorf("matcher module '{}' is not a request matcher", name));
    }
    const auto* enc = dynamic_cast<const JSONMarshaler*>(mod.get());
    if (!enc) {
      return Fail(Errorf("marshaling {} matcher: {}", TypeLiteral(typeid(*mod)), "the module has no JSON encoding"));
    }
    json::Writer w;
    enc->MarshalJSON(w);
    if (!w.ok()) return Fail(Wrapf(w.error(), "marshaling {} matcher: {}", TypeLiteral(typeid(*mod)), w.error()));
    out[name] = json::RawMessage{w.Take()};
  }
  return out;
}

void RegisterMatchers() {
  RegisterModule<MatchHost>();
  RegisterModule<MatchPath>();
  RegisterModule<MatchPathRE>();
  RegisterModule<MatchMethod>();
  RegisterModule<MatchQuery>();
  RegisterModule<MatchHeader>();
  RegisterModule<MatchHeaderRE>();
  RegisterModule<MatchProtocol>();
  RegisterModule<MatchTLS>();
  RegisterModule<MatchNot>();
}

}  // namespace orvak::modules::orvakhttp
