// Owning handles for the OpenSSL objects the ACME code passes around, and
// errors built from OpenSSL's error queue.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "platform/base/error.h"

namespace orvak::bexor::acme {

struct OpenSSLDeleter {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
  void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
  void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
  void operator()(BIGNUM* p) const { BN_free(p); }
  void operator()(BIO* p) const { BIO_free_all(p); }
  void operator()(X509* p) const { X509_free(p); }
  void operator()(X509_REQ* p) const { X509_REQ_free(p); }
};

template <class T>
using OpenSSLPtr = std::unique_ptr<T, OpenSSLDeleter>;
using EVPKeyPtr = OpenSSLPtr<EVP_PKEY>;

// Shared handles, for records that are copied (accounts, certificates).
std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key);    // takes ownership
std::shared_ptr<X509> ShareCertificate(X509* cert);   // takes ownership

// "what: <OpenSSL's reasons>", draining the thread's error queue. OpenSSL's
// reasons name operations and formats, never key material.
Error OpenSSLError(std::string_view what);

// The bytes a memory BIO holds.
std::string BIOBytes(BIO* bio);

}  // namespace orvak::bexor::acme
