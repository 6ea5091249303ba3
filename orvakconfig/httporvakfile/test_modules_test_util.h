// Test-only modules standing in for plug-ins the executable does not ship:
// a DNS provider, an on-demand permission module, a certificate manager,
// and modules in those namespaces that implement nothing.
#pragma once

#include <memory>
#include <string>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvaktls/automation.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "ranlow/providers.h"
#include "tolvane/certmanager.h"

namespace orvak::orvakconfig::httporvakfile::testmodules {

// Each reads the usual `name [argument]` form.
template <class T>
class TestModule : public Module, public JSONModule<T>, public orvakfile::Unmarshaler {
 public:
  std::string arg;
  static const json::Record<T>& JsonFields() {
    static const json::Record<T> r{json::Field("arg", &T::arg, json::kOmitEmpty)};
    return r;
  }
  Error UnmarshalOrvakfile(orvakfile::Dispenser& d) override {
    d.Next();
    if (d.NextArg()) arg = d.Val();
    if (d.NextArg()) return d.ArgErr();
    return {};
  }
};

// `dns.providers.mock`: a DNS provider.
class MockDNS final : public TestModule<MockDNS>,
                      public ranlow::RecordGetter,
                      public ranlow::RecordSetter,
                      public ranlow::RecordAppender,
                      public ranlow::RecordDeleter {
 public:
  ModuleInfo OrvakModule() const override {
    return {"dns.providers.mock", [] { return std::make_unique<MockDNS>(); }};
  }
  Result<std::vector<ranlow::Record>> GetRecords(const ranlow::Context&, std::string_view) override { return {}; }
  Result<std::vector<ranlow::Record>> SetRecords(const ranlow::Context&, std::string_view,
                                                 const std::vector<ranlow::Record>&) override {
    return {};
  }
  Result<std::vector<ranlow::Record>> AppendRecords(const ranlow::Context&, std::string_view,
                                                    const std::vector<ranlow::Record>&) override {
    return {};
  }
  Result<std::vector<ranlow::Record>> DeleteRecords(const ranlow::Context&, std::string_view,
                                                    const std::vector<ranlow::Record>&) override {
    return {};
  }
};

// `dns.providers.inert`: in the namespace, but no provider.
class InertDNS final : public TestModule<InertDNS> {
 public:
  ModuleInfo OrvakModule() const override {
    return {"dns.providers.inert", [] { return std::make_unique<InertDNS>(); }};
  }
};

// `tls.permission.mock`: an on-demand permission module.
class MockPermission final : public TestModule<MockPermission>, public modules::orvaktls::OnDemandPermission {
 public:
  ModuleInfo OrvakModule() const override {
    return {"tls.permission.mock", [] { return std::make_unique<MockPermission>(); }};
  }
  Error CertificateAllowed(const tolvane::Context&, std::string_view) override { return {}; }
};

// `tls.get_certificate.mock`: a certificate manager.
class MockManager final : public TestModule<MockManager>, public tolvane::Manager {
 public:
  ModuleInfo OrvakModule() const override {
    return {"tls.get_certificate.mock", [] { return std::make_unique<MockManager>(); }};
  }
  Result<std::shared_ptr<const tolvane::TLSCertificate>> GetCertificate(const tolvane::Context&,
                                                                        const net::ClientHello&) override {
    return std::shared_ptr<const tolvane::TLSCertificate>();
  }
};

// `tls.issuance.inert`: in the namespace, but no issuer.
class InertIssuer final : public TestModule<InertIssuer> {
 public:
  ModuleInfo OrvakModule() const override {
    return {"tls.issuance.inert", [] { return std::make_unique<InertIssuer>(); }};
  }
};

inline void Register() {
  static const bool once = [] {
    RegisterModule<MockDNS>();
    RegisterModule<InertDNS>();
    RegisterModule<MockPermission>();
    RegisterModule<MockManager>();
    RegisterModule<InertIssuer>();
    return true;
  }();
  (void)once;
}

}  // namespace orvak::orvakconfig::httporvakfile::testmodules
