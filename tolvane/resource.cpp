#include "tolvane/resource.h"

#include <openssl/sha.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "bexor/tlsalpn01.h"
#include "platform/base/time_text.h"
#include "platform/fs/fs.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "tolvane/certificate.h"
#include "tolvane/keys.h"

namespace orvak::tolvane {

namespace {

constexpr std::string_view kTruncMarker = "_trunc";

// The first 8 bytes of the SHA-256 of `text`, in hexadecimal.
std::string ShortHash(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  std::string out;
  for (int i = 0; i < 8; i++) out += fmt::format("{:02x}", digest[i]);
  return out;
}

}  // namespace

const Logger& configLogger(const Config& cfg) { return cfg.Logger ? *cfg.Logger : *DefaultLogger(); }

std::string CertificateResource::NamesKey() {
  std::sort(SANs.begin(), SANs.end());
  std::string joined;
  for (size_t i = 0; i < SANs.size(); i++) {
    if (i > 0) joined += ',';
    joined += SANs[i];
  }
  if (joined.size() <= kMaxNamesKeyLength) return joined;
  const std::string hash = ShortHash(joined);
  joined.resize(kMaxNamesKeyLength - kTruncMarker.size());
  joined += kTruncMarker;
  joined += hash;
  return joined;
}

Result<bexor::acme::Certificate> CertificateResource::getACMEData() const {
  if (IssuerData.empty()) return bexor::acme::Certificate{};
  return bexor::acme::DecodeCertificate(IssuerData);
}

Result<std::optional<bexor::acme::RenewalInfo>> CertificateResource::getARI() const {
  auto data = getACMEData();
  if (!data) return Fail(data.error());
  return data->RenewalInfo;
}

Result<std::string> encodeCertResourceMeta(const CertificateResource& res) {
  json::Writer w(json::WriteOptions{.escape_html = true, .prefix = "", .indent = "\t"});
  w.BeginObject();
  if (!res.SANs.empty()) {
    w.Key("sans");
    w.BeginArray();
    for (const auto& name : res.SANs) w.String(name);
    w.EndArray();
  }
  if (!res.IssuerData.empty()) {
    w.Key("issuer_data");
    w.Raw(res.IssuerData);
  }
  w.EndObject();
  if (!w.ok()) return Fail(w.error());
  return w.Take();
}

Error decodeCertResourceMeta(std::string_view meta, CertificateResource& res) {
  auto parsed = json::ParseAll(meta);
  if (!parsed) return parsed.error();
  if (!parsed->is_object()) return Errorf("cannot unmarshal {} into certificate metadata", json::KindName(parsed->kind()));
  std::vector<std::string> sans;
  if (const json::Value* v = parsed->Find("sans"); v && !v->is_null()) {
    if (!v->is_array()) return Errorf("cannot unmarshal {} into sans", json::KindName(v->kind()));
    for (const json::Value& name : v->array()) {
      if (!name.is_string()) return Errorf("cannot unmarshal {} into a name of sans", json::KindName(name.kind()));
      sans.push_back(name.AsString());
    }
  }
  std::string issuer_data;
  if (const json::Value* v = parsed->Find("issuer_data")) issuer_data = std::string(v->raw());
  res.SANs = std::move(sans);
  res.IssuerData = std::move(issuer_data);
  return Error();
}

Error saveCertResource(const Config& cfg, const Context& ctx, const Issuer& issuer, CertificateResource& res) {
  auto meta = encodeCertResourceMeta(res);
  if (!meta) return Wrapf(meta.error(), "encoding certificate metadata: {}", meta.error());
  const std::string issuer_key = issuer.IssuerKey();
  // After encoding: the file keeps the names in the given order.
  const std::string names_key = res.NamesKey();
  const std::pair<std::string, std::string> pairs[] = {
      {StorageKeys.SitePrivateKey(issuer_key, names_key), res.PrivateKeyPEM},
      {StorageKeys.SiteCert(issuer_key, names_key), res.CertificatePEM},
      {StorageKeys.SiteMeta(issuer_key, names_key), *meta},
  };
  if (Error err = storeTx(ctx, *cfg.Storage, pairs)) return err;
  res.issuerKey = issuer_key;
  return Error();
}

Result<CertificateResource> loadCertResource(const Config& cfg, const Context& ctx, const Issuer& issuer,
                                             std::string_view certNamesKey) {
  CertificateResource res;
  res.issuerKey = issuer.IssuerKey();
  auto ascii = bexor::PunycodeToASCII(certNamesKey);
  if (!ascii) return Fail(Wrapf(ascii.error(), "converting '{}' to ASCII: {}", certNamesKey, ascii.error()));
  auto key = cfg.Storage->Load(ctx, StorageKeys.SitePrivateKey(res.issuerKey, *ascii));
  if (!key) return Fail(key.error());
  auto cert = cfg.Storage->Load(ctx, StorageKeys.SiteCert(res.issuerKey, *ascii));
  if (!cert) return Fail(cert.error());
  auto meta = cfg.Storage->Load(ctx, StorageKeys.SiteMeta(res.issuerKey, *ascii));
  if (!meta) return Fail(meta.error());
  res.PrivateKeyPEM = std::move(*key);
  res.CertificatePEM = std::move(*cert);
  if (Error err = decodeCertResourceMeta(*meta, res)) {
    return Fail(Wrapf(err, "decoding certificate metadata: {}", err));
  }
  return res;
}

Result<CertificateResource> loadCertResourceAnyIssuer(const Config& cfg, const Context& ctx,
                                                      std::string_view certNamesKey) {
  static const std::vector<std::shared_ptr<Issuer>> kNone;
  const auto& issuers = cfg.Issuers ? *cfg.Issuers : kNone;
  if (issuers.size() == 1) return loadCertResource(cfg, ctx, *issuers[0], certNamesKey);

  struct decodedCertResource {
    CertificateResource res;
    const Issuer* issuer;
    std::shared_ptr<X509> leaf;
  };
  std::vector<decodedCertResource> found;
  Error last_not_found;
  for (const auto& issuer : issuers) {
    auto res = loadCertResource(cfg, ctx, *issuer, certNamesKey);
    if (!res) {
      if (res.error().Is(fs::kNotExist)) {
        last_not_found = res.error();
        continue;
      }
      return Fail(res.error());
    }
    auto chain = parseCertsFromPEMBundle(res->CertificatePEM);
    if (!chain) return Fail(chain.error());
    found.push_back(decodedCertResource{std::move(*res), issuer.get(), chain->front()});
  }
  if (found.empty()) {
    if (issuers.empty()) return Fail(Errorf("no certificate resources found"));
    return Fail(last_not_found);
  }
  std::stable_sort(found.begin(), found.end(), [](const decodedCertResource& a, const decodedCertResource& b) {
    return notBefore(a.leaf.get()) > notBefore(b.leaf.get());
  });
  const decodedCertResource& chosen = found.front();
  configLogger(cfg).Debug("loading managed certificate",
                          {{"domain", std::string(certNamesKey)},
                           {"expiration", FormatRFC3339Nano(expiresAt(chosen.leaf.get()))},
                           {"issuer_key", chosen.issuer->IssuerKey()},
                           {"storage", cfg.Storage->String()}});
  return chosen.res;
}

}  // namespace orvak::tolvane
