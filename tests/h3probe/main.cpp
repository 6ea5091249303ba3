// orvak-h3probe: one HTTP/3 request with every field chosen by hand, for the
// end-to-end tests: the TLS server name apart from :authority, any method
// and pseudo-header (an extended CONNECT with :protocol), and WebSocket
// messages over the stream once it is answered. Trusts any certificate.
//
//   orvak-h3probe [options] HOST PORT
//     --sni NAME          TLS server name (default: none)
//     --authority A       :authority (default HOST:PORT)
//     --method M          :method (default GET)
//     --path P            :path (default /; none for a plain CONNECT)
//     --protocol P        :protocol (an extended CONNECT)
//     --header 'N: V'     a request field (repeatable)
//     --data TEXT         the request body
//     --ws MESSAGE        after a 2xx head, a WebSocket text message
//                         (repeatable); each is sent when the answer to
//                         the one before came
//     --no-wait-settings  send the request without waiting for the
//                         server's SETTINGS
//     --timeout SECONDS   (default 10)
//
// Prints "settings enable_connect_protocol=N" once the server's SETTINGS
// came, "status N", the response fields as "N: V", then the body (or
// "message TEXT" and "close CODE" per WebSocket frame), and "reset CODE"
// when the server reset the stream. Exit 0 when the stream ended, 2 on a
// reset, 3 on a failure or timeout.
#include <arpa/inet.h>
#include <gnutls/gnutls.h>
#include <netinet/in.h>
#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <nghttp3/nghttp3.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/h3_internal.h"
#include "platform/quic/packet_io.h"

namespace {

using orvak::quic::NowNanos;

struct Options {
  std::string host, port, sni, authority, method = "GET", path, protocol, data;
  std::vector<std::pair<std::string, std::string>> headers;
  std::deque<std::string> ws;
  bool wait_settings = true;
  int timeout = 10;
};

// A QUIC variable-length integer at `p` of `in`; false when incomplete.
bool Varint(const std::string& in, size_t& p, uint64_t& v) {
  if (p >= in.size()) return false;
  const size_t len = size_t{1} << (static_cast<uint8_t>(in[p]) >> 6);
  if (p + len > in.size()) return false;
  v = static_cast<uint8_t>(in[p]) & 0x3f;
  for (size_t i = 1; i < len; i++) v = (v << 8) | static_cast<uint8_t>(in[p + i]);
  p += len;
  return true;
}

struct Probe {
  Options o;
  int fd = -1;
  orvak::quic::Addr local, remote;
  ngtcp2_crypto_conn_ref ref{[](ngtcp2_crypto_conn_ref* r) { return static_cast<Probe*>(r->user_data)->conn; }, this};
  ngtcp2_conn* conn = nullptr;
  gnutls_session_t session = nullptr;
  gnutls_certificate_credentials_t cred = nullptr;
  nghttp3_conn* h3 = nullptr;
  bool ready = false, submitted = false, head_done = false, stream_done = false;
  int64_t stream = -1;
  int status = 0;
  std::optional<uint64_t> reset;
  std::string failure;
  // The server's control stream, read until its SETTINGS frame.
  std::map<int64_t, std::string> uni;
  std::optional<uint64_t> connect_protocol;
  // The request body (the -d text, then WebSocket frames), as nghttp3 takes it.
  orvak::http::internal::H3SendQueue out;
  bool out_eof = false;
  std::string in;  // WebSocket bytes received
  bool waiting_answer = false;

  ~Probe() {
    if (h3) nghttp3_conn_del(h3);
    if (conn) ngtcp2_conn_del(conn);
    if (session) gnutls_deinit(session);
    if (cred) gnutls_certificate_free_credentials(cred);
    if (fd >= 0) ::close(fd);
  }

  void Fail(std::string why) {
    if (failure.empty()) failure = std::move(why);
  }

  bool Setup() {
    sockaddr_in6 a6{};
    sockaddr_in a4{};
    if (::inet_pton(AF_INET, o.host.c_str(), &a4.sin_addr) == 1) {
      a4.sin_family = AF_INET;
      a4.sin_port = htons(static_cast<uint16_t>(std::stoi(o.port)));
      std::memcpy(&remote.ss, &a4, sizeof(a4));
      remote.len = sizeof(a4);
    } else if (::inet_pton(AF_INET6, o.host.c_str(), &a6.sin6_addr) == 1) {
      a6.sin6_family = AF_INET6;
      a6.sin6_port = htons(static_cast<uint16_t>(std::stoi(o.port)));
      std::memcpy(&remote.ss, &a6, sizeof(a6));
      remote.len = sizeof(a6);
    } else {
      Fail("HOST must be an IP address");
      return false;
    }
    fd = ::socket(remote.ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, remote.sa(), remote.len) != 0) {
      Fail(std::string("socket: ") + std::strerror(errno));
      return false;
    }
    local.len = sizeof(local.ss);
    ::getsockname(fd, local.sa(), &local.len);

    ngtcp2_callbacks cb{};
    orvak::quic::SetClientCallbacks(cb);
    cb.handshake_completed = [](ngtcp2_conn*, void* ud) -> int {
      auto* p = static_cast<Probe*>(ud);
      nghttp3_settings s;
      nghttp3_settings_default(&s);
      if (nghttp3_conn_client_new(&p->h3, H3Callbacks(), &s, nullptr, p) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      if (orvak::http::internal::BindH3ControlStreams(p->conn, p->h3)) return NGTCP2_ERR_CALLBACK_FAILURE;
      p->ready = true;
      return 0;
    };
    cb.recv_stream_data = [](ngtcp2_conn* c, uint32_t flags, int64_t id, uint64_t, const uint8_t* data, size_t len,
                             void* ud, void*) -> int {
      auto* p = static_cast<Probe*>(ud);
      if (!p->h3) return NGTCP2_ERR_CALLBACK_FAILURE;
      if (!ngtcp2_is_bidi_stream(id) && !p->connect_protocol) p->ReadSettings(id, data, len);
      const nghttp3_ssize n = nghttp3_conn_read_stream(p->h3, id, data, len, (flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0);
      if (n < 0) {
        p->Fail(std::string("nghttp3: ") + nghttp3_strerror(static_cast<int>(n)));
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      ngtcp2_conn_extend_max_stream_offset(c, id, static_cast<uint64_t>(n));
      ngtcp2_conn_extend_max_offset(c, static_cast<uint64_t>(n));
      return 0;
    };
    cb.acked_stream_data_offset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t len, void* ud, void*) -> int {
      auto* p = static_cast<Probe*>(ud);
      if (p->h3 && nghttp3_conn_add_ack_offset(p->h3, id, len) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
      return 0;
    };
    cb.stream_close = [](ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* p = static_cast<Probe*>(ud);
      if (!(flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET)) code = NGHTTP3_H3_NO_ERROR;
      if (p->h3) nghttp3_conn_close_stream(p->h3, id, code);
      if (id == p->stream) p->stream_done = true;
      return 0;
    };
    cb.stream_reset = [](ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud, void*) -> int {
      auto* p = static_cast<Probe*>(ud);
      if (id == p->stream && !p->reset) p->reset = code;
      if (p->h3) nghttp3_conn_shutdown_stream_read(p->h3, id);
      return 0;
    };
    cb.stream_stop_sending = [](ngtcp2_conn*, int64_t id, uint64_t code, void* ud, void*) -> int {
      auto* p = static_cast<Probe*>(ud);
      if (id == p->stream && !p->reset) p->reset = code;
      if (p->h3) nghttp3_conn_shutdown_stream_read(p->h3, id);
      return 0;
    };
    cb.extend_max_stream_data = [](ngtcp2_conn*, int64_t id, uint64_t, void* ud, void*) -> int {
      auto* p = static_cast<Probe*>(ud);
      if (p->h3) nghttp3_conn_unblock_stream(p->h3, id);
      return 0;
    };

    ngtcp2_settings settings;
    ngtcp2_settings_default(&settings);
    settings.initial_ts = NowNanos();
    settings.max_tx_udp_payload_size = orvak::quic::kMaxPacket;
    ngtcp2_transport_params params;
    ngtcp2_transport_params_default(&params);
    params.initial_max_stream_data_bidi_local = 1 << 20;
    params.initial_max_stream_data_uni = 1 << 20;
    params.initial_max_data = 4 << 20;
    params.initial_max_streams_uni = 3;
    params.max_idle_timeout = 30 * NGTCP2_SECONDS;
    uint8_t ids[34];
    RAND_bytes(ids, sizeof(ids));
    ngtcp2_cid dcid, scid;
    ngtcp2_cid_init(&dcid, ids, 18);
    ngtcp2_cid_init(&scid, ids + 18, 16);
    ngtcp2_path path{{local.sa(), local.len}, {remote.sa(), remote.len}, nullptr};
    if (ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb, &settings, &params, nullptr,
                               this) != 0) {
      Fail("ngtcp2_conn_client_new");
      return false;
    }
    gnutls_init(&session, GNUTLS_CLIENT | GNUTLS_NO_END_OF_EARLY_DATA);
    if (orvak::quic::SetTlsPriorities(session) || ngtcp2_crypto_gnutls_configure_client_session(session) != 0) {
      Fail("TLS session");
      return false;
    }
    gnutls_session_set_ptr(session, &ref);
    gnutls_certificate_allocate_credentials(&cred);
    gnutls_credentials_set(session, GNUTLS_CRD_CERTIFICATE, cred);
    gnutls_datum_t alpn{reinterpret_cast<unsigned char*>(const_cast<char*>("h3")), 2};
    gnutls_alpn_set_protocols(session, &alpn, 1, 0);
    if (!o.sni.empty()) gnutls_server_name_set(session, GNUTLS_NAME_DNS, o.sni.data(), o.sni.size());
    ngtcp2_conn_set_tls_native_handle(conn, session);
    return true;
  }

  // Follows the server's control stream (type 0) to its first frame, the
  // SETTINGS frame (type 4), and notes SETTINGS_ENABLE_CONNECT_PROTOCOL (8).
  void ReadSettings(int64_t id, const uint8_t* data, size_t len) {
    std::string& b = uni[id];
    b.append(reinterpret_cast<const char*>(data), len);
    size_t p = 0;
    uint64_t type = 0, ftype = 0, flen = 0;
    if (!Varint(b, p, type) || type != 0) return;
    if (!Varint(b, p, ftype) || !Varint(b, p, flen) || ftype != 4 || b.size() < p + flen) return;
    const size_t end = p + flen;
    uint64_t value = 0;
    while (p < end) {
      uint64_t k = 0, v = 0;
      if (!Varint(b, p, k) || !Varint(b, p, v)) break;
      if (k == 8) value = v;
    }
    connect_protocol = value;
    std::printf("settings enable_connect_protocol=%llu\n", static_cast<unsigned long long>(value));
    std::fflush(stdout);
  }

  static nghttp3_ssize ReadBody(nghttp3_conn*, int64_t, nghttp3_vec* vec, size_t veccnt, uint32_t* pflags, void* ud,
                                void*) {
    auto* p = static_cast<Probe*>(ud);
    const size_t n = p->out.Fill(vec, veccnt);
    if (p->out.pending.empty()) {
      if (p->out_eof) {
        *pflags |= NGHTTP3_DATA_FLAG_EOF;
      } else if (n == 0) {
        return NGHTTP3_ERR_WOULDBLOCK;
      }
    }
    return static_cast<nghttp3_ssize>(n);
  }

  static const nghttp3_callbacks* H3Callbacks() {
    static const nghttp3_callbacks cb = [] {
      nghttp3_callbacks c{};
      c.acked_stream_data = [](nghttp3_conn*, int64_t id, uint64_t len, void* ud, void*) -> int {
        auto* p = static_cast<Probe*>(ud);
        if (id == p->stream) p->out.Ack(len);
        return 0;
      };
      c.recv_header = [](nghttp3_conn*, int64_t, int32_t, nghttp3_rcbuf* name, nghttp3_rcbuf* value, uint8_t, void* ud,
                         void*) -> int {
        auto* p = static_cast<Probe*>(ud);
        const nghttp3_vec n = nghttp3_rcbuf_get_buf(name), v = nghttp3_rcbuf_get_buf(value);
        std::string_view nm(reinterpret_cast<const char*>(n.base), n.len);
        std::string_view val(reinterpret_cast<const char*>(v.base), v.len);
        if (nm == ":status") {
          std::from_chars(val.data(), val.data() + val.size(), p->status);
          std::printf("status %.*s\n", static_cast<int>(val.size()), val.data());
        } else {
          std::printf("%.*s: %.*s\n", static_cast<int>(nm.size()), nm.data(), static_cast<int>(val.size()), val.data());
        }
        return 0;
      };
      c.end_headers = [](nghttp3_conn*, int64_t, int, void* ud, void*) -> int {
        auto* p = static_cast<Probe*>(ud);
        if (p->status >= 200) {
          p->head_done = true;
          std::printf("\n");
          std::fflush(stdout);
          if (p->status < 300) p->NextMessage();
        }
        return 0;
      };
      c.recv_data = [](nghttp3_conn*, int64_t id, const uint8_t* data, size_t len, void* ud, void*) -> int {
        auto* p = static_cast<Probe*>(ud);
        ngtcp2_conn_extend_max_stream_offset(p->conn, id, len);
        ngtcp2_conn_extend_max_offset(p->conn, len);
        if (p->waiting_answer) {
          p->in.append(reinterpret_cast<const char*>(data), len);
          p->ReadFrames();
        } else {
          std::fwrite(data, 1, len, stdout);
          std::fflush(stdout);
        }
        return 0;
      };
      c.deferred_consume = [](nghttp3_conn*, int64_t id, size_t n, void* ud, void*) -> int {
        auto* p = static_cast<Probe*>(ud);
        ngtcp2_conn_extend_max_stream_offset(p->conn, id, n);
        ngtcp2_conn_extend_max_offset(p->conn, n);
        return 0;
      };
      c.stop_sending = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) -> int {
        ngtcp2_conn_shutdown_stream_read(static_cast<Probe*>(ud)->conn, id, code);
        return 0;
      };
      c.reset_stream = [](nghttp3_conn*, int64_t id, uint64_t code, void* ud, void*) -> int {
        ngtcp2_conn_shutdown_stream_write(static_cast<Probe*>(ud)->conn, id, code);
        return 0;
      };
      return c;
    }();
    return &cb;
  }

  void Queue(std::string bytes) {
    out.pending_bytes += bytes.size();
    out.pending.push_back(std::move(bytes));
    if (h3 && stream >= 0) nghttp3_conn_resume_stream(h3, stream);
  }

  // Sends the next WebSocket message, masked as a client's; with none left,
  // a close frame (1000) and the end of the stream.
  void NextMessage() {
    if (o.ws.empty() && !waiting_answer) return;
    std::string payload;
    uint8_t opcode = 0x1;
    if (o.ws.empty()) {
      opcode = 0x8;
      payload = "\x03\xe8";
    } else {
      payload = std::move(o.ws.front());
      o.ws.pop_front();
    }
    std::string f;
    f.push_back(static_cast<char>(0x80 | opcode));
    if (payload.size() < 126) {
      f.push_back(static_cast<char>(0x80 | payload.size()));
    } else {
      f.push_back(static_cast<char>(0x80 | 126));
      f.push_back(static_cast<char>(payload.size() >> 8));
      f.push_back(static_cast<char>(payload.size()));
    }
    uint8_t key[4];
    RAND_bytes(key, 4);
    f.append(reinterpret_cast<char*>(key), 4);
    for (size_t i = 0; i < payload.size(); i++) f.push_back(static_cast<char>(payload[i] ^ key[i & 3]));
    Queue(std::move(f));
    if (opcode == 0x8) {
      out_eof = true;
      if (h3) nghttp3_conn_resume_stream(h3, stream);
    }
    waiting_answer = true;
  }

  void ReadFrames() {
    for (;;) {
      if (in.size() < 2) return;
      const uint8_t b0 = static_cast<uint8_t>(in[0]), b1 = static_cast<uint8_t>(in[1]);
      size_t p = 2;
      uint64_t len = b1 & 0x7f;
      if (len == 126) {
        if (in.size() < 4) return;
        len = (static_cast<uint8_t>(in[2]) << 8) | static_cast<uint8_t>(in[3]);
        p = 4;
      } else if (len == 127) {
        if (in.size() < 10) return;
        len = 0;
        for (int i = 0; i < 8; i++) len = (len << 8) | static_cast<uint8_t>(in[2 + i]);
        p = 10;
      }
      if (b1 & 0x80) {
        Fail("the server sent a masked frame");
        return;
      }
      if (in.size() < p + len) return;
      const std::string payload = in.substr(p, len);
      in.erase(0, p + len);
      const uint8_t opcode = b0 & 0x0f;
      if (opcode == 0x8) {
        const unsigned code =
            payload.size() >= 2 ? (static_cast<uint8_t>(payload[0]) << 8) | static_cast<uint8_t>(payload[1]) : 1005;
        std::printf("close %u\n", code);
      } else {
        std::printf("message %s\n", payload.c_str());
      }
      std::fflush(stdout);
      if (opcode != 0x8) NextMessage();
    }
  }

  void Submit() {
    if (ngtcp2_conn_open_bidi_stream(conn, &stream, nullptr) != 0) {
      Fail("no stream");
      return;
    }
    std::vector<std::pair<std::string, std::string>> f{{":method", o.method}};
    const bool plain_connect = o.method == "CONNECT" && o.protocol.empty();
    if (!plain_connect) f.emplace_back(":scheme", "https");
    f.emplace_back(":authority", o.authority.empty() ? o.host + ":" + o.port : o.authority);
    if (!plain_connect || !o.path.empty()) f.emplace_back(":path", o.path.empty() ? "/" : o.path);
    if (!o.protocol.empty()) f.emplace_back(":protocol", o.protocol);
    for (const auto& h : o.headers) f.push_back(h);
    std::vector<nghttp3_nv> nva;
    for (const auto& [n, v] : f) {
      nva.push_back({reinterpret_cast<uint8_t*>(const_cast<char*>(n.data())),
                     reinterpret_cast<uint8_t*>(const_cast<char*>(v.data())), n.size(), v.size(),
                     NGHTTP3_NV_FLAG_NONE});
    }
    const bool streaming = !o.ws.empty();
    if (!o.data.empty()) Queue(o.data);
    out_eof = !streaming;
    static const nghttp3_data_reader dr{ReadBody};
    const bool body = streaming || !o.data.empty();
    if (int rv = nghttp3_conn_submit_request(h3, stream, nva.data(), nva.size(), body ? &dr : nullptr, nullptr);
        rv != 0) {
      Fail(std::string("submitting the request: ") + nghttp3_strerror(rv));
    }
    submitted = true;
  }

  void Write() {
    ngtcp2_connection_close_error ccerr;
    const bool ok = orvak::quic::WritePackets(
        conn, h3, [this](std::span<const uint8_t> d, size_t seg) {
          bool gso = false;
          (void)orvak::quic::SendDatagrams(fd, nullptr, {}, d, seg, gso);
        },
        &ccerr);
    if (!ok) Fail("writing packets");
  }

  int Run() {
    if (!Setup()) return Report();
    const uint64_t deadline = NowNanos() + static_cast<uint64_t>(o.timeout) * NGTCP2_SECONDS;
    // After the server's SETTINGS, or a moment after the handshake when they
    // are not awaited or never come.
    uint64_t submit_by = 0;
    Write();
    while (failure.empty() && !stream_done) {
      if (ready && !submitted) {
        if (!submit_by) submit_by = NowNanos() + (o.wait_settings ? 3 : 0) * NGTCP2_SECONDS;
        if (!o.wait_settings || connect_protocol || NowNanos() >= submit_by) Submit();
        Write();
      }
      const uint64_t now = NowNanos();
      if (now >= deadline) {
        Fail("timed out");
        break;
      }
      uint64_t expiry = ngtcp2_conn_get_expiry(conn);
      if (ready && !submitted) expiry = std::min(expiry, now + 20 * NGTCP2_MILLISECONDS);
      const uint64_t wait = std::min(expiry > now ? expiry - now : 0, deadline - now);
      pollfd pfd{fd, POLLIN, 0};
      const int n = ::poll(&pfd, 1, static_cast<int>(wait / NGTCP2_MILLISECONDS));
      if (n > 0) {
        uint8_t buf[65536];
        const ssize_t got = ::recv(fd, buf, sizeof(buf), 0);
        if (got < 0) {
          Fail(std::string("recv: ") + std::strerror(errno));
          break;
        }
        ngtcp2_path path{{local.sa(), local.len}, {remote.sa(), remote.len}, nullptr};
        ngtcp2_pkt_info pi{};
        const int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, buf, static_cast<size_t>(got), NowNanos());
        if (rv != 0) {
          ngtcp2_connection_close_error cc;
          ngtcp2_conn_get_connection_close_error(conn, &cc);
          Fail("connection closed: " + std::string(ngtcp2_strerror(rv)) + ", code " + std::to_string(cc.error_code));
          break;
        }
      } else if (ngtcp2_conn_get_expiry(conn) <= NowNanos()) {
        if (ngtcp2_conn_handle_expiry(conn, NowNanos()) != 0) {
          Fail("connection timed out");
          break;
        }
      }
      Write();
    }
    return Report();
  }

  int Report() {
    if (reset) {
      std::printf("reset %#llx\n", static_cast<unsigned long long>(*reset));
      return 2;
    }
    if (!failure.empty() && !stream_done) {
      std::fprintf(stderr, "orvak-h3probe: %s\n", failure.c_str());
      return 3;
    }
    return 0;
  }
};

}  // namespace

int main(int argc, char** argv) {
  Probe p;
  Options& o = p.o;
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    const std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "orvak-h3probe: %s needs a value\n", a.c_str());
        std::exit(3);
      }
      return argv[++i];
    };
    if (a == "--sni") {
      o.sni = value();
    } else if (a == "--authority") {
      o.authority = value();
    } else if (a == "--method") {
      o.method = value();
    } else if (a == "--path") {
      o.path = value();
    } else if (a == "--protocol") {
      o.protocol = value();
    } else if (a == "--header") {
      const std::string h = value();
      const size_t colon = h.find(':');
      std::string n = h.substr(0, colon), v = colon == std::string::npos ? "" : h.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      for (char& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      o.headers.emplace_back(n, v);
    } else if (a == "--data") {
      o.data = value();
    } else if (a == "--ws") {
      o.ws.push_back(value());
    } else if (a == "--no-wait-settings") {
      o.wait_settings = false;
    } else if (a == "--timeout") {
      o.timeout = std::stoi(value());
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() != 2) {
    std::fprintf(stderr, "usage: orvak-h3probe [options] HOST PORT\n");
    return 3;
  }
  o.host = rest[0];
  o.port = rest[1];
  return p.Run();
}
