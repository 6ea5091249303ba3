/*
 * Tests the logging code at two levels. The first group calls the functions directly: tables of
 * inputs run through logger choice, wildcard matching, JSON decoding and the field builders, with
 * the resulting names, keys and values compared. The second group loads a real server on a
 * loopback port, sends raw HTTP requests to it and parses the captured log lines. Those tests
 * share one capture destination, so they clear it before a request whose entries they count.
 */
#include "modules/orvakhttp/accesslog.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <gtest/gtest.h>

#include "core/log_capture_test_util.h"
#include "core/orvak.h"
#include "core/test_env.h"
#include "modules/orvakevents/app.h"
#include "modules/orvakhttp/handler.h"
#include "modules/orvakhttp/handler_test_util.h"
#include "modules/orvakhttp/orvakhttp.h"
#include "modules/orvaktls/tls.h"
#include "modules/orvakhttp/vars.h"
#include "platform/net/tls_conn.h"
#include "tolvane/certs_testing.h"

namespace orvak::modules::orvakhttp {
namespace {

// Decodes through json::Unmarshal rather than filling the struct, so the tests that use it also
// exercise the field table. A decoding failure is recorded, but the caller still gets the config
// and goes on.
ServerLogConfig DecodeLogs(std::string_view json) {
  ServerLogConfig c;
  orvak::Error err = json::Unmarshal(json, c);
  EXPECT_FALSE(err) << err;
  return c;
}

// Returns full names in list order, so the expectations cover both the parent's prefix and the
// order of the loggers.
std::vector<std::string> Names(const std::vector<Logger>& loggers) {
  std::vector<std::string> out;
  for (const Logger& l : loggers) out.push_back(l.name());
  return out;
}

// Each row gives a `logs` value, a Host as the client sends it, and the wanted loggers in order.
// In the first row the port is dropped, www becomes "*", and the list ["site",""] yields a child
// and then the access logger itself.
TEST(AccessLogConfig, LoggerNamesByHost) {
  struct Case {
    std::string logs;
    std::string host;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      // The wildcard of a domain's names, a port in the Host: the named
      // child and the access logger itself.
      {R"({"logger_names":{"*.example.com":["site",""]}})", "www.example.com:8443",
       {"http.log.access.site", "http.log.access"}},
      // Exact keys win over wildcards.
      {R"({"logger_names":{"*.example.com":"wild","www.example.com":"exact"}})", "www.example.com",
       {"http.log.access.exact"}},
      // Replacements accumulate from the left: the first lookup (*.b.example.com) misses.
      {R"({"logger_names":{"*.*.example.com":"two"}})", "a.b.example.com", {"http.log.access.two"}},
      {R"({"logger_names":{"*.*.example.com":"two"}})", "b.example.com", {"http.log.access"}},
      // Case-sensitive keys.
      {R"({"logger_names":{"www.example.com":"exact"}})", "WWW.example.com", {"http.log.access"}},
      {R"({"default_logger_name":"other","logger_names":{"a.example.com":"a"}})", "unmapped.org",
       {"http.log.access.other"}},
      {R"({})", "[::1]:80", {"http.log.access"}},
  };
  // Only the names of the derived loggers are compared, so the logger needs no real output behind
  // it.
  const Logger access(NopCore(), "http.log.access");
  for (const Case& c : cases) {
    ServerLogConfig cfg = DecodeLogs(c.logs);
    http::Request r = testing::NewRequest();
    r.host = c.host;
    EXPECT_EQ(Names(cfg.wrapLogger(access, r)), c.want) << c.logs << " " << c.host;
  }

  // The request variable decides alone, whatever the host mapping says.
  ServerLogConfig cfg = DecodeLogs(R"({"logger_names":{"*.example.com":"site"}})");
  // By its host this request would go to "site"; the names found instead show that the two sources
  // are not merged.
  http::Request r = testing::NewRequest();
  r.host = "www.example.com";
  SetVar(r.ctx, "access_logger_names", std::vector<std::string>{"", "route"});
  EXPECT_EQ(Names(cfg.wrapLogger(access, r)), (std::vector<std::string>{"http.log.access", "http.log.access.route"}));
}

// Covers both accepted forms and the rejected ones. A single bad element fails the whole array,
// and null is an error rather than an empty list.
TEST(AccessLogConfig, StringArrayDecoding) {
  struct Case {
    std::string json;
    std::vector<std::string> want;
    bool fails;
  };
  const std::vector<Case> cases = {
      {R"("a")", {"a"}, false},
      {R"(["a"])", {"a"}, false},
      {R"(["a",""])", {"a", ""}, false},
      {R"(["a",1])", {}, true},
      {R"(1)", {}, true},
      {R"({"a":"b"})", {}, true},
      {R"(null)", {}, true},
  };
  for (const Case& c : cases) {
    StringArray a;
    orvak::Error err = a.UnmarshalJSON(c.json);
    // For failing rows only the message is checked; `want` is not looked at.
    if (c.fails) {
      EXPECT_EQ(err.message(), "unsupported type") << c.json;
    } else {
      EXPECT_FALSE(err) << c.json << err;
      // The cast compares the base vector with the plain vector in the table.
      EXPECT_EQ(static_cast<std::vector<std::string>&>(a), c.want) << c.json;
    }
  }
  // Inside the configuration, so the field table reaches the type.
  ServerLogConfig cfg;
  orvak::Error err = json::Unmarshal(R"({"logger_names":{"a":["x",2]}})", cfg);
  ASSERT_TRUE(err);
  // Searches for the text instead of comparing it whole, since the decoder may put context around
  // the message.
  EXPECT_NE(err.message().find("unsupported type"), std::string::npos) << err;
}

// A star covers exactly one label, and stars have to start at the left. For "a.b.example.com" the
// second step gives "*.*.example.com", which matches that pattern, while no step gives
// "*.example.com". The bare "example.com" turns into "*.com" and then "*.*", so it fails too.
TEST(AccessLogConfig, MatchWildcard) {
  struct Case {
    std::string subject, pattern;
    bool want;
  };
  const std::vector<Case> cases = {
      {"example.com", "EXAMPLE.com", true}, {"a.example.com", "*.example.com", true},
      {"example.com", "*.example.com", false}, {"a.b.example.com", "*.example.com", false},
      {"a.b.example.com", "*.*.example.com", true}, {"A.Example.com", "*.example.com", true},
      {"a.example.org", "*.example.com", false}, {"localhost", "*", true},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchWildcard(c.subject, c.pattern), c.want) << c.subject << " " << c.pattern;
}

// Gives the first member with the key, or null. The pointer leads into obj, so obj has to outlive
// its use.
const LogField* Member(const LogField& obj, std::string_view key) {
  for (const LogField& f : obj.fields) {
    if (f.key == key) return &f;
  }
  return nullptr;
}

// The rows read one header map with the credentials flag off and on. Accept is the control: its
// two values have to come through in order either way.
TEST(AccessLogValues, HeaderRedaction) {
  http::Header h;
  // Added in lower case on purpose: the rows look the name up in this spelling, and its value
  // still has to be redacted.
  h.AddCanonical("authorization", "Basic c2VjcmV0");
  h.AddCanonical("Proxy-Authorization", "Bearer t");
  h.AddCanonical("Cookie", "a=1");
  h.AddCanonical("Cookie", "b=2");
  h.AddCanonical("Set-Cookie", "s=3");
  h.AddCanonical("Accept", "text/html");
  h.AddCanonical("Accept", "*/*");
  struct Case {
    bool credentials;
    std::string name;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {false, "authorization", {"REDACTED"}},        {false, "Proxy-Authorization", {"REDACTED"}},
      {false, "Cookie", {"REDACTED"}},               {false, "Set-Cookie", {"REDACTED"}},
      {false, "Accept", {"text/html", "*/*"}},       {true, "authorization", {"Basic c2VjcmV0"}},
      {true, "Cookie", {"a=1", "b=2"}},              {true, "Accept", {"text/html", "*/*"}},
  };
  for (const Case& c : cases) {
    LogField obj = LoggableHTTPHeader{&h, c.credentials}.MarshalLogObject("headers");
    // Seven values were added under five names. Repeats are grouped, and redaction replaces values
    // without removing members, so the count is the same for both flags.
    EXPECT_EQ(obj.fields.size(), 5u);
    const LogField* m = Member(obj, c.name);
    // Stops the test on a missing member, because the next checks dereference it.
    ASSERT_NE(m, nullptr) << c.name;
    EXPECT_EQ(m->type, LogField::Type::kStrings);
    EXPECT_EQ(m->strings, c.want) << c.name << " credentials=" << c.credentials;
  }
  // A null header map gives an object without members.
  EXPECT_TRUE((LoggableHTTPHeader{nullptr, false}.MarshalLogObject("headers").fields.empty()));
}

// Varies what changes the shape of the entry: the form of the remote address, a known client IP
// and a transfer encoding. Two of these add members, so the list of keys is worked out for each
// row.
TEST(AccessLogValues, Request) {
  struct Case {
    std::string remote_addr;
    std::string want_ip, want_port;
    bool client_ip;
    std::vector<std::string> transfer_encoding;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1:4321", "192.0.2.1", "4321", true, {}},
      {"[2001:db8::1]:80", "2001:db8::1", "80", false, {"chunked"}},
      // A Unix socket: no port.
      {"/run/orvak.sock", "/run/orvak.sock", "", false, {}},
  };
  for (const Case& c : cases) {
    http::Request r = testing::NewRequest("/p?q=1");
    r.request_uri = "/p?q=1";
    r.remote_addr = c.remote_addr;
    r.method = "POST";
    r.proto = "HTTP/1.1";
    r.host = "example.com:8080";
    r.header.AddCanonical("Authorization", "secret");
    r.transfer_encoding = c.transfer_encoding;
    if (c.client_ip) SetVar(r.ctx, "client_ip", std::string("198.51.100.7"));
    LogField obj = LoggableHTTPRequest{&r, false}.MarshalLogObject("request");
    std::vector<std::string> keys;
    for (const LogField& f : obj.fields) keys.push_back(f.key);
    // Built in the order in which the members are emitted, so the comparison also fixes where the
    // optional ones appear: client_ip after remote_port, transfer_encoding last.
    std::vector<std::string> want_keys = {"remote_ip", "remote_port"};
    if (c.client_ip) want_keys.push_back("client_ip");
    want_keys.insert(want_keys.end(), {"proto", "method", "host", "uri", "headers"});
    if (!c.transfer_encoding.empty()) want_keys.push_back("transfer_encoding");
    EXPECT_EQ(keys, want_keys) << c.remote_addr;
    EXPECT_EQ(Member(obj, "remote_ip")->s, c.want_ip);
    EXPECT_EQ(Member(obj, "remote_port")->s, c.want_port);
    // The entry keeps the Host as received, port included, although the logger lookup drops the
    // port.
    EXPECT_EQ(Member(obj, "host")->s, "example.com:8080");
    EXPECT_EQ(Member(obj, "uri")->s, "/p?q=1");
    // Shows that the request's credentials flag, false here, reaches the nested header object.
    EXPECT_EQ(Member(*Member(obj, "headers"), "Authorization")->strings, std::vector<std::string>{"REDACTED"});
    if (c.client_ip) EXPECT_EQ(Member(obj, "client_ip")->s, "198.51.100.7");
    if (!c.transfer_encoding.empty()) EXPECT_EQ(Member(obj, "transfer_encoding")->strings, c.transfer_encoding);
  }
}

// Covers a connection without a client certificate, one with a valid certificate and one whose
// certificate bytes do not parse. The last still has to produce both client members, with their
// fallback values.
TEST(AccessLogValues, TLSConnectionState) {
  // A client certificate with serial 4660 and a common name, as DER.
  const tolvane::testing::CertPEM pem = tolvane::testing::MakeCert({.cn = "client one", .serial = 4660});
  // The memory BIO reads straight from pem.cert without copying it, so pem has to live until the
  // certificate has been read.
  BIO* bio = BIO_new_mem_buf(pem.cert.data(), static_cast<int>(pem.cert.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  unsigned char* der = nullptr;
  // With a null output pointer i2d_X509 allocates the buffer itself and returns its length. The
  // bytes are copied into a string before that buffer is freed.
  const int n = i2d_X509(x, &der);
  const std::string client_der(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  X509_free(x);

  struct Case {
    std::vector<std::string> peer_certificates;
    std::vector<std::string> want_keys;
    std::string want_cn, want_serial;
  };
  const std::vector<std::string> base = {"resumed", "version", "cipher_suite", "proto", "server_name", "ech"};
  std::vector<std::string> with_client = base;
  with_client.insert(with_client.end(), {"client_common_name", "client_serial"});
  const Case cases[] = {
      {{}, base, "", ""},
      {{client_der}, with_client, "client one", "4660"},
      {{"not DER"}, with_client, "", "<nil>"},
  };
  for (const Case& c : cases) {
    tls::ConnectionState st;
    st.version = 0x0304;
    st.cipher_suite = 0x1301;
    st.negotiated_protocol = "h2";
    st.server_name = "a.test";
    st.peer_certificates = c.peer_certificates;
    LogField obj = LoggableTLSConnState{&st}.MarshalLogObject("tls");
    std::vector<std::string> keys;
    for (const LogField& f : obj.fields) keys.push_back(f.key);
    EXPECT_EQ(keys, c.want_keys);
    // The version is logged as the plain number: 0x0304 is 3 * 256 + 4 = 772.
    EXPECT_EQ(Member(obj, "version")->u, 772u);
    EXPECT_EQ(Member(obj, "cipher_suite")->u, 0x1301u);
    // Without a certificate these members do not exist and Member would return null, so they are
    // read only in the rows that expect them.
    if (c.want_keys.size() > base.size()) {
      EXPECT_EQ(Member(obj, "client_common_name")->s, c.want_cn);
      EXPECT_EQ(Member(obj, "client_serial")->s, c.want_serial);
    }
  }

  // A request carries it only when it came over TLS.
  http::Request r = testing::NewRequest("/");
  // Captures r by reference, so the second call sees the TLS state set in between. The object is a
  // temporary, so only the result of the null comparison leaves the lambda.
  auto has_tls = [&] { return Member(LoggableHTTPRequest{&r, false}.MarshalLogObject("request"), "tls") != nullptr; };
  EXPECT_FALSE(has_tls());
  r.tls = std::make_shared<tls::ConnectionState>();
  EXPECT_TRUE(has_tls());
}

// The first Set finds nothing and appends; the second replaces "uuid" where it stands, so it stays
// at index 0 and the size stays 2. Add does not look for the key, which leaves two "other" fields
// at the end.
TEST(AccessLogValues, ExtraFieldsSetAndAdd) {
  ExtraLogFields f;
  f.Set(String("uuid", "1"));
  f.Add(String("other", "x"));
  f.Set(String("uuid", "2"));
  ASSERT_EQ(f.fields().size(), 2u);
  EXPECT_EQ(f.fields()[0].key, "uuid");
  EXPECT_EQ(f.fields()[0].s, "2");
  f.Add(String("other", "y"));
  ASSERT_EQ(f.fields().size(), 3u);
  EXPECT_EQ(f.fields()[2].s, "y");
}

// The rows cover a wrapped handler error without a cause, a handler error with one, and an error
// of another kind. They differ in where the message comes from and in which fields are built.
TEST(AccessLogValues, ErrLogValues) {
  const orvak::Error he404 = orvak::Error(HandlerError(orvak::Error(), 404, "id1", "trace1"));
  // Wrapped so that the handler error has to be found through the outer one. It has no inner
  // error, so the expected message is the complete outer text.
  const orvak::Error bare404 = Wrapf(he404, "outer: {}", he404);
  const orvak::Error inner = orvak::Error(HandlerError(orvak::Error::New("no such thing"), 403, "id2", "t2"));
  const orvak::Error plain = orvak::Error::New("boom");
  struct Case {
    orvak::Error err;
    int status;
    std::string msg;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {bare404, 404, bare404.message(), {"status", "err_id", "err_trace"}},
      {inner, 403, "no such thing", {"status", "err_id", "err_trace"}},
      {plain, 500, "boom", {"error"}},
  };
  for (const Case& c : cases) {
    ErrLogValues v = errLogValues(c.err);
    EXPECT_EQ(v.status, c.status) << c.msg;
    EXPECT_EQ(v.msg, c.msg);
    std::vector<std::string> keys;
    // The fields exist only once the function is called, which happens here, after errLogValues
    // has returned.
    for (const LogField& f : v.fields()) keys.push_back(f.key);
    EXPECT_EQ(keys, c.keys) << c.msg;
  }
  // Checks values and not only keys: the status and ID come from the handler error inside the
  // wrapper.
  EXPECT_EQ(errLogValues(bare404).fields()[0].i, 404);
  EXPECT_EQ(errLogValues(bare404).fields()[1].s, "id1");
}

// ---- the server's access log, in process ----

int FreePort() { return testing_env::FreeLoopbackPort(); }


// Runs the server inside the test process and reads its log from a capture destination named
// "access". A test calls LoadServer first, then sends requests, then reads Entries.
class ServerAccessLogTest : public ::testing::Test {
 protected:
  // The modules are registered once for the suite and before any LoadServer, because the
  // configuration refers to them by name.
  static void SetUpTestSuite() {
    orvakevents::Register();
    orvaktls::Register();
    Register();
    testing::RegisterTestModules();
    testing_log::RegisterCaptureWriter();
  }
  void SetUp() override {
    port_ = FreePort();
    testing_log::Fresh({"access"});
  }
  // Runs even when an ASSERT ends a test early, so a server that is still up does not carry over
  // into the next test.
  void TearDown() override { orvak::Stop(); }

  orvak::Error LoadServer(const std::string& logs, const std::string& routes) {
    // Doubled braces are literal ones for fmt; the four single pairs take the capture writer, the
    // port, `logs` and `routes`, in that order. The last two go in as raw JSON, and braces inside
    // them are not treated as placeholders. The log includes all of "http.log" at DEBUG level, so
    // access, error and trace entries reach the same destination.
    const std::string cfg = fmt::format(
        R"({{"admin":{{"disabled":true,"config":{{"persist":false}}}},
        "logging":{{"logs":{{"access":{{"writer":{},"level":"DEBUG","include":["http.log"]}}}}}},
        "apps":{{"http":{{"servers":{{"s":{{"listen":["127.0.0.1:{}"],"automatic_https":{{"disable":true}},
        "logs":{},"routes":{}}}}}}}}}}})",
        testing_log::CaptureJSON("access"), port_, logs, routes);
    return Load(cfg, false);
  }

  // The access and error entries written so far, as parsed JSON.
  std::vector<json::Value> Entries() {
    std::vector<json::Value> out;
    for (const std::string& line : testing_log::Dest("access")->Lines()) {
      // Blank lines are passed over; a line that is not JSON fails the test, but the remaining
      // ones are still returned.
      if (line.empty()) continue;
      auto v = json::Parse(line);
      EXPECT_TRUE(v.has_value()) << line;
      if (v) {
        // Detached before the move, since the result may outlive the line the value was parsed
        // from.
        v->Detach();
        out.push_back(std::move(*v));
      }
    }
    return out;
  }

  // An empty `host` sends no Host field at all.
  std::string Get(const std::string& host, const std::string& path) {
    const std::string host_line = host.empty() ? "" : fmt::format("Host: {}\r\n", host);
    // Written out by hand so that a request without Host can be sent. "Connection: close" asks the
    // server to end the connection after its response.
    return testing::RawExchange(port_, fmt::format("GET {} HTTP/1.1\r\n{}Connection: close\r\n\r\n", path, host_line));
  }

  int port_ = 0;
};

// In the first configuration "*.skip.test" covers both skip.test names, but keep.skip.test has its
// own logger entry and is logged, with the port ignored. In the second, a.mapped.test counts as
// mapped through the wildcard even though the logger name is empty, while other.test has no entry
// and is skipped.
TEST_F(ServerAccessLogTest, SkipRules) {
  struct Case {
    std::string logs;
    std::vector<std::pair<std::string, bool>> hosts;  // host, logged
  };
  const std::vector<Case> cases = {
      {R"({"skip_hosts":["*.skip.test"],"logger_names":{"keep.skip.test":"kept"}})",
       {{"a.skip.test", false}, {"keep.skip.test:8080", true}, {"other.test", true}}},
      {R"({"skip_unmapped_hosts":true,"logger_names":{"*.mapped.test":""}})",
       {{"a.mapped.test", true}, {"other.test", false}}},
  };
  const std::string routes = R"([{"handle":[{"handler":"static_response","body":"ok"}]}])";
  for (const Case& c : cases) {
    testing_log::Fresh({"access"});
    ASSERT_FALSE(LoadServer(c.logs, routes));
    for (const auto& [host, logged] : c.hosts) {
      // Cleared for each host, so the count below belongs to this one request.
      testing_log::Dest("access")->Clear();
      EXPECT_TRUE(Get(host, "/").starts_with("HTTP/1.1 200"));
      int count = 0;
      for (const json::Value& e : Entries()) {
        if (const json::Value* m = e.Find("msg"); m && m->AsString() == "handled request") ++count;
      }
      EXPECT_EQ(count, logged ? 1 : 0) << c.logs << " " << host;
    }
    // Both configurations listen on the same port_, so the first server has to be gone before the
    // next one starts.
    orvak::Stop();
  }
}

// Drives one request per row through a route chosen by path prefix and compares its access entry.
// In these rows 502 and 503 are logged as errors, while 404, 400 and the unset status 0 are plain
// info. The size is that of the response body: "nope" gives 4.
TEST_F(ServerAccessLogTest, EntryLevelsAndFields) {
  const std::string routes = R"([
    {"match":[{"test_path":{"prefix":"/502"}}],"handle":[{"handler":"static_response","status_code":502}]},
    {"match":[{"test_path":{"prefix":"/404"}}],"handle":[{"handler":"static_response","status_code":404,"body":"nope"}]},
    {"match":[{"test_path":{"prefix":"/err"}}],"handle":[{"handler":"error","status_code":503}]},
    {"match":[{"test_path":{"prefix":"/quiet"}}],"handle":[{"handler":"vars","log_skip":true},{"handler":"static_response"}]},
    {"match":[{"test_path":{"prefix":"/empty"}}],"handle":[{"handler":"test_step","tag":"t","next":false}]}])";
  ASSERT_FALSE(LoadServer(R"({"logger_names":{"named.test":"n"}})", routes));
  struct Case {
    std::string host, path;
    std::string logger, msg, level;
    int status;
    int size;
  };
  const std::vector<Case> cases = {
      {"named.test", "/502", "http.log.access.n", "handled request", "error", 502, 0},
      {"x.test", "/404", "http.log.access", "handled request", "info", 404, 4},
      // Error handling writes the status; the entry records it.
      {"x.test", "/err", "http.log.access", "handled request", "error", 503, 0},
      // Handlers that wrote nothing: status 0.
      {"x.test", "/empty", "http.log.access", "handled request", "info", 0, 0},
      // No route answers.
      {"x.test", "/none", "http.log.access", "NOP", "info", 0, 0},
      // HTTP/1.1 without Host: refused by the pipeline, and logged.
      {"", "/nohost", "http.log.access", "handled request", "info", 400, 0},
  };
  for (const Case& c : cases) {
    testing_log::Dest("access")->Clear();
    // The response is not looked at; this loop is about the log alone.
    Get(c.host, c.path);
    int found = 0;
    for (const json::Value& e : Entries()) {
      const json::Value* logger = e.Find("logger");
      // A request to /err also writes an http.log.error entry, which must not be counted here. The
      // prefix test still lets the named child http.log.access.n through.
      if (!logger || !logger->AsString().starts_with("http.log.access")) continue;
      ++found;
      EXPECT_EQ(logger->AsString(), c.logger) << c.path;
      EXPECT_EQ(e.Find("msg")->AsString(), c.msg) << c.path;
      EXPECT_EQ(e.Find("level")->AsString(), c.level) << c.path;
      EXPECT_EQ(e.Find("status")->AsNumber(), c.status) << c.path;
      EXPECT_EQ(e.Find("size")->AsNumber(), c.size) << c.path;
      ASSERT_NE(e.Find("request"), nullptr);
      EXPECT_EQ(e.Find("request")->Find("uri")->AsString(), c.path);
      EXPECT_EQ(e.Find("resp_headers")->Find("Server")->array().at(0).AsString(), "Orvak") << c.path;
    }
    // Also guards the checks inside the loop, which would pass unnoticed if no entry had been
    // written.
    EXPECT_EQ(found, 1) << c.path;
  }

  // A body the handlers never read: bytes_read stays 0.
  testing_log::Dest("access")->Clear();
  // Get cannot send a body, so this request is spelled out. The route answers with a fixed 404 and
  // leaves the 5 bytes of "hello" unread.
  testing::RawExchange(port_, "POST /404 HTTP/1.1\r\nHost: x.test\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello");
  int posted = 0;
  for (const json::Value& e : Entries()) {
    if (e.Find("logger")->AsString() != "http.log.access") continue;
    ++posted;
    EXPECT_EQ(e.Find("bytes_read")->AsNumber(), 0);
    EXPECT_EQ(e.Find("request")->Find("method")->AsString(), "POST");
  }
  EXPECT_EQ(posted, 1);

  // log_skip: no access entry at all.
  testing_log::Dest("access")->Clear();
  // The 200 proves that the request was served, so the missing access entry below comes from
  // log_skip and not from a failed request.
  EXPECT_TRUE(Get("x.test", "/quiet").starts_with("HTTP/1.1 200"));
  for (const json::Value& e : Entries()) {
    EXPECT_FALSE(e.Find("logger")->AsString().starts_with("http.log.access")) << e.Find("msg")->AsString();
  }

  // The error entry of a failed request carries the request and duration.
  testing_log::Dest("access")->Clear();
  Get("x.test", "/err");
  // Set when the entry turns up, because the checks in the loop say nothing when it is absent.
  bool error_entry = false;
  for (const json::Value& e : Entries()) {
    if (e.Find("logger")->AsString() != "http.log.error") continue;
    error_entry = true;
    EXPECT_EQ(e.Find("request")->Find("uri")->AsString(), "/err");
    EXPECT_NE(e.Find("duration"), nullptr);
    EXPECT_EQ(e.Find("status")->AsNumber(), 503);
  }
  EXPECT_TRUE(error_entry);
}

// bytes_read counts what the handlers (placeholders included) read of the
// body. (The request ID's field is checked end to end: a random ID made on
// a worker leaves the TLS library's state of that thread to the process's
// end, which the leak checker of this binary reports.)
TEST_F(ServerAccessLogTest, BodyBytesRead) {
  // The first route puts the request body into its answer through a placeholder, which forces a
  // read; the second takes every other path and never touches the body.
  const std::string routes = R"([
    {"match":[{"test_path":{"prefix":"/echo"}}],"handle":[{"handler":"static_response","body":"{http.request.body}"}]},
    {"handle":[{"handler":"static_response","body":"ok"}]}])";
  ASSERT_FALSE(LoadServer("{}", routes));
  struct Case {
    std::string method, path, body;
    int64_t bytes_read;
  } cases[] = {
      // The configuration uses the body elsewhere: this request's is never read.
      {"POST", "/other", "hello", 0},
      {"POST", "/echo", "hello", 5},
      {"GET", "/echo", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    testing_log::Dest("access")->Clear();
    const std::string resp = testing::RawExchange(
        port_, fmt::format("{} {} HTTP/1.1\r\nHost: x.test\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                           c.method, c.path, c.body.size(), c.body));
    // The body of the response follows the blank line, and adding 4 steps over "\r\n\r\n".
    const std::string answer = resp.substr(resp.find("\r\n\r\n") + 4);
    int found = 0;
    for (const json::Value& e : Entries()) {
      if (e.Find("logger")->AsString() != "http.log.access") continue;
      ++found;
      EXPECT_EQ(e.Find("bytes_read")->AsNumber(), c.bytes_read);
      // No handler here asks for a request ID, so the entry must not have that field.
      EXPECT_EQ(e.Find("uuid"), nullptr);
    }
    EXPECT_EQ(found, 1);
    // The echoed text confirms that the 5 bytes counted for /echo really were the body.
    EXPECT_EQ(answer, c.path == "/echo" ? c.body : "ok");
  }
}

// With trace on, each handler of the route writes its own debug entry. The access entry goes to
// the same capture, so the loop filters by logger name.
TEST_F(ServerAccessLogTest, TraceEntriesPerHandler) {
  const std::string routes =
      R"([{"handle":[{"handler":"vars","a":"b"},{"handler":"static_response","body":"ok"}]}])";
  ASSERT_FALSE(LoadServer(R"({"trace":true})", routes));
  Get("x.test", "/");
  std::vector<std::string> traced, modules;
  for (const json::Value& e : Entries()) {
    if (e.Find("logger")->AsString() != "http.log.trace") continue;
    EXPECT_EQ(e.Find("level")->AsString(), "debug");
    traced.push_back(e.Find("msg")->AsString());
    const json::Value* module = e.Find("module");
    ASSERT_NE(module, nullptr);
    // Turned back into JSON text so that the module can be compared as a whole; its "handler" key
    // is not part of the expected text.
    auto text = json::Marshal(*module);
    ASSERT_TRUE(text);
    modules.push_back(*text);
  }
  // The order is that of the handlers in the route.
  EXPECT_EQ(traced, (std::vector<std::string>{"vars", "static_response"}));
  // Each module as configured.
  EXPECT_EQ(modules, (std::vector<std::string>{R"({"a":"b"})", R"({"body":"ok"})"}));
}

// A logger name is looked up by a host whose port has been removed, so a request to example.com:80
// would search for "example.com" and miss this key. Loading has to refuse it and name both the
// server and the key.
TEST_F(ServerAccessLogTest, ValidateRejectsLoggerNameWithPort) {
  const std::string routes = R"([])";
  orvak::Error err = LoadServer(R"({"logger_names":{"example.com:80":"x"}})", routes);
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find("server s: logger name must not have a port: example.com:80"), std::string::npos)
      << err;
  // The same configuration without the port loads, which pins the failure above on the port alone.
  EXPECT_FALSE(LoadServer(R"({"logger_names":{"example.com":"x"}})", routes));
}

}  // namespace
}  // namespace orvak::modules::orvakhttp
