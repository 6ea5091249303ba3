#include "bexor/acme/jws.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include "bexor/acme/openssl.h"
#include "platform/base/base64.h"
#include "platform/json/writer.h"
#include "platform/json/value.h"

namespace orvak::bexor::acme {

namespace {

struct Curve {
  const char* name;  // the JWK and JOSE name
  const char* alg;
  size_t size;  // bytes of a coordinate and of r and s
  const EVP_MD* (*hash)();
};

// The named curve of an ECDSA key; null for any other key or curve.
const Curve* CurveOf(const EVP_PKEY* key) {
  static const Curve kP256{"P-256", "ES256", 32, EVP_sha256};
  static const Curve kP384{"P-384", "ES384", 48, EVP_sha384};
  static const Curve kP521{"P-521", "ES512", 66, EVP_sha512};
  if (!EVP_PKEY_is_a(key, "EC")) return nullptr;
  char group[64];
  size_t len = 0;
  if (!EVP_PKEY_get_group_name(key, group, sizeof group, &len)) return nullptr;
  int nid = OBJ_sn2nid(group);
  if (nid == NID_undef) nid = EC_curve_nist2nid(group);
  switch (nid) {
    case NID_X9_62_prime256v1: return &kP256;
    case NID_secp384r1: return &kP384;
    case NID_secp521r1: return &kP521;
    default: return nullptr;
  }
}

bool IsRSA(const EVP_PKEY* key) { return EVP_PKEY_is_a(key, "RSA"); }

Result<std::string> BigNumParam(const EVP_PKEY* key, const char* name, int pad_to) {
  BIGNUM* raw = nullptr;
  if (!EVP_PKEY_get_bn_param(key, name, &raw)) return Fail(OpenSSLError("reading public key"));
  OpenSSLPtr<BIGNUM> bn(raw);
  const int n = pad_to > 0 ? pad_to : BN_num_bytes(bn.get());
  if (BN_num_bytes(bn.get()) > n) return Fail(Errorf("reading public key: value longer than {} bytes", n));
  std::string out(static_cast<size_t>(n), '\0');
  if (BN_bn2binpad(bn.get(), reinterpret_cast<unsigned char*>(out.data()), n) != n) {
    return Fail(OpenSSLError("reading public key"));
  }
  return out;
}

Result<std::string> Digest(const EVP_MD* hash, std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!EVP_Digest(data.data(), data.size(), md, &len, hash, nullptr)) return Fail(OpenSSLError("digest"));
  return std::string(reinterpret_cast<char*>(md), len);
}

// JOSE strings come from the CA (nonces, URLs) and the caller; the JSON
// writer's quoting keeps the header valid JSON whatever bytes they hold.
std::string Quote(std::string_view s) { return json::Quote(s, /*escape_html=*/false); }

}  // namespace

JWSAlgorithm jwsHasher(const EVP_PKEY* pub) {
  if (pub == nullptr) return {};
  if (const Curve* c = CurveOf(pub)) return {c->alg, c->hash()};
  if (IsRSA(pub)) return {"RS256", EVP_sha256()};
  return {};
}

Result<std::string> jwkEncode(const EVP_PKEY* pub) {
  if (pub == nullptr) return Fail(ErrUnknownKeyType);
  if (const Curve* c = CurveOf(pub)) {
    auto x = BigNumParam(pub, OSSL_PKEY_PARAM_EC_PUB_X, static_cast<int>(c->size));
    if (!x) return Fail(x.error());
    auto y = BigNumParam(pub, OSSL_PKEY_PARAM_EC_PUB_Y, static_cast<int>(c->size));
    if (!y) return Fail(y.error());
    return fmt::format(R"({{"crv":"{}","kty":"EC","x":"{}","y":"{}"}})", c->name, Base64URLEncode(*x),
                       Base64URLEncode(*y));
  }
  if (IsRSA(pub)) {
    auto e = BigNumParam(pub, OSSL_PKEY_PARAM_RSA_E, 0);
    if (!e) return Fail(e.error());
    auto n = BigNumParam(pub, OSSL_PKEY_PARAM_RSA_N, 0);
    if (!n) return Fail(n.error());
    return fmt::format(R"({{"e":"{}","kty":"RSA","n":"{}"}})", Base64URLEncode(*e), Base64URLEncode(*n));
  }
  return Fail(ErrUnknownKeyType);
}

Result<std::string> jwkThumbprint(const EVP_PKEY* pub) {
  auto jwk = jwkEncode(pub);
  if (!jwk) return Fail(jwk.error());
  auto sum = Digest(EVP_sha256(), *jwk);
  if (!sum) return Fail(sum.error());
  return Base64URLEncode(*sum);
}

Result<std::string> jwsHead(std::string_view alg, std::string_view nonce, std::string_view url,
                            std::string_view kid, const EVP_PKEY* key) {
  std::string head = "{\"alg\":" + Quote(alg);
  if (!kid.empty()) {
    head += ",\"kid\":" + Quote(kid);
  } else {
    auto jwk = jwkEncode(key);
    if (!jwk) return Fail(jwk.error());
    head += ",\"jwk\":" + *jwk;
  }
  if (!nonce.empty()) head += ",\"nonce\":" + Quote(nonce);
  head += ",\"url\":" + Quote(url) + "}";
  return Base64URLEncode(head);
}

Result<std::string> jwsFinal(std::string_view sig, std::string_view protected_b64, std::string_view payload_b64) {
  // Both inputs are base64url already, so they need no escaping.
  return fmt::format(R"({{"protected":"{}","payload":"{}","signature":"{}"}})", protected_b64, payload_b64,
                     Base64URLEncode(sig));
}

Result<std::string> jwsSign(EVP_PKEY* key, const EVP_MD* hash, std::string_view digest) {
  if (key == nullptr) return Fail(ErrUnknownKeyType);
  OpenSSLPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new(key, nullptr));
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) <= 0 || (hash && EVP_PKEY_CTX_set_signature_md(ctx.get(), hash) <= 0)) {
    return Fail(OpenSSLError("signing"));
  }
  if (IsRSA(key) && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) <= 0) {
    return Fail(OpenSSLError("signing"));
  }
  const auto* in = reinterpret_cast<const unsigned char*>(digest.data());
  size_t len = 0;
  if (EVP_PKEY_sign(ctx.get(), nullptr, &len, in, digest.size()) <= 0) return Fail(OpenSSLError("signing"));
  std::string sig(len, '\0');
  if (EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len, in, digest.size()) <= 0) {
    return Fail(OpenSSLError("signing"));
  }
  sig.resize(len);
  const Curve* curve = CurveOf(key);
  if (curve == nullptr) return sig;

  // OpenSSL gives ECDSA signatures in DER; JOSE wants r||s of fixed size.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())),
                                                           ECDSA_SIG_free);
  if (!es) return Fail(OpenSSLError("signing: reading ECDSA signature"));
  const BIGNUM* r = nullptr;
  const BIGNUM* s = nullptr;
  ECDSA_SIG_get0(es.get(), &r, &s);
  const int n = static_cast<int>(curve->size);
  std::string out(2 * curve->size, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (BN_bn2binpad(r, o, n) != n || BN_bn2binpad(s, o + n, n) != n) {
    return Fail(OpenSSLError("signing: writing ECDSA signature"));
  }
  return out;
}

Result<std::string> jwsEncodeJSON(const JWSPayload& payload, EVP_PKEY* key, std::string_view kid,
                                  std::string_view nonce, std::string_view url) {
  const JWSAlgorithm algo = key ? jwsHasher(key) : JWSAlgorithm{};
  if (algo.alg.empty()) return Fail(ErrUnknownKeyType);
  auto head = jwsHead(algo.alg, nonce, url, kid, key);
  if (!head) return Fail(head.error());
  std::string body;
  if (!payload.null()) {
    if (!payload.json()) return Fail(payload.json().error());
    body = Base64URLEncode(*payload.json());
  }
  auto digest = Digest(algo.hash, *head + "." + body);
  if (!digest) return Fail(digest.error());
  auto sig = jwsSign(key, algo.hash, *digest);
  if (!sig) return Fail(sig.error());
  return jwsFinal(*sig, *head, body);
}

Result<std::string> jwsEncodeEAB(const EVP_PKEY* account_pub, std::string_view mac_key, std::string_view kid,
                                 std::string_view url) {
  // Without a key ID the header would need a JWK of the MAC key, which
  // does not exist: the CA could not tell which key signed.
  if (kid.empty()) return Fail(Error::New("external account binding needs a key ID"));
  auto head = jwsHead("HS256", "", url, kid, nullptr);
  if (!head) return Fail(head.error());
  auto jwk = jwkEncode(account_pub);
  if (!jwk) return Fail(jwk.error());
  const std::string body = Base64URLEncode(*jwk);
  const std::string input = *head + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  size_t mac_len = 0;
  static const unsigned char kNoKey = 0;
  const auto* k = mac_key.empty() ? &kNoKey : reinterpret_cast<const unsigned char*>(mac_key.data());
  if (!EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, k, mac_key.size(),
                 reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac, sizeof mac, &mac_len)) {
    return Fail(OpenSSLError("signing external account binding"));
  }
  return jwsFinal(std::string_view(reinterpret_cast<char*>(mac), mac_len), *head, body);
}

namespace {

const json::Value* Member(const json::Value& obj, std::string_view key) {
  const json::Value* v = obj.Find(key);
  return v != nullptr && v->is_string() ? v : nullptr;
}

Result<std::string> DecodedMember(const json::Value& obj, std::string_view key) {
  const json::Value* v = Member(obj, key);
  if (v == nullptr) return Fail(Errorf("JWK member {} missing or not a string", key));
  auto out = Base64URLDecode(v->AsString());
  if (!out || out->empty()) return Fail(Errorf("JWK member {} is not base64url", key));
  return std::move(*out);
}

Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM_BLD* bld) {
  std::unique_ptr<OSSL_PARAM, decltype(&OSSL_PARAM_free)> params(OSSL_PARAM_BLD_to_param(bld), OSSL_PARAM_free);
  OpenSSLPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0) {
    return Fail(OpenSSLError("reading JWK"));
  }
  return ShareKey(key);
}

}  // namespace

Result<std::shared_ptr<EVP_PKEY>> jwkDecode(const json::Value& jwk) {
  if (!jwk.is_object()) return Fail(Errorf("JWK is not an object"));
  const json::Value* kty = Member(jwk, "kty");
  if (kty == nullptr) return Fail(Errorf("JWK has no kty"));
  std::unique_ptr<OSSL_PARAM_BLD, decltype(&OSSL_PARAM_BLD_free)> bld(OSSL_PARAM_BLD_new(), OSSL_PARAM_BLD_free);
  if (!bld) return Fail(OpenSSLError("reading JWK"));
  if (kty->AsString() == "EC") {
    const json::Value* crv = Member(jwk, "crv");
    static const std::pair<std::string_view, std::pair<const char*, size_t>> kCurves[] = {
        {"P-256", {"prime256v1", 32}}, {"P-384", {"secp384r1", 48}}, {"P-521", {"secp521r1", 66}}};
    const std::pair<const char*, size_t>* curve = nullptr;
    for (const auto& [name, c] : kCurves) {
      if (crv != nullptr && crv->AsString() == name) curve = &c;
    }
    if (curve == nullptr) return Fail(ErrUnknownKeyType);
    auto x = DecodedMember(jwk, "x");
    if (!x) return Fail(x.error());
    auto y = DecodedMember(jwk, "y");
    if (!y) return Fail(y.error());
    if (x->size() != curve->second || y->size() != curve->second) {
      return Fail(Errorf("JWK coordinates do not fit the curve"));
    }
    const std::string point = "\x04" + *x + *y;
    if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, curve->first, 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size())) {
      return Fail(OpenSSLError("reading JWK"));
    }
    return FromData("EC", bld.get());
  }
  if (kty->AsString() == "RSA") {
    auto n = DecodedMember(jwk, "n");
    if (!n) return Fail(n.error());
    auto e = DecodedMember(jwk, "e");
    if (!e) return Fail(e.error());
    OpenSSLPtr<BIGNUM> bn_n(BN_bin2bn(reinterpret_cast<const unsigned char*>(n->data()), static_cast<int>(n->size()), nullptr));
    OpenSSLPtr<BIGNUM> bn_e(BN_bin2bn(reinterpret_cast<const unsigned char*>(e->data()), static_cast<int>(e->size()), nullptr));
    if (!bn_n || !bn_e) return Fail(OpenSSLError("reading JWK"));
    // Short moduli are forgeable; huge ones make every check costly.
    if (BN_num_bits(bn_n.get()) < 2048 || BN_num_bits(bn_n.get()) > 8192) {
      return Fail(Errorf("RSA key size {} is not allowed", BN_num_bits(bn_n.get())));
    }
    if (!OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
      return Fail(OpenSSLError("reading JWK"));
    }
    return FromData("RSA", bld.get());
  }
  return Fail(ErrUnknownKeyType);
}

Result<ParsedJWS> jwsParse(std::string_view body) {
  auto doc = json::ParseAll(body);
  if (!doc || !doc->is_object()) return Fail(Errorf("request body is not a JSON object"));
  if (doc->Find("signatures") != nullptr || doc->Find("header") != nullptr) {
    return Fail(Errorf("only the flattened JWS form with a protected header alone is accepted"));
  }
  const json::Value* prot = Member(*doc, "protected");
  const json::Value* payload = doc->Find("payload");
  const json::Value* sig = Member(*doc, "signature");
  if (prot == nullptr || payload == nullptr || !payload->is_string() || sig == nullptr) {
    return Fail(Errorf("JWS needs protected, payload and signature strings"));
  }
  ParsedJWS out;
  auto head = Base64URLDecode(prot->AsString());
  auto body_bytes = Base64URLDecode(payload->AsString());
  auto sig_bytes = Base64URLDecode(sig->AsString());
  if (!head || !body_bytes || !sig_bytes) return Fail(Errorf("JWS member is not base64url"));
  out.header_json = std::move(*head);
  auto parsed = json::ParseAll(out.header_json);
  if (!parsed || !parsed->is_object()) return Fail(Errorf("JWS protected header is not a JSON object"));
  out.header = std::move(*parsed);
  out.header.Detach();
  out.payload = std::move(*body_bytes);
  out.signature = std::move(*sig_bytes);
  out.signing_input = prot->AsString() + "." + payload->AsString();
  return out;
}

Error jwsVerify(std::string_view alg, const EVP_PKEY* pub, std::string_view signing_input,
                std::string_view signature) {
  const JWSAlgorithm want = jwsHasher(pub);
  if (want.alg.empty()) return ErrUnknownKeyType;
  if (alg != want.alg) return Errorf("algorithm {} does not fit the key (want {})", alg, want.alg);
  std::string der(signature);
  if (const Curve* c = CurveOf(pub)) {
    if (signature.size() != 2 * c->size) return Errorf("signature has the wrong size");
    std::unique_ptr<ECDSA_SIG, decltype(&ECDSA_SIG_free)> es(ECDSA_SIG_new(), ECDSA_SIG_free);
    const auto* raw = reinterpret_cast<const unsigned char*>(signature.data());
    BIGNUM* r = BN_bin2bn(raw, static_cast<int>(c->size), nullptr);
    BIGNUM* s = BN_bin2bn(raw + c->size, static_cast<int>(c->size), nullptr);
    if (!es || !r || !s || !ECDSA_SIG_set0(es.get(), r, s)) {
      BN_free(r);
      BN_free(s);
      return OpenSSLError("reading signature");
    }
    unsigned char* out = nullptr;
    const int len = i2d_ECDSA_SIG(es.get(), &out);
    if (len <= 0) return OpenSSLError("reading signature");
    der.assign(reinterpret_cast<char*>(out), static_cast<size_t>(len));
    OPENSSL_free(out);
  }
  OpenSSLPtr<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, want.hash, nullptr, const_cast<EVP_PKEY*>(pub)) <= 0) {
    return OpenSSLError("verifying signature");
  }
  const int ok = EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(der.data()), der.size(),
                                  reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size());
  ERR_clear_error();
  if (ok != 1) return Errorf("JWS signature is invalid");
  return {};
}

}  // namespace orvak::bexor::acme
