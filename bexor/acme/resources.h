// The ACME resources: accounts, orders, authorizations and challenges, with
// their JSON field tables and the values derived from them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "bexor/acme/json_time.h"
#include "bexor/acme/problem.h"
#include "platform/async/context.h"
#include "platform/json/fields.h"

namespace orvak::bexor::acme {

class Client;

// External account binding credentials of a CA. The MAC key is base64url
// without padding.
struct EAB {
  std::string KeyID;
  std::string MACKey;

  static const json::Record<EAB>& JsonFields() {
    static const json::Record<EAB> r{
        json::Field("key_id", &EAB::KeyID),
        json::Field("mac_key", &EAB::MACKey),
    };
    return r;
  }
};

struct Account {
  std::string Status;  // "valid", "deactivated", "revoked"
  std::vector<std::string> Contact;
  bool TermsOfServiceAgreed = false;
  json::RawMessage ExternalAccountBinding;  // the EAB JWS, sent verbatim
  std::string Orders;
  std::string Location;  // the account URL
  std::shared_ptr<EVP_PKEY> PrivateKey;

  // Fills ExternalAccountBinding for the next NewAccount of `client`.
  Error SetExternalAccountBinding(const async::Context& ctx, Client& client, const EAB& eab);
  // RFC 7638 thumbprint of the account key's public key.
  Result<std::string> Thumbprint() const;

  static const json::Record<Account>& JsonFields() {
    static const json::Record<Account> r{
        json::Field("status", &Account::Status, json::kOmitEmpty),
        json::Field("contact", &Account::Contact, json::kOmitEmpty),
        json::Field("termsOfServiceAgreed", &Account::TermsOfServiceAgreed, json::kOmitEmpty),
        json::Field("externalAccountBinding", &Account::ExternalAccountBinding, json::kOmitEmpty),
        json::Field("orders", &Account::Orders, json::kOmitEmpty),
        json::Field("location", &Account::Location, json::kOmitEmpty),
    };
    return r;
  }
};

// The payload of account requests.
struct accountObject : Account {
  bool OnlyReturnExisting = false;

  static const json::Record<accountObject>& JsonFields() {
    static const json::Record<accountObject> r{
        json::Embed<Account>(),
        json::Field("onlyReturnExisting", &accountObject::OnlyReturnExisting, json::kOmitEmpty),
    };
    return r;
  }
};

// The inner payload of a key change.
struct keyChangeRequest {
  std::string Account;
  json::RawMessage OldKey;

  static const json::Record<keyChangeRequest>& JsonFields() {
    static const json::Record<keyChangeRequest> r{
        json::Field("account", &keyChangeRequest::Account),
        json::Field("oldKey", &keyChangeRequest::OldKey),
    };
    return r;
  }
};

struct Order {
  std::string Status;  // "pending", "ready", "processing", "valid", "invalid"
  JSONTime Expires;
  std::string Profile;
  std::vector<acme::Identifier> Identifiers;
  std::string Replaces;  // ARI identifier of the certificate this order replaces
  std::optional<JSONTime> NotBefore;
  std::optional<JSONTime> NotAfter;
  std::optional<Problem> Error;
  std::vector<std::string> Authorizations;
  std::string Finalize;
  std::string Certificate;
  std::string Location;  // the order URL, not serialised

  static const json::Record<Order>& JsonFields() {
    static const json::Record<Order> r{
        json::Field("status", &Order::Status, json::kOmitEmpty),
        json::Field("expires", &Order::Expires),
        json::Field("profile", &Order::Profile, json::kOmitEmpty),
        json::Field("identifiers", &Order::Identifiers),
        json::Field("replaces", &Order::Replaces, json::kOmitEmpty),
        json::Field("notBefore", &Order::NotBefore, json::kOmitEmpty),
        json::Field("notAfter", &Order::NotAfter, json::kOmitEmpty),
        json::Field("error", &Order::Error, json::kOmitEmpty),
        json::Field("authorizations", &Order::Authorizations),
        json::Field("finalize", &Order::Finalize),
        json::Field("certificate", &Order::Certificate),
    };
    return r;
  }
};

struct Challenge {
  std::string Type;  // "http-01", "dns-01", "tls-alpn-01", ...
  std::string URL;
  std::string Status;
  std::string Validated;  // the server's timestamp, as text
  std::optional<Problem> Error;
  std::string Token;
  std::string KeyAuthorization;  // token "." account thumbprint
  acme::Identifier Identifier;   // copied from the authorization
  std::string From;              // sender of an email-reply-00 challenge
  json::RawMessage Payload;      // sent when initiating; empty sends {}; not serialised
  std::string TkAuthType;

  // "/.well-known/acme-challenge/" + token.
  std::string HTTP01ResourcePath() const;
  // "_acme-challenge." + the identifier's value.
  std::string DNS01TXTRecordName() const;
  // The DNS-01 TXT record value: base64url SHA-256 of the key authorization.
  std::string DNS01KeyAuthorization() const;
  // "_<label>._acme-challenge.<value>", the label from the account URL.
  std::string DNSAccount01TXTRecordName(const Account& account) const;
  // The email-reply-00 response digest for the mail's subject.
  Result<std::string> MailReply00KeyAuthorization(std::string_view subject) const;

  static const json::Record<Challenge>& JsonFields() {
    static const json::Record<Challenge> r{
        json::Field("type", &Challenge::Type),
        json::Field("url", &Challenge::URL),
        json::Field("status", &Challenge::Status),
        json::Field("validated", &Challenge::Validated, json::kOmitEmpty),
        json::Field("error", &Challenge::Error, json::kOmitEmpty),
        json::Field("token", &Challenge::Token, json::kOmitEmpty),
        json::Field("keyAuthorization", &Challenge::KeyAuthorization, json::kOmitEmpty),
        json::Field("identifier", &Challenge::Identifier),
        json::Field("from", &Challenge::From, json::kOmitEmpty),
        json::Field("tkauth-type", &Challenge::TkAuthType, json::kOmitEmpty),
    };
    return r;
  }
};

struct Authorization {
  acme::Identifier Identifier;
  std::string Status;  // "pending", "valid", "invalid", "deactivated", "expired", "revoked"
  JSONTime Expires;
  std::vector<Challenge> Challenges;
  bool Wildcard = false;
  std::string Location;  // the authorization URL, not serialised

  // The identifier's value, with "*." in front for a wildcard.
  std::string IdentifierValue() const;

  static const json::Record<Authorization>& JsonFields() {
    static const json::Record<Authorization> r{
        json::Field("identifier", &Authorization::Identifier),
        json::Field("status", &Authorization::Status),
        json::Field("expires", &Authorization::Expires),
        json::Field("challenges", &Authorization::Challenges),
        json::Field("wildcard", &Authorization::Wildcard, json::kOmitEmpty),
    };
    return r;
  }
};

}  // namespace orvak::bexor::acme
