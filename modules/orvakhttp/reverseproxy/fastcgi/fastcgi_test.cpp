/*
 * Exercises the FastCGI transport from path splitting and environment building up to whole
 * exchanges over a Unix socket. The environment tests call buildEnv directly on a provisioned
 * Transport. The round trip tests go through RoundTrip to a oneExchangeApp, whose thread owns the
 * received bytes until received() has joined it. One of them also runs the same request through
 * the client's own methods on a FakeConn and compares the decoded records of both. A Transport has
 * to be provisioned before use, and a request has to sit in its final variable before withHTTPVars
 * is called on it.
 */
#include "modules/orvakhttp/reverseproxy/fastcgi/fastcgi.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/version.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/reverseproxy/fastcgi/records_test_util.h"
#include "modules/orvakhttp/reverseproxy/hosts.h"
#include "modules/orvakhttp/replacer.h"
#include "modules/orvakhttp/vars.h"
#include "platform/net/tls_conn.h"

namespace orvak::modules::orvakhttp::reverseproxy::fastcgi {
namespace {

using orvakhttp::testing::NewRequest;
using orvakhttp::testing::FakeConn;
using orvakhttp::testing::RunTask;
using namespace fastcgi::testing;

// Uses EXPECT, not ASSERT, because gtest's ASSERT macros return without a value and so fit only
// void functions. A failed Provision is therefore recorded while the calling test runs on with the
// transport.
Transport provisioned(Transport t) {
  Context ctx;
  orvak::Error err = t.Provision(ctx);
  EXPECT_FALSE(err) << err;
  return t;
}

// Configures through the public fields and then provisions, since the transport works from private
// copies made there. Changing Root, SplitPath or EnvVars on the returned object would not be a new
// configuration.
Transport withSplit(std::vector<std::string> split, std::string root = "/srv",
                    std::map<std::string, std::string> env = {}) {
  Transport t;
  t.Root = std::move(root);
  t.SplitPath = std::move(split);
  t.EnvVars = std::move(env);
  return provisioned(std::move(t));
}

// Returns by value, so placeholders that refer to the request can be attached only once the caller
// holds it in a variable. The path is a std::string so that one with a NUL byte inside arrives
// whole.
http::Request request(std::string path, std::string host = "example.com") {
  http::Request r = NewRequest(path);
  r.host = std::move(host);
  r.remote_addr = "192.0.2.7:51234";
  r.proto = "HTTP/1.1";
  return r;
}

// The request placeholders, as the server provides them; `r` must stay
// where it is from here on.
void withHTTPVars(http::Request& r) { addHTTPVarsToReplacer(*ReplacerOf(r), r, nullptr); }

// Without a split list splitPos gives 0, while ".PHP" matches "/index.php/x" just past the tenth
// byte although the case differs. SplitPath itself must keep its capitals, as lower-casing belongs
// in the provisioned copy only. The bad list has its non-ASCII entry second, so checking just the
// first entry would not pass.
TEST(TransportTest, ProvisionDefaultsAndSplitCase) {
  Transport t = provisioned(Transport{});
  EXPECT_EQ(t.splitPos("/a/b"), 0) << "no split list: all of the path is path info";

  Transport upper = withSplit({".PHP"});
  EXPECT_EQ(upper.splitPos("/index.php/x"), 10);
  EXPECT_EQ(upper.SplitPath, std::vector<std::string>{".PHP"}) << "the configuration stays as given";

  Transport bad;
  bad.SplitPath = {".php", ".ph\xc3\xa9"};
  Context ctx;
  orvak::Error err = bad.Provision(ctx);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message(), "split path contains non-ASCII characters");

  EXPECT_EQ(t.DefaultBufferSizes(), (std::pair<int64_t, int64_t>{4096, 0}));
}

// Wanted values are byte offsets, not character counts. In "/a.php/b.php5" the text ".php5" ends
// at 6 + 7 = 13, and ".php" is not tried since ".php5" comes first in the list. An é takes two
// bytes, so "/café" is 6 and "/index.php" brings it to 16. KELVIN SIGN takes three: 1 + 2 + 1 + 3
// = 7. With the combining mark, the first ".php" is passed over and the second ends at 9 + 2 + 6 =
// 17.
TEST(TransportTest, SplitPos) {
  const struct {
    std::vector<std::string> split;
    std::string path;
    int64_t want;
  } cases[] = {
      {{".php"}, "/index.php/a/b", 10},
      {{".php"}, "/INDEX.PHP", 10},
      {{".php"}, "/index.php", 10},
      {{".php"}, "/style.css", -1},
      {{".php"}, "/x.p\xc3\xa9", -1},
      {{".php"}, "/x.ph", -1},
      {{".php"}, "", -1},
      // The first split text that occurs wins, not the earliest position.
      {{".php5", ".php"}, "/a.php/b.php5", 13},
      {{".php"}, "/caf\xc3\xa9/index.php/x", 16},
      {{".php"}, "/caf\xc3\xa9/INDEX.PhP", 16},
      // After a non-ASCII byte the whole search is by characters: KELVIN
      // SIGN folds to k, and a letter with a combining mark is not that
      // letter.
      {{".k"}, "/\xc3\xa9.\xe2\x84\xaa/x", 7},
      {{".php"}, "/\xc3\xa9/a.php\xcc\x81", -1},
      {{".php"}, "/\xc3\xa9/a.php\xcc\x81/b.php", 17},
  };
  for (const auto& c : cases) {
    Transport t = withSplit(c.split);
    EXPECT_EQ(t.splitPos(c.path), c.want) << c.path;
  }
}

// The pair is start and end in bytes: "/" and the two-byte é put the match at 3, and four more
// bytes end it at 7. A byte that is not valid UTF-8 counts as one byte, so the match after it
// starts at 1.
TEST(TransportTest, NonASCIISplitMatchOffsets) {
  EXPECT_EQ(nonASCIISplitMatch("/\xc3\xa9.PHP/x", ".php"), (std::pair<int64_t, int64_t>{3, 7}));
  EXPECT_EQ(nonASCIISplitMatch("/\xc3\xa9/x", ".php"), (std::pair<int64_t, int64_t>{-1, -1}));
  EXPECT_EQ(nonASCIISplitMatch("\xff.php", ".php"), (std::pair<int64_t, int64_t>{1, 5})) << "invalid UTF-8";
}

// The split falls at 10, which gives SCRIPT_NAME "/index.php" and PATH_INFO "/foo/bar".
// PATH_TRANSLATED is the root joined with the path info, SCRIPT_FILENAME the root joined with the
// script name. Content-Type and Content-Length each show up twice, under their CGI name and under
// the HTTP_ name of a header field.
TEST(TransportTest, EnvironmentOfAScriptWithPathInfo) {
  Transport t = withSplit({".php"});
  http::Request r = request("/index.php/foo/bar");
  r.url.raw_query = "a=1&b=2";
  r.method = "POST";
  r.header.Set("Content-Type", "text/plain");
  r.header.Set("Content-Length", "12");
  Result<envVars> env = t.buildEnv(r);
  ASSERT_TRUE(env) << env.error();
  // The complete environment of a plain request, compared as a whole: a variable added to or
  // dropped from buildEnv fails here even if no other case names it. HTTPS and the SSL_ variables
  // must be absent, not empty.
  const envVars want = {
      {"AUTH_TYPE", ""},
      {"CONTENT_LENGTH", "12"},
      {"CONTENT_TYPE", "text/plain"},
      {"DOCUMENT_ROOT", "/srv"},
      {"DOCUMENT_URI", "/index.php"},
      {"GATEWAY_INTERFACE", "CGI/1.1"},
      {"HTTP_CONTENT_LENGTH", "12"},
      {"HTTP_CONTENT_TYPE", "text/plain"},
      {"HTTP_HOST", "example.com"},
      {"PATH_INFO", "/foo/bar"},
      {"PATH_TRANSLATED", "/srv/foo/bar"},
      {"QUERY_STRING", "a=1&b=2"},
      {"REMOTE_ADDR", "192.0.2.7"},
      {"REMOTE_HOST", "192.0.2.7"},
      {"REMOTE_IDENT", ""},
      {"REMOTE_PORT", "51234"},
      {"REMOTE_USER", ""},
      {"REQUEST_METHOD", "POST"},
      {"REQUEST_SCHEME", "http"},
      {"REQUEST_URI", "/index.php/foo/bar?a=1&b=2"},
      {"SCRIPT_FILENAME", "/srv/index.php"},
      {"SCRIPT_NAME", "/index.php"},
      {"SERVER_NAME", "example.com"},
      {"SERVER_PORT", "80"},
      {"SERVER_PROTOCOL", "HTTP/1.1"},
      {"SERVER_SOFTWARE", "Orvak/" + Version().simple},
  };
  EXPECT_EQ(*env, want);
}

// The variables of one request that a case looks at (absent: "<unset>").
std::string var(const envVars& env, const std::string& name) {
  auto it = env.find(name);
  // The marker keeps a missing variable apart from an empty one. The difference matters to the
  // cases: PATH_INFO is expected to be present and empty where PATH_TRANSLATED is expected not to
  // exist.
  return it == env.end() ? "<unset>" : it->second;
}

// Each case changes one aspect of the plain request and checks only the variables listed in its
// `want`, so others may change unnoticed here.
TEST(TransportTest, EnvironmentCases) {
  struct Case {
    std::string name;
    std::vector<std::string> split;
    std::string path;
    // Null when the plain request will do. It runs on the request after it has reached its final
    // variable, right before buildEnv.
    std::function<void(http::Request&)> prepare;
    std::map<std::string, std::string> want;
  };
  const std::vector<Case> cases = {
      {"no split list",
       {},
       "/a/b",
       nullptr,
       {{"SCRIPT_NAME", ""}, {"DOCUMENT_URI", ""}, {"PATH_INFO", "/a/b"}, {"SCRIPT_FILENAME", "/srv"}}},
      {"no split text in the path",
       {".php"},
       "/style.css",
       nullptr,
       {{"SCRIPT_NAME", "/style.css"}, {"PATH_INFO", ""}, {"PATH_TRANSLATED", "<unset>"}}},
      {"path info from the file matcher",
       {".php"},
       "/x.p\xc3\xa9",
       [](http::Request& r) { ReplacerOf(r)->Set("http.matchers.file.remainder", "/rest"); },
       {{"SCRIPT_NAME", "/x.p\xc3\xa9"}, {"PATH_INFO", "/rest"}, {"PATH_TRANSLATED", "/srv/rest"}}},
      {"rewritten request keeps the client's REQUEST_URI",
       {".php"},
       "/index.php",
       [](http::Request& r) {
         // Stands for a rewrite that happened before the proxy: the URI as the client sent it is
         // kept under this context key. REQUEST_URI must come from there, while SCRIPT_NAME
         // follows the rewritten path.
         r.SetValue(std::string(OriginalRequestCtxKey),
                    OriginalRequest{"GET", r.remote_addr, "/blog/", *http::ParseRequestURI("/blog/?p=2"), false});
       },
       {{"REQUEST_URI", "/blog/?p=2"}, {"SCRIPT_NAME", "/index.php"}}},
      {"IPv6 client",
       {".php"},
       "/",
       [](http::Request& r) { r.remote_addr = "[::1]:5000"; },
       {{"REMOTE_ADDR", "::1"}, {"REMOTE_PORT", "5000"}}},
      {"client address without port",
       {".php"},
       "/",
       [](http::Request& r) { r.remote_addr = "@"; },
       {{"REMOTE_ADDR", "@"}, {"REMOTE_PORT", ""}}},
      {"host without port",
       {".php"},
       "/",
       [](http::Request& r) { r.host = "app"; },
       {{"SERVER_NAME", "app"}, {"SERVER_PORT", "80"}, {"HTTP_HOST", "app"}, {"HTTPS", "<unset>"}}},
      {"host with port",
       {".php"},
       "/",
       [](http::Request& r) { r.host = "[::1]:8443"; },
       {{"SERVER_NAME", "::1"}, {"SERVER_PORT", "8443"}, {"HTTP_HOST", "[::1]:8443"}}},
      {"TLS 1.3",
       {".php"},
       "/",
       [](http::Request& r) {
         // The host has no port, so SERVER_PORT has to follow the scheme: 443 here, where the same
         // host without TLS gives 80.
         auto st = std::make_shared<tls::ConnectionState>();
         st->version = 0x0304;
         st->cipher_suite = 0x1301;
         r.tls = st;
         r.host = "app";
       },
       {{"HTTPS", "on"},
        {"SSL_PROTOCOL", "TLSv1.3"},
        {"SSL_CIPHER", "TLS_AES_128_GCM_SHA256"},
        {"REQUEST_SCHEME", "https"},
        {"SERVER_PORT", "443"}}},
      {"TLS with a version and suite outside the tables",
       {".php"},
       "/",
       [](http::Request& r) {
         // HTTPS depends on the presence of TLS state alone. A version or suite with no known name
         // leaves its SSL_ variable out instead of giving it an empty or numeric value.
         auto st = std::make_shared<tls::ConnectionState>();
         st->version = 0x0300;
         st->cipher_suite = 0x000A;
         r.tls = st;
       },
       {{"HTTPS", "on"}, {"SSL_PROTOCOL", "<unset>"}, {"SSL_CIPHER", "<unset>"}}},
      {"authenticated user",
       {".php"},
       "/",
       [](http::Request& r) { ReplacerOf(r)->Set("http.auth.user.id", "alice"); },
       {{"REMOTE_USER", "alice"}}},
      {"headers joined, renamed, empty kept",
       {".php"},
       "/",
       [](http::Request& r) {
         // A field name gets the HTTP_ prefix, capitals and underscores for dashes, and its values
         // are joined with ", " in the order they came. A field sent with an empty value still
         // makes a variable, which a check for emptiness would lose.
         r.header.Add("X-Forwarded-For", "10.0.0.1");
         r.header.Add("X-Forwarded-For", "10.0.0.2");
         r.header.Add("User-Agent", "");
         r.header.Add("Accept-Language", "en");
         // Every value is joined, an empty first one too.
         r.header.Add("X-Empty-First", "");
         r.header.Add("X-Empty-First", "b");
       },
       {{"HTTP_X_FORWARDED_FOR", "10.0.0.1, 10.0.0.2"},
        {"HTTP_USER_AGENT", ""},
        {"HTTP_ACCEPT_LANGUAGE", "en"},
        {"HTTP_X_EMPTY_FIRST", ", b"}}},
      {"a Proxy field never becomes HTTP_PROXY",
       {".php"},
       "/",
       [](http::Request& r) {
         // By the general naming rule this field would become HTTP_PROXY, which many HTTP client
         // libraries read from the environment as the proxy to use. Only that exact name is
         // dropped: Proxy-Authorization still passes.
         r.header.Add("Proxy", "http://evil.example:8080");
         r.header.Add("Proxy-Authorization", "Basic eA==");
       },
       {{"HTTP_PROXY", "<unset>"}, {"HTTP_PROXY_AUTHORIZATION", "Basic eA=="}}},
  };
  for (const Case& c : cases) {
    Transport t = withSplit(c.split);
    http::Request r = request(c.path);
    if (c.prepare) c.prepare(r);
    Result<envVars> env = t.buildEnv(r);
    ASSERT_TRUE(env) << c.name << ": " << env.error();
    // Going through var lets a case demand absence with "<unset>" in the same loop as ordinary
    // values.
    for (const auto& [k, v] : c.want) EXPECT_EQ(var(*env, k), v) << c.name << ": " << k;
  }
}

// Shows the order of precedence: a setting replaces a standard variable such as REMOTE_USER, and a
// header field in turn replaces a setting of its name. An unknown placeholder turns into nothing,
// so "{unknown.placeholder}x" leaves "x". HTTP_PROXY keeps the configured value because no header
// field can reach that name.
TEST(TransportTest, EnvOverridesAndHeadersOverrideEnv) {
  Transport t;
  t.Root = "/srv";
  t.SplitPath = {".php"};
  t.EnvVars = {{"REMOTE_USER", "{http.request.header.X-User}"},
               {"HTTP_X_FORWARDED_FOR", "from env"},
               {"APP_MODE", "{unknown.placeholder}x"},
               {"HTTP_PROXY", "http://configured:3128"}};
  t = provisioned(std::move(t));
  http::Request r = request("/index.php");
  withHTTPVars(r);
  // Set after the placeholders were attached and after Provision, so "bob" can come out only if
  // the setting's placeholder is resolved against the live request when buildEnv runs.
  r.header.Set("X-User", "bob");
  r.header.Set("X-Forwarded-For", "203.0.113.9");
  Result<envVars> env = t.buildEnv(r);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(var(*env, "REMOTE_USER"), "bob");
  EXPECT_EQ(var(*env, "HTTP_X_FORWARDED_FOR"), "203.0.113.9");
  EXPECT_EQ(var(*env, "APP_MODE"), "x");
  EXPECT_EQ(var(*env, "HTTP_PROXY"), "http://configured:3128") << "an operator's own setting stays";
}

TEST(TransportTest, OneVariableFromSettingsAndFieldsOfOneName) {
  // Where a setting, a field or two fields give one name, the value the
  // environment ends with, and that name only once.
  struct Case {
    std::string name;
    std::map<std::string, std::string> env;
    std::vector<std::pair<std::string, std::string>> fields;
    std::map<std::string, std::string> want;
  };
  // Fields are grouped by header name without regard to case before they become variables. With
  // X-A 1, X_A 2, x-a 3 there are two groups, X-A with 1 and 3, and X_A with 2. Both map to
  // HTTP_X_A, and the group that first appeared later replaces the other, so the result is "2" and
  // not "1, 3" or a join of all three. Only values within one group are joined.
  const std::vector<Case> cases = {
      {"a Host field over the request's host", {}, {{"Host", "field.example"}}, {{"HTTP_HOST", "field.example"}}},
      {"a setting over the request's host", {{"HTTP_HOST", "set.example"}}, {}, {{"HTTP_HOST", "set.example"}}},
      {"a Host field over a setting",
       {{"HTTP_HOST", "set.example"}},
       {{"host", "field.example"}},
       {{"HTTP_HOST", "field.example"}}},
      {"settings over conditional and standard variables",
       {{"HTTPS", "forced"}, {"SCRIPT_NAME", "/set"}, {"CONTENT_TYPE", "x/y"}},
       {{"Content-Type", "text/plain"}},
       {{"HTTPS", "forced"}, {"SCRIPT_NAME", "/set"}, {"CONTENT_TYPE", "x/y"}, {"HTTP_CONTENT_TYPE", "text/plain"}}},
      {"names that differ give one variable: the last to appear first wins",
       {},
       {{"X-A", "1"}, {"X_A", "2"}, {"x-a", "3"}},
       {{"HTTP_X_A", "2"}}},
      {"the same the other way round", {}, {{"X_A", "2"}, {"X-A", "1"}, {"x_a", "3"}}, {{"HTTP_X_A", "1"}}},
      {"a field over a setting of its name, joined",
       {{"HTTP_X_B", "set"}},
       {{"X-B", "1"}, {"x-b", "2"}},
       {{"HTTP_X_B", "1, 2"}}},
      {"a Proxy field leaves the setting", {{"HTTP_PROXY", "set"}}, {{"proxy", "evil"}}, {{"HTTP_PROXY", "set"}}},
  };
  for (const Case& c : cases) {
    Transport t = withSplit({".php"}, "/srv", c.env);
    http::Request r = request("/index.php");
    // Add, not Set: repeated names must collect their values, and the order of the list decides
    // which of two clashing names wins.
    for (const auto& [k, v] : c.fields) r.header.Add(k, v);
    Result<envVars> env = t.buildEnv(r);
    ASSERT_TRUE(env) << c.name << ": " << env.error();
    for (const auto& [k, v] : c.want) EXPECT_EQ(var(*env, k), v) << c.name << ": " << k;
  }
}

// A FastCGI application on a Unix socket for one exchange: it keeps what it
// is sent, up to the end of standard input (or of the connection), then
// answers "ok".
class oneExchangeApp {
 public:
  // The process id and a counter keep socket paths apart, between test processes as well as
  // between apps of one run. The socket is listening before the thread starts, so a test may dial
  // as soon as the constructor returns, even if accept has not been reached yet. The thread starts
  // in the body, when all members, received_ included, are already constructed.
  oneExchangeApp() {
    static std::atomic<int> n{0};
    path_ = ::testing::TempDir() + "fcgi_app_" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".sock";
    ::unlink(path_.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // Copies at most one byte less than the field holds; the zeroed struct supplies the closing
    // NUL.
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << path_;
    EXPECT_EQ(::listen(fd_, 4), 0);
    thread_ = std::thread([this] { serve(); });
  }
  // The join comes first because the thread still uses the listening socket, and destroying a
  // joinable std::thread would terminate the program.
  ~oneExchangeApp() {
    done();
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  // What it was sent, once the exchange is over.
  const std::string& received() {
    // The join makes the unlocked read of received_ sound, as the thread is its only writer. It
    // waits for the exchange to end, so a test must have connected before it calls this.
    done();
    return received_;
  }

 private:
  void done() {
    // May run twice, from received() and again from the destructor; after the first join the
    // thread is no longer joinable and nothing happens.
    if (thread_.joinable()) thread_.join();
  }
  // Whether `in` holds the empty record that ends standard input.
  static bool stdinEnded(std::string_view in) {
    // Walks whole records from the start, each taking header, content and padding. A record that
    // has only partly arrived means more must be read. Standard input records with content are
    // stepped over, since only the one with ContentLength 0 marks the end.
    while (in.size() >= kHeaderLen) {
      const header h = header::decode(in.data());
      const size_t len = kHeaderLen + h.ContentLength + h.PaddingLength;
      if (in.size() < len) return false;
      if (h.Type == kStdin && h.ContentLength == 0) return true;
      in.remove_prefix(len);
    }
    return false;
  }
  void serve() {
    // Takes a single connection and never returns to accept, so every exchange needs an app of its
    // own.
    const int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    char buf[65536];
    // One read may end in the middle of a record or carry several, so the check runs over all
    // bytes gathered so far. End of connection or an error leaves the loop with what has arrived.
    while (!stdinEnded(received_)) {
      const ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      received_.append(buf, static_cast<size_t>(n));
    }
    // Answers only a complete request. A client that gave up early has closed the connection, and
    // received() then shows just what it sent.
    if (stdinEnded(received_)) {
      const std::string out = encodeRecord(kStdout, "Content-Type: text/plain\r\n\r\nok") + endRequest();
      EXPECT_EQ(::write(c, out.data(), out.size()), static_cast<ssize_t>(out.size()));
    }
    ::close(c);
  }

  std::string path_;
  int fd_ = -1;
  std::thread thread_;
  std::string received_;
};

// Sends `r` to `app`'s socket; the upstream handed back must outlive the
// exchange.
std::shared_ptr<Upstream> dialTo(http::Request& r, const oneExchangeApp& app) {
  auto info = std::make_shared<DialInfo>();
  auto up = std::make_shared<Upstream>();
  // The dial information holds a bare pointer, which is why the owning pointer goes back to the
  // caller to keep.
  info->upstream = up.get();
  info->Network = "unix";
  info->Address = app.path();
  SetDialInfo(r.ctx, info);
  return up;
}

// The params and standard input of a written request; each params name
// once.
struct sentRequest {
  envVars params;
  std::string stdinBytes;
};
// Each params record is decoded on its own, so a name and value pair must lie entirely within one
// record. A failing emplace means a name was sent twice, which a plain map would hide.
sentRequest decodeRequest(std::string_view written) {
  sentRequest out;
  for (const Rec& rec : decodeRecords(written)) {
    if (rec.type == kParams) {
      EXPECT_LE(rec.content.size(), kMaxWrite);
      for (auto& [n, v] : decodePairs(rec.content)) EXPECT_TRUE(out.params.emplace(n, v).second) << "twice: " << n;
    } else if (rec.type == kStdin) {
      out.stdinBytes += rec.content;
    }
  }
  return out;
}

TEST(TransportTest, RoundTripSendsTheEnvironmentTheClientMethodsWould) {
  // What the transport sends against what the client's request methods
  // send for the request's environment: the same variables, values and
  // standard input, whatever the method.
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> fields;
    std::map<std::string, std::string> env;
    std::string error;  // a failed request, nothing sent
  };
  // Longer than the 65535 bytes a FastCGI record's 16-bit content length can express, so this
  // value cannot be sent whole. The 300 fields with 400 bytes each come to 120000 bytes of values,
  // which forces several records.
  const std::string big(70000, 'b');
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 300; ++i) many.emplace_back(fmt::format("X-Field-{}", i), std::string(400, 'v'));
  many.emplace_back("X-Big", big);
  // Some settings name variables that a request method may fill itself, such as REQUEST_METHOD,
  // CONTENT_TYPE and CONTENT_LENGTH. The table does not say who wins: the client's methods decide
  // that below and the transport has to agree. In the last case HTTP_ adds five bytes to a name of
  // 65488, hence 65493 in the error.
  const std::vector<Case> cases = {
      {"GET", "GET", "", {{"Accept", "*/*"}, {"X-Forwarded-For", "10.0.0.1"}, {"x-forwarded-for", "10.0.0.2"}}, {}, ""},
      {"HEAD", "HEAD", "", {}, {}, ""},
      {"OPTIONS", "OPTIONS", "", {}, {{"REQUEST_METHOD", "SET"}}, ""},
      {"POST with a body", "POST", "a=1&b=2", {{"Content-Type", "application/json"}}, {}, ""},
      {"POST without a type", "POST", "x", {}, {{"CONTENT_TYPE", "from/env"}}, ""},
      {"put in lower case", "put", "body", {{"Content-Type", "text/plain"}}, {}, ""},
      {"settings, a Host field and names of one variable",
       "GET",
       "",
       {{"Host", "field.example"}, {"X-A", "1"}, {"X_A", "2"}, {"Proxy", "evil"}},
       {{"HTTP_X_A", "set"}, {"APP", "{http.request.method}"}, {"CONTENT_LENGTH", "99"}},
       ""},
      {"fields over several records, a value cut to fit", "GET", "", many, {}, ""},
      {"a name too long for any record",
       "GET",
       "",
       {{std::string(65488, 'N'), "v"}},
       {},
       "fcgi: environment variable name of 65493 bytes does not fit in a record"},
  };
  for (const Case& c : cases) {
    Transport t = withSplit({".php"}, "/srv", c.env);
    oneExchangeApp app;

    // Applied to two separate requests, because the first exchange uses up its body. Both must
    // start out identical, or the comparison would report differences that the transport did not
    // make.
    auto prepare = [&c](http::Request& r) {
      r.method = c.method;
      for (const auto& [k, v] : c.fields) r.header.Add(k, v);
      if (!c.body.empty()) {
        r.header.Set("Content-Length", std::to_string(c.body.size()));
        r.content_length = static_cast<int64_t>(c.body.size());
        r.body = http::StringBody(c.body);
      }
    };
    http::Request r = request("/index.php");
    withHTTPVars(r);
    prepare(r);
    const std::shared_ptr<Upstream> up = dialTo(r, app);
    // The body is read and closed on the loop that made its socket.
    Result<std::string> body = RunTask([&]() -> Task<Result<std::string>> {
      // The coroutine reaches its captures through the lambda object, a temporary that lasts until
      // the end of the full expression. That is long enough because RunTask finishes the task
      // inside it.
      Result<http::ClientResponse> res = co_await t.RoundTrip(r);
      if (!res) co_return Fail(res.error());
      // The body has to be read to its end before Close, since closing it also closes the
      // connection the exchange runs on.
      Result<std::string> read = co_await http::ReadAll(*res->body);
      (void)res->body->Close();
      co_return read;
    }());
    if (!c.error.empty()) {
      ASSERT_FALSE(body) << c.name;
      EXPECT_EQ(body.error().message(), c.error) << c.name;
      // The app was dialled but must have seen the connection close without a byte, so the error
      // has to be found before the first record is written.
      EXPECT_EQ(app.received(), "") << c.name;
      continue;
    }
    ASSERT_TRUE(body) << c.name << ": " << body.error();
    EXPECT_EQ(*body, "ok") << c.name;
    const sentRequest got = decodeRequest(app.received());

    // The same request through the client's methods.
    http::Request same = request("/index.php");
    withHTTPVars(same);
    prepare(same);
    Result<envVars> env = t.buildEnv(same);
    ASSERT_TRUE(env) << c.name << ": " << env.error();
    // The canned answer is no more than the end of the request, since only the bytes written to
    // this connection matter.
    auto conn = std::make_shared<FakeConn>(endRequest());
    client cl(conn, 1, false, Logger());
    const int64_t length = static_cast<int64_t>(c.body.size());
    Result<http::ClientResponse> want;
    if (c.method == "HEAD") {
      want = RunTask(cl.Head(*env));
    } else if (c.method == "OPTIONS") {
      want = RunTask(cl.Options(*env));
    } else if (c.method == "GET") {
      // The branches mirror the choice of client method that RoundTrip is measured against. The
      // last one takes any other method by name, so "put" goes through Post in lower case, just as
      // it was given.
      want = RunTask(cl.Get(*env, same.body.get(), length));
    } else {
      want = RunTask(cl.Post(*env, c.method, same.header.Get("Content-Type"), same.body.get(), length));
    }
    ASSERT_TRUE(want) << c.name << ": " << want.error();
    const sentRequest wanted = decodeRequest(conn->written);
    // Compared inside EXPECT_TRUE so that a mismatch does not print both maps with their values of
    // up to tens of thousands of bytes. The loop then names each difference, cut to 80 characters,
    // and the size check reveals variables that only the transport sent.
    EXPECT_TRUE(got.params == wanted.params) << c.name;
    for (const auto& [k, v] : wanted.params) {
      auto it = got.params.find(k);
      if (it == got.params.end()) {
        ADD_FAILURE() << c.name << ": missing " << k;
      } else if (it->second != v) {
        ADD_FAILURE() << c.name << ": " << k << " = " << it->second.substr(0, 80) << ", want " << v.substr(0, 80);
      }
    }
    EXPECT_EQ(got.params.size(), wanted.params.size()) << c.name;
    EXPECT_EQ(got.stdinBytes, c.body) << c.name;
    EXPECT_EQ(wanted.stdinBytes, c.body) << c.name;
  }
}

// A body of unknown length gives 411, as FastCGI needs CONTENT_LENGTH up front. The app's
// received() returns only after a connection was accepted, so this test relies on the refusal
// coming after the dial and before any write.
TEST(TransportTest, RoundTripRefusesAnUnknownLengthAfterDialing) {
  Transport t = withSplit({".php"});
  oneExchangeApp app;
  http::Request r = request("/index.php");
  r.method = "POST";
  r.content_length = -1;
  r.body = http::StringBody("x");
  const std::shared_ptr<Upstream> up = dialTo(r, app);
  Result<http::ClientResponse> res = RunTask(t.RoundTrip(r));
  ASSERT_FALSE(res);
  const HandlerError* he = AsHandlerError(res.error());
  ASSERT_NE(he, nullptr) << res.error();
  EXPECT_EQ(he->StatusCode, 411);
  EXPECT_EQ(he->Err.message(), "parsing \"-1\": invalid syntax");
  EXPECT_EQ(app.received(), "") << "nothing may be sent";
}

TEST(TransportTest, RootFromPlaceholdersAndSymlinks) {
  namespace fs = std::filesystem;
  // The process id keeps test processes running at the same time from sharing, and at the end
  // removing, one directory.
  const fs::path dir = fs::path(::testing::TempDir()) / ("fcgi_root_" + std::to_string(::getpid()));
  fs::create_directories(dir / "real");
  fs::create_directory_symlink(dir / "real", dir / "link");

  Transport byVar = provisioned(Transport{});  // "{http.vars.root}"
  http::Request r = request("/index.php");
  withHTTPVars(r);
  SetVar(r.ctx, "root", (dir / "link").string());
  Result<envVars> env = byVar.buildEnv(r);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(var(*env, "DOCUMENT_ROOT"), (dir / "link").string());

  Transport resolving;
  // The same request now yields the link's target. The expected path goes through canonical too,
  // because the temporary directory may itself lie behind a symlink.
  resolving.ResolveRootSymlink = true;
  resolving = provisioned(std::move(resolving));
  env = resolving.buildEnv(r);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(var(*env, "DOCUMENT_ROOT"), fs::canonical(dir / "real").string());

  // Resolving a root that does not exist fails the whole environment. Reusing the provisioned
  // transport also shows that the root is looked up on each buildEnv call and not remembered from
  // the last one.
  SetVar(r.ctx, "root", (dir / "missing").string());
  env = resolving.buildEnv(r);
  EXPECT_FALSE(env);

  // Without a root variable the root is the working directory.
  http::Request plain = request("/index.php");
  withHTTPVars(plain);
  env = byVar.buildEnv(plain);
  ASSERT_TRUE(env) << env.error();
  EXPECT_EQ(var(*env, "DOCUMENT_ROOT"), fs::current_path().string());
  fs::remove_all(dir);
}

// Blanked variables stay in the log with an empty value, so the field count equals the
// environment's size either way. The lower case http_cookie must be blanked as well, which means
// names are compared without regard to case.
TEST(TransportTest, LoggableEnvBlanksCredentials) {
  const envVars env = {{"HTTP_COOKIE", "sid=1"},        {"HTTP_AUTHORIZATION", "Basic eA=="},
                       {"HTTP_SET_COOKIE", "a=b"},      {"HTTP_PROXY_AUTHORIZATION", "Basic eQ=="},
                       {"http_cookie", "lower"},        {"SCRIPT_NAME", "/index.php"}};
  for (bool logCredentials : {false, true}) {
    LogField f = loggableEnv{&env, logCredentials}.MarshalLogObject("env");
    EXPECT_EQ(f.key, "env");
    ASSERT_EQ(f.type, LogField::Type::kObject);
    ASSERT_EQ(f.fields.size(), env.size());
    for (const LogField& v : f.fields) {
      const std::string& real = env.at(v.key);
      const bool secret = v.key != "SCRIPT_NAME";
      EXPECT_EQ(v.s, secret && !logCredentials ? "" : real) << v.key << " " << logCredentials;
    }
  }
}

// The explicit length 12 (ten bytes of path, the NUL and the x) is needed, since a string built
// from the bare literal would end at the NUL. The second request uses the same dial information
// with a clean path and gets a dial error, which proves that the 400 came before dialing.
TEST(TransportTest, NulInPathIsRefusedBeforeDialing) {
  Transport t = withSplit({".php"});
  http::Request r = request(std::string("/index.php\0x", 12));
  // A dial would fail with a dial error: nothing listens there.
  auto up = std::make_shared<Upstream>();
  auto info = std::make_shared<DialInfo>();
  info->upstream = up.get();
  info->Network = "tcp";
  info->Address = "127.0.0.1:1";
  SetDialInfo(r.ctx, info);
  Result<http::ClientResponse> res = RunTask(t.RoundTrip(r));
  ASSERT_FALSE(res);
  const HandlerError* he = AsHandlerError(res.error());
  ASSERT_NE(he, nullptr) << res.error();
  EXPECT_EQ(he->StatusCode, 400);
  EXPECT_EQ(he->Err.message(), "invalid request path");

  http::Request ok = request("/index.php");
  SetDialInfo(ok.ctx, info);
  res = RunTask(t.RoundTrip(ok));
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().message().starts_with("dialing backend: ")) << res.error();
  EXPECT_TRUE(res.error().Is(net::kDialError)) << res.error();
}

TEST(TransportTest, HandlerTakesTheRequestBufferDefault) {
  // The module registry outlives a single test, so the transport is registered only if nothing has
  // done so yet.
  if (!GetModule("http.reverse_proxy.transport.fastcgi")) RegisterModule<Transport>();
  // The transport's 4096 applies only where the configuration leaves request_buffers out. A given
  // value stays, a negative one included, so the default must not be applied to everything below
  // some minimum.
  const struct {
    std::string config;
    int64_t requestBuffers, responseBuffers;
  } cases[] = {
      {R"({"transport":{"protocol":"fastcgi"}})", 4096, 0},
      {R"({"transport":{"protocol":"fastcgi"},"request_buffers":100,"response_buffers":7})", 100, 7},
      {R"({"transport":{"protocol":"fastcgi"},"request_buffers":-2})", -2, 0},
  };
  for (const auto& c : cases) {
    Handler h;
    ASSERT_FALSE(h.DecodeModuleJSON(c.config)) << c.config;
    Context ctx;
    orvak::Error err = h.Provision(ctx);
    ASSERT_FALSE(err) << c.config << ": " << err;
    EXPECT_EQ(h.RequestBuffers, c.requestBuffers) << c.config;
    EXPECT_EQ(h.ResponseBuffers, c.responseBuffers) << c.config;
    (void)h.Cleanup();
  }
}

}  // namespace
}  // namespace orvak::modules::orvakhttp::reverseproxy::fastcgi
