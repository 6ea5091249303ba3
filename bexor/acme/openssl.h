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
#include <openssl/x509v3.h>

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
  void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
  void operator()(ASN1_OBJECT* p) const { ASN1_OBJECT_free(p); }
  void operator()(ASN1_STRING* p) const { ASN1_STRING_free(p); }
  void operator()(BASIC_CONSTRAINTS* p) const { BASIC_CONSTRAINTS_free(p); }
  void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
  void operator()(STACK_OF(ASN1_OBJECT)* p) const { sk_ASN1_OBJECT_pop_free(p, ASN1_OBJECT_free); }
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
