#include "tolvane/csr.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include "bexor/acme/openssl.h"
#include "bexor/tlsalpn01.h"
#include "platform/fs/fs.h"
#include "tolvane/certificate.h"
#include "tolvane/resource.h"

namespace orvak::tolvane {

using bexor::acme::OpenSSLError;
using bexor::acme::OpenSSLPtr;

namespace {

// The 4 or 16 bytes of a textual IP address, or empty.
std::string ParseIP(std::string_view text) {
  const std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return std::string(reinterpret_cast<char*>(buf), 16);
  return {};
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the text reads as a URL reference: no control characters, well
// formed escapes, and no colon before the first slash unless a scheme
// precedes it.
bool ParsesAsURL(std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x20 || c == 0x7f) return false;
    if (c == '%' && (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2]))) return false;
  }
  const size_t colon = s.find(':');
  if (colon == 0) return false;
  if (colon != std::string_view::npos && colon < s.find('/')) {
    // A scheme: a letter, then letters, digits, "+", "-" or ".".
    const std::string_view scheme = s.substr(0, colon);
    const bool alpha_start = std::isalpha(static_cast<unsigned char>(scheme[0])) != 0;
    const bool valid = alpha_start && std::all_of(scheme.begin(), scheme.end(), [](char ch) {
                         return std::isalnum(static_cast<unsigned char>(ch)) || ch == '+' || ch == '-' || ch == '.';
                       });
    if (!valid) return false;
  }
  return true;
}

Error AddGeneralName(GENERAL_NAMES* sans, int type, std::string_view value) {
  GENERAL_NAME* gn = GENERAL_NAME_new();
  ASN1_STRING* str = type == GEN_IPADD ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
  if (gn == nullptr || str == nullptr ||
      ASN1_STRING_set(str, value.data(), static_cast<int>(value.size())) != 1) {
    GENERAL_NAME_free(gn);
    ASN1_STRING_free(str);
    return OpenSSLError("building subject alternative names");
  }
  GENERAL_NAME_set0_value(gn, type, str);
  sk_GENERAL_NAME_push(sans, gn);
  return Error();
}

// The digest that goes with the key, as the key's kind implies.
const EVP_MD* DigestFor(EVP_PKEY* key) {
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_ED25519:
    case EVP_PKEY_ED448:
      return nullptr;
    case EVP_PKEY_EC: {
      const int bits = EVP_PKEY_get_bits(key);
      if (bits > 384) return EVP_sha512();
      if (bits > 256) return EVP_sha384();
      return EVP_sha256();
    }
    default:
      return EVP_sha256();
  }
}

}  // namespace

std::string transformSubject(const Config& cfg, const Context& ctx, const Logger* logger, std::string_view name) {
  if (!cfg.SubjectTransformer) return std::string(name);
  std::string transformed = cfg.SubjectTransformer(ctx, name);
  if (logger != nullptr && transformed != name) {
    logger->Debug("transformed subject name", {{"original", std::string(name)}, {"transformed", transformed}});
  }
  return transformed;
}

Result<std::shared_ptr<const bexor::CertificateRequest>> generateCSR(const Config& cfg, EVP_PKEY* key,
                                                                    const std::vector<std::string>& names,
                                                                    bool useCN) {
  std::string common_name;
  std::vector<std::string> dns, emails, ips, uris;
  for (const std::string& name : names) {
    auto ascii = bexor::PunycodeToASCII(name);
    if (!ascii) return Fail(Wrapf(ascii.error(), "converting identifier '{}' to ASCII: {}", name, ascii.error()));
    if (useCN && common_name.empty() && ascii->size() <= 64) {
      common_name = std::move(*ascii);
      continue;
    }
    if (std::string ip = ParseIP(*ascii); !ip.empty()) {
      ips.push_back(std::move(ip));
    } else if (ascii->find('@') == std::string::npos && ascii->find('/') != std::string::npos &&
               ParsesAsURL(*ascii)) {
      uris.push_back(std::move(*ascii));
    } else if (ascii->find('@') == std::string::npos) {
      dns.push_back(std::move(*ascii));
    } else {
      emails.push_back(std::move(*ascii));
    }
  }

  OpenSSLPtr<X509_REQ> req(X509_REQ_new());
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return Fail(OpenSSLError("creating CSR"));
  if (!common_name.empty()) {
    X509_NAME* subject = X509_REQ_get_subject_name(req.get());
    if (X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(common_name.data()),
                                   static_cast<int>(common_name.size()), -1, 0) != 1) {
      return Fail(OpenSSLError("creating CSR"));
    }
  }
  if (X509_REQ_set_pubkey(req.get(), key) != 1) return Fail(OpenSSLError("creating CSR"));

  STACK_OF(X509_EXTENSION)* exts = sk_X509_EXTENSION_new_null();
  struct ExtsFree {
    STACK_OF(X509_EXTENSION)* s;
    ~ExtsFree() { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); }
  } exts_free{exts};
  if (!dns.empty() || !emails.empty() || !ips.empty() || !uris.empty()) {
    OpenSSLPtr<GENERAL_NAMES> sans(GENERAL_NAMES_new());
    for (const auto& n : dns)
      if (Error err = AddGeneralName(sans.get(), GEN_DNS, n)) return Fail(err);
    for (const auto& n : emails)
      if (Error err = AddGeneralName(sans.get(), GEN_EMAIL, n)) return Fail(err);
    for (const auto& n : ips)
      if (Error err = AddGeneralName(sans.get(), GEN_IPADD, n)) return Fail(err);
    for (const auto& n : uris)
      if (Error err = AddGeneralName(sans.get(), GEN_URI, n)) return Fail(err);
    X509_EXTENSION* ext = X509V3_EXT_i2d(NID_subject_alt_name, 0, sans.get());
    if (ext == nullptr) return Fail(OpenSSLError("creating CSR"));
    sk_X509_EXTENSION_push(exts, ext);
  }
  int extra = 0;
  if (cfg.MustStaple) {
    OpenSSLPtr<ASN1_OBJECT> oid(OBJ_txt2obj(std::string(kMustStapleOID).c_str(), 1));
    OpenSSLPtr<ASN1_STRING> value(ASN1_OCTET_STRING_new());
    if (!oid || !value ||
        ASN1_OCTET_STRING_set(value.get(), reinterpret_cast<const unsigned char*>(kMustStapleValue.data()),
                              static_cast<int>(kMustStapleValue.size())) != 1) {
      return Fail(OpenSSLError("creating CSR"));
    }
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), 0, value.get());
    if (ext == nullptr) return Fail(OpenSSLError("creating CSR"));
    sk_X509_EXTENSION_push(exts, ext);
    extra++;
  }
  if (sk_X509_EXTENSION_num(exts) > 0 && X509_REQ_add_extensions(req.get(), exts) != 1) {
    return Fail(OpenSSLError("creating CSR"));
  }

  configLogger(cfg).Debug("created CSR", {{"identifiers", namesText(names)},
                                          {"san_dns_names", namesText(dns)},
                                          {"san_emails", namesText(emails)},
                                          {"common_name", common_name},
                                          {"extra_extensions", std::to_string(extra)}});

  if (X509_REQ_sign(req.get(), key, DigestFor(key)) <= 0) return Fail(OpenSSLError("signing CSR"));
  unsigned char* der = nullptr;
  const int len = i2d_X509_REQ(req.get(), &der);
  if (len <= 0) return Fail(OpenSSLError("encoding CSR"));
  const std::string raw(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(der);
  return bexor::ParseCertificateRequest(raw);
}

bool storageHasCertResources(const Config& cfg, const Context& ctx, const Issuer& issuer, std::string_view name) {
  const std::string key = issuer.IssuerKey();
  return cfg.Storage->Exists(ctx, StorageKeys.SiteCert(key, name)) &&
         cfg.Storage->Exists(ctx, StorageKeys.SitePrivateKey(key, name)) &&
         cfg.Storage->Exists(ctx, StorageKeys.SiteMeta(key, name));
}

bool storageHasCertResourcesAnyIssuer(const Config& cfg, const Context& ctx, std::string_view name) {
  if (!cfg.Issuers) return false;
  for (const auto& issuer : *cfg.Issuers) {
    if (storageHasCertResources(cfg, ctx, *issuer, name)) return true;
  }
  return false;
}

Error checkStorage(const Config& cfg, const Context& ctx, async::Random& random) {
  if (cfg.DisableStorageCheck) return Error();
  const std::string key = fmt::format("rw_test_{}", random.Uint64() >> 1);
  std::string value(10240, '\0');
  random.Fill(std::as_writable_bytes(std::span<char>(value.data(), value.size())));
  if (Error err = cfg.Storage->Store(ctx, key, value)) return err;

  Error result;
  {
    auto loaded = cfg.Storage->Load(ctx, key);
    if (!loaded) {
      result = loaded.error();
    } else if (*loaded != value) {
      result = Errorf("load yielded different value than was stored; expected {} bytes, got {} bytes of differing "
                      "elements",
                      value.size(), loaded->size());
    }
  }
  if (Error err = cfg.Storage->Delete(ctx, key)) {
    configLogger(cfg).Error("deleting test key from storage", {{"key", key}, {"error", err.message()}});
    if (!result) result = err;
  }
  return result;
}

Error deleteSiteAssets(const Config& cfg, const Context& ctx, std::string_view issuerKey, std::string_view name) {
  if (Error err = cfg.Storage->Delete(ctx, StorageKeys.SiteCert(issuerKey, name))) {
    return Wrapf(err, "deleting certificate file: {}", err);
  }
  if (Error err = cfg.Storage->Delete(ctx, StorageKeys.SitePrivateKey(issuerKey, name))) {
    return Wrapf(err, "deleting private key: {}", err);
  }
  if (Error err = cfg.Storage->Delete(ctx, StorageKeys.SiteMeta(issuerKey, name))) {
    return Wrapf(err, "deleting metadata file: {}", err);
  }
  if (Error err = cfg.Storage->Delete(ctx, StorageKeys.CertsSitePrefix(issuerKey, name))) {
    return Wrapf(err, "deleting site asset folder: {}", err);
  }
  return Error();
}

Error RevokeCert(const Config& cfg, const Context& ctx, std::string_view name, int reason, bool /*interactive*/) {
  if (!cfg.Issuers) return Error();
  const auto& issuers = *cfg.Issuers;
  for (size_t i = 0; i < issuers.size(); i++) {
    const std::string key = issuers[i]->IssuerKey();
    auto* revoker = dynamic_cast<Revoker*>(issuers[i].get());
    if (revoker == nullptr) return Errorf("issuer {} ({}) is not a Revoker", i, key);
    auto res = loadCertResource(cfg, ctx, *issuers[i], name);
    if (!res) return res.error();
    if (!cfg.Storage->Exists(ctx, StorageKeys.SitePrivateKey(key, name))) {
      return Errorf("private key not found for {}", namesText(res->SANs));
    }
    if (Error err = revoker->Revoke(ctx, *res, reason)) return Wrapf(err, "issuer {} ({}): {}", i, key, err);
    if (Error err = deleteSiteAssets(cfg, ctx, key, name)) {
      return Wrapf(err, "certificate revoked, but unable to fully clean up assets from issuer {}: {}", key, err);
    }
  }
  return Error();
}

}  // namespace orvak::tolvane
