/*
 * Builds ACME issuers and the clients they work with. A process-wide template and a solver hook
 * sit behind one lock; NewACMEIssuer fills unset settings from the template and gives the issuer
 * one HTTP client for its protocol clients to share. Clients are built in layers: the basic
 * protocol client, then directory, timeout and challenge solvers, then an account. The last layer
 * registers an account that has no status yet, under a lock in storage and after a second look, so
 * that servers sharing the storage do not register it twice.
 */
#include "tolvane/acmeissuer.h"

#include <openssl/x509.h>

#include <cstdlib>

#include <fmt/format.h>

#include "bexor/acme/client.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/http/url.h"
#include "tolvane/acmeissuer_internal.h"
#include "tolvane/certificate.h"
#include "tolvane/config.h"
#include "tolvane/solvers.h"

namespace orvak::tolvane {

namespace {

using bexor::acme::Account;

constexpr std::chrono::seconds kCAClientTimeout{30};

// mu guards the other members. initialised says whether issuer already has its starting values,
// either the built-in ones or those given to SetDefaultACMEIssuer.
struct IssuerDefaults {
  std::mutex mu;
  bool initialised = false;
  ACMEIssuer issuer;
  ChallengeSolversFunc solvers;
};

IssuerDefaults& Defaults() {
  static IssuerDefaults* d = [] {
    auto* defaults = new IssuerDefaults();
    defaults->solvers = ChallengeSolvers;
    return defaults;
  }();
  return *d;
}

}  // namespace

ACMEIssuer::ACMEIssuer(const ACMEIssuer& o) { *this = o; }

// Written out because a mutex cannot be copied. A setting added to the class must be added here
// too, or copies silently lose it; that includes the template, which is handed out by copy.
ACMEIssuer& ACMEIssuer::operator=(const ACMEIssuer& o) {
  if (this == &o) return *this;
  CA = o.CA;
  TestCA = o.TestCA;
  Email = o.Email;
  AccountKeyPEM = o.AccountKeyPEM;
  Agreed = o.Agreed;
  ExternalAccount = o.ExternalAccount;
  Profile = o.Profile;
  NotBefore = o.NotBefore;
  NotAfter = o.NotAfter;
  DisableHTTPChallenge = o.DisableHTTPChallenge;
  DisableTLSALPNChallenge = o.DisableTLSALPNChallenge;
  DisableDistributedSolvers = o.DisableDistributedSolvers;
  ListenHost = o.ListenHost;
  AltHTTPPort = o.AltHTTPPort;
  AltTLSALPNPort = o.AltTLSALPNPort;
  DNS01Solver = o.DNS01Solver;
  TrustedRoots = o.TrustedRoots;
  CertObtainTimeout = o.CertObtainTimeout;
  Resolver = o.Resolver;
  NewAccountFunc = o.NewAccountFunc;
  PreferredChains = o.PreferredChains;
  Logger = o.Logger;
  HTTPProxy = o.HTTPProxy;
  config = o.config;
  httpClient = o.httpClient;
  // The two mutexes are held one after the other, not together, so two threads assigning a pair of
  // issuers to each other cannot deadlock.
  std::string e;
  bool a;
  {
    std::lock_guard lock(o.mu);
    e = o.email;
    a = o.agreed;
  }
  std::lock_guard lock(mu);
  email = std::move(e);
  agreed = a;
  return *this;
}

void SetChallengeSolversFunc(ChallengeSolversFunc f) {
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  d.solvers = std::move(f);
}

ChallengeSolversFunc GetChallengeSolversFunc() {
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  return d.solvers;
}

// Returns a copy: changing it does not change the template, which takes SetDefaultACMEIssuer. The
// starting values are filled in on first use.
ACMEIssuer DefaultACMEIssuer() {
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  if (!d.initialised) {
    d.initialised = true;
    d.issuer.CA = std::string(LetsEncryptProductionCA);
    d.issuer.TestCA = std::string(LetsEncryptStagingCA);
    d.issuer.Logger = DefaultLogger();
  }
  return d.issuer;
}

void SetDefaultACMEIssuer(const ACMEIssuer& issuer) {
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  // Without this the next DefaultACMEIssuer call would overwrite the given CA, TestCA and Logger
  // with the built-in ones.
  d.initialised = true;
  d.issuer = issuer;
}

void setDefaultACMEIssuerAgreed() {
  DefaultACMEIssuer();  // the template's initial values first
  // The call above has released this mutex again. It is not recursive, so that call could not be
  // made while holding it.
  IssuerDefaults& d = Defaults();
  std::lock_guard lock(d.mu);
  d.issuer.Agreed = true;
}

std::shared_ptr<const tolvane::Logger> ACMEIssuer::logger() const { return Logger ? Logger : DefaultLogger(); }

// Empty, zero, null and false all mean "unset" here. A template therefore cannot turn off a flag
// that the defaults turn on: Agreed false with a default of true ends up true.
std::shared_ptr<ACMEIssuer> NewACMEIssuer(std::weak_ptr<const Config> cfg, ACMEIssuer tmpl) {
  if (cfg.expired()) Fatal("cannot make valid ACMEIssuer without an associated Tolvane config");
  const ACMEIssuer def = DefaultACMEIssuer();
  auto iss = std::make_shared<ACMEIssuer>(std::move(tmpl));
  ACMEIssuer& a = *iss;
  if (a.CA.empty()) a.CA = def.CA;
  // Needs CA settled first. The default test directory belongs to the default CA, so another CA
  // keeps an empty TestCA and its retries stay on CA itself.
  if (a.TestCA.empty() && a.CA == def.CA) a.TestCA = def.TestCA;
  if (a.Email.empty()) a.Email = def.Email;
  if (a.AccountKeyPEM.empty()) a.AccountKeyPEM = def.AccountKeyPEM;
  if (!a.Agreed) a.Agreed = def.Agreed;
  if (!a.ExternalAccount) a.ExternalAccount = def.ExternalAccount;
  if (a.NotBefore == std::chrono::nanoseconds{0}) a.NotBefore = def.NotBefore;
  if (a.NotAfter == std::chrono::nanoseconds{0}) a.NotAfter = def.NotAfter;
  if (!a.DisableHTTPChallenge) a.DisableHTTPChallenge = def.DisableHTTPChallenge;
  if (!a.DisableTLSALPNChallenge) a.DisableTLSALPNChallenge = def.DisableTLSALPNChallenge;
  if (a.ListenHost.empty()) a.ListenHost = def.ListenHost;
  if (a.AltHTTPPort == 0) a.AltHTTPPort = def.AltHTTPPort;
  if (a.AltTLSALPNPort == 0) a.AltTLSALPNPort = def.AltTLSALPNPort;
  if (!a.DNS01Solver) a.DNS01Solver = def.DNS01Solver;
  if (a.TrustedRoots.empty()) a.TrustedRoots = def.TrustedRoots;
  if (a.CertObtainTimeout == std::chrono::nanoseconds{0}) a.CertObtainTimeout = def.CertObtainTimeout;
  if (a.Resolver.empty()) a.Resolver = def.Resolver;
  if (!a.NewAccountFunc) a.NewAccountFunc = def.NewAccountFunc;
  if (!a.Logger) a.Logger = def.Logger ? def.Logger : DefaultLogger();
  if (!a.HTTPProxy) a.HTTPProxy = def.HTTPProxy;
  a.config = std::move(cfg);

  // Every request to the CA goes through this one client: 30 s for the
  // whole exchange and for connecting, over connections kept for reuse.
  http::ClientOptions o;
  o.keep_alive = true;
  o.timeout = kCAClientTimeout;
  o.connect_timeout = std::chrono::seconds(30);
  o.tls.ca_pem = a.TrustedRoots;
  o.max_body_bytes = bexor::acme::kMaxResponseBody;
  a.httpClient = std::make_shared<http::Client>(o);
  return iss;
}

std::string ACMEIssuer::IssuerKey() const { return issuerKey(CA); }

// The protocol client alone, without solvers or account, which is enough for renewal information;
// newACMEClient builds on it.
Result<std::shared_ptr<bexor::acme::Client>> ACMEIssuer::newBasicACMEClient() const {
  std::string dir = CA.empty() ? DefaultACMEIssuer().CA : CA;
  if (dir.find("://") == std::string::npos) dir = "https://" + dir;
  auto u = http::ParseURL(dir);
  if (!u) return Fail(u.error());
  // Plain HTTP is accepted for internal host names only, such as a CA on the local network.
  if (u->scheme != "https" && !SubjectIsInternal(u->Hostname())) {
    return Fail(Errorf("{}: insecure CA URL (HTTPS required for non-internal CA)", dir));
  }
  auto c = std::make_shared<bexor::acme::Client>();
  c->Directory = dir;
  const std::string prefix = UserAgentPrefix();
  c->UserAgent = prefix.empty() ? "Tolvane" : prefix + " Tolvane";
  c->HTTPClient = httpClient;
  // CA requests, renewal information included, take the configured proxy.
  c->Proxy = HTTPProxy;
  // Named, not a field: a logger that names its children already writes a
  // "logger" key of its own.
  c->Logger = std::make_shared<acmeLogger>(NamedLogger(logger(), "acme_client"));
  return c;
}

namespace {

// IPv6 addresses need brackets to set the port apart: "::1" and 80 give "[::1]:80", while an empty
// host gives ":80". The host must come without brackets.
std::string joinHostPort(std::string_view host, int port) {
  if (host.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

}  // namespace

ChallengeSolverSettings ACMEIssuer::challengeSolverSettings(std::string_view directoryURL) const {
  ChallengeSolverSettings s;
  s.DNS01Solver = DNS01Solver;
  // With a DNS solver the other two challenge types keep their false defaults, whatever the
  // Disable settings say.
  if (!DNS01Solver) {
    s.HTTP01 = !DisableHTTPChallenge;
    s.TLSALPN01 = !DisableTLSALPNChallenge;
  }
  // The issuer's own port wins, then the process-wide standard port, then the well-known one:
  // AltHTTPPort 0 with a standard port of 8080 gives 8080.
  const int httpPort = AltHTTPPort > 0 ? AltHTTPPort : (StandardHTTPPort() > 0 ? StandardHTTPPort() : 80);
  const int tlsPort = AltTLSALPNPort > 0 ? AltTLSALPNPort : (StandardHTTPSPort() > 0 ? StandardHTTPSPort() : 443);
  s.HTTPAddress = joinHostPort(ListenHost, httpPort);
  s.TLSALPNAddress = joinHostPort(ListenHost, tlsPort);
  s.Distributed = !DisableDistributedSolvers;
  // Derived from the directory in use, so challenge data for the test CA and the production CA is
  // kept apart.
  s.StoragePrefix = storageKeyCAPrefix(directoryURL);
  return s;
}

Result<ACMEIssuer::builtClient> ACMEIssuer::newACMEClient(bool useTestCA) const {
  auto basic = newBasicACMEClient();
  if (!basic) return Fail(basic.error());
  builtClient out;
  out.acme = std::move(*basic);
  // Must come before the solver settings are made, as they depend on the directory. Without a
  // TestCA the client stays on CA.
  if (useTestCA && !TestCA.empty()) out.acme->Directory = TestCA;
  // Zero means unset at both levels; if the template has none either, the protocol client keeps
  // its own PollTimeout.
  const auto timeout = CertObtainTimeout.count() != 0 ? CertObtainTimeout : DefaultACMEIssuer().CertObtainTimeout;
  if (timeout.count() != 0) out.acme->PollTimeout = timeout;

  const ChallengeSolverSettings settings = challengeSolverSettings(out.acme->Directory);
  // A hook builds the whole table and sees DNS01Solver through the settings. Only when the hook is
  // empty is the DNS solver entered directly.
  if (auto make = GetChallengeSolversFunc()) {
    auto table = make(*this, settings);
    if (!table) return Fail(table.error());
    out.driver.ChallengeSolvers = std::move(*table);
  } else if (settings.DNS01Solver) {
    out.driver.ChallengeSolvers["dns-01"] = settings.DNS01Solver;
  }
  out.driver.ACME = bexor::acmeProtocol(out.acme);
  return out;
}

// Gives a client whose account is registered. The account is first checked without a lock, and
// only one with an empty Status takes the slower path: lock, load again, register, save.
Result<ACMEIssuer::acmeClient> ACMEIssuer::newACMEClientWithAccount(const Context& ctx, bool useTestCA) {
  auto built = newACMEClient(useTestCA);
  if (!built) return Fail(built.error());
  const std::string dir = built->acme->Directory;
  auto acct = getAccountToUse(ctx, dir);
  if (!acct) return Fail(acct.error());

  acmeClient out;
  out.iss = this;
  out.acme = built->acme;
  out.acmeClient = std::move(built->driver);
  if (!acct->Status.empty()) {
    out.account = std::move(*acct);
    return out;
  }

  // Only the location: the contact names the e-mail, which info lines keep out.
  logger()->Info("ACME account has empty status; registering account with ACME server",
                 {{"location", acct->Location}});
  const std::string contact = getPrimaryContact(*acct);
  const std::string lockName = contact.empty() ? "register_acme_account" : "register_acme_account_" + contact;
  auto s = storage();
  if (!s) return Fail(Error::New("the issuer's configuration is gone"));
  if (auto err = acquireLock(ctx, s, lockName)) return Fail(Wrapf(err, "locking account registration: {}", err));
  // Releases the lock on every return below. A destructor cannot return an error, so a failed
  // release is logged.
  struct Unlock {
    const Context& ctx;
    const std::shared_ptr<Storage>& s;
    const std::string& name;
    const ACMEIssuer& iss;
    ~Unlock() {
      if (auto err = releaseLock(ctx, s, name)) {
        iss.logger()->Error("failed to unlock account registration lock", {{"error", err.message()}});
      }
    }
  } unlock{ctx, s, lockName, *this};

  // Another holder of the lock may have registered and saved the account during the wait. Using
  // the earlier result would register a second one.
  acct = getAccountToUse(ctx, dir);
  if (!acct) return Fail(acct.error());
  if (!acct->Status.empty()) {
    logger()->Info("account has already been registered; reloaded",
                   {{"status", acct->Status}, {"location", acct->Location}});
    out.account = std::move(*acct);
    return out;
  }

  Account account = std::move(*acct);
  if (NewAccountFunc) {
    // The hook may change the issuer's settings, so it runs under mu. It must not call getEmail or
    // isAgreed or copy this issuer: they lock the same mutex, which is not recursive.
    std::lock_guard lock(mu);
    auto changed = NewAccountFunc(ctx, *this, account);
    if (!changed) return Fail(Wrapf(changed.error(), "account pre-registration callback: {}", changed.error()));
    account = std::move(*changed);
  }
  {
    // Registration never asks the operator.
    std::lock_guard lock(mu);
    agreed = true;
  }
  // isAgreed takes mu itself, which is why the block above ends first.
  account.TermsOfServiceAgreed = isAgreed();
  std::shared_ptr<const bexor::acme::EAB> eab;
  {
    // A hook may just have set it.
    std::lock_guard lock(mu);
    eab = ExternalAccount;
  }
  if (eab) {
    // The binding becomes part of the registration request, so it has to be on the account before
    // NewAccount.
    if (auto err = account.SetExternalAccountBinding(ctx, *out.acme, *eab)) return Fail(err);
  }
  auto [registered, err] = out.acme->NewAccount(ctx, account);
  if (err) {
    return Fail(Wrapf(err, "registering account {} with server: {}", namesText(account.Contact), err));
  }
  logger()->Info("new ACME account registered", {{"status", registered.Status}});
  // Saved while the registration lock is still held, so the next holder finds the account on its
  // second look.
  if (auto save = saveAccount(ctx, dir, registered)) {
    return Fail(Wrapf(save, "could not save account {}: {}", namesText(registered.Contact), save));
  }
  out.account = std::move(registered);
  return out;
}

// Compares the directory really in use, not the flag the client was built with; a TestCA equal to
// CA therefore also counts as the test CA.
bool ACMEIssuer::acmeClient::usingTestCA() const { return !iss->TestCA.empty() && iss->TestCA == directory(); }

std::string ACMEIssuer::acmeClient::directory() const { return acme ? acme->Directory : std::string(); }

Result<bexor::acme::RenewalInfo> ACMEIssuer::GetRenewalInfo(const Context& ctx, const Certificate& cert) {
  auto client = newBasicACMEClient();
  if (!client) return Fail(client.error());
  std::shared_ptr<X509> leaf = cert.Leaf;
  // Falls back to parsing the first chain entry, the certificate itself in DER form. d2i_X509
  // moves the pointer it is given, hence the separate p, and returns null for bad data, which ends
  // in the same "no leaf" error.
  if (!leaf && !cert.Chain.empty()) {
    const auto* p = reinterpret_cast<const unsigned char*>(cert.Chain.front().data());
    leaf.reset(d2i_X509(nullptr, &p, static_cast<long>(cert.Chain.front().size())), X509_free);
  }
  if (!leaf) return Fail(Error::New("certificate has no leaf"));
  auto [info, err] = (*client)->GetRenewalInfo(ctx, leaf.get());
  if (err) return Fail(err);
  return info;
}

}  // namespace orvak::tolvane
