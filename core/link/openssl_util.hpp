// Small helpers for the link's use of OpenSSL: owning pointers for its objects and its error text.
#pragma once

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

namespace tovimar::openssl {

struct FreePkey {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct FreeX509 {
    void operator()(X509* cert) const { X509_free(cert); }
};
struct FreePkcs8 {
    void operator()(PKCS8_PRIV_KEY_INFO* info) const { PKCS8_PRIV_KEY_INFO_free(info); }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, FreePkey>;
using X509Ptr = std::unique_ptr<X509, FreeX509>;
using Pkcs8Ptr = std::unique_ptr<PKCS8_PRIV_KEY_INFO, FreePkcs8>;

// The text of the oldest error on this thread's OpenSSL error queue (or fallback when it is empty);
// the queue is cleared.
std::string take_error_text(const char* fallback);

}  // namespace tovimar::openssl
