// The HTTP/2 engine against real clients (curl, nghttp, h2load) and against a
// small client of our own on nghttp2's client session, for what those cannot
// do on purpose: stall their windows, flood, watch GOAWAY frames.
#include <fcntl.h>
#include <nghttp2/nghttp2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "platform/http/harness_test.h"
#include "platform/http/server.h"
#include "platform/http/status.h"

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer runtime's count; its header does not come with gcc here.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#else
#include <malloc.h>
#endif

namespace orvak::http {
namespace {

using namespace std::chrono_literals;
using testing::Curl;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RawConn;
using testing::Sleep;
using testing::TestServer;

ServerOptions H2cOptions(HandlerFunc::Func f) {
  ServerOptions o;
  o.handler = std::make_shared<HandlerFunc>(std::move(f));
  o.protocols.h2c = true;
  return o;
}

std::string TempPath(std::string_view name) {
  auto dir = std::filesystem::temp_directory_path() / ("orvak_http2_test_" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return (dir / name).string();
}

// Heap bytes in use by all threads.
int64_t HeapInUse() {
#if defined(__SANITIZE_ADDRESS__)
  return static_cast<int64_t>(__sanitizer_get_current_allocated_bytes());
#else
  struct mallinfo2 m = mallinfo2();
  return static_cast<int64_t>(m.uordblks + m.hblkhd);
#endif
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 5s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Answers with what the engine made of the request, the body echoed.
Task<Error> Describe(ResponseWriter& w, Request& r) {
  auto body = co_await ReadAll(*r.body);
  if (!body) co_return body.error();
  w.Header().Set("X-Proto", r.proto);
  w.Header().Set("X-Method", r.method);
  w.Header().Set("X-Host", r.host);
  w.Header().Set("X-Target", r.request_uri);
  w.Header().Set("X-Query", r.url.raw_query);
  w.Header().Set("X-Cookie", std::string(r.header.Get("Cookie")));
  w.Header().Set("X-Length", std::to_string(r.content_length));
  w.Header().Set("X-Trailer", std::string(r.trailer.Get("X-Checksum")));
  w.Header().Set("Content-Type", "application/octet-stream");
  for (size_t i = 0; i < body->size(); i += 100000) {
    if (Error err = co_await w.Write(std::string_view(*body).substr(i, 100000))) co_return err;
  }
  co_return Error();
}

// A blocking HTTP/2 client on nghttp2's client session, driven by Pump.
class H2Client {
 public:
  struct Options {
    uint32_t window = NGHTTP2_INITIAL_WINDOW_SIZE;  // our stream windows
    bool manual_window = false;                     // windows open only through Consume
    size_t padding = 0;                             // added to every DATA frame
  };
  struct Response {
    // One list of fields per header block: interim, final, trailers.
    std::vector<std::map<std::string, std::string>> blocks;
    std::string body;
    bool closed = false;
    uint32_t close_code = 0;
    std::string Final(const std::string& name) const {
      for (const auto& b : blocks) {
        auto st = b.find(":status");
        if (st != b.end() && st->second[0] != '1') {
          auto it = b.find(name);
          return it == b.end() ? "" : it->second;
        }
      }
      return "";
    }
  };
  struct Goaway {
    int32_t last_stream_id;
    uint32_t error_code;
  };

  static std::unique_ptr<H2Client> Connect(uint16_t port, Options o) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    sin.sin_port = htons(port);
    sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<H2Client>(new H2Client(fd, o));
  }
  ~H2Client() {
    nghttp2_session_del(session_);
    ::close(fd_);
  }

  // Submits a request; its body goes in DATA frames, with trailers when given.
  int32_t Request(const std::string& method, const std::string& path, std::string body = "",
                  std::map<std::string, std::string> trailers = {}) {
    return Send({{":method", method}, {":scheme", "http"}, {":path", path}, {":authority", "test.example"}},
                std::move(body), std::move(trailers));
  }
  // The same with the fields as they are given, in their order.
  int32_t Send(const std::vector<std::pair<std::string, std::string>>& fields, std::string body = "",
               std::map<std::string, std::string> trailers = {}) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields) nva.push_back(Nv(k, v));
    auto up = std::make_unique<Upload>();
    up->owner = this;
    up->data = std::move(body);
    up->trailers = std::move(trailers);
    nghttp2_data_provider prd;
    prd.source.ptr = up.get();
    prd.read_callback = ReadUpload;
    const bool has_body = !up->data.empty() || !up->trailers.empty();
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), has_body ? &prd : nullptr, nullptr);
    uploads_.push_back(std::move(up));
    return id;
  }
  // Opens a stream whose request never ends: the fields are sent as they
  // are given, pseudo-fields first, and no DATA follows.
  int32_t Open(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::vector<nghttp2_nv> nva;
    for (const auto& [k, v] : fields) nva.push_back(Nv(k, v));
    nghttp2_data_provider prd;
    prd.source.ptr = nullptr;
    prd.read_callback = [](nghttp2_session*, int32_t, uint8_t*, size_t, uint32_t*, nghttp2_data_source*,
                           void*) -> ssize_t { return NGHTTP2_ERR_DEFERRED; };
    return nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), &prd, nullptr);
  }
  // Runs the exchange until `done` holds, the server closes, or `timeout`
  // passes; whether `done` holds.
  bool Pump(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    auto end = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      Flush();
      if (done()) return true;
      if (server_closed_ || std::chrono::steady_clock::now() >= end) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[16384];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        server_closed_ = true;
        continue;
      }
      if (nghttp2_session_mem_recv(session_, reinterpret_cast<uint8_t*>(buf), static_cast<size_t>(n)) < 0) {
        server_closed_ = true;
      }
    }
  }
  // Pumps until the stream closed.
  bool Finish(int32_t id, std::chrono::milliseconds timeout = 10s) {
    return Pump([&] { return streams_[id].closed; }, timeout);
  }
  // Pumps until the server closed the connection.
  bool UntilClosed(std::chrono::milliseconds timeout = 5s) {
    return Pump([&] { return server_closed_; }, timeout);
  }
  // Opens the windows by what was read of the stream.
  void Consume(int32_t id, size_t n) { nghttp2_session_consume(session_, id, n); }

  nghttp2_session* session() { return session_; }
  Response& stream(int32_t id) { return streams_[id]; }
  const std::vector<Goaway>& goaways() const { return goaways_; }
  bool server_closed() const { return server_closed_; }
  size_t received() const { return received_; }

 private:
  struct Upload {
    H2Client* owner;
    std::string data;
    size_t pos = 0;
    std::map<std::string, std::string> trailers;
  };

  H2Client(int fd, Options o) : fd_(fd), opts_(o) {
    nghttp2_session_callbacks* cb;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_on_begin_headers_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      static_cast<H2Client*>(u)->streams_[f->hd.stream_id].blocks.emplace_back();
      return 0;
    });
    nghttp2_session_callbacks_set_on_header_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, const uint8_t* n,
                                                            size_t nl, const uint8_t* v, size_t vl, uint8_t, void* u) {
      auto& blocks = static_cast<H2Client*>(u)->streams_[f->hd.stream_id].blocks;
      if (blocks.empty()) blocks.emplace_back();
      blocks.back()[std::string(reinterpret_cast<const char*>(n), nl)] =
          std::string(reinterpret_cast<const char*>(v), vl);
      return 0;
    });
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(
        cb, [](nghttp2_session*, uint8_t, int32_t id, const uint8_t* d, size_t len, void* u) {
          auto* c = static_cast<H2Client*>(u);
          c->streams_[id].body.append(reinterpret_cast<const char*>(d), len);
          c->received_ += len;
          return 0;
        });
    nghttp2_session_callbacks_set_on_stream_close_callback(cb,
                                                           [](nghttp2_session*, int32_t id, uint32_t code, void* u) {
                                                             auto& s = static_cast<H2Client*>(u)->streams_[id];
                                                             s.closed = true;
                                                             s.close_code = code;
                                                             return 0;
                                                           });
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, [](nghttp2_session*, const nghttp2_frame* f, void* u) {
      if (f->hd.type == NGHTTP2_GOAWAY) {
        static_cast<H2Client*>(u)->goaways_.push_back({f->goaway.last_stream_id, f->goaway.error_code});
      }
      return 0;
    });
    if (o.padding > 0) {
      nghttp2_session_callbacks_set_select_padding_callback(
          cb, [](nghttp2_session*, const nghttp2_frame* f, size_t max, void* u) -> ssize_t {
            if (f->hd.type != NGHTTP2_DATA) return static_cast<ssize_t>(f->hd.length);
            return static_cast<ssize_t>(std::min(max, f->hd.length + static_cast<H2Client*>(u)->opts_.padding));
          });
    }
    nghttp2_option* opt;
    nghttp2_option_new(&opt);
    if (o.manual_window) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cb, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cb);
    nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.window}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, iv, 1);
  }

  static nghttp2_nv Nv(std::string_view n, std::string_view v) {
    return {reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
            reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(), NGHTTP2_NV_FLAG_NONE};
  }

  static ssize_t ReadUpload(nghttp2_session* session, int32_t id, uint8_t* buf, size_t len, uint32_t* flags,
                            nghttp2_data_source* src, void*) {
    auto* up = static_cast<Upload*>(src->ptr);
    size_t n = std::min(len, up->data.size() - up->pos);
    std::memcpy(buf, up->data.data() + up->pos, n);
    up->pos += n;
    if (up->pos == up->data.size()) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      if (!up->trailers.empty()) {
        *flags |= NGHTTP2_DATA_FLAG_NO_END_STREAM;
        std::vector<nghttp2_nv> nva;
        for (const auto& [k, v] : up->trailers) nva.push_back(Nv(k, v));
        nghttp2_submit_trailer(session, id, nva.data(), nva.size());
      }
    }
    return static_cast<ssize_t>(n);
  }

  void Flush() {
    for (;;) {
      const uint8_t* p;
      ssize_t n = nghttp2_session_mem_send(session_, &p);
      if (n <= 0) return;
      while (n > 0 && !server_closed_) {
        ssize_t sent = ::send(fd_, p, static_cast<size_t>(n), MSG_NOSIGNAL);
        if (sent <= 0) {
          server_closed_ = true;
          break;
        }
        p += sent;
        n -= sent;
      }
    }
  }

  int fd_;
  Options opts_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, Response> streams_;
  std::vector<std::unique_ptr<Upload>> uploads_;
  std::vector<Goaway> goaways_;
  bool server_closed_ = false;
  size_t received_ = 0;
};

TEST(Http2Test, RealClients) {
  TestServer ts(H2cOptions(Describe));
  const std::string url = ts.Url("/a/b?q=1");
  struct Case {
    std::string name, args;
    std::vector<std::string> want;
  } cases[] = {
      {"prior knowledge",
       "--http2-prior-knowledge -b 'a=1; b=2' " + url,
       {"< HTTP/2 200", "< x-proto: HTTP/2.0", "< x-method: GET", "< x-target: /a/b?q=1", "< x-query: q=1",
        "< x-host: 127.0.0.1:" + std::to_string(ts.port()), "< x-cookie: a=1; b=2", "< x-length: 0",
        "< content-length: 0"}},
      {"upgrade", "--http2 " + url, {"< HTTP/1.1 101 Switching Protocols", "< HTTP/2 200", "< x-proto: HTTP/2.0"}},
      // A small body comes whole over HTTP/1.1 before the switch.
      {"upgrade with a body",
       "--http2 --data-binary hello " + url,
       {"< HTTP/1.1 101 Switching Protocols", "< HTTP/2 200", "< x-method: POST", "< x-length: 5", "hello"}},
      {"HTTP/1.1 alongside", "--http1.1 --data-binary abc " + url, {"< HTTP/1.1 200 OK", "< X-Proto: HTTP/1.1", "abc"}},
  };
  for (const auto& c : cases) {
    auto out = Curl("-sv " + c.args);
    EXPECT_EQ(out.exit_code, 0) << c.name << "\n" << out.output;
    for (const auto& w : c.want) EXPECT_THAT(out.output, HasSubstr(w)) << c.name;
  }

  auto nghttp = testing::Run("timeout 10 nghttp -v " + url);
  EXPECT_EQ(nghttp.exit_code, 0) << nghttp.output;
  EXPECT_THAT(nghttp.output, HasSubstr("recv SETTINGS frame"));
  EXPECT_THAT(nghttp.output, HasSubstr(":status: 200"));
  EXPECT_THAT(nghttp.output, HasSubstr("x-proto: HTTP/2.0"));

  auto h2load = testing::Run("timeout 60 h2load -n 1000 -c 10 -m 10 " + url);
  EXPECT_EQ(h2load.exit_code, 0) << h2load.output;
  EXPECT_THAT(h2load.output, HasSubstr("1000 succeeded, 0 failed, 0 errored"));
}

// HTTP/2 only, and over connections that listener wrappers made (the path
// of TLS and PROXY headers).
TEST(Http2Test, ProtocolSetsAndWrappedConnections) {
  struct Case {
    std::string name;
    bool h1, wrap;
    std::string args;
    bool ok;
  } cases[] = {
      {"h2c only, prior knowledge", false, false, "--http2-prior-knowledge", true},
      {"h2c only, HTTP/1.1", false, false, "--http1.1", false},
      {"wrapped, prior knowledge", true, true, "--http2-prior-knowledge", true},
      {"wrapped, upgrade", true, true, "--http2", true},
  };
  for (const auto& c : cases) {
    std::atomic<int> wrapped{0};
    ServerOptions o = H2cOptions(Describe);
    o.protocols.h1 = c.h1;
    if (c.wrap) {
      o.wrap_conn = [&](std::unique_ptr<net::Conn> conn) -> Task<Result<std::unique_ptr<net::Conn>>> {
        ++wrapped;
        co_return std::move(conn);
      };
    }
    TestServer ts(std::move(o));
    auto out = Curl("-sv " + c.args + " " + ts.Url("/p"));
    if (c.ok) {
      EXPECT_EQ(out.exit_code, 0) << c.name << "\n" << out.output;
      EXPECT_THAT(out.output, HasSubstr("< x-proto: HTTP/2.0")) << c.name;
    } else {
      EXPECT_NE(out.exit_code, 0) << c.name << "\n" << out.output;
      EXPECT_THAT(out.output, Not(HasSubstr("X-Proto"))) << c.name;
    }
    EXPECT_EQ(wrapped, c.wrap ? 1 : 0) << c.name;
  }
}

// A server that speaks only one of HTTP/1 and cleartext HTTP/2 closes a
// connection that speaks the other without answering it, and says which
// protocol it was; anything else is served.
TEST(Http2Test, OneProtocolServersCloseConnectionsOfTheOther) {
  using namespace std::string_literals;
  const std::string preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string settings = "\0\0\0\x04\0\0\0\0\0"s;
  const std::string get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    bool h1;
    std::vector<std::string> pieces;
    std::optional<ConnProtocol> refused;
    std::string want;  // the start of the answer
  } cases[] = {
      {"h1 only, HTTP/2", true, {preface + settings}, ConnProtocol::kHTTP2, ""},
      {"h1 only, HTTP/2 in pieces", true, {"P", "RI * HTTP/2.0\r\n\r\n", "SM\r\n\r\n" + settings},
       ConnProtocol::kHTTP2, ""},
      {"h1 only, HTTP/1.1", true, {get}, std::nullopt, "HTTP/1.1 200 OK"},
      // Not the preface after all: an HTTP/1 request of another version.
      {"h1 only, preface cut short", true, {"PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n"}, std::nullopt,
       "HTTP/1.1 505 HTTP Version Not Supported"},
      {"h2c only, HTTP/1.1", false, {get}, ConnProtocol::kHTTP1, ""},
      {"h2c only, HTTP/1.1 after a start like the preface", false, {"P", "RI / HTTP/1.1\r\nHost: x\r\n\r\n"},
       ConnProtocol::kHTTP1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::mutex mu;
    std::vector<ConnProtocol> refused;
    ServerOptions o = H2cOptions(Describe);
    o.protocols.h1 = c.h1;
    o.protocols.h2c = !c.h1;
    o.protocol_refused = [&](const ConnInfo& info, ConnProtocol p) {
      EXPECT_THAT(info.remote_addr, ::testing::StartsWith("127.0.0.1:"));
      std::lock_guard lk(mu);
      refused.push_back(p);
    };
    TestServer ts(std::move(o));
    auto conn = RawConn::Tcp(ts.port());
    ASSERT_TRUE(conn);
    std::string got;
    for (const auto& piece : c.pieces) {
      conn->Send(piece);
      got += conn->ReadUntilClose(30ms);
    }
    bool closed = false;
    got += conn->ReadUntilClose(5s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << got;
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    }
    std::lock_guard lk(mu);
    if (c.refused) {
      EXPECT_THAT(refused, ::testing::ElementsAre(*c.refused));
    } else {
      EXPECT_THAT(refused, ::testing::IsEmpty());
    }
  }
}

TEST(Http2Test, HeaderListLimit) {
  ServerOptions o = H2cOptions(Describe);
  o.max_header_bytes = 1024;
  TestServer ts(std::move(o));
  struct Case {
    size_t size;
    std::string want;
  } cases[] = {{500, "< HTTP/2 200"}, {2000, "< HTTP/2 431"}};
  for (const auto& c : cases) {
    auto out = Curl("-sv --http2-prior-knowledge -H 'X-Big: " + std::string(c.size, 'b') + "' " + ts.Url("/"));
    EXPECT_EQ(out.exit_code, 0) << out.output;
    EXPECT_THAT(out.output, HasSubstr(c.want)) << c.size;
  }
  // The limit is announced too.
  auto nghttp = testing::Run("timeout 10 nghttp -v " + ts.Url("/"));
  EXPECT_THAT(nghttp.output, HasSubstr("[SETTINGS_MAX_HEADER_LIST_SIZE(0x06):1024]"));
}

// A malformed request is reset with PROTOCOL_ERROR, before any handler sees
// it when its header is at fault; a field that only HTTP/1.1 knows is
// refused, never passed on. (Names in upper case cannot be tested here: the
// client lowercases them.)
TEST(Http2Test, MalformedRequestsAreReset) {
  std::atomic<int> served = 0;
  TestServer ts(H2cOptions([&](ResponseWriter& w, Request& r) -> Task<Error> {
    ++served;
    std::string names;
    for (const auto& f : r.header) names += (names.empty() ? "" : ",") + f.name;
    w.Header().Set("X-Names", names);
    co_return co_await Describe(w, r);
  }));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  // A request head: the pseudo-fields given (an empty value leaves one
  // out), then `more`.
  auto head = [](std::string method, std::string scheme, std::string path, std::string authority,
                 Fields more = {}) {
    Fields f;
    if (!method.empty()) f.emplace_back(":method", method);
    if (!scheme.empty()) f.emplace_back(":scheme", scheme);
    if (!path.empty()) f.emplace_back(":path", path);
    if (!authority.empty()) f.emplace_back(":authority", authority);
    f.insert(f.end(), more.begin(), more.end());
    return f;
  };
  auto get = [&](Fields more) { return head("GET", "http", "/", "a", std::move(more)); };
  auto post = [&](Fields more) { return head("POST", "http", "/", "a", std::move(more)); };
  auto path = [&](std::string p) { return head("GET", "http", p, "a"); };
  auto authority = [&](std::string a) { return head("GET", "http", "/", a); };
  const std::string reset = "reset " + std::to_string(NGHTTP2_PROTOCOL_ERROR);
  struct Case {
    std::string name;
    Fields fields;
    std::string body;
    std::map<std::string, std::string> trailers;
    std::string want;  // the status and the fields the handler saw, or the reset
  } cases[] = {
      {"well formed", get({{"accept", "*/*"}, {"te", "trailers"}, {"x_a", ""}, {"x-b", "caf\xc3\xa9"}}), "", {},
       "200 Accept,Te,X_a,X-B"},
      {"well formed with a body", post({{"content-length", "5"}}), "hello", {{"x-t", "1"}}, "200 Content-Length"},
      {"host without authority", head("GET", "http", "/", "", {{"host", "a"}}), "", {}, "200 "},
      {"host beside authority", get({{"host", "other"}}), "", {}, "200 "},
      {"te in capitals", get({{"te", "Trailers"}}), "", {}, "200 Te"},
      {"no content with a zero length", get({{"content-length", "0"}}), "", {}, "200 Content-Length"},
      {"plain CONNECT", head("CONNECT", "", "", "a:1"), "", {}, "200 "},
      {"OPTIONS *", head("OPTIONS", "http", "*", "a"), "", {}, "200 "},
      {"authority with userinfo, brackets, escapes", authority("u@[::1]:80%20"), "", {}, "200 "},
      // The pseudo-fields.
      {"pseudo-field after a field", {{":method", "GET"}, {":scheme", "http"}, {"accept", "*/*"}, {":path", "/"},
       {":authority", "a"}}, "", {}, reset},
      {"pseudo-field twice", head("GET", "http", "/", "a", {{":path", "/x"}}), "", {}, reset},
      {"unknown pseudo-field", get({{":status", "200"}}), "", {}, reset},
      {"no method", head("", "http", "/", "a"), "", {}, reset},
      {"no path", head("GET", "http", "", "a"), "", {}, reset},
      {"empty path", {{":method", "GET"}, {":scheme", "http"}, {":path", ""}, {":authority", "a"}}, "", {}, reset},
      {"no scheme", head("GET", "", "/", "a"), "", {}, reset},
      {"no authority nor host", head("GET", "http", "/", ""), "", {}, reset},
      {"empty authority", {{":method", "GET"}, {":scheme", "http"}, {":path", "/"}, {":authority", ""}}, "", {}, reset},
      {"empty method", {{":method", ""}, {":scheme", "http"}, {":path", "/"}, {":authority", "a"}}, "", {}, reset},
      {"empty scheme", {{":method", "GET"}, {":scheme", ""}, {":path", "/"}, {":authority", "a"}}, "", {}, reset},
      {"space in the method", head("GE T", "http", "/", "a"), "", {}, reset},
      {"method in lower case", head("get", "http", "/", "a"), "", {}, "200 "},
      {"space in the scheme", head("GET", "ht tp", "/", "a"), "", {}, reset},
      {"scheme starting with a digit", head("GET", "1http", "/", "a"), "", {}, reset},
      {"space in the path", path("/a b"), "", {}, reset},
      {"DEL in the path", path("/a\x7f"), "", {}, reset},
      {"utf-8 in the path", path("/caf\xc3\xa9"), "", {}, "200 "},
      {"path without a slash", path("x"), "", {}, reset},
      {"asterisk for GET", path("*"), "", {}, reset},
      {"space in the authority", authority("a b"), "", {}, reset},
      {"slash in the authority", authority("a/b"), "", {}, reset},
      {"quote in the authority", authority("a\"b"), "", {}, reset},
      {"caret in the authority", authority("a^b"), "", {}, reset},
      {"space in the host", head("GET", "http", "/", "", {{"host", "a b"}}), "", {}, reset},
      {"protocol without CONNECT", get({{":protocol", "websocket"}}), "", {}, reset},
      {"CONNECT without authority", head("CONNECT", "", "", ""), "", {}, reset},
      {"CONNECT with a path", head("CONNECT", "", "/", "a:1"), "", {}, reset},
      {"CONNECT with a scheme", head("CONNECT", "http", "", "a:1"), "", {}, reset},
      {"extended CONNECT without a path", head("CONNECT", "http", "", "a", {{":protocol", "websocket"}}), "", {},
       reset},
      // The fields.
      {"connection", get({{"connection", "keep-alive"}}), "", {}, reset},
      {"keep-alive", get({{"keep-alive", "5"}}), "", {}, reset},
      {"proxy-connection", get({{"proxy-connection", "close"}}), "", {}, reset},
      {"transfer-encoding", post({{"transfer-encoding", "chunked"}}), "hello", {}, reset},
      {"upgrade", get({{"upgrade", "websocket"}}), "", {}, reset},
      {"te other than trailers", get({{"te", "gzip"}}), "", {}, reset},
      {"te with trailers in a list", get({{"te", "trailers, gzip"}}), "", {}, reset},
      {"empty name", get({{"", "1"}}), "", {}, reset},
      {"space in a name", get({{"x a", "1"}}), "", {}, reset},
      {"colon in a name", get({{"x:a", "1"}}), "", {}, reset},
      {"utf-8 in a name", get({{"x\xc3\xa9", "1"}}), "", {}, reset},
      {"line feed in a value", get({{"x-a", "1\nx-b: 2"}}), "", {}, reset},
      {"NUL in a value", get({{"x-a", std::string("1\0002", 3)}}), "", {}, reset},
      {"control character in a value", get({{"x-a", "1\x01" "2"}}), "", {}, reset},
      {"leading space in a value", get({{"x-a", " 1"}}), "", {}, reset},
      {"trailing tab in a value", get({{"x-a", "1\t"}}), "", {}, reset},
      {"DEL in a value", get({{"x-a", "1\x7f"}}), "", {}, reset},
      {"tab inside a value", get({{"x-a", "1\t2"}}), "", {}, "200 X-A"},
      {"empty host", head("GET", "http", "/", "", {{"host", ""}}), "", {}, reset},
      {"empty host beside authority", get({{"host", ""}}), "", {}, reset},
      {"control character in priority", get({{"priority", "u=\x01"}}), "", {}, reset},
      // The body against its length.
      {"content-length over the body", post({{"content-length", "9"}}), "hello", {}, reset},
      {"content-length under the body", post({{"content-length", "2"}}), "hello", {}, reset},
      {"content-length without a body", get({{"content-length", "3"}}), "", {}, reset},
      {"content-length not a number", post({{"content-length", "5x"}}), "hello", {}, reset},
      {"content-length with a sign", post({{"content-length", "+5"}}), "hello", {}, reset},
      {"two content-lengths", post({{"content-length", "5"}, {"content-length", "6"}}), "hello", {}, reset},
      {"two equal content-lengths", post({{"content-length", "5"}, {"content-length", "5"}}), "hello", {}, reset},
      // Trailers.
      {"pseudo-field in trailers", post({}), "hello", {{":path", "/x"}}, reset},
      {"connection in trailers", post({}), "hello", {{"connection", "x"}}, reset},
      {"leading space in a trailer", post({}), "hello", {{"x-t", " a"}}, reset},
      {"content-length in trailers", post({{"content-length", "5"}}), "hello", {{"content-length", "5"}}, reset},
      {"te in trailers", post({}), "hello", {{"te", "gzip"}}, reset},
      {"space in a host in trailers", post({}), "hello", {{"host", "a b"}}, reset},
  };
  for (const auto& tc : cases) {
    auto c = H2Client::Connect(ts.port(), {});
    ASSERT_TRUE(c);
    const int before = served;
    int32_t id = c->Send(tc.fields, tc.body, tc.trailers);
    ASSERT_GT(id, 0) << tc.name;
    ASSERT_TRUE(c->Finish(id)) << tc.name;
    const auto& st = c->stream(id);
    const std::string status = st.Final(":status");
    EXPECT_EQ(status.empty() ? "reset " + std::to_string(st.close_code) : status + " " + st.Final("x-names"), tc.want)
        << tc.name;
    if (tc.want == reset && tc.body.empty()) {
      EXPECT_EQ(served, before) << tc.name;
    }
    EXPECT_FALSE(c->server_closed()) << tc.name;
  }
}

// An extended CONNECT (a WebSocket over a stream): announced in SETTINGS,
// it reaches the handler with its protocol and path, and the handler's
// response goes out while the request stream stays open. Closing the body
// ends a read that waits for it.
TEST(Http2Test, ExtendedConnect) {
  TestServer ts(H2cOptions([](ResponseWriter& w, Request& r) -> Task<Error> {
    w.Header().Set("X-Seen", fmt::format("{} {} {}", r.method, r.header.Get(":protocol"), r.request_uri));
    w.WriteHeader(kStatusOK);
    if (Error err = co_await w.Flush()) co_return err;
    auto ex = co_await boost::asio::this_coro::executor;
    auto ended = std::make_shared<std::optional<std::string>>();
    boost::asio::co_spawn(
        ex,
        [](std::shared_ptr<Body> body, std::shared_ptr<std::optional<std::string>> ended) -> Task<void> {
          char buf[16];
          auto n = co_await body->Read(buf);
          *ended = n ? std::string("data") : n.error().message();
        }(r.body, ended),
        boost::asio::detached);
    co_await Sleep(50ms);
    (void)r.body->Close();
    for (int i = 0; i < 100 && !*ended; ++i) co_await Sleep(10ms);
    co_return co_await w.Write(ended->value_or("still waiting"));
  }));
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Pump([&] {
    return nghttp2_session_get_remote_settings(c->session(), NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL) == 1;
  }));
  int32_t id = c->Open({{":method", "CONNECT"},
                        {":protocol", "websocket"},
                        {":scheme", "http"},
                        {":path", "/chat?room=1"},
                        {":authority", "test.example"}});
  ASSERT_GT(id, 0);
  ASSERT_TRUE(c->Finish(id));
  EXPECT_EQ(c->stream(id).Final(":status"), "200");
  EXPECT_EQ(c->stream(id).Final("x-seen"), "CONNECT websocket /chat?room=1");
  EXPECT_EQ(c->stream(id).body, "read on closed body");
}

// An upgrade goes ahead only when it can be done whole and right; otherwise
// the request is served over HTTP/1.1.
TEST(Http2Test, UpgradeOnlyWhenItCan) {
  TestServer ts(H2cOptions(Describe));
  const std::string settings = "HTTP2-Settings: AAMAAABkAAQCAAAAAAIAAAAA\r\n";
  const std::string upgrade = "Connection: Upgrade, HTTP2-Settings\r\nUpgrade: h2c\r\n";
  struct Case {
    std::string name, request, want;
  } cases[] = {
      {"upgrade", "GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + settings + "\r\n", "HTTP/1.1 101 Switching Protocols"},
      // Without Host the request is for the handler to refuse as HTTP/1.1.
      {"no Host", "GET / HTTP/1.1\r\n" + upgrade + settings + "\r\n", "HTTP/1.1 200 OK"},
      {"settings not base64url", "GET / HTTP/1.1\r\nHost: x\r\n" + upgrade + "HTTP2-Settings: !!\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"settings not named in Connection",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: h2c\r\n" + settings + "\r\n", "HTTP/1.1 200 OK"},
      {"chunked body",
       "POST / HTTP/1.1\r\nHost: x\r\n" + upgrade + settings + "Transfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK"},
      {"body too large",
       "POST / HTTP/1.1\r\nHost: x\r\n" + upgrade + settings + "Content-Length: 70000\r\n\r\n" +
           std::string(70000, 'a'),
       "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Tcp(ts.port());
    ASSERT_TRUE(conn);
    conn->Send(c.request);
    std::string resp = conn->ReadUntil("\r\n\r\n");
    EXPECT_EQ(resp.substr(0, c.want.size()), c.want) << c.name << "\n" << resp;
  }
}

TEST(Http2Test, RequestBodiesOpenTheWindowsAsTheyAreRead) {
  std::atomic<int> ignored{0};
  ServerOptions o = H2cOptions([&](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/ignore" || r.url.path == "/close") {
      // Long enough for the body to fill the windows, never read.
      ++ignored;
      if (r.url.path == "/close") r.body->Close();
      co_await Sleep(100ms);
      co_return co_await w.Write("ignored");
    }
    co_return co_await Describe(w, r);
  });
  // The smallest windows: bytes not given back stall the connection at once.
  o.http2.initial_window_size = 65535;
  o.http2.connection_window_size = 65535;
  TestServer ts(std::move(o));

  std::string data;
  for (int i = 0; data.size() < (3 << 20); ++i) data += fmt::format("line {}\n", i);
  std::string file = TempPath("upload");
  std::ofstream(file, std::ios::binary) << data;
  auto out = Curl("-sv --http2-prior-knowledge --data-binary @" + file + " -o " + file + ".out " + ts.Url("/echo"));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("< x-length: " + std::to_string(data.size())));
  EXPECT_TRUE(ReadFile(file + ".out") == data);

  // Bodies nobody reads, bodies the client gives up on, padding: each must
  // give its window back, or the next stream stalls.
  auto c = H2Client::Connect(ts.port(), {.padding = 200});
  ASSERT_TRUE(c);
  for (int i = 0; i < 3; ++i) {
    for (std::string path : {"/ignore", "/close"}) {
      int32_t id = c->Request("POST", path, std::string(200 << 10, 'x'));
      ASSERT_TRUE(c->Finish(id)) << path << " " << i;
      EXPECT_EQ(c->stream(id).Final(":status"), "200") << path << " " << i;
      EXPECT_EQ(c->stream(id).body, "ignored") << path << " " << i;
    }
    int32_t id = c->Request("POST", "/ignore", std::string(200 << 10, 'x'));
    c->Pump([] { return false; }, 50ms);
    nghttp2_submit_rst_stream(c->session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
    ASSERT_TRUE(c->Finish(id)) << i;
  }
  std::string big(500 << 10, 'y');
  int32_t id = c->Request("PUT", "/echo", big, {{"x-checksum", "abc"}});
  ASSERT_TRUE(c->Finish(id));
  EXPECT_EQ(c->stream(id).Final(":status"), "200");
  EXPECT_EQ(c->stream(id).Final("x-length"), "-1");
  EXPECT_EQ(c->stream(id).Final("x-trailer"), "abc");
  EXPECT_TRUE(c->stream(id).body == big);
  EXPECT_EQ(ignored, 9);
}

TEST(Http2Test, AResetFiresClientGoneForItsStreamOnly) {
  std::mutex mu;
  std::map<std::string, bool> seen;
  TestServer ts(H2cOptions([&](ResponseWriter& w, Request& r) -> Task<Error> {
    const bool gone = co_await testing::WaitForClientGone(r, 1500ms);
    {
      std::lock_guard lk(mu);
      seen[r.url.path] = gone;
    }
    const std::string answer = gone ? "gone" : "here";
    co_return co_await w.Write(answer);
  }));
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  const int32_t stay = c->Request("GET", "/stay");
  const int32_t reset = c->Request("GET", "/reset");
  c->Pump([] { return false; }, 200ms);
  const auto t0 = std::chrono::steady_clock::now();
  nghttp2_submit_rst_stream(c->session(), NGHTTP2_FLAG_NONE, reset, NGHTTP2_CANCEL);
  ASSERT_TRUE(Eventually([&] {
    c->Pump([] { return false; }, 10ms);
    std::lock_guard lk(mu);
    return seen.count("/reset") > 0;
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 4s);
  ASSERT_TRUE(c->Finish(stay));
  EXPECT_EQ(c->stream(stay).body, "here");
  std::lock_guard lk(mu);
  EXPECT_TRUE(seen["/reset"]);
  EXPECT_FALSE(seen["/stay"]);
}

TEST(Http2Test, TheConnectionsEndFiresClientGone) {
  std::atomic<int> gone{0};
  TestServer ts(H2cOptions([&](ResponseWriter& w, Request& r) -> Task<Error> {
    const bool went = co_await testing::WaitForClientGone(r, 3s);
    if (went) ++gone;
    co_return co_await w.Write("done");
  }));
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  c->Request("GET", "/a");
  c->Request("GET", "/b");
  c->Pump([] { return false; }, 200ms);
  const auto t0 = std::chrono::steady_clock::now();
  c.reset();
  EXPECT_TRUE(Eventually([&] { return gone == 2; }, 5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(Http2Test, WritesWaitForTheClientToRead) {
  constexpr size_t kTotal = 4 << 20;
  constexpr size_t kChunk = 16 << 10;
  std::atomic<size_t> written{0};
  std::atomic<bool> finished{false};
  TestServer ts(H2cOptions([&](ResponseWriter& w, Request&) -> Task<Error> {
    std::string chunk(kChunk, 'z');
    for (size_t i = 0; i < kTotal; i += kChunk) {
      if (Error err = co_await w.Write(chunk)) co_return err;
      written += kChunk;
    }
    finished = true;
    co_return Error();
  }));
  auto c = H2Client::Connect(ts.port(), {.window = 16 << 10, .manual_window = true});
  ASSERT_TRUE(c);
  int32_t id = c->Request("GET", "/big");
  // The client reads nothing: the handler gets as far as the window and the
  // stream's buffer, and waits there.
  c->Pump([&] { return c->received() >= (16 << 10); });
  c->Pump([] { return false; }, 300ms);
  EXPECT_EQ(c->received(), size_t{16 << 10});
  EXPECT_LT(written.load(), size_t{512 << 10});
  EXPECT_FALSE(finished);
  // Reading, with wider windows, the client gets it all.
  nghttp2_session_set_local_window_size(c->session(), NGHTTP2_FLAG_NONE, id, 1 << 20);
  nghttp2_session_set_local_window_size(c->session(), NGHTTP2_FLAG_NONE, 0, 1 << 20);
  size_t consumed = 0;
  ASSERT_TRUE(c->Pump(
      [&] {
        if (c->received() > consumed) {
          c->Consume(id, c->received() - consumed);
          consumed = c->received();
        }
        return c->stream(id).closed;
      },
      30s));
  EXPECT_EQ(c->stream(id).close_code, uint32_t{NGHTTP2_NO_ERROR});
  EXPECT_EQ(c->stream(id).body.size(), kTotal);
  EXPECT_TRUE(finished);
}

// A client that opens many streams and keeps every window shut holds the
// connection's budget of response bytes and no more; writers beyond it wait
// their turn, get it once the client reads, and all that the connection held
// is freed when it closes.
TEST(Http2Test, ClosedWindowsHoldABoundedBudget) {
  constexpr size_t kCap = 256 << 10;
  constexpr size_t kStreams = 100;
  constexpr size_t kBody = 256 << 10;
  constexpr size_t kChunk = 4 << 10;
  std::string data;
  for (int i = 0; data.size() < kBody; ++i) data += fmt::format("{:07}\n", i);
  data.resize(kBody);
  const std::string file = TempPath("budget");
  std::ofstream(file, std::ios::binary) << data;
  std::atomic<size_t> accepted{0};  // by the writes that returned
  std::atomic<int> done{0};
  ServerOptions o = H2cOptions([&](ResponseWriter& w, Request& r) -> Task<Error> {
    Error err;
    if (r.url.path == "/file") {
      int fd = ::open(file.c_str(), O_RDONLY);
      err = co_await w.SendFile(fd, 0, kBody);
      ::close(fd);
    } else {
      for (size_t i = 0; i < kBody && !err; i += kChunk) {
        err = co_await w.Write(std::string_view(data).substr(i, kChunk));
        if (!err) accepted += kChunk;
      }
    }
    ++done;
    co_return err;
  });
  o.http2.connection_write_buffer = kCap;
  TestServer ts(std::move(o));
  auto stalled = [&] {
    auto c = H2Client::Connect(ts.port(), {.window = 0, .manual_window = true});
    for (size_t i = 0; i < kStreams; ++i) c->Request("GET", i % 2 ? "/file" : "/write");
    c->Pump([] { return false; }, 500ms);
    return c;
  };
  auto open_windows = [](H2Client& c, const std::vector<int32_t>& ids) {
    nghttp2_session_set_local_window_size(c.session(), NGHTTP2_FLAG_NONE, 0, 1 << 30);
    for (int32_t id : ids) nghttp2_session_set_local_window_size(c.session(), NGHTTP2_FLAG_NONE, id, 1 << 20);
    size_t consumed = 0;
    return c.Pump(
        [&] {
          if (c.received() > consumed) {
            nghttp2_session_consume_connection(c.session(), c.received() - consumed);
            consumed = c.received();
          }
          return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c.stream(id).closed; });
        },
        30s);
  };

  std::vector<int32_t> ids;
  for (size_t i = 0; i < kStreams; ++i) ids.push_back(static_cast<int32_t>(1 + 2 * i));
  // Once round first: what the server allocates once for good is not counted.
  {
    auto c = stalled();
    ASSERT_TRUE(open_windows(*c, ids));
  }
  ASSERT_TRUE(Eventually([&] { return ts.server().ActiveConnections() == 0; }));
  accepted = 0;
  done = 0;
  const int64_t before = HeapInUse();
  {
    auto c = stalled();
    const int64_t held = HeapInUse() - before;
    EXPECT_EQ(c->received(), 0u);
    EXPECT_GT(accepted.load(), 0u);
    EXPECT_LE(accepted.load(), kCap);
    // The budget, and what the streams themselves take; without the budget
    // each stream would hold a buffer of its own (6.4 MB).
    EXPECT_LT(held, static_cast<int64_t>(kCap + kStreams * (16 << 10))) << held;
    EXPECT_EQ(done, 0);
  }
  ASSERT_TRUE(Eventually([&] { return ts.server().ActiveConnections() == 0 && done == int(kStreams); }));
  // What is left is what the workers' recycling lists keep for reuse (their
  // fill varies with how the streams interleaved), not the budget.
  const int64_t kept = HeapInUse() - before;
  EXPECT_LT(kept, 128 << 10) << kept;

  // Writers that waited for the budget get their turn as the client reads.
  done = 0;
  auto c = stalled();
  ASSERT_TRUE(open_windows(*c, ids));
  for (int32_t id : ids) {
    EXPECT_EQ(c->stream(id).close_code, uint32_t{NGHTTP2_NO_ERROR}) << id;
    EXPECT_TRUE(c->stream(id).body == data) << id << " " << c->stream(id).body.size();
  }
  EXPECT_EQ(done, int(kStreams));
}

// SendFile reads the file into the stream as the windows take it.
TEST(Http2Test, SendFile) {
  std::string data;
  for (int i = 0; data.size() < (300 << 10); ++i) data += fmt::format("{:05}\n", i);
  const std::string file = TempPath("sendfile.txt");
  std::ofstream(file, std::ios::binary) << data;
  const int64_t size = static_cast<int64_t>(data.size());
  std::mutex mu;
  std::map<std::string, Error> results;
  TestServer ts(H2cOptions([&](ResponseWriter& w, Request& r) -> Task<Error> {
    const std::string& p = r.url.path;
    int fd = ::open(file.c_str(), O_RDONLY);
    Error err;
    if (p == "/range") {
      w.Header().Set("Content-Length", std::to_string(size - 6));
      err = co_await w.SendFile(fd, 6, size - 6);
    } else if (p == "/small") {
      err = co_await w.SendFile(fd, 0, 100);
    } else if (p == "/short") {
      err = co_await w.SendFile(fd, 0, size + 100);
    } else {
      err = co_await w.SendFile(fd, 0, size);
    }
    ::close(fd);
    std::lock_guard lk(mu);
    results[r.method + " " + p] = err;
    co_return err;
  }));
  struct Case {
    std::string method, path;
    uint32_t close_code;
    std::map<std::string, std::string> fields;
    std::string body;  // for a cut response, what the body starts with
    const ErrorKind* error;
  } cases[] = {
      {"GET", "/whole", NGHTTP2_NO_ERROR, {{"content-type", "text/plain; charset=utf-8"}, {"content-length", ""}},
       data, nullptr},
      {"GET", "/range", NGHTTP2_NO_ERROR, {{"content-length", std::to_string(size - 6)}}, data.substr(6), nullptr},
      {"GET", "/small", NGHTTP2_NO_ERROR, {{"content-length", "100"}}, data.substr(0, 100), nullptr},
      {"HEAD", "/whole", NGHTTP2_NO_ERROR, {{"content-length", std::to_string(size)}}, "", nullptr},
      // The file ends before the promised count: the client sees the body cut.
      {"GET", "/short", NGHTTP2_INTERNAL_ERROR, {}, "", &kUnexpectedEOF},
  };
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    int32_t id = c->Request(tc.method, tc.path);
    ASSERT_TRUE(c->Finish(id)) << tc.method << " " << tc.path;
    const auto& st = c->stream(id);
    EXPECT_EQ(st.close_code, tc.close_code) << tc.method << " " << tc.path;
    for (const auto& [k, v] : tc.fields) EXPECT_EQ(st.Final(k), v) << tc.method << " " << tc.path << " " << k;
    if (tc.close_code == NGHTTP2_NO_ERROR) {
      EXPECT_TRUE(st.body == tc.body) << tc.method << " " << tc.path << ": " << st.body.size() << " bytes";
    } else {
      EXPECT_TRUE(data.starts_with(st.body)) << tc.path;
    }
    std::lock_guard lk(mu);
    Error err = results[tc.method + " " + tc.path];
    if (tc.error) {
      EXPECT_TRUE(err.Is(*tc.error)) << tc.path << ": " << err;
    } else {
      EXPECT_FALSE(err) << tc.path << ": " << err;
    }
  }
}

// A stream whose client takes nothing of its response for the write timeout,
// or the idle timeout without one, is reset, whether its handler still
// writes or left the rest buffered; a client that reads slowly keeps it.
TEST(Http2Test, StreamsStuckOnAClosedWindowEnd) {
  struct Case {
    std::string name;
    std::chrono::milliseconds write_timeout, idle_timeout;
    std::string path;
    bool trickle;  // the client takes a little now and then
    uint32_t close_code;
  } cases[] = {
      {"idle timeout, handler writing", 0ms, 300ms, "/big", false, NGHTTP2_CANCEL},
      {"idle timeout, rest left buffered", 0ms, 300ms, "/small", false, NGHTTP2_CANCEL},
      {"write timeout", 300ms, 0ms, "/big", false, NGHTTP2_CANCEL},
      {"write timeout, rest left buffered", 300ms, 0ms, "/small", false, NGHTTP2_CANCEL},
      {"idle timeout, slow reader", 0ms, 300ms, "/small", true, NGHTTP2_NO_ERROR},
  };
  for (const auto& tc : cases) {
    std::promise<Error> ended;
    ServerOptions o = H2cOptions([&](ResponseWriter& w, Request& r) -> Task<Error> {
      Error err;
      const size_t total = r.url.path == "/big" ? 1 << 20 : 40 << 10;
      std::string chunk(8 << 10, 'x');
      for (size_t i = 0; i < total && !err; i += chunk.size()) err = co_await w.Write(chunk);
      ended.set_value(err);
      co_return err;
    });
    o.write_timeout = tc.write_timeout;
    o.idle_timeout = tc.idle_timeout;
    TestServer ts(std::move(o));
    auto c = H2Client::Connect(ts.port(), {.window = 0, .manual_window = true});
    ASSERT_TRUE(c);
    int32_t id = c->Request("GET", tc.path);
    int32_t window = 0;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c->Pump(
        [&] {
          // 1 KiB every 100 ms: 40 KiB take 4 s, far past the timeout.
          if (tc.trickle && std::chrono::steady_clock::now() - start > window * 100ms) {
            ++window;
            nghttp2_session_set_local_window_size(c->session(), NGHTTP2_FLAG_NONE, id, window << 10);
          }
          return c->stream(id).closed;
        },
        10s))
        << tc.name;
    EXPECT_EQ(c->stream(id).close_code, tc.close_code) << tc.name;
    if (tc.trickle) EXPECT_EQ(c->stream(id).body.size(), size_t{40 << 10}) << tc.name;
    auto result = ended.get_future();
    ASSERT_EQ(result.wait_for(5s), std::future_status::ready) << tc.name;
    Error err = result.get();
    if (tc.path == "/big") {
      EXPECT_TRUE(err.Is(kTimeout)) << tc.name << ": " << err;
    } else {
      EXPECT_FALSE(err) << tc.name << ": " << err;
    }
    EXPECT_FALSE(c->server_closed()) << tc.name;
  }
}

TEST(Http2Test, InterimTrailersAndCutResponses) {
  TestServer ts(H2cOptions([](ResponseWriter& w, Request& r) -> Task<Error> {
    const std::string& p = r.url.path;
    if (p == "/hints") {
      w.Header().Set("Link", "</style.css>; rel=preload");
      w.WriteHeader(kStatusEarlyHints);
      w.Header().Del("Link");
      w.Header().Set("Trailer", "X-Sum");
      w.Header().Set("Connection", "close");  // no place in HTTP/2
      const std::string body(10000, 'a');
      if (Error err = co_await w.Write(body)) co_return err;
      w.Header().Set("X-Sum", "10000");
      co_return Error();
    }
    if (p == "/abort") {
      co_await w.Write("partial");
      co_await w.Flush();
      co_await Sleep(50ms);  // lets the part go out before the reset
      co_return Error::Of(kAbortHandler);
    }
    if (p == "/short") {
      w.Header().Set("Content-Length", "10");
      co_return co_await w.Write("12345");
    }
    if (p == "/error") co_return Errorf("it failed");
    if (p == "/bightml") {
      const std::string page = "<html>" + std::string(10000, ' ');
      co_return co_await w.Write(page);
    }
    if (p == "/nocontent") {
      w.WriteHeader(kStatusNoContent);
      Error err = co_await w.Write("x");
      co_return err.Is(kBodyNotAllowed) ? Error() : Errorf("want kBodyNotAllowed, got {}", err);
    }
    co_return co_await w.Write("<!DOCTYPE html><p>hi");
  }));
  struct Case {
    std::string method, path;
    uint32_t close_code;
    std::vector<std::string> statuses;  // of the header blocks, in order
    std::map<std::string, std::string> final_fields;
    std::string body;
  } cases[] = {
      {"GET",
       "/hints",
       NGHTTP2_NO_ERROR,
       {"103", "200", ""},
       {{"link", ""}, {"connection", ""}},
       std::string(10000, 'a')},
      {"GET", "/abort", NGHTTP2_INTERNAL_ERROR, {"200"}, {}, "partial"},
      {"GET", "/short", NGHTTP2_INTERNAL_ERROR, {"200"}, {{"content-length", "10"}}, "12345"},
      {"GET", "/error", NGHTTP2_NO_ERROR, {"500"}, {}, ""},
      {"GET", "/nocontent", NGHTTP2_NO_ERROR, {"204"}, {{"content-length", ""}}, ""},
      {"GET",
       "/sniffed",
       NGHTTP2_NO_ERROR,
       {"200"},
       {{"content-type", "text/html; charset=utf-8"}, {"content-length", "20"}},
       "<!DOCTYPE html><p>hi"},
      {"HEAD", "/sniffed", NGHTTP2_NO_ERROR, {"200"}, {{"content-length", "20"}}, ""},
      {"GET",
       "/bightml",
       NGHTTP2_NO_ERROR,
       {"200"},
       {{"content-type", "text/html; charset=utf-8"}, {"content-length", ""}},
       "<html>" + std::string(10000, ' ')},
  };
  // One connection for all: cut streams leave it usable.
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  for (const auto& tc : cases) {
    int32_t id = c->Request(tc.method, tc.path);
    ASSERT_TRUE(c->Finish(id)) << tc.path;
    const auto& s = c->stream(id);
    EXPECT_EQ(s.close_code, tc.close_code) << tc.method << " " << tc.path;
    ASSERT_EQ(s.blocks.size(), tc.statuses.size()) << tc.method << " " << tc.path;
    for (size_t i = 0; i < s.blocks.size(); ++i) {
      auto it = s.blocks[i].find(":status");
      EXPECT_EQ(it == s.blocks[i].end() ? "" : it->second, tc.statuses[i]) << tc.path << " block " << i;
    }
    for (const auto& [k, v] : tc.final_fields) EXPECT_EQ(s.Final(k), v) << tc.path << " " << k;
    EXPECT_EQ(s.body, tc.body) << tc.method << " " << tc.path;
  }
  int32_t id = c->Request("GET", "/hints");
  ASSERT_TRUE(c->Finish(id));
  const auto& s = c->stream(id);
  ASSERT_EQ(s.blocks.size(), 3u);
  EXPECT_EQ(s.blocks[0].at("link"), "</style.css>; rel=preload");
  EXPECT_EQ(s.blocks[2].at("x-sum"), "10000");
  EXPECT_FALSE(c->server_closed());
  EXPECT_TRUE(c->goaways().empty());
}

TEST(Http2Test, ShutdownSendsGoawayAndLetsOpenStreamsFinish) {
  std::atomic<bool> started{false};
  TestServer ts(H2cOptions([&](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/slow") {
      started = true;
      co_await Sleep(500ms);
      co_return co_await w.Write("slow done");
    }
    co_return co_await w.Write("fast");
  }));
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  int32_t fast = c->Request("GET", "/fast");
  ASSERT_TRUE(c->Finish(fast));
  int32_t slow = c->Request("GET", "/slow");
  ASSERT_TRUE(c->Pump([&] { return started.load(); }));
  auto shutdown =
      std::async(std::launch::async, [&] { return ts.server().Shutdown(std::chrono::steady_clock::now() + 10s); });
  ASSERT_TRUE(c->Pump([&] { return !c->goaways().empty(); }));
  EXPECT_EQ(c->goaways()[0].last_stream_id, slow);
  EXPECT_EQ(c->goaways()[0].error_code, uint32_t{NGHTTP2_NO_ERROR});
  EXPECT_FALSE(c->stream(slow).closed);
  ASSERT_TRUE(c->Finish(slow));
  EXPECT_EQ(c->stream(slow).close_code, uint32_t{NGHTTP2_NO_ERROR});
  EXPECT_EQ(c->stream(slow).body, "slow done");
  EXPECT_TRUE(c->UntilClosed());
  c.reset();
  Error err = shutdown.get();
  EXPECT_FALSE(err) << err;
}

TEST(Http2Test, ShutdownDeadlineCutsStreamsThatWaitToWrite) {
  std::atomic<bool> started{false};
  std::promise<Error> ended;
  TestServer ts(H2cOptions([&](ResponseWriter& w, Request&) -> Task<Error> {
    started = true;
    std::string chunk(16 << 10, 'z');
    Error err;
    while (!(err = co_await w.Write(chunk))) {
    }
    ended.set_value(err);
    co_return err;
  }));
  auto c = H2Client::Connect(ts.port(), {.window = 1 << 10, .manual_window = true});
  ASSERT_TRUE(c);
  c->Request("GET", "/");
  ASSERT_TRUE(c->Pump([&] { return started.load(); }));
  auto shutdown =
      std::async(std::launch::async, [&] { return ts.server().Shutdown(std::chrono::steady_clock::now() + 300ms); });
  c->UntilClosed();
  EXPECT_TRUE(c->server_closed());
  Error err = shutdown.get();
  EXPECT_TRUE(err.Is(kShutdownTimeout)) << err;
  auto result = ended.get_future();
  ASSERT_EQ(result.wait_for(5s), std::future_status::ready);
  EXPECT_TRUE(result.get().Is(kConnClosed));
}

TEST(Http2Test, IdleConnectionsGoAway) {
  ServerOptions o = H2cOptions([](ResponseWriter& w, Request&) -> Task<Error> { co_return co_await w.Write("ok"); });
  o.idle_timeout = 200ms;
  TestServer ts(std::move(o));
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  int32_t id = c->Request("GET", "/");
  ASSERT_TRUE(c->Finish(id));
  EXPECT_EQ(c->stream(id).body, "ok");
  EXPECT_TRUE(c->UntilClosed());
  ASSERT_EQ(c->goaways().size(), 1u);
  EXPECT_EQ(c->goaways()[0].last_stream_id, id);
  EXPECT_EQ(c->goaways()[0].error_code, uint32_t{NGHTTP2_NO_ERROR});
}

// A connection keeps the streams it served for the next ones, and gives
// them back once it has been without streams for a while; it serves on.
TEST(Http2Test, QuietConnectionsGiveBackTheStreamsTheyKept) {
  TestServer ts(H2cOptions([](ResponseWriter& w, Request&) -> Task<Error> { co_return co_await w.Write("ok"); }));
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  std::vector<int32_t> ids;
  for (int i = 0; i < 64; ++i) ids.push_back(c->Request("GET", "/"));
  ASSERT_TRUE(c->Pump([&] {
    return std::all_of(ids.begin(), ids.end(), [&](int32_t id) { return c->stream(id).closed; });
  }));
  const int64_t kept = HeapInUse();
  // Each kept stream is well over 1 KiB.
  EXPECT_TRUE(Eventually([&] { return HeapInUse() < kept - (16 << 10); }, 3s)) << kept - HeapInUse();
  int32_t id = c->Request("GET", "/");
  ASSERT_TRUE(c->Finish(id));
  EXPECT_EQ(c->stream(id).body, "ok");
}

TEST(Http2Test, FloodsEndTheConnection) {
  std::atomic<int> handled{0};
  std::mutex mu;
  std::vector<std::string> log;
  ServerOptions o = H2cOptions([&](ResponseWriter& w, Request&) -> Task<Error> {
    ++handled;
    co_await Sleep(50ms);  // a handler that is still busy when the reset comes
    co_return co_await w.Write("ok");
  });
  o.http2.max_resets = 100;
  o.http2.max_control_frames = 100;
  o.error_log = [&](std::string_view line) {
    std::lock_guard lk(mu);
    log.emplace_back(line);
  };
  TestServer ts(std::move(o));
  struct Case {
    std::string name;
    int count;
    std::function<void(H2Client&)> one;
    bool calm;
  } cases[] = {
      {"rapid reset", 2000,
       [](H2Client& c) {
         int32_t id = c.Request("GET", "/");
         c.Pump([] { return true; });  // the HEADERS go out first
         nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
       },
       true},
      {"ping flood", 2000, [](H2Client& c) { nghttp2_submit_ping(c.session(), NGHTTP2_FLAG_NONE, nullptr); }, true},
      {"settings flood", 2000, [](H2Client& c) { nghttp2_submit_settings(c.session(), NGHTTP2_FLAG_NONE, nullptr, 0); },
       true},
      // Within the limits, the same is fine.
      {"some resets", 50,
       [](H2Client& c) {
         int32_t id = c.Request("GET", "/");
         c.Pump([] { return true; });
         nghttp2_submit_rst_stream(c.session(), NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
       },
       false},
      {"some pings", 50, [](H2Client& c) { nghttp2_submit_ping(c.session(), NGHTTP2_FLAG_NONE, nullptr); }, false},
  };
  for (const auto& tc : cases) {
    handled = 0;
    auto c = H2Client::Connect(ts.port(), {});
    ASSERT_TRUE(c);
    for (int i = 0; i < tc.count && !c->server_closed(); ++i) tc.one(*c);
    if (tc.calm) {
      EXPECT_TRUE(c->UntilClosed()) << tc.name;
      ASSERT_FALSE(c->goaways().empty()) << tc.name;
      EXPECT_EQ(c->goaways().back().error_code, uint32_t{NGHTTP2_ENHANCE_YOUR_CALM}) << tc.name;
      // Handlers for reset streams never ran past the concurrency bound.
      EXPECT_LE(handled.load(), 250) << tc.name;
    } else {
      int32_t id = c->Request("GET", "/after");
      ASSERT_TRUE(c->Finish(id)) << tc.name;
      EXPECT_EQ(c->stream(id).body, "ok") << tc.name;
      EXPECT_TRUE(c->goaways().empty()) << tc.name;
    }
  }
  std::lock_guard lk(mu);
  EXPECT_THAT(::testing::PrintToString(log), HasSubstr("too many streams reset"));
  EXPECT_THAT(::testing::PrintToString(log), HasSubstr("too many control frames"));
}

}  // namespace
}  // namespace orvak::http

namespace orvak::http {
namespace {

// Pushes what the page names; every push's outcome goes back in a field.
Task<Error> Pusher(ResponseWriter& w, Request& r) {
  if (r.url.path == "/page") {
    PushOptions opts;
    opts.method = "HEAD";
    opts.header.Set("X-Pushed", "yes");
    opts.header.Set("Connection", "close");
    Error a = w.Push("/a", opts);
    Error rel = w.Push("relative", PushOptions{});
    w.Header().Set("X-Push-A", a ? a.message() : "ok");
    w.Header().Set("X-Push-Rel", rel ? rel.message() : "ok");
    co_return co_await w.Write("page");
  }
  // A pushed request cannot push in turn.
  Error again = w.Push("/b", PushOptions{});
  w.Header().Set("X-Again", again ? again.message() : "ok");
  w.Header().Set("X-Method", r.method);
  w.Header().Set("X-Seen", std::string(r.header.Get("X-Pushed")) + "," + r.host + "," +
                               std::string(r.header.Get("Connection")));
  co_return co_await w.Write("pushed body");
}

TEST(Http2Test, ServerPush) {
  TestServer ts(H2cOptions(Pusher));
  auto c = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(c);
  const int32_t id = c->Request("GET", "/page");
  ASSERT_TRUE(c->Finish(id));
  ASSERT_TRUE(c->Finish(2));
  EXPECT_EQ(c->stream(id).Final("x-push-a"), "ok");
  EXPECT_EQ(c->stream(id).Final("x-push-rel"), "http2: push: target relative is not a path");
  EXPECT_EQ(c->stream(id).body, "page");
  const H2Client::Response& pushed = c->stream(2);
  EXPECT_EQ(pushed.Final(":status"), "200");
  EXPECT_EQ(pushed.Final("x-method"), "HEAD");
  EXPECT_EQ(pushed.Final("x-seen"), "yes,test.example,");
  EXPECT_EQ(pushed.Final("x-again"), "http2: push: a pushed stream cannot push");
  EXPECT_EQ(pushed.body, "");  // HEAD

  // A client that turned push off gets no promise, and its page.
  auto off = H2Client::Connect(ts.port(), {});
  ASSERT_TRUE(off);
  nghttp2_settings_entry iv[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
  // Sent ahead of the request, so the server has it when the handler runs.
  nghttp2_submit_settings(off->session(), NGHTTP2_FLAG_NONE, iv, 1);
  const int32_t id2 = off->Request("GET", "/page");
  ASSERT_TRUE(off->Finish(id2));
  EXPECT_EQ(off->stream(id2).Final("x-push-a"), "http2: push: disabled by the client");
  EXPECT_EQ(off->stream(id2).body, "page");
}

}  // namespace
}  // namespace orvak::http
