// The configuration records of TLS connection policies: which handshakes a
// policy applies to and the TLS settings it gives them. Only the records and
// their JSON forms live here; the config adapter builds and compares them.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/json/writer.h"

namespace orvak {
class Context;
class Module;
}
namespace orvak::orvakconfig::orvakfile {
class Dispenser;
}

namespace orvak::modules::orvaktls {

class CA;
class ClientCertificateVerifier;

// A member for which absent and present-but-empty mean different things
// (an absent `alpn` gets the defaults, an empty one does not). JSON leaves
// it out when absent or empty; reading `[]` or `{}` makes it present.
template <class T>
struct Presence : std::optional<T> {
  using std::optional<T>::optional;
  using std::optional<T>::operator=;

  // Absent or holding nothing: what JSON leaves out.
  bool empty() const { return !this->has_value() || (**this).empty(); }
  friend bool operator==(const Presence& a, const Presence& b) {
    return static_cast<const std::optional<T>&>(a) == static_cast<const std::optional<T>&>(b);
  }

  void MarshalJSON(json::Writer& w) const {
    if (this->has_value()) {
      json::Encode(w, **this);
    } else {
      w.Null();
    }
  }
  Error UnmarshalJSON(std::string_view raw) {
    if (raw == "null") {
      this->reset();
      return {};
    }
    T v{};
    if (Error err = json::Unmarshal(raw, v)) return err;
    this->emplace(std::move(v));
    return {};
  }
};

// An integer of any size, written in JSON as a string of decimal digits.
// Held in a canonical text form, so equal numbers compare equal.
struct bigInt {
  std::string digits = "0";  // optional "-", no leading zeros

  // From base-10 text with an optional sign; nullopt when it is not one.
  static std::optional<bigInt> FromText(std::string_view text);

  void MarshalJSON(json::Writer& w) const { w.String(digits); }
  // null leaves the number unchanged.
  Error UnmarshalJSON(std::string_view raw);
  bool operator==(const bigInt&) const = default;
};

// An X.509 public key algorithm number: 1 RSA, 2 DSA, 3 ECDSA, 0 unset.
// Read from and written as its name, so the written form reads back.
struct PublicKeyAlgorithm {
  int value = 0;

  bool empty() const { return value == 0; }
  void MarshalJSON(json::Writer& w) const;
  Error UnmarshalJSON(std::string_view raw);
  bool operator==(const PublicKeyAlgorithm&) const = default;
};

// Narrows the certificates a handshake may be given.
struct CustomCertSelectionPolicy {
  std::vector<bigInt> serial_number;
  std::vector<std::string> subject_organization;
  PublicKeyAlgorithm public_key_algorithm;
  std::vector<std::string> any_tag;
  std::vector<std::string> all_tags;
  static const json::Record<CustomCertSelectionPolicy>& JsonFields();

  // The members by name, for error texts.
  std::string String() const;
  // The `cert_selection` block of the config language.
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d);
  bool operator==(const CustomCertSelectionPolicy&) const = default;
};

// How far the server goes with client certificates.
enum class ClientAuthLevel { kNone, kRequest, kRequireAny, kVerifyIfGiven, kRequireAndVerify };

// The client's certificates (DER, its own first) and the chains the TLS
// stack verified them along (empty when the level does not verify).
using VerifyPeerFunc = std::function<Error(const std::vector<std::string>& raw,
                                           const std::vector<std::vector<std::shared_ptr<X509>>>& chains)>;

// A policy's client-certificate settings.
struct ClientAuthentication {
  json::RawMessage ca;  // tls.ca_pool.source, key provider
  std::vector<std::string> trusted_ca_certs;
  std::vector<std::string> trusted_ca_certs_pem_files;
  std::vector<std::string> trusted_leaf_certs;
  std::vector<json::RawMessage> verifiers;  // tls.client_auth.verifier, key verifier
  std::string mode;
  static const json::Record<ClientAuthentication>& JsonFields();

  // The members by name, for error texts.
  std::string String() const;
  // Compares the configuration, not what provisioning loaded.
  bool operator==(const ClientAuthentication& o) const;

  // Whether client certificates are asked for at all.
  bool Active() const;
  // Loads the trust sources into one CA pool source.
  Error provision(Context& ctx);
  // Sets the level, the trusted client CAs and the verification callback
  // of a server context. The context refers to this record: it must live
  // as long as the context.
  Error ConfigureTLSConfig(SSL_CTX* ctx);
  // Runs the kept earlier callback, then every verifier in order.
  Error verifyPeerCertificate(const std::vector<std::string>& raw,
                              const std::vector<std::vector<std::shared_ptr<X509>>>& chains) const;
  ClientAuthLevel level() const { return level_; }
  // The `client_auth` block of the config language.
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d);

  // Loaded, not serialised.
  std::shared_ptr<CA> loadedCA;
  std::shared_ptr<Module> loadedCAModule;
  std::vector<std::shared_ptr<ClientCertificateVerifier>> loadedVerifiers;
  VerifyPeerFunc existingVerifyPeerCert;

 private:
  ClientAuthLevel level_ = ClientAuthLevel::kNone;
};

// The client authentication a server context was configured with; null
// when it asks for no certificate.
const ClientAuthentication* ClientAuthenticationOf(SSL_CTX* ctx);

// One TLS connection policy: the handshakes it matches and their settings.
struct ConnectionPolicy {
  Presence<json::ModuleMap> match;  // tls.handshake_match
  std::shared_ptr<CustomCertSelectionPolicy> certificate_selection;
  Presence<std::vector<std::string>> cipher_suites;
  Presence<std::vector<std::string>> curves;
  Presence<std::vector<std::string>> alpn;
  std::string protocol_min;
  std::string protocol_max;
  bool drop = false;
  std::shared_ptr<ClientAuthentication> client_authentication;
  std::string default_sni;
  std::string fallback_sni;
  std::string insecure_secrets_log;
  json::RawMessage handshake_context;  // tls.context, key module
  static const json::Record<ConnectionPolicy>& JsonFields();

  // No TLS setting is made; `match`, `drop` and `handshake_context` do not
  // count, a present empty list does.
  bool SettingsEmpty() const;
  // Deeply equal in every member but `match`.
  bool SettingsEqual(const ConnectionPolicy& other) const;
  // Deep equality: the records pointed to are compared, not the pointers.
  bool operator==(const ConnectionPolicy& other) const;
  // The config-language block of one policy, from the directive at the
  // dispenser's cursor on.
  Error UnmarshalOrvakfile(orvakconfig::orvakfile::Dispenser& d);
};

// The matcher lines of a policy's `match`, from the `match` token on: the
// JSON of each handshake matcher under its name.
Result<json::ModuleMap> ParseOrvakfileNestedMatcherSet(orvakconfig::orvakfile::Dispenser& d);

}  // namespace orvak::modules::orvaktls
