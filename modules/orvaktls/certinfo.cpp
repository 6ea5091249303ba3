#include "modules/orvaktls/certinfo.h"

#include <arpa/inet.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fmt/format.h>

#include <map>

namespace orvak::modules::orvaktls {

namespace {

struct KnownAttr {
  int nid;
  const char* name;
};
// In the order a name is built from its parsed fields.
constexpr KnownAttr kKnownAttrs[] = {
    {NID_countryName, "C"},        {NID_stateOrProvinceName, "ST"},     {NID_localityName, "L"},
    {NID_streetAddress, "STREET"}, {NID_postalCode, "POSTALCODE"},      {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"}, {NID_commonName, "CN"},         {NID_serialNumber, "SERIALNUMBER"},
};

const KnownAttr* knownAttr(int nid) {
  for (const KnownAttr& a : kKnownAttrs) {
    if (a.nid == nid) return &a;
  }
  return nullptr;
}

std::string escapeValue(const std::string& v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    const char c = v[i];
    bool escape = false;
    switch (c) {
      case ',': case '+': case '"': case '\\': case '<': case '>': case ';': escape = true; break;
      case ' ': escape = i == 0 || i + 1 == v.size(); break;
      case '#': escape = i == 0; break;
      default: break;
    }
    if (escape) out += '\\';
    out += c;
  }
  return out;
}

std::string utf8(const ASN1_STRING* s) {
  unsigned char* p = nullptr;
  const int n = ASN1_STRING_to_UTF8(&p, s);
  if (n < 0) return {};
  std::string out(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return out;
}

std::string oidText(const ASN1_OBJECT* obj) {
  char buf[128];
  const int n = OBJ_obj2txt(buf, sizeof buf, obj, 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1))) : std::string();
}

// "#" and the hex of the value's DER encoding, for attributes without a name.
std::string derValue(const ASN1_STRING* s) {
  unsigned char* der = nullptr;
  ASN1_TYPE* t = ASN1_TYPE_new();
  ASN1_TYPE_set1(t, ASN1_STRING_type(s), s);
  const int n = i2d_ASN1_TYPE(t, &der);
  ASN1_TYPE_free(t);
  std::string out = "#";
  for (int i = 0; i < n; ++i) out += fmt::format("{:02x}", der[i]);
  OPENSSL_free(der);
  return out;
}

std::string ipText(const ASN1_OCTET_STRING* ip) {
  const unsigned char* p = ASN1_STRING_get0_data(ip);
  const int len = ASN1_STRING_length(ip);
  char buf[INET6_ADDRSTRLEN] = {};
  if (len == 4) {
    inet_ntop(AF_INET, p, buf, sizeof buf);
  } else if (len == 16) {
    static constexpr unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(kMapped, kMapped + 12, p)) {
      inet_ntop(AF_INET, p + 12, buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, p, buf, sizeof buf);
    }
  } else {
    std::string out = "?";
    for (int i = 0; i < len; ++i) out += fmt::format("{:02x}", p[i]);
    return out;
  }
  return buf;
}

}  // namespace

std::string DistinguishedName(const X509_NAME* name) {
  if (!name) return {};
  // Each RDN is "TYPE=value", values of one standard type joined by "+".
  std::vector<std::string> rdns;
  std::map<int, std::vector<std::string>> known;
  const int count = X509_NAME_entry_count(name);
  for (int i = 0; i < count; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(e);
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(e);
    const int nid = OBJ_obj2nid(obj);
    if (knownAttr(nid)) {
      known[nid].push_back(utf8(value));
    } else {
      // Other attributes come first here, so they print last.
      rdns.push_back(oidText(obj) + "=" + derValue(value));
    }
  }
  for (const KnownAttr& a : kKnownAttrs) {
    auto it = known.find(a.nid);
    if (it == known.end()) continue;
    // A name holds one common name and serial number: the last given.
    std::vector<std::string>& values = it->second;
    if (a.nid == NID_commonName || a.nid == NID_serialNumber) values.erase(values.begin(), values.end() - 1);
    std::string rdn;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) rdn += '+';
      rdn += std::string(a.name) + "=" + escapeValue(values[i]);
    }
    rdns.push_back(std::move(rdn));
  }
  std::string out;
  for (auto it = rdns.rbegin(); it != rdns.rend(); ++it) {
    if (!out.empty()) out += ',';
    out += *it;
  }
  return out;
}

Result<std::string> marshalPublicKey(EVP_PKEY* key) {
  if (!key) return Fail(Errorf("unrecognized public key type: <nil>"));
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
    case EVP_PKEY_EC: {
      unsigned char* der = nullptr;
      const int n = i2d_PublicKey(key, &der);
      if (n <= 0) return Fail(Errorf("encoding public key"));
      std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
      OPENSSL_free(der);
      return out;
    }
    case EVP_PKEY_ED25519: {
      std::string out(32, '\0');
      size_t len = out.size();
      if (EVP_PKEY_get_raw_public_key(key, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
        return Fail(Errorf("encoding public key"));
      }
      out.resize(len);
      return out;
    }
    default: return Fail(Errorf("unrecognized public key type: {}", OBJ_nid2sn(EVP_PKEY_get_base_id(key))));
  }
}

SubjectAltNames SubjectAltNamesOf(X509* cert) {
  SubjectAltNames out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    switch (g->type) {
      case GEN_DNS: out.dns_names.push_back(utf8(g->d.dNSName)); break;
      case GEN_EMAIL: out.emails.push_back(utf8(g->d.rfc822Name)); break;
      case GEN_URI: out.uris.push_back(utf8(g->d.uniformResourceIdentifier)); break;
      case GEN_IPADD: out.ips.push_back(ipText(g->d.iPAddress)); break;
      default: break;
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

}  // namespace orvak::modules::orvaktls
