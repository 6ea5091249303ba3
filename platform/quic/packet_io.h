// What both ends of a QUIC connection share: the clock ngtcp2 runs on, the
// crypto helper's callbacks, the TLS priorities of QUIC sessions, the loop
// that turns what ngtcp2 and nghttp3 have to send into datagrams, and the
// batched send of those datagrams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>

#include "platform/base/error.h"
#include "platform/quic/endpoint.h"

struct ngtcp2_callbacks;
struct ngtcp2_conn;
struct ngtcp2_connection_close_error;
struct nghttp3_conn;
struct gnutls_session_int;

namespace orvak::quic {

// The largest UDP payload sent.
inline constexpr size_t kMaxPacket = 1452;

// The monotonic clock in nanoseconds, as ngtcp2 wants timestamps.
uint64_t NowNanos();

// The crypto helper's callbacks and the random source, which clients and
// servers set alike; each side adds its own Initial handling.
void SetCryptoCallbacks(ngtcp2_callbacks& c);
// SetCryptoCallbacks, with a client's Initial and Retry handling and new
// connection IDs drawn at random (a client's socket is its own: any ID
// reaches it).
void SetClientCallbacks(ngtcp2_callbacks& c);

// TLS 1.3 with the suites and groups QUIC sessions offer. `groups` (TLS
// named-group numbers, in order of preference) narrows the groups; unknown
// numbers are skipped, and none known keeps the default set.
Error SetTlsPriorities(gnutls_session_int* session, std::span<const uint16_t> groups = {});

// Hands `send` what `conn` and its HTTP/3 session (null before there is
// one) have to send now: datagrams of one size in a batch, the last of a
// batch possibly shorter. False, with `ccerr` set, when the connection has
// to close with that error.
using SendFunc = std::function<void(std::span<const uint8_t> data, size_t segment)>;
bool WritePackets(ngtcp2_conn* conn, nghttp3_conn* h3, const SendFunc& send, ngtcp2_connection_close_error* ccerr);

// Sends `data` on the datagram socket `fd`, cut into datagrams of `segment`
// bytes (one when 0 or not below the size): to `remote`, or null on a
// connected socket, with the control messages `control` (a source
// address). Segmentation offload is used while `gso` holds; a kernel
// without it clears `gso` and the datagrams go out in one batch. A failure
// leaves errno as the failed send set it.
Error SendDatagrams(int fd, const Addr* remote, std::span<const char> control, std::span<const uint8_t> data,
                    size_t segment, bool& gso);

}  // namespace orvak::quic
