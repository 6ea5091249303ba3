/*
 * Turns configuration, read from JSON or from the config-language block, into a working ACME
 * certificate issuer. The parser fills the same public fields that the JSON tables describe;
 * provisioning then expands placeholders, loads the DNS and proxy modules, reads the root files
 * and collects the result in a template. SetConfig copies that template into a live issuer bound
 * to a certificate-manager configuration, and the issuing calls return an error until that has
 * happened. For the Alvora CA the template also carries a hook that fetches external account
 * binding (EAB) credentials when an account is created. The Alvora endpoints are process-wide
 * state behind a mutex.
 */
#include "modules/orvaktls/acmeissuer.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "alvora/client.h"
#include "core/log_encoder.h"
#include "core/proxyfunc.h"
#include "orvakconfig/configadapters.h"
#include "core/replacer.h"
#include "modules/orvaktls/dnsproviders.h"
#include "modules/orvaktls/tls.h"
#include "platform/base/strings.h"
#include "platform/http/client.h"
#include "platform/http/proxy_env.h"
#include "platform/http/url.h"
#include "tolvane/acmeissuer.h"
#include "tolvane/config.h"
#include "tolvane/dns01.h"

namespace orvak::modules::orvaktls {

// The table is a function-local static: it is built once, on first use, with initialization safe
// across threads, and the returned reference stays valid afterwards. The other JsonFields
// functions here work the same way.
const json::Record<HTTPChallengeConfig>& HTTPChallengeConfig::JsonFields() {
  using C = HTTPChallengeConfig;
  static const json::Record<C> r{
      json::Field("disabled", &C::disabled, json::kOmitEmpty),
      json::Field("alternate_port", &C::alternate_port, json::kOmitEmpty),
  };
  return r;
}

const json::Record<TLSALPNChallengeConfig>& TLSALPNChallengeConfig::JsonFields() {
  using C = TLSALPNChallengeConfig;
  static const json::Record<C> r{
      json::Field("disabled", &C::disabled, json::kOmitEmpty),
      json::Field("alternate_port", &C::alternate_port, json::kOmitEmpty),
  };
  return r;
}

const json::Record<DNSChallengeConfig>& DNSChallengeConfig::JsonFields() {
  using C = DNSChallengeConfig;
  // The tag on `provider` tells LoadModule where to look: the `name` key inside the object picks a
  // module under `dns.providers`. UnmarshalOrvakfileDNSProvider must write objects of that same
  // shape. `solver` is runtime state and is left out of the table, so it is not part of the JSON.
  static const json::Record<C> r{
      json::Field("provider", &C::provider, json::kOmitEmpty, "namespace=dns.providers inline_key=name"),
      json::Field("ttl", &C::ttl, json::kOmitEmpty),
      json::Field("propagation_delay", &C::propagation_delay, json::kOmitEmpty),
      json::Field("propagation_timeout", &C::propagation_timeout, json::kOmitEmpty),
      json::Field("resolvers", &C::resolvers, json::kOmitEmpty),
      json::Field("override_domain", &C::override_domain, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ChallengesConfig>& ChallengesConfig::JsonFields() {
  using C = ChallengesConfig;
  // `distributed` is an optional so that an explicit false stays distinct from a setting that was
  // not given; makeIssuerTemplate acts on it only when it is set.
  static const json::Record<C> r{
      json::Field("http", &C::http, json::kOmitEmpty),
      json::Field("tls-alpn", &C::tls_alpn, json::kOmitEmpty),
      json::Field("dns", &C::dns, json::kOmitEmpty),
      json::Field("bind_host", &C::bind_host, json::kOmitEmpty),
      json::Field("distributed", &C::distributed, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ChainPreference>& ChainPreference::JsonFields() {
  using C = ChainPreference;
  static const json::Record<C> r{
      json::Field("smallest", &C::smallest, json::kOmitEmpty),
      json::Field("root_common_name", &C::root_common_name, json::kOmitEmpty),
      json::Field("any_common_name", &C::any_common_name, json::kOmitEmpty),
  };
  return r;
}

const json::Record<ACMEIssuer>& ACMEIssuer::JsonFields() {
  using I = ACMEIssuer;
  // These keys are the configuration format, so renaming one breaks existing configurations.
  // `network_proxy` is a raw module object whose `from` key names a module under
  // `orvak.network_proxy`.
  static const json::Record<I> r{
      json::Field("ca", &I::ca, json::kOmitEmpty),
      json::Field("test_ca", &I::test_ca, json::kOmitEmpty),
      json::Field("email", &I::email, json::kOmitEmpty),
      json::Field("profile", &I::profile, json::kOmitEmpty),
      json::Field("account_key", &I::account_key, json::kOmitEmpty),
      json::Field("external_account", &I::external_account, json::kOmitEmpty),
      json::Field("acme_timeout", &I::acme_timeout, json::kOmitEmpty),
      json::Field("challenges", &I::challenges, json::kOmitEmpty),
      json::Field("trusted_roots_pem_files", &I::trusted_roots_pem_files, json::kOmitEmpty),
      json::Field("preferred_chains", &I::preferred_chains, json::kOmitEmpty),
      json::Field("certificate_lifetime", &I::certificate_lifetime, json::kOmitEmpty),
      json::Field("network_proxy", &I::network_proxy, json::kOmitEmpty,
                  "namespace=orvak.network_proxy inline_key=from"),
  };
  return r;
}

namespace {

std::mutex alvoraMu;
// The caller must hold alvoraMu for as long as it uses the returned reference. The object is
// allocated once and not deleted, so it remains usable while other statics are destroyed at exit.
AlvoraEndpoints& alvoraEndpoints() {
  static AlvoraEndpoints* e =
      new AlvoraEndpoints{std::string(alvora::kDefaultBaseURL), std::string(kAlvoraACMEBase)};
  return *e;
}

// The answer of the commercial CA's EAB endpoint.
struct EABAnswer {
  struct Err {
    int64_t code = 0;
    std::string type;
    static const json::Record<Err>& JsonFields() {
      static const json::Record<Err> r{
          json::Field("code", &Err::code),
          json::Field("type", &Err::type),
      };
      return r;
    }
  };
  bool success = false;
  Err error;
  std::string eab_kid;
  std::string eab_hmac_key;
  static const json::Record<EABAnswer>& JsonFields() {
    static const json::Record<EABAnswer> r{
        json::Field("success", &EABAnswer::success),
        json::Field("error", &EABAnswer::error),
        json::Field("eab_kid", &EABAnswer::eab_kid),
        json::Field("eab_hmac_key", &EABAnswer::eab_hmac_key),
    };
    return r;
  }
};

// The PEM certificates of a file, re-encoded; none is an error.
Result<std::string> rootsFromFile(const std::string& path) {
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      Error e = Errorf("{}", std::strerror(errno));
      return Fail(Wrapf(e, "loading trusted root CA's PEM file: {}: {}", path, e));
    }
    std::ostringstream ss;
    ss << in.rdbuf();
    text = ss.str();
  }
  // The BIO reads straight from `text` without copying it, so `text` must stay alive and unchanged
  // until the loop is done.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  std::string out;
  for (;;) {
    // Blocks of other PEM types are skipped by this call. Each call continues where the last one
    // stopped, and null, which is also how the end of the input shows itself, ends the loop.
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (cert == nullptr) break;
    std::unique_ptr<BIO, decltype(&BIO_free)> mem(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_X509(mem.get(), cert);
    X509_free(cert);
    char* data = nullptr;
    // `data` points into memory that `mem` owns, so the bytes are appended before `mem` is freed
    // at the end of this pass.
    long n = BIO_get_mem_data(mem.get(), &data);
    out.append(data, static_cast<size_t>(n));
  }
  // The read that ends the loop leaves an entry in the thread's OpenSSL error queue even when
  // every certificate was read. Without clearing it, a later OpenSSL call on this thread could
  // appear to have failed.
  ERR_clear_error();
  if (out.empty()) return Fail(Errorf("no certificates could be added from trusted root CA's PEM file: {}", path));
  return out;
}

}  // namespace

std::function<Result<std::string>(std::string_view url)> EnvironmentProxy() {
  return [env = http::ProxyEnv::FromProcess()](std::string_view url) { return http::ProxyForURL(env, url); };
}

// Returns a copy made under the lock, so callers can go on using it while another thread replaces
// the endpoints.
AlvoraEndpoints GetAlvoraEndpoints() {
  std::lock_guard lock(alvoraMu);
  return alvoraEndpoints();
}

void SetAlvoraEndpoints(AlvoraEndpoints e) {
  std::lock_guard lock(alvoraMu);
  alvoraEndpoints() = std::move(e);
}

ACMEIssuer::ACMEIssuer() = default;
ACMEIssuer::~ACMEIssuer() = default;

// The factory makes a blank, unprovisioned instance; its fields are filled afterwards from JSON or
// by UnmarshalOrvakfile.
ModuleInfo ACMEIssuer::OrvakModule() const {
  return {"tls.issuance.acme", [] { return std::make_unique<ACMEIssuer>(); }};
}

// Prepares everything the template needs, then builds it as the last step, because
// makeIssuerTemplate copies the expanded email and key, the DNS solver and the root pool. It can
// run again on the same object: an existing solver is kept and the root pool is rebuilt. The first
// error stops it, leaving any earlier template in place.
Error ACMEIssuer::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  const std::shared_ptr<Replacer> repl = NewReplacer();
  if (!email.empty()) {
    // The expanded text replaces the field itself, so the template and the later EAB request both
    // see the final address.
    auto v = repl->ReplaceOrErr(email, true, true);
    if (!v) return Wrapf(v.error(), "expanding email address '{}': {}", email, v.error());
    email = std::move(*v);
  }
  if (!account_key.empty()) {
    auto v = repl->ReplaceOrErr(account_key, true, true);
    if (!v) return Wrapf(v.error(), "expanding account key PEM '{}': {}", account_key, v.error());
    account_key = std::move(*v);
  }

  // The check on `solver` is what makes repeated provisioning work. Loading the provider module
  // empties the raw `provider` setting, so a second pass without this check would take the branch
  // for challenges that name no provider.
  if (challenges && challenges->dns && !challenges->dns->solver) {
    DNSChallengeConfig& dns = *challenges->dns;
    std::shared_ptr<Module> provider;
    if (!dns.provider.empty()) {
      auto mod = ctx.LoadModule(dns, &DNSChallengeConfig::provider);
      if (!mod) return Wrapf(mod.error(), "loading DNS provider module: {}", mod.error());
      provider = std::move(*mod);
    } else if (auto app = ctx.AppIfConfigured("tls")) {
      // The tls app's own provider serves challenges that name none.
      if (const auto* tls = dynamic_cast<const TLS*>(app->get())) provider = tls->dnsProvider();
    }
    if (!provider) return Errorf("DNS challenge enabled, but no DNS provider configured");
    auto dnsProvider = DNSChallengeProvider(provider);
    if (!dnsProvider) return dnsProvider.error();
    dnsProviderModule_ = provider;
    auto solver = std::make_shared<tolvane::DNS01Solver>();
    // `m` refers to a member of the solver object. Moving the shared pointer into `dns.solver`
    // below hands over ownership without moving that object.
    tolvane::DNSManager& m = solver->DNSManager;
    m.DNSProvider = std::move(*dnsProvider);
    ApplyDNSChallengeConfig(dns, m);
    m.Logger = TolvaneLogger(logger_);
    dns.solver = std::move(solver);
  }

  // Starting from empty keeps a second provisioning from appending the same certificates again.
  // The pool is the PEM text of all the files joined in the order they are listed.
  rootPool_.clear();
  for (const std::string& path : trusted_roots_pem_files) {
    auto pem = rootsFromFile(path);
    if (!pem) return pem.error();
    rootPool_ += *pem;
  }
  return makeIssuerTemplate(ctx);
}

// Fills a local template and stores it in `template_` only at the end, so a failure part way
// through does not replace an earlier one. Provision must have run its other steps first.
Error ACMEIssuer::makeIssuerTemplate(Context& ctx) {
  auto tmpl = std::make_shared<tolvane::ACMEIssuer>();
  tmpl->CA = ca;
  tmpl->TestCA = test_ca;
  tmpl->Email = email;
  tmpl->Profile = profile;
  tmpl->AccountKeyPEM = account_key;
  tmpl->CertObtainTimeout = acme_timeout;
  tmpl->TrustedRoots = rootPool_;
  tmpl->ExternalAccount = external_account;
  tmpl->NotAfter = certificate_lifetime;
  tmpl->Logger = TolvaneLogger(logger_);

  // Loading empties the raw setting: a later provisioning (automatic HTTPS
  // provisions issuers again) keeps the module loaded the first time.
  if (!network_proxy.empty()) {
    auto mod = ctx.LoadModule(*this, &ACMEIssuer::network_proxy);
    if (!mod) return Wrapf(mod.error(), "failed to load network_proxy module: {}", mod.error());
    // The interface is checked before the module is stored, so a module held in `proxyModule_` is
    // known to be a ProxyFuncProducer. The reference cast below relies on this; it would throw
    // otherwise.
    if (dynamic_cast<ProxyFuncProducer*>(mod->get()) == nullptr) {
      return Errorf("network_proxy module '{}' does not produce a proxy function", GetModuleID(*mod));
    }
    proxyModule_ = std::move(*mod);
  }
  if (proxyModule_) {
    // The ACME client's requests serve no server request: no replacer.
    ::orvak::ProxyFunc f = dynamic_cast<ProxyFuncProducer&>(*proxyModule_).ProxyFunc();
    // A module may give no function. The requests then get an empty proxy string, and the proxy
    // variables of the environment are not consulted; those apply only when no proxy module was
    // loaded.
    if (f) {
      tmpl->HTTPProxy = [f = std::move(f)](std::string_view url) { return f(ProxyRequest{url}); };
    } else {
      tmpl->HTTPProxy = [](std::string_view) -> Result<std::string> { return std::string(); };
    }
  } else {
    tmpl->HTTPProxy = EnvironmentProxy();
  }

  // Settings are copied only from sections that exist, so a missing section leaves the template's
  // own defaults in force.
  if (challenges) {
    if (challenges->http) {
      tmpl->DisableHTTPChallenge = challenges->http->disabled;
      tmpl->AltHTTPPort = challenges->http->alternate_port;
    }
    if (challenges->tls_alpn) {
      tmpl->DisableTLSALPNChallenge = challenges->tls_alpn->disabled;
      tmpl->AltTLSALPNPort = challenges->tls_alpn->alternate_port;
    }
    if (challenges->dns) tmpl->DNS01Solver = challenges->dns->solver;
    tmpl->ListenHost = challenges->bind_host;
    // The sense is inverted: `distributed` false becomes DisableDistributedSolvers true. When
    // unset, the template's default stays.
    if (challenges->distributed) tmpl->DisableDistributedSolvers = !*challenges->distributed;
  }

  if (preferred_chains) {
    tmpl->PreferredChains.Smallest = preferred_chains->smallest;
    tmpl->PreferredChains.RootCommonName = preferred_chains->root_common_name;
    tmpl->PreferredChains.AnyCommonName = preferred_chains->any_common_name;
  }

  // A prefix test, so each directory under the base matches, kAlvoraACMEDirectory among them. The
  // default base ends in a slash, which keeps a longer host name that merely begins the same way
  // from matching. The choice is fixed at provisioning, while the API host is looked up at each
  // credentials request.
  if (ca.starts_with(GetAlvoraEndpoints().acme_base)) {
    // The module outlives the issuers it makes: they live in the
    // configuration its policy owns.
    tmpl->NewAccountFunc = [this](const tolvane::Context& c, tolvane::ACMEIssuer& iss,
                                  bexor::acme::Account acct) -> Result<bexor::acme::Account> {
      // Credentials that are already present, whether configured or fetched earlier, are used as
      // they are. Fetched ones are stored on `iss` below, so a further account made through the
      // same issuer object sends no new request.
      if (iss.ExternalAccount) return acct;
      auto got = generateAlvoraEABCredentials(c, std::move(acct));
      if (!got) return Fail(got.error());
      iss.ExternalAccount = std::make_shared<bexor::acme::EAB>(got->eab);
      return std::move(got->account);
    };
  }
  template_ = std::move(tmpl);
  return {};
}

// Asks the CA's API for EAB credentials tied to the configured email and returns them with the
// account, which gains a mailto contact if it had none. An email that is empty or only whitespace
// is refused before any request is made.
Result<ACMEIssuer::EABResult> ACMEIssuer::generateAlvoraEABCredentials(const tolvane::Context& ctx,
                                                                       bexor::acme::Account acct) const {
  if (TrimSpace(email).empty()) return Fail(Errorf("your email address is required to use Alvora's ACME endpoint"));
  if (acct.Contact.empty()) acct.Contact.push_back("mailto:" + email);

  http::ClientRequest req;
  req.method = "POST";
  req.url = GetAlvoraEndpoints().api + "/acme/eab-credentials-email";
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.header.Set("User-Agent", tolvane::UserAgentPrefix());
  // The escaping is needed because the body is form-encoded: a plus sign in an address, for
  // instance, would otherwise be read as a space.
  req.body = "email=" + http::QueryEscape(email);
  // The API host can be replaced through SetAlvoraEndpoints, so the scheme is checked before the
  // URL is used.
  if (!req.url.starts_with("http://") && !req.url.starts_with("https://")) {
    Error e = Errorf("invalid URL {}", req.url);
    return Fail(Wrapf(e, "forming request: {}", e));
  }
  // This request takes its proxy from the environment as it stands now, not from the
  // `network_proxy` module.
  auto proxy = EnvironmentProxy()(req.url);
  if (!proxy) return Fail(Wrapf(proxy.error(), "forming request: {}", proxy.error()));
  req.proxy = *proxy;
  // One client serves all calls and all issuers in the process.
  static const http::Client client;
  auto resp = client.Do(ctx, req);
  if (!resp) return Fail(Wrapf(resp.error(), "performing EAB credentials request: {}", resp.error()));

  EABAnswer answer;
  // Unknown fields are accepted, so additions to the CA's answer do not break decoding. The body
  // is decoded before the status is looked at, because it may carry a more precise error: status
  // 400 with code 7 is reported with both numbers and the error type, while a body that is not
  // JSON is reported as a decoding error whatever the status.
  if (Error err = json::Unmarshal(resp->body, answer, json::DecodeOptions{.disallow_unknown_fields = false})) {
    return Fail(Wrapf(err, "decoding API response: {}", err));
  }
  if (answer.error.code != 0) {
    return Fail(Errorf("failed getting EAB credentials: HTTP {}: {} (code {})", resp->status_code, answer.error.type,
                       answer.error.code));
  }
  if (resp->status_code != 200) return Fail(Errorf("failed getting EAB credentials: HTTP {}", resp->status_code));
  // The key ID is logged, but not the HMAC key, which is a secret.
  logger_.Info("generated EAB credentials", {String("key_id", answer.eab_kid)});
  return EABResult{bexor::acme::EAB{answer.eab_kid, answer.eab_hmac_key}, std::move(acct)};
}

// The template is copied, so the new issuer can change, as when the account hook stores
// credentials on it, without altering `template_`. Calling this again replaces the previous
// issuer. Without provisioning, a default-constructed issuer is the starting point.
void ACMEIssuer::SetConfig(std::shared_ptr<tolvane::Config> cfg) {
  magic_ = cfg;
  issuer_ = tolvane::NewACMEIssuer(cfg, template_ ? *template_ : tolvane::ACMEIssuer());
}

namespace {
Error notConfigured() { return Errorf("ACME issuer has no certificate-manager configuration yet"); }
}  // namespace

Error ACMEIssuer::PreCheck(const tolvane::Context& ctx, const std::vector<std::string>& names, bool interactive) {
  if (!issuer_) return notConfigured();
  return issuer_->PreCheck(ctx, names, interactive);
}

Result<std::shared_ptr<tolvane::IssuedCertificate>> ACMEIssuer::Issue(const tolvane::Context& ctx,
                                                                     const std::shared_ptr<X509_REQ>& csr) {
  if (!issuer_) return Fail(notConfigured());
  return issuer_->Issue(ctx, csr);
}

// Derived from the `ca` field rather than from `issuer_`; an empty `ca` gives the key of the
// default CA. `test_ca` has no influence on it.
std::string ACMEIssuer::IssuerKey() const {
  // Known before SetConfig, so storage keys never depend on its timing.
  return tolvane::issuerKey(ca.empty() ? tolvane::DefaultACMEIssuer().CA : ca);
}

Error ACMEIssuer::Revoke(const tolvane::Context& ctx, const tolvane::CertificateResource& cert, int reason) {
  if (!issuer_) return notConfigured();
  return issuer_->Revoke(ctx, cert, reason);
}

Result<bexor::acme::RenewalInfo> ACMEIssuer::GetRenewalInfo(const tolvane::Context& ctx,
                                                            const tolvane::Certificate& cert) {
  if (!issuer_) return Fail(notConfigured());
  return issuer_->GetRenewalInfo(ctx, cert);
}

using orvakconfig::orvakfile::Dispenser;

namespace {

// The one argument of a subdirective.
Error oneArg(Dispenser& d, std::string& out) {
  if (!d.AllArgs({&out})) return d.ArgErr();
  return {};
}

}  // namespace

// `what` serves only the error text. The value is parsed into a temporary, so `out` keeps its old
// content on failure.
Error OrvakfileDurationArg(Dispenser& d, std::string_view what, Duration& out) {
  std::string text;
  if (!d.AllArgs({&text})) return d.ArgErr();
  auto dur = ParseDuration(text);
  if (!dur) return d.Errf("invalid {} duration {}: {}", what, text, dur.error());
  out = *dur;
  return {};
}

Error OrvakfilePortArg(Dispenser& d, int& out) {
  std::string text;
  if (!d.AllArgs({&text})) return d.ArgErr();
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // from_chars stops at the first character it cannot use and still reports success, so the end
  // position must be checked too: "80x" yields 80 with `end` at the x and is rejected as invalid
  // syntax, while "99999999999" does not fit an int and is reported as out of range.
  if (ec != std::errc() || end != text.data() + text.size()) {
    Error cause = Errorf("parsing {:?}: {}", text, ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax");
    return d.Errf("invalid port {}: {}", text, cause);
  }
  out = port;
  return {};
}

Error OrvakfilePropagationTimeoutArg(Dispenser& d, Duration& out) {
  std::string text;
  if (!d.AllArgs({&text})) return d.ArgErr();
  // Handled before ParseDuration because "-1" has no unit. It becomes a count of -1, the marker
  // for skipping the propagation check, whereas a value such as "2m" is parsed normally.
  if (text == "-1") {
    out = Duration(-1);
    return {};
  }
  auto dur = ParseDuration(text);
  if (!dur) return d.Errf("invalid propagation_timeout duration {}: {}", text, dur.error());
  out = *dur;
  return {};
}

Result<json::RawMessage> UnmarshalOrvakfileDNSProvider(Dispenser& d, const std::string& name) {
  auto mod = orvakconfig::orvakfile::UnmarshalModule(d, "dns.providers." + name);
  if (!mod) return Fail(mod.error());
  auto* mj = dynamic_cast<ModuleJSON*>(mod->get());
  // A module that cannot encode itself contributes an empty object, so the result then carries
  // just its `name`.
  auto enc = mj ? mj->EncodeModuleJSON() : Result<std::string>(std::string("{}"));
  if (!enc) return Fail(d.Errf("encoding DNS provider {}: {}", name, enc.error()));
  return orvakconfig::detail::ModuleObjectFromEncoding(*enc, "name", name, nullptr);
}

// The DNS provider and the logger are not set here; the caller supplies them, as Provision does.
void ApplyDNSChallengeConfig(const DNSChallengeConfig& dns, tolvane::DNSManager& m) {
  m.TTL = dns.ttl;
  m.PropagationDelay = dns.propagation_delay;
  m.PropagationTimeout = dns.propagation_timeout;
  m.Resolvers = dns.resolvers;
  m.OverrideDomain = dns.override_domain;
}

// Reads one issuer block into the public fields without loading or checking the modules it names,
// apart from letting a DNS provider parse its own part. Branches either return at once or leave
// their error in `err`, which is tested after the chain.
Error ACMEIssuer::UnmarshalOrvakfile(Dispenser& d) {
  d.Next();  // the issuer's name
  if (d.NextArg()) ca = d.Val();
  if (d.NextArg()) return d.ArgErr();
  // These helpers create a section the first time a subdirective needs it. Creating them up front
  // would change the meaning: a `dns` section that exists makes Provision demand a DNS provider.
  auto ch = [this]() -> ChallengesConfig& {
    if (!challenges) challenges = std::make_shared<ChallengesConfig>();
    return *challenges;
  };
  auto httpCh = [&]() -> HTTPChallengeConfig& {
    if (!ch().http) ch().http = std::make_shared<HTTPChallengeConfig>();
    return *ch().http;
  };
  auto alpnCh = [&]() -> TLSALPNChallengeConfig& {
    if (!ch().tls_alpn) ch().tls_alpn = std::make_shared<TLSALPNChallengeConfig>();
    return *ch().tls_alpn;
  };
  auto dnsCh = [&]() -> DNSChallengeConfig& {
    if (!ch().dns) ch().dns = std::make_shared<DNSChallengeConfig>();
    return *ch().dns;
  };
  // The nesting level is taken once, before entering the block, so that the loop ends with this
  // issuer's own block.
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string sub = d.Val();
    Error err;
    if (sub == "dir") {
      // The directory may come from the issuer's own line or from `dir`, but not both, and a
      // second `dir` line fails here too.
      if (!ca.empty()) return d.Errf("directory is already specified: {}", ca);
      err = oneArg(d, ca);
    } else if (sub == "test_dir") {
      err = oneArg(d, test_ca);
    } else if (sub == "email") {
      err = oneArg(d, email);
    } else if (sub == "profile") {
      err = oneArg(d, profile);
    } else if (sub == "timeout") {
      err = OrvakfileDurationArg(d, "timeout", acme_timeout);
    } else if (sub == "lifetime") {
      std::string text;
      if (!d.AllArgs({&text})) return d.ArgErr();
      auto dur = ParseDuration(text);
      if (!dur) return d.Errf("invalid lifetime {}: {}", text, dur.error());
      // Zero is allowed; a negative value such as "-1h" is rejected here, before it could reach
      // the template's NotAfter.
      if (dur->count() < 0) return d.Errf("lifetime must be >= 0: {}", FormatDurationString(*dur));
      certificate_lifetime = *dur;
    } else if (sub == "disable_http_challenge") {
      if (d.NextArg()) return d.ArgErr();
      httpCh().disabled = true;
    } else if (sub == "disable_tlsalpn_challenge") {
      if (d.NextArg()) return d.ArgErr();
      alpnCh().disabled = true;
    } else if (sub == "alt_http_port") {
      err = OrvakfilePortArg(d, httpCh().alternate_port);
    } else if (sub == "alt_tlsalpn_port") {
      err = OrvakfilePortArg(d, alpnCh().alternate_port);
    } else if (sub == "eab") {
      // With an account binding given here, the Alvora hook returns the account unchanged and
      // requests no credentials.
      auto eab = std::make_shared<bexor::acme::EAB>();
      if (!d.AllArgs({&eab->KeyID, &eab->MACKey})) return d.ArgErr();
      external_account = std::move(eab);
    } else if (sub == "trusted_roots") {
      trusted_roots_pem_files = d.RemainingArgs();
    } else if (sub == "dns") {
      // The section is created before looking for an argument, so a bare `dns` line enables the
      // challenge and leaves the provider to the tls app.
      DNSChallengeConfig& dns = dnsCh();
      if (d.NextArg()) {
        auto provider = UnmarshalOrvakfileDNSProvider(d, d.Val());
        if (!provider) return provider.error();
        dns.provider = std::move(*provider);
      }
    } else if (sub == "propagation_delay") {
      // This and the other DNS tuning options also create the `dns` section, so using one of them
      // turns the DNS challenge on even without a `dns` line.
      err = OrvakfileDurationArg(d, "propagation_delay", dnsCh().propagation_delay);
    } else if (sub == "propagation_timeout") {
      err = OrvakfilePropagationTimeoutArg(d, dnsCh().propagation_timeout);
    } else if (sub == "resolvers") {
      std::vector<std::string> r = d.RemainingArgs();
      if (r.empty()) return d.ArgErr();
      dnsCh().resolvers = std::move(r);
    } else if (sub == "dns_ttl") {
      err = OrvakfileDurationArg(d, "dns_ttl", dnsCh().ttl);
    } else if (sub == "dns_challenge_override_domain") {
      err = oneArg(d, dnsCh().override_domain);
    } else if (sub == "preferred_chains") {
      auto pref = ParseOrvakfilePreferredChainsOptions(d);
      if (!pref) return pref.error();
      preferred_chains = std::make_shared<ChainPreference>(std::move(*pref));
    } else if (sub == "distributed") {
      std::string v;
      if (!d.AllArgs({&v})) return d.ArgErr();
      if (v != "false") return d.Errf("only accepted value is 'false'");
      ch().distributed = false;
    } else {
      return d.Errf("unrecognized ACME issuer property: {}", sub);
    }
    if (err) return err;
  }
  return {};
}

// Accepts one of three exclusive choices: `smallest`, root names or any names. Errors are returned
// as soon as they are met, so a returned preference holds exactly one of them.
Result<ChainPreference> ParseOrvakfilePreferredChainsOptions(Dispenser& d) {
  ChainPreference pref;
  if (d.NextArg()) {
    if (d.Val() != "smallest") return Fail(d.Errf("Invalid argument '{}'", d.Val()));
    if (d.NextArg()) return Fail(d.ArgErr());
    pref.smallest = true;
    // The body returns on its first pass, so the loop serves as a test for a block that has
    // entries.
    for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
      return Fail(d.Err("No more options are accepted when using the 'smallest' option"));
    }
    return pref;
  }
  for (int64_t nesting = d.Nesting(); d.NextBlock(nesting);) {
    const std::string opt = d.Val();
    if (opt == "root_common_name" || opt == "any_common_name") {
      std::vector<std::string> names = d.RemainingArgs();
      if (names.empty()) return Fail(d.ArgErr());
      const bool root = opt == "root_common_name";
      // The two checks mirror each other, so mixing the kinds fails whichever comes first.
      // Repeating the same kind is fine and appends: a line with A followed by a line with B and C
      // gives A, B, C.
      if (root && !pref.any_common_name.empty()) {
        return Fail(d.Err("Can't set root_common_name when any_common_name is already set"));
      }
      if (!root && !pref.root_common_name.empty()) {
        return Fail(d.Err("Can't set any_common_name when root_common_name is already set"));
      }
      auto& into = root ? pref.root_common_name : pref.any_common_name;
      into.insert(into.end(), names.begin(), names.end());
    } else {
      return Fail(d.Errf("Received unrecognized parameter '{}'", opt));
    }
  }
  // Catches `preferred_chains` with no argument and with a missing or empty block.
  if (!pref.smallest && pref.root_common_name.empty() && pref.any_common_name.empty()) {
    return Fail(d.Err("No options for preferred_chains received"));
  }
  return pref;
}

void RegisterACMEIssuer() { RegisterModule<ACMEIssuer>(); }

}  // namespace orvak::modules::orvaktls
