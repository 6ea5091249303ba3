/*
 * Gives templates their view of an HTTP request plus a set of functions, and runs template text
 * against both. executeTemplateInBuffer obtains a template from NewTemplate, which installs the
 * functions built by OwnFuncs, and executes it with the context itself as data, so names used in a
 * page reach Member and, through it, the small wrapper objects for headers, URLs, cookies and TLS
 * state. The functions that touch files pass their argument through resolve, which confines it to
 * Root and applies the hide rules. While a template runs, tpl points to it so that import can add
 * to it, and nested executions save and restore that pointer. The installed functions keep a plain
 * pointer to the context, so the context must outlive the templates it makes.
 */
#include "modules/orvakhttp/templates/tplcontext.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/fileserver/fileserver.h"
#include "modules/orvakhttp/vars.h"
#include "platform/base/strings.h"
#include "platform/http/url.h"
#include "platform/net/addr.h"
#include "platform/net/tls_conn.h"
#include "platform/template/library.h"

namespace orvak::modules::orvakhttp::templates {

namespace {

using tmpl::Value;
using ArgList = std::span<const Value>;

// Wraps a value for the return type shared by the Member methods here. That type has three
// outcomes: an empty optional means the object has no such member, an optional holding an error
// means the member exists but the call failed, and an optional holding a value is success.
std::optional<Result<Value>> Ok(Value v) { return Result<Value>(std::move(v)); }

Error WantArgs(std::string_view name, size_t want, size_t got) {
  return Errorf("wrong number of args for {}: want {} got {}", name, want, got);
}

// A header table; the wrapped form also edits it, printing nothing. To
// index, range and JSON it is a map of names to lists of values.
class HeaderObj final : public tmpl::Object {
 public:
  HeaderObj(http::Header* h, bool wrapped) : h_(h), wrapped_(wrapped) {}
  // A table of its own: a clone.
  explicit HeaderObj(http::Header copy)
      : owned_(std::make_shared<http::Header>(std::move(copy))), h_(owned_.get()), wrapped_(false) {}
  // Although const, this can change the table: constness covers the pointer h_, not the header it
  // points to. Add, Set and Del are matched only when wrapped_ is true; on a plain header they
  // fall through to the end and look like unknown names rather than failed calls.
  std::optional<Result<Value>> Member(std::string_view name, ArgList a) const override {
    auto str = [&](size_t i) { return i < a.size() ? a[i].String() : std::string(); };
    if (name == "Clone") {
      if (!a.empty()) return Result<Value>(Fail(WantArgs(name, 0, a.size())));
      return Ok(Value(std::make_shared<HeaderObj>(h_->Clone())));
    }
    if (name == "Has") {
      if (a.size() != 1) return Result<Value>(Fail(WantArgs(name, 1, a.size())));
      return Ok(Value(h_->Has(str(0))));
    }
    if (name == "Get") {
      if (a.size() != 1) return Result<Value>(Fail(WantArgs(name, 1, a.size())));
      return Ok(Value(h_->Get(str(0))));
    }
    if (name == "Values") {
      if (a.size() != 1) return Result<Value>(Fail(WantArgs(name, 1, a.size())));
      tmpl::List out;
      for (auto v : h_->Values(str(0))) out.emplace_back(std::string(v));
      return Ok(Value(std::move(out)));
    }
    // The edits return an empty string, so a template action that calls them leaves no text in the
    // page.
    if (wrapped_ && (name == "Add" || name == "Set")) {
      if (a.size() != 2) return Result<Value>(Fail(WantArgs(name, 2, a.size())));
      if (name == "Add") h_->Add(str(0), str(1));
      else h_->Set(str(0), str(1));
      return Ok(Value(""));
    }
    if (wrapped_ && name == "Del") {
      if (a.size() != 1) return Result<Value>(Fail(WantArgs(name, 1, a.size())));
      h_->Del(str(0));
      return Ok(Value(""));
    }
    return std::nullopt;
  }
  std::string TypeName() const override { return wrapped_ ? "WrappedHeader" : "Header"; }
  // Groups repeated fields by name: two fields both spelled "Vary" with values "A" and "B" become
  // one entry "Vary" holding the list A, B. The first time a name is seen its slot is not yet a
  // list, hence the kind check before AsList.
  std::optional<Value> Data() const override {
    tmpl::Map m;
    for (const http::HeaderField& f : *h_) {
      Value& list = m[f.name];
      tmpl::List l = list.kind() == tmpl::Kind::kList ? list.AsList() : tmpl::List();
      l.emplace_back(f.value);
      list = Value(std::move(l));
    }
    return Value(std::move(m));
  }
  std::string String() const override { return Data()->String(); }

 private:
  // Set only for a clone; otherwise null, and h_ borrows a table that must outlive this object. It
  // has to stay declared before h_, because members are initialised in declaration order and the
  // cloning constructor takes h_ from owned_.
  std::shared_ptr<http::Header> owned_;
  http::Header* h_;
  bool wrapped_;
};

// What splitFrontMatter gives: the front matter's table (empty when there
// is none) and the rest of the text; as JSON {"meta":..., "body":...}
// without the empty ones.
class parsedMarkdownDoc final : public tmpl::Object {
 public:
  parsedMarkdownDoc(tmpl::Map meta, std::string body) : Meta(std::move(meta)), Body(std::move(body)) {}
  std::optional<Result<Value>> Member(std::string_view name, ArgList) const override {
    if (name == "Meta") return Ok(Value(Meta));
    if (name == "Body") return Ok(Value(Body));
    return std::nullopt;
  }
  std::string TypeName() const override { return "parsedMarkdownDoc"; }
  std::string String() const override { return "{" + Value(Meta).String() + " " + Body + "}"; }
  std::optional<Value> Data() const override {
    tmpl::Map m;
    if (!Meta.empty()) m["meta"] = Value(Meta);
    if (!Body.empty()) m["body"] = Value(Body);
    return Value(std::move(m));
  }

  tmpl::Map Meta;
  std::string Body;
};

// Query parameters held by value, so the object stays usable after the URL it was parsed from is
// gone. Get and Has look up one name, while Data exposes the whole set.
class QueryObj final : public tmpl::Object {
 public:
  explicit QueryObj(http::Values v) : v_(std::move(v)) {}
  std::optional<Result<Value>> Member(std::string_view name, ArgList a) const override {
    if (name == "Get" || name == "Has") {
      if (a.size() != 1) return Result<Value>(Fail(WantArgs(name, 1, a.size())));
      if (name == "Has") return Ok(Value(v_.Has(a[0].String())));
      return Ok(Value(v_.Get(a[0].String())));
    }
    return std::nullopt;
  }
  std::string TypeName() const override { return "Values"; }
  // A map of names to their value lists, for index and range.
  std::optional<Value> Data() const override {
    tmpl::Map m;
    for (const auto& [k, vs] : v_) m[k] = Value(tmpl::List(vs.begin(), vs.end()));
    return Value(std::move(m));
  }

 private:
  http::Values v_;
};

// Holds its own copy of the URL, so later changes to the request's URL do not show through an
// object a template already has. Query parses raw_query afresh at each use.
class URLObj final : public tmpl::Object {
 public:
  explicit URLObj(http::URL u) : u_(std::move(u)) {}
  std::optional<Result<Value>> Member(std::string_view name, ArgList) const override {
    if (name == "Path") return Ok(Value(u_.path));
    if (name == "RawQuery") return Ok(Value(u_.raw_query));
    if (name == "Scheme") return Ok(Value(u_.scheme));
    if (name == "Host") return Ok(Value(u_.host));
    if (name == "Fragment") return Ok(Value(u_.fragment));
    if (name == "String") return Ok(Value(String()));
    if (name == "Query") return Ok(Value(std::make_shared<QueryObj>(http::ParseQuery(u_.raw_query).values)));
    return std::nullopt;
  }
  std::string TypeName() const override { return "URL"; }
  // Prints the path and query only, without scheme, host or fragment. With path "/a" and query
  // "x=1" the result is "/a?x=1"; force_query keeps a bare trailing "?" when the query is empty.
  std::string String() const override {
    std::string s = u_.EscapedPath();
    if (!u_.raw_query.empty() || u_.force_query) s += "?" + u_.raw_query;
    return s;
  }

 private:
  http::URL u_;
};

// The request's cookies as "name=value" pairs, in order; quotes around a
// value are dropped.
std::vector<std::pair<std::string, std::string>> RequestCookies(const http::Header& h) {
  std::vector<std::pair<std::string, std::string>> out;
  for (auto line : h.Values("Cookie")) {
    while (!line.empty()) {
      size_t semi = line.find(';');
      std::string_view part = TrimSpace(line.substr(0, semi));
      // The rest of the line is moved forward before the part is examined, because the skip below
      // would otherwise loop forever on a part without "=".
      line = semi == std::string_view::npos ? std::string_view() : line.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view v = part.substr(eq + 1);
      // The length test keeps a value that is a single quote character from counting as both its
      // opening and closing quote.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      out.emplace_back(std::string(part.substr(0, eq)), std::string(v));
    }
  }
  return out;
}

// One cookie pair as sent by the client. Requests carry just names and values, so there are no
// attributes such as path or expiry to expose.
class CookieObj final : public tmpl::Object {
 public:
  CookieObj(std::string name, std::string value) : name_(std::move(name)), value_(std::move(value)) {}
  std::optional<Result<Value>> Member(std::string_view name, ArgList) const override {
    if (name == "Name") return Ok(Value(name_));
    if (name == "Value") return Ok(Value(value_));
    if (name == "String") return Ok(Value(String()));
    return std::nullopt;
  }
  std::string TypeName() const override { return "Cookie"; }
  std::string String() const override { return name_ + "=" + value_; }

 private:
  std::string name_, value_;
};

// The TLS state of a request that came over TLS.
class TLSObj final : public tmpl::Object {
 public:
  // Shares ownership of the connection state, so the object stays valid independently of the
  // request. Version and CipherSuite come out as plain integers, not names.
  explicit TLSObj(std::shared_ptr<const tls::ConnectionState> s) : s_(std::move(s)) {}
  std::optional<Result<Value>> Member(std::string_view name, ArgList) const override {
    if (name == "Version") return Ok(Value(static_cast<int64_t>(s_->version)));
    if (name == "HandshakeComplete") return Ok(Value(s_->handshake_complete));
    if (name == "DidResume") return Ok(Value(s_->did_resume));
    if (name == "CipherSuite") return Ok(Value(static_cast<int64_t>(s_->cipher_suite)));
    if (name == "NegotiatedProtocol") return Ok(Value(s_->negotiated_protocol));
    if (name == "ServerName") return Ok(Value(s_->server_name));
    return std::nullopt;
  }
  std::string TypeName() const override { return "ConnectionState"; }

 private:
  std::shared_ptr<const tls::ConnectionState> s_;
};

// The request as templates see it: its fields and the methods that only
// read it. The templates handler never reads the request body, so the form
// is the query's and the posted form is empty.
class RequestObj final : public tmpl::Object {
 public:
  // Borrows the request, which must outlive this object; the header objects it hands out point
  // into the same request.
  explicit RequestObj(http::Request* r) : r_(r) {}
  std::optional<Result<Value>> Member(std::string_view name, ArgList a) const override {
    // Checks the argument count: an empty result means the count is right, and anything else is
    // the finished error for the caller to return as it is.
    auto want = [&](size_t n) -> std::optional<Result<Value>> {
      if (a.size() == n) return std::nullopt;
      return Result<Value>(Fail(WantArgs(name, n, a.size())));
    };
    if (name == "Method") return Ok(Value(r_->method));
    if (name == "URL") return Ok(Value(std::make_shared<URLObj>(r_->url)));
    if (name == "Header") return Ok(Value(std::make_shared<HeaderObj>(&r_->header, false)));
    if (name == "Trailer") return Ok(Value(std::make_shared<HeaderObj>(&r_->trailer, false)));
    if (name == "Host") return Ok(Value(r_->host));
    if (name == "RemoteAddr") return Ok(Value(r_->remote_addr));
    if (name == "RequestURI") return Ok(Value(r_->request_uri));
    if (name == "Proto") return Ok(Value(r_->proto));
    if (name == "ProtoMajor") return Ok(Value(static_cast<int64_t>(r_->proto_major)));
    if (name == "ProtoMinor") return Ok(Value(static_cast<int64_t>(r_->proto_minor)));
    if (name == "ContentLength") return Ok(Value(r_->content_length));
    if (name == "TransferEncoding") return Ok(Value(tmpl::List(r_->transfer_encoding.begin(), r_->transfer_encoding.end())));
    if (name == "Close") return Ok(Value(r_->close));
    // A request without TLS gives the null value, so a template can test for TLS before reading
    // its fields.
    if (name == "TLS") return Ok(r_->tls ? Value(std::make_shared<TLSObj>(r_->tls)) : Value());
    if (name == "Form") return Ok(Value(std::make_shared<QueryObj>(r_->url.Query())));
    if (name == "PostForm") return Ok(Value(std::make_shared<QueryObj>(http::Values())));
    if (name == "UserAgent") return Ok(Value(r_->header.Get("User-Agent")));
    if (name == "Referer") return Ok(Value(r_->header.Get("Referer")));
    if (name == "FormValue") {
      if (auto bad = want(1)) return bad;
      return Ok(Value(r_->url.Query().Get(a[0].String())));
    }
    if (name == "PostFormValue") {
      if (auto bad = want(1)) return bad;
      return Ok(Value(""));
    }
    if (name == "ProtoAtLeast") {
      if (auto bad = want(2)) return bad;
      // The kinds are checked first because AsInt is meant for integers, and a template may pass a
      // string such as "2" here.
      if (a[0].kind() != tmpl::Kind::kInt || a[1].kind() != tmpl::Kind::kInt) {
        return Result<Value>(Fail(Errorf("ProtoAtLeast: want two integers")));
      }
      return Ok(Value(r_->ProtoAtLeast(static_cast<int>(a[0].AsInt()), static_cast<int>(a[1].AsInt()))));
    }
    if (name == "Cookie") {
      if (auto bad = want(1)) return bad;
      const std::string wanted = a[0].String();
      for (auto& [n, v] : RequestCookies(r_->header)) {
        if (n == wanted) return Ok(Value(std::make_shared<CookieObj>(n, v)));
      }
      // A missing cookie is an error here, unlike the context's own Cookie member, which gives an
      // empty string.
      return Result<Value>(Fail(Errorf("http: named cookie not present")));
    }
    if (name == "Cookies") {
      if (auto bad = want(0)) return bad;
      tmpl::List out;
      for (auto& [n, v] : RequestCookies(r_->header)) out.emplace_back(std::make_shared<CookieObj>(n, v));
      return Ok(Value(std::move(out)));
    }
    return std::nullopt;
  }
  std::string TypeName() const override { return "Request"; }

 private:
  http::Request* r_;
};

// The original request as a detached copy the template may keep reading.
class OriginalObj final : public tmpl::Object {
 public:
  std::string method, remote_addr, request_uri, host;
  http::URL url;
  http::Header header;
  std::optional<Result<Value>> Member(std::string_view name, ArgList) const override {
    if (name == "Method") return Ok(Value(method));
    if (name == "URL") return Ok(Value(std::make_shared<URLObj>(url)));
    if (name == "Host") return Ok(Value(host));
    if (name == "Header") return Ok(Value(std::make_shared<HeaderObj>(header)));
    if (name == "RemoteAddr") return Ok(Value(remote_addr));
    if (name == "RequestURI") return Ok(Value(request_uri));
    return std::nullopt;
  }
  std::string TypeName() const override { return "Request"; }
};

// Error text with a lower-case first letter, so that it reads on after a prefix: "No such file or
// directory" becomes "no such file or directory" after "open x: ".
std::string ErrnoText(int e) {
  std::string s = std::strerror(e);
  if (!s.empty()) s[0] = AsciiLower(s[0]);
  return s;
}

// A path as a slash-separated path below the root: "." and ".." resolved,
// never above it.
std::string CleanSlash(std::string_view p) {
  std::string c = tmpl::CleanPath("/" + std::string(p));
  return c == "/" ? "." : c.substr(1);
}

// Describes a file as a map for templates. Name is the last part of the given name, while the
// other entries come from st.
tmpl::Map FileInfoOf(const std::string& name, const struct stat& st) {
  char mode[11] = "----------";
  if (S_ISDIR(st.st_mode)) mode[0] = 'd';
  const char* rwx = "rwxrwxrwx";
  // Bit 8 is the owner's read permission and bit 0 the execute permission for others, so b runs
  // through the string from left to right. Mode 0644 on a regular file gives "-rw-r--r--". Index 0
  // is left for the type, where only directories get a letter.
  for (int b = 0; b < 9; ++b) {
    if (st.st_mode & (1 << (8 - b))) mode[b + 1] = rwx[b];
  }
  tmpl::Time when;
  when.unix = st.st_mtim.tv_sec;
  when.nsec = static_cast<int32_t>(st.st_mtim.tv_nsec);
  size_t slash = name.rfind('/');
  return tmpl::Map{{"Name", Value(slash == std::string::npos ? name : name.substr(slash + 1))},
                   {"Size", Value(static_cast<int64_t>(st.st_size))},
                   {"Mode", Value(std::string(mode))},
                   {"ModTime", tmpl::TimeValueOf(std::move(when))},
                   {"IsDir", Value(S_ISDIR(st.st_mode) != 0)}};
}

}  // namespace

// Tells whether the hide rules cover a path. With a config, its Hide list is used after
// placeholders are resolved for the current request, so the answer can differ between requests;
// the hide member is consulted only when there is no config.
bool TemplateContext::hidden(const std::string& path) const {
  if (config) {
    if (config->Hide.empty()) return false;
    std::shared_ptr<Replacer> repl = ReplacerOf(*Req);
    return repl && fileserver::fileHidden(path, fileserver::ResolveHidePaths(config->Hide, *repl));
  }
  return hide && fileserver::fileHidden(path, *hide);
}

// Turns a template's file name into a real path below Root, with symbolic links resolved. With
// clean set, odd spellings are normalised; without it they are refused, so "a/../b" fails because
// its cleaned form is "b". Callers should open the returned path, not the name they passed in.
Result<std::string> TemplateContext::resolve(std::string_view name, bool clean) const {
  if (!Root) return Fail(Error::New("root file system not specified"));
  std::string rel = clean ? CleanSlash(name) : std::string(name);
  // Paths that are not plain slash-separated paths below the root are
  // refused rather than cleaned into something else.
  if (!clean && (rel.starts_with('/') || CleanSlash(rel) != rel))
    return Fail(Errorf("open {}: invalid argument", name));
  std::string path = SanitizedPathJoin(*Root, "/" + rel);
  // What the file server would refuse to serve stays unread as well.
  if (hidden(path)) return Fail(Errorf("open {}: {}", name, ErrnoText(ENOENT)));
  // Symbolic links must not lead out of the root either.
  char real_root[PATH_MAX], real[PATH_MAX];
  // Both sides are resolved because the root may itself be reached through a link, and an
  // unresolved root would not match the resolved files inside it. This is also where a file that
  // does not exist fails.
  if (!realpath(Root->c_str(), real_root)) return Fail(Errorf("open {}: {}", name, ErrnoText(errno)));
  if (!realpath(path.c_str(), real)) return Fail(Errorf("open {}: {}", name, ErrnoText(errno)));
  std::string_view r(real), base(real_root);
  // A common prefix alone is not enough. With root "/srv/www", the path "/srv/www2/a" starts with
  // the root, but the character at index 8 is "2" and not "/", so it is refused. The index is in
  // range because a longer path is the only case left after the equality test. A root of "/"
  // already ends in a slash and needs no such check.
  if (r != base && !(r.starts_with(base) && (base.ends_with('/') || r[base.size()] == '/')))
    return Fail(Errorf("open {}: path escapes from parent", name));
  return std::string(real);
}

// Reads a whole file, by a name that is cleaned and confined by resolve. A directory can be opened
// this way but fails at the first read, so it is reported as a read error.
Result<std::string> TemplateContext::readFile(std::string_view name) const {
  auto path = resolve(name, true);
  if (!path) return Fail(path.error());
  int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Errorf("open {}: {}", name, ErrnoText(errno)));
  BufferPool::Handle buf = BufferPool::Get();
  char chunk[16384];
  for (;;) {
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int e = errno;
      ::close(fd);
      return Fail(Errorf("read {}: {}", name, ErrnoText(e)));
    }
    if (n == 0) break;
    buf.get()->append(chunk, static_cast<size_t>(n));
  }
  ::close(fd);
  // The text is copied out because the buffer belongs to the pool handle, which ends with this
  // call.
  return std::string(*buf);
}

// Builds an empty template with the configured delimiters, used only when exactly two are given,
// and with the function tables: general ones, then custom ones, then the context's own. Since the
// last set is bound to this context, the template must not outlive it.
tmpl::Template TemplateContext::NewTemplate(std::string name) {
  tmpl::Template t(std::move(name));
  if (config && config->Delimiters.size() == 2) t.Delims(config->Delimiters[0], config->Delimiters[1]);
  t.Funcs(tmpl::GenericFuncs());
  if (CustomFuncs) {
    for (const auto& table : *CustomFuncs) t.Funcs(table);
  }
  t.Funcs(OwnFuncs());
  return t;
}

// Uses buf as both input and output: it holds the template source on entry and the rendered text
// on success. The source is parsed before the buffer is cleared for the output. After a failed
// execution the contents are not a finished page, and the callers here discard them.
orvak::Error TemplateContext::executeTemplateInBuffer(std::string_view name, std::string& buf) {
  tmpl::Template t = NewTemplate(std::string(name));
  if (orvak::Error err = t.Parse(buf)) return err;
  buf.clear();
  // The same context can be executing already, as when httpInclude renders a response inside a
  // page. Saving tpl lets import inside the inner text extend the inner template and then go back
  // to the outer one. The restore must happen on failure too, since t is a local that ends with
  // this call.
  tmpl::Template* saved = tpl;
  tpl = &t;
  // The context is the data; it outlives the execution, so no owner.
  Value data(std::shared_ptr<const tmpl::Object>(std::shared_ptr<void>(), this));
  orvak::Error err = t.Execute(buf, data);
  tpl = saved;
  return err;
}

std::optional<Result<Value>> TemplateContext::Member(std::string_view name, ArgList a) const {
  if (name == "Root") return Ok(Root ? Value(*Root) : Value());
  if (name == "Req") return Ok(Value(std::make_shared<RequestObj>(Req)));
  if (name == "Args") return Ok(Value(Args));
  // The wrapped form points at the live response header, so edits made by a page take effect on
  // the response itself.
  if (name == "RespHeader") return Ok(Value(std::make_shared<HeaderObj>(RespHeader, true)));
  if (name == "CustomFuncs") return Ok(Value(static_cast<int64_t>(CustomFuncs ? CustomFuncs->size() : 0)));
  if (name == "OriginalReq") {
    // When no original request is recorded, the object is still returned with its fields empty, so
    // templates need no null check.
    auto o = std::make_shared<OriginalObj>();
    if (auto view = OriginalRequestOf(*Req)) {
      o->method = view->method;
      o->remote_addr = view->remote_addr;
      o->request_uri = view->request_uri;
      o->url = view->url;
      o->host = view->host;
      o->header = view->header;
    }
    return Ok(Value(std::shared_ptr<const tmpl::Object>(std::move(o))));
  }
  if (name == "Cookie") {
    if (a.size() != 1) return Result<Value>(Fail(WantArgs(name, 1, a.size())));
    const std::string want = a[0].String();
    for (auto& [n, v] : RequestCookies(Req->header)) {
      if (n == want) return Ok(Value(v));
    }
    return Ok(Value(""));
  }
  if (name == "RemoteIP") {
    auto hp = net::SplitHostPort(Req->remote_addr);
    // An address without a port cannot be split and is returned whole.
    return Ok(Value(hp ? hp->host : Req->remote_addr));
  }
  if (name == "ClientIP") {
    std::string ip = ToString(GetVar(Req->ctx, "client_ip"));
    auto hp = net::SplitHostPort(ip);
    return Ok(Value(hp ? hp->host : ip));
  }
  if (name == "Host") {
    // A host without a colon has no port to remove. Otherwise "example.com:8080" gives
    // "example.com", and a host that cannot be split is an error, not a fallback as for the IP
    // members.
    if (Req->host.find(':') == std::string::npos) return Ok(Value(Req->host));
    auto hp = net::SplitHostPort(Req->host);
    if (!hp) return Result<Value>(Fail(hp.error()));
    return Ok(Value(hp->host));
  }
  return std::nullopt;
}

// Builds the functions that depend on this context or are specific to these templates. Each checks
// its own argument count, since the table gives them all the same signature.
tmpl::FuncMap TemplateContext::OwnFuncs() {
  auto one = [](std::string_view name, ArgList a) -> Result<std::string> {
    if (a.size() != 1) return Fail(WantArgs(name, 1, a.size()));
    return a[0].String();
  };
  tmpl::FuncMap f;
  f["include"] = [this](ArgList a) -> Result<Value> {
    if (a.empty()) return Fail(Errorf("wrong number of args for include: want at least 1 got 0"));
    // Stops files that include themselves, directly or through others. The check runs before the
    // file is read, and each nested context carries a depth one higher than its parent's.
    if (depth + 1 > kMaxIncludeDepth) return Fail(Errorf("include nesting deeper than {} levels", kMaxIncludeDepth));
    auto text = readFile(a[0].String());
    if (!text) return Fail(text.error());
    // The included file runs on a copy of the context, so its Args and depth do not disturb the
    // including page. Args holds what follows the file name: include "a.html" 1 2 gives the list
    // 1, 2. The response header is still shared through its pointer.
    TemplateContext inner = *this;
    inner.Args = tmpl::List(a.begin() + 1, a.end());
    inner.depth = depth + 1;
    inner.tpl = nullptr;
    BufferPool::Handle buf = BufferPool::Get();
    *buf = std::move(*text);
    if (Error e = inner.executeTemplateInBuffer(a[0].String(), *buf)) return Fail(e);
    return Value(std::string(*buf));
  };
  f["readFile"] = [this, one](ArgList a) -> Result<Value> {
    auto n = one("readFile", a);
    if (!n) return Fail(n.error());
    auto text = readFile(*n);
    if (!text) return Fail(text.error());
    return Value(std::move(*text));
  };
  f["import"] = [this, one](ArgList a) -> Result<Value> {
    auto n = one("import", a);
    if (!n) return Fail(n.error());
    auto text = readFile(*n);
    if (!text) return Fail(text.error());
    // Parses the file into the template now executing, so what it defines becomes available to the
    // rest of the page; the call itself prints nothing.
    if (tpl) {
      if (Error e = tpl->Parse(*text)) return Fail(e);
    }
    return Value("");
  };
  f["listFiles"] = [this, one](ArgList a) -> Result<Value> {
    auto n = one("listFiles", a);
    if (!n) return Fail(n.error());
    auto path = resolve(*n, true);
    if (!path) return Fail(path.error());
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return Fail(Errorf("stat {}: {}", *n, ErrnoText(errno)));
    if (!S_ISDIR(st.st_mode)) return Fail(Errorf("{} is not a directory", *n));
    DIR* dir = ::opendir(path->c_str());
    if (!dir) return Fail(Errorf("open {}: {}", *n, ErrnoText(errno)));
    std::vector<std::string> names;
    // Entries are tested under the path as named below Root, the same form resolve tests, and not
    // under the link-resolved path that is opened. With root "/srv/www" and argument "docs", an
    // entry "a.txt" is tested as "/srv/www/docs/a.txt".
    const std::string listed = SanitizedPathJoin(*Root, "/" + CleanSlash(*n));
    while (dirent* e = ::readdir(dir)) {
      std::string_view nm = e->d_name;
      if (nm == "." || nm == "..") continue;
      if (hidden(listed + (listed.ends_with('/') ? "" : "/") + std::string(nm))) continue;
      names.emplace_back(nm);
    }
    ::closedir(dir);
    // In the file system's order, as the directory lists them.
    tmpl::List out(names.begin(), names.end());
    return Value(std::move(out));
  };
  f["fileStat"] = [this, one](ArgList a) -> Result<Value> {
    auto n = one("fileStat", a);
    if (!n) return Fail(n.error());
    auto path = resolve(*n, true);
    if (!path) return Fail(path.error());
    struct stat st;
    if (::stat(path->c_str(), &st) != 0) return Fail(Errorf("stat {}: {}", *n, ErrnoText(errno)));
    // The name comes from the cleaned argument, so for a symbolic link Name is the link's own name
    // while size, mode and time describe its target.
    return Value(FileInfoOf(CleanSlash(*n), st));
  };
  f["fileExists"] = [this, one](ArgList a) -> Result<Value> {
    auto n = one("fileExists", a);
    if (!n) return Fail(n.error());
    // Checked separately because failures of resolve below are turned into false, which would hide
    // a missing root.
    if (!Root) return Fail(Error::New("root file system not specified"));
    // Uses the strict form of resolve, so a name that is not already clean counts as not existing.
    // Hidden and unreadable files give false as well.
    auto path = resolve(*n, false);
    if (!path) return Value(false);
    int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Value(false);
    ::close(fd);
    return Value(true);
  };
  f["env"] = [one](ArgList a) -> Result<Value> {
    auto n = one("env", a);
    if (!n) return Fail(n.error());
    const char* v = std::getenv(n->c_str());
    // An unset variable and an empty one look the same to the template.
    return Value(v ? std::string(v) : std::string());
  };
  auto placeholder = [this, one](ArgList a) -> Result<Value> {
    auto n = one("placeholder", a);
    if (!n) return Fail(n.error());
    std::shared_ptr<Replacer> repl = ReplacerOf(*Req);
    if (!repl) return Value("");
    auto [v, ok] = repl->WithoutFile()->GetString(*n);
    return Value(ok ? v : std::string());
  };
  // Both names share one function, so a wrong argument count is reported as "placeholder" even
  // when the page wrote "ph".
  f["placeholder"] = placeholder;
  f["ph"] = placeholder;
  f["stripHTML"] = [one](ArgList a) -> Result<Value> {
    auto s = one("stripHTML", a);
    if (!s) return Fail(s.error());
    return Value(stripHTML(*s));
  };
  f["markdown"] = [one](ArgList a) -> Result<Value> {
    auto s = one("markdown", a);
    if (!s) return Fail(s.error());
    auto html = markdown(*s);
    if (!html) return Fail(html.error());
    return Value(std::move(*html));
  };
  f["splitFrontMatter"] = [one](ArgList a) -> Result<Value> {
    auto s = one("splitFrontMatter", a);
    if (!s) return Fail(s.error());
    auto fm = extractFrontMatter(*s);
    if (!fm) return Fail(fm.error());
    return Value(std::make_shared<parsedMarkdownDoc>(std::move(fm->meta), std::move(fm->body)));
  };
  f["httpError"] = [this](ArgList a) -> Result<Value> {
    if (a.size() != 1) return Fail(WantArgs("httpError", 1, a.size()));
    if (a[0].kind() != tmpl::Kind::kInt) return Fail(Errorf("httpError: status must be an integer"));
    // These headers describe the page that was being rendered and would be wrong for an error
    // response, so they are removed before the status is returned as a failure.
    for (const char* h : {"Content-Length", "Content-Type", "Etag", "Last-Modified", "Accept-Ranges"}) RespHeader->Del(h);
    return Fail(StatusError(static_cast<int>(a[0].AsInt())));
  };
  f["humanize"] = [](ArgList a) -> Result<Value> {
    if (a.size() != 2) return Fail(WantArgs("humanize", 2, a.size()));
    auto s = humanize(a[0].String(), a[1].String(), std::chrono::system_clock::now());
    if (!s) return Fail(s.error());
    return Value(std::move(*s));
  };
  f["maybe"] = [this](ArgList a) -> Result<Value> {
    if (a.empty()) return Fail(Errorf("wrong number of args for maybe: want at least 1 got 0"));
    const std::string name = a[0].String();
    // Searches the custom tables only, in order, and the first one that has the name wins. It
    // receives the arguments after the name. An unknown name prints nothing, with a warning when
    // there is a config.
    if (CustomFuncs) {
      for (const auto& table : *CustomFuncs) {
        auto it = table.find(name);
        if (it == table.end()) continue;
        return it->second(a.subspan(1));
      }
    }
    if (config) {
      config->logger.Named("maybe").Warn("template function could not be found; ignoring invocation",
                                         {orvak::String("name", name)});
    }
    return Value("");
  };
  // Inserts the response to a virtual request, rendered as a template. No request is made here:
  // the result is looked up in subs, and if it is absent the wanted request is left in pending and
  // the rendering fails with kNeedSubrequest. A render that finds the result under the same URI
  // text continues past that point.
  f["httpInclude"] = [this, one](ArgList a) -> Result<Value> {
    auto uri = one("httpInclude", a);
    if (!uri) return Fail(uri.error());
    // The level counts nested virtual requests. Without the header the first one gets 1, a header
    // of "2" leads to 3, and a request already at 3 is refused.
    int level = 1;
    if (!Req->header.Values(kIncludeHeader).empty()) {
      auto n = Atoi(Req->header.Get(kIncludeHeader));
      if (!n) return Fail(Errorf("parsing {}: strconv.Atoi: {}", kIncludeHeader, n.error()));
      if (*n >= 3) return Fail(Error::New("virtual request cycle"));
      level = *n + 1;
    }
    // Parsed only to reject a malformed URI; the lookup uses the text exactly as written, so two
    // spellings of one address are separate entries.
    auto target = http::ParseRequestTarget("GET", *uri);
    if (!target) return Fail(target.error());
    if (!subs || !pending) return Fail(Errorf("sub-requests are not available here"));
    auto it = subs->find(*uri);
    if (it == subs->end()) {
      *pending = Subrequest{*uri, level};
      return Fail(Error::Of(kNeedSubrequest));
    }
    if (it->second.err) return Fail(it->second.err);
    if (it->second.status >= 400) return Fail(Errorf("http {}", it->second.status));
    // The stored body is copied because rendering overwrites its buffer, and the same URI may be
    // included again. Unlike include, this runs on the current context, so the response sees the
    // page's own Args.
    BufferPool::Handle buf = BufferPool::Get();
    *buf = it->second.body;
    if (Error e = executeTemplateInBuffer(*uri, *buf)) return Fail(e);
    return Value(std::string(*buf));
  };
  f["pathEscape"] = [one](ArgList a) -> Result<Value> {
    auto s = one("pathEscape", a);
    if (!s) return Fail(s.error());
    return Value(http::PathEscape(*s));
  };
  return f;
}

}  // namespace orvak::modules::orvakhttp::templates
