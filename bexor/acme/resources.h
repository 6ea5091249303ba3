// The ACME resource records that the CSR and challenge code reads: an
// identifier, an account and a challenge. Only the members named here are
// defined so far; the operations on them come with the protocol client.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "platform/json/fields.h"

namespace orvak::bexor::acme {

struct Identifier {
  std::string Type;   // "dns", "ip", "email", "TNAuthList", "permanent-identifier", "hardware-module"
  std::string Value;  // the name, address or other value

  bool operator==(const Identifier&) const = default;

  static const json::Record<Identifier>& JsonFields() {
    static const json::Record<Identifier> r{
        json::Field("type", &Identifier::Type),
        json::Field("value", &Identifier::Value),
    };
    return r;
  }
};

struct Account {
  std::string Status;
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  json::RawMessage ExternalAccountBinding;
  std::string Orders;
  std::string Location;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

struct Challenge {
  std::string Type;
  std::string URL;
  std::string Status;
  std::string Validated;
  std::string Token;
  std::string KeyAuthorization;  // token "." account thumbprint
  acme::Identifier Identifier;
  std::string From;
  std::string TkAuthType;
};

}  // namespace orvak::bexor::acme
