// Connection policies at work: each policy's prepared TLS context, the
// choice of a policy per handshake by its handshake matchers, and the
// certificate the chosen policy serves.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/context.h"
#include "core/logger.h"
#include "core/modules.h"
#include "modules/orvaktls/connpolicy.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/async/context.h"
#include "platform/base/error.h"
#include "platform/net/addr.h"
#include "platform/net/tls_conn.h"
#include "platform/quic/endpoint.h"
#include "tolvane/handshake.h"

namespace orvak::modules::orvaktls {

class TLS;

// The interface of the `tls.handshake_match` modules.
class ConnectionMatcher {
 public:
  virtual ~ConnectionMatcher() = default;
  virtual bool Match(const net::ClientHello& hello, const tolvane::HelloConn& conn) const = 0;
};

// The interface of the `tls.context` modules: the context in which a
// handshake's certificate is obtained. (C++ cannot name the operation after
// its interface.)
class HandshakeContext {
 public:
  static constexpr std::string_view kInterfaceName = "a handshake context";
  virtual ~HandshakeContext() = default;
  virtual Result<std::shared_ptr<const async::Context>> GetHandshakeContext(const net::ClientHello& hello,
                                                                            const tolvane::HelloConn& conn) const = 0;
};

// `tls.handshake_match.sni`: the server name is one of these (wildcard
// labels and placeholders allowed).
class MatchServerName final : public std::vector<std::string>,
                              public Module,
                              public ModuleJSON,
                              public ConnectionMatcher,
                              public orvakconfig::orvakfile::Unmarshaler {
 public:
  ModuleInfo OrvakModule() const override;
  Error DecodeModuleJSON(std::string_view raw) override;
  Result<std::string> EncodeModuleJSON() const override;
  bool Match(const net::ClientHello& hello, const tolvane::HelloConn& conn) const override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// `tls.handshake_match.remote_ip` and `local_ip`: the connection's client
// (server) address lies in one of `ranges` (any when empty) and, for the
// client address, in none of `not_ranges`.
class MatchIPBase : public Module, public Provisioner, public ConnectionMatcher {
 public:
  std::vector<std::string> ranges;
  Error Provision(Context& ctx) override;
  bool Match(const net::ClientHello& hello, const tolvane::HelloConn& conn) const override;

 protected:
  virtual const std::vector<std::string>* notRanges() const { return nullptr; }
  virtual const std::string& addressOf(const tolvane::HelloConn& conn) const = 0;
  virtual std::string_view invalidMessage() const = 0;

 private:
  std::vector<net::IPPrefix> ranges_, not_ranges_;
  Logger logger_;
};

class MatchRemoteIP final : public MatchIPBase,
                            public JSONModule<MatchRemoteIP>,
                            public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<std::string> not_ranges;
  static const json::Record<MatchRemoteIP>& JsonFields();
  ModuleInfo OrvakModule() const override;
  // `!range` and `private_ranges` (also behind `!`) on the line.
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 protected:
  const std::vector<std::string>* notRanges() const override { return &not_ranges; }
  const std::string& addressOf(const tolvane::HelloConn& conn) const override { return conn.RemoteAddr; }
  std::string_view invalidMessage() const override { return "invalid client IP address"; }
};

class MatchLocalIP final : public MatchIPBase,
                           public JSONModule<MatchLocalIP>,
                           public orvakconfig::orvakfile::Unmarshaler {
 public:
  static const json::Record<MatchLocalIP>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 protected:
  const std::string& addressOf(const tolvane::HelloConn& conn) const override { return conn.LocalAddr; }
  std::string_view invalidMessage() const override { return "invalid local IP address"; }
};

// "1.2.3.4" or "10.0.0.0/8".
Result<net::IPPrefix> parseIPRange(std::string_view text);

// A policy's `certificate_selection`: the candidates that pass its filters,
// then the default choice among them.
class CustomCertSelector final : public tolvane::CertificateSelector {
 public:
  explicit CustomCertSelector(CustomCertSelectionPolicy policy) : policy_(std::move(policy)) {}
  Result<std::shared_ptr<const tolvane::Certificate>> SelectCertificate(
      const net::ClientHello& hello, const std::vector<std::shared_ptr<const tolvane::Certificate>>& choices) override;

 private:
  bool passes(const tolvane::Certificate& cert) const;
  CustomCertSelectionPolicy policy_;
};

// Above this many policies a server indexes them by server name.
inline constexpr size_t kPolicyIndexThreshold = 30;

// Default application protocols, in order of preference.
inline const std::vector<std::string> kDefaultALPN = {"h2", "http/1.1"};

// A server's policies, provisioned: read by every handshake at once and
// unchanged once the listeners serve.
class ConnectionPolicies {
 public:
  // Loads the matchers and builds each policy's TLS context.
  Error Provision(Context& ctx, std::vector<ConnectionPolicy> policies);
  // Stops offering `proto` by ALPN (the server does not speak it).
  void RemoveALPN(std::string_view proto);
  bool empty() const { return policies_.empty(); }

  // Chooses the handshake's policy, context and certificate.
  net::Task<Error> OnClientHello(net::TlsHandshake& hs, const tolvane::HelloConn& conn) const;
  // The TLS layer of an accepted connection; a positive timeout bounds the
  // ClientHello read and the handshake.
  net::Task<Result<std::unique_ptr<net::Conn>>> Accept(std::unique_ptr<net::Conn> conn,
                                                       std::chrono::nanoseconds handshake_timeout = {}) const;
  // The same policies for QUIC handshakes, through GnuTLS: the policy the
  // ClientHello chooses gives the session its credentials (a certificate
  // already in the cache; a miss starts loading it and fails this
  // handshake, so the client falls back to TCP), TLS 1.3 and client
  // authentication from the policy's CA pool. The policies must outlive
  // every listener that uses it.
  std::shared_ptr<const quic::TlsConfig> QUICConfig() const;

  struct Policy;
  struct QuicCredentials;

 private:
  Result<const Policy*> choosePolicy(const net::ClientHello& hello, const tolvane::HelloConn& conn) const;
  // The certificate configuration for the name under the policy: the
  // app's own, or a copy with the policy's names and selection in place of
  // its own when they differ.
  Result<std::shared_ptr<const tolvane::Config>> certConfig(const Policy& chosen, const net::ClientHello& hello) const;
  static const ClientAuthentication* clientAuthOf(const Policy& p);
  static const ConnectionPolicy& configOf(const Policy& p);
  Error enableQUICTickets(gnutls_session_int* session, const Policy& chosen) const;
  Error configureQUIC(gnutls_session_int* session, const quic::TlsConfig::Hello& hello) const;

  std::vector<std::shared_ptr<Policy>> policies_;
  // With many policies: server name, as an sni matcher lists it, to the
  // policies that list it, in order.
  std::unordered_map<std::string, std::vector<const Policy*>> byName_;
  std::shared_ptr<TLS> app_;
  // Made with the first QUICConfig, before any handshake.
  mutable std::shared_ptr<QuicCredentials> quic_;
};

// Whether the name is a cipher suite the TLS stack serves and counts as
// secure (forward secret, authenticated encryption).
bool CipherSuiteNameSupported(std::string_view name);
// The standard name of a suite this stack serves; its number otherwise.
std::string CipherSuiteName(uint16_t id);

void RegisterPolicies();

}  // namespace orvak::modules::orvaktls
