#include "modules/orvakhttp/templates/templates.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/replacer.h"
#include "orvakconfig/orvakfile/lexer.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp::templates {
namespace {

using testing::FakeWriter;
using testing::RunTask;

// The inner handler: writes a fixed response.
class Fixed final : public Handler {
 public:
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Task<orvak::Error> ServeHTTP(http::ResponseWriter& w, http::Request&) override {
    for (const auto& [k, v] : headers) w.Header().Set(k, v);
    w.WriteHeader(status);
    if (!body.empty()) co_await w.Write(body);
    co_return orvak::Error();
  }
};

// A site root with a few files, removed afterwards.
class Site {
 public:
  Site() {
    char tmpl[] = "/tmp/orvak-templates-XXXXXX";
    dir = mkdtemp(tmpl);
    Write("inc.html", "arg={{index .Args 0}} m={{.Req.Method}}");
    Write("raw.txt", "{{.Req.Method}}");
    Write("defs.html", "{{define \"greet\"}}hello {{.}}{{end}}");
    Write("self.html", "x{{include \"self.html\"}}");
    Write("sub/a.txt", "a");
    Write("sub/b.txt", "b");
    outside = dir + "-outside";
    std::ofstream(outside) << "secret";
    std::filesystem::create_symlink(outside, dir + "/link.txt");
  }
  ~Site() {
    std::filesystem::remove_all(dir);
    std::filesystem::remove(outside);
  }
  void Write(const std::string& name, const std::string& text) {
    std::filesystem::path p = std::filesystem::path(dir) / name;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << text;
  }
  std::string dir, outside;
};

struct Rendered {
  orvak::Error err;
  int status = 0;
  std::string body;
  http::Header header;
};

Rendered Render(Templates& t, Fixed& inner, http::Request r) {
  // The placeholders read this very request object.
  addHTTPVarsToReplacer(*ReplacerOf(r), r, nullptr);
  FakeWriter w;
  Rendered out;
  out.err = RunTask(t.ServeHTTP(w, r, inner));
  out.status = w.final_status;
  out.body = w.body;
  out.header = w.header;
  return out;
}

std::unique_ptr<Templates> Provisioned(std::string root = "") {
  auto t = std::make_unique<Templates>();
  t->FileRoot = std::move(root);
  Context ctx;
  EXPECT_FALSE(t->Provision(ctx));
  EXPECT_FALSE(t->Validate());
  return t;
}

http::Request Req(std::string method = "GET") {
  http::Request r = testing::NewRequest("/page.html");
  r.method = std::move(method);
  r.host = "example.com:8080";
  r.remote_addr = "192.0.2.7:5555";
  return r;
}

int StatusOf(const orvak::Error& err) {
  const HandlerError* he = err.As<HandlerError>();
  return he ? he->StatusCode : 0;
}

// A page is rendered, and its files read, on the blocking pool, not on the
// thread that serves the request; the root still confines what it reads.
TEST(TemplatesTest, RendersOffTheServingThread) {
  Site site;
  auto t = Provisioned(site.dir);
  std::thread::id ran_on;
  t->customFuncs.push_back({{"where", [&](std::span<const tmpl::Value>) -> Result<tmpl::Value> {
                               ran_on = std::this_thread::get_id();
                               return tmpl::Value("");
                             }}});
  Fixed page;
  page.headers = {{"Content-Type", "text/html"}};
  page.body = "{{where}}{{include \"inc.html\" \"a\"}}";
  Rendered r = Render(*t, page, Req());
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.body, "arg=a m=GET");
  EXPECT_NE(ran_on, std::thread::id());
  EXPECT_NE(ran_on, std::this_thread::get_id());

  page.body = "{{readFile \"link.txt\"}}";
  Rendered escape = Render(*t, page, Req());
  EXPECT_EQ(StatusOf(escape.err), 500);
  EXPECT_NE(fmt::format("{}", escape.err).find("path escapes from parent"), std::string::npos) << escape.err;
}

TEST(TemplatesTest, RendersOnlyConfiguredTypes) {
  auto t = Provisioned();
  Fixed png;
  png.headers = {{"Content-Type", "image/png"}, {"Content-Length", "16"}, {"Etag", "\"x\""},
                 {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  png.body = "{{.Req.Method}}";
  Rendered p = Render(*t, png, Req());
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.body, "{{.Req.Method}}");
  EXPECT_EQ(p.header.Get("Etag"), "\"x\"");
  EXPECT_EQ(p.header.Get("Content-Length"), "16");

  Fixed html;
  html.headers = {{"Content-Type", "text/html; charset=utf-8"}, {"Accept-Ranges", "bytes"}, {"Etag", "\"x\""},
                  {"Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT"}};
  html.body = "{{.Req.Method}}";
  Rendered h = Render(*t, html, Req());
  ASSERT_FALSE(h.err) << h.err;
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "GET");
  EXPECT_EQ(h.header.Get("Content-Length"), "3");
  EXPECT_EQ(h.header.Get("Content-Type"), "text/html; charset=utf-8");
  for (const char* gone : {"Accept-Ranges", "Etag", "Last-Modified"}) EXPECT_EQ(h.header.Get(gone), "") << gone;

  // A status of its own is kept.
  html.status = 404;
  html.body = "missing {{.Req.Method}}";
  Rendered nf = Render(*t, html, Req("HEAD"));
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body, "missing HEAD");

  // An explicitly empty list renders nothing.
  Templates none;
  none.MIMETypes = std::vector<std::string>{};
  Context ctx;
  ASSERT_FALSE(none.Provision(ctx));
  html.status = 200;
  html.body = "{{x";
  EXPECT_EQ(Render(none, html, Req()).body, "{{x");
}

TEST(TemplatesTest, FailuresGiveStatusAndSendNothing) {
  auto t = Provisioned();
  Fixed html;
  html.headers = {{"Content-Type", "text/html"}};
  struct Case {
    const char* body;
    int status;
  } cases[] = {
      {"ok {{if}}", 500},
      {"partial {{httpError 403}} rest", 403},
      {"{{.Req.Nope}}", 500},
      {"{{include \"x\"}}", 500},  // no root: file functions fail
  };
  for (const auto& c : cases) {
    html.body = c.body;
    Rendered r = Render(*t, html, Req());
    ASSERT_TRUE(r.err) << c.body;
    EXPECT_EQ(StatusOf(r.err), c.status) << c.body << ": " << r.err;
    EXPECT_EQ(r.body, "") << c.body;
    EXPECT_EQ(r.status, 0) << c.body;
  }
}

// A request over TLS shows its connection state; one without has none.
TEST(TemplatesTest, RequestTLS) {
  auto t = Provisioned();
  Fixed html;
  html.headers = {{"Content-Type", "text/html"}};
  html.body =
      "{{with .Req.TLS}}{{.Version}} {{.CipherSuite}} {{.ServerName}} {{.NegotiatedProtocol}} "
      "{{.HandshakeComplete}} {{.DidResume}}{{else}}plain{{end}}";
  http::Request plain = Req();
  EXPECT_EQ(Render(*t, html, std::move(plain)).body, "plain");
  http::Request secure = Req();
  auto state = std::make_shared<tls::ConnectionState>();
  state->version = 0x0304;
  state->cipher_suite = 0x1301;
  state->server_name = "example.com";
  state->negotiated_protocol = "h2";
  secure.tls = state;
  Rendered r = Render(*t, html, std::move(secure));
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.body, "772 4865 example.com h2 true false");
}

TEST(TemplatesTest, Delimiters) {
  Templates bad;
  bad.Delimiters = {"[["};
  EXPECT_EQ(bad.Validate().message(), "delimiters must consist of exactly two elements: opening and closing");

  Templates t;
  t.Delimiters = {"[[", "]]"};
  Context ctx;
  ASSERT_FALSE(t.Provision(ctx));
  ASSERT_FALSE(t.Validate());
  Fixed html;
  html.headers = {{"Content-Type", "text/plain"}};
  html.body = "{{.Req.Method}} [[.Req.Method]] [[include \"inc.html\" 1]]";
  Site site;
  t.FileRoot = site.dir;
  site.Write("inc.html", "{{no}} [[index .Args 0]]");
  Rendered r = Render(t, html, Req());
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.body, "{{.Req.Method}} GET {{no}} 1");
}

TEST(TemplatesTest, Functions) {
  Site site;
  auto t = Provisioned(site.dir);
  setenv("ORVAK_TEMPLATES_TEST", "from-env", 1);
  const struct timespec when[2] = {{1577934245, 0}, {1577934245, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (site.dir + "/sub/b.txt").c_str(), when, 0), 0);
  struct Case {
    const char* body;
    const char* want;  // output, or text of the error
    bool error = false;
  } cases[] = {
      {"{{include \"inc.html\" \"a\" \"b\"}}", "arg=a m=GET"},
      {"{{readFile \"raw.txt\"}}|{{include \"raw.txt\"}}", "{{.Req.Method}}|GET"},
      {"{{import \"defs.html\"}}{{template \"greet\" \"you\"}}", "hello you"},
      {"{{listFiles \"sub\" | sortAlpha}} {{listFiles \"/sub/../sub/\" | sortAlpha}}", "[a.txt b.txt] [a.txt b.txt]"},
      {"{{listFiles \"raw.txt\"}}", "raw.txt is not a directory", true},
      {"{{$i := fileStat \"sub/a.txt\"}}{{$i.Name}} {{$i.Size}} {{$i.IsDir}}", "a.txt 1 false"},
      {"{{fileExists \"raw.txt\"}} {{fileExists \"sub\"}} {{fileExists \"nope\"}} {{fileExists \"../x\"}}",
       "true true false false"},
      {"{{readFile \"../../etc/passwd\"}}", "open ../../etc/passwd: no such file or directory", true},
      {"{{readFile \"link.txt\"}}", "path escapes from parent", true},
      {"{{fileExists \"link.txt\"}}", "false"},
      {"{{include \"self.html\"}}", "include nesting deeper than 32 levels", true},
      {"{{placeholder \"http.request.method\"}} {{ph \"http.request.host\"}}|{{ph \"file.base\"}}|{{ph \"nope\"}}",
       "GET example.com||"},
      {"{{env \"ORVAK_TEMPLATES_TEST\"}}|{{env \"ORVAK_TEMPLATES_UNSET\"}}", "from-env|"},
      {"{{stripHTML \"a<b>c</b>d\"}}|{{stripHTML \"a < b\"}}|{{stripHTML \"x<a title=\\\"1>2\\\">y</a>\"}}",
       "acd|a < b|xy"},
      {"{{pathEscape \"a b/c;d?é$&+:=@~\"}}", "a%20b%2Fc%3Bd%3F%C3%A9$&+:=@~"},
      {"{{humanize \"size\" \"1500\"}}|{{humanize \"size\" \"12000\"}}|{{humanize \"size\" \"7\"}}", "1.5 kB|12 kB|7 B"},
      {"{{humanize \"size\" \"-1\"}}", "humanize: size cannot be parsed: ", true},
      {"{{humanize \"date\" \"1\"}}", "no know function was given", true},
      {"{{humanize \"time\" \"yesterday\"}}", "humanize: time cannot be parsed: ", true},
      {"{{maybe \"upper\" \"x\"}}", ""},
      {"{{.RespHeader.Set \"X-A\" \"1\"}}{{.RespHeader.Add \"x-a\" \"2\"}}{{.RespHeader.Values \"X-A\"}}", "[1 2]"},
      {"{{.Host}} {{.RemoteIP}} {{.Cookie \"b\"}}|{{.Cookie \"B\"}}", "example.com 192.0.2.7 2|"},
      {"{{.Req.URL.Path}} {{.Req.URL.Query.Get \"q\"}} {{.Req.Header.Get \"cookie\"}}", "/page.html 1 a=1; b=2"},
      {"{{$d := splitFrontMatter \"---\\ntitle: x\\n---\\nbody\"}}{{$d.Meta.title}}|{{$d.Body}}", "x|\nbody"},
      {"{{toJson (splitFrontMatter \"---\\ntitle: x\\n---\\nbody\")}}|{{toJson (splitFrontMatter \"\")}}|"
       "{{(splitFrontMatter \"plain\").Meta.title}}|{{(splitFrontMatter \"plain\").Body}}",
       "{\"body\":\"\\nbody\",\"meta\":{\"title\":\"x\"}}|{}|<no value>|plain"},
      // Header tables index, range and clone as maps of names to values.
      {"{{index .Req.Header \"Cookie\"}} {{(.Req.Header.Clone).Get \"cookie\"}} {{.Req.Header.Has \"Cookie\"}}|"
       "{{.RespHeader.Set \"X-A\" \"1\"}}{{range $k, $v := .RespHeader}}{{$k}}={{index $v 0}};{{end}}",
       "[a=1; b=2] a=1; b=2 true|Content-Type=text/html;X-A=1;"},
      {"{{markdown \"# T\\n\\n~~s~~ | a |\\n\"}}", "<h1 id=\"t\">T</h1>\n<p><del>s</del> | a |</p>\n"},
      // The query is a map of names to value lists too.
      {"{{index .Req.URL.Query \"z\"}} {{range $k, $v := .Req.URL.Query}}{{$k}}={{len $v}};{{end}}",
       "[a b] q=1;z=2;"},
      {"{{.Req.Host}} {{.Req.RemoteAddr}} {{.Req.Method}}", "example.com:8080 192.0.2.7:5555 GET"},
      // The request's other fields and its reading methods.
      {"{{.Req.UserAgent}}|{{.Req.Referer}}|{{(.Req.Cookie \"b\").Value}} {{.Req.Cookie \"a\"}}|"
       "{{range .Req.Cookies}}{{.Name}};{{end}}|{{len .Req.Cookies}}",
       "ua/1|https://ref.example/|2 a=1|a;b;|2"},
      {"{{.Req.Cookie \"B\"}}", "http: named cookie not present", true},
      {"{{.Req.Form.Get \"z\"}} {{index .Req.Form \"z\"}} {{.Req.FormValue \"q\"}}|{{.Req.FormValue \"n\"}}|"
       "{{len .Req.PostForm}}{{.Req.PostFormValue \"q\"}}",
       "a [a b] 1||0"},
      {"{{.Req.Proto}} {{.Req.ProtoMajor}}.{{.Req.ProtoMinor}} {{.Req.ProtoAtLeast 1 1}} {{.Req.ProtoAtLeast 2 0}} "
       "{{.Req.ContentLength}} {{.Req.Close}} {{len .Req.TransferEncoding}} {{.Req.Trailer.Get \"X\"}}|"
       "{{if .Req.TLS}}tls{{else}}plain{{end}}",
       "HTTP/1.1 1.1 true false 0 false 0 |plain"},
      {"{{.OriginalReq.Method}} {{.OriginalReq.URL.Path}} {{.OriginalReq.Host}} {{.OriginalReq.Header.Get \"X-Orig\"}}",
       "POST /before orig.example 1"},
      // Modification times are time values.
      {"{{$t := (fileStat \"sub/b.txt\").ModTime}}{{$t.Format \"2006-01-02 15:04:05 MST\"}} {{$t.Unix}} {{$t.Year}}",
       "2020-01-02 03:04:05 UTC 1577934245 2020"},
  };
  for (const auto& c : cases) {
    Fixed html;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = c.body;
    http::Request r = Req();
    r.header.Set("Cookie", "a=1; b=2");
    r.header.Set("User-Agent", "ua/1");
    r.header.Set("Referer", "https://ref.example/");
    r.url.raw_query = "q=1&z=a&z=b";
    OriginalRequest orig;
    orig.method = "POST";
    orig.url = *http::ParseRequestURI("/before?x=1");
    orig.host = "orig.example";
    orig.header.Set("X-Orig", "1");
    r.SetValue(std::string(OriginalRequestCtxKey), std::move(orig));
    Rendered out = Render(*t, html, std::move(r));
    if (c.error) {
      ASSERT_TRUE(out.err) << c.body << " gave " << out.body;
      EXPECT_NE(out.err.message().find(c.want), std::string::npos) << c.body << ": " << out.err;
    } else {
      ASSERT_FALSE(out.err) << c.body << ": " << out.err;
      EXPECT_EQ(out.body, c.want) << c.body;
    }
  }
  unsetenv("ORVAK_TEMPLATES_TEST");
}

// The loop guard of sub-requests reads the request's nesting header
// before anything is served.
TEST(TemplatesTest, SubrequestGuard) {
  auto t = Provisioned();
  struct Case {
    const char* level;  // null: no header
    const char* want;
  } cases[] = {
      {"3", "virtual request cycle"},
      {"x", "parsing Orvak-Templates-Include: strconv.Atoi: parsing \"x\": invalid syntax"},
      {"2", "no server to serve /part"},  // level 3 is allowed; the test request has no server
      {nullptr, "no server to serve /part"},
  };
  for (const auto& c : cases) {
    Fixed html;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = "{{httpInclude \"/part\"}}";
    http::Request r = Req();
    if (c.level) r.header.Set("Orvak-Templates-Include", c.level);
    Rendered out = Render(*t, html, std::move(r));
    ASSERT_TRUE(out.err) << out.body;
    EXPECT_NE(out.err.message().find(c.want), std::string::npos) << out.err;
    EXPECT_EQ(StatusOf(out.err), 500);
  }
}

// Files the file server's hide rules cover stay unread: by name pattern
// and by absolute path.
TEST(TemplatesTest, HiddenFilesStayUnread) {
  Site site;
  site.Write("conf.secret", "k");
  site.Write("Orvakfile", "site config");
  auto t = std::make_unique<Templates>();
  t->FileRoot = site.dir;
  t->Hide = {"*.secret", site.dir + "/Orvakfile"};
  Context ctx;
  ASSERT_FALSE(t->Provision(ctx));
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"{{fileExists \"conf.secret\"}} {{fileExists \"Orvakfile\"}} {{fileExists \"raw.txt\"}}", "false false true"},
      {"{{readFile \"conf.secret\"}}", "open conf.secret: no such file or directory"},
      {"{{include \"sub/../Orvakfile\"}}", "open sub/../Orvakfile: no such file or directory"},
      {"{{fileStat \"conf.secret\"}}", "open conf.secret: no such file or directory"},
      // Listings leave hidden entries out.
      {"{{$n := 0}}{{range listFiles \".\"}}{{if eq . \"conf.secret\" \"Orvakfile\"}}{{$n = 1}}{{end}}{{end}}"
       "hidden={{$n}} {{len (listFiles \"sub\")}}",
       "hidden=0 2"},
  };
  for (const auto& c : cases) {
    Fixed html;
    html.headers = {{"Content-Type", "text/html"}};
    html.body = c.body;
    Rendered out = Render(*t, html, Req());
    std::string got = out.err ? out.err.message() : out.body;
    EXPECT_NE(got.find(c.want), std::string::npos) << c.body << ": " << got;
  }
}

// Extension modules: each must add functions; one that does not (as JSON
// can name any module of the namespace) fails provisioning, not silently.
class Shout final : public Module, public JSONModule<Shout>, public CustomFunctions {
 public:
  static const json::Record<Shout>& JsonFields() {
    static const json::Record<Shout> r{};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"http.handlers.templates.functions.shout", [] { return std::make_unique<Shout>(); }};
  }
  tmpl::FuncMap CustomTemplateFunctions() const override {
    tmpl::FuncMap m;
    m["shout"] = [](std::span<const tmpl::Value>) -> Result<tmpl::Value> { return tmpl::Value("HEY"); };
    return m;
  }
};
class Mute final : public Module, public JSONModule<Mute> {
 public:
  static const json::Record<Mute>& JsonFields() {
    static const json::Record<Mute> r{};
    return r;
  }
  ModuleInfo OrvakModule() const override {
    return {"http.handlers.templates.functions.mute", [] { return std::make_unique<Mute>(); }};
  }
};

TEST(TemplatesTest, ExtensionsMustProvideFunctions) {
  if (!GetModule("http.handlers.templates.functions.shout")) {
    RegisterModule<Shout>();
    RegisterModule<Mute>();
  }
  Templates good;
  good.ExtensionsRaw["shout"] = json::RawMessage{"{}"};
  Context ctx;
  ASSERT_FALSE(good.Provision(ctx));
  Fixed html;
  html.headers = {{"Content-Type", "text/html"}};
  html.body = "{{shout}}";
  Rendered r = Render(good, html, Req());
  ASSERT_FALSE(r.err) << r.err;
  EXPECT_EQ(r.body, "HEY");

  Templates bad;
  bad.ExtensionsRaw["mute"] = json::RawMessage{"{}"};
  Context ctx2;
  const std::string msg = bad.Provision(ctx2).message();
  EXPECT_TRUE(msg.starts_with("loading template extensions: module http.handlers.templates.functions.mute (")) << msg;
  EXPECT_TRUE(msg.ends_with("Mute) does not provide template functions")) << msg;
}

TEST(TemplatesTest, HumanizeTime) {
  using namespace std::chrono;
  auto now = sys_days(year(2024) / 3 / 10) + hours(12);
  struct Case {
    const char* format;
    const char* value;
    const char* want;
  } cases[] = {
      {"time", "Sun, 10 Mar 2024 09:30:00 +0000", "2 hours ago"},
      {"time", "Sun, 10 Mar 2024 14:00:00 +0200", "now"},
      {"time", "Sun, 10 Mar 2024 12:00:01 +0000", "1 second from now"},
      {"time:15:04", "11:15", "a long while ago"},  // the layout keeps its colons; year 1
      {"time:2006-01-02 15:04", "2024-03-01 12:00", "1 week ago"},
      {"time:Jan _2 2006", "Feb  9 2024", "1 month ago"},
      {"time:2006-01-02", "2026-03-10", "2 years from now"},
      {"time:2006-01-02", "2024-02-15", "3 weeks ago"},
  };
  for (const auto& c : cases) {
    auto got = humanize(c.format, c.value, now);
    ASSERT_TRUE(got.has_value()) << c.format << " " << c.value << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.format << " " << c.value;
  }
}

TEST(TemplatesTest, FrontMatter) {
  struct Case {
    const char* input;
    const char* meta;  // print form of the table, "" for none
    const char* body;
    const char* err = "";
  } cases[] = {
      {"---\ntitle: x\n---\nbody", "map[title:x]", "\nbody"},
      {"\n  \n---\ntitle: x\n...\nbody", "map[title:x]", "\nbody"},
      {"---\ntitle: x\nbody", "", "", "unterminated front matter"},
      {"----\ntitle: x\n----\nbody", "", "----\ntitle: x\n----\nbody"},
      {"{\n\"a\": 1\n}\nrest", "map[a:1]", "\nrest"},
      {"+++\ntitle = \"t\"\nn = [1, 2]\n+++\nb", "map[n:[1 2] title:t]", "\nb"},
      {"---", "", "---"},  // no line break: no front matter
      {"---\n: [\n---\n", "", "", "yaml: "},
      {"---\nlist: [a, 2]\nflag: true\n---", "map[flag:true list:[a 2]]", ""},
  };
  for (const auto& c : cases) {
    auto fm = extractFrontMatter(c.input);
    if (*c.err) {
      ASSERT_FALSE(fm.has_value()) << c.input;
      EXPECT_NE(fm.error().message().find(c.err), std::string::npos) << fm.error();
      continue;
    }
    ASSERT_TRUE(fm.has_value()) << c.input << ": " << fm.error();
    EXPECT_EQ(fm->found ? tmpl::Value(fm->meta).String() : "", c.meta) << c.input;
    EXPECT_EQ(fm->body, c.body) << c.input;
  }
}

TEST(TemplatesTest, Markdown) {
  auto html = markdown("| a |\n|---|\n| 1 |\n\n- [x] done\n\nhttps://example.com\n\n<i>raw</i>\n\n```go\nx\n```\n");
  ASSERT_TRUE(html.has_value());
  auto ids = markdown("# Hello, *World* 2\n\n## Hello, World 2\n\n### `x_y`-Z é\n\n<h2>raw</h2>\n");
  ASSERT_TRUE(ids.has_value());
  EXPECT_EQ(*ids,
            "<h1 id=\"hello-world-2\">Hello, <em>World</em> 2</h1>\n<h2 id=\"hello-world-2-1\">Hello, World 2</h2>\n"
            "<h3 id=\"x_y-z-é\"><code>x_y</code>-Z é</h3>\n<h2>raw</h2>\n");
  for (const char* want : {"<table>", "<td>1</td>", "checked=\"\" disabled=\"\"", "<a href=\"https://example.com\">",
                           "<i>raw</i>", "<pre class=\"highlight\"><code class=\"language-go\">x\n</code></pre>"}) {
    EXPECT_NE(html->find(want), std::string::npos) << want << " in " << *html;
  }
}

// Fenced code is highlighted by its language with classes, and its text is
// escaped whatever the language: raw HTML passes through only outside code.
TEST(TemplatesTest, MarkdownHighlightsFencedCode) {
  struct Case {
    const char* md;
    const char* html;
  } cases[] = {
      {"```go\nreturn \"<script>alert(1)</script>\" // x\n```\n",
       "<pre class=\"highlight\"><code class=\"language-go\"><span class=\"k\">return</span> <span "
       "class=\"s\">&quot;&lt;script&gt;alert(1)&lt;/script&gt;&quot;</span> <span class=\"c\">// x</span>\n"
       "</code></pre>\n"},
      {"~~~ html {linenos}\n<script>x()</script>\n~~~\n",
       "<pre class=\"highlight\"><code class=\"language-html\"><span class=\"nt\">&lt;script</span><span "
       "class=\"nt\">&gt;</span>x()<span class=\"nt\">&lt;/script</span><span class=\"nt\">&gt;</span>\n"
       "</code></pre>\n"},
      {"```nosuchlang\n<script>\n```\n",
       "<pre class=\"highlight\"><code class=\"language-nosuchlang\">&lt;script&gt;\n</code></pre>\n"},
      {"```\n<script>\n```\n", "<pre><code>&lt;script&gt;\n</code></pre>\n"},
      {"    <script> indented\n", "<pre><code>&lt;script&gt; indented\n</code></pre>\n"},
      {"- item\n\n  ```sh\n  echo $X\n  ```\n",
       "<ul>\n<li>\n<p>item</p>\n<pre class=\"highlight\"><code class=\"language-sh\"><span "
       "class=\"k\">echo</span> <span class=\"nv\">$X</span>\n</code></pre>\n</li>\n</ul>\n"},
  };
  for (const auto& c : cases) {
    auto html = markdown(c.md);
    ASSERT_TRUE(html.has_value()) << c.md;
    EXPECT_EQ(*html, c.html) << c.md;
  }
}

Result<std::shared_ptr<Module>> ParseDirective(const std::string& src) {
  auto tokens = orvakconfig::orvakfile::Tokenize(src, "Orvakfile");
  EXPECT_TRUE(tokens.has_value());
  return parseOrvakfile(orvakconfig::httporvakfile::NewHelper(std::make_shared<orvakconfig::orvakfile::Dispenser>(*tokens)));
}

TEST(TemplatesTest, Directive) {
  auto ok = ParseDirective("templates {\n mime text/html text/x-custom\n between [[ ]]\n root /srv\n}");
  ASSERT_TRUE(ok.has_value()) << ok.error();
  auto* t = dynamic_cast<Templates*>(ok->get());
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->MIMETypes, (std::vector<std::string>{"text/html", "text/x-custom"}));
  EXPECT_EQ(t->Delimiters, (std::vector<std::string>{"[[", "]]"}));
  EXPECT_EQ(t->FileRoot, "/srv");

  // Unknown words are skipped one token at a time, so their arguments are
  // read as subdirective names too.
  auto skip = ParseDirective("templates {\n unknown root /r\n}");
  ASSERT_TRUE(skip.has_value()) << skip.error();
  EXPECT_EQ(dynamic_cast<Templates*>(skip->get())->FileRoot, "/r");

  struct Case {
    const char* src;
    const char* err;
  } cases[] = {
      {"templates {\n mime\n}", "wrong argument count"},
      {"templates {\n between {{\n}", "wrong argument count"},
      {"templates {\n root\n}", "wrong argument count"},
      {"templates {\n extensions x {\n }\n}", "wrong argument count"},
      {"templates {\n extensions {\n }\n extensions {\n }\n}", "extensions already specified"},
      {"templates {\n extensions {\n nope\n }\n}", "nope"},
  };
  for (const auto& c : cases) {
    auto r = ParseDirective(c.src);
    ASSERT_FALSE(r.has_value()) << c.src;
    EXPECT_NE(r.error().message().find(c.err), std::string::npos) << c.src << ": " << r.error();
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::templates
