// Key fixtures for the ACME tests: fresh keys of each kind and keys built
// from JWK members.
#pragma once

#include <string>
#include <string_view>

#include <openssl/core_names.h>
#include <openssl/param_build.h>

#include "bexor/acme/openssl.h"

namespace orvak::bexor::acme::testing {

namespace detail {

inline OpenSSLPtr<BIGNUM> Bn(std::string_view bytes) {
  return OpenSSLPtr<BIGNUM>(
      BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
}

inline EVPKeyPtr FromData(const char* type, OSSL_PARAM_BLD* bld) {
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  OpenSSLPtr<EVP_PKEY_CTX> ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params) <= 0) {
    key = nullptr;
  }
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return EVPKeyPtr(key);
}

}  // namespace detail

inline EVPKeyPtr NewECKey(const char* group) { return EVPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", group)); }

inline EVPKeyPtr NewRSAKey(unsigned bits) {
  return EVPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits)));
}

inline EVPKeyPtr NewKeyOfType(const char* type) { return EVPKeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, type)); }

inline EVPKeyPtr RSAPublicKey(std::string_view n, std::string_view e) {
  auto bn_n = detail::Bn(n);
  auto bn_e = detail::Bn(e);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn_n.get());
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, bn_e.get());
  return detail::FromData("RSA", bld);
}

inline EVPKeyPtr ECPublicKey(const char* group, std::string_view x, std::string_view y) {
  std::string point = "\x04";
  point.append(x);
  point.append(y);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, group, 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  return detail::FromData("EC", bld);
}

inline EVPKeyPtr PublicOnly(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PUBKEY(key, &der);
  if (len <= 0) return nullptr;
  const unsigned char* p = der;
  EVPKeyPtr pub(d2i_PUBKEY(nullptr, &p, len));
  OPENSSL_free(der);
  return pub;
}

}  // namespace orvak::bexor::acme::testing
