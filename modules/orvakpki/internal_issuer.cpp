#include "modules/orvakpki/internal_issuer.h"

#include "core/clock.h"
#include "core/log_encoder.h"
#include "modules/orvakpki/pki.h"
#include "orvakconfig/orvakfile/dispenser.h"
#include "platform/base/time_text.h"

namespace orvak::modules::orvakpki {

const json::Record<InternalIssuer>& InternalIssuer::JsonFields() {
  static const json::Record<InternalIssuer> r{
      json::Field("ca", &InternalIssuer::ca, json::kOmitEmpty),
      json::Field("lifetime", &InternalIssuer::lifetime, json::kOmitEmpty),
      json::Field("sign_with_root", &InternalIssuer::sign_with_root, json::kOmitEmpty),
  };
  return r;
}

ModuleInfo InternalIssuer::OrvakModule() const {
  return {"tls.issuance.internal", [] { return std::make_unique<InternalIssuer>(); }};
}

Error InternalIssuer::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  if (ca.empty()) ca = kDefaultCAID;
  auto app = ctx.App("pki");
  if (!app) return app.error();
  auto* pki = dynamic_cast<PKI*>(app->get());
  if (pki == nullptr) return Errorf("module 'pki' is not the PKI app");
  auto found = pki->GetCA(ctx, ca);
  if (!found) return found.error();
  ca_ = std::move(*found);
  if (lifetime == Duration()) lifetime = kDefaultLeafLifetime;
  return {};
}

std::string InternalIssuer::IssuerKey() const { return ca_ ? ca_->ID() : ca; }

Result<std::shared_ptr<tolvane::IssuedCertificate>> InternalIssuer::Issue(const tolvane::Context&,
                                                                          const std::shared_ptr<X509_REQ>& csr) {
  if (!ca_) return Fail(Errorf("internal issuer is not provisioned"));
  auto authority = ca_->NewAuthority(AuthorityConfig{.SignWithRoot = sign_with_root});
  if (!authority) return Fail(authority.error());

  const CertPtr issuer = sign_with_root ? ca_->RootCertificate() : [&] {
    auto chain = ca_->IntermediateCertificateChain();
    return chain.empty() ? CertPtr() : chain.front();
  }();
  if (!issuer) return Fail(Errorf("CA has no issuing certificate"));

  std::chrono::nanoseconds life = lifetime.ToChrono();
  const auto not_after = NotAfter(issuer.get());
  const auto now = Now().wall;
  if (now + life > not_after) {
    life = std::chrono::duration_cast<std::chrono::nanoseconds>(not_after - now);
    // Nothing left to clamp to: a leaf ending before it begins helps nobody.
    if (life <= std::chrono::nanoseconds::zero()) {
      return Fail(Errorf("issuing certificate expired at {}", FormatRFC3339NanoUTC(not_after)));
    }
    logger_.Warn("cert lifetime would exceed issuer NotAfter, clamping lifetime",
                 {DurationField("orig_lifetime", lifetime.ToChrono()), DurationField("lifetime", life),
                  TimeField("not_after", not_after)});
  }

  auto chain = (*authority)->Sign(csr.get(), life);
  if (!chain) return Fail(chain.error());
  std::string pem;
  for (const CertPtr& c : *chain) {
    auto block = pemEncodeCertificate(c.get());
    if (!block) return Fail(block.error());
    pem += *block;
  }
  auto out = std::make_shared<tolvane::IssuedCertificate>();
  out->Certificate = std::move(pem);
  return out;
}

Error InternalIssuer::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) {
  d.Next();  // the issuer's name
  // Anything on the name's line instead of a block leaves the defaults.
  if (d.NextArg()) return {};
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string directive = d.Val();
    if (directive == "ca") {
      if (!d.AllArgs({&ca})) return d.ArgErr();
    } else if (directive == "lifetime") {
      if (!d.NextArg()) return d.ArgErr();
      auto dur = ParseDuration(d.Val());
      if (!dur) return dur.error();
      lifetime = *dur;
    } else if (directive == "sign_with_root") {
      if (d.NextArg()) return d.ArgErr();
      sign_with_root = true;
    } else {
      return d.Errf("unrecognized subdirective '{}'", directive);
    }
  }
  return {};
}

}  // namespace orvak::modules::orvakpki
