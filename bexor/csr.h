// Parsed certificate signing requests, the order identifiers they call for
// and the order parameters made from a ready CSR.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/x509.h>

#include "bexor/acme/resources.h"
#include "platform/base/error.h"

namespace orvak::async {
class Context;
}

namespace orvak::bexor {

struct CSRExtension {
  std::string Id;  // dotted object identifier
  bool Critical = false;
  std::string Value;  // the DER the extension's OCTET STRING holds
};

// A CSR with the subject alternative names of its first subjectAltName
// extension sorted by kind, and its requested extensions in order.
struct CertificateRequest {
  std::string Raw;  // the DER as given
  std::shared_ptr<X509_REQ> Request;
  std::vector<std::string> DNSNames;
  std::vector<std::string> EmailAddresses;
  std::vector<std::string> IPAddresses;  // 4 or 16 bytes each
  std::vector<std::string> URIs;
  std::vector<CSRExtension> Extensions;
};

// Does not check the CSR's signature.
Result<std::shared_ptr<const CertificateRequest>> ParseCertificateRequest(std::string_view der);

// Supplies the CSR for finalization, given the order's identifiers.
class CSRSource {
 public:
  virtual ~CSRSource() = default;
  virtual Result<std::shared_ptr<const CertificateRequest>> CSR(const async::Context& ctx,
                                                                const std::vector<acme::Identifier>& identifiers) = 0;
};

// Always hands back the one CSR it holds.
class staticCSR final : public CSRSource {
 public:
  explicit staticCSR(std::shared_ptr<const CertificateRequest> csr) : csr_(std::move(csr)) {}
  Result<std::shared_ptr<const CertificateRequest>> CSR(const async::Context&,
                                                        const std::vector<acme::Identifier>&) override {
    return csr_;
  }

 private:
  std::shared_ptr<const CertificateRequest> csr_;
};

struct OrderParameters {
  acme::Account Account;
  std::string Profile;
  std::vector<acme::Identifier> Identifiers;
  std::shared_ptr<CSRSource> CSR;
  std::chrono::system_clock::time_point NotBefore{};  // the zero instant: unset
  std::chrono::system_clock::time_point NotAfter{};
  std::shared_ptr<X509> Replaces;
};

// Walks the entries of a subjectAltName value: the callback gets each
// entry's identifier octet with its top bit flipped (otherName 32, DNS
// name 2) and the entry's whole encoding. The first callback error ends
// the walk and is returned.
Error forEachSAN(std::string_view ext, const std::function<Error(int tag, std::string_view entry)>& callback);

// DNS names, then IP addresses, then e-mail addresses, then TN authorization
// lists, permanent identifiers and hardware modules as the requested
// extensions hold them; nothing de-duplicated or normalised, the common
// name and URIs never used.
Result<std::vector<acme::Identifier>> createIdentifiersUsingCSR(const CertificateRequest& csr);

Result<OrderParameters> OrderParametersFromCSR(acme::Account account, std::shared_ptr<const CertificateRequest> csr);

}  // namespace orvak::bexor
