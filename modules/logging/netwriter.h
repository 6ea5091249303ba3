// The network log writer: output over TCP, UDP or a Unix socket, dialling
// again (at most once every 10 seconds) when the connection breaks; what
// cannot be sent meanwhile goes to standard error.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>

#include "core/context.h"
#include "core/duration.h"
#include "core/listen.h"
#include "core/logging.h"
#include "core/modules.h"
#include "modules/logging/queued_writer.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"

namespace orvak::modules::logging {

// `orvak.logging.writers.net`
class NetWriter final : public Module,
                        public JSONModule<NetWriter>,
                        public Provisioner,
                        public WriterOpener,
                        public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::string Address;
  Duration DialTimeout;
  bool SoftStart = false;
  static const json::Record<NetWriter>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  std::string String() const override { return addr.String(); }
  std::string WriterKey() const override { return addr.String(); }
  Result<std::shared_ptr<LogWriter>> OpenWriter() override;
  // `net <address>`, then `dial_timeout` and `soft_start`.
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  NetworkAddress addr;
};

// A connected socket; -1 when absent.
Result<int> DialNetwork(const NetworkAddress& addr, std::chrono::nanoseconds timeout);

// The connection that OpenWriter's writer drives, standing for the current
// underlying socket.
class redialerConn final : public QueueSink {
 public:
  static constexpr std::chrono::seconds kRedialHoldBack{10};
  using NowFunc = std::function<std::chrono::steady_clock::time_point()>;

  redialerConn(NetWriter nw, std::shared_ptr<LogWriter> fallback, NowFunc now = {});
  ~redialerConn() override;

  Error dial(int& fd) const;
  // Dials once; with `soft_start` a failure is reported on the fallback and
  // the writer starts without a connection.
  Error Open(bool soft_start);

  Error Write(std::string_view bytes) override;
  Error Close() override;

 private:
  // Whole write, or the error; a peer that has hung up counts as a failure
  // before anything is sent, so an entry is never lost in a dead socket.
  static Error WriteConn(int fd, std::string_view bytes);

  int Conn = -1;
  mutable std::shared_mutex connMu;
  NetWriter nw;
  std::chrono::nanoseconds timeout;
  std::optional<std::chrono::steady_clock::time_point> lastRedial;
  std::shared_ptr<LogWriter> fallback_;
  NowFunc now_;
};

}  // namespace orvak::modules::logging
