// Certificate loaders of the `tls.certificates` namespace: certificates the
// operator supplies (files, folders of PEM bundles, PEM text, storage keys),
// which the tls app caches as unmanaged certificates with their tags.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "tolvane/certificate.h"
#include "tolvane/storage.h"

namespace orvak {
class Replacer;
}

namespace orvak::modules::orvaktls {

// The provisioning context's replacer, or a new one.
std::shared_ptr<Replacer> replacerOf(const Context& ctx);

// Calls `visit` on the path, then on what lies beneath it, directories in
// lexical order of their entries; symbolic links are not followed. A path
// that does not exist fails with "unable to traverse into path: %s".
Error walkFolder(const std::filesystem::path& root, const std::function<Error(const std::filesystem::path&)>& visit);

// A loaded certificate: chain and key, and the tags selection can match.
struct Certificate {
  tolvane::TLSCertificate cert;
  std::vector<std::string> Tags;
};

// The interface of the `tls.certificates` loaders.
class CertificateLoader {
 public:
  virtual ~CertificateLoader() = default;
  virtual Result<std::vector<Certificate>> LoadCertificates() = 0;
};

// Where a certificate and its key are: file paths or storage keys.
struct CertKeyFilePair {
  std::string certificate;
  std::string key;
  std::string format;
  std::vector<std::string> tags;
  static const json::Record<CertKeyFilePair>& JsonFields();
};

struct CertKeyPEMPair {
  std::string certificate;
  std::string key;
  std::vector<std::string> tags;
  static const json::Record<CertKeyPEMPair>& JsonFields();
};

// A list-valued module: its JSON is the list itself.
template <class T>
class ListModule : public Module, public ModuleJSON {
 public:
  std::vector<T> items;
  Error DecodeModuleJSON(std::string_view raw) override { return StrictUnmarshalJSON(raw, items); }
  Result<std::string> EncodeModuleJSON() const override { return json::Marshal(items); }
};

class FileLoader final : public ListModule<CertKeyFilePair>, public Provisioner, public CertificateLoader {
 public:
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::vector<Certificate>> LoadCertificates() override;
};

class FolderLoader final : public ListModule<std::string>, public Provisioner, public CertificateLoader {
 public:
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::vector<Certificate>> LoadCertificates() override;
};

class PEMLoader final : public ListModule<CertKeyPEMPair>, public Provisioner, public CertificateLoader {
 public:
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::vector<Certificate>> LoadCertificates() override;
};

class StorageLoader final : public Module,
                            public JSONModule<StorageLoader>,
                            public Provisioner,
                            public CertificateLoader {
 public:
  std::vector<CertKeyFilePair> pairs;
  static const json::Record<StorageLoader>& JsonFields();

  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::vector<Certificate>> LoadCertificates() override;

 private:
  std::shared_ptr<tolvane::Storage> storage_;
  WeakContext ctx_;  // the configuration owns this module
};

// Splits a bundle of PEM blocks into its certificates and its one key and
// builds the TLS certificate from them.
Result<tolvane::TLSCertificate> tlsCertFromCertAndKeyPEMBundle(std::string_view bundle);

void RegisterLoaders();

}  // namespace orvak::modules::orvaktls
