// The `proxy_protocol` listener wrapper: reads PROXY protocol headers from
// trusted load balancers, through the platform's PROXY-protocol reader.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/modules.h"
#include "modules/orvakhttp/app.h"
#include "modules/orvakhttp/proxyprotocol/policy.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/json/fields.h"
#include "platform/net/addr.h"
#include "platform/proxyproto/conn.h"

namespace orvak::modules::orvakhttp::proxyprotocol {

// Module `orvak.listeners.proxy_protocol`.
class ListenerWrapper final : public Module,
                              public JSONModule<ListenerWrapper>,
                              public Provisioner,
                              public orvakhttp::ListenerWrapper,
                              public orvakconfig::orvakfile::Unmarshaler {
 public:
  // The longest wait for a connection's header; 0 means the reader's default.
  Duration timeout;
  // CIDR ranges of peers whose header is used.
  std::vector<std::string> allow;
  // CIDR ranges of peers whose connections are refused; wins over allow.
  std::vector<std::string> deny;
  // For peers in neither list.
  Policy fallback_policy;
  static const json::Record<ListenerWrapper>& JsonFields();

  ModuleInfo OrvakModule() const override;
  // Parses the ranges and builds the policy function.
  orvak::Error Provision(Context& ctx) override;
  Task<Result<std::unique_ptr<net::Conn>>> WrapConn(std::unique_ptr<net::Conn> conn) override;
  // proxy_protocol {
  //   timeout <duration>
  //   allow <cidr>...
  //   deny <cidr>...
  //   fallback_policy <policy>
  // }
  orvak::Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // What the reader runs with, once provisioned.
  const proxyproto::Options& ReaderOptions() const { return *options_; }

 private:
  std::vector<net::IPPrefix> allow_;
  std::vector<net::IPPrefix> deny_;
  std::shared_ptr<const proxyproto::Options> options_;
};

// Registers `orvak.listeners.proxy_protocol`. Safe to call more than once.
void Register();

}  // namespace orvak::modules::orvakhttp::proxyprotocol
