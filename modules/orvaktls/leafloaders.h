// Leaf certificate loaders (`tls.leaf_cert_loader.*`): the individual
// client certificates the leaf verifier trusts, from files, folders, PEM
// text or storage; certificates only, never keys.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/modules.h"
#include "modules/orvaktls/capools.h"
#include "orvakconfig/orvakfile/adapter.h"
#include "platform/base/error.h"
#include "platform/json/fields.h"

namespace orvak::tolvane {
class Storage;
}

namespace orvak::modules::orvaktls {

class LeafCertificateLoader {
 public:
  virtual ~LeafCertificateLoader() = default;
  virtual Result<std::vector<X509Ptr>> LoadLeafCertificates() = 0;
};

// The DER bytes of every block of the PEM text (concatenated); a block of
// another type, or no block at all, fails.
Result<std::string> convertPEMToDER(std::string_view pem);
// The same for a file's contents; a read failure is returned unchanged.
Result<std::string> convertPEMFilesToDERBytes(const std::string& path);

class LeafFileLoader final : public Module, public JSONModule<LeafFileLoader>, public Provisioner,
    public LeafCertificateLoader, public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<std::string> files;
  static const json::Record<LeafFileLoader>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::vector<X509Ptr>> LoadLeafCertificates() override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

class LeafFolderLoader final : public Module, public JSONModule<LeafFolderLoader>, public Provisioner,
    public LeafCertificateLoader, public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<std::string> folders;
  static const json::Record<LeafFolderLoader>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::vector<X509Ptr>> LoadLeafCertificates() override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

class LeafPEMLoader final : public Module, public JSONModule<LeafPEMLoader>, public Provisioner,
    public LeafCertificateLoader, public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<std::string> certificates;
  static const json::Record<LeafPEMLoader>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::vector<X509Ptr>> LoadLeafCertificates() override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

class LeafStorageLoader final : public Module, public JSONModule<LeafStorageLoader>, public Provisioner,
                                public LeafCertificateLoader {
 public:
  std::vector<std::string> certificates;  // storage keys
  json::RawMessage storage;               // orvak.storage, key module
  static const json::Record<LeafStorageLoader>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Result<std::vector<X509Ptr>> LoadLeafCertificates() override;

 private:
  std::shared_ptr<tolvane::Storage> storage_;
  WeakContext ctx_;  // the configuration owns this module
};

void RegisterLeafLoaders();

}  // namespace orvak::modules::orvaktls
