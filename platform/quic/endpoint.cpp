/*
 * Runs a UDP socket's event loop on a thread of its own and turns each readable wakeup into calls
 * on connections. ReadLoop fills a shared buffer, splits coalesced reads and passes the pieces to
 * Dispatch, which finds the connection in conns_ or falls through to HandleUnknown. That path
 * replies without keeping state (reset, Retry, refusal) or has an acceptor make a connection.
 * conns_, handshaking_ and the token bucket have no lock and belong to the loop thread, while the
 * acceptor list has a mutex because other threads may change it. Close posts the teardown to the
 * same loop for that reason.
 */
#include "platform/quic/endpoint.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "platform/async/io_pool.h"
#include "platform/quic/packet_io.h"

#ifndef UDP_GRO
// Some libc headers lack the name even where the running kernel has the option.
#define UDP_GRO 104
#endif

namespace orvak::quic {

namespace asio = boost::asio;

namespace {

// One recvmmsg call fills up to 16 slots of 64 KiB, so the buffer in Impl takes 1 MiB per
// endpoint.
constexpr size_t kRecvBatch = 16;
constexpr size_t kRecvBuffer = 64 << 10;
// How long a Retry token stays good.
constexpr auto kRetryTokenLifetime = std::chrono::seconds(10);

// An unset address has family 0 and counts as not wildcard, which is what a failed getsockname in
// the constructor leaves behind.
bool IsWildcard(const Addr& a) {
  if (a.ss.ss_family == AF_INET) return reinterpret_cast<const sockaddr_in*>(&a.ss)->sin_addr.s_addr == htonl(INADDR_ANY);
  if (a.ss.ss_family == AF_INET6) {
    return IN6_IS_ADDR_UNSPECIFIED(&reinterpret_cast<const sockaddr_in6*>(&a.ss)->sin6_addr);
  }
  return false;
}

// The local address a datagram came to: the socket's port at the
// destination that IP_PKTINFO or IPV6_PKTINFO reports.
Addr DestinationOf(const Addr& socket_local, const in_pktinfo* v4, const in6_pktinfo* v6) {
  Addr a = socket_local;
  // The port stays in network byte order from here to the result, so no conversion is needed.
  const uint16_t port = socket_local.ss.ss_family == AF_INET6
                            ? reinterpret_cast<const sockaddr_in6*>(&socket_local.ss)->sin6_port
                            : reinterpret_cast<const sockaddr_in*>(&socket_local.ss)->sin_port;
  if (v6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
    // A mapped IPv4 destination has no place in the address of an IPv4 socket, so the bound
    // address stands.
    if (IN6_IS_ADDR_V4MAPPED(&v6->ipi6_addr) && socket_local.ss.ss_family != AF_INET6) return a;
    // Addr compares raw bytes, so flow info and scope must be zero for two datagrams to the same
    // destination to give equal addresses.
    std::memset(in6, 0, sizeof(*in6));
    in6->sin6_family = AF_INET6;
    in6->sin6_port = port;
    in6->sin6_addr = v6->ipi6_addr;
    a.len = sizeof(*in6);
  } else if (v4) {
    if (socket_local.ss.ss_family == AF_INET6) {
      // A v4 datagram on a dual-stack socket: its mapped form.
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&a.ss);
      std::memset(in6, 0, sizeof(*in6));
      in6->sin6_family = AF_INET6;
      in6->sin6_port = port;
      in6->sin6_addr.s6_addr[10] = 0xff;
      in6->sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&in6->sin6_addr.s6_addr[12], &v4->ipi_addr, 4);
      a.len = sizeof(*in6);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&a.ss);
      in->sin_addr = v4->ipi_addr;
    }
  }
  return a;
}

// Connection IDs are raw bytes and may hold zeros, hence the explicit length. The string serves
// only as a hashable map key.
std::string Key(std::span<const uint8_t> cid) { return std::string(reinterpret_cast<const char*>(cid.data()), cid.size()); }

// An ngtcp2_cid has room for NGTCP2_MAX_CIDLEN bytes; longer input is cut to that.
ngtcp2_cid Cid(std::span<const uint8_t> b) {
  ngtcp2_cid c{};
  ngtcp2_cid_init(&c, b.data(), std::min(b.size(), size_t{NGTCP2_MAX_CIDLEN}));
  return c;
}

}  // namespace

// IPv6 hosts are bracketed to keep their colons apart from the port's. An unset address or another
// family gives an empty string.
std::string Addr::String() const {
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof(host));
    return fmt::format("{}:{}", host, ntohs(in->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof(host));
    return fmt::format("[{}]:{}", host, ntohs(in6->sin6_port));
  }
  return "";
}

// Compares the used bytes, not the meaning: an IPv4 address and its mapped IPv6 form differ, and
// so do two IPv6 addresses with different scope or flow info. Two addresses of length 0 are equal.
bool Addr::operator==(const Addr& o) const { return len == o.len && std::memcmp(&ss, &o.ss, len) == 0; }

const std::vector<uint32_t>& SupportedVersions() {
  static const std::vector<uint32_t> v = {NGTCP2_PROTO_VER_V1};
  return v;
}

TokenBucket::TokenBucket(double rate, double burst) : rate_(rate), burst_(burst), tokens_(burst) {}

// Refills for the time since the last call, then spends one token if a whole one is there.
// Fractions carry over: at 1000 a second, an empty bucket asked after 0.4 ms holds 0.4 and
// refuses, and 0.6 ms later it reaches 1 and grants.
bool TokenBucket::Take(std::chrono::steady_clock::time_point now) {
  // The zero time marks a bucket not yet used. It is full already, and there is no earlier call to
  // measure from.
  if (last_ != std::chrono::steady_clock::time_point{}) {
    tokens_ = std::min(burst_, tokens_ + std::chrono::duration<double>(now - last_).count() * rate_);
  }
  // Moves forward on a refusal too, as the time up to now is already counted in tokens_.
  last_ = now;
  if (tokens_ < 1) return false;
  tokens_ -= 1;
  return true;
}

// Member order matters: the work guard and the descriptor refer to ioc, so ioc is declared first
// and destroyed last. The descriptor owns the duplicated fd, and the guard keeps run() from
// returning while nothing is pending.
struct Endpoint::Impl {
  explicit Impl(int fd) : work(asio::make_work_guard(ioc)), sock(ioc, fd) {}
  asio::io_context ioc;
  asio::executor_work_guard<asio::io_context::executor_type> work;
  asio::posix::stream_descriptor sock;
  std::vector<uint8_t> bufs = std::vector<uint8_t>(kRecvBatch * kRecvBuffer);
};

Result<std::shared_ptr<Endpoint>> Endpoint::Start(int fd, EndpointOptions opts,
                                                  std::function<std::shared_ptr<const TlsConfig>()> tls) {
  // The duplicate lets the caller close its own fd at any time, but both share one open socket, so
  // flags and socket options set here show through the caller's fd as well.
  const int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(Errorf("dup: {}", std::strerror(errno)));
  // Non-blocking for the whole open socket; the pool's own reads and writes
  // pass MSG_DONTWAIT anyway.
  ::fcntl(dup, F_SETFL, ::fcntl(dup, F_GETFL) | O_NONBLOCK);
  // Plain new, as the constructor is private and out of reach of make_shared.
  std::shared_ptr<Endpoint> ep(new Endpoint(dup, opts, std::move(tls)));
  // The thread holds a raw pointer: a shared one would keep the endpoint alive for as long as the
  // loop runs, and the destructor that stops the loop would not be reached.
  ep->thread_ = std::thread([raw = ep.get()] {
    // Handlers run here as on a worker, and may wait in place on this loop.
    async::SetCurrentWorkerContext(&raw->impl_->ioc);
    raw->impl_->ioc.run();
  });
  // The first wait starts on the loop thread, and only after a shared_ptr owns the endpoint, since
  // ReadLoop relies on weak_from_this().
  asio::post(ep->impl_->ioc, [w = std::weak_ptr<Endpoint>(ep)] {
    if (auto e = w.lock()) e->ReadLoop();
  });
  return ep;
}

Endpoint::Endpoint(int fd, EndpointOptions opts, std::function<std::shared_ptr<const TlsConfig>()> tls)
    : fd_(fd),
      opts_(opts),
      tls_(std::move(tls)),
      secret_(32),
      impl_(std::make_unique<Impl>(fd)),
      bucket_(opts.unvalidated_rate, opts.unvalidated_burst) {
  // getsockname reads this as the room available and overwrites it with the size of the address.
  local_.len = sizeof(local_.ss);
  if (::getsockname(fd_, local_.sa(), &local_.len) != 0) local_.len = 0;
  // Each endpoint draws its own secret, so Retry and reset tokens made under one endpoint do not
  // verify under another.
  RAND_bytes(secret_.data(), static_cast<int>(secret_.size()));
  // Coalesced reads where the kernel has them.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_UDP, UDP_GRO, &one, sizeof(one));
  // On a wildcard address, each datagram's own destination is the local
  // address of its path, and replies leave from it.
  wildcard_ = IsWildcard(local_);
  if (wildcard_) {
    // An IPv6 socket may be dual-stack and receive IPv4 datagrams too, so both kinds of packet
    // info are requested.
    if (local_.ss.ss_family == AF_INET6) {
      ::setsockopt(fd_, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
      ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    } else {
      ::setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    }
  }
}

Endpoint::~Endpoint() {
  Close();
}

// Ids start at 1 and are not reused, so removing an old id a second time cannot hit a newer
// acceptor.
uint64_t Endpoint::AddAcceptor(Acceptor a) {
  std::lock_guard lock(acceptors_mu_);
  acceptors_.emplace_back(next_acceptor_, std::move(a));
  return next_acceptor_++;
}

void Endpoint::RemoveAcceptor(uint64_t id) {
  std::lock_guard lock(acceptors_mu_);
  std::erase_if(acceptors_, [id](const auto& e) { return e.first == id; });
}

// Only the first call does the work; a later one returns at once, even while the first still waits
// for the thread.
void Endpoint::Close() {
  if (closed_.exchange(true)) return;
  asio::post(impl_->ioc, [this] {
    boost::system::error_code ec;
    impl_->sock.cancel(ec);
    // Moved out before the loop because Terminate may call Dissociate, which would otherwise erase
    // from the map being walked.
    auto conns = std::move(conns_);
    conns_.clear();
    handshaking_.clear();
    for (auto& [k, c] : conns) {
      // The map has one entry per connection ID, so a connection known by two IDs is terminated
      // twice and must tolerate it.
      if (c) c->Terminate();
    }
    conns.clear();
    impl_->work.reset();
    // Makes run() return even if handlers are still queued; those do not run.
    impl_->ioc.stop();
  });
  if (thread_.joinable()) {
    // A thread cannot join itself.
    if (OnThread()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
  boost::system::error_code ec;
  impl_->sock.close(ec);
}

asio::io_context& Endpoint::Context() { return impl_->ioc; }

// Adds one more ID for a connection, or moves the ID to this one if it was taken. Each entry
// shares ownership, so a connection stays alive at least until its last ID is dissociated. Call it
// on the endpoint's thread.
void Endpoint::Associate(std::span<const uint8_t> cid, std::shared_ptr<Conn> conn) {
  conns_[Key(cid)] = std::move(conn);
}

void Endpoint::Dissociate(std::span<const uint8_t> cid) { conns_.erase(Key(cid)); }

// Arms a single wait for readability; the handler drains the socket and calls this again. When the
// wait fails or the endpoint is closed, the handler returns without arming another, which ends the
// chain.
void Endpoint::ReadLoop() {
  if (closed_) return;
  impl_->sock.async_wait(asio::posix::stream_descriptor::wait_read,
                         [w = weak_from_this()](const boost::system::error_code& ec) {
                           // The pending wait does not keep the endpoint alive, but this reference
                           // does for the whole batch, even if a connection drops the last other
                           // one.
                           auto self = w.lock();
                           if (!self || ec || self->closed_) return;
                           Impl& im = *self->impl_;
                           // At most 8 batches of 16 reads, 128 in all, before other work queued
                           // on the loop gets a turn. Data left over makes the next wait complete
                           // at once.
                           for (int round = 0; round < 8; round++) {
                             mmsghdr msgs[kRecvBatch];
                             iovec iov[kRecvBatch];
                             Addr from[kRecvBatch];
                             alignas(cmsghdr) char ctrl[kRecvBatch][CMSG_SPACE(sizeof(int)) +
                                                                    CMSG_SPACE(sizeof(in6_pktinfo))];
                             for (size_t i = 0; i < kRecvBatch; i++) {
                               iov[i] = {im.bufs.data() + i * kRecvBuffer, kRecvBuffer};
                               std::memset(&msgs[i], 0, sizeof(msgs[i]));
                               msgs[i].msg_hdr.msg_iov = &iov[i];
                               msgs[i].msg_hdr.msg_iovlen = 1;
                               msgs[i].msg_hdr.msg_name = &from[i].ss;
                               msgs[i].msg_hdr.msg_namelen = sizeof(from[i].ss);
                               msgs[i].msg_hdr.msg_control = ctrl[i];
                               msgs[i].msg_hdr.msg_controllen = sizeof(ctrl[i]);
                             }
                             const int n = ::recvmmsg(self->fd_, msgs, kRecvBatch, MSG_DONTWAIT, nullptr);
                             if (n <= 0) break;
                             // closed_ is checked for each message because handling the one before
                             // may have closed the endpoint.
                             for (int i = 0; i < n && !self->closed_; i++) {
                               from[i].len = msgs[i].msg_hdr.msg_namelen;
                               size_t seg = 0;
                               in_pktinfo v4{};
                               in6_pktinfo v6{};
                               bool has_v4 = false, has_v6 = false;
                               for (cmsghdr* c = CMSG_FIRSTHDR(&msgs[i].msg_hdr); c;
                                    c = CMSG_NXTHDR(&msgs[i].msg_hdr, c)) {
                                 if (c->cmsg_level == IPPROTO_UDP && c->cmsg_type == UDP_GRO) {
                                   int v;
                                   std::memcpy(&v, CMSG_DATA(c), sizeof(v));
                                   seg = static_cast<size_t>(v);
                                 } else if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
                                   std::memcpy(&v4, CMSG_DATA(c), sizeof(v4));
                                   has_v4 = true;
                                 } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
                                   std::memcpy(&v6, CMSG_DATA(c), sizeof(v6));
                                   has_v6 = true;
                                 }
                               }
                               const Addr local = self->wildcard_ ? DestinationOf(self->local_, has_v4 ? &v4 : nullptr,
                                                                                  has_v6 ? &v6 : nullptr)
                                                                  : self->local_;
                               std::span<const uint8_t> all(im.bufs.data() + i * kRecvBuffer, msgs[i].msg_len);
                               // Without a GRO size the read is one datagram. With one, 3000 bytes
                               // at a size of 1200 become datagrams of 1200, 1200 and 600. An
                               // empty read skips the loop, which also keeps the step from being
                               // 0.
                               if (seg == 0) seg = all.size();
                               for (size_t off = 0; off < all.size(); off += seg) {
                                 // The span points into the shared buffer that the next batch
                                 // overwrites, so a receiver must copy what it keeps.
                                 self->Dispatch(local, from[i], all.subspan(off, std::min(seg, all.size() - off)));
                               }
                             }
                             // A batch that is not full means the socket was drained, which saves
                             // a call that would find nothing.
                             if (static_cast<size_t>(n) < kRecvBatch) break;
                           }
                           self->ReadLoop();
                         });
}

void Endpoint::Dispatch(const Addr& local, const Addr& remote, std::span<const uint8_t> data) {
  ngtcp2_version_cid vc{};
  // Long headers state the length of their connection IDs, short ones do not. The fixed kCidLength
  // is assumed for those, so IDs this side issues must be exactly that long to be routed.
  const int rv = ngtcp2_pkt_decode_version_cid(&vc, data.data(), data.size(), kCidLength);
  if (rv == NGTCP2_ERR_VERSION_NEGOTIATION) {
    // The IDs trade places: the client's source ID becomes the destination of the reply.
    SendVersionNegotiation(local, remote, {vc.scid, vc.scidlen}, {vc.dcid, vc.dcidlen});
    return;
  }
  if (rv != 0) return;
  if (auto it = conns_.find(Key({vc.dcid, vc.dcidlen})); it != conns_.end()) {
    auto conn = it->second;  // the call may dissociate it
    conn->OnDatagram(local, remote, data);
    return;
  }
  HandleUnknown(local, remote, data);
}

// Short headers get a stateless reset and Initials may open a connection; other long-header
// packets are dropped. The checks run from cheapest to dearest, and nothing is stored until an
// acceptor returns a connection.
void Endpoint::HandleUnknown(const Addr& local, const Addr& remote, std::span<const uint8_t> data) {
  // The top bit of the first byte is set for long headers and clear for short ones.
  if (!data.empty() && (data[0] & 0x80) == 0) {
    SendStatelessReset(local, remote, data);
    return;
  }
  ngtcp2_pkt_hd hd{};
  if (ngtcp2_accept(&hd, data.data(), data.size()) != 0) return;
  if (hd.type != NGTCP2_PKT_INITIAL) return;
  Initial in;
  in.version = hd.version;
  in.dcid.assign(hd.dcid.data, hd.dcid.data + hd.dcid.datalen);
  in.scid.assign(hd.scid.data, hd.scid.data + hd.scid.datalen);
  in.local = local;
  in.remote = remote;
  const uint64_t now = NowNanos();
  // Other kinds of token are not checked here: such a client goes on as unvalidated and may still
  // be sent a Retry.
  if (hd.token.len > 0 && hd.token.base[0] == NGTCP2_CRYPTO_TOKEN_MAGIC_RETRY) {
    ngtcp2_cid odcid{};
    if (ngtcp2_crypto_verify_retry_token(
            &odcid, hd.token.base, hd.token.len, secret_.data(), secret_.size(), hd.version,
            reinterpret_cast<const ngtcp2_sockaddr*>(remote.sa()), remote.len, &hd.dcid,
            std::chrono::duration_cast<std::chrono::nanoseconds>(kRetryTokenLifetime).count(), now) != 0) {
      // A forged or stale token: the client starts over without it.
      return;
    }
    in.odcid.assign(odcid.data, odcid.data + odcid.datalen);
    // A client answers a Retry by addressing the ID the Retry gave it, so this packet's
    // destination is that ID, and the original one comes out of the token.
    in.retry_scid = in.dcid;
    in.validated = true;
  }
  // Comes before the Retry check and ignores validation, so a proven address does not get past the
  // hard limit.
  if (handshaking_.size() >= opts_.max_handshakes) {
    SendRefusal(in);
    return;
  }
  // Under load, or past the rate of new connections, a client proves its
  // address first: a Retry costs the server no state.
  if (!in.validated && (handshaking_.size() >= opts_.retry_handshakes || !bucket_.Take(std::chrono::steady_clock::now()))) {
    SendRetry(in, in.dcid);
    return;
  }
  Acceptor accept;
  {
    // Copies the acceptor and lets go of the lock before calling it, so it may add or remove
    // acceptors without a deadlock. With three registered, successive connections go to 0, 1, 2
    // and 0 again.
    std::lock_guard lock(acceptors_mu_);
    if (acceptors_.empty()) return;
    accept = acceptors_[turn_++ % acceptors_.size()].second;
  }
  auto conn = accept(*this, in);
  if (!conn) return;
  // Counted before the first datagram is handled: if that call already ends the handshake,
  // HandshakeEnded must find the entry to erase.
  handshaking_.insert(conn.get());
  conn->OnDatagram(local, remote, data);
}

// A short-header packet for no connection of ours (one that ended, or one
// of a process before a restart with another secret is ignored by the peer):
// a stateless reset ends it on the peer's side at once. Always shorter than
// what came, so two endpoints never keep one another busy.
void Endpoint::SendStatelessReset(const Addr& local, const Addr& remote, std::span<const uint8_t> data) {
  constexpr size_t kMinReset = NGTCP2_MIN_STATELESS_RESET_RANDLEN + NGTCP2_STATELESS_RESET_TOKENLEN + 1;
  if (data.size() < 1 + kCidLength || data.size() <= kMinReset) return;
  // In a short header the destination ID follows the first byte directly. The token depends only
  // on that ID and the secret, so it can be made again after the connection's state is gone.
  ngtcp2_cid dcid = Cid(data.subspan(1, kCidLength));
  uint8_t token[NGTCP2_STATELESS_RESET_TOKENLEN];
  if (ngtcp2_crypto_generate_stateless_reset_token(token, secret_.data(), secret_.size(), &dcid) != 0) return;
  // Takes the 16-byte token and 2 more bytes off the incoming size, up to 64 random bytes. A
  // 40-byte packet gets 22 random bytes plus the token, 38 in all; a 23-byte one gets 5, the least
  // allowed.
  const size_t randlen = std::min<size_t>(data.size() - 1 - NGTCP2_STATELESS_RESET_TOKENLEN - 1, 64);
  if (randlen < NGTCP2_MIN_STATELESS_RESET_RANDLEN) return;
  uint8_t rand[64];
  RAND_bytes(rand, static_cast<int>(randlen));
  uint8_t buf[1 + 64 + NGTCP2_STATELESS_RESET_TOKENLEN];
  const ngtcp2_ssize n = ngtcp2_pkt_write_stateless_reset(buf, sizeof(buf), token, rand, randlen);
  if (n > 0) Send(local, remote, {buf, static_cast<size_t>(n)}, 0);
}

// Gives the client a fresh random ID to address next. The token binds that ID, the original one
// and the client's address, so HandleUnknown can check all three later from the packet alone. On
// failure nothing is sent.
void Endpoint::SendRetry(const Initial& in, std::span<const uint8_t> odcid_bytes) {
  uint8_t scid_bytes[kCidLength];
  RAND_bytes(scid_bytes, sizeof(scid_bytes));
  ngtcp2_cid scid = Cid(scid_bytes), odcid = Cid(odcid_bytes), dcid = Cid(in.scid);
  uint8_t token[NGTCP2_CRYPTO_MAX_RETRY_TOKENLEN];
  const ngtcp2_ssize tokenlen = ngtcp2_crypto_generate_retry_token(
      token, secret_.data(), secret_.size(), in.version, reinterpret_cast<const ngtcp2_sockaddr*>(in.remote.sa()),
      in.remote.len, &scid, &odcid, NowNanos());
  if (tokenlen < 0) return;
  uint8_t buf[1500];
  const ngtcp2_ssize n = ngtcp2_crypto_write_retry(buf, sizeof(buf), in.version, &dcid, &scid, &odcid, token,
                                                   static_cast<size_t>(tokenlen));
  if (n < 0) return;
  Send(in.local, in.remote, {buf, static_cast<size_t>(n)}, 0);
}

// Too many handshakes in flight: the client hears at once that it is
// refused, from an Initial this side keeps no state for.
void Endpoint::SendRefusal(const Initial& in) {
  // The IDs are swapped for the reply. The client's chosen destination ID must be kept as the
  // source, since the keys that protect Initial packets derive from it.
  ngtcp2_cid dcid = Cid(in.scid), scid = Cid(in.dcid);
  uint8_t buf[1500];
  const ngtcp2_ssize n = ngtcp2_crypto_write_connection_close(buf, sizeof(buf), in.version, &dcid, &scid,
                                                              NGTCP2_CONNECTION_REFUSED, nullptr, 0);
  if (n > 0) Send(in.local, in.remote, {buf, static_cast<size_t>(n)}, 0);
}

void Endpoint::SendVersionNegotiation(const Addr& local, const Addr& remote, std::span<const uint8_t> dcid,
                                      std::span<const uint8_t> scid) {
  uint8_t buf[1500];
  uint8_t unused = 0;
  // A version negotiation packet leaves the low bits of its first byte unused, and they are filled
  // at random.
  RAND_bytes(&unused, 1);
  const auto& sv = SupportedVersions();
  const ngtcp2_ssize n = ngtcp2_pkt_write_version_negotiation(buf, sizeof(buf), unused, dcid.data(), dcid.size(),
                                                              scid.data(), scid.size(), sv.data(), sv.size());
  if (n > 0) Send(local, remote, {buf, static_cast<size_t>(n)}, 0);
}

// The source address of a reply on a wildcard socket, as a control message.
size_t Endpoint::SourceControl(const Addr& local, char* buf, size_t room) const {
  // Returning 0 means no control message, and the kernel picks the source. The room is checked
  // against the larger of the two structures, so either fits.
  if (!wildcard_ || room < CMSG_SPACE(sizeof(in6_pktinfo))) return 0;
  // A message header that is never sent; it only lets the CMSG macros lay out the buffer.
  msghdr fake{};
  fake.msg_control = buf;
  fake.msg_controllen = room;
  cmsghdr* c = CMSG_FIRSTHDR(&fake);
  if (local.ss.ss_family == AF_INET) {
    // The interface index stays 0 here and in the IPv6 case, leaving the choice of interface to
    // routing.
    in_pktinfo pi{};
    pi.ipi_spec_dst = reinterpret_cast<const sockaddr_in*>(&local.ss)->sin_addr;
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(pi));
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(pi));
  }
  if (local.ss.ss_family == AF_INET6) {
    const auto& a6 = reinterpret_cast<const sockaddr_in6*>(&local.ss)->sin6_addr;
    // Naming the wildcard as a source would say nothing, so the kernel chooses.
    if (IN6_IS_ADDR_UNSPECIFIED(&a6)) return 0;
    in6_pktinfo pi{};
    pi.ipi6_addr = a6;
    c->cmsg_level = IPPROTO_IPV6;
    c->cmsg_type = IPV6_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(pi));
    std::memcpy(CMSG_DATA(c), &pi, sizeof(pi));
    return CMSG_SPACE(sizeof(pi));
  }
  return 0;
}

Error Endpoint::Send(const Addr& local, const Addr& remote, std::span<const uint8_t> data, size_t segment) {
  // Aligned because SourceControl writes a cmsghdr straight into it, and zeroed so that padding
  // holds no stray stack bytes.
  alignas(cmsghdr) char src[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  const size_t src_len = SourceControl(local, src, sizeof(src));
  return SendDatagrams(fd_, &remote, {src, src_len}, data, segment, gso_);
}

}  // namespace orvak::quic
