/*
 * Initialises OpenSSL and GnuTLS behind a once-flag; concurrent callers wait until it has
 * finished.
 */
#include "transport/tls_init.hpp"

#include <mutex>

#include <gnutls/gnutls.h>
#include <openssl/ssl.h>

namespace quarn {

void init_tls_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    OPENSSL_init_ssl(0, nullptr);
    gnutls_global_init();
  });
}

}  // namespace quarn
