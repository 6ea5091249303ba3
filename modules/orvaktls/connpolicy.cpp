#include "modules/orvaktls/connpolicy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/strings.h"

namespace orvak::modules::orvaktls {

namespace {

struct AlgorithmName {
  std::string_view name;
  int value;
};
// In name order, as the error text lists them.
constexpr AlgorithmName kPublicKeyAlgorithmNames[] = {{"dsa", 2}, {"ecdsa", 3}, {"rsa", 1}};

std::string listText(const std::vector<std::string>& v) { return fmt::format("[{}]", fmt::join(v, " ")); }

std::string rawText(const json::RawMessage& m) { return m.bytes; }

}  // namespace

std::optional<bigInt> bigInt::FromText(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  const size_t nz = text.find_first_not_of('0');
  bigInt out;
  if (nz == std::string_view::npos) return out;  // zero, whatever its sign
  out.digits = negative ? "-" : "";
  out.digits += text.substr(nz);
  return out;
}

Error bigInt::UnmarshalJSON(std::string_view raw) {
  if (raw == "null") return {};
  std::string text;
  if (Error err = json::Unmarshal(raw, text)) return err;
  std::optional<bigInt> v = FromText(text);
  if (!v) return Errorf("not a valid big integer: {}", raw);
  *this = std::move(*v);
  return {};
}

void PublicKeyAlgorithm::MarshalJSON(json::Writer& w) const {
  for (const AlgorithmName& a : kPublicKeyAlgorithmNames) {
    if (a.value == value) {
      w.String(a.name);
      return;
    }
  }
  w.Int(value);
}

Error PublicKeyAlgorithm::UnmarshalJSON(std::string_view raw) {
  std::string_view name = raw;
  while (!name.empty() && name.front() == '"') name.remove_prefix(1);
  while (!name.empty() && name.back() == '"') name.remove_suffix(1);
  std::string lower;
  for (char c : name) lower += AsciiLower(c);
  for (const AlgorithmName& a : kPublicKeyAlgorithmNames) {
    if (a.name == lower) {
      value = a.value;
      return {};
    }
  }
  return Errorf("unrecognized public key algorithm: {} (expected one of map[dsa:DSA ecdsa:ECDSA rsa:RSA])", lower);
}

const json::Record<CustomCertSelectionPolicy>& CustomCertSelectionPolicy::JsonFields() {
  using P = CustomCertSelectionPolicy;
  static const json::Record<P> r{
      json::Field("serial_number", &P::serial_number, json::kOmitEmpty),
      json::Field("subject_organization", &P::subject_organization, json::kOmitEmpty),
      json::Field("public_key_algorithm", &P::public_key_algorithm, json::kOmitEmpty),
      json::Field("any_tag", &P::any_tag, json::kOmitEmpty),
      json::Field("all_tags", &P::all_tags, json::kOmitEmpty),
  };
  return r;
}

std::string CustomCertSelectionPolicy::String() const {
  std::vector<std::string> serials;
  for (const bigInt& s : serial_number) serials.push_back(s.digits);
  return fmt::format("{{serial_number:{} subject_organization:{} public_key_algorithm:{} any_tag:{} all_tags:{}}}",
                     listText(serials), listText(subject_organization), public_key_algorithm.value,
                     listText(any_tag), listText(all_tags));
}

const json::Record<ClientAuthentication>& ClientAuthentication::JsonFields() {
  using C = ClientAuthentication;
  static const json::Record<C> r{
      json::Field("ca", &C::ca, json::kOmitEmpty, "namespace=tls.ca_pool.source inline_key=provider"),
      json::Field("trusted_ca_certs", &C::trusted_ca_certs, json::kOmitEmpty),
      json::Field("trusted_ca_certs_pem_files", &C::trusted_ca_certs_pem_files, json::kOmitEmpty),
      json::Field("trusted_leaf_certs", &C::trusted_leaf_certs, json::kOmitEmpty),
      json::Field("verifiers", &C::verifiers, json::kOmitEmpty,
                  "namespace=tls.client_auth.verifier inline_key=verifier"),
      json::Field("mode", &C::mode, json::kOmitEmpty),
  };
  return r;
}

bool ClientAuthentication::operator==(const ClientAuthentication& o) const {
  return ca == o.ca && trusted_ca_certs == o.trusted_ca_certs &&
         trusted_ca_certs_pem_files == o.trusted_ca_certs_pem_files && trusted_leaf_certs == o.trusted_leaf_certs &&
         verifiers == o.verifiers && mode == o.mode;
}

std::string ClientAuthentication::String() const {
  std::vector<std::string> vs;
  for (const json::RawMessage& v : verifiers) vs.push_back(rawText(v));
  return fmt::format(
      "{{ca:{} trusted_ca_certs:{} trusted_ca_certs_pem_files:{} trusted_leaf_certs:{} verifiers:{} mode:{}}}",
      rawText(ca), listText(trusted_ca_certs), listText(trusted_ca_certs_pem_files), listText(trusted_leaf_certs),
      listText(vs), mode);
}

const json::Record<ConnectionPolicy>& ConnectionPolicy::JsonFields() {
  using P = ConnectionPolicy;
  static const json::Record<P> r{
      json::Field("match", &P::match, json::kOmitEmpty, "namespace=tls.handshake_match"),
      json::Field("certificate_selection", &P::certificate_selection, json::kOmitEmpty),
      json::Field("cipher_suites", &P::cipher_suites, json::kOmitEmpty),
      json::Field("curves", &P::curves, json::kOmitEmpty),
      json::Field("alpn", &P::alpn, json::kOmitEmpty),
      json::Field("protocol_min", &P::protocol_min, json::kOmitEmpty),
      json::Field("protocol_max", &P::protocol_max, json::kOmitEmpty),
      json::Field("drop", &P::drop, json::kOmitEmpty),
      json::Field("client_authentication", &P::client_authentication, json::kOmitEmpty),
      json::Field("default_sni", &P::default_sni, json::kOmitEmpty),
      json::Field("fallback_sni", &P::fallback_sni, json::kOmitEmpty),
      json::Field("insecure_secrets_log", &P::insecure_secrets_log, json::kOmitEmpty),
      json::Field("handshake_context", &P::handshake_context, json::kOmitEmpty,
                  "namespace=tls.context inline_key=module"),
  };
  return r;
}

bool ConnectionPolicy::SettingsEmpty() const {
  return !certificate_selection && !client_authentication && !cipher_suites.has_value() && !curves.has_value() &&
         !alpn.has_value() && protocol_min.empty() && protocol_max.empty() && default_sni.empty() &&
         fallback_sni.empty() && insecure_secrets_log.empty();
}

bool ConnectionPolicy::SettingsEqual(const ConnectionPolicy& other) const {
  ConnectionPolicy a = *this;
  ConnectionPolicy b = other;
  a.match.reset();
  b.match.reset();
  return a == b;
}

namespace {
template <class T>
bool samePointee(const std::shared_ptr<T>& a, const std::shared_ptr<T>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}
}  // namespace

bool ConnectionPolicy::operator==(const ConnectionPolicy& o) const {
  return match == o.match && samePointee(certificate_selection, o.certificate_selection) &&
         cipher_suites == o.cipher_suites && curves == o.curves && alpn == o.alpn && protocol_min == o.protocol_min &&
         protocol_max == o.protocol_max && drop == o.drop &&
         samePointee(client_authentication, o.client_authentication) && default_sni == o.default_sni &&
         fallback_sni == o.fallback_sni && insecure_secrets_log == o.insecure_secrets_log &&
         handshake_context == o.handshake_context;
}

}  // namespace orvak::modules::orvaktls
