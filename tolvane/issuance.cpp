// The ACME issuer's issuance: the pre-check of names, the order throttle,
// the switch to the test CA on retries, recovering a lost account, the
// chain choice, and revocation.
#include <openssl/x509.h>

#include <algorithm>
#include <any>
#include <map>
#include <shared_mutex>

#include <fmt/format.h>

#include "bexor/acme/client.h"
#include "bexor/csr.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/acmeissuer_internal.h"
#include "tolvane/certificate.h"
#include "tolvane/csr.h"
#include "tolvane/keys.h"
#include "tolvane/ratelimiter.h"
#include "tolvane/resource.h"
#include "tolvane/retry.h"

namespace orvak::tolvane {

namespace {

struct KnownCA {
  std::string_view host;
  bool ipCertificates;
};

// Public ACME CAs whose policies the pre-check knows.
constexpr KnownCA kKnownPublicCAs[] = {
    {"acme-v02.api.letsencrypt.org", true},
    {"acme.zerossl.com", false},
    {"api.buypass.com", false},
    {"acme.ssl.com", false},
    {"dv.acme-v02.api.pki.goog", true},
};

constexpr std::string_view kAccountDoesNotExist = "urn:ietf:params:acme:error:accountDoesNotExist";

// One limiter per directory and account e-mail, for the life of the process.
struct OrderLimiters {
  std::shared_mutex mu;
  std::map<std::string, std::shared_ptr<RingBufferRateLimiter>> byKey;
};

OrderLimiters& Limiters() {
  static OrderLimiters* l = new OrderLimiters();
  return *l;
}

std::string issuerCommonName(X509* cert) {
  X509_NAME* name = X509_get_issuer_name(cert);
  if (name == nullptr) return "";
  const int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return "";
  ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  unsigned char* utf8 = nullptr;
  const int n = ASN1_STRING_to_UTF8(&utf8, data);
  if (n < 0) return "";
  std::string out(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
  OPENSSL_free(utf8);
  return out;
}

// The certificate a renewal replaces, in whichever form the caller put it.
std::shared_ptr<X509> replacedCertificate(const Context& ctx) {
  const std::any* v = ctx.Value(kAriReplacesContextKey);
  if (v == nullptr) return nullptr;
  if (auto* x = std::any_cast<std::shared_ptr<X509>>(v)) return *x;
  if (auto* c = std::any_cast<Certificate>(v)) return c->Leaf;
  if (auto* c = std::any_cast<std::shared_ptr<const Certificate>>(v)) return *c ? (*c)->Leaf : nullptr;
  return nullptr;
}

}  // namespace

Result<std::shared_ptr<const bexor::CertificateRequest>> parseCSR(X509_REQ* req) {
  if (req == nullptr) return Fail(Error::New("no certificate request"));
  unsigned char* der = nullptr;
  const int n = i2d_X509_REQ(req, &der);
  if (n <= 0) return Fail(Error::New("encoding certificate request failed"));
  std::string raw(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return bexor::ParseCertificateRequest(raw);
}

Error ACMEIssuer::PreCheck(const Context& ctx, const std::vector<std::string>& names, bool interactive) {
  for (const KnownCA& known : kKnownPublicCAs) {
    if (CA.find(known.host) == std::string::npos) continue;
    for (const std::string& name : names) {
      if (!SubjectQualifiesForPublicCert(name)) {
        return Errorf("subject '{}' does not qualify for a public certificate", name);
      }
      if (!known.ipCertificates && SubjectIsIP(name)) {
        return Errorf(
            "subject '{}' cannot have public IP certificate from {} (if CA's policy has changed, please notify "
            "the developers in an issue)",
            name, CA);
      }
    }
    break;
  }
  return setEmail(ctx, interactive);
}

Error ACMEIssuer::acmeClient::throttle(const Context& ctx, const std::vector<std::string>& names) const {
  const std::string email = iss->getEmail();
  const std::string key = directory() + "," + email;
  std::shared_ptr<RingBufferRateLimiter> limiter;
  {
    OrderLimiters& l = Limiters();
    std::unique_lock lock(l.mu);
    auto& slot = l.byKey[key];
    if (!slot) slot = NewRateLimiter(10, std::chrono::seconds(10), throttleClock ? *throttleClock : SystemWaitClock());
    limiter = slot;
  }
  // The account's e-mail stays out of info lines.
  const std::vector<LogField> fields = {{"identifiers", namesText(names)}, {"ca", directory()}};
  iss->logger()->Info("waiting on internal rate limiter", fields);
  if (limiter->Wait(ctx)) return Error::New("context canceled");
  iss->logger()->Info("done waiting on internal rate limiter", fields);
  return Error();
}

Result<std::shared_ptr<IssuedCertificate>> ACMEIssuer::Issue(const Context& ctx,
                                                             const std::shared_ptr<X509_REQ>& csr) {
  // An empty reference was never set; an expired one outlived its
  // configuration, which is no programming error.
  const bool neverSet = !config.owner_before(std::weak_ptr<const Config>{}) &&
                        !std::weak_ptr<const Config>{}.owner_before(config);
  if (neverSet) Fatal("missing config pointer (must use NewACMEIssuer)");
  if (config.expired()) return Fail(Error::New("the issuer's configuration is gone"));

  const int attempts = RetryAttempt(ctx).value_or(0);
  auto first = doIssue(ctx, csr, attempts);
  if (!first) return Fail(first.error());
  if (attempts > 0 && first->usedTestCA && CA != TestCA) {
    // The test CA only showed that issuance works now; the real
    // certificate comes from the configured CA.
    auto real = doIssue(ctx, csr, 0);
    if (real) return real->cert;
    const auto* problem = bexor::acme::FindProblem(real.error());
    if (problem != nullptr && problem->Status == 429) return Fail(real.error());
    return Fail(ErrNoRetry(real.error()));
  }
  return first->cert;
}

Result<ACMEIssuer::issueResult> ACMEIssuer::doIssue(const Context& ctx, const std::shared_ptr<X509_REQ>& csr,
                                                    int attempts) {
  auto client = newACMEClientWithAccount(ctx, attempts > 0);
  if (!client) return Fail(client.error());
  const bool usedTestCA = client->usingTestCA();

  auto request = parseCSR(csr.get());
  if (!request) return Fail(Wrapf(request.error(), "generating order parameters from CSR: {}", request.error()));
  const std::vector<std::string> names = namesFromCSR(**request);

  if (attempts <= 0) {
    if (auto err = client->throttle(ctx, names)) return Fail(err);
  }

  auto params = bexor::OrderParametersFromCSR(client->account, *request);
  if (!params) return Fail(Wrapf(params.error(), "generating order parameters from CSR: {}", params.error()));
  const auto now = std::chrono::system_clock::now();
  if (NotBefore.count() != 0) {
    params->NotBefore = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(NotBefore);
  }
  if (NotAfter.count() != 0) {
    params->NotAfter = now + std::chrono::duration_cast<std::chrono::system_clock::duration>(NotAfter);
  }
  params->Profile = Profile;

  auto cfg = config.lock();
  // The third attempt orders without naming the replaced certificate, in
  // case naming it is what fails.
  if (cfg && !cfg->DisableARI && !usedTestCA && attempts != 2) params->Replaces = replacedCertificate(ctx);

  std::vector<bexor::acme::Certificate> chains;
  for (int pass = 0; pass < 2; ++pass) {
    logger()->Info("using ACME account", {{"account_id", params->Account.Location}});
    auto got = client->acmeClient.ObtainCertificate(ctx, *params);
    if (got) {
      chains = std::move(*got);
      break;
    }
    const auto* problem = bexor::acme::FindProblem(got.error());
    if (problem != nullptr && problem->Type == kAccountDoesNotExist) {
      // The key's storage key names the e-mail, which only debug lines show.
      logger()->Warn("ACME account does not exist on server; attempting to recreate",
                     {{"account_id", params->Account.Location}, {"problem", problem->LogValue()}});
      logger()->Debug("resetting local copy of ACME account",
                      {{"key_location", storageKeyUserPrivateKey(client->directory(), getEmail())}});
      if (auto err = deleteAccountLocally(ctx, client->directory(), params->Account)) {
        return Fail(Wrapf(err,
                          "{} ACME account no longer exists on CA, but resetting our local copy of the account "
                          "info failed: {}",
                          namesText(names), err));
      }
      auto fresh = newACMEClientWithAccount(ctx, attempts > 0);
      if (!fresh) return Fail(fresh.error());
      client = std::move(fresh);
      params->Account = client->account;
      continue;
    }
    return Fail(Wrapf(got.error(), "{} {} (ca={})", namesText(names), got.error(), client->directory()));
  }
  if (chains.empty()) return Fail(Error::New("no certificate chains"));

  const bexor::acme::Certificate& chosen = selectPreferredChain(chains);
  logger()->Debug("selected certificate chain", {{"url", chosen.URL}});
  auto out = std::make_shared<IssuedCertificate>();
  out->Certificate = chosen.ChainPEM;
  auto meta = bexor::acme::EncodeCertificate(chosen);
  if (!meta) return Fail(meta.error());
  auto value = json::Parse(*meta);
  if (!value) return Fail(value.error());
  out->Metadata = std::move(*value);
  return issueResult{std::move(out), usedTestCA};
}

const bexor::acme::Certificate& ACMEIssuer::selectPreferredChain(std::vector<bexor::acme::Certificate>& chains) const {
  const ChainPreference& pref = PreferredChains;
  const bool byName = !pref.AnyCommonName.empty() || !pref.RootCommonName.empty();
  if (chains.size() == 1) {
    if (byName) {
      logger()->Debug("there is only one chain offered; selecting it regardless of preferences",
                      {{"chain_url", chains.front().URL}});
    }
    return chains.front();
  }
  if (pref.Smallest) {
    const bool shortest = *pref.Smallest;
    std::sort(chains.begin(), chains.end(), [shortest](const auto& a, const auto& b) {
      return shortest ? a.ChainPEM.size() < b.ChainPEM.size() : a.ChainPEM.size() > b.ChainPEM.size();
    });
  }
  if (byName) {
    std::vector<std::vector<std::shared_ptr<X509>>> parsed(chains.size());
    for (size_t i = 0; i < chains.size(); ++i) {
      auto certs = parseCertsFromPEMBundle(chains[i].ChainPEM);
      if (!certs) {
        logger()->Error("unable to parse PEM certificate chain",
                        {{"chain", std::to_string(i)}, {"error", certs.error().message()}});
        continue;
      }
      parsed[i] = std::move(*certs);
    }
    for (const std::string& want : pref.AnyCommonName) {
      for (size_t i = 0; i < chains.size(); ++i) {
        for (const auto& cert : parsed[i]) {
          if (issuerCommonName(cert.get()) == want) {
            logger()->Debug("found preferred certificate chain by issuer common name",
                            {{"preference", want}, {"chain", std::to_string(i)}});
            return chains[i];
          }
        }
      }
    }
    for (const std::string& want : pref.RootCommonName) {
      for (size_t i = 0; i < chains.size(); ++i) {
        if (!parsed[i].empty() && issuerCommonName(parsed[i].back().get()) == want) {
          logger()->Debug("found preferred certificate chain by root common name",
                          {{"preference", want}, {"chain", std::to_string(i)}});
          return chains[i];
        }
      }
    }
    logger()->Warn("did not find chain matching preferences; using first");
  }
  return chains.front();
}

Error ACMEIssuer::Revoke(const Context& ctx, const CertificateResource& cert, int reason) {
  auto client = newACMEClientWithAccount(ctx, false);
  if (!client) return client.error();
  auto certs = parseCertsFromPEMBundle(cert.CertificatePEM);
  if (!certs) return certs.error();
  if (certs->empty()) return Error::New("no certificate to revoke");
  return client->revoke(ctx, certs->front().get(), reason);
}

Error ACMEIssuer::acmeClient::revoke(const Context& ctx, X509* cert, int reason) const {
  return acme->RevokeCertificate(ctx, account, cert, account.PrivateKey.get(), reason);
}

}  // namespace orvak::tolvane
