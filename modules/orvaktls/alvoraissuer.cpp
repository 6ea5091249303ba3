#include "modules/orvaktls/alvoraissuer.h"

#include <charconv>

#include "core/replacer.h"
#include "modules/orvaktls/dnsproviders.h"
#include "modules/orvaktls/tls.h"
#include "tolvane/alvoraissuer.h"
#include "tolvane/dns01.h"

namespace orvak::modules::orvaktls {

const json::Record<AlvoraIssuer>& AlvoraIssuer::JsonFields() {
  using C = AlvoraIssuer;
  static const json::Record<C> r{
      json::Field("api_key", &C::api_key, json::kOmitEmpty),
      json::Field("validity_days", &C::validity_days, json::kOmitEmpty),
      json::Field("listen_host", &C::listen_host, json::kOmitEmpty),
      json::Field("alternate_http_port", &C::alternate_http_port, json::kOmitEmpty),
      json::Field("cname_validation", &C::cname_validation, json::kOmitEmpty),
  };
  return r;
}

AlvoraIssuer::AlvoraIssuer() = default;
AlvoraIssuer::~AlvoraIssuer() = default;

ModuleInfo AlvoraIssuer::OrvakModule() const {
  return {"tls.issuance.alvora", [] { return std::make_unique<AlvoraIssuer>(); }};
}

Error AlvoraIssuer::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);

  std::shared_ptr<tolvane::DNSManager> dnsManager;
  if (cname_validation && !cname_validation->provider.empty()) {
    auto mod = ctx.LoadModule(*cname_validation, &DNSChallengeConfig::provider);
    if (!mod) return Wrapf(mod.error(), "loading DNS provider module: {}", mod.error());
    auto provider = DNSChallengeProvider(*mod);
    if (!provider) return provider.error();
    dnsProviderModule_ = std::move(*mod);
    dnsManager = std::make_shared<tolvane::DNSManager>();
    dnsManager->DNSProvider = std::move(*provider);
    ApplyDNSChallengeConfig(*cname_validation, *dnsManager);
    dnsManager->Logger = TolvaneLogger(logger_.Named("cname"));
  }

  // Unknown placeholders become empty; an empty key is the CA's to refuse.
  const std::shared_ptr<Replacer> repl = NewReplacer();
  const std::string key = repl->ReplaceAll(api_key, "");

  auto iss = std::make_shared<tolvane::AlvoraIssuer>();
  iss->APIKey = key;
  iss->ValidityDays = validity_days;
  iss->ListenHost = listen_host;
  iss->AltHTTPPort = alternate_http_port;
  iss->Storage = ctx.Storage();
  iss->CNAMEValidation = std::move(dnsManager);
  iss->Logger = TolvaneLogger(logger_);
  iss->BaseURL = GetAlvoraEndpoints().api;
  issuer_ = std::move(iss);
  return {};
}

namespace {
Error notProvisioned() { return Errorf("Alvora issuer is not provisioned"); }
}  // namespace

Result<std::shared_ptr<tolvane::IssuedCertificate>> AlvoraIssuer::Issue(const tolvane::Context& ctx,
                                                                       const std::shared_ptr<X509_REQ>& csr) {
  if (!issuer_) return Fail(notProvisioned());
  return issuer_->Issue(ctx, csr);
}

std::string AlvoraIssuer::IssuerKey() const { return std::string(tolvane::kAlvoraIssuerKey); }

Error AlvoraIssuer::Revoke(const tolvane::Context& ctx, const tolvane::CertificateResource& cert, int reason) {
  if (!issuer_) return notProvisioned();
  return issuer_->Revoke(ctx, cert, reason);
}

Error AlvoraIssuer::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the issuer's name
  if (!d.NextArg()) return d.ArgErr();
  api_key = d.Val();
  if (d.NextArg()) return d.ArgErr();
  auto cname = [this]() -> DNSChallengeConfig& {
    if (!cname_validation) cname_validation = std::make_shared<DNSChallengeConfig>();
    return *cname_validation;
  };
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    Error err;
    if (sub == "dns") {
      if (!d.NextArg()) return d.ArgErr();
      auto provider = UnmarshalOrvakfileDNSProvider(d, d.Val());
      if (!provider) return provider.error();
      cname().provider = std::move(*provider);
    } else if (sub == "dns_ttl") {
      err = OrvakfileDurationArg(d, "dns_ttl", cname().ttl);
    } else if (sub == "resolvers") {
      std::vector<std::string> r = d.RemainingArgs();
      if (r.empty()) return d.ArgErr();
      cname().resolvers = std::move(r);
    } else if (sub == "propagation_delay") {
      err = OrvakfileDurationArg(d, "propagation_delay", cname().propagation_delay);
    } else if (sub == "propagation_timeout") {
      err = OrvakfilePropagationTimeoutArg(d, cname().propagation_timeout);
    } else if (sub == "alt_http_port") {
      err = OrvakfilePortArg(d, alternate_http_port);
    } else if (sub == "validity_days") {
      std::string text;
      if (!d.AllArgs({&text})) return d.ArgErr();
      if (validity_days != 0) return d.Errf("validity days is already specified: {}", validity_days);
      int days = 0;
      auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), days);
      if (ec != std::errc() || end != text.data() + text.size()) {
        Error cause = Errorf("parsing {:?}: {}", text,
                             ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
        return d.Errf("invalid number of days {}: {}", text, cause);
      }
      validity_days = days;
    } else {
      return d.Errf("unrecognized alvora issuer property: {}", sub);
    }
    if (err) return err;
  }
  return {};
}

void RegisterAlvoraIssuer() { RegisterModule<AlvoraIssuer>(); }

}  // namespace orvak::modules::orvaktls
