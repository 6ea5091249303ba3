#include "bexor/acme/openssl.h"

#include <openssl/err.h>

namespace orvak::bexor::acme {

std::shared_ptr<EVP_PKEY> ShareKey(EVP_PKEY* key) { return std::shared_ptr<EVP_PKEY>(key, EVP_PKEY_free); }

std::shared_ptr<X509> ShareCertificate(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

Error OpenSSLError(std::string_view what) {
  std::string text(what);
  bool first = true;
  while (unsigned long code = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += first ? ": " : "; ";
    text += buf;
    first = false;
  }
  return Error::New(std::move(text));
}

std::string BIOBytes(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

}  // namespace orvak::bexor::acme
