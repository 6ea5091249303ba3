/*
 * Prepares ngtcp2 and GnuTLS for QUIC and moves outgoing packets to the socket. On the send path,
 * WritePackets takes stream data from nghttp3, has ngtcp2 pack it into a shared buffer, and passes
 * on runs of equally sized packets as one block with a segment size. SendDatagrams accepts a block
 * of that form and cuts it up again, in the kernel through segmentation offload or, failing that,
 * with sendmmsg. The caller's `gso` flag carries the outcome of the offload attempt from one call
 * to the next.
 */
#include "platform/quic/packet_io.h"

#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <nghttp3/nghttp3.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <openssl/rand.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include <fmt/format.h>

#ifndef UDP_SEGMENT
// Lets the code build against headers that lack the constant; whether the running kernel supports
// it shows at the first send.
#define UDP_SEGMENT 103
#endif

namespace orvak::quic {

namespace {

// 16 packets of 1452 bytes are 23232 bytes, which stays below the 64 KiB limit of a single
// offloaded send.
constexpr size_t kSendBatch = 16;

// The error of a failed send, with errno left as the send set it.
Error SendError(const char* what, int err) {
  Error out = Errorf("{}: {}", what, std::strerror(err));
  // Formatting the message may change errno, so it is put back last.
  errno = err;
  return out;
}

// Maps TLS named-group numbers to GnuTLS priority keywords; null marks a number that
// SetTlsPriorities skips.
const char* GroupName(uint16_t group) {
  switch (group) {
    case 29: return "GROUP-X25519";
    case 23: return "GROUP-SECP256R1";
    case 24: return "GROUP-SECP384R1";
    case 25: return "GROUP-SECP521R1";
    default: return nullptr;
  }
}

}  // namespace

// A steady clock keeps changes of the wall time from disturbing ngtcp2's timers. Its epoch is
// arbitrary, so the values compare only with others from this clock.
uint64_t NowNanos() {
  return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::steady_clock::now().time_since_epoch())
                                   .count());
}

void SetCryptoCallbacks(ngtcp2_callbacks& c) {
  c.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
  c.encrypt = ngtcp2_crypto_encrypt_cb;
  c.decrypt = ngtcp2_crypto_decrypt_cb;
  c.hp_mask = ngtcp2_crypto_hp_mask_cb;
  c.update_key = ngtcp2_crypto_update_key_cb;
  c.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  c.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  c.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  c.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  c.rand = [](uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) { RAND_bytes(dest, static_cast<int>(len)); };
}

void SetClientCallbacks(ngtcp2_callbacks& c) {
  SetCryptoCallbacks(c);
  c.client_initial = ngtcp2_crypto_client_initial_cb;
  c.recv_retry = ngtcp2_crypto_recv_retry_cb;
  c.get_new_connection_id = [](ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen, void*) -> int {
    // ngtcp2 asks for at most NGTCP2_MAX_CIDLEN bytes, so the buffer holds any length it passes.
    uint8_t b[NGTCP2_MAX_CIDLEN];
    RAND_bytes(b, static_cast<int>(cidlen));
    ngtcp2_cid_init(cid, b, cidlen);
    RAND_bytes(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    return 0;
  };
}

Error SetTlsPriorities(gnutls_session_int* session, std::span<const uint16_t> groups) {
  std::string chosen;
  for (uint16_t g : groups) {
    const char* name = GroupName(g);
    if (!name) continue;
    const std::string entry = fmt::format(":+{}", name);
    // Repeated groups are added once: {29, 23, 29} gives ":+GROUP-X25519:+GROUP-SECP256R1". A
    // substring search is enough, as none of the names is contained in another.
    if (chosen.find(entry) == std::string::npos) chosen += entry;
  }
  if (chosen.empty()) chosen = ":+GROUP-X25519:+GROUP-SECP256R1:+GROUP-SECP384R1:+GROUP-SECP521R1";
  // GnuTLS applies the keywords from left to right, so each "-...-ALL" has to come before what is
  // added back. Compatibility mode is switched off because QUIC does not allow it.
  const std::string prio = fmt::format(
      "NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:+CHACHA20-POLY1305:+AES-128-CCM:"
      "-GROUP-ALL{}:%DISABLE_TLS13_COMPAT_MODE",
      chosen);
  if (int rv = gnutls_priority_set_direct(session, prio.c_str(), nullptr); rv != 0) {
    return Errorf("gnutls_priority_set_direct: {}", gnutls_strerror(rv));
  }
  return {};
}

// Each round asks nghttp3 for stream data and lets ngtcp2 write at `off`. A packet may take
// several rounds to fill, and the loop ends when ngtcp2 has nothing more it may send.
bool WritePackets(ngtcp2_conn* conn, nghttp3_conn* h3, const SendFunc& send, ngtcp2_connection_close_error* ccerr) {
  std::vector<uint8_t> buf(kMaxPacket * kSendBatch);
  size_t off = 0, seg = 0;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  // Also called on the error paths: ngtcp2 already counts the finished packets as sent, so they
  // have to go out.
  auto flush = [&] {
    if (off > 0) send({buf.data(), off}, seg);
    off = 0;
    seg = 0;
  };
  const uint64_t ts = NowNanos();
  for (;;) {
    // -1 means no stream; ngtcp2 then writes just its own frames, such as acknowledgements.
    int64_t stream_id = -1;
    int fin = 0;
    nghttp3_vec vec[16];
    nghttp3_ssize sveccnt = 0;
    // Once the connection's flow control is used up, nghttp3 is not asked for data, but ngtcp2 can
    // still write other frames.
    if (h3 && ngtcp2_conn_get_max_data_left(conn)) {
      sveccnt = nghttp3_conn_writev_stream(h3, &stream_id, &fin, vec, 16);
      if (sveccnt < 0) {
        ngtcp2_connection_close_error_default(ccerr);
        ngtcp2_connection_close_error_set_application_error(
            ccerr, nghttp3_err_infer_quic_app_error_code(static_cast<int>(sveccnt)), nullptr, 0);
        flush();
        return false;
      }
    }
    ngtcp2_ssize ndatalen = -1;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (fin) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    ngtcp2_pkt_info pi{};
    const size_t room = std::min(kMaxPacket, ngtcp2_conn_get_path_max_tx_udp_payload_size(conn));
    const ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf.data() + off, room, &ndatalen, flags,
                                                     stream_id, reinterpret_cast<const ngtcp2_vec*>(vec),
                                                     static_cast<size_t>(sveccnt), ts);
    if (n < 0) {
      if (n == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
        // Takes the stream out of nghttp3's schedule; without this the next round would be offered
        // the same blocked data again.
        nghttp3_conn_block_stream(h3, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_STREAM_SHUT_WR) {
        nghttp3_conn_shutdown_stream_write(h3, stream_id);
        continue;
      }
      if (n == NGTCP2_ERR_WRITE_MORE) {
        // The data went into a packet that is still open. `off` stays put, because the next call
        // has to continue that packet at the same place.
        nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen));
        continue;
      }
      ngtcp2_connection_close_error_default(ccerr);
      ngtcp2_connection_close_error_set_transport_error_liberr(ccerr, static_cast<int>(n), nullptr, 0);
      flush();
      return false;
    }
    // -1 means that no stream data was written. Zero counts too: it can be a bare FIN, which
    // nghttp3 has to hear about.
    if (ndatalen >= 0 && stream_id >= 0) nghttp3_conn_add_write_offset(h3, stream_id, static_cast<size_t>(ndatalen));
    if (n == 0) break;
    // Datagrams of one size go out in one send; a shorter one ends the batch.
    if (seg == 0) seg = static_cast<size_t>(n);
    off += static_cast<size_t>(n);
    // Sizes 1452, 1452, 900 leave as one batch, closed by the 900. The second condition keeps room
    // for a full packet at `off` before each write.
    if (static_cast<size_t>(n) < seg || off + kMaxPacket > buf.size()) flush();
  }
  flush();
  // Lets ngtcp2 pace the next burst by what was just written, using the same timestamp as the
  // packets.
  ngtcp2_conn_update_pkt_tx_time(conn, ts);
  return true;
}

Error SendDatagrams(int fd, const Addr* remote, std::span<const char> control, std::span<const uint8_t> data,
                    size_t segment, bool& gso) {
  // 3000 bytes with a segment of 1452 become datagrams of 1452, 1452 and 96 bytes.
  if (segment == 0 || segment >= data.size()) segment = data.size();
  sockaddr* name = remote ? const_cast<sockaddr*>(remote->sa()) : nullptr;
  const socklen_t namelen = remote ? remote->len : 0;
  auto send_one = [&](std::span<const uint8_t> d, size_t seg) -> int {
    iovec iov{const_cast<uint8_t*>(d.data()), d.size()};
    msghdr msg{};
    msg.msg_name = name;
    msg.msg_namelen = namelen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    // Fits a source address and a segment size; the IPv6 form is the larger, so an IPv4 address
    // fits as well.
    alignas(cmsghdr) char ctrl[CMSG_SPACE(sizeof(in6_pktinfo)) + CMSG_SPACE(sizeof(uint16_t))] = {};
    size_t used = 0;
    if (!control.empty() && control.size() <= CMSG_SPACE(sizeof(in6_pktinfo))) {
      std::memcpy(ctrl, control.data(), control.size());
      used = control.size();
    }
    if (seg < d.size()) {
      // Starts right behind the copied control data, which therefore has to include its trailing
      // alignment padding.
      cmsghdr* c = reinterpret_cast<cmsghdr*>(ctrl + used);
      c->cmsg_level = IPPROTO_UDP;
      c->cmsg_type = UDP_SEGMENT;
      c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
      const uint16_t s = static_cast<uint16_t>(seg);
      std::memcpy(CMSG_DATA(c), &s, sizeof(s));
      used += CMSG_SPACE(sizeof(uint16_t));
    }
    if (used > 0) {
      msg.msg_control = ctrl;
      msg.msg_controllen = used;
    }
    for (;;) {
      if (::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0) return 0;
      if (errno != EINTR) return errno;
    }
  };
  if (segment < data.size() && gso) {
    const int err = send_one(data, segment);
    if (err == 0) return {};
    // These three are taken to mean that offload is unavailable, and the data is sent again below.
    // Others, such as EAGAIN on a full buffer, are returned as failures.
    if (err != EIO && err != EINVAL && err != ENOPROTOOPT) return SendError("sendmsg", err);
    // No segmentation offload here: one datagram at a time from now on.
    gso = false;
  }
  if (segment >= data.size()) {
    if (const int err = send_one(data, segment); err != 0) return SendError("sendmsg", err);
    return {};
  }
  // Without offload, the datagrams go out in one batch.
  std::vector<mmsghdr> msgs;
  std::vector<iovec> iovs;
  for (size_t off = 0; off < data.size(); off += segment) {
    iovs.push_back({const_cast<uint8_t*>(data.data() + off), std::min(segment, data.size() - off)});
  }
  // The messages point into `iovs`, so it has to be complete first: a later push_back could move
  // its elements.
  msgs.resize(iovs.size());
  for (size_t i = 0; i < iovs.size(); i++) {
    std::memset(&msgs[i], 0, sizeof(msgs[i]));
    msgs[i].msg_hdr.msg_name = name;
    msgs[i].msg_hdr.msg_namelen = namelen;
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
    if (!control.empty()) {
      msgs[i].msg_hdr.msg_control = const_cast<char*>(control.data());
      msgs[i].msg_hdr.msg_controllen = control.size();
    }
  }
  size_t done = 0;
  while (done < msgs.size()) {
    const int n = ::sendmmsg(fd, msgs.data() + done, static_cast<unsigned>(msgs.size() - done), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      // A full socket buffer loses the rest, as the network might: the
      // connection's loss recovery sends them again.
      return SendError("sendmmsg", errno);
    }
    // sendmmsg may take fewer messages than offered; the next round goes on after the last one
    // taken.
    done += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace orvak::quic
