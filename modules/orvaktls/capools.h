// CA pool sources (`tls.ca_pool.source.*`): where trusted certificate
// authorities come from, for checking client certificates and the servers
// the system connects to; and the small client TLS record the HTTP source
// downloads with, which other clients reuse.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/duration.h"
#include "core/modules.h"
#include "platform/base/error.h"
#include "platform/http/client.h"
#include "platform/json/fields.h"
#include "orvakconfig/orvakfile/adapter.h"

namespace orvak::tolvane {
class Storage;
}

namespace orvak::modules::orvaktls {

using X509Ptr = std::shared_ptr<X509>;

// Parses exactly one DER certificate; bytes left over fail.
Result<X509Ptr> ParseCertificateDER(std::string_view der);
// Parses a run of concatenated DER certificates.
Result<std::vector<X509Ptr>> ParseCertificatesDER(std::string_view der);
// The DER bytes of a certificate.
std::string CertificateDER(X509* cert);
// Standard base64 with padding of one DER certificate, then the parse.
Result<X509Ptr> decodeBase64DERCert(std::string_view text);

// A set of trusted certificates, fixed once built; read by any number of
// handshakes at once.
class CertificatePool {
 public:
  // Adds each headerless CERTIFICATE block that parses, skipping the rest
  // and certificates already held; true when at least one parsed.
  bool AppendCertsFromPEM(std::string_view pem);
  // Adds the certificate unless held already.
  void AddCert(X509Ptr cert);

  const std::vector<X509Ptr>& Certificates() const { return certs_; }
  bool empty() const { return certs_.empty(); }
  // A new OpenSSL store holding these certificates, and nothing else.
  X509_STORE* NewStore() const;
  // The certificates as PEM blocks, in order.
  std::string PEM() const;

 private:
  std::vector<X509Ptr> certs_;
};

// The interface of CA pool sources: the pool built at provisioning (null
// before).
class CA {
 public:
  static constexpr std::string_view kInterfaceName = "a certificate pool provider";
  virtual ~CA() = default;
  virtual std::shared_ptr<const CertificatePool> CertPool() const = 0;
};

// Holds the pool of a source.
class PoolHolder : public CA {
 public:
  std::shared_ptr<const CertificatePool> CertPool() const override { return pool_; }

 protected:
  std::shared_ptr<const CertificatePool> pool_;
};

class InlineCAPool final : public Module, public JSONModule<InlineCAPool>, public Provisioner, public PoolHolder,
                           public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<std::string> trusted_ca_certs;
  static const json::Record<InlineCAPool>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

class FileCAPool final : public Module, public JSONModule<FileCAPool>, public Provisioner, public PoolHolder,
                         public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<std::string> pem_files;
  static const json::Record<FileCAPool>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// The roots (or intermediate chains) of local authorities of the pki app.
class PKICAPoolBase : public Module, public Provisioner, public PoolHolder, public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<std::string> authority;
  Error Provision(Context& ctx) override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

 protected:
  virtual bool intermediate() const = 0;
  virtual std::string_view name() const = 0;
};

class PKIRootCAPool final : public PKICAPoolBase, public JSONModule<PKIRootCAPool> {
 public:
  static const json::Record<PKIRootCAPool>& JsonFields();
  ModuleInfo OrvakModule() const override;

 protected:
  bool intermediate() const override { return false; }
  std::string_view name() const override { return "pki_root"; }
};

class PKIIntermediateCAPool final : public PKICAPoolBase, public JSONModule<PKIIntermediateCAPool> {
 public:
  static const json::Record<PKIIntermediateCAPool>& JsonFields();
  ModuleInfo OrvakModule() const override;

 protected:
  bool intermediate() const override { return true; }
  std::string_view name() const override { return "pki_intermediate"; }
};

class StoragePool final : public Module, public JSONModule<StoragePool>, public Provisioner, public PoolHolder,
                          public orvakconfig::orvakfile::Unmarshaler {
 public:
  json::RawMessage storage;  // orvak.storage, key module
  std::vector<std::string> pem_keys;
  static const json::Record<StoragePool>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;
};

// Client TLS settings of an outgoing connection.
struct TLSConfig {
  json::RawMessage ca;  // tls.ca_pool.source, key provider
  bool insecure_skip_verify = false;
  Duration handshake_timeout;
  std::string server_name;
  std::string renegotiation;
  static const json::Record<TLSConfig>& JsonFields();

  // The client settings, or nullopt when every setting is at its default
  // (the caller then keeps its own).
  Result<std::optional<http::ClientTlsSettings>> makeTLSClientConfig(Context& ctx);
  // The options of a `tls` block.
  Error unmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d);
};

// The most an HTTP pool source reads from one endpoint: a CA bundle is a
// few hundred kilobytes at most, and a larger answer is not one.
inline constexpr uint64_t kMaxCAPoolDownload = 4 << 20;

class HTTPCertPool final : public Module,
                           public JSONModule<HTTPCertPool>,
                           public Provisioner,
                           public Validator,
                           public PoolHolder,
                           public orvakconfig::orvakfile::Unmarshaler {
 public:
  std::vector<std::string> endpoints;
  std::shared_ptr<TLSConfig> tls;
  static const json::Record<HTTPCertPool>& JsonFields();
  ModuleInfo OrvakModule() const override;
  Error Provision(Context& ctx) override;
  Error Validate() override;
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d) override;

  // The outgoing client's settings the downloads use; tests shorten them.
  http::ClientOptions client;
};

void RegisterCAPools();

}  // namespace orvak::modules::orvaktls
