/*
 * Sends log entries over a socket and dials again when the connection fails. Provision turns the
 * configured address into addr, which OpenWriter needs before it can dial; OpenWriter then wraps a
 * redialerConn in a QueuedWriter, whose thread feeds it entries one at a time. An entry is tried
 * on the current socket, then once more under the exclusive lock, then on a newly dialled socket,
 * and otherwise goes to the fallback writer. connMu guards Conn and lastRedial, and Conn is -1
 * while there is no connection.
 */
#include "modules/logging/netwriter.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/replacer.h"
#include "platform/net/dialer.h"

namespace orvak::modules::logging {

const json::Record<NetWriter>& NetWriter::JsonFields() {
  // addr has no JSON field because Provision derives it from Address.
  static const json::Record<NetWriter> r{
      json::Field("address", &NetWriter::Address, json::kOmitEmpty),
      json::Field("dial_timeout", &NetWriter::DialTimeout, json::kOmitEmpty),
      json::Field("soft_start", &NetWriter::SoftStart, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo NetWriter::OrvakModule() const {
  return {"orvak.logging.writers.net", [] { return std::make_unique<NetWriter>(); }};
}

Error NetWriter::Provision(Context&) {
  auto repl = NewReplacer();
  auto resolved = repl->ReplaceOrErr(Address, true, true);
  if (!resolved) return Wrapf(resolved.error(), "invalid host in address: {}", resolved.error());
  auto na = ParseNetworkAddressWithDefaults(*resolved, "tcp", 0);
  if (!na) return Wrapf(na.error(), "parsing network address '{}': {}", *resolved, na.error());
  // A single socket needs a single port: localhost:5000-5001 has a range size of 2 and is refused.
  if (na->PortRangeSize() > 1) return Error::New("multiple ports not supported");
  if (DialTimeout.Nanoseconds() < 0) return Error::New("timeout cannot be less than 0");
  // Stored only after the checks have passed, so a failed Provision leaves addr as it was. String,
  // WriterKey and OpenWriter all depend on it.
  addr = std::move(*na);
  return {};
}

Result<int> DialNetwork(const NetworkAddress& addr, std::chrono::nanoseconds timeout) {
  net::DialOptions opts;
  // Rounds up so that a short timeout does not shrink to zero: 1 ns becomes 1 ms and 1500000 ns
  // becomes 2 ms. Negative values are raised to 0 first.
  opts.timeout = std::chrono::ceil<std::chrono::milliseconds>(std::max(timeout, std::chrono::nanoseconds(0)));
  if (addr.IsUnixNetwork()) {
    std::string path = addr.Host;
    // Whatever follows the last bar is not part of the path to dial: /run/a.sock|x dials
    // /run/a.sock.
    if (auto bar = path.rfind('|'); bar != std::string::npos) path.resize(bar);
    return net::Dialer(opts).DialBlocking(addr.Network, path);
  }
  NetworkAddress target = addr;
  // An address such as :9999 names no host, so localhost is dialled. The change is made on a copy,
  // which keeps the caller's address and its String unchanged.
  if (target.Host.empty()) target.Host = "localhost";
  return net::Dialer(opts).DialBlocking(addr.Network, target.JoinHostPort(0));
}

// The timeout is read from nw, not from n, which has been moved from by then; this relies on nw
// being declared before timeout.
redialerConn::redialerConn(NetWriter n, std::shared_ptr<LogWriter> fallback, NowFunc now)
    : nw(std::move(n)),
      timeout(nw.DialTimeout.ToChrono()),
      fallback_(std::move(fallback)),
      now_(now ? std::move(now) : NowFunc([] { return std::chrono::steady_clock::now(); })) {}

redialerConn::~redialerConn() { Close(); }

Error redialerConn::dial(int& fd) const {
  auto r = DialNetwork(nw.addr, timeout);
  if (!r) return r.error();
  fd = *r;
  return {};
}

Error redialerConn::Open(bool soft_start) {
  int fd = -1;
  if (Error err = dial(fd)) {
    if (!soft_start) return err;
    fallback_->Write(fmt::format(
        "[ERROR] net log writer failed to connect: {} (will retry connection and print errors here in the meantime)\n",
        err));
  }
  // After a tolerated failure fd is still -1, so the first Write goes straight to the redial step.
  // Open leaves lastRedial unset, so that dial is not held back.
  std::unique_lock lock(connMu);
  Conn = fd;
  return {};
}

Error redialerConn::WriteConn(int fd, std::string_view bytes) {
  int type = 0;
  socklen_t len = sizeof(type);
  ::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len);
  // The hang-up check applies to stream sockets only. The zero poll timeout keeps it from waiting.
  if (type == SOCK_STREAM) {
    // The peer never sends; readable means it has closed or reset.
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (::poll(&p, 1, 0) > 0) {
      char c;
      if ((p.revents & (POLLRDHUP | POLLHUP | POLLERR)) || ::recv(fd, &c, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
        return Error::New("connection closed by peer");
      }
    }
  }
  size_t off = 0;
  while (off < bytes.size()) {
    // send may take only part of the entry, hence the offset. MSG_NOSIGNAL turns a broken pipe
    // into an error instead of a SIGPIPE that could end the process.
    const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("write: {}", std::strerror(errno));
    }
    off += static_cast<size_t>(n);
  }
  return {};
}

Error redialerConn::Write(std::string_view bytes) {
  Error result;
  {
    std::shared_lock lock(connMu);
    const int fd = Conn;
    lock.unlock();
    if (fd >= 0) {
      result = WriteConn(fd, bytes);
      if (!result) return {};
    }
  }
  // Held until return, across the dial as well, so that only one writer at a time can redial and
  // replace Conn.
  std::unique_lock lock(connMu);
  if (Conn >= 0) {
    // Another writer may have replaced the connection meanwhile.
    Error again = WriteConn(Conn, bytes);
    if (!again) return {};
    result = again;
  }
  const auto now = now_();
  // Exactly 10 seconds after the last attempt still counts as held back. result is empty if there
  // was no connection to fail, so the entry then reports success even though it went to the
  // fallback.
  if (lastRedial && now - *lastRedial <= kRedialHoldBack) {
    fallback_->Write(bytes);
    return result;
  }
  // Set before dialling, so a failed attempt starts the hold-back too.
  lastRedial = now;
  int fd = -1;
  if (dial(fd)) {
    fallback_->Write(bytes);
    return result;
  }
  if (Error err = WriteConn(fd, bytes)) {
    // Not lost: the entry goes where outage output goes.
    ::close(fd);
    fallback_->Write(bytes);
    return err;
  }
  // The old socket is given up only once the new one has taken the entry.
  if (Conn >= 0) ::close(Conn);
  Conn = fd;
  return {};
}

Error redialerConn::Close() {
  std::unique_lock lock(connMu);
  if (Conn < 0) return {};
  const int rc = ::close(Conn);
  // Makes a second Close, such as the destructor's, a no-op instead of closing a descriptor number
  // that may have been reused.
  Conn = -1;
  return rc == 0 ? Error() : Errorf("close: {}", std::strerror(errno));
}

Error NetWriter::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // "net"
  if (!d.AllArgs({&Address})) return d.ArgErr();
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string subdir = d.Val();
    if (subdir == "dial_timeout") {
      std::string arg;
      if (!d.AllArgs({&arg})) return d.ArgErr();
      auto t = ParseDuration(arg);
      if (!t) return d.Errf("invalid duration: {}", arg);
      DialTimeout = Duration(*t);
    } else if (subdir == "soft_start") {
      if (d.NextArg()) return d.ArgErr();
      SoftStart = true;
    } else {
      return d.Errf("unrecognized subdirective '{}'", subdir);
    }
  }
  return {};
}

Result<std::shared_ptr<LogWriter>> NetWriter::OpenWriter() {
  // The connection takes its own copy of this module. Open runs before the queue exists, so a
  // failed hard start is returned to the caller.
  auto conn = std::make_unique<redialerConn>(*this, StderrLogWriter());
  if (Error err = conn->Open(SoftStart)) return Fail(err);
  return std::shared_ptr<LogWriter>(std::make_shared<QueuedWriter>(std::move(conn), String()));
}

}  // namespace orvak::modules::logging
