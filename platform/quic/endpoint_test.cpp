/*
 * Checks the QUIC endpoint over real loopback UDP sockets: the tests send hand-built packets and
 * look at the reply, or at which connection received them. Most tests share a fixture whose
 * acceptor records Initials and gives them one recording connection; the handshake limit test
 * makes a connection per Initial instead. The endpoint's callbacks pass their results to the test
 * thread under a mutex and a condition variable, so a positive check is a wait with a deadline and
 * a negative one is a short wait that has to time out. The token bucket test needs no socket,
 * since it passes in its own times.
 */
#include "platform/quic/endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

namespace orvak::quic {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// Owns a descriptor for the length of a scope, so a test that returns early from a failed ASSERT
// still closes its sockets.
struct Fd {
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

// Binds to port 0, so the kernel picks a free port and parallel runs do not collide; `out` gets
// the address with that port. `host` is in host byte order, and the caller owns the returned
// descriptor.
int BoundUdp(Addr* out, in_addr_t host = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(host);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  if (out) {
    out->len = sizeof(out->ss);
    ::getsockname(fd, out->sa(), &out->len);
  }
  return fd;
}

// A client Initial's header, padded to the 1200 bytes a server requires;
// the payload is not a real one, which the endpoint never looks at.
Bytes InitialPacket(uint32_t version, const Bytes& dcid, const Bytes& scid, const Bytes& token = {}) {
  // The two top bits mark a long header; the type bits 0x30 are zero, which in version 1 means an
  // Initial.
  Bytes p{0xc3};
  // Network byte order: 0x1a2a3a4a goes out as 1a 2a 3a 4a.
  for (int i = 3; i >= 0; i--) p.push_back(static_cast<uint8_t>(version >> (8 * i)));
  p.push_back(static_cast<uint8_t>(dcid.size()));
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.push_back(static_cast<uint8_t>(scid.size()));
  p.insert(p.end(), scid.begin(), scid.end());
  // Token length as a two-byte varint.
  p.push_back(static_cast<uint8_t>(0x40 | (token.size() >> 8)));
  p.push_back(static_cast<uint8_t>(token.size()));
  p.insert(p.end(), token.begin(), token.end());
  // What follows the two-byte length field itself. With 8-byte IDs and no token, 25 bytes are
  // already written, so rest is 1200 - 25 - 2 = 1173 (0x495), encoded as 44 95. Header and token
  // together have to stay below 1198 bytes, or the subtraction wraps.
  const size_t rest = 1200 - p.size() - 2;
  p.push_back(static_cast<uint8_t>(0x40 | (rest >> 8)));
  p.push_back(static_cast<uint8_t>(rest));
  p.resize(1200, 0);
  return p;
}

// A short header carries its destination ID without a length, so the receiver has to know how long
// its own IDs are; hence the tests pass IDs of kCidLength bytes. The filler stands in for the
// protected payload.
Bytes ShortPacket(const Bytes& dcid) {
  Bytes p{0x43};
  p.insert(p.end(), dcid.begin(), dcid.end());
  p.resize(p.size() + 40, 0x5a);
  return p;
}

// A failed ASSERT returns from this helper alone; the calling test carries on.
void SendTo(int fd, const Addr& to, const Bytes& b) {
  ASSERT_EQ(::sendto(fd, b.data(), b.size(), 0, to.sa(), to.len), static_cast<ssize_t>(b.size()));
}

// Gives nullopt on a timeout as well as on an error, while an empty datagram comes back as an
// empty vector.
std::optional<Bytes> Recv(int fd, std::chrono::milliseconds wait = 2000ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return std::nullopt;
  // Larger than the biggest UDP payload, so a datagram is not cut short.
  Bytes b(65536);
  const ssize_t n = ::recv(fd, b.data(), b.size(), 0);
  if (n < 0) return std::nullopt;
  b.resize(static_cast<size_t>(n));
  return b;
}

class RecordingConn final : public Conn {
 public:
  void OnDatagram(const Addr&, const Addr&, std::span<const uint8_t> data) override {
    std::lock_guard lock(mu);
    got.emplace_back(data.begin(), data.end());
    cv.notify_all();
  }
  void Terminate() override {}
  // `n` counts all datagrams since the connection was made, not new ones. After two have come,
  // WaitFor(3, 200ms) returning false thus shows that nothing more arrived.
  bool WaitFor(size_t n, std::chrono::milliseconds d = 2000ms) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return got.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Bytes> got;
};

// An endpoint on a loopback socket whose acceptor records each Initial and
// routes `routed` to one connection.
struct Fixture {
  explicit Fixture(double burst, in_addr_t host = INADDR_LOOPBACK) : server(BoundUdp(&addr, host)) {
    EndpointOptions o;
    // With a refill rate of 0 the burst is the whole allowance of a test: 1000 lets its Initials
    // through without a Retry, 0 lets none through.
    o.unvalidated_burst = burst;
    o.unvalidated_rate = 0;
    auto started = Endpoint::Start(server.fd, o, [] { return std::make_shared<TlsConfig>(); });
    EXPECT_TRUE(started) << started.error();
    ep = *started;
    ep->AddAcceptor([this](Endpoint& e, const Initial& in) -> std::shared_ptr<Conn> {
      // Associated before the notify below, so once WaitInitial returns, `routed` already leads to
      // the connection.
      e.Associate(routed, conn);
      std::lock_guard lock(mu);
      initials.push_back(in);
      cv.notify_all();
      return conn;
    });
  }
  // Runs before the members are destroyed: the acceptor uses this object's mutex and vector, and
  // `server` closes the descriptor afterwards.
  ~Fixture() { ep->Close(); }

  // `n` counts from 1, and the result is a copy taken under the lock; nullopt means that fewer
  // than `n` Initials came in time.
  std::optional<Initial> WaitInitial(size_t n, std::chrono::milliseconds d = 2000ms) {
    std::unique_lock lock(mu);
    if (!cv.wait_for(lock, d, [&] { return initials.size() >= n; })) return std::nullopt;
    return initials[n - 1];
  }

  // Has to stay declared before `server`: members are initialized in this order, and BoundUdp
  // fills `addr` while `server` is being initialized.
  Addr addr;
  Fd server;
  std::shared_ptr<Endpoint> ep;
  Bytes routed = Bytes(kCidLength, 0x77);
  std::shared_ptr<RecordingConn> conn = std::make_shared<RecordingConn>();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Initial> initials;
};

const Bytes kDcid = {1, 2, 3, 4, 5, 6, 7, 8};
const Bytes kScid = {9, 9, 9, 9, 9, 9, 9, 9};

TEST(QuicEndpoint, UnknownVersionGetsVersionNegotiation) {
  Fixture f(1000);
  Fd client(BoundUdp(nullptr));
  SendTo(client.fd, f.addr, InitialPacket(0x1a2a3a4a, kDcid, kScid));
  auto reply = Recv(client.fd);
  ASSERT_TRUE(reply);
  // One first byte, four of version, two ID lengths and the two 8-byte IDs make 23 bytes; the list
  // of versions follows them.
  ASSERT_GE(reply->size(), 7u + kDcid.size() + kScid.size());
  EXPECT_EQ((*reply)[0] & 0x80, 0x80);
  EXPECT_EQ(Bytes(reply->begin() + 1, reply->begin() + 5), (Bytes{0, 0, 0, 0})) << "version 0 marks negotiation";
  // Our IDs swapped: the client's source ID comes back as destination.
  EXPECT_EQ(Bytes(reply->begin() + 6, reply->begin() + 6 + kScid.size()), kScid);
  const Bytes v1{0, 0, 0, 1};
  EXPECT_NE(std::search(reply->begin(), reply->end(), v1.begin(), v1.end()), reply->end()) << "offers version 1";
  EXPECT_FALSE(f.WaitInitial(1, 100ms));
}

TEST(QuicEndpoint, RetryTokenValidatesTheAddress) {
  // No unvalidated connections at all: every client proves its address.
  Fixture f(0);
  Fd client(BoundUdp(nullptr));
  SendTo(client.fd, f.addr, InitialPacket(1, kDcid, kScid));
  auto retry = Recv(client.fd);
  ASSERT_TRUE(retry);
  EXPECT_FALSE(f.WaitInitial(1, 100ms)) << "no connection before the address is proven";
  // Long header, fixed bit and type 3, which is Retry in version 1. The low four bits carry
  // nothing in a Retry, so they are masked off.
  ASSERT_EQ((*retry)[0] & 0xf0, 0xf0) << "a Retry packet";
  // version, our ID as destination, the new source ID, then the token and
  // the 16-byte integrity tag.
  size_t pos = 5;
  const size_t dlen = (*retry)[pos++];
  EXPECT_EQ(Bytes(retry->begin() + pos, retry->begin() + pos + dlen), kScid);
  pos += dlen;
  const size_t slen = (*retry)[pos++];
  const Bytes retry_scid(retry->begin() + pos, retry->begin() + pos + slen);
  pos += slen;
  // The token has no length field: it is whatever lies between the source ID and the tag.
  const Bytes token(retry->begin() + pos, retry->end() - 16);
  ASSERT_FALSE(token.empty());

  // Bad tokens: forged, for another destination ID, from another address.
  Bytes forged = token;
  // Flipping one bit keeps the length intact, so what gets refused is the token's content and not
  // its framing.
  forged[forged.size() / 2] ^= 1;
  // Bound to the same loopback IP as `client`, so the two differ in port alone: the token has to
  // be tied to the port as well.
  Fd other(BoundUdp(nullptr));
  struct Case {
    const char* name;
    int fd;
    Bytes dcid;
    Bytes token;
  } bad[] = {
      {"forged", client.fd, retry_scid, forged},
      {"other destination", client.fd, kDcid, token},
      {"other address", other.fd, retry_scid, token},
  };
  // Each case has to leave the count of Initials at zero, since a single accepted one would
  // satisfy WaitInitial(1) in the later cases too.
  for (const Case& c : bad) {
    SendTo(c.fd, f.addr, InitialPacket(1, c.dcid, kScid, c.token));
    EXPECT_FALSE(f.WaitInitial(1, 200ms)) << c.name;
  }

  // The genuine token still works after the refused attempts that carried it, so a refusal does
  // not use it up.
  SendTo(client.fd, f.addr, InitialPacket(1, retry_scid, kScid, token));
  auto in = f.WaitInitial(1);
  ASSERT_TRUE(in);
  EXPECT_TRUE(in->validated);
  // This Initial names the Retry's ID as its destination, so kDcid can only come from what the
  // endpoint kept or put in the token.
  EXPECT_EQ(in->odcid, kDcid) << "the original destination ID, for the transport parameters";
  EXPECT_EQ(in->retry_scid, retry_scid);
  EXPECT_EQ(in->scid, kScid);
}

TEST(QuicEndpoint, RoutesByConnectionID) {
  Fixture f(1000);
  Fd client(BoundUdp(nullptr));
  SendTo(client.fd, f.addr, InitialPacket(1, kDcid, kScid));
  auto in = f.WaitInitial(1);
  ASSERT_TRUE(in);
  // The burst covers this client, so it is accepted without a Retry, and there is no earlier
  // destination ID to report.
  EXPECT_FALSE(in->validated);
  EXPECT_TRUE(in->odcid.empty());
  ASSERT_TRUE(f.conn->WaitFor(1)) << "the Initial itself reaches the new connection";

  // A packet for the connection's ID reaches it; one for an unknown ID and
  // a second Initial on its way are told apart.
  SendTo(client.fd, f.addr, ShortPacket(f.routed));
  ASSERT_TRUE(f.conn->WaitFor(2));
  EXPECT_EQ(f.conn->got[1], ShortPacket(f.routed));
  // An ID of the right length that was not associated with a connection.
  SendTo(client.fd, f.addr, ShortPacket(Bytes(kCidLength, 0x11)));
  EXPECT_FALSE(f.conn->WaitFor(3, 200ms));
  // The unknown ID got a stateless reset instead: a short header, shorter
  // than what came.
  auto reset = Recv(client.fd);
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)[0] & 0xc0, 0x40);
  // Being shorter than its trigger keeps two endpoints from answering each other's resets forever.
  EXPECT_LT(reset->size(), ShortPacket(Bytes(kCidLength, 0x11)).size());
  // Once dissociated, the ID routes nowhere.
  std::promise<void> done;
  // Dissociate runs on the endpoint's own context, and waiting for the promise makes sure that the
  // ID is gone before the next packet is sent.
  boost::asio::post(f.ep->Context(), [&] {
    f.ep->Dissociate(f.routed);
    done.set_value();
  });
  done.get_future().wait();
  SendTo(client.fd, f.addr, ShortPacket(f.routed));
  EXPECT_FALSE(f.conn->WaitFor(3, 200ms));
}

TEST(QuicEndpoint, WildcardSocketKnowsEachDatagramsDestination) {
  Fixture f(1000, INADDR_ANY);
  const uint16_t port = ntohs(reinterpret_cast<const sockaddr_in*>(&f.addr.ss)->sin_port);
  for (const char* host : {"127.0.0.1", "127.0.0.2"}) {
    Addr to = f.addr;
    ::inet_pton(AF_INET, host, &reinterpret_cast<sockaddr_in*>(&to.ss)->sin_addr);
    Fd client(BoundUdp(nullptr));
    // The reply to an unknown version leaves from the address it came to.
    SendTo(client.fd, to, InitialPacket(0x1a2a3a4a, kDcid, kScid));
    pollfd p{client.fd, POLLIN, 0};
    ASSERT_EQ(::poll(&p, 1, 2000), 1) << host;
    Addr from;
    from.len = sizeof(from.ss);
    uint8_t buf[2048];
    ASSERT_GT(::recvfrom(client.fd, buf, sizeof(buf), 0, from.sa(), &from.len), 0);
    EXPECT_EQ(from.String(), fmt::format("{}:{}", host, port));
  }
  Fd client(BoundUdp(nullptr));
  Addr to = f.addr;
  ::inet_pton(AF_INET, "127.0.0.2", &reinterpret_cast<sockaddr_in*>(&to.ss)->sin_addr);
  SendTo(client.fd, to, InitialPacket(1, kDcid, kScid));
  auto in = f.WaitInitial(1);
  ASSERT_TRUE(in);
  EXPECT_EQ(in->local.String(), fmt::format("127.0.0.2:{}", port)) << "the path's local address";
}

// The Retry's source ID and token.
std::pair<Bytes, Bytes> ParseRetry(const Bytes& retry) {
  size_t pos = 5;
  // Skips the destination ID and its length byte: with an 8-byte ID, pos goes from 5 to 14, where
  // the source ID's length is.
  pos += 1 + retry[pos];
  const size_t slen = retry[pos++];
  Bytes scid(retry.begin() + pos, retry.begin() + pos + slen);
  pos += slen;
  return {scid, Bytes(retry.begin() + pos, retry.end() - 16)};
}

TEST(QuicEndpoint, HandshakesInFlightAreBounded) {
  // Past 2 handshakes in flight clients prove their address; past 3 none is
  // taken. The token bucket has plenty.
  Addr addr;
  Fd server(BoundUdp(&addr));
  EndpointOptions o;
  o.retry_handshakes = 2;
  o.max_handshakes = 3;
  auto started = Endpoint::Start(server.fd, o, [] { return std::make_shared<TlsConfig>(); });
  ASSERT_TRUE(started) << started.error();
  std::shared_ptr<Endpoint> ep = *started;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<RecordingConn>> made;
  ep->AddAcceptor([&](Endpoint&, const Initial&) -> std::shared_ptr<Conn> {
    // A connection of its own for each Initial, as HandshakeEnded tells handshakes apart by the
    // connection's pointer.
    auto c = std::make_shared<RecordingConn>();
    std::lock_guard lock(mu);
    made.push_back(c);
    cv.notify_all();
    return c;
  });
  auto accepted = [&](size_t n, std::chrono::milliseconds d) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, d, [&] { return made.size() >= n; });
  };
  // Runs `f` on the endpoint's context and blocks until it is done, which keeps the captured
  // references valid. Calling it from that context would deadlock.
  auto on_thread = [&](auto f) {
    std::promise<void> done;
    boost::asio::post(ep->Context(), [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  };
  Fd client(BoundUdp(nullptr));
  // Different IDs make Initials from the one socket count as separate clients.
  auto dcid = [](uint8_t n) { return Bytes(8, n); };
  // What an Initial gets: a connection (true) or, without one, the reply.
  auto send = [&](const Bytes& packet, size_t made_before) -> std::pair<bool, std::optional<Bytes>> {
    SendTo(client.fd, addr, packet);
    // `made_before` is the number of connections so far; one more within 300 ms means that this
    // Initial was accepted.
    if (accepted(made_before + 1, 300ms)) return {true, std::nullopt};
    return {false, Recv(client.fd)};
  };

  ASSERT_TRUE(send(InitialPacket(1, dcid(1), kScid), 0).first);
  ASSERT_TRUE(send(InitialPacket(1, dcid(2), kScid), 1).first);
  auto [taken, retry] = send(InitialPacket(1, dcid(3), kScid), 2);
  ASSERT_FALSE(taken) << "a third unproven client is asked to prove its address";
  ASSERT_TRUE(retry);
  ASSERT_EQ((*retry)[0] & 0xf0, 0xf0) << "a Retry";
  auto [rscid, token] = ParseRetry(*retry);
  ASSERT_TRUE(send(InitialPacket(1, rscid, kScid, token), 2).first) << "a proven address is served";

  // The bound holds for proven addresses too: the client is refused at once
  // (CONNECTION_CLOSE in an Initial), and no connection is made.
  auto [taken4, retry4] = send(InitialPacket(1, dcid(4), kScid), 3);
  // With three in flight an unproven client still gets a Retry; the refusal comes once it returns
  // with a valid token.
  ASSERT_FALSE(taken4);
  ASSERT_TRUE(retry4);
  auto [rscid4, token4] = ParseRetry(*retry4);
  auto [taken5, refusal] = send(InitialPacket(1, rscid4, kScid, token4), 3);
  EXPECT_FALSE(taken5);
  ASSERT_TRUE(refusal) << "the client hears it is refused";
  EXPECT_EQ((*refusal)[0] & 0xf0, 0xc0) << "an Initial packet";
  size_t in_flight = 0;
  on_thread([&] { in_flight = ep->HandshakesInFlight(); });
  EXPECT_EQ(in_flight, 3u);

  // Handshakes that end (done or given up) make room again; ending one twice
  // counts once.
  on_thread([&] {
    // Three in flight, less made[0] and made[1], leaves one; the repeated call for made[0] changes
    // nothing.
    ep->HandshakeEnded(made[0].get());
    ep->HandshakeEnded(made[0].get());
    ep->HandshakeEnded(made[1].get());
    in_flight = ep->HandshakesInFlight();
  });
  EXPECT_EQ(in_flight, 1u);
  // One in flight is below retry_handshakes, so no Retry is asked for.
  EXPECT_TRUE(send(InitialPacket(1, dcid(6), kScid), 3).first) << "room for an unproven client again";
  // Closed while the mutex and the vector that the acceptor captures by reference still exist.
  ep->Close();
}

TEST(QuicEndpoint, TokenBucketAllowsBurstsThenTheRate) {
  // Two tokens a second and at most three saved up. Times are passed in, so the test needs no
  // sleep.
  TokenBucket b(2, 3);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(b.Take(t0));
  EXPECT_TRUE(b.Take(t0));
  EXPECT_TRUE(b.Take(t0));
  EXPECT_FALSE(b.Take(t0)) << "the burst is spent";
  // 0.4 s at two a second yields 0.8 of a token, not yet a whole one; at 0.6 s it is 1.2.
  EXPECT_FALSE(b.Take(t0 + 400ms));
  EXPECT_TRUE(b.Take(t0 + 600ms)) << "two a second";
  // The 9.4 s since the last success would earn 18.8 tokens, but the bucket holds three.
  EXPECT_TRUE(b.Take(t0 + 10s));
  EXPECT_TRUE(b.Take(t0 + 10s));
  EXPECT_TRUE(b.Take(t0 + 10s));
  EXPECT_FALSE(b.Take(t0 + 10s)) << "never more than the burst";
}

}  // namespace
}  // namespace orvak::quic
