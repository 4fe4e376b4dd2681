#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>

namespace quorvel::test {

// Owning pointers for OpenSSL objects, each freed by its own function.
template <auto free_fn>
struct OpenSslFree {
  template <typename T>
  void operator()(T* p) const {
    free_fn(p);
  }
};
using SslCtxPtr = std::unique_ptr<SSL_CTX, OpenSslFree<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, OpenSslFree<SSL_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, OpenSslFree<EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OpenSslFree<X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslFree<BIO_free_all>>;
using BignumPtr = std::unique_ptr<BIGNUM, OpenSslFree<BN_free>>;

}  // namespace quorvel::test
