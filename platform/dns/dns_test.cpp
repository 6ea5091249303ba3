#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "platform/dns/client.h"
#include "platform/dns/fake_server_testing.h"
#include "platform/dns/knot_testing.h"
#include "platform/dns/message.h"

namespace orvak::dns {
namespace {

using testing::FakeServer;
using testing::NameRecord;
using testing::SOARecord;
using testing::TXTRecord;

Message Reply(int rcode = kNoError, std::vector<ResourceRecord> answer = {}) {
  Message m;
  m.rcode = rcode;
  m.answer = std::move(answer);
  return m;
}

TEST(Message, RoundTripsEveryDecodedType) {
  ResourceRecord a;
  a.name = "h.example.com.";
  a.type = kA;
  a.address = "192.0.2.7";
  ResourceRecord aaaa = a;
  aaaa.type = kAAAA;
  aaaa.address = "2001:db8::7";
  ResourceRecord srv;
  srv.name = "_http._tcp.example.com.";
  srv.type = kSRV;
  srv.srv = SRVData{10, 5, 8080, "h.example.com."};
  ResourceRecord mx = NameRecord(kMX, "example.com", "mail.example.com");
  mx.preference = 10;
  std::string long_text(600, 'x');

  Message m = Reply(kNoError, {TXTRecord("example.com", {"v=1", "two"}), TXTRecord("big.example.com", {long_text}),
                               SOARecord("example.com", "ns1.example.com", 7200, 300),
                               NameRecord(kCNAME, "www.example.com", "example.com"),
                               NameRecord(kNS, "example.com", "ns1.example.com"), a, aaaa, srv, mx});
  m.id = 4711;
  m.response = m.authoritative = true;
  auto wire = Pack(m);
  ASSERT_TRUE(wire) << wire.error();
  auto back = Unpack(*wire);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->id, 4711);
  EXPECT_TRUE(back->authoritative);
  ASSERT_EQ(back->answer.size(), m.answer.size());
  const auto& r = back->answer;
  EXPECT_EQ(r[0].JoinedTXT(), "v=1two");
  EXPECT_EQ(r[0].DataString(), "\"v=1\" \"two\"");
  // Text over 255 bytes travels as several strings and joins back whole.
  EXPECT_EQ(r[1].txt.size(), 3u);
  EXPECT_EQ(r[1].JoinedTXT(), long_text);
  ASSERT_TRUE(r[2].soa);
  EXPECT_EQ(r[2].soa->mname, "ns1.example.com.");
  EXPECT_EQ(r[2].soa->refresh, 7200u);
  EXPECT_EQ(r[2].soa->minimum, 300u);
  EXPECT_EQ(r[3].target, "example.com.");
  EXPECT_EQ(r[4].target, "ns1.example.com.");
  EXPECT_EQ(r[5].address, "192.0.2.7");
  EXPECT_EQ(r[6].address, "2001:db8::7");
  EXPECT_EQ(r[7].DataString(), "10 5 8080 h.example.com.");
  EXPECT_EQ(r[8].DataString(), "10 mail.example.com.");
}

TEST(Message, ReadsCompressedNamesAndRejectsBrokenOnes) {
  // A response for "a.example." whose answer names the question by pointer
  // (offset 12) and whose CNAME target points into the question too.
  std::string wire("\x12\x34\x81\x80\x00\x01\x00\x01\x00\x00\x00\x00", 12);
  wire += std::string("\x01" "a" "\x07" "example" "\x00", 11);
  wire += std::string("\x00\x05\x00\x01", 4);
  wire += std::string("\xc0\x0c\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x04\x01" "b" "\xc0\x0e", 16);
  auto m = Unpack(wire);
  ASSERT_TRUE(m) << m.error();
  ASSERT_EQ(m->answer.size(), 1u);
  EXPECT_EQ(m->answer[0].name, "a.example.");
  EXPECT_EQ(m->answer[0].target, "b.example.");
  EXPECT_TRUE(m->recursion_available);

  std::string loop = wire.substr(0, 12 + 11 + 4) + std::string("\xc0\x1b\x00\x05\x00\x01\x00\x00\x00\x3c\x00\x02\xc0\x1b", 14);
  for (const std::string& bad : {wire.substr(0, 5), wire.substr(0, wire.size() - 3), loop})
    EXPECT_FALSE(Unpack(bad)) << bad.size();
}

TEST(Message, QueryCarriesEdnsAndRendersAsText) {
  Message q = NewQuery("example.com", kSOA);
  ASSERT_EQ(q.question.size(), 1u);
  EXPECT_EQ(q.question[0].name, "example.com.");
  EXPECT_TRUE(q.recursion_desired);
  ASSERT_EQ(q.additional.size(), 1u);
  EXPECT_EQ(q.additional[0].type, kOPT);
  EXPECT_EQ(q.additional[0].name, ".");
  EXPECT_EQ(q.additional[0].klass, 1232);
  EXPECT_EQ(q.additional[0].ttl, 0u);  // no DNSSEC flag
  EXPECT_TRUE(NewQuery("x.", kA, 0).additional.empty());

  Message r = Reply(kNXDomain, {SOARecord("example.com", "ns1.example.com")});
  r.question = q.question;
  std::string text = r.ToString();
  for (const char* part : {"status: NXDOMAIN", ";; QUESTION SECTION:", ";example.com.\tIN\t SOA", ";; ANSWER SECTION:",
                           "example.com.\t3600\tIN\tSOA\tns1.example.com. hostmaster.example.com. 1 3600"})
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
}

TEST(Message, TypeAndRcodeNames) {
  EXPECT_EQ(TypeString(kTXT), "TXT");
  EXPECT_EQ(TypeString(99), "TYPE99");
  EXPECT_EQ(ParseType("cname"), kCNAME);
  EXPECT_FALSE(ParseType("CNAMEX"));
  EXPECT_EQ(RcodeString(kServFail), "SERVFAIL");
  EXPECT_EQ(RcodeString(kNXDomain), "NXDOMAIN");
  EXPECT_EQ(RcodeString(14), "RCODE14");
}

TEST(Servers, DefaultPort) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"192.0.2.1", "192.0.2.1:53"},   {"192.0.2.1:5353", "192.0.2.1:5353"}, {"::1", "[::1]:53"},
      {"[::1]:5300", "[::1]:5300"},    {"[::1]", "[::1]:53"},                 {"192.0.2.1:", "[192.0.2.1:]:53"},
      {"2001:db8::1", "[2001:db8::1]:53"},
  };
  for (const auto& c : cases) EXPECT_EQ(WithDefaultPort(c.in), c.want) << c.in;
}

TEST(Exchange, ReturnsEveryResponseCodeAndSendsEdns) {
  std::atomic<int> rcode{kNoError};
  FakeServer srv([&](const Message& q, bool) { return Reply(rcode, {TXTRecord(q.question[0].name, {"x"})}); });
  for (int rc : {kNoError, kNXDomain, kServFail, kRefused}) {
    rcode = rc;
    auto r = Exchange(async::BackgroundContext(), NewQuery("a.test", kTXT), srv.Address());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->rcode, rc);
  }
  auto asked = srv.Asked();
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_TRUE(asked[0].edns);
  EXPECT_EQ(asked[0].udp_payload, 1232);
  EXPECT_FALSE(asked[0].tcp);
  EXPECT_EQ(asked[0].name, "a.test.");
}

TEST(Exchange, TimesOutAndEndsWithItsContext) {
  FakeServer silent([](const Message&, bool) { return std::nullopt; });
  auto start = std::chrono::steady_clock::now();
  auto r = Exchange(async::BackgroundContext(), NewQuery("a.test", kTXT), silent.Address(),
                    ExchangeOptions{false, std::chrono::milliseconds(300)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(kTimeout));
  EXPECT_NE(r.error().message().find("timeout"), std::string::npos) << r.error();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));

  async::CancelContext ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  r = Exchange(ctx, NewQuery("a.test", kTXT), silent.Address());
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ctx.Err());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(Exchange, RejectsServersThatAreNotAddresses) {
  for (const char* bad : {"", "[::1", "not an address"}) {
    auto r = Exchange(async::BackgroundContext(), NewQuery("a.test", kTXT), bad);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(Exchange, LooksUpServersKnownByName) {
  FakeServer srv([](const Message& q, bool) { return std::optional(Reply(kNoError, {TXTRecord(q.question[0].name, {"v"})})); });
  auto r = Exchange(async::BackgroundContext(), NewQuery("a.test", kTXT), "localhost.:" + std::to_string(srv.Port()));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->answer.size(), 1u);
}

TEST(Query, FallsBackToTcpOnTruncationOrTimeoutOnly) {
  std::string big(1500, 'y');
  // UDP answers are truncated; TCP gets the whole record.
  FakeServer truncating([&](const Message& q, bool tcp) {
    if (tcp) return std::optional(Reply(kNoError, {TXTRecord(q.question[0].name, {big})}));
    Message m;
    m.truncated = true;
    return std::optional(m);
  });
  auto r = Query(async::BackgroundContext(), "big.test", kTXT, {truncating.Address()});
  ASSERT_FALSE(r.error) << r.error;
  ASSERT_TRUE(r.response);
  ASSERT_EQ(r.response->answer.size(), 1u);
  EXPECT_EQ(r.response->answer[0].JoinedTXT(), big);
  auto asked = truncating.Asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_FALSE(asked[0].tcp);
  EXPECT_TRUE(asked[1].tcp);

  // Silent on UDP: after the UDP time-out the same server is asked over TCP.
  FakeServer udp_silent([&](const Message& q, bool tcp) -> std::optional<Message> {
    if (!tcp) return std::nullopt;
    return Reply(kNoError, {TXTRecord(q.question[0].name, {"tcp"})});
  });
  r = Query(async::BackgroundContext(), "a.test", kTXT, {udp_silent.Address()}, QueryOptions{std::chrono::milliseconds(300)});
  ASSERT_FALSE(r.error) << r.error;
  EXPECT_EQ(r.response->answer.at(0).JoinedTXT(), "tcp");

  // A refused UDP exchange (nothing listens) is no reason for TCP: the next
  // server is asked instead.
  // Held for this test, never bound.
  const int dead_port = testing_env::FreeLoopbackPort();
  FakeServer good([](const Message& q, bool) { return std::optional(Reply(kNoError, {TXTRecord(q.question[0].name, {"ok"})})); });
  r = Query(async::BackgroundContext(), "a.test", kTXT, {"127.0.0.1:" + std::to_string(dead_port), good.Address()});
  ASSERT_FALSE(r.error) << r.error;
  EXPECT_EQ(r.server, good.Address());
  ASSERT_EQ(good.Asked().size(), 1u);
}

TEST(Query, StopsAtFirstServerWithAnswersElseKeepsTheLast) {
  FakeServer empty([](const Message&, bool) { return std::optional(Reply(kNXDomain)); });
  FakeServer full([](const Message& q, bool) { return std::optional(Reply(kNoError, {TXTRecord(q.question[0].name, {"v"})})); });
  FakeServer never([](const Message&, bool) { return std::optional(Reply(kServFail)); });

  auto r = Query(async::BackgroundContext(), "a.test", kTXT, {empty.Address(), full.Address(), never.Address()});
  ASSERT_TRUE(r.response);
  EXPECT_EQ(r.server, full.Address());
  EXPECT_TRUE(never.Asked().empty());

  r = Query(async::BackgroundContext(), "a.test", kTXT, {never.Address(), empty.Address()});
  ASSERT_TRUE(r.response);
  EXPECT_FALSE(r.error);
  EXPECT_EQ(r.response->rcode, kNXDomain);
  EXPECT_EQ(r.server, empty.Address());
}

TEST(Query, RunsConcurrentlyOnOneEventLoop) {
  // Several lookups in flight on one loop each get their own answer.
  FakeServer slow([](const Message& q, bool) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return std::optional(Reply(kNoError, {TXTRecord(q.question[0].name, {q.question[0].name})}));
  });
  boost::asio::io_context io(1);
  std::vector<std::string> got(5);
  for (int i = 0; i < 5; ++i) {
    boost::asio::co_spawn(
        io,
        [&, i]() -> async::Task<void> {
          Resolver res({slow.Address()});
          auto txt = co_await res.LookupTXT("n" + std::to_string(i) + ".test");
          if (txt) got[i] = txt->at(0);
        },
        [](std::exception_ptr) {});
  }
  io.run();
  for (int i = 0; i < 5; ++i) EXPECT_EQ(got[i], "n" + std::to_string(i) + ".test.");
}

template <class T>
T Await(async::Task<T> t) {
  boost::asio::io_context io(1);
  std::optional<T> out;
  boost::asio::co_spawn(io, std::move(t), [&](std::exception_ptr, T v) { out = std::move(v); });
  io.run();
  return std::move(*out);
}

TEST(Resolver, TypedLookups) {
  FakeServer srv([](const Message& q, bool) -> std::optional<Message> {
    const auto& name = q.question[0].name;
    uint16_t type = q.question[0].type;
    if (name == "missing.test.") return Reply(kNXDomain);
    if (name == "broken.test.") return Reply(kServFail);
    if (name == "alias.test.")
      return Reply(kNoError, {NameRecord(kCNAME, name, "real.test"), TXTRecord("real.test", {"through", "alias"})});
    if (type == kSRV) {
      auto srv = [&](uint16_t prio, uint16_t weight, const char* target) {
        ResourceRecord rr;
        rr.name = name;
        rr.type = kSRV;
        rr.srv = SRVData{prio, weight, 80, target};
        return rr;
      };
      return Reply(kNoError, {srv(20, 1, "c.test."), srv(10, 1, "b.test."), srv(10, 9, "a.test.")});
    }
    if (type == kA || type == kAAAA) {
      ResourceRecord rr;
      rr.name = name;
      rr.type = type;
      rr.address = type == kA ? "192.0.2.1" : "2001:db8::1";
      return Reply(kNoError, {rr});
    }
    if (type == kNS) return Reply(kNoError, {NameRecord(kNS, name, "ns2.test"), NameRecord(kNS, name, "ns1.test")});
    if (type == kSOA) return Reply(kNoError, {SOARecord("test", "ns1.test")});
    if (type == kTXT) return Reply(kNoError, {TXTRecord(name, {"a", "b"}), TXTRecord(name, {"c"})});
    return Reply();
  });
  Resolver res({srv.Address()});

  auto txt = Await(res.LookupTXT("t.test"));
  ASSERT_TRUE(txt) << txt.error();
  EXPECT_EQ(*txt, (std::vector<std::string>{"ab", "c"}));
  txt = Await(res.LookupTXT("alias.test"));
  ASSERT_TRUE(txt) << txt.error();
  EXPECT_EQ(*txt, std::vector<std::string>{"throughalias"});
  auto cname = Await(res.LookupCNAME("alias.test"));
  ASSERT_TRUE(cname);
  EXPECT_EQ(*cname, "real.test.");

  auto srvs = Await(res.LookupSRV("_http._tcp.test"));
  ASSERT_TRUE(srvs) << srvs.error();
  ASSERT_EQ(srvs->size(), 3u);
  EXPECT_EQ((*srvs)[0].target, "a.test.");
  EXPECT_EQ((*srvs)[1].target, "b.test.");
  EXPECT_EQ((*srvs)[2].target, "c.test.");

  auto ips = Await(res.LookupIP("h.test"));
  ASSERT_TRUE(ips);
  EXPECT_EQ(*ips, (std::vector<std::string>{"192.0.2.1", "2001:db8::1"}));
  auto ns = Await(res.LookupNS("test"));
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, (std::vector<std::string>{"ns2.test.", "ns1.test."}));
  auto soa = Await(res.LookupSOA("test"));
  ASSERT_TRUE(soa);
  EXPECT_EQ(soa->name, "test.");
  EXPECT_EQ(soa->soa->mname, "ns1.test.");

  auto missing = Await(res.LookupTXT("missing.test"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  auto broken = Await(res.LookupTXT("broken.test"));
  ASSERT_FALSE(broken);
  EXPECT_FALSE(broken.error().Is(kNotFound));
  EXPECT_NE(broken.error().message().find("SERVFAIL"), std::string::npos) << broken.error();
}

// Address lookups of one family ask only for its type, and a TCP-only
// resolver never sends a UDP query.
TEST(Resolver, FamiliesAndTCPOnly) {
  std::mutex mu;
  std::vector<std::pair<uint16_t, bool>> asked;  // type, over TCP
  FakeServer srv([&](const Message& q, bool tcp) -> std::optional<Message> {
    {
      std::lock_guard lock(mu);
      asked.emplace_back(q.question[0].type, tcp);
    }
    ResourceRecord rr;
    rr.name = q.question[0].name;
    rr.type = q.question[0].type;
    rr.address = rr.type == kA ? "192.0.2.1" : "2001:db8::1";
    return Reply(kNoError, {rr});
  });
  struct Case {
    bool ipv4, ipv6, tcp;
    std::vector<std::string> ips;
    std::vector<std::pair<uint16_t, bool>> asked;
  };
  const Case cases[] = {
      {true, false, false, {"192.0.2.1"}, {{kA, false}}},
      {false, true, false, {"2001:db8::1"}, {{kAAAA, false}}},
      {true, true, true, {"192.0.2.1", "2001:db8::1"}, {{kA, true}, {kAAAA, true}}},
  };
  for (const Case& c : cases) {
    {
      std::lock_guard lock(mu);
      asked.clear();
    }
    QueryOptions opts;
    opts.tcp = c.tcp;
    Resolver res({srv.Address()}, opts);
    auto ips = Await(res.LookupIP("h.test", c.ipv4, c.ipv6));
    ASSERT_TRUE(ips) << ips.error();
    EXPECT_EQ(*ips, c.ips);
    std::lock_guard lock(mu);
    EXPECT_EQ(asked, c.asked);
  }
}

// A real authoritative server: a TXT record too large for a UDP answer of
// 1232 bytes comes whole over TCP, and the typed lookups read Knot's own
// answers.
TEST(Knot, LookupsAgainstARealServer) {
  std::string big_record = "big TXT (";
  std::string big;
  for (int i = 0; i < 12; ++i) {
    std::string part(200, static_cast<char>('a' + i));
    big += part;
    big_record += " \"" + part + "\"";
  }
  big_record += " )\n";
  testing::KnotServer knot("knot.test",
                           big_record + "www CNAME host\nhost A 192.0.2.10\nhost AAAA 2001:db8::10\n"
                                        "_http._tcp SRV 20 0 80 b.knot.test.\n_http._tcp SRV 10 0 80 a.knot.test.\n");
  ASSERT_TRUE(knot.ready()) << "knotd did not start";
  Resolver res({knot.Address()});

  auto txt = Await(res.LookupTXT("big.knot.test"));
  ASSERT_TRUE(txt) << txt.error();
  ASSERT_EQ(txt->size(), 1u);
  EXPECT_EQ(txt->at(0), big);

  auto udp = Exchange(async::BackgroundContext(), NewQuery("big.knot.test", kTXT), knot.Address());
  ASSERT_TRUE(udp) << udp.error();
  EXPECT_TRUE(udp->truncated);

  auto soa = Await(res.LookupSOA("knot.test"));
  ASSERT_TRUE(soa) << soa.error();
  EXPECT_EQ(soa->soa->mname, "ns1.knot.test.");
  EXPECT_EQ(soa->soa->refresh, 3600u);
  auto ns = Await(res.LookupNS("knot.test"));
  ASSERT_TRUE(ns);
  EXPECT_EQ(*ns, std::vector<std::string>{"ns1.knot.test."});
  auto ips = Await(res.LookupIP("www.knot.test"));
  ASSERT_TRUE(ips) << ips.error();
  EXPECT_EQ(*ips, (std::vector<std::string>{"192.0.2.10", "2001:db8::10"}));
  auto srv = Await(res.LookupSRV("_http._tcp.knot.test"));
  ASSERT_TRUE(srv) << srv.error();
  ASSERT_EQ(srv->size(), 2u);
  EXPECT_EQ(srv->at(0).target, "a.knot.test.");

  auto missing = Await(res.LookupTXT("nothing.knot.test"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(kNotFound));
  // Knot refuses names outside its zones.
  auto outside = Await(res.LookupTXT("example.org"));
  ASSERT_FALSE(outside);
  EXPECT_NE(outside.error().message().find("REFUSED"), std::string::npos) << outside.error();
}

}  // namespace
}  // namespace orvak::dns
