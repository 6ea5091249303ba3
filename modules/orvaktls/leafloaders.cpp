#include "modules/orvaktls/leafloaders.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <mutex>

#include "core/orvak.h"
#include "core/replacer.h"
#include "modules/orvaktls/certloaders.h"
#include "platform/base/strings.h"
#include "platform/fs/os_fs.h"
#include "tolvane/storage.h"

namespace orvak::modules::orvaktls {

namespace {

// nullopt when a block of another type comes first or there is none.
std::optional<std::string> pemToDER(std::string_view pem) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::string der;
  bool ok = true;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) break;
    const bool cert = std::string_view(name) == "CERTIFICATE";
    if (cert) der.append(reinterpret_cast<char*>(data), static_cast<size_t>(len));
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
    if (!cert) {
      ok = false;
      break;
    }
  }
  ERR_clear_error();
  if (!ok || der.empty()) return std::nullopt;
  return der;
}

void replaceKnown(const Context& ctx, std::vector<std::string>& texts) {
  std::shared_ptr<Replacer> repl = replacerOf(ctx);
  for (std::string& t : texts) t = repl->ReplaceKnown(t, "");
}

// The line's remaining arguments, after the loader's name.
Error appendArgs(orvakconfig::orvakfile::Dispenser& d, std::vector<std::string>& out) {
  d.Next();
  std::vector<std::string> args = d.RemainingArgs();
  out.insert(out.end(), args.begin(), args.end());
  return {};
}

}  // namespace

Result<std::string> convertPEMToDER(std::string_view pem) {
  auto der = pemToDER(pem);
  if (!der) return Fail(Errorf("no CERTIFICATE pem block found in the given pem data"));
  return *der;
}

Result<std::string> convertPEMFilesToDERBytes(const std::string& path) {
  fs::OsFS os;
  auto pem = os.ReadFile(path);
  if (!pem) return Fail(pem.error());
  auto der = pemToDER(*pem);
  if (!der) return Fail(Errorf("no CERTIFICATE pem block found in {}", path));
  return *der;
}

// ---- file ----

const json::Record<LeafFileLoader>& LeafFileLoader::JsonFields() {
  static const json::Record<LeafFileLoader> r{json::Field("files", &LeafFileLoader::files, json::kOmitEmpty)};
  return r;
}
ModuleInfo LeafFileLoader::OrvakModule() const {
  return {"tls.leaf_cert_loader.file", [] { return std::make_unique<LeafFileLoader>(); }};
}
Error LeafFileLoader::Provision(Context& ctx) {
  replaceKnown(ctx, files);
  return {};
}
Result<std::vector<X509Ptr>> LeafFileLoader::LoadLeafCertificates() {
  std::vector<X509Ptr> out;
  for (const std::string& path : files) {
    auto der = convertPEMFilesToDERBytes(path);
    if (!der) return Fail(der.error());
    auto certs = ParseCertificatesDER(*der);
    if (!certs) return Fail(certs.error());
    out.insert(out.end(), certs->begin(), certs->end());
  }
  return out;
}
Error LeafFileLoader::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) { return appendArgs(d, files); }

// ---- folder ----

const json::Record<LeafFolderLoader>& LeafFolderLoader::JsonFields() {
  static const json::Record<LeafFolderLoader> r{json::Field("folders", &LeafFolderLoader::folders, json::kOmitEmpty)};
  return r;
}
ModuleInfo LeafFolderLoader::OrvakModule() const {
  return {"tls.leaf_cert_loader.folder", [] { return std::make_unique<LeafFolderLoader>(); }};
}
Error LeafFolderLoader::Provision(Context& ctx) {
  replaceKnown(ctx, folders);
  return {};
}
Result<std::vector<X509Ptr>> LeafFolderLoader::LoadLeafCertificates() {
  std::vector<X509Ptr> out;
  auto visit = [&](const std::filesystem::path& p) -> Error {
    std::string lower;
    for (char c : p.filename().string()) lower += AsciiLower(c);
    if (!lower.ends_with(".pem")) return {};
    auto der = convertPEMFilesToDERBytes(p.string());
    if (!der) return der.error();
    auto cert = ParseCertificateDER(*der);
    if (!cert) return Wrapf(cert.error(), "{}: {}", p.string(), cert.error());
    out.push_back(std::move(*cert));
    return {};
  };
  for (const std::string& folder : folders) {
    if (Error err = walkFolder(folder, visit)) return Fail(err);
  }
  return out;
}
Error LeafFolderLoader::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) { return appendArgs(d, folders); }

// ---- pem ----

const json::Record<LeafPEMLoader>& LeafPEMLoader::JsonFields() {
  static const json::Record<LeafPEMLoader> r{
      json::Field("certificates", &LeafPEMLoader::certificates, json::kOmitEmpty)};
  return r;
}
ModuleInfo LeafPEMLoader::OrvakModule() const {
  return {"tls.leaf_cert_loader.pem", [] { return std::make_unique<LeafPEMLoader>(); }};
}
Error LeafPEMLoader::Provision(Context& ctx) {
  replaceKnown(ctx, certificates);
  return {};
}
Result<std::vector<X509Ptr>> LeafPEMLoader::LoadLeafCertificates() {
  std::vector<X509Ptr> out;
  for (size_t i = 0; i < certificates.size(); ++i) {
    auto der = convertPEMToDER(certificates[i]);
    if (!der) return Fail(Wrapf(der.error(), "PEM leaf certificate loader, cert {}: {}", i, der.error()));
    auto cert = ParseCertificateDER(*der);
    if (!cert) return Fail(Wrapf(cert.error(), "PEM cert {}: {}", i, cert.error()));
    out.push_back(std::move(*cert));
  }
  return out;
}
Error LeafPEMLoader::UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) { return appendArgs(d, certificates); }

// ---- storage ----

const json::Record<LeafStorageLoader>& LeafStorageLoader::JsonFields() {
  static const json::Record<LeafStorageLoader> r{
      json::Field("certificates", &LeafStorageLoader::certificates, json::kOmitEmpty),
      json::Field("storage", &LeafStorageLoader::storage, json::kOmitEmpty,
                  "namespace=orvak.storage inline_key=module"),
  };
  return r;
}
ModuleInfo LeafStorageLoader::OrvakModule() const {
  return {"tls.leaf_cert_loader.storage", [] { return std::make_unique<LeafStorageLoader>(); }};
}
Error LeafStorageLoader::Provision(Context& ctx) {
  if (!storage.empty()) {
    auto mod = ctx.LoadModule(*this, &LeafStorageLoader::storage);
    if (!mod) return Wrapf(mod.error(), "loading storage module: {}", mod.error());
    auto* conv = dynamic_cast<StorageConverter*>(mod->get());
    if (!conv) return Errorf("module {} is not a orvak.StorageConverter", GetModuleID(**mod));
    auto st = conv->TolvaneStorage();
    if (!st) return Wrapf(st.error(), "creating storage configuration: {}", st.error());
    storage_ = std::move(*st);
  } else {
    storage_ = ctx.Storage();
  }
  ctx_ = WeakContext(ctx);
  replaceKnown(ctx, certificates);
  return {};
}
Result<std::vector<X509Ptr>> LeafStorageLoader::LoadLeafCertificates() {
  if (!storage_ && !certificates.empty()) return Fail(Errorf("no storage to load certificates from"));
  const Context ctx = ctx_.Lock();
  std::vector<X509Ptr> out;
  for (const std::string& key : certificates) {
    auto pem = storage_->Load(ctx, key);
    if (!pem) return Fail(pem.error());
    auto der = convertPEMToDER(*pem);
    if (!der) return Fail(der.error());
    auto certs = ParseCertificatesDER(*der);
    if (!certs) return Fail(certs.error());
    out.insert(out.end(), certs->begin(), certs->end());
  }
  return out;
}

void RegisterLeafLoaders() {
  static std::once_flag once;
  std::call_once(once, [] {
    RegisterModule<LeafFileLoader>();
    RegisterModule<LeafFolderLoader>();
    RegisterModule<LeafPEMLoader>();
    RegisterModule<LeafStorageLoader>();
  });
}

}  // namespace orvak::modules::orvaktls
