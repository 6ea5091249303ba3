// The JWS encoders of ACME requests (flattened JSON serialisation), the JWK
// of an account key, its RFC 7638 thumbprint and the MAC-signed JWS of an
// external account binding. Plain functions without state; safe from any
// thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <openssl/evp.h>

#include "platform/base/error.h"
#include "platform/json/fields.h"
#include "platform/json/value.h"

namespace orvak::bexor::acme {

inline constexpr ErrorKind kUnknownKeyType{"unknown key type; only RSA and ECDSA are supported"};
// Returned by every encoder for a key that is neither ECDSA on P-256, P-384
// or P-521 nor RSA (Ed25519 included).
inline const Error ErrUnknownKeyType = Error::Of(kUnknownKeyType);

// The JWS algorithm of a public key and the digest it signs; an empty `alg`
// and no digest for an unsupported key.
struct JWSAlgorithm {
  std::string alg;
  const EVP_MD* hash = nullptr;
};

// A request payload: null for POST-as-GET (an empty `payload` member), or
// any value the JSON writer can encode (records, maps, json::RawMessage).
class JWSPayload {
 public:
  JWSPayload(std::nullptr_t) {}
  template <class T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, JWSPayload>)
  JWSPayload(const T& value) : json_(json::Marshal(value)) {}

  bool null() const { return !json_.has_value(); }
  // The payload as JSON, or the writer's error.
  const Result<std::string>& json() const { return *json_; }

 private:
  std::optional<Result<std::string>> json_;
};

// Algorithm by key type: ES256, ES384, ES512 by curve; RS256 for any RSA key.
JWSAlgorithm jwsHasher(const EVP_PKEY* pub);

// The JWK text with its members in lexicographic order and no white space,
// which is also the input of the thumbprint.
Result<std::string> jwkEncode(const EVP_PKEY* pub);

// Base64url SHA-256 of the JWK text (43 characters).
Result<std::string> jwkThumbprint(const EVP_PKEY* pub);

// The base64url protected header: alg, then kid or (kid empty) the key's
// jwk, then nonce when not empty, then url.
Result<std::string> jwsHead(std::string_view alg, std::string_view nonce, std::string_view url,
                            std::string_view kid, const EVP_PKEY* key);

// {"protected":...,"payload":...,"signature":...} without white space.
Result<std::string> jwsFinal(std::string_view sig, std::string_view protected_b64, std::string_view payload_b64);

// Signs a digest: ECDSA as r||s, each left-filled to the curve's size; any
// other key's signature as the key gives it (RSASSA-PKCS1-v1_5 for RSA).
Result<std::string> jwsSign(EVP_PKEY* key, const EVP_MD* hash, std::string_view digest);

// The signed JWS of one request. The kid is the account URL, or empty to
// carry the key's JWK (new account, lookups, a key change's inner JWS); an
// empty nonce leaves the member out.
Result<std::string> jwsEncodeJSON(const JWSPayload& payload, EVP_PKEY* key, std::string_view kid,
                                  std::string_view nonce, std::string_view url);

// The HS256 JWS binding an account key to the CA's key ID. The key ID must
// not be empty.
Result<std::string> jwsEncodeEAB(const EVP_PKEY* account_pub, std::string_view mac_key, std::string_view kid,
                                 std::string_view url);

// The verifying side, for the ACME server.

// A public key from its JWK object: EC on P-256, P-384 or P-521 (x and y of
// the curve's size) or RSA of at least 2048 bits; anything else is refused.
Result<std::shared_ptr<EVP_PKEY>> jwkDecode(const json::Value& jwk);

// A flattened JWS taken apart: the protected header decoded and parsed,
// the payload decoded (empty for POST-as-GET), the signature decoded, and
// the exact signing input.
struct ParsedJWS {
  json::Value header;
  std::string header_json;  // keeps header's source spans alive
  std::string payload;
  std::string signature;
  std::string signing_input;
};

// Refuses anything but the flattened form with exactly one signature and
// no unprotected header.
Result<ParsedJWS> jwsParse(std::string_view body);

// Checks the signature of `signing_input` by `pub` for the JOSE algorithm
// `alg`, which must be the one the key's type calls for (jwsHasher).
Error jwsVerify(std::string_view alg, const EVP_PKEY* pub, std::string_view signing_input,
                std::string_view signature);

}  // namespace orvak::bexor::acme
