/*
 * Builds and maintains a certificate authority whose root and intermediate come either from
 * operator files or from storage, where they are generated on first use. Provision settles storage
 * and defaults, obtains the root, then the intermediate that depends on it, and publishes both
 * under a lock. NewAuthority hands out signers that read this state, while renewCerts replaces an
 * expiring stored intermediate in place. The shared mutex guards the ID, root, chain and
 * intermediate key; the load and generate helpers take no lock themselves, because renewal calls
 * them while already holding it.
 */
#include "modules/orvakpki/ca.h"

#include <mutex>

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "core/clock.h"
#include "core/log_encoder.h"
#include "core/orvak.h"
#include "platform/fs/fs.h"
#include "platform/fs/os_fs.h"
#include "tolvane/keys.h"
#include "tolvane/storage.h"

namespace orvak::modules::orvakpki {

namespace {

std::string DurationText(std::chrono::nanoseconds d) { return FormatDurationString(d); }

}  // namespace

const json::Record<KeyPair>& KeyPair::JsonFields() {
  static const json::Record<KeyPair> r{
      json::Field("certificate", &KeyPair::certificate),
      json::Field("private_key", &KeyPair::private_key, json::kOmitEmpty),
      json::Field("format", &KeyPair::format, json::kOmitEmpty),
  };
  return r;
}

// Reads the certificate chain and, if a key path is given, the private key, from the local file
// system. Without a key path the call still succeeds and leaves the key null, so callers that sign
// have to check for it.
Result<KeyPair::Loaded> KeyPair::Load() const {
  if (!format.empty() && format != "pem_file") return Fail(Errorf("unsupported format: {}", format));
  fs::OsFS osfs;
  auto cert_pem = osfs.ReadFile(certificate);
  if (!cert_pem) return Fail(cert_pem.error());
  auto chain = pemDecodeCertificateChain(*cert_pem);
  if (!chain) return Fail(chain.error());
  Loaded out{std::move(*chain), nullptr};
  if (!private_key.empty()) {
    auto key_pem = osfs.ReadFile(private_key);
    if (!key_pem) return Fail(key_pem.error());
    auto key = tolvane::PEMDecodePrivateKey(*key_pem);
    if (!key) return Fail(key.error());
    // The key must belong to the first certificate in the file, the one used for signing. A
    // mismatch is reported here, at load time, instead of surfacing later as signatures nobody can
    // verify.
    if (Error err = verifyKeysMatch(out.chain.front().get(), key->get())) return Fail(err);
    out.key = std::move(*key);
  }
  return out;
}

// Asks the signer callback first, so the chain and key used are those current at this call. The
// returned list is the new leaf followed by the whole signer chain; with a signer chain of one
// certificate it has two entries.
Result<std::vector<CertPtr>> Authority::Sign(X509_REQ* csr, std::chrono::nanoseconds lifetime) const {
  auto signer = signer_();
  if (!signer) return Fail(signer.error());
  // A signer can come back without a key, for example when the operator supplied an intermediate
  // certificate but no key file.
  if (signer->chain.empty() || !signer->key) return Fail(Errorf("no signer available"));
  auto leaf = signLeaf(csr, signer->chain.front().get(), signer->key.get(), lifetime);
  if (!leaf) return Fail(leaf.error());
  std::vector<CertPtr> out{std::move(*leaf)};
  out.insert(out.end(), signer->chain.begin(), signer->chain.end());
  return out;
}

// Covers the configurable fields only. The loaded certificates, the key, the ID and the storage
// handle are runtime state and stay out of the JSON.
const json::Record<CA>& CA::JsonFields() {
  static const json::Record<CA> r{
      json::Field("name", &CA::name, json::kOmitEmpty),
      json::Field("root_common_name", &CA::root_common_name, json::kOmitEmpty),
      json::Field("intermediate_common_name", &CA::intermediate_common_name, json::kOmitEmpty),
      json::Field("intermediate_lifetime", &CA::intermediate_lifetime, json::kOmitEmpty),
      json::Field("install_trust", &CA::install_trust, json::kOmitEmpty),
      json::Field("root", &CA::root, json::kOmitEmpty),
      json::Field("intermediate", &CA::intermediate, json::kOmitEmpty),
      json::Field("maintenance_interval", &CA::maintenance_interval, json::kOmitEmpty),
      json::Field("renewal_window_ratio", &CA::renewal_window_ratio, json::kOmitEmpty),
      json::Field("storage", &CA::storage, json::kOmitEmpty, "namespace=orvak.storage inline_key=module"),
  };
  return r;
}

namespace {
std::mutex g_installer_mu;
// A function-local static is built on first use, so the slot is ready even if another file's
// static initialisation asks for it. Callers hold g_installer_mu while they use the reference.
CA::TrustInstaller& DefaultInstallerSlot() {
  static CA::TrustInstaller installer;
  return installer;
}
}  // namespace

// Returns a copy made under the lock. Since each CA copies the installer when it is constructed, a
// later SetDefaultTrustInstaller affects only CAs constructed after it.
CA::TrustInstaller DefaultTrustInstaller() {
  std::lock_guard lock(g_installer_mu);
  return DefaultInstallerSlot();
}

void SetDefaultTrustInstaller(CA::TrustInstaller installer) {
  std::lock_guard lock(g_installer_mu);
  DefaultInstallerSlot() = std::move(installer);
}

// The mutex is created here and not only in Provision, because the accessors lock it and a record
// from ForRoot is never provisioned.
CA::CA() : trustInstaller(DefaultTrustInstaller()), mu_(std::make_shared<std::shared_mutex>()) {}

// Storage and context stay unset, so the result serves installRoot and the plain accessors, not
// the methods that load, generate or renew.
CA CA::ForRoot(CertPtr root, std::string root_path, Logger log) {
  CA ca;
  ca.root_ = std::move(root);
  ca.rootCertPath_ = std::move(root_path);
  ca.log_ = std::move(log);
  return ca;
}

// Order matters: the ID and storage must be set before any storage key is built or read, the
// defaults before any certificate is generated, and the root before the intermediate it signs. An
// error returns early and leaves the root, chain and key members as they were.
Error CA::Provision(Context& ctx, std::string_view id, const Logger& parent) {
  // Copies of a record share one mutex, so provisioning starts with a fresh one, which separates
  // this record from the one it was copied from.
  mu_ = std::make_shared<std::shared_mutex>();
  log_ = parent.Named(fmt::format("ca.{}", id));
  ctx_ = WeakContext(ctx);
  if (id.empty()) return Errorf("CA ID is required (use 'local' for the default CA)");
  {
    std::unique_lock lock(*mu_);
    id_ = std::string(id);
  }

  // A storage module named in this CA's own configuration wins; otherwise the context's storage is
  // used. The module must also implement StorageConverter, which turns it into the storage handle
  // kept here.
  if (!storage.empty()) {
    auto mod = ctx.LoadModule(*this, &CA::storage);
    if (!mod) return Wrapf(mod.error(), "loading storage module: {}", mod.error());
    auto* conv = dynamic_cast<StorageConverter*>(mod->get());
    if (conv == nullptr) {
      Error e = Errorf("module {} is not a storage module", GetModuleID(*mod));
      return Wrapf(e, "loading storage module: {}", e);
    }
    auto st = conv->TolvaneStorage();
    if (!st) return Wrapf(st.error(), "creating storage configuration: {}", st.error());
    storage_ = std::move(*st);
  } else {
    storage_ = ctx.Storage();
  }
  if (!storage_) return Errorf("no storage available for CA '{}'", id);

  // Zero and empty values mean "not set". The ratio must lie above 0 and at most 1, so both 0 and
  // 1.5 become 0.2, while 1 is kept and makes the whole lifetime count as the renewal window.
  if (name.empty()) name = kDefaultCAName;
  if (root_common_name.empty()) root_common_name = kDefaultRootCommonName;
  if (intermediate_common_name.empty()) intermediate_common_name = kDefaultIntermediateCommonName;
  if (intermediate_lifetime == Duration()) intermediate_lifetime = kDefaultIntermediateLifetime;
  if (maintenance_interval == Duration()) maintenance_interval = kDefaultMaintenanceInterval;
  if (renewal_window_ratio <= 0 || renewal_window_ratio > 1) renewal_window_ratio = kDefaultRenewalWindowRatio;

  CertPtr root_cert;
  KeyPtr root_key;
  if (root) {
    if (root->format.empty() || root->format == "pem_file") rootCertPath_ = root->certificate;
    auto loaded = root->Load();
    if (!loaded) return loaded.error();
    root_cert = loaded->chain.front();
    root_key = loaded->key;
  } else {
    // The "storage:" prefix marks a storage key as opposed to a file path; installRoot logs this
    // value.
    rootCertPath_ = "storage:" + storageKeyRootCert();
    auto made = loadOrGenRoot();
    if (!made) return made.error();
    root_cert = made->cert;
    root_key = made->key;
  }

  std::vector<CertPtr> chain;
  KeyPtr inter_key;
  if (intermediate) {
    auto loaded = intermediate->Load();
    if (!loaded) return loaded.error();
    chain = std::move(loaded->chain);
    inter_key = std::move(loaded->key);
  } else {
    // An intermediate must expire before its root. With the default 168 hours, a root with 100
    // hours left is refused, and so is one with exactly 168. The check is skipped for an
    // operator's intermediate, whose lifetime is already fixed.
    const auto left = NotAfter(root_cert.get()) - Now().wall;
    if (intermediate_lifetime.ToChrono() >= left) {
      return Errorf("intermediate certificate lifetime must be less than actual root certificate lifetime ({})",
                    DurationText(std::chrono::duration_cast<std::chrono::nanoseconds>(left)));
    }
    auto made = loadOrGenIntermediate(root_cert.get(), root_key.get());
    if (!made) return made.error();
    chain = std::move(made->first);
    inter_key = std::move(made->second);
  }

  // Root, chain and key are built in locals and published together, so a reader holding the lock
  // never sees a new chain beside an old key. The lock is taken only now, which keeps storage
  // access and key generation outside it.
  std::unique_lock lock(*mu_);
  root_ = std::move(root_cert);
  interChain_ = std::move(chain);
  interKey_ = std::move(inter_key);
  return {};
}

std::string CA::ID() const {
  std::shared_lock lock(*mu_);
  return id_;
}

CertPtr CA::RootCertificate() const {
  std::shared_lock lock(*mu_);
  return root_;
}

// Returns a copy of the list, so the caller can walk it without the lock while renewal replaces
// the original.
std::vector<CertPtr> CA::IntermediateCertificateChain() const {
  std::shared_lock lock(*mu_);
  return interChain_;
}

KeyPtr CA::IntermediateKey() const {
  std::shared_lock lock(*mu_);
  return interKey_;
}

// Succeeds with a null key when the operator's root has no key file, so callers must test the
// pointer as well as the result.
Result<KeyPtr> CA::RootKey() const {
  auto made = loadOrGenRoot();
  if (!made) return Fail(made.error());
  return made->key;
}

// Root signing loads the key once and keeps it inside the returned authority. Intermediate signing
// keeps only a pointer to this CA, so the CA must outlive that authority and must not be moved
// while it is in use.
Result<std::shared_ptr<Authority>> CA::NewAuthority(const AuthorityConfig& cfg) const {
  CertPtr root_cert = RootCertificate();
  Authority::SignerFunc signer;
  if (cfg.SignWithRoot) {
    auto key = RootKey();
    if (!key) return Fail(Wrapf(key.error(), "loading signing key: {}", key.error()));
    if (!*key) {
      Error e = Errorf("root key is not available");
      return Fail(Wrapf(e, "loading signing key: {}", e));
    }
    signer = [root_cert, key = *key]() -> Result<Authority::Signer> { return Authority::Signer{{root_cert}, key}; };
  } else {
    // Read at each signature: maintenance may have replaced the intermediate.
    signer = [this]() -> Result<Authority::Signer> {
      // Chain and key are copied under one lock, so a renewal running at the same time cannot pair
      // the old certificate with the new key.
      std::shared_lock lock(*mu_);
      if (interChain_.empty()) return Fail(Errorf("CA has no intermediate certificate"));
      const X509* first = interChain_.front().get();
      log_.Debug("using intermediate signer", {String("serial", SerialDecimal(first)),
                                               TimeField("not_before", NotBefore(first)),
                                               TimeField("not_after", NotAfter(first))});
      return Authority::Signer{interChain_, interKey_};
    };
  }
  if (!root_cert) {
    Error e = Errorf("no root certificate");
    return Fail(Wrapf(e, "initializing certificate authority: {}", e));
  }
  return std::make_shared<Authority>(std::move(signer), std::move(root_cert));
}

// Returns success without installing when the root is already trusted. That test comes from the
// installer's `trusts` callback if there is one, and otherwise from an OpenSSL verification
// against the default paths.
Error CA::installRoot() const {
  CertPtr root_cert = RootCertificate();
  if (!root_cert) return Errorf("no root certificate");
  bool trusted = false;
  if (trustInstaller.trusts) {
    trusted = trustInstaller.trusts(root_cert.get());
  } else {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_set_default_paths(store);
    X509_STORE_CTX* vctx = X509_STORE_CTX_new();
    // No extra certificates are passed in, so nothing but the default store can vouch for the
    // root. A root missing from it fails verification and counts as not trusted, not as an error.
    if (X509_STORE_CTX_init(vctx, store, root_cert.get(), nullptr) == 1) trusted = X509_verify_cert(vctx) == 1;
    X509_STORE_CTX_free(vctx);
    X509_STORE_free(store);
    // A failed verification can leave entries in the thread's OpenSSL error queue, where a later,
    // unrelated call could mistake them for its own.
    ERR_clear_error();
  }
  if (trusted) {
    log_.Info("root certificate is already trusted by system", {String("path", rootCertPath_)});
    return {};
  }
  log_.Warn("installing root certificate (you might be prompted for password)", {String("path", rootCertPath_)});
  if (!trustInstaller.install) return Errorf("no trust store to install the root certificate into");
  return trustInstaller.install(root_cert.get(), log_);
}

// Makes a new replacer per call and adds this CA's name, which lets the common name templates
// refer to {pki.ca.name}. Provision must have filled in the default name before the templates are
// expanded.
std::shared_ptr<Replacer> CA::newReplacer() const {
  auto repl = NewReplacer();
  repl->Set("pki.ca.name", name);
  return repl;
}

// Takes no lock: the ID is set once while provisioning, before the CA is
// shared, and renewal calls this with the write lock held.
std::string CA::storageKeyCAPrefix() const {
  return tolvane::JoinKey({"pki/authorities", tolvane::StorageKeys.Safe(id_)});
}
std::string CA::storageKeyRootCert() const { return tolvane::JoinKey({storageKeyCAPrefix(), "root.crt"}); }
std::string CA::storageKeyRootKey() const { return tolvane::JoinKey({storageKeyCAPrefix(), "root.key"}); }
std::string CA::storageKeyIntermediateCert() const {
  return tolvane::JoinKey({storageKeyCAPrefix(), "intermediate.crt"});
}
std::string CA::storageKeyIntermediateKey() const {
  return tolvane::JoinKey({storageKeyCAPrefix(), "intermediate.key"});
}

// An operator's root is read again from its files and never generated. A stored root is loaded, or
// created when its certificate is absent. Takes no lock, since renewCerts calls it with the write
// lock held.
Result<CertAndKey> CA::loadOrGenRoot() const {
  if (root) {
    auto loaded = root->Load();
    if (!loaded) return Fail(loaded.error());
    return CertAndKey{loaded->chain.front(), loaded->key};
  }
  const Context ctx = ctx_.Lock();
  auto cert_pem = storage_->Load(ctx, storageKeyRootCert());
  if (!cert_pem) {
    // Only a missing entry leads to generation. Treating any other storage error the same way
    // would overwrite an existing root, and certificates issued under it would no longer chain to
    // the current one.
    if (!cert_pem.error().Is(fs::kNotExist)) {
      return Fail(Wrapf(cert_pem.error(), "loading root cert: {}", cert_pem.error()));
    }
    auto made = genRoot();
    if (!made) return Fail(Wrapf(made.error(), "generating root: {}", made.error()));
    return made;
  }
  auto cert = pemDecodeCertificate(*cert_pem);
  if (!cert) return Fail(Wrapf(cert.error(), "parsing root certificate PEM: {}", cert.error()));
  // Once the certificate exists, a missing key is an error and not a reason to generate, because a
  // new key would not match the stored certificate.
  auto key_pem = storage_->Load(ctx, storageKeyRootKey());
  if (!key_pem) return Fail(Wrapf(key_pem.error(), "loading root key: {}", key_pem.error()));
  auto key = tolvane::PEMDecodePrivateKey(*key_pem);
  if (!key) return Fail(Wrapf(key.error(), "decoding root key: {}", key.error()));
  return CertAndKey{std::move(*cert), std::move(*key)};
}

// Expands the common name at generation time, so a year in the template is fixed in the
// certificate from then on. The pair is returned only after both parts are stored; a failure to
// encode or store either one discards it.
Result<CertAndKey> CA::genRoot() const {
  const std::string cn = newReplacer()->ReplaceAll(root_common_name, "");
  auto made = generateRoot(cn);
  if (!made) return Fail(Wrapf(made.error(), "generating CA root: {}", made.error()));
  auto cert_pem = pemEncodeCertificate(made->cert.get());
  if (!cert_pem) return Fail(Wrapf(cert_pem.error(), "encoding root certificate: {}", cert_pem.error()));
  const Context ctx = ctx_.Lock();
  if (Error err = storage_->Store(ctx, storageKeyRootCert(), *cert_pem)) {
    return Fail(Wrapf(err, "saving root certificate: {}", err));
  }
  auto key_pem = tolvane::PEMEncodePrivateKey(made->key.get());
  if (!key_pem) return Fail(Wrapf(key_pem.error(), "encoding root key: {}", key_pem.error()));
  if (Error err = storage_->Store(ctx, storageKeyRootKey(), *key_pem)) {
    return Fail(Wrapf(err, "saving root key: {}", err));
  }
  return made;
}

// Follows the same rule as the root: generate only if the certificate entry does not exist, and
// fail on any other error. The root key is used only when generating, so a stored intermediate
// loads even if that key is null.
Result<std::pair<std::vector<CertPtr>, KeyPtr>> CA::loadOrGenIntermediate(X509* root_cert, EVP_PKEY* root_key) const {
  const Context ctx = ctx_.Lock();
  auto cert_pem = storage_->Load(ctx, storageKeyIntermediateCert());
  if (!cert_pem) {
    if (!cert_pem.error().Is(fs::kNotExist)) {
      return Fail(Wrapf(cert_pem.error(), "loading intermediate cert: {}", cert_pem.error()));
    }
    auto made = genIntermediate(root_cert, root_key);
    if (!made) return Fail(Wrapf(made.error(), "generating new intermediate cert: {}", made.error()));
    return std::pair{std::vector<CertPtr>{made->cert}, made->key};
  }
  // The stored entry may hold several certificates and all are kept in order, whereas a freshly
  // generated intermediate yields a chain of one.
  auto chain = pemDecodeCertificateChain(*cert_pem);
  if (!chain) return Fail(Wrapf(chain.error(), "decoding intermediate certificate PEM: {}", chain.error()));
  auto key_pem = storage_->Load(ctx, storageKeyIntermediateKey());
  if (!key_pem) return Fail(Wrapf(key_pem.error(), "loading intermediate key: {}", key_pem.error()));
  auto key = tolvane::PEMDecodePrivateKey(*key_pem);
  if (!key) return Fail(Wrapf(key.error(), "decoding intermediate key: {}", key.error()));
  return std::pair{std::move(*chain), std::move(*key)};
}

// Used for both first creation and renewal. It stores under the same two keys each time, so a
// renewal replaces the previous certificate and key. It leaves the in-memory chain alone; the
// caller publishes the result.
Result<CertAndKey> CA::genIntermediate(X509* root_cert, EVP_PKEY* root_key) const {
  const std::string cn = newReplacer()->ReplaceAll(intermediate_common_name, "");
  auto made = generateIntermediate(cn, root_cert, root_key, intermediate_lifetime.ToChrono());
  if (!made) return Fail(Wrapf(made.error(), "generating CA intermediate: {}", made.error()));
  auto cert_pem = pemEncodeCertificate(made->cert.get());
  if (!cert_pem) return Fail(Wrapf(cert_pem.error(), "encoding intermediate certificate: {}", cert_pem.error()));
  const Context ctx = ctx_.Lock();
  if (Error err = storage_->Store(ctx, storageKeyIntermediateCert(), *cert_pem)) {
    return Fail(Wrapf(err, "saving intermediate certificate: {}", err));
  }
  auto key_pem = tolvane::PEMEncodePrivateKey(made->key.get());
  if (!key_pem) return Fail(Wrapf(key_pem.error(), "encoding intermediate key: {}", key_pem.error()));
  if (Error err = storage_->Store(ctx, storageKeyIntermediateKey(), *key_pem)) {
    return Fail(Wrapf(err, "saving intermediate key: {}", err));
  }
  return made;
}

// The window is a share of the certificate's own lifetime, counted back from its expiry. A
// 168-hour certificate with ratio 0.2 has a window of 33.6 hours, so renewal is due once more than
// 134.4 hours have passed since its start. An expired certificate also counts as due.
bool CA::needsRenewal(const X509* cert) const {
  const auto not_before = NotBefore(cert);
  const auto not_after = NotAfter(cert);
  const auto lifetime = std::chrono::duration_cast<std::chrono::nanoseconds>(not_after - not_before);
  // Provision already corrects the ratio; the fallback gives a record that skipped it a usable
  // window instead of an empty one.
  const double ratio = renewal_window_ratio > 0 ? renewal_window_ratio : kDefaultRenewalWindowRatio;
  const auto window = std::chrono::nanoseconds(static_cast<int64_t>(static_cast<double>(lifetime.count()) * ratio));
  return Now().wall > not_after - window;
}

// Holding the write lock throughout means readers and intermediate signers wait while storage is
// accessed and keys are generated. Nothing called from here may lock the mutex again, so the code
// reads id_ and root_ directly instead of calling ID() or RootCertificate(), which would deadlock.
Error CA::renewCerts(const Logger& app_log) {
  std::unique_lock lock(*mu_);
  const Logger log = app_log.With({String("ca", id_)});
  const auto now = Now().wall;
  auto remaining = [&](const X509* c) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(NotAfter(c) - now);
  };
  // Operator-supplied certificates are left to the operator: a configured root or intermediate
  // skips its check here.
  if (!root && root_ && needsRenewal(root_.get())) {
    log.Warn("root certificate expiring soon (FIXME: ROOT RENEWAL NOT YET IMPLEMENTED)",
             {DurationField("time_remaining", remaining(root_.get()))});
  }
  if (!intermediate && !interChain_.empty() && needsRenewal(interChain_.front().get())) {
    log.Info("intermediate expires soon; renewing",
             {DurationField("time_remaining", remaining(interChain_.front().get()))});
    // The root key is not held in memory, so it is loaded from storage for this one signature and
    // released when the block ends.
    auto root_made = loadOrGenRoot();
    if (!root_made) return Wrapf(root_made.error(), "loading root key: {}", root_made.error());
    auto made = genIntermediate(root_made->cert.get(), root_made->key.get());
    if (!made) return Wrapf(made.error(), "generating new certificate: {}", made.error());
    // Reached only after the new pair has been stored. On an earlier error the in-memory chain and
    // key stay unchanged, so signing goes on with the old intermediate.
    interChain_ = {made->cert};
    interKey_ = made->key;
    log.Info("renewed intermediate", {TimeField("new_expiration", NotAfter(made->cert.get()))});
  }
  return {};
}

}  // namespace orvak::modules::orvakpki
