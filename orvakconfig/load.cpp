#include "orvakconfig/load.h"

#include <memory>
#include <mutex>
#include <utility>

#include "core/logging.h"
#include "core/orvak.h"
#include "orvakconfig/httploader.h"
#include "platform/async/blocking_pool.h"
#include "platform/json/fields.h"
#include "platform/json/writer.h"
#include "platform/base/strings.h"

namespace orvak::orvakconfig {

namespace {

// The body buffers of this package's endpoints, apart from the config API's.
BufferPool& bodyBufferPool() {
  static auto* pool = new BufferPool();
  return *pool;
}

// Media-type grammar: tokens and quoted strings.
bool isTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

bool isTokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && !isTSpecial(c);
}

std::string_view trimLeftBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The leading token of `v` and what follows it.
std::pair<std::string_view, std::string_view> consumeToken(std::string_view v) {
  size_t n = 0;
  while (n < v.size() && isTokenChar(v[n])) ++n;
  return {v.substr(0, n), v.substr(n)};
}

// A token or a quoted string (unquoted); nullopt when neither is there.
std::optional<std::pair<std::string, std::string_view>> consumeValue(std::string_view v) {
  if (v.empty()) return std::nullopt;
  if (v.front() != '"') {
    auto [tok, rest] = consumeToken(v);
    if (tok.empty()) return std::nullopt;
    return std::pair{std::string(tok), rest};
  }
  std::string out;
  for (size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') return std::pair{std::move(out), v.substr(i + 1)};
    if (c == '\\' && i + 1 < v.size() && isTSpecial(v[i + 1])) {
      out.push_back(v[++i]);
    } else if (c == '\r' || c == '\n') {
      return std::nullopt;
    } else {
      out.push_back(c);
    }
  }
  return std::nullopt;  // no closing quote
}

// One ";name=value" parameter.
struct Param {
  std::string name;
  std::string value;
  std::string_view rest;
};
std::optional<Param> consumeMediaParam(std::string_view v) {
  v = trimLeftBlanks(v);
  if (v.empty() || v.front() != ';') return std::nullopt;
  v = trimLeftBlanks(v.substr(1));
  auto [name, after_name] = consumeToken(v);
  if (name.empty()) return std::nullopt;
  v = trimLeftBlanks(after_name);
  if (v.empty() || v.front() != '=') return std::nullopt;
  v = trimLeftBlanks(v.substr(1));
  auto value = consumeValue(v);
  if (!value) return std::nullopt;
  return Param{ToLowerASCII(name), std::move(value->first), value->second};
}

Error checkMediaType(std::string_view t) {
  auto [type, rest] = consumeToken(t);
  if (type.empty()) return Error::New("no media type");
  if (rest.empty()) return {};
  if (rest.front() != '/') return Error::New("expected slash after first token");
  auto [subtype, tail] = consumeToken(rest.substr(1));
  if (subtype.empty()) return Error::New("expected token after slash");
  if (!tail.empty()) return Error::New("unexpected content after media subtype");
  return {};
}

Logger loadLog() { return Log().Named("admin.api.load"); }

}  // namespace

Result<MediaType> ParseMediaType(std::string_view text) {
  const size_t semi = text.find(';');
  MediaType mt;
  mt.type = ToLowerASCII(TrimSpace(text.substr(0, semi)));
  if (Error err = checkMediaType(mt.type)) return Fail(err);
  if (semi == std::string_view::npos) return mt;
  std::string_view v = text.substr(semi);
  while (true) {
    v = trimLeftBlanks(v);
    if (v.empty()) break;
    auto p = consumeMediaParam(v);
    if (!p) {
      if (TrimSpace(v) == ";") break;  // a trailing semicolon is tolerated
      return Fail(Error::New("invalid media parameter"));
    }
    for (const auto& [name, value] : mt.params) {
      if (name == p->name) return Fail(Error::New("duplicate parameter name"));
    }
    v = p->rest;
    mt.params.emplace_back(std::move(p->name), std::move(p->value));
  }
  return mt;
}

Result<AdaptedConfig> adaptByContentType(std::string_view content_type, std::string_view body) {
  if (content_type.empty()) return AdaptedConfig{std::string(body), {}};
  Result<MediaType> mt = ParseMediaType(content_type);
  if (!mt) return Fail(NewAPIError(400, Wrapf(mt.error(), "invalid Content-Type: {}", mt.error())));
  if (mt->type.ends_with("/json")) return AdaptedConfig{std::string(body), {}};
  const size_t slash = mt->type.find('/');
  if (slash == std::string::npos) return Fail(NewAPIError(400, "malformed Content-Type"));
  const std::string name = mt->type.substr(slash + 1);
  std::shared_ptr<Adapter> adapter = GetAdapter(name);
  if (!adapter) return Fail(NewAPIError(400, Errorf("unrecognized config adapter '{}'", name)));
  AdaptResult res = adapter->Adapt(body, nullptr);
  if (res.err) {
    return Fail(NewAPIError(400, Wrapf(res.err, "adapting config using {} adapter: {}", name, res.err)));
  }
  AdaptedConfig out;
  if (!res.json.empty()) out.json = std::move(res.json);
  out.warnings = std::move(res.warnings);
  return out;
}

ModuleInfo adminLoad::OrvakModule() const {
  return {"admin.api.load", [] { return std::make_unique<adminLoad>(); }};
}

std::vector<AdminRoute> adminLoad::Routes() {
  return {
      {"/load", std::make_shared<AdminHandlerFunc>(&adminLoad::handleLoad)},
      {"/adapt", std::make_shared<AdminHandlerFunc>(&adminLoad::handleAdapt)},
  };
}

http::Task<Error> adminLoad::handleLoad(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") co_return NewAPIError(405, Error::New("method not allowed"));
  PooledBuffer body(bodyBufferPool());
  if (Error err = co_await ReadRequestBody(r, body.buf)) co_return err;

  // The adapter's output, when there was one, replaces the body.
  std::optional<std::string> adapted;
  std::string warnings_json;
  std::vector<Warning> warnings;
  const std::string_view content_type = r.header.Get("Content-Type");
  if (!content_type.empty()) {
    Result<AdaptedConfig> res = adaptByContentType(content_type, body.buf);
    if (!res) co_return NewAPIError(400, res.error());
    adapted = res->json.value_or(std::string());
    warnings = std::move(res->warnings);
    if (!warnings.empty()) {
      Result<std::string> encoded = json::Marshal(warnings);
      if (encoded) {
        warnings_json = std::move(*encoded);
      } else {
        loadLog().Error(encoded.error().message());
      }
    }
  }
  const std::string_view config = adapted ? std::string_view(*adapted) : std::string_view(body.buf);

  // Only this exact value forces; a list of directives does not.
  const bool force = r.header.Get("Cache-Control") == "must-revalidate";
  auto load = [config, force] { return Load(config, force); };
  Error err = co_await AdminBlockingPool().Run(load);
  if (err) {
    // The warnings belong in a successful reply; with a failed load the
    // error reply goes out alone and the warnings are kept in the log.
    for (const Warning& warn : warnings) loadLog().Warn(warn.String());
    co_return NewAPIError(400, Wrapf(err, "loading config: {}", err));
  }

  ClearLastConfigIfDifferent(r.header.Get("Orvak-Config-Source-File"), r.header.Get("Orvak-Config-Source-Adapter"));
  Log().Named("admin.api").Info("load complete");

  w.WriteHeader(200);
  if (!warnings_json.empty()) {
    if (Error werr = co_await w.Write(warnings_json)) co_return werr;
  }
  co_return Error();
}

http::Task<Error> adminLoad::handleAdapt(http::ResponseWriter& w, http::Request& r) {
  if (r.method != "POST") co_return NewAPIError(405, Error::New("method not allowed"));
  PooledBuffer body(bodyBufferPool());
  if (Error err = co_await ReadRequestBody(r, body.buf)) co_return err;

  Result<AdaptedConfig> res = adaptByContentType(r.header.Get("Content-Type"), body.buf);
  if (!res) co_return NewAPIError(400, res.error());

  // The result is checked (and compacted) only here: an invalid one fails
  // the reply before anything is sent, and the admin server answers 500.
  json::Writer out;
  out.BeginObject();
  if (!res->warnings.empty()) {
    out.Key("warnings");
    json::Encode(out, res->warnings);
  }
  out.Key("result");
  if (res->json) {
    out.Raw(*res->json);
  } else {
    out.Null();
  }
  out.EndObject();
  if (!out.ok()) co_return out.error();
  std::string reply = out.Take();
  reply.push_back('\n');

  w.Header().Set("Content-Type", "application/json");
  if (Error err = co_await w.Write(reply)) co_return err;
  co_return Error();
}

void Register() {
  // Once: the test binaries of this package and the executable's module
  // list both call it.
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule<adminLoad>();
    RegisterModule<HTTPLoader>();
  });
}

}  // namespace orvak::orvakconfig
