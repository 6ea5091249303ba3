#include "modules/orvaktls/policies.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>

#include "core/replacer.h"
#include "core/usagepool.h"
#include "platform/base/strings.h"
#include "platform/async/runtime.h"
#include "modules/orvaktls/clientauth.h"
#include "modules/orvaktls/sessiontickets.h"
#include "modules/orvaktls/tls.h"
#include "tolvane/cache.h"

namespace orvak::modules::orvaktls {

namespace {

struct SuiteName {
  std::string_view iana;
  std::string_view openssl;
  uint16_t id;
  bool tls13;
};
// The suites served: forward secret and authenticated encryption only.
constexpr SuiteName kSecureSuites[] = {
    {"TLS_AES_128_GCM_SHA256", "TLS_AES_128_GCM_SHA256", 0x1301, true},
    {"TLS_AES_256_GCM_SHA384", "TLS_AES_256_GCM_SHA384", 0x1302, true},
    {"TLS_CHACHA20_POLY1305_SHA256", "TLS_CHACHA20_POLY1305_SHA256", 0x1303, true},
    {"TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", "ECDHE-ECDSA-AES256-GCM-SHA384", 0xC02C, false},
    {"TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", "ECDHE-RSA-AES256-GCM-SHA384", 0xC030, false},
    {"TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B, false},
    {"TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", "ECDHE-RSA-AES128-GCM-SHA256", 0xC02F, false},
    {"TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9, false},
    {"TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", "ECDHE-RSA-CHACHA20-POLY1305", 0xCCA8, false},
};
// Set explicitly so that the host's OpenSSL configuration does not change
// what is served.
constexpr std::string_view kDefaultTLS12Suites =
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-AES128-GCM-SHA256:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr std::string_view kDefaultTLS13Suites =
    "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256";

struct CurveName {
  std::string_view name;
  std::string_view openssl;  // empty: this TLS stack lacks the group
};
constexpr CurveName kCurves[] = {
    {"x25519mlkem768", ""}, {"x25519", "X25519"}, {"secp256r1", "P-256"}, {"secp384r1", "P-384"}, {"secp521r1", "P-521"}};
// Without the post-quantum hybrid, which OpenSSL 3.0 does not have.
constexpr std::string_view kDefaultCurves = "X25519:P-256";

const SuiteName* findSuite(std::string_view name) {
  for (const SuiteName& s : kSecureSuites) {
    if (s.iana == name) return &s;
  }
  return nullptr;
}

std::string hexText(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

std::string openSSLError() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "unknown OpenSSL error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Chooses by the server's order of preference; no overlap fails the
// handshake only when the client offered ALPN at all.
int selectALPN(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  const auto* prefs = static_cast<const std::vector<std::string>*>(arg);
  for (const std::string& want : *prefs) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), n) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_ALERT_FATAL;
}

std::string helloText(const net::ClientHello& h) {
  return fmt::format("{{ServerName:{} SupportedProtos:[{}] CipherSuites:[{}] SupportedVersions:[{}]}}", h.server_name,
                     fmt::join(h.alpn, " "), fmt::join(h.cipher_suites, " "), fmt::join(h.supported_versions, " "));
}

}  // namespace

bool CipherSuiteNameSupported(std::string_view name) { return findSuite(name) != nullptr; }

std::string CipherSuiteName(uint16_t id) {
  for (const SuiteName& s : kSecureSuites) {
    if (s.id == id) return std::string(s.iana);
  }
  return fmt::format("0x{:04X}", id);
}

struct ConnectionPolicies::Policy {
  ConnectionPolicy config;
  std::shared_ptr<CustomCertSelector> selector;  // null without certificate_selection
  std::vector<std::shared_ptr<Module>> matcherModules;
  std::vector<const ConnectionMatcher*> matchers;
  std::vector<std::shared_ptr<Module>> verifierModules;
  // What the ALPN callback offers; the context points at it.
  std::vector<std::string> alpn;
  net::SslCtx ctx;
  std::shared_ptr<HandshakeContext> handshakeContext;  // null without handshake_context
  // Whether each certificate gets a context of its own made from `ctx`
  // (not with client authentication, whose state lives on `ctx`).
  bool certContexts = false;
};

// ---- sni matcher ----

ModuleInfo MatchServerName::OrvakModule() const {
  return {"tls.handshake_match.sni", [] { return std::make_unique<MatchServerName>(); }};
}

Error MatchServerName::DecodeModuleJSON(std::string_view raw) {
  std::vector<std::string> names;
  if (Error err = StrictUnmarshalJSON(raw, names)) return err;
  assign(names.begin(), names.end());
  return {};
}

Result<std::string> MatchServerName::EncodeModuleJSON() const {
  return json::Marshal(static_cast<const std::vector<std::string>&>(*this));
}

bool MatchServerName::Match(const net::ClientHello& hello, const tolvane::HelloConn&) const {
  const std::shared_ptr<Replacer> repl = NewReplacer();
  for (const std::string& name : *this) {
    if (tolvane::MatchWildcard(hello.server_name, repl->ReplaceAll(name, ""))) return true;
  }
  return false;
}

// ---- custom certificate selection ----

namespace {

std::string serialText(X509* leaf) {
  std::string out;
  if (BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(leaf), nullptr)) {
    if (char* dec = BN_bn2dec(bn)) {
      out = dec;
      OPENSSL_free(dec);
    }
    BN_free(bn);
  }
  return out;
}

std::vector<std::string> organizations(X509* leaf) {
  std::vector<std::string> out;
  X509_NAME* subject = X509_get_subject_name(leaf);
  for (int at = -1; (at = X509_NAME_get_index_by_NID(subject, NID_organizationName, at)) >= 0;) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at)));
    if (n >= 0) out.emplace_back(reinterpret_cast<char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
  }
  return out;
}

int publicKeyAlgorithm(X509* leaf) {
  EVP_PKEY* key = X509_get0_pubkey(leaf);
  switch (key ? EVP_PKEY_get_base_id(key) : 0) {
    case EVP_PKEY_RSA: return 1;
    case EVP_PKEY_DSA: return 2;
    case EVP_PKEY_EC: return 3;
    default: return 0;
  }
}

}  // namespace

bool CustomCertSelector::passes(const tolvane::Certificate& cert) const {
  X509* leaf = cert.Leaf.get();
  const CustomCertSelectionPolicy& p = policy_;
  if (!p.serial_number.empty()) {
    const std::string serial = leaf ? serialText(leaf) : "";
    if (std::none_of(p.serial_number.begin(), p.serial_number.end(),
                     [&](const bigInt& n) { return n.digits == serial; })) {
      return false;
    }
  }
  if (!p.subject_organization.empty()) {
    const std::vector<std::string> orgs = leaf ? organizations(leaf) : std::vector<std::string>{};
    if (std::none_of(p.subject_organization.begin(), p.subject_organization.end(), [&](const std::string& o) {
          return std::find(orgs.begin(), orgs.end(), o) != orgs.end();
        })) {
      return false;
    }
  }
  if (!p.public_key_algorithm.empty() && (!leaf || publicKeyAlgorithm(leaf) != p.public_key_algorithm.value)) {
    return false;
  }
  if (!p.any_tag.empty() &&
      std::none_of(p.any_tag.begin(), p.any_tag.end(), [&](const std::string& t) { return cert.HasTag(t); })) {
    return false;
  }
  return std::all_of(p.all_tags.begin(), p.all_tags.end(), [&](const std::string& t) { return cert.HasTag(t); });
}

Result<std::shared_ptr<const tolvane::Certificate>> CustomCertSelector::SelectCertificate(
    const net::ClientHello& hello, const std::vector<std::shared_ptr<const tolvane::Certificate>>& choices) {
  std::vector<std::shared_ptr<const tolvane::Certificate>> viable;
  for (const auto& c : choices) {
    if (c && passes(*c)) viable.push_back(c);
  }
  if (viable.empty()) return Fail(Errorf("no certificates matched custom selection policy"));
  return tolvane::DefaultCertificateSelector(hello, viable);
}

// ---- address matchers ----

Result<net::IPPrefix> parseIPRange(std::string_view text) {
  if (text.find('/') != std::string_view::npos) {
    auto p = net::ParsePrefix(text);
    if (!p) return Fail(Wrapf(p.error(), "parsing CIDR expression: {}", p.error()));
    return p;
  }
  auto ip = net::ParseAddr(text);
  if (!ip) return Fail(Errorf("invalid IP address: '{}': not an IP address", text));
  return net::PrefixFrom(*ip);
}

Error MatchIPBase::Provision(Context& ctx) {
  logger_ = ctx.Logger(this);
  const std::shared_ptr<Replacer> repl = NewReplacer();
  auto parse = [&](const std::vector<std::string>& in, std::vector<net::IPPrefix>& out) -> Error {
    for (const std::string& r : in) {
      auto p = parseIPRange(repl->ReplaceAll(r, ""));
      if (!p) return p.error();
      out.push_back(*p);
    }
    return {};
  };
  if (Error err = parse(ranges, ranges_)) return err;
  if (const auto* nots = notRanges()) return parse(*nots, not_ranges_);
  return {};
}

bool MatchIPBase::Match(const net::ClientHello&, const tolvane::HelloConn& conn) const {
  const std::string& addr = addressOf(conn);
  const std::optional<std::string_view> host = net::SplitHostView(addr);
  const std::string_view text = host ? *host : std::string_view(addr);
  const std::optional<net::IPAddr> ip = net::ParseIP(text);
  if (!ip) {
    logger_.Error(invalidMessage(), {String("ip", std::string(text))});
    return false;
  }
  auto in = [&](const std::vector<net::IPPrefix>& list) {
    return std::any_of(list.begin(), list.end(), [&](const net::IPPrefix& p) { return p.Contains(*ip); });
  };
  if (!ranges_.empty() && !in(ranges_)) return false;
  return !in(not_ranges_);
}

const json::Record<MatchRemoteIP>& MatchRemoteIP::JsonFields() {
  static const json::Record<MatchRemoteIP> r{
      json::Field("ranges", &MatchRemoteIP::ranges, json::kOmitEmpty),
      json::Field("not_ranges", &MatchRemoteIP::not_ranges, json::kOmitEmpty),
  };
  return r;
}
ModuleInfo MatchRemoteIP::OrvakModule() const {
  return {"tls.handshake_match.remote_ip", [] { return std::make_unique<MatchRemoteIP>(); }};
}

const json::Record<MatchLocalIP>& MatchLocalIP::JsonFields() {
  static const json::Record<MatchLocalIP> r{
      json::Field("ranges", &MatchLocalIP::ranges, json::kOmitEmpty),
  };
  return r;
}
ModuleInfo MatchLocalIP::OrvakModule() const {
  return {"tls.handshake_match.local_ip", [] { return std::make_unique<MatchLocalIP>(); }};
}

// ---- provisioning ----

namespace {

// A key-log file shared by every context that names its path. Lines are
// dropped once the last configuration holding it let it go, while
// connections of its contexts may still finish handshakes.
class KeyLogFile final : public Destructor {
 public:
  explicit KeyLogFile(int fd) : fd_(fd) {}
  ~KeyLogFile() override { (void)Destruct(); }
  Error Destruct() override {
    std::lock_guard lock(mu_);
    if (fd_ >= 0 && ::close(fd_) != 0) {
      fd_ = -1;
      return Errorf("closing key log: {}", std::strerror(errno));
    }
    fd_ = -1;
    return {};
  }
  void WriteLine(std::string_view line) {
    std::string out(line);
    out += '\n';
    std::lock_guard lock(mu_);
    if (fd_ >= 0) (void)!::write(fd_, out.data(), out.size());
  }

 private:
  std::mutex mu_;
  int fd_;
};

// Key-log files by absolute path, for the whole process: a reload that
// keeps the path keeps writing into the file already open.
UsagePool& keyLogPool() {
  static UsagePool* pool = new UsagePool();
  return *pool;
}

void freeKeyLog(void*, void* ptr, CRYPTO_EX_DATA*, int, long, void*) {
  delete static_cast<std::shared_ptr<KeyLogFile>*>(ptr);
}

int keyLogIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, freeKeyLog);
  return index;
}

void writeKeyLog(const SSL* ssl, const char* line) {
  const auto* file =
      static_cast<std::shared_ptr<KeyLogFile>*>(SSL_CTX_get_ex_data(tolvane::BaseContext(ssl), keyLogIndex()));
  if (file && *file) (*file)->WriteLine(line);
}

// Appends the sessions' secrets of the context to the file at `path`
// (placeholders expanded), in the key-log format.
Error useKeyLog(Context& ctx_cfg, SSL_CTX* raw, const std::string& path, const TLS& app) {
  auto expanded = NewReplacer()->ReplaceOrErr(path, true, true);
  if (!expanded) return expanded.error();
  auto abs = FastAbs(*expanded);
  if (!abs) return abs.error();
  UsagePool::LoadResult got = keyLogPool().LoadOrNew(*abs, [&]() -> Result<std::shared_ptr<PoolValue>> {
    const int fd = ::open(abs->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return Fail(Errorf("open {}: {}", *abs, std::strerror(errno)));
    return std::make_shared<KeyLogFile>(fd);
  });
  if (got.err) return got.err;
  ctx_cfg.OnCancel([key = *abs] { (void)keyLogPool().Delete(key); });
  auto file = std::make_unique<std::shared_ptr<KeyLogFile>>(std::dynamic_pointer_cast<KeyLogFile>(got.value));
  if (SSL_CTX_set_ex_data(raw, keyLogIndex(), file.get()) != 1) return Errorf("attaching the key log to the TLS context");
  file.release();
  SSL_CTX_set_keylog_callback(raw, writeKeyLog);
  app.logger().Warn("TLS SECURITY COMPROMISED: secrets logging is enabled!", {String("log_filename", *abs)});
  return {};
}

// What a policy's context and the contexts made from it for each
// certificate have alike: everything but client authentication, the key
// log and sessions. `alpn` must outlive the context.
Error applySettings(SSL_CTX* raw, const ConnectionPolicy& c, const std::vector<std::string>* alpn) {
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_security_level(raw, 2);
  tolvane::EnableOCSPStapling(raw);
  net::AcceptServerNames(raw);

  std::string tls12, tls13;
  for (const std::string& name : c.cipher_suites.value_or(std::vector<std::string>{})) {
    const SuiteName* s = findSuite(name);
    if (!s) return Errorf("unsupported cipher suite: {}", name);
    std::string& list = s->tls13 ? tls13 : tls12;
    if (list.find(s->openssl) != std::string::npos) continue;
    if (!list.empty()) list += ':';
    list += s->openssl;
  }
  // Only TLS 1.3 suites named: TLS 1.2 keeps its defaults, and the other way round.
  if (tls12.empty()) tls12 = kDefaultTLS12Suites;
  if (tls13.empty()) tls13 = kDefaultTLS13Suites;
  if (SSL_CTX_set_cipher_list(raw, tls12.c_str()) != 1 || SSL_CTX_set_ciphersuites(raw, tls13.c_str()) != 1) {
    return Errorf("setting cipher suites: {}", openSSLError());
  }

  std::string groups;
  for (const std::string& name : c.curves.value_or(std::vector<std::string>{})) {
    const CurveName* found = nullptr;
    for (const CurveName& k : kCurves) {
      if (k.name == name) found = &k;
    }
    if (!found || found->openssl.empty()) return Errorf("unsupported curve: {}", name);
    if (groups.find(found->openssl) != std::string::npos) continue;
    if (!groups.empty()) groups += ':';
    groups += found->openssl;
  }
  if (groups.empty()) groups = kDefaultCurves;
  if (SSL_CTX_set1_groups_list(raw, groups.c_str()) != 1) return Errorf("setting curves: {}", openSSLError());

  if (!c.protocol_min.empty() && !c.protocol_max.empty() && c.protocol_min > c.protocol_max) {
    return Errorf("protocol min ({}) cannot be greater than protocol max ({})", hexText(c.protocol_min),
                  hexText(c.protocol_max));
  }
  int min_version = TLS1_2_VERSION, max_version = TLS1_3_VERSION;
  for (auto [text, bound] : {std::pair{&c.protocol_min, &min_version}, std::pair{&c.protocol_max, &max_version}}) {
    if (text->empty()) continue;
    auto it = SupportedProtocolNames.find(*text);
    if (it == SupportedProtocolNames.end()) return Errorf("unsupported protocol version: {}", *text);
    *bound = it->second;
  }
  SSL_CTX_set_min_proto_version(raw, min_version);
  SSL_CTX_set_max_proto_version(raw, max_version);
  if (!alpn->empty()) SSL_CTX_set_alpn_select_cb(raw, selectALPN, const_cast<std::vector<std::string>*>(alpn));
  return {};
}

Error buildContext(Context& ctx_cfg, ConnectionPolicies::Policy& p, const TLS& app) {
  const ConnectionPolicy& c = p.config;
  net::SslCtx ctx = net::AdoptSslCtx(SSL_CTX_new(TLS_server_method()));
  if (!ctx) return Errorf("creating TLS context: {}", openSSLError());
  SSL_CTX* raw = ctx.get();
  p.alpn = c.alpn.value_or(kDefaultALPN);
  if (!p.alpn.empty() && std::find(p.alpn.begin(), p.alpn.end(), "acme-tls/1") == p.alpn.end()) {
    p.alpn.push_back("acme-tls/1");
  }
  if (Error err = applySettings(raw, c, &p.alpn)) return err;

  if (ClientAuthentication* auth = c.client_authentication.get()) {
    if (Error err = auth->provision(ctx_cfg)) return Wrapf(err, "provisioning client CA: {}", err);
    if (Error err = auth->ConfigureTLSConfig(raw)) {
      return Wrapf(err, "configuring TLS client authentication: {}", err);
    }
    // A resumed session would skip the client certificate's checks.
    SSL_CTX_set_options(raw, SSL_OP_NO_TICKET);
    SSL_CTX_set_num_tickets(raw, 0);
    SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  }
  if (!c.insecure_secrets_log.empty()) {
    if (Error err = useKeyLog(ctx_cfg, raw, c.insecure_secrets_log, app)) return err;
  }
  p.ctx = std::move(ctx);
  return {};
}

// A context for one certificate served under the policy: its connections
// are made from the policy's context, whose client authentication,
// session cache and ticket keys they keep.
Error configureCertContext(SSL_CTX* raw, const ConnectionPolicies::Policy& p) {
  if (Error err = applySettings(raw, p.config, &p.alpn)) return err;
  if (auto log = SSL_CTX_get_keylog_callback(p.ctx.get())) SSL_CTX_set_keylog_callback(raw, log);
  return {};
}

}  // namespace

Error ConnectionPolicies::Provision(Context& ctx, std::vector<ConnectionPolicy> policies) {
  auto app = ctx.App("tls");
  if (!app) return Wrapf(app.error(), "getting tls app: {}", app.error());
  app_ = std::dynamic_pointer_cast<TLS>(*app);
  if (!app_) return Errorf("getting tls app: not the tls app");
  for (size_t i = 0; i < policies.size(); ++i) {
    auto p = std::make_shared<Policy>();
    p->config = std::move(policies[i]);
    for (const auto& [name, raw] : p->config.match.value_or(json::ModuleMap{})) {
      auto mod = ctx.LoadModuleByID("tls.handshake_match." + name, raw.bytes);
      if (!mod) return Wrapf(mod.error(), "loading handshake matchers: {}", mod.error());
      const auto* m = dynamic_cast<const ConnectionMatcher*>(mod->get());
      if (!m) return Errorf("loading handshake matchers: module {} is not a handshake matcher", name);
      p->matchers.push_back(m);
      p->matcherModules.push_back(*mod);
    }
    // Provisioning fills the record in: the server's configuration keeps
    // its own, unchanged.
    if (p->config.client_authentication) {
      p->config.client_authentication = std::make_shared<ClientAuthentication>(*p->config.client_authentication);
    }
    if (p->config.certificate_selection) {
      p->selector = std::make_shared<CustomCertSelector>(*p->config.certificate_selection);
    }
    if (Error err = buildContext(ctx, *p, *app_)) {
      return Wrapf(err, "connection policy {}: building standard TLS config: {}", i, err);
    }
    p->certContexts = !p->config.client_authentication;
    if (const auto& tickets = app_->sessionTickets()) ConnectSessionTickets(ctx, tickets, p->ctx);
    if (ClientAuthentication* auth = p->config.client_authentication.get(); auth && !auth->verifiers.empty()) {
      auto mods = ctx.LoadModule(*auth, &ClientAuthentication::verifiers);
      if (!mods) return Wrapf(mods.error(), "loading client cert verifiers: {}", mods.error());
      for (const auto& mod : *mods) {
        auto v = std::dynamic_pointer_cast<ClientCertificateVerifier>(mod);
        if (!v) {
          Error e = Errorf("module {} is not a orvaktls.ClientCertificateVerifier", GetModuleID(*mod));
          return Wrapf(e, "loading client cert verifiers: {}", e);
        }
        auth->loadedVerifiers.push_back(std::move(v));
        p->verifierModules.push_back(mod);
      }
    }
    if (!p->config.handshake_context.bytes.empty()) {
      auto hc = ctx.LoadModuleAs<HandshakeContext>(p->config, &ConnectionPolicy::handshake_context);
      if (!hc) return Wrapf(hc.error(), "loading handshake context module: {}", hc.error());
      p->handshakeContext = std::move(*hc);
    }
    policies_.push_back(std::move(p));
  }
  if (policies_.size() > kPolicyIndexThreshold) {
    for (const auto& p : policies_) {
      for (const ConnectionMatcher* m : p->matchers) {
        if (const auto* sni = dynamic_cast<const MatchServerName*>(m)) {
          for (const std::string& name : *sni) byName_[name].push_back(p.get());
        }
      }
    }
  }
  // Without a `publication`, ECH configurations are published for the names
  // this server answers to.
  if (const std::shared_ptr<ECH>& ech = app_->ech(); ech && !ech->publication && !ech->ServedKeys().empty()) {
    const std::shared_ptr<Replacer> repl = NewReplacer();
    std::vector<std::string> names;
    for (const auto& p : policies_) {
      for (const ConnectionMatcher* m : p->matchers) {
        if (const auto* sni = dynamic_cast<const MatchServerName*>(m)) {
          for (const std::string& name : *sni) names.push_back(ToLowerASCII(repl->ReplaceAll(name, "")));
        }
      }
    }
    app_->RegisterServerNames(names);
  }
  return {};
}

void ConnectionPolicies::RemoveALPN(std::string_view proto) {
  for (auto& p : policies_) {
    if (auto it = std::find(p->alpn.begin(), p->alpn.end(), proto); it != p->alpn.end()) p->alpn.erase(it);
    if (p->config.alpn) {
      auto& list = *p->config.alpn;
      if (auto it = std::find(list.begin(), list.end(), proto); it != list.end()) list.erase(it);
    }
  }
}

// ---- handshakes ----

namespace {
inline constexpr ErrorKind kDropConnection{"dropping connection"};
}  // namespace

Result<const ConnectionPolicies::Policy*> ConnectionPolicies::choosePolicy(const net::ClientHello& hello,
                                                                          const tolvane::HelloConn& conn) const {
  auto matches = [&](const Policy* p) {
    return std::all_of(p->matchers.begin(), p->matchers.end(),
                       [&](const ConnectionMatcher* m) { return m->Match(hello, conn); });
  };
  const Policy* chosen = nullptr;
  if (auto it = byName_.find(hello.server_name); it != byName_.end()) {
    // Only the policies that name the server are candidates.
    for (const Policy* p : it->second) {
      if (matches(p)) {
        chosen = p;
        break;
      }
    }
  } else {
    for (const auto& p : policies_) {
      if (matches(p.get())) {
        chosen = p.get();
        break;
      }
    }
  }
  if (!chosen) return Fail(Errorf("no server TLS configuration available for ClientHello: {}", helloText(hello)));
  if (chosen->config.drop) return Fail(Error::New("dropping connection", &kDropConnection));
  return chosen;
}

const ClientAuthentication* ConnectionPolicies::clientAuthOf(const Policy& p) {
  return p.config.client_authentication.get();
}

const ConnectionPolicy& ConnectionPolicies::configOf(const Policy& p) { return p.config; }

Result<std::shared_ptr<const tolvane::Config>> ConnectionPolicies::certConfig(const Policy& chosen,
                                                                             const net::ClientHello& hello) const {
  std::shared_ptr<tolvane::Config> base = app_->getConfigForName(hello.server_name);
  if (!base) return Fail(Errorf("no certificate configuration for '{}'", hello.server_name));
  if (base->DefaultServerName == chosen.config.default_sni && base->FallbackServerName == chosen.config.fallback_sni &&
      !chosen.selector) {
    return std::shared_ptr<const tolvane::Config>(std::move(base));
  }
  // A copy for this handshake: the policy's names replace the configuration's.
  auto cfg = std::make_shared<tolvane::Config>(*base);
  cfg->DefaultServerName = chosen.config.default_sni;
  cfg->FallbackServerName = chosen.config.fallback_sni;
  if (chosen.selector) cfg->CertSelection = chosen.selector;
  return std::shared_ptr<const tolvane::Config>(std::move(cfg));
}

net::Task<Error> ConnectionPolicies::OnClientHello(net::TlsHandshake& hs, const tolvane::HelloConn& conn) const {
  const net::ClientHello& hello = hs.hello();
  auto chosen = choosePolicy(hello, conn);
  if (!chosen) {
    // A policy that drops the client refuses to negotiate with it; no
    // policy at all is a gap in the server's configuration.
    if (chosen.error().Is(kDropConnection)) hs.SetAlert(net::kAlertHandshakeFailure);
    co_return chosen.error();
  }
  hs.UseContext((*chosen)->ctx);
  SSL* ssl = hs.ssl();
  if (!ssl) co_return Errorf("creating TLS connection: {}", openSSLError());
  // Verification is set on the connection itself, whatever context it
  // started from.
  SSL_set_verify(ssl, SSL_CTX_get_verify_mode((*chosen)->ctx.get()), nullptr);

  auto cfg = certConfig(**chosen, hello);
  if (!cfg) co_return cfg.error();
  std::shared_ptr<const async::Context> own_ctx;
  const async::Context* cert_ctx = &async::BackgroundContext();
  if (const auto& hc = (*chosen)->handshakeContext) {
    auto made = hc->GetHandshakeContext(hello, conn);
    if (!made) co_return Wrapf(made.error(), "handshake context: {}", made.error());
    own_ctx = std::move(*made);
    if (own_ctx) cert_ctx = own_ctx.get();
  }
  // Loading and obtaining wait without holding the worker or a thread.
  Result<std::shared_ptr<const tolvane::Certificate>> cert =
      co_await tolvane::GetCertificateAsync(**cfg, *cert_ctx, hello, conn);
  if (!cert) {
    if (cert.error().Is(tolvane::kNoCertificateAvailable)) hs.SetAlert(net::kAlertUnrecognizedName);
    co_return cert.error();
  }
  if (!(*chosen)->certContexts) co_return tolvane::UseCertificate(ssl, **cert);
  const Policy* p = *chosen;
  co_return tolvane::UseCertificateContext(ssl, **cert, p->ctx,
                                           [p](SSL_CTX* raw) { return configureCertContext(raw, *p); });
}

net::Task<Result<std::unique_ptr<net::Conn>>> ConnectionPolicies::Accept(std::unique_ptr<net::Conn> conn,
                                                                       std::chrono::nanoseconds handshake_timeout) const {
  net::TlsServerOptions opts;
  opts.handshake_timeout = handshake_timeout;
  tolvane::HelloConn addrs{conn->LocalAddr(), conn->RemoteAddr()};
  opts.on_client_hello = [this, addrs](net::TlsHandshake& hs) { return OnClientHello(hs, addrs); };
  auto tls = co_await net::TlsConn::Accept(std::move(conn), opts);
  if (!tls) co_return Fail(tls.error());
  // The TLS stack calls the verifiers only for a client that sent a
  // certificate; one that sent none meets them here.
  SSL* ssl = (*tls)->ssl();
  if (const ClientAuthentication* auth = ClientAuthenticationOf(tolvane::BaseContext(ssl));
      auth && !SSL_get0_peer_certificate(ssl)) {
    if (Error err = auth->verifyPeerCertificate({}, {})) {
      (*tls)->Close();
      co_return Fail(Wrapf(err, "tls: handshake: {}", err));
    }
  }
  co_return std::unique_ptr<net::Conn>(std::move(*tls));
}

void RegisterPolicies() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule<MatchServerName>();
    RegisterModule<MatchRemoteIP>();
    RegisterModule<MatchLocalIP>();
  });
  RegisterClientAuth();
}

}  // namespace orvak::modules::orvaktls
