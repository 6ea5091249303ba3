#include "modules/orvakpki/acmeserver/acmeserver.h"

#include <arpa/inet.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>

#include "core/clock.h"
#include "core/listen.h"
#include "core/log_encoder.h"
#include "core/storage.h"
#include "modules/orvakpki/ca.h"
#include "modules/orvakpki/certs.h"
#include "modules/orvakpki/pki.h"
#include "modules/orvaktls/tls.h"
#include "platform/async/blocking_pool.h"
#include "platform/async/runtime.h"
#include "platform/base/split.h"
#include "platform/base/strings.h"
#include "platform/http/body.h"
#include "platform/json/value.h"

namespace orvak::modules::orvakpki::acmeserver {

namespace acme = bexor::acme;

Error ACMEChallenge::UnmarshalJSON(std::string_view raw) {
  auto v = json::ParseAll(raw);
  if (!v || !v->is_string()) return Errorf("acme challenge must be a string");
  name = ToLowerASCII(TrimSpace(v->AsString()));
  return {};
}

void ACMEChallenge::MarshalJSON(json::Writer& w) const { w.String(ToLowerASCII(name)); }

const json::Record<RuleSet>& RuleSet::JsonFields() {
  static const json::Record<RuleSet> r{
      json::Field("domains", &RuleSet::domains, json::kOmitEmpty),
      json::Field("ip_ranges", &RuleSet::ip_ranges, json::kOmitEmpty),
  };
  return r;
}

const json::Record<Policy>& Policy::JsonFields() {
  static const json::Record<Policy> r{
      json::Field("allow", &Policy::allow, json::kOmitEmpty),
      json::Field("deny", &Policy::deny, json::kOmitEmpty),
      json::Field("allow_wildcard_names", &Policy::allow_wildcard_names, json::kOmitEmpty),
  };
  return r;
}

const json::Record<Handler>& Handler::JsonFields() {
  static const json::Record<Handler> r{
      json::Field("ca", &Handler::ca, json::kOmitEmpty),
      json::Field("lifetime", &Handler::lifetime, json::kOmitEmpty),
      json::Field("host", &Handler::host, json::kOmitEmpty),
      json::Field("path_prefix", &Handler::path_prefix, json::kOmitEmpty),
      json::Field("sign_with_root", &Handler::sign_with_root, json::kOmitEmpty),
      json::Field("resolvers", &Handler::resolvers, json::kOmitEmpty),
      json::Field("challenges", &Handler::challenges, json::kOmitEmpty),
      json::Field("policy", &Handler::policy, json::kOmitEmpty),
  };
  return r;
}

namespace {

bool Counts(const std::optional<RuleSet>& rs) { return rs && (!rs->domains.empty() || !rs->ip_ranges.empty()); }

bool DomainMatches(std::string_view rule, std::string_view name) {
  const std::string r = ToLowerASCII(TrimSpace(rule));
  if (r.starts_with("*.")) return name.size() > r.size() - 1 && name.ends_with(std::string_view(r).substr(1));
  return name == r;
}

// The 16-byte form of an address (IPv4 mapped), or false.
bool IP16(const std::string& text, unsigned char out[16], bool& v4) {
  unsigned char b4[4];
  if (inet_pton(AF_INET, text.c_str(), b4) == 1) {
    std::memset(out, 0, 10);
    out[10] = out[11] = 0xff;
    std::memcpy(out + 12, b4, 4);
    v4 = true;
    return true;
  }
  v4 = false;
  return inet_pton(AF_INET6, text.c_str(), out) == 1;
}

bool IPMatches(std::string_view rule, const std::string& ip) {
  const std::string r(TrimSpace(rule));
  const size_t slash = r.find('/');
  unsigned char net[16], addr[16];
  bool net4 = false, addr4 = false;
  if (!IP16(r.substr(0, slash), net, net4) || !IP16(ip, addr, addr4) || net4 != addr4) return false;
  int bits = 128;
  if (slash != std::string::npos) {
    char* end = nullptr;
    const long n = std::strtol(r.c_str() + slash + 1, &end, 10);
    if (end == r.c_str() + slash + 1 || *end != '\0' || n < 0 || n > (net4 ? 32 : 128)) return false;
    bits = static_cast<int>(net4 ? n + 96 : n);
  }
  for (int i = 0; i < bits; ++i) {
    const unsigned char mask = static_cast<unsigned char>(0x80 >> (i % 8));
    if ((net[i / 8] & mask) != (addr[i / 8] & mask)) return false;
  }
  return true;
}

bool RulesMatch(const RuleSet& rs, const acme::Identifier& id, const std::string& name) {
  if (id.Type == "ip") {
    for (const std::string& r : rs.ip_ranges) {
      if (IPMatches(r, id.Value)) return true;
    }
    return false;
  }
  for (const std::string& r : rs.domains) {
    if (DomainMatches(r, name)) return true;
  }
  return false;
}

// Closes the shared database when its last handler lets go.
struct databaseCloser final : Destructor {
  std::shared_ptr<DB> db;
  std::shared_ptr<ValidationLimiter> validations = std::make_shared<ValidationLimiter>();
  Error Destruct() override { return db->Close(); }
};

Error MakeFolders(const std::string& path) {
  std::string at;
  for (std::string_view part : SplitAll(path, '/')) {
    at += std::string(part);
    if (!at.empty() && ::mkdir(at.c_str(), 0755) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", at, std::strerror(errno));
    }
    at += '/';
  }
  return {};
}

unsigned PortFromEnv(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return *end == '\0' && n > 0 && n < 65536 ? static_cast<unsigned>(n) : fallback;
}

}  // namespace

// The handler gives back its database reference only when the last
// request or validation using it has ended, so none of them writes to a
// closed file; a Cleanup that finds some still running leaves the release
// to the last one.
struct Handler::Users {
  std::mutex mu;
  int running = 0;
  std::function<void()> release;
};

namespace {

// Holds the database for one request or validation.
class Use {
 public:
  explicit Use(std::shared_ptr<Handler::Users> users) : users_(std::move(users)) {
    std::lock_guard lock(users_->mu);
    ++users_->running;
  }
  ~Use() {
    std::function<void()> release;
    {
      std::lock_guard lock(users_->mu);
      if (--users_->running == 0) release = std::move(users_->release);
    }
    if (release) release();
  }
  Use(const Use&) = delete;
  Use& operator=(const Use&) = delete;

 private:
  std::shared_ptr<Handler::Users> users_;
};

// Gives one reference back to the pool, with the log lines of Cleanup.
Error ReleaseDatabase(const std::string& key, const Logger& logger) {
  auto [deleted, err] = DatabasePool().Delete(key);
  if (deleted) logger.Debug("unloading unused CA database", {String("db_key", key)});
  if (err) logger.Error("closing CA database", {String("db_key", key), ErrorField(err)});
  return err;
}

// Runs one validation to its end and records it; the server and client
// are held by the task so a reload cannot pull them away. A check that the
// configuration's end stopped proves nothing either way: its challenge
// goes back to pending instead of failing.
Task<void> RunValidation(std::shared_ptr<Server> server, ValidationClient client, ValidationJob job, Logger log,
                         Context ctx, std::shared_ptr<Use> use) {
  std::optional<acme::Problem> problem;
  bool ran = false;
  if (!ctx.Done()) {
    try {
      problem = co_await client.Validate(job);
      ran = true;
    } catch (const std::exception&) {
      // The configuration's end cancels what the task awaits.
      if (!ctx.Done()) throw;
    }
  }
  if (ctx.Done() && (problem || !ran)) {
    // Every further await of this task is cancelled too, so the record is
    // written on a thread of its own, which keeps the database in use.
    async::Go(async::ProcessTasks(), [server, job, log, use] {
      if (Error err = server->AbandonValidation(job)) log.Error("recording challenge validation", {ErrorField(err)});
    });
    co_return;
  }
  if (problem) {
    log.Info("challenge validation failed", {String("identifier", job.identifier.Value), String("challenge", job.type),
                                             String("problem", problem->Type), String("detail", problem->Detail)});
  }
  Error err = co_await async::Blocking().Run([&] { return server->CompleteValidation(job, problem); });
  if (err) log.Error("recording challenge validation", {ErrorField(err)});
}

constexpr size_t kMaxRequestBody = 64 << 10;

}  // namespace

bool NamePolicy::Allows(const acme::Identifier& id, bool wildcard) const {
  if (wildcard && !allow_wildcard_names) return false;
  const std::string name = wildcard ? "*." + id.Value : id.Value;
  if (Counts(denied) && RulesMatch(*denied, id, name)) return false;
  if (Counts(allowed)) return RulesMatch(*allowed, id, name);
  return true;
}

std::optional<NamePolicy> normalizeRules(const std::optional<Policy>& policy) {
  if (!policy) return std::nullopt;
  NamePolicy out;
  if (Counts(policy->allow)) out.allowed = policy->allow;
  if (Counts(policy->deny)) out.denied = policy->deny;
  out.allow_wildcard_names = policy->allow_wildcard_names;
  if (!out.allowed && !out.denied && !out.allow_wildcard_names) return std::nullopt;
  return out;
}

std::string databaseKey(std::string_view ca) {
  std::string out;
  for (char c : ToLowerASCII(TrimSpace(ca))) {
    const bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (word || (c >= '.' && c <= '_')) out += c;
  }
  return out;
}

UsagePool& DatabasePool() {
  static UsagePool* pool = new UsagePool();
  return *pool;
}

ModuleInfo Handler::OrvakModule() const {
  return {"http.handlers.acme_server", [] { return std::make_unique<Handler>(); }};
}

Result<std::shared_ptr<DB>> Handler::openDatabase() {
  const std::string key = databaseKey(ca);
  auto got = DatabasePool().LoadOrNew(key, [&]() -> Result<std::shared_ptr<PoolValue>> {
    const std::string folder = AppDataDir() + "/acme_server/" + key;
    if (Error err = MakeFolders(folder)) return Fail(Errorf("making folder for CA database: {}", err));
    auto db = DB::Open(folder + "/db");
    if (!db) return Fail(db.error());
    auto closer = std::make_shared<databaseCloser>();
    closer->db = std::shared_ptr<DB>(std::move(*db));
    return std::shared_ptr<PoolValue>(closer);
  });
  if (got.err) return Fail(got.err);
  db_held_ = true;
  if (got.loaded) logger_.Debug("loaded preexisting CA database", {String("db_key", key)});
  auto closer = std::dynamic_pointer_cast<databaseCloser>(got.value);
  validations_ = closer->validations;
  return closer->db;
}

Error Handler::Provision(Context& ctx) {
  ctx_ = WeakContext(ctx);
  users_ = std::make_shared<Users>();
  logger_ = ctx.Logger(this);
  if (ca.empty()) ca = kDefaultCAID;
  if (path_prefix.empty()) path_prefix = kDefaultPathPrefix;
  if (lifetime == Duration()) lifetime = kDefaultLifetime;

  for (const ACMEChallenge& c : challenges) {
    if (c.name != "http-01" && c.name != "dns-01" && c.name != "tls-alpn-01") {
      return Errorf("acme challenge {} is not supported", json::Quote(c.name, false));
    }
  }
  std::optional<NamePolicy> names = normalizeRules(policy);
  if (!policy || (!Counts(policy->allow) && !Counts(policy->deny))) {
    logger_.Warn("acme_server policy has no allow/deny rules; order identifiers are unrestricted (allow-all)",
                 {String("ca", ca), Bool("allow_wildcard_names", policy && policy->allow_wildcard_names)});
  }

  auto app = ctx.App("pki");
  if (!app) return app.error();
  auto* pki = dynamic_cast<PKI*>(app->get());
  if (pki == nullptr) return Errorf("module 'pki' is not the PKI app");
  auto found = pki->GetCA(ctx, ca);
  if (!found) return found.error();
  const std::shared_ptr<CA> authority_ca = *found;

  if (!authority_ca->intermediate) {
    const Duration inter =
        authority_ca->intermediate_lifetime == Duration() ? Duration(kDefaultIntermediateLifetime) : authority_ca->intermediate_lifetime;
    if (lifetime >= inter) {
      return Errorf("certificate lifetime ({}) should be less than intermediate certificate lifetime ({})",
                    FormatDurationString(lifetime.ToChrono()), FormatDurationString(inter.ToChrono()));
    }
  }

  auto db = openDatabase();
  if (!db) return db.error();

  if (lifetime.ToChrono() < kMinLifetime || lifetime.ToChrono() > kMaxLifetime) {
    return Errorf("certificate lifetime ({}) must be between {} and {}", FormatDurationString(lifetime.ToChrono()),
                  FormatDurationString(kMinLifetime), FormatDurationString(kMaxLifetime));
  }
  auto signer = authority_ca->NewAuthority(AuthorityConfig{.SignWithRoot = sign_with_root});
  if (!signer) return signer.error();
  authority_ = *signer;

  // Validation client: its resolvers, else the tls app's.
  std::vector<std::string> addrs = resolvers;
  if (addrs.empty()) {
    if (auto tls_app = ctx.App("tls")) {
      if (auto* t = dynamic_cast<orvaktls::TLS*>(tls_app->get())) addrs = t->resolvers;
    }
  }
  client_ = ValidationClient{};
  for (const std::string& a : addrs) {
    auto na = ParseNetworkAddressWithDefaults(a, "udp", 53);
    if (!na) return na.error();
    if (na->PortRangeSize() != 1) {
      return Errorf("resolver address must have exactly one address; cannot call {}", na->String());
    }
    client_.resolvers.push_back(Resolver{.network = na->Network, .host = na->Host, .port = na->StartPort});
  }
  // Tests move the challenge ports off the privileged ones.
  client_.http_port = PortFromEnv("ORVAK_ACME_SERVER_HTTP_PORT", 80);
  client_.tls_port = PortFromEnv("ORVAK_ACME_SERVER_TLS_PORT", 443);

  std::string_view trimmed = path_prefix;
  while (trimmed.starts_with('/')) trimmed.remove_prefix(1);
  while (trimmed.ends_with('/')) trimmed.remove_suffix(1);
  link_prefix_ = std::string(trimmed);

  ServerOptions opts;
  opts.name = ca;
  for (const ACMEChallenge& c : challenges) {
    if (std::find(opts.challenges.begin(), opts.challenges.end(), c.name) == opts.challenges.end()) {
      opts.challenges.push_back(c.name);
    }
  }
  if (names) {
    opts.allow = [names = *names](const acme::Identifier& id, bool wildcard) { return names.Allows(id, wildcard); };
  }
  opts.sign = [authority = authority_, ca = authority_ca, root = sign_with_root,
               life = lifetime.ToChrono()](X509_REQ* csr) -> Result<std::string> {
    // A leaf never outlives the certificate that signs it.
    std::chrono::nanoseconds leaf_life = life;
    const CertPtr issuer = root ? ca->RootCertificate() : [&] {
      auto chain = ca->IntermediateCertificateChain();
      return chain.empty() ? CertPtr() : chain.front();
    }();
    if (issuer) {
      const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(NotAfter(issuer.get()) - Now().wall);
      if (left <= std::chrono::nanoseconds::zero()) return Fail(Errorf("issuing certificate has expired"));
      leaf_life = std::min(leaf_life, left);
    }
    auto chain = authority->Sign(csr, leaf_life);
    if (!chain) return Fail(chain.error());
    std::string pem;
    for (const CertPtr& c : *chain) {
      auto block = pemEncodeCertificate(c.get());
      if (!block) return Fail(block.error());
      pem += *block;
    }
    return pem;
  };
  opts.validations = validations_;
  server_ = std::make_shared<Server>(*db, std::move(opts));
  return {};
}

Error Handler::Cleanup() {
  if (!db_held_) return {};
  db_held_ = false;
  const std::string key = databaseKey(ca);
  {
    std::lock_guard lock(users_->mu);
    if (users_->running > 0) {
      users_->release = [key, logger = logger_] { (void)ReleaseDatabase(key, logger); };
      return {};
    }
  }
  return ReleaseDatabase(key, logger_);
}

Task<orvak::Error> Handler::ServeHTTP(http::ResponseWriter& w, http::Request& r, orvakhttp::Handler& next) {
  if (!r.url.path.starts_with(path_prefix)) co_return co_await next.ServeHTTP(w, r);

  auto use = std::make_shared<Use>(users_);
  ACMERequest req;
  req.method = r.method;
  std::string_view rest = std::string_view(r.url.path).substr(path_prefix.size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  req.path = std::string(rest);
  req.base = fmt::format("{}://{}", r.tls ? "https" : "http", host.empty() ? r.host : host);
  if (!link_prefix_.empty()) req.base += "/" + link_prefix_;
  req.content_type = std::string(r.header.Get("Content-Type"));
  req.client = r.remote_addr;

  ACMEResponse resp;
  auto body = co_await http::ReadAll(*r.body, kMaxRequestBody + 1);
  if (!body || body->size() > kMaxRequestBody) {
    resp = ProblemResponse(acme::kProblemMalformed, 413, "request body is unreadable or too large");
  } else {
    req.body = std::move(*body);
    resp = co_await async::Blocking().Run([&] { return server_->Handle(req); });
  }
  if (resp.validate) {
    Context ctx = ctx_.Lock();
    ctx.Spawn(RunValidation(server_, client_, std::move(*resp.validate), logger_, ctx, use));
  }
  for (const auto& [k, v] : resp.headers) w.Header().Add(k, v);
  w.WriteHeader(resp.status);
  if (r.method != "HEAD" && !resp.body.empty()) co_return co_await w.Write(resp.body);
  co_return orvak::Error{};
}

}  // namespace orvak::modules::orvakpki::acmeserver
