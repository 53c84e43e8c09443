// One-time set-up of the TLS library for the DTLS transport.
#include "dtls/dtls.h"

#include <openssl/ssl.h>

void dtls_init() noexcept {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
  OPENSSL_init_ssl(0, nullptr);
}

void dtls_fini() noexcept {}
