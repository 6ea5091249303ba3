#include "platform/http/server.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <condition_variable>
#include <set>
#include <thread>
#include <vector>

#include <boost/asio/post.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/http/harness_test.h"
#include "platform/http/server_internal.h"
#include "platform/http/status.h"

namespace orvak::http {
namespace {

using namespace std::chrono_literals;

// A worker's tracked connections: a list through the connections, where
// adding one twice or removing one not there changes nothing, and removing
// any one, first, middle or last, leaves the others.
TEST(TrackedConns, AddsRemovesAndListsEachConnectionOnce) {
  struct Conn final : internal::TrackedConn {
    void CloseIfIdle() override {}
    void ForceClose() override {}
  };
  auto sorted = [](std::vector<internal::TrackedConn*> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  for (size_t gone = 0; gone < 3; ++gone) {
    SCOPED_TRACE(gone);
    Conn c[3];
    Conn stranger;
    internal::TrackedConns set, other;
    for (Conn& x : c) set.insert(&x);
    set.insert(&c[1]);
    other.erase(&c[0]);  // tracked elsewhere: not other's to remove
    set.erase(&stranger);
    EXPECT_EQ(set.size(), 3u);
    EXPECT_EQ(sorted(set.Snapshot()), sorted({&c[0], &c[1], &c[2]}));
    set.erase(&c[gone]);
    set.erase(&c[gone]);
    EXPECT_EQ(set.size(), 2u);
    std::vector<internal::TrackedConn*> left;
    for (size_t i = 0; i < 3; ++i) {
      if (i != gone) left.push_back(&c[i]);
    }
    EXPECT_EQ(sorted(set.Snapshot()), sorted(left));
    // Once removed, a connection may be tracked again, here or elsewhere.
    other.insert(&c[gone]);
    EXPECT_EQ(other.Snapshot(), std::vector<internal::TrackedConn*>{&c[gone]});
    for (auto* x : left) set.erase(x);
    EXPECT_EQ(set.size(), 0u);
    EXPECT_TRUE(set.Snapshot().empty());
  }
}
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Curl;
using testing::RawConn;
using testing::Sleep;
using testing::TestServer;

std::shared_ptr<Handler> Func(HandlerFunc::Func f) { return std::make_shared<HandlerFunc>(std::move(f)); }

ServerOptions WithHandler(HandlerFunc::Func f) {
  ServerOptions o;
  o.handler = Func(std::move(f));
  return o;
}

// Echoes method, target and body; the body goes back in pieces large enough
// to need chunked framing.
Task<Error> Echo(ResponseWriter& w, Request& r) {
  auto body = co_await ReadAll(*r.body);
  if (!body) co_return body.error();
  w.Header().Set("X-Method", r.method);
  w.Header().Set("X-Target", r.request_uri);
  w.Header().Set("X-Remote", r.remote_addr);
  w.Header().Set("X-Request-Length", std::to_string(r.content_length));
  if (!r.trailer.Empty()) w.Header().Set("X-Request-Trailer", std::string(r.trailer.Get("X-Checksum")));
  for (size_t i = 0; i < body->size(); i += 5000) {
    if (Error err = co_await w.Write(std::string_view(*body).substr(i, 5000))) co_return err;
  }
  co_return Error();
}

// One scratch directory per test process, removed when the process exits.
std::string TempPath(std::string_view name) {
  struct ScratchDir {
    std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("orvak_http_test_" + std::to_string(::getpid()));
    ScratchDir() { std::filesystem::create_directories(path); }
    ~ScratchDir() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  };
  static ScratchDir dir;
  return (dir.path / name).string();
}

TEST(ServerTest, KeepAliveReusesOneConnection) {
  std::mutex mu;
  std::vector<std::string> remotes;
  TestServer ts(WithHandler([&](ResponseWriter& w, Request& r) -> Task<Error> {
    {
      std::lock_guard lk(mu);
      remotes.push_back(r.remote_addr);
    }
    co_return co_await w.Write("path=" + r.url.path + "\n");
  }));
  auto out = Curl("-sv " + ts.Url("/a") + " " + ts.Url("/b"));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("path=/a\n"));
  EXPECT_THAT(out.output, HasSubstr("path=/b\n"));
  EXPECT_THAT(out.output, HasSubstr("Re-using existing connection"));
  EXPECT_THAT(out.output, HasSubstr("Content-Length: 8"));
  ASSERT_EQ(remotes.size(), 2u);
  EXPECT_EQ(remotes[0], remotes[1]);  // same client port: one connection
}

TEST(ServerTest, ChunkedRequestAndResponse) {
  TestServer ts(WithHandler(Echo));
  std::string data;
  for (int i = 0; i < 3000; ++i) data += fmt::format("line {}\n", i);
  std::string file = TempPath("chunked_body");
  std::ofstream(file) << data;
  auto out = Curl("-sv -H 'Transfer-Encoding: chunked' --data-binary @" + file + " " + ts.Url("/echo") +
                  " -o " + file + ".out");
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("< Transfer-Encoding: chunked"));
  EXPECT_THAT(out.output, HasSubstr("< X-Request-Length: -1"));
  std::ifstream in(file + ".out");
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got.size(), data.size());
  EXPECT_TRUE(got == data);
}

// Reads smaller than what has arrived of the body take it piece by piece,
// whatever the framing.
TEST(ServerTest, SmallReadsOfABodyThatHasArrived) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    std::string body;
    char buf[7];
    for (;;) {
      auto n = co_await r.body->Read(std::span<char>(buf, sizeof buf));
      if (!n) {
        if (!n.error().Is(kEOF)) co_return n.error();
        break;
      }
      body.append(buf, *n);
    }
    co_return co_await w.Write("[" + body + "]");
  }));
  const std::string data = "a body of more than seven bytes, all in one packet";
  const std::string requests[] = {
      fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}", data.size(), data),
      fmt::format("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
                  "{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n",
                  20, data.substr(0, 20), data.size() - 20, data.substr(20)),
  };
  for (const std::string& req : requests) {
    auto c = RawConn::Tcp(ts.port());
    ASSERT_TRUE(c);
    c->Send(req);
    EXPECT_THAT(c->ReadUntilClose(5s), HasSubstr("[" + data + "]")) << req;
  }
}

TEST(ServerTest, TrailersBothWays) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    auto body = co_await ReadAll(*r.body);
    w.Header().Set("Trailer", "X-Sum");
    w.Header().Set("X-Got-Trailer", "no");  // after the head: must not appear
    co_await w.Write(*body);
    w.Header().Set("X-Sum", fmt::format("{}/{}", body->size(), r.trailer.Get("X-Checksum")));
    co_return Error();
  }));
  auto c = RawConn::Tcp(ts.port());
  ASSERT_TRUE(c);
  c->Send(
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTrailer: X-Checksum\r\n\r\n"
      "5\r\nhello\r\n6\r\n world\r\n0\r\nX-Checksum: abc\r\n\r\n");
  std::string resp = c->ReadUntil("X-Sum: 11/abc\r\n\r\n");
  EXPECT_THAT(resp, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\nb\r\nhello world\r\n0\r\nX-Sum: 11/abc\r\n\r\n"));
}

TEST(ServerTest, HeadAndPipelinedRequestsInOrder) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/post") {
      auto body = co_await ReadAll(*r.body);
      co_return co_await w.Write("posted:" + *body);
    }
    co_return co_await w.Write("resp:" + r.url.path);
  }));
  auto c = RawConn::Tcp(ts.port());
  ASSERT_TRUE(c);
  // All in one write: the HEAD response must carry no body, or every later
  // response would be misread.
  c->Send(
      "HEAD /1 HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /post HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
      "GET /3 HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string all = c->ReadUntilClose(30s, &closed);
  EXPECT_TRUE(closed);
  size_t p1 = all.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(p1, std::string::npos);
  size_t head_end = all.find("\r\n\r\n", p1);
  std::string head1 = all.substr(p1, head_end - p1);
  EXPECT_THAT(head1, HasSubstr("Content-Length: 7"));  // what GET would send
  // The next response starts right after the HEAD response's header.
  EXPECT_EQ(all.substr(head_end + 4, 17), "HTTP/1.1 200 OK\r\n");
  size_t r2 = all.find("resp:/2");
  size_t rp = all.find("posted:abc");
  size_t r3 = all.find("resp:/3");
  ASSERT_NE(r2, std::string::npos) << all;
  ASSERT_NE(rp, std::string::npos) << all;
  ASSERT_NE(r3, std::string::npos) << all;
  EXPECT_LT(r2, rp);
  EXPECT_LT(rp, r3);
  EXPECT_THAT(all, Not(HasSubstr("resp:/1")));
  EXPECT_THAT(all.substr(rp), HasSubstr("Connection: close\r\n"));
}

// The engine serves the requests of one connection with one Request: what a
// request brought, or a handler changed, must not show in the next one.
TEST(ServerTest, RequestStateDoesNotLeakAcrossKeepAlive) {
  std::mutex mu;
  std::vector<std::string> seen;
  ServerOptions o = WithHandler([&](ResponseWriter& w, Request& r) -> Task<Error> {
    auto body = co_await ReadAll(*r.body);
    if (!body) co_return body.error();
    std::string names;
    for (const auto& f : r.header) names += f.name + ",";
    std::string te;
    for (const auto& t : r.transfer_encoding) te += t + ",";
    std::string state = fmt::format(
        "{} {} {} host={} url=[{}|{}|{}|{}|{}|{}] header={} trailer={} te={} length={} close={} body={} ctx={}{}",
        r.method, r.request_uri, r.proto, r.host, r.url.scheme, r.url.host, r.url.path, r.url.raw_query,
        r.url.fragment, r.url.user ? "user" : "", names, r.trailer.Get("X-Sum"), te, r.content_length, r.close,
        *body, r.ctx.Has("conn") ? "conn" : "", r.ctx.Has("mine") ? "+mine" : "");
    {
      std::lock_guard lk(mu);
      seen.push_back(state);
    }
    // What a handler may leave behind.
    r.ctx.Set("mine", 1);
    r.header.Add("X-Left", "1");
    r.trailer.Add("X-Sum", "left");
    r.transfer_encoding.push_back("left");
    r.url.fragment = "left";
    r.url.user = Userinfo{"left", "", false};
    r.url.raw_query = "left";
    r.host = "left";
    r.proto = "HTTP/9.9";
    r.content_length = 99;
    r.body = StringBody("left");
    co_return co_await w.Write("ok");
  });
  o.conn_context = [](RequestContext ctx, const ConnInfo&) { return ctx.With("conn", 1); };
  TestServer ts(std::move(o));
  struct Case {
    std::string request;
    std::string seen;
  };
  const std::vector<Case> cases = {
      {"POST /a?q=1 HTTP/1.1\r\nHost: one\r\nX-First: 1\r\nTransfer-Encoding: chunked\r\n\r\n"
       "3\r\nabc\r\n0\r\nX-Sum: 3\r\n\r\n",
       "POST /a?q=1 HTTP/1.1 host=one url=[||/a|q=1||] header=X-First, trailer=3 te=chunked, length=-1 close=false "
       "body=abc ctx=conn"},
      {"GET http://abs.example/b HTTP/1.1\r\nHost: two\r\n\r\n",
       "GET http://abs.example/b HTTP/1.1 host=abs.example url=[http|abs.example|/b|||] header= trailer= te= "
       "length=0 close=false body= ctx=conn"},
      {"GET /c HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET /c HTTP/1.0 host= url=[||/c|||] header=Connection, trailer= te= length=0 close=false body= ctx=conn"},
      {"PUT /d HTTP/1.1\r\nHost: four\r\nContent-Length: 2\r\nConnection: close\r\n\r\nhi",
       "PUT /d HTTP/1.1 host=four url=[||/d|||] header=Content-Length,Connection, trailer= te= length=2 close=true "
       "body=hi ctx=conn"},
  };
  auto c = RawConn::Tcp(ts.port());
  ASSERT_TRUE(c);
  std::string all;
  for (const auto& tc : cases) all += tc.request;
  c->Send(all);
  bool closed = false;
  std::string got = c->ReadUntilClose(30s, &closed);
  EXPECT_TRUE(closed) << got;
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), cases.size()) << got;
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(seen[i], cases[i].seen) << "request " << i;
}

// Connections on one worker serve their requests with Requests the worker
// keeps while they are idle: each request still sees its own connection's
// context and addresses, and nothing of a request another connection made.
TEST(ServerTest, ConnectionsSharingAWorkerShareNoRequestState) {
  ServerOptions o = WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    const std::string* conn = r.ctx.Get<std::string>("conn");
    std::string names;
    for (const auto& f : r.header) names += f.name + ",";
    const std::string state = fmt::format("conn={} remote={} host={} query={} header={} mine={}", conn ? *conn : "-",
                                          conn && r.remote_addr == *conn ? "own" : r.remote_addr, r.host,
                                          r.url.raw_query, names, r.ctx.Has("mine"));
    r.ctx.Set("mine", 1);
    r.header.Add("X-Left", "1");
    r.host = "left";
    co_return co_await w.Write("[" + state + "]");
  });
  o.io = std::make_shared<async::IoPool>(1);
  o.conn_context = [](RequestContext ctx, const ConnInfo& info) { return ctx.With("conn", info.remote_addr); };
  TestServer ts(std::move(o));
  auto a = RawConn::Tcp(ts.port());
  auto b = RawConn::Tcp(ts.port());
  ASSERT_TRUE(a && b);
  struct Turn {
    RawConn* c;
    std::string request, want;
  };
  const std::vector<Turn> turns = {
      {a.get(), "GET /?qa HTTP/1.1\r\nHost: ha\r\nX-A: 1\r\n\r\n",
       "[conn=- remote=own host=ha query=qa header=X-A, mine=false]"},
      {b.get(), "GET / HTTP/1.1\r\nHost: hb\r\n\r\n", "[conn=- remote=own host=hb query= header= mine=false]"},
      {a.get(), "GET / HTTP/1.1\r\nHost: ha2\r\n\r\n", "[conn=- remote=own host=ha2 query= header= mine=false]"},
      {b.get(), "GET /?qb HTTP/1.1\r\nHost: hb2\r\nX-B: 1\r\n\r\n",
       "[conn=- remote=own host=hb2 query=qb header=X-B, mine=false]"},
  };
  for (const Turn& t : turns) {
    t.c->Send(t.request);
    std::string got = t.c->ReadUntil("]");
    // The connection's own address stands in for "conn=" once it matched.
    const size_t at = got.find("[conn=");
    ASSERT_NE(at, std::string::npos) << got;
    std::string body = got.substr(at);
    const size_t sp = body.find(' ');
    EXPECT_NE(body.substr(6, sp - 6), "-") << body;
    body = "[conn=-" + body.substr(sp);
    EXPECT_EQ(body, t.want);
  }
}

// A connection that closes after its response hands its Request and
// response buffers to the next connection on its worker: that one sees
// nothing of the request or response before it.
TEST(ServerTest, AClosedConnectionLeavesNothingToTheNext) {
  ServerOptions o = WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    const std::string* conn = r.ctx.Get<std::string>("conn");
    std::string names;
    for (const auto& f : r.header) names += f.name + ",";
    const std::string state = fmt::format("own={} host={} query={} header={} close={} mine={}",
                                          conn && r.remote_addr == *conn, r.host, r.url.raw_query, names, r.close,
                                          r.ctx.Has("mine"));
    r.ctx.Set("mine", 1);
    r.header.Add("X-Left", "1");
    r.host = "left";
    if (r.url.raw_query == "first") w.Header().Set("X-Left-Response", "1");
    co_return co_await w.Write("[" + state + "]");
  });
  o.io = std::make_shared<async::IoPool>(1);
  o.conn_context = [](RequestContext ctx, const ConnInfo& info) { return ctx.With("conn", info.remote_addr); };
  TestServer ts(std::move(o));
  struct Case {
    std::string request, want;
  };
  const std::vector<Case> cases = {
      {"GET /?first HTTP/1.1\r\nHost: one\r\nX-A: 1\r\nConnection: close\r\n\r\n",
       "[own=true host=one query=first header=X-A,Connection, close=true mine=false]"},
      {"GET / HTTP/1.1\r\nHost: two\r\nConnection: close\r\n\r\n",
       "[own=true host=two query= header=Connection, close=true mine=false]"},
      {"GET /?third HTTP/1.0\r\n\r\n", "[own=true host= query=third header= close=true mine=false]"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    auto c = RawConn::Tcp(ts.port());
    ASSERT_TRUE(c);
    c->Send(cases[i].request);
    bool closed = false;
    const std::string got = c->ReadUntilClose(30s, &closed);
    EXPECT_TRUE(closed) << got;
    const size_t at = got.find('[');
    ASSERT_NE(at, std::string::npos) << got;
    EXPECT_EQ(got.substr(at), cases[i].want);
    EXPECT_EQ(got.find("X-Left-Response") != std::string::npos, i == 0) << got;
  }
}

// Connections already waiting in the backlog when serving starts are taken
// together and still spread over the workers: while one worker is held by
// the handlers of what it took, the other takes the rest.
TEST(ServerTest, BacklogTakenAtOnceAcrossWorkers) {
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error();
  constexpr int kConns = 8;
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < kConns; ++i) {
    conns.push_back(RawConn::Tcp((*l)->Port()));
    ASSERT_TRUE(conns.back());
    conns.back()->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  }
  std::mutex mu;
  std::set<std::thread::id> threads;
  TestServer ts(WithHandler([&](ResponseWriter& w, Request&) -> Task<Error> {
                  {
                    std::lock_guard lk(mu);
                    threads.insert(std::this_thread::get_id());
                  }
                  std::this_thread::sleep_for(50ms);
                  co_await w.Write("ok");
                  co_return Error();
                }),
                *l);
  for (auto& c : conns) EXPECT_THAT(c->ReadUntilClose(5s), HasSubstr("\r\n\r\nok"));
  std::lock_guard lk(mu);
  EXPECT_EQ(threads.size(), 2u);
}

// Every worker accepts, and only a worker free to run takes a connection:
// one held by a long handler does not leave new connections waiting behind it.
TEST(ServerTest, AWorkerHeldByAHandlerTakesNoNewConnections) {
  std::atomic<bool> holding{false};
  TestServer ts(WithHandler([&](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/hold") {
      holding = true;
      std::this_thread::sleep_for(6s);  // the worker's thread itself
    }
    co_return co_await w.Write("ok");
  }));
  auto held = RawConn::Tcp(ts.port());
  held->Send("GET /hold HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  while (!holding) std::this_thread::sleep_for(1ms);
  for (int i = 0; i < 6; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto c = RawConn::Tcp(ts.port());
    ASSERT_TRUE(c);
    c->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(c->ReadUntilClose(3s), HasSubstr("\r\n\r\nok")) << "connection " << i;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s) << "connection " << i << " waited for the held worker";
  }
  EXPECT_THAT(held->ReadUntilClose(10s), HasSubstr("\r\n\r\nok"));
}

// A listener shared by an old and a new server (a configuration reload):

// A response after which the connection closes goes out, and the connection
// closes, as the response ends, whatever the worker runs next: here work that
// waits for the client to have seen the close. (Had the bytes waited for the
// worker's next turn, the client, having read the response, would close
// first, and the closed connection's TIME_WAIT would be the client's.)
TEST(ServerTest, AClosingResponseEndsItsConnectionBeforeTheWorkerMovesOn) {
  std::atomic<bool> seen_closed{false};
  std::atomic<bool> waited_in_vain{false};
  TestServer ts(WithHandler([&](ResponseWriter& w, Request&) -> Task<Error> {
    auto ex = co_await boost::asio::this_coro::executor;
    // Queued on this worker before the response is written.
    boost::asio::post(ex, [&] {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (!seen_closed && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
      if (!seen_closed) waited_in_vain = true;
    });
    co_return co_await w.Write("ok");
  }));
  // Both ask for the connection to close after the response.
  for (const char* request : {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n"}) {
    SCOPED_TRACE(request);
    seen_closed = false;
    auto c = RawConn::Tcp(ts.port());
    ASSERT_TRUE(c);
    c->Send(request);
    bool closed = false;
    EXPECT_THAT(c->ReadUntilClose(5s, &closed), HasSubstr("\r\n\r\nok"));
    EXPECT_TRUE(closed);
    seen_closed = true;
  }
  EXPECT_FALSE(waited_in_vain);
}
// while the old one shuts down and the new one takes over, every new
// connection is answered by one of them, none refused or reset.
TEST(ServerTest, ReloadOnASharedListenerLosesNoConnection) {
  auto l = Listener::Listen("tcp", "127.0.0.1:0");
  ASSERT_TRUE(l) << l.error();
  auto answering = [](std::string body) {
    return WithHandler([body](ResponseWriter& w, Request&) -> Task<Error> { co_return co_await w.Write(body); });
  };
  auto io = std::make_shared<async::IoPool>(3);
  ServerOptions old_opts = answering("old");
  old_opts.io = io;
  auto old_server = std::make_unique<Server>(old_opts);
  ASSERT_FALSE(old_server->Serve(*l));

  std::atomic<bool> stop{false};
  std::atomic<int> answered_old{0}, answered_new{0};
  std::vector<std::string> failures;
  std::mutex mu;
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&] {
      while (!stop) {
        auto c = RawConn::Tcp((*l)->Port());
        std::string got;
        if (c) {
          c->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
          got = c->ReadUntilClose(5s);
        }
        if (got.ends_with("\r\n\r\nold")) {
          ++answered_old;
        } else if (got.ends_with("\r\n\r\nnew")) {
          ++answered_new;
        } else {
          std::lock_guard lk(mu);
          failures.push_back(c ? got : "connect failed");
        }
      }
    });
  }
  while (answered_old < 50) std::this_thread::sleep_for(1ms);
  ServerOptions new_opts = answering("new");
  new_opts.io = io;
  Server new_server(new_opts);
  ASSERT_FALSE(new_server.Serve(*l));
  EXPECT_FALSE(old_server->Shutdown(std::chrono::steady_clock::now() + 5s));
  old_server.reset();
  const int new_before = answered_new;
  while (answered_new < new_before + 50) std::this_thread::sleep_for(1ms);
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_THAT(failures, ::testing::IsEmpty());
  EXPECT_GT(answered_old, 0);
  new_server.Close();
  io->Stop();
}

// A read that comes back short leaves the socket drained, and the next read
// waits for the client: whatever it sends later, in pieces, pipelined or
// after a pause, is still read and answered in order.
TEST(ServerTest, RequestsAfterShortReads) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    co_return co_await w.Write("[" + r.url.path + "]");
  }));
  auto req = [](std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  struct Step {
    std::vector<std::string> sends;  // a pause after each
    std::string want;                // the bodies, in order
  };
  const std::vector<Step> steps = {
      {{"GET /a HTTP/1.1\r\nHo", "st: x\r\n\r\n"}, "[/a]"},
      {{req("/b") + req("/c")}, "[/b][/c]"},
      {{req("/d") + "GET /e HT", "TP/1.1\r\nHost: x\r\n\r\n"}, "[/d][/e]"},
      {{"G", "ET /f HTTP/1.1\r\n", "Host: x\r\n", "\r\n"}, "[/f]"},
      // More than a read takes at once: the read that fills the buffer is
      // not the last, the rest is already there.
      {{"GET /h HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(20000, 'b') + "\r\n\r\n" + req("/i")}, "[/h][/i]"},
      {{req("/g")}, "[/g]"},
      // Heads cut where the wait between the pieces keeps only the bytes so
      // far: past one read block, and exactly one block.
      {{"GET /j HTTP/1.1\r\nX-Big: " + std::string(6000, 'c'), "\r\n", "Host: x\r\n\r\n"}, "[/j]"},
      {{"GET /k HTTP/1.1\r\nX-Big: " + std::string(4096 - 26, 'k'), "\r\nHost: x\r\n\r\n" + req("/l")}, "[/k][/l]"},
  };
  auto c = RawConn::Tcp(ts.port());
  ASSERT_TRUE(c);
  for (const Step& step : steps) {
    for (const std::string& piece : step.sends) {
      c->Send(piece);
      std::this_thread::sleep_for(30ms);
    }
    std::string got;
    size_t at = 0;
    std::string bodies;
    got = c->ReadUntil(step.want.substr(step.want.rfind('[')), 3s);
    while ((at = got.find("\r\n\r\n", at)) != std::string::npos) {
      at += 4;
      bodies += got.substr(at, got.find(']', at) + 1 - at);
    }
    EXPECT_EQ(bodies, step.want) << got;
  }
}

// A worker with many connections parks the idle ones without a coroutine:
// they are served, cut heads and pipelined requests included, time out and
// shut down as the others do.
TEST(ServerTest, ManyIdleConnectionsOnAWorker) {
  ServerOptions o = WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    co_return co_await w.Write("[" + r.url.path + "]");
  });
  o.io = std::make_shared<async::IoPool>(1);  // all on one worker
  o.idle_timeout = 1500ms;
  TestServer ts(std::move(o));
  auto req = [](std::string_view path) { return "GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n"; };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(RawConn::Tcp(ts.port()));
    ASSERT_TRUE(conns.back());
    conns.back()->Send(req("/" + std::to_string(i)));
    ASSERT_THAT(conns.back()->ReadUntil("[/" + std::to_string(i) + "]"), HasSubstr("[/" + std::to_string(i) + "]"));
  }
  // The last ones came when the worker had many: they wait parked.
  for (size_t i = conns.size() - 3; i < conns.size(); ++i) {
    RawConn& c = *conns[i];
    c.Send("GET /cut HTTP/1.1\r\nHo");
    std::this_thread::sleep_for(50ms);
    c.Send("st: x\r\n\r\n" + req("/p1") + req("/p2"));
    EXPECT_THAT(c.ReadUntil("[/p2]"), HasSubstr("[/cut]"));
    c.Send(req("/again"));
    EXPECT_THAT(c.ReadUntil("[/again]"), HasSubstr("[/again]"));
  }
  // Idle past the timeout: every connection is closed, parked or not.
  std::this_thread::sleep_for(1700ms);
  int closed = 0;
  for (auto& c : conns) {
    bool was_closed = false;
    c->ReadUntilClose(2s, &was_closed);
    closed += was_closed;
  }
  EXPECT_EQ(closed, 300);

  // Shutdown closes the parked ones at once.
  conns.clear();
  for (int i = 0; i < 300; ++i) {
    conns.push_back(RawConn::Tcp(ts.port()));
    ASSERT_TRUE(conns.back());
    conns.back()->Send(req("/s"));
    ASSERT_THAT(conns.back()->ReadUntil("[/s]"), HasSubstr("[/s]"));
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(ts.server().Shutdown(std::chrono::steady_clock::now() + 20s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

// A small body is taken at once and framed like one from Write; what does
// not fit the buffer before the head, or a HEAD body, is left to Write.
TEST(ServerTest, BufferedWritesAndTheirFallback) {
  std::atomic<int> taken{0};
  TestServer ts(WithHandler([&](ResponseWriter& w, Request& r) -> Task<Error> {
    const std::string small = "hello ", big(5000, 'x');
    if (w.WriteBuffered(small)) {
      ++taken;
    } else {
      co_await w.Write(small);
    }
    if (r.url.path == "/big" && !w.WriteBuffered(big)) co_await w.Write(big);
    co_return Error();
  }));
  auto res = Curl("-s -i " + ts.Url("/"));
  EXPECT_THAT(res.output, HasSubstr("Content-Length: 6\r\n"));
  EXPECT_TRUE(res.output.ends_with("\r\n\r\nhello ")) << res.output;
  res = Curl("-s " + ts.Url("/big"));
  EXPECT_EQ(res.output, "hello " + std::string(5000, 'x'));
  res = Curl("-s -I " + ts.Url("/"));
  EXPECT_THAT(res.output, HasSubstr("Content-Length: 6\r\n"));
  EXPECT_EQ(taken.load(), 2);  // not for HEAD
}

TEST(ServerTest, HeadWithCurl) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request&) -> Task<Error> { co_return co_await w.Write("hello"); }));
  auto out = Curl("-sI " + ts.Url("/"));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("Content-Length: 5"));
  EXPECT_THAT(out.output, Not(HasSubstr("hello")));
}

TEST(ServerTest, MissingContentTypeIsGuessed) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/none") w.Header().Set("Content-Type", "");  // asks for no type at all
    if (r.url.path == "/set") w.Header().Set("Content-Type", "application/json");
    if (r.url.path == "/big") {
      const std::string page = "<html>" + std::string(10000, ' ');
      co_return co_await w.Write(page);
    }
    const std::string_view body = r.url.path == "/html" ? "<!DOCTYPE html><p>x" : "{\"a\": 1}";
    co_return co_await w.Write(body);
  }));
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/html", "Content-Type: text/html; charset=utf-8\r\n"},
      {"/big", "Content-Type: text/html; charset=utf-8\r\n"},
      {"/text", "Content-Type: text/plain; charset=utf-8\r\n"},
      {"/set", "Content-Type: application/json\r\n"},
      {"/none", ""},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Tcp(ts.port());
    conn->Send("GET " + c.path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string resp = conn->ReadUntilClose(3s);
    std::string head = resp.substr(0, resp.find("\r\n\r\n") + 2);
    if (c.want.empty()) {
      EXPECT_THAT(head, Not(HasSubstr("Content-Type"))) << c.path;
    } else {
      EXPECT_THAT(head, HasSubstr(c.want)) << c.path;
      EXPECT_EQ(head.find("Content-Type:"), head.rfind("Content-Type:")) << c.path;  // no duplicate
    }
  }
}

TEST(ServerTest, ExpectContinue) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/reject") {
      w.WriteHeader(kStatusRequestEntityTooLarge);
      co_return Error();
    }
    auto body = co_await ReadAll(*r.body);
    if (!body) co_return body.error();
    co_return co_await w.Write(fmt::format("got {} bytes", body->size()));
  }));
  // The body follows the interim response.
  auto out = Curl("-sv -H 'Expect: 100-continue' --data-binary 'some data' " + ts.Url("/accept"));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("< HTTP/1.1 100 Continue"));
  EXPECT_THAT(out.output, HasSubstr("got 9 bytes"));

  // A handler that never reads gets no 100 sent; the connection then cannot
  // be reused, since the client may or may not send the body.
  auto c = RawConn::Tcp(ts.port());
  ASSERT_TRUE(c);
  c->Send("POST /reject HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  bool closed = false;
  std::string resp = c->ReadUntilClose(3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(resp, HasSubstr("HTTP/1.1 413 Request Entity Too Large\r\n"));
  EXPECT_THAT(resp, HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(resp, Not(HasSubstr("100 Continue")));
}

// Handlers that cannot await (placeholders) read bodies through ReadNow:
// the worker serves its other connections meanwhile, over either protocol,
// however late and however large the body, and what stays unread after a
// limit can still be read.
TEST(ServerTest, BodiesReadWithoutAwaiting) {
  ServerOptions o = WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/ping") co_return co_await w.Write("pong");
    const std::string limit = std::string(r.header.Get("X-Limit"));
    std::string first;
    const Error err = ReadNow(r.body, first, limit.empty() ? SIZE_MAX : std::stoul(limit));
    auto rest = co_await ReadAll(*r.body);
    if (!rest) co_return rest.error();
    w.Header().Set("X-First", std::to_string(first.size()));
    w.Header().Set("X-Error", err ? err.message() : "none");
    co_return co_await w.Write(first + *rest);
  });
  o.io = std::make_shared<async::IoPool>(1);  // every request on one worker
  o.protocols.h2c = true;
  // The smallest windows: an HTTP/2 body arrives only as it is read.
  o.http2.initial_window_size = 65535;
  o.http2.connection_window_size = 65535;
  TestServer ts(std::move(o));

  std::string data;
  for (int i = 0; data.size() < (2 << 20); ++i) data += fmt::format("line {}\n", i);
  const std::string file = TempPath("now-upload");
  std::ofstream(file, std::ios::binary) << data;
  struct Case {
    std::string name, args;
    size_t first;
    std::string error;
  } cases[] = {
      {"h1", "", data.size(), "none"},
      {"h2c", "--http2-prior-knowledge", data.size(), "none"},
      {"h1 limit", "-H 'X-Limit: 1000'", 1000, "body too large"},
      {"h2c limit", "--http2-prior-knowledge -H 'X-Limit: 1000'", 1000, "body too large"},
  };
  // All at once: reads waiting on the one worker nest.
  std::vector<std::future<testing::CommandResult>> runs;
  auto output = [&](size_t i) { return file + "." + std::to_string(i) + ".out"; };
  for (size_t i = 0; i < std::size(cases); ++i) {
    runs.push_back(std::async(std::launch::async, [&, i] {
      return Curl("-sv " + cases[i].args + " --data-binary @" + file + " -o " + output(i) + " " + ts.Url("/up"));
    }));
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    testing::CommandResult out = runs[i].get();
    EXPECT_EQ(out.exit_code, 0) << c.name << out.output;
    // Field names as HTTP/2 sends them.
    for (char& ch : out.output) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_THAT(out.output, HasSubstr("x-first: " + std::to_string(c.first))) << c.name;
    EXPECT_THAT(out.output, HasSubstr("x-error: " + c.error)) << c.name;
    std::ifstream in(output(i), std::ios::binary);
    EXPECT_TRUE(std::string(std::istreambuf_iterator<char>(in), {}) == data) << c.name;
  }

  // A body that comes late: the worker answers others while the read waits.
  auto slow = RawConn::Tcp(ts.port());
  ASSERT_TRUE(slow);
  slow->Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
  std::this_thread::sleep_for(100ms);
  auto other = RawConn::Tcp(ts.port());
  ASSERT_TRUE(other);
  other->Send("GET /ping HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(other->ReadUntil("pong"), HasSubstr("pong"));
  slow->Send("hello");
  EXPECT_THAT(slow->ReadUntil("hello"), HasSubstr("\r\n\r\nhello"));
}

// Away from the workers a loop of the caller's own reads memory bodies, and
// a read waits only so deep on one thread.
TEST(ServerTest, ReadNowOffTheWorkers) {
  std::string out;
  EXPECT_FALSE(ReadNow(StringBody("abcdef"), out, 100));
  EXPECT_EQ(out, "abcdef");
  EXPECT_TRUE(ReadNow(StringBody("abcdef"), out, 4).Is(kBodyTooLarge));
  EXPECT_EQ(out, "abcd");

  // Each read reads another inside its own, one level deeper.
  class Nested final : public Body {
   public:
    explicit Nested(int level, std::vector<Error>& seen) : level_(level), seen_(seen) {}
    Task<Result<size_t>> Read(std::span<char>) override {
      std::string inner;
      seen_.push_back(ReadNow(std::make_shared<Nested>(level_ + 1, seen_), inner, 1));
      co_return Fail(Error::Of(kEOF));
    }

   private:
    int level_;
    std::vector<Error>& seen_;
  };
  std::vector<Error> seen;
  EXPECT_FALSE(ReadNow(std::make_shared<Nested>(1, seen), out, 1));
  ASSERT_EQ(seen.size(), size_t{kMaxNestedReads});
  EXPECT_TRUE(seen.front().Is(kBusy));
  for (size_t i = 1; i < seen.size(); ++i) EXPECT_FALSE(seen[i]) << i;
}

TEST(ServerTest, InterimResponsesGoOutFirst) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request&) -> Task<Error> {
    w.Header().Set("Link", "</style.css>; rel=preload");
    w.WriteHeader(kStatusEarlyHints);
    w.Header().Del("Link");
    w.Header().Set("Content-Type", "text/plain");
    co_return co_await w.Write("final");
  }));
  auto c = RawConn::Tcp(ts.port());
  ASSERT_TRUE(c);
  c->Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string resp = c->ReadUntilClose(3s);
  EXPECT_EQ(resp.find("HTTP/1.1 103 Early Hints\r\nLink: </style.css>; rel=preload\r\n\r\n"), 0u) << resp;
  size_t final_at = resp.find("HTTP/1.1 200 OK\r\n");
  ASSERT_NE(final_at, std::string::npos);
  EXPECT_THAT(resp.substr(final_at), Not(HasSubstr("Link:")));
  EXPECT_THAT(resp, HasSubstr("\r\n\r\nfinal"));
}

TEST(ServerTest, MalformedRequests) {
  ServerOptions o = WithHandler(
      [](ResponseWriter& w, Request& r) -> Task<Error> { co_return co_await w.Write("ok host=" + r.host); });
  o.max_header_bytes = 1024;
  TestServer ts(std::move(o));
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"GARBAGE\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: a b\r\n\r\n", "400 Bad Request"},
      {"GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n", "400 Bad Request"},
      {"POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "501 Not Implemented"},
      {"GET / HTTP/2.0\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported"},
      {"GET / HTTP/0.9\r\nHost: x\r\n\r\n", "505 HTTP Version Not Supported"},
      {"GET / HTTP/2.0\nHost: x\n\n", "505 HTTP Version Not Supported"},
      // A request line that is not three parts, or a version that is no
      // version at all, is malformed rather than of another version.
      {"GET /a b HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1 \r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.10\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / http/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1x\r\nHost: x\r\n\r\n", "400 Bad Request"},
      {"GET /\r\nHost: x\r\n\r\n", "400 Bad Request"},
      // Only one empty line ahead of the request line is ignored.
      {"\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "400 Bad Request"},
      // A CR alone ends no line.
      {"GET / HTTP/1.1\rHost: x\r\n\r\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-A: a\rb\n\n", "400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nExpect: something\r\n\r\n", "417 Expectation Failed"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2000, 'a') + "\r\n\r\n",
       "431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    auto conn = RawConn::Tcp(ts.port());
    ASSERT_TRUE(conn);
    conn->Send(c.request);
    bool closed = false;
    std::string resp = conn->ReadUntilClose(3s, &closed);
    EXPECT_EQ(resp.substr(0, 9 + c.status.size()), "HTTP/1.1 " + c.status) << c.request << "\n" << resp;
    EXPECT_TRUE(closed) << c.request;
  }
  // A request without Host (or with an empty one) is the handler's to
  // refuse or serve, whatever its version.
  for (std::string request :
       {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET / HTTP/1.1\r\n\r\n",
        "GET / HTTP/1.1\r\nHost:\r\nConnection: close\r\n\r\n"}) {
    auto conn = RawConn::Tcp(ts.port());
    conn->Send(request);
    std::string resp = conn->ReadUntil("ok host=", 3s);
    EXPECT_THAT(resp, ::testing::StartsWith("HTTP/1.1 200 OK")) << request;
    EXPECT_THAT(resp, ::testing::EndsWith("\r\n\r\nok host=")) << request;
  }
}

// Lines may end in LF alone, and one empty line ahead of a request is
// ignored (clients send a CRLF after a body); whatever arrives how, the
// handler sees the same request.
TEST(ServerTest, LineEndsAndEmptyLinesBeforeRequests) {
  ServerOptions o = WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    auto body = co_await ReadAll(*r.body);
    if (!body) co_return body.error();
    std::string view = r.method + " " + r.request_uri + " " + r.proto + " host=" + r.host + " body=" + *body;
    for (const auto& f : r.header) view += " [" + f.name + ": " + f.value + "]";
    co_return co_await w.Write(view + "\n");
  });
  o.read_header_timeout = 300ms;
  o.idle_timeout = 10s;
  TestServer ts(std::move(o));
  const std::string last = "GET /last HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string name;
    std::vector<std::string> pieces;  // sent apart, each after the server read the one before
    std::vector<std::string> want;    // the handler's views, in order, before /last's
  } cases[] = {
      {"LF",
       {"GET /lf HTTP/1.1\nHost: a\nX-A: 1\nx-b:\t2 \n\n"},
       {"GET /lf HTTP/1.1 host=a body= [X-A: 1] [X-B: 2]"}},
      {"LF and CRLF mixed",
       {"GET /mixed HTTP/1.1\r\nHost: a\nX-A: 1\r\n\n"},
       {"GET /mixed HTTP/1.1 host=a body= [X-A: 1]"}},
      {"LF head, body with LFs of its own",
       {"POST /body HTTP/1.1\nHost: a\nContent-Length: 6\n\na\n\nb\r\n"},
       {"POST /body HTTP/1.1 host=a body=a\n\nb\r\n [Content-Length: 6]"}},
      {"LF head, chunked body",
       {"POST /chunked HTTP/1.1\nHost: a\nTransfer-Encoding: chunked\n\n3\r\na\nb\r\n0\r\n\r\n"},
       {"POST /chunked HTTP/1.1 host=a body=a\nb"}},
      {"LF head in pieces",
       {"GET /pieces HTTP/1.1\r", "\nHost: a\n", "X-A: 1\r", "\n", "\r", "\n"},
       {"GET /pieces HTTP/1.1 host=a body= [X-A: 1]"}},
      {"empty line first",
       {"\r\nGET /crlf HTTP/1.1\r\nHost: a\r\n\r\n\nGET /lf HTTP/1.1\nHost: a\n\n"},
       {"GET /crlf HTTP/1.1 host=a body=", "GET /lf HTTP/1.1 host=a body="}},
      {"CRLF after a body, pipelined",
       {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi\r\nGET /next HTTP/1.1\r\nHost: a\r\n\r\n"},
       {"POST /p HTTP/1.1 host=a body=hi [Content-Length: 2]", "GET /next HTTP/1.1 host=a body="}},
      {"CRLF after a body, in pieces",
       {"POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 2\r\n\r\nhi\r", "\n", "GET /next HTTP/1.1\r\nHost: a\r\n\r\n"},
       {"POST /p HTTP/1.1 host=a body=hi [Content-Length: 2]", "GET /next HTTP/1.1 host=a body="}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = RawConn::Tcp(ts.port());
    ASSERT_TRUE(conn);
    std::string resp;
    for (const auto& piece : c.pieces) {
      conn->Send(piece);
      resp += conn->ReadUntilClose(30ms);  // lets the server read it on its own
    }
    conn->Send(last);
    resp += conn->ReadUntilClose(5s);
    std::vector<std::string> views;
    for (size_t at = 0; at < resp.size();) {
      size_t head_end = resp.find("\r\n\r\n", at);
      size_t length_at = resp.find("Content-Length: ", at);
      ASSERT_NE(head_end, std::string::npos) << resp;
      ASSERT_LT(length_at, head_end) << resp;
      size_t length = std::stoul(resp.substr(length_at + 16));
      EXPECT_EQ(resp.substr(at, 15), "HTTP/1.1 200 OK") << resp;
      views.push_back(resp.substr(head_end + 4, length));
      at = head_end + 4 + length;
    }
    std::vector<std::string> want;
    for (const auto& v : c.want) want.push_back(v + "\n");
    want.push_back("GET /last HTTP/1.1 host=a body= [Connection: close]\n");
    EXPECT_EQ(views, want) << resp;
  }
  // The wait that follows an ignored empty line is the wait for a request
  // on an idle connection, with its timeout, not the header's.
  auto conn = RawConn::Tcp(ts.port());
  conn->Send("GET /first HTTP/1.1\r\nHost: a\r\n\r\n\r\n");
  EXPECT_THAT(conn->ReadUntil("body=\n"), HasSubstr("200 OK"));
  bool closed = false;
  conn->ReadUntilClose(700ms, &closed);
  EXPECT_FALSE(closed) << "closed at the header timeout";
  conn->Send(last);
  EXPECT_THAT(conn->ReadUntilClose(5s), HasSubstr("GET /last HTTP/1.1"));
}

TEST(ServerTest, HeaderTooLargeWithCurl) {
  ServerOptions o = WithHandler([](ResponseWriter& w, Request&) -> Task<Error> { co_return co_await w.Write("ok"); });
  o.max_header_bytes = 4096;
  TestServer ts(std::move(o));
  auto big = Curl("-s -o /dev/null -w '%{http_code}' -H 'X-Big: " + std::string(8000, 'b') + "' " + ts.Url("/"));
  EXPECT_EQ(big.output, "431");
  auto small = Curl("-s -o /dev/null -w '%{http_code}' -H 'X-Small: " + std::string(1000, 'b') + "' " + ts.Url("/"));
  EXPECT_EQ(small.output, "200");
}

TEST(ServerTest, HandlerErrors) {
  auto handler = [](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/after-write") {
      co_await w.Write("partial");
      co_return Errorf("late failure");
    }
    if (r.url.path == "/throw") throw std::runtime_error("boom");
    co_return Errorf("failed before writing");
  };
  {
    TestServer ts(WithHandler(handler));
    auto out = Curl("-s -w ' %{http_code}' " + ts.Url("/fail"));
    EXPECT_EQ(out.output, " 500");
    out = Curl("-s -w ' %{http_code}' " + ts.Url("/after-write"));
    EXPECT_EQ(out.output, "partial 200");
    out = Curl("-s -w ' %{http_code}' " + ts.Url("/throw"));
    EXPECT_EQ(out.output, " 500");
  }
  {
    ServerOptions o = WithHandler(handler);
    o.error_handler = [](ResponseWriter& w, Request&, const Error& err) -> Task<void> {
      w.WriteHeader(kStatusServiceUnavailable);
      co_await w.Write("mapped: " + err.message());
    };
    TestServer ts(std::move(o));
    auto out = Curl("-s -w ' %{http_code}' " + ts.Url("/fail"));
    EXPECT_EQ(out.output, "mapped: failed before writing 503");
  }
}

// What handlers that wait for their client's going saw, by request path.
class GoneLog {
 public:
  void Note(const std::string& path, bool gone) {
    std::lock_guard lk(mu_);
    seen_[path] = gone;
    cv_.notify_all();
  }
  // Whether the handler of `path` saw its client go; nullopt while it waits.
  std::optional<bool> Await(const std::string& path, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return seen_.count(path) > 0; });
    auto it = seen_.find(path);
    if (it == seen_.end()) return std::nullopt;
    return it->second;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, bool> seen_;
};

TEST(ServerTest, ClientGoneFiresWhenTheClientLeaves) {
  GoneLog log;
  TestServer ts(WithHandler([&](ResponseWriter& w, Request& r) -> Task<Error> {
    // A body is read to its end first: the watch starts only then.
    auto body = co_await ReadAll(*r.body);
    // Gone before anyone listened: the listener is told all the same.
    if (r.url.path == "/late-listen") co_await Sleep(400ms);
    const bool gone = co_await testing::WaitForClientGone(r, 3s);
    log.Note(r.url.path, gone);
    std::string answer = "gone";
    if (!gone) answer = "here:" + (body ? *body : "");
    co_return co_await w.Write(answer);
  }));
  struct Case {
    std::string path;
    std::string body;
    void (*leave)(RawConn&);
  };
  const std::vector<Case> cases = {
      {"/half-close", "", [](RawConn& c) { c.HalfClose(); }},
      {"/reset", "", [](RawConn& c) { c.Reset(); }},
      {"/body-then-half-close", "abcdef", [](RawConn& c) { c.HalfClose(); }},
      {"/late-listen", "", [](RawConn& c) { c.HalfClose(); }},
  };
  for (const Case& c : cases) {
    auto conn = RawConn::Tcp(ts.port());
    ASSERT_TRUE(conn);
    conn->Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n{}", c.path, c.body.size(),
                           c.body));
    std::this_thread::sleep_for(100ms);  // the handler waits by now
    const auto t0 = std::chrono::steady_clock::now();
    c.leave(*conn);
    auto gone = log.Await(c.path);
    ASSERT_TRUE(gone) << c.path;
    EXPECT_TRUE(*gone) << c.path;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2500ms) << c.path;
  }

  // A pipelined request is no going: it is served after the first, which
  // waited out its time.
  auto conn = RawConn::Tcp(ts.port());
  ASSERT_TRUE(conn);
  conn->Send(
      "GET /first HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /second HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  bool closed = false;
  std::string all = conn->ReadUntilClose(20s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_EQ(log.Await("/first", 0ms), std::optional<bool>(false));
  EXPECT_THAT(all, HasSubstr("here:"));
  EXPECT_THAT(all, Not(HasSubstr("gone")));
  EXPECT_NE(all.find("HTTP/1.1 200", all.find("here:")), std::string::npos) << all;
}

TEST(ServerTest, AbortCutsTheResponse) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request&) -> Task<Error> {
    w.Header().Set("Content-Length", "100");
    co_await w.Write("start");
    co_await w.Flush();
    co_return Error::Of(kAbortHandler);
  }));
  auto out = Curl("-s " + ts.Url("/"));
  EXPECT_NE(out.exit_code, 0);
  EXPECT_EQ(out.output.substr(0, 5), "start");
}

TEST(ServerTest, Timeouts) {
  ServerOptions o = WithHandler([](ResponseWriter& w, Request&) -> Task<Error> { co_return co_await w.Write("ok"); });
  o.read_header_timeout = 300ms;
  o.idle_timeout = 300ms;
  TestServer ts(std::move(o));

  // A client that never finishes its header is dropped without an answer.
  {
    auto c = RawConn::Tcp(ts.port());
    ASSERT_TRUE(c);
    auto start = std::chrono::steady_clock::now();
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n");
    bool closed = false;
    std::string got = c->ReadUntilClose(30s, &closed);
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(closed);
    EXPECT_EQ(got, "");
    EXPECT_GE(took, 250ms);
  }
  // Trickling bytes does not extend the header deadline.
  {
    auto c = RawConn::Tcp(ts.port());
    bool closed = false;
    for (int i = 0; i < 20 && !closed; ++i) {
      c->Send("X");
      c->ReadUntilClose(50ms, &closed);
    }
    EXPECT_TRUE(closed);
  }
  // An idle keep-alive connection is closed after the idle timeout.
  {
    auto c = RawConn::Tcp(ts.port());
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string resp = c->ReadUntil("ok");
    EXPECT_THAT(resp, HasSubstr("200 OK"));
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    c->ReadUntilClose(30s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
  }
}

TEST(ServerTest, BodyReadAndWriteDeadlines) {
  std::mutex mu;
  Error read_err, write_err;
  int64_t written = 0;
  std::atomic<int> done{0};
  ServerOptions o = WithHandler([&](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/read") {
      auto body = co_await ReadAll(*r.body);
      std::lock_guard lk(mu);
      read_err = body ? Error() : body.error();
    } else {
      // A client that reads nothing: writes stall once the socket buffers
      // fill, and the write deadline ends them.
      std::string chunk(1 << 16, 'x');
      Error err;
      int64_t n = 0;
      while (!err && n < (int64_t(1) << 32)) {
        err = co_await w.Write(chunk);
        if (!err) n += static_cast<int64_t>(chunk.size());
      }
      std::lock_guard lk(mu);
      write_err = err;
      written = n;
    }
    ++done;
    co_return Error();
  });
  o.read_timeout = 400ms;
  o.write_timeout = 400ms;
  TestServer ts(std::move(o));

  auto reader = RawConn::Tcp(ts.port());
  reader->Send("POST /read HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part");
  auto writer = RawConn::Tcp(ts.port());
  writer->Send("GET /write HTTP/1.1\r\nHost: x\r\n\r\n");
  for (int i = 0; i < 1000 && done < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(done, 2);
  std::lock_guard lk(mu);
  EXPECT_TRUE(read_err.Is(kTimeout)) << read_err;
  EXPECT_TRUE(write_err.Is(kTimeout)) << write_err;
  // Back-pressure: the writes stopped near what the socket buffers hold.
  EXPECT_GT(written, 0);
  EXPECT_LT(written, int64_t(64) << 20);
}

TEST(ServerTest, GracefulShutdownWaitsForActiveRequests) {
  std::atomic<bool> started{false};
  TestServer ts(WithHandler([&](ResponseWriter& w, Request& r) -> Task<Error> {
    if (r.url.path == "/slow") {
      started = true;
      co_await Sleep(700ms);
      co_return co_await w.Write("slow done");
    }
    co_return co_await w.Write("fast");
  }));
  // An idle keep-alive connection is closed at once.
  auto idle = RawConn::Tcp(ts.port());
  idle->Send("GET /fast HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_THAT(idle->ReadUntil("fast"), HasSubstr("fast"));

  auto slow = std::async(std::launch::async, [&] { return Curl("-s " + ts.Url("/slow")); });
  while (!started) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  Error err = ts.server().Shutdown(std::chrono::steady_clock::now() + 5s);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(err) << err;
  EXPECT_GE(took, 400ms);
  auto out = slow.get();
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_EQ(out.output, "slow done");
  bool closed = false;
  idle->ReadUntilClose(1s, &closed);
  EXPECT_TRUE(closed);
  Error serve;
  EXPECT_TRUE(ts.ServeDone(&serve));
  EXPECT_TRUE(serve.Is(kServerClosed)) << serve;
  EXPECT_TRUE(ts.server().Serve(Listener::Listen("tcp", "127.0.0.1:0").value()).Is(kServerClosed));
}

TEST(ServerTest, ShutdownDeadlineAndCloseCutActiveRequests) {
  std::atomic<int> started{0};
  auto slow_handler = [&](ResponseWriter& w, Request&) -> Task<Error> {
    ++started;
    co_await Sleep(3s);
    co_return co_await w.Write("too late");
  };
  {
    TestServer ts(WithHandler(slow_handler));
    auto slow = std::async(std::launch::async, [&] { return Curl("-s " + ts.Url("/")); });
    while (started < 1) std::this_thread::sleep_for(5ms);
    Error err = ts.server().Shutdown(std::chrono::steady_clock::now() + 200ms);
    EXPECT_TRUE(err.Is(kShutdownTimeout)) << err;
    auto out = slow.get();
    EXPECT_EQ(out.exit_code, 52) << out.output;  // empty reply
  }
  {
    TestServer ts(WithHandler(slow_handler));
    auto slow = std::async(std::launch::async, [&] { return Curl("-s " + ts.Url("/")); });
    while (started < 2) std::this_thread::sleep_for(5ms);
    ts.server().Close();
    auto out = slow.get();
    EXPECT_EQ(out.exit_code, 52) << out.output;
  }
}

TEST(ServerTest, ConnectionsOnTheirWayToAWorkerAreShutDownWithTheRest) {
  // A slow listener wrapper keeps an accepted connection from its worker
  // for a while: Shutdown must still wait for it and serve it, and Close
  // must still end it.
  std::atomic<int> wrapping{0};
  std::atomic<bool> served{false};
  auto options = [&] {
    ServerOptions o = WithHandler([&](ResponseWriter& w, Request&) -> Task<Error> {
      served = true;
      co_return co_await w.Write("served");
    });
    o.wrap_conn = [&](std::unique_ptr<net::Conn> c) -> Task<Result<std::unique_ptr<net::Conn>>> {
      ++wrapping;
      co_await Sleep(400ms);
      co_return std::move(c);
    };
    return o;
  };
  {
    TestServer ts(options());
    auto c = RawConn::Tcp(ts.port());
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    while (wrapping < 1) std::this_thread::sleep_for(5ms);
    Error err = ts.server().Shutdown(std::chrono::steady_clock::now() + 5s);
    EXPECT_FALSE(err) << err;
    EXPECT_TRUE(served);
    EXPECT_EQ(ts.server().ActiveConnections(), 0);
    bool closed = false;
    std::string got = c->ReadUntilClose(2s, &closed);
    EXPECT_TRUE(closed);
    EXPECT_EQ(got.find("HTTP/1.1 200 OK\r\n"), 0u) << got;
    EXPECT_THAT(got, HasSubstr("\r\n\r\nserved"));
  }
  served = false;
  {
    TestServer ts(options());
    auto c = RawConn::Tcp(ts.port());
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    while (wrapping < 2) std::this_thread::sleep_for(5ms);
    ts.server().Close();
    bool closed = false;
    EXPECT_EQ(c->ReadUntilClose(2s, &closed), "");
    EXPECT_TRUE(closed);
    EXPECT_FALSE(served);
  }
}

TEST(ServerTest, HijackForUpgrades) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    if (!HeaderValuesContainToken(r.header, "Connection", "upgrade")) co_return Errorf("not an upgrade");
    w.Header().Set("Upgrade", "echo");
    w.Header().Set("Connection", "Upgrade");
    w.WriteHeader(kStatusSwitchingProtocols);
    auto h = co_await w.Hijack();
    if (!h) co_return h.error();
    // Echo the bytes the engine had already read, then the stream, upper-cased.
    std::string pending = h->buffered;
    char buf[256];
    for (;;) {
      for (char& ch : pending) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      if (!pending.empty()) {
        Error err = co_await h->conn->Write(pending);
        if (err) break;
      }
      if (pending.find('.') != std::string::npos) break;
      auto n = co_await h->conn->ReadSome(buf);
      if (!n) break;
      pending.assign(buf, *n);
    }
    h->conn->Close();
    // Later use of the writer fails.
    Error late = co_await w.Write("x");
    if (!late.Is(kHijacked)) co_return Errorf("write after hijack worked");
    co_return Error();
  }));
  auto c = RawConn::Tcp(ts.port());
  c->Send("GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: echo\r\n\r\nearly bytes ");
  std::string got = c->ReadUntil("EARLY BYTES ");
  EXPECT_EQ(got.find("HTTP/1.1 101 Switching Protocols\r\n"), 0u) << got;
  EXPECT_THAT(got, HasSubstr("Upgrade: echo\r\n"));
  c->Send("then more.");
  bool closed = false;
  got += c->ReadUntilClose(3s, &closed);
  EXPECT_TRUE(closed);
  EXPECT_THAT(got, HasSubstr("\r\n\r\nEARLY BYTES THEN MORE."));
}

TEST(ServerTest, UnixSocketAndConnHooks) {
  std::string path = TempPath("server.sock");
  auto l = Listener::Listen("unix", path);
  ASSERT_TRUE(l) << l.error();
  std::mutex mu;
  std::vector<ConnState> states;
  ServerOptions o = WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    const std::string* tag = r.ctx.Get<std::string>("conn_tag");
    std::string reply = fmt::format("unix ok, tag={}, local={}", tag ? *tag : "-", r.local_addr);
    co_return co_await w.Write(reply);
  });
  o.conn_context = [](RequestContext ctx, const ConnInfo& info) {
    return ctx.With("conn_tag", std::string(info.network));
  };
  o.conn_state = [&](const ConnInfo&, ConnState s) {
    std::lock_guard lk(mu);
    states.push_back(s);
  };
  TestServer ts(std::move(o), *l);
  auto out = Curl("-s --unix-socket " + path + " http://localhost/");
  EXPECT_EQ(out.output, "unix ok, tag=unix, local=" + path);
  auto closed = [&] {
    std::lock_guard lk(mu);
    return !states.empty() && states.back() == ConnState::kClosed;
  };
  for (int i = 0; i < 100 && !closed(); ++i) std::this_thread::sleep_for(10ms);
  std::lock_guard lk(mu);
  EXPECT_THAT(states,
              ::testing::ElementsAre(ConnState::kNew, ConnState::kActive, ConnState::kIdle, ConnState::kClosed));
}

TEST(ServerTest, WrappedConnections) {
  // A listener wrapper that rewrites the remote address stands for PROXY
  // headers and TLS: the engine then runs over the wrapper's Conn.
  class Renamed final : public net::Conn {
   public:
    explicit Renamed(std::unique_ptr<net::Conn> c) : c_(std::move(c)) {}
    Task<Result<size_t>> ReadSome(std::span<char> b) override { return c_->ReadSome(b); }
    Task<Error> Write(std::string_view d) override { return c_->Write(d); }
    Error CloseWrite() override { return c_->CloseWrite(); }
    void Close() override { c_->Close(); }
    std::string RemoteAddr() const override { return "203.0.113.7:4000"; }
    std::string LocalAddr() const override { return c_->LocalAddr(); }
    std::string_view Network() const override { return c_->Network(); }

   private:
    std::unique_ptr<net::Conn> c_;
  };
  ServerOptions o = WithHandler(Echo);
  o.wrap_conn = [](std::unique_ptr<net::Conn> c) -> Task<Result<std::unique_ptr<net::Conn>>> {
    co_return std::unique_ptr<net::Conn>(std::make_unique<Renamed>(std::move(c)));
  };
  TestServer ts(std::move(o));
  std::string big(20000, 'z');
  auto out = Curl("-sv --data-binary " + big + " " + ts.Url("/a") + " " + ts.Url("/b"));
  EXPECT_EQ(out.exit_code, 0) << out.output;
  EXPECT_THAT(out.output, HasSubstr("< X-Remote: 203.0.113.7:4000"));
  EXPECT_THAT(out.output, HasSubstr("Re-using existing connection"));
  EXPECT_EQ(std::count(out.output.begin(), out.output.end(), 'z'), 40000);  // both bodies echoed
}

// A handler reading with a buffer smaller than what has arrived gets the
// body piece by piece, whole, however it is framed.
TEST(ServerTest, BodyReadInPiecesSmallerThanTheBuffered) {
  TestServer ts(WithHandler([](ResponseWriter& w, Request& r) -> Task<Error> {
    std::string got;
    char buf[7];
    for (;;) {
      auto n = co_await r.body->Read(buf);
      if (!n) {
        if (!n.error().Is(kEOF)) co_return n.error();
        break;
      }
      got.append(buf, *n);
    }
    co_return co_await w.Write(std::to_string(got.size()) + ":" + got.substr(0, 8) + ":" + got.substr(got.size() - 8));
  }));
  std::string body;
  for (int i = 0; i < 3000; ++i) body += fmt::format("{:05}", i);
  const std::string chunked = fmt::format("{:x}\r\n{}\r\n{:x}\r\n{}\r\n0\r\n\r\n", 6000, body.substr(0, 6000),
                                          body.size() - 6000, body.substr(6000));
  const std::string requests[] = {
      "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
          "\r\nConnection: close\r\n\r\n" + body,
      "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked,
  };
  for (const auto& req : requests) {
    auto c = RawConn::Tcp(ts.port());
    ASSERT_TRUE(c);
    c->Send(req);  // at once: the server reads far more than 7 bytes
    std::string got = c->ReadUntilClose(std::chrono::seconds(10));
    EXPECT_THAT(got, ::testing::EndsWith("\r\n\r\n15000:00000000:99802999")) << req.substr(0, 60);
  }
}

// A connection made in memory, handed to the server directly: requests are
// served over it as over an accepted socket, `done` comes once it ended, and
// a server shut down takes none.
TEST(ServerTest, ServesConnectionsHandedToIt) {
  class MemConn final : public net::Conn {
   public:
    MemConn(std::string in, std::shared_ptr<std::string> out) : in_(std::move(in)), out_(std::move(out)) {}
    Task<Result<size_t>> ReadSome(std::span<char> b) override {
      if (in_.empty()) co_return Fail(Error::Of(kEOF));
      size_t n = std::min<size_t>({b.size(), in_.size(), 7});  // several reads per request
      in_.copy(b.data(), n);
      in_.erase(0, n);
      co_return n;
    }
    Task<Error> Write(std::string_view d) override {
      out_->append(d);
      co_return Error();
    }
    void Close() override {}
    std::string RemoteAddr() const override { return "198.51.100.9:5000"; }
    std::string LocalAddr() const override { return "198.51.100.1:80"; }
    std::string_view Network() const override { return "tcp"; }

   private:
    std::string in_;
    std::shared_ptr<std::string> out_;
  };
  TestServer ts(WithHandler(Echo));
  auto out = std::make_shared<std::string>();
  std::promise<int64_t> active_at_done;
  Error err = ts.server().ServeConn(
      std::make_unique<MemConn>("POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"
                                "GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                                out),
      [&] { active_at_done.set_value(ts.server().ActiveConnections()); });
  ASSERT_FALSE(err) << err;
  auto done = active_at_done.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get(), 0);
  EXPECT_THAT(*out, ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_THAT(*out, HasSubstr("X-Remote: 198.51.100.9:5000\r\n"));
  EXPECT_THAT(*out, HasSubstr("X-Target: /a\r\n"));
  EXPECT_THAT(*out, HasSubstr("\r\n\r\nhello"));
  EXPECT_THAT(*out, HasSubstr("X-Target: /b\r\n"));

  ASSERT_FALSE(ts.server().Shutdown(std::chrono::steady_clock::now() + 5s));
  err = ts.server().ServeConn(std::make_unique<MemConn>("GET / HTTP/1.1\r\n\r\n", out));
  EXPECT_TRUE(err.Is(kServerClosed)) << err;
}

TEST(ServerTest, SendFile) {
  std::string path = TempPath("sendfile.txt");
  std::string data;
  for (int i = 0; i < 20000; ++i) data += fmt::format("{:05}\n", i);
  std::ofstream(path) << data;
  TestServer ts(WithHandler([&](ResponseWriter& w, Request& r) -> Task<Error> {
    int fd = ::open(path.c_str(), O_RDONLY);
    if (r.url.path == "/length") w.Header().Set("Content-Length", std::to_string(data.size() - 6));
    Error err = co_await w.SendFile(fd, 6, static_cast<int64_t>(data.size() - 6));
    ::close(fd);
    co_return err;
  }));
  for (std::string route : {"/length", "/chunked"}) {
    auto out = Curl("-s " + ts.Url(route));
    EXPECT_EQ(out.output.size(), data.size() - 6) << route;
    EXPECT_TRUE(out.output == data.substr(6)) << route;
  }
}

}  // namespace
}  // namespace orvak::http
